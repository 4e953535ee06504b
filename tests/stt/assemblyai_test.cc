// AssemblyAISTT against a loopback stand-in of the upload / submit / poll service.
#include "pkg/providers/stt/assemblyai.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/audio/wav.h"
#include "pkg/platform/http_client.h"
#include "tests/support/http_server.h"

namespace assemblyai_test {
namespace {

using orchestrator::Language;
using platform::Background;
using providers::stt::AssemblyAIOptions;
using providers::stt::STTSettings;
using testsupport::HttpTestServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using namespace std::chrono_literals;

// Answers each stage from its own script; the last poll answer repeats.
struct FakeAssemblyAI {
  std::mutex mu;
  ScriptedResponse upload = ScriptedResponse::Json(200, R"({"upload_url":"https://cdn.example/u/1"})");
  ScriptedResponse submit = ScriptedResponse::Json(200, R"({"id":"job-7","status":"queued"})");
  std::vector<ScriptedResponse> polls;
  size_t nextPoll = 0;

  ScriptedResponse operator()(const RecordedRequest& req) {
    std::lock_guard<std::mutex> lock(mu);
    if (req.path == "/v2/upload") return upload;
    if (req.path == "/v2/transcript") return submit;
    if (polls.empty()) return ScriptedResponse::Json(404, "{}");
    ScriptedResponse r = polls[std::min(nextPoll, polls.size() - 1)];
    ++nextPoll;
    return r;
  }
};

// A stand-in as strict as AssemblyAI's pre-recorded API: the raw key in Authorization, uploads kept, a job
// on an upload that is not an audio file ends in "error". Sources:
// - https://www.assemblyai.com/docs/errors: 401 for a missing or wrong key, "a common cause is a Bearer
//   prefix"; AssemblyAI/cookbook core-transcription/common_errors_and_solutions.md: its body
//   {"error": "Authentication error, API token missing/invalid."}.
// - the same cookbook page: a job whose file is not audio ends with status "error" and "File does not
//   appear to contain audio. File type is <type> (<file(1) description>)." (documented for text/html;
//   headerless PCM is application/octet-stream, "data" to file(1)).
// - https://www.assemblyai.com/docs/api-reference/upload: POST /v2/upload answers {"upload_url": ...}.
struct StrictAssemblyAI {
  static constexpr const char* kKey = "aai-key";
  static constexpr const char* kNotAudio =
      "File does not appear to contain audio. File type is application/octet-stream (data).";
  std::mutex mu;
  std::vector<std::string> uploads;  // guarded by mu
  std::vector<int> rates;            // guarded by mu: the sample rate of each upload's WAV header, 0 if none

  ScriptedResponse operator()(const RecordedRequest& req) {
    if (req.Header("Authorization") != kKey) {
      return ScriptedResponse::Json(401, R"({"error": "Authentication error, API token missing/invalid."})");
    }
    std::lock_guard<std::mutex> lock(mu);
    if (req.path == "/v2/upload") {
      uploads.push_back(req.body);
      auto wav = audio::ReadWav(audio::Bytes(req.body.begin(), req.body.end()));
      rates.push_back(wav.ok() ? wav->SampleRate : 0);
      return ScriptedResponse::Json(
          200, R"({"upload_url": "https://cdn.assemblyai.com/upload/)" + std::to_string(uploads.size() - 1) + "\"}");
    }
    if (req.path == "/v2/transcript") {
      auto job = nlohmann::json::parse(req.body, nullptr, false);
      const std::string url = job.is_object() ? job.value("audio_url", "") : "";
      const std::string id = url.substr(url.rfind('/') + 1);
      return ScriptedResponse::Json(200, R"({"id":")" + id + R"(","status":"queued"})");
    }
    const size_t n = std::strtoul(req.path.substr(req.path.rfind('/') + 1).c_str(), nullptr, 10);
    if (n >= rates.size()) {
      return ScriptedResponse::Json(400, R"({"error": "Transcript lookup error, transcript id not found"})");
    }
    if (rates[n] == 0) {
      return ScriptedResponse::Json(200, nlohmann::json{{"id", std::to_string(n)}, {"status", "error"},
                                                        {"error", kNotAudio}}.dump());
    }
    return ScriptedResponse::Json(200, R"({"id":")" + std::to_string(n) + R"(","status":"completed","text":"Hi."})");
  }
};

std::string Job(const std::string& status, const std::string& text = "") {
  return R"({"id":"job-7","status":")" + status + R"(","text":")" + text + R"("})";
}

class AssemblyAITest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server.StartError()); }
  std::shared_ptr<providers::stt::AssemblyAISTT> Adapter(platform::Duration interval = 500ms) {
    AssemblyAIOptions options;
    options.pollInterval = interval;
    return providers::stt::NewAssemblyAISTT("aai-key", STTSettings{server.BaseURL(), nullptr, ""}, options);
  }

  FakeAssemblyAI fake;
  HttpTestServer server{[this](const RecordedRequest& r) { return fake(r); }};
};

TEST_F(AssemblyAITest, UploadsSubmitsAndPollsEveryHalfSecondUntilCompleted) {
  fake.polls = {ScriptedResponse::Json(200, Job("queued")), ScriptedResponse::Json(200, Job("processing")),
                ScriptedResponse::Json(200, Job("completed", "Hi."))};
  auto text = Adapter()->Transcribe(Background(), {9, 8, 7, 6}, Language("es"));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "Hi.");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v2/upload");
  // A WAV file of the PCM at the rate the adapter was given (44100 Hz by default).
  auto wav = audio::ReadWav(audio::Bytes(reqs[0].body.begin(), reqs[0].body.end()));
  ASSERT_TRUE(wav.ok()) << wav.error().Message();
  EXPECT_EQ(wav->SampleRate, 44100);
  EXPECT_EQ(wav->PCM, (audio::Bytes{9, 8, 7, 6}));
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/v2/transcript");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body,
            R"({"audio_url":"https://cdn.example/u/1","language_code":"es",)"
            R"("speech_models":["universal-3-5-pro","universal-2"]})");
  for (size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].Header("Authorization"), "aai-key");  // the key itself, no scheme word
    if (i >= 2) {
      EXPECT_EQ(reqs[i].method, "GET");
      EXPECT_EQ(reqs[i].path, "/v2/transcript/job-7");
      EXPECT_EQ(reqs[i].body, "");
      EXPECT_GE(reqs[i].received - reqs[i - 1].received, 500ms);
    }
  }
}

TEST_F(AssemblyAITest, JobStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> polls;
    bool ok;
    std::string result;
    size_t requests;
  } cases[] = {
      {"error wins over text", {Job("error", "ignored")}, false, "assemblyai transcription failed", 3},
      // The failed job's reason, as the service's transcript-status page shows it.
      {"the job's reason is told",
       {R"({"id":"job-7","status":"error","error":"Download error, unable to access file at https://cdn.example/u/1"})"},
       false, "assemblyai transcription failed: Download error, unable to access file at https://cdn.example/u/1", 3},
      {"Completed with a capital C is not done", {Job("Completed", "no"), Job("completed", "yes")}, true, "yes", 4},
      {"empty status and undecodable bodies keep polling", {"{}", "<html>", Job("completed", "")}, true, "", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = server.RequestCount();
    {
      std::lock_guard<std::mutex> lock(fake.mu);
      fake.polls.clear();
      for (const auto& p : c.polls) fake.polls.push_back(ScriptedResponse::Json(200, p));
      fake.nextPoll = 0;
    }
    auto text = Adapter(1ms)->Transcribe(Background(), {1}, Language());
    ASSERT_EQ(text.ok(), c.ok);
    EXPECT_EQ(text.ok() ? *text : text.error().Message(), c.result);
    EXPECT_EQ(server.RequestCount() - before, c.requests);
  }
  // No language: no "language_code" member.
  EXPECT_EQ(server.Requests()[1].body,
            R"({"audio_url":"https://cdn.example/u/1","speech_models":["universal-3-5-pro","universal-2"]})");
}

// Refused stages end the call with the stage, status and body instead of polling empty fields for ever;
// a failing poll (5xx) is asked again.
TEST_F(AssemblyAITest, RefusedStagesEndTheCall) {
  struct Case {
    const char* name;
    std::optional<ScriptedResponse> upload, submit;
    std::vector<ScriptedResponse> polls;
    bool ok;
    std::string result;
  } cases[] = {
      {"upload refused", ScriptedResponse::Json(401, R"({"error":"Authentication error"})"), {}, {}, false,
       R"(assemblyai upload failed (status 401): {"error":"Authentication error"})"},
      {"upload without upload_url", ScriptedResponse::Json(200, "{}"), {}, {}, false,
       "assemblyai upload failed (status 200): {}"},
      {"submit refused", {}, ScriptedResponse::Json(400, R"({"error":"speech_models is required"})"), {}, false,
       R"(assemblyai submit failed (status 400): {"error":"speech_models is required"})"},
      {"submit without id", {}, ScriptedResponse::Text(201, "<html>ok</html>", "text/html"), {}, false,
       "assemblyai submit failed (status 201): <html>ok</html>"},
      {"poll 404", {}, {}, {ScriptedResponse::Json(404, R"({"error":"not found"})")}, false,
       R"(assemblyai poll failed (status 404): {"error":"not found"})"},
      {"poll 5xx retried",
       {},
       {},
       {ScriptedResponse::Text(502, "<html>bad gateway</html>", "text/html"), ScriptedResponse::Json(503, "{}"),
        ScriptedResponse::Json(200, Job("completed", "after retries"))},
       true,
       "after retries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(fake.mu);
      FakeAssemblyAI fresh;
      fake.upload = c.upload ? *c.upload : fresh.upload;
      fake.submit = c.submit ? *c.submit : fresh.submit;
      fake.polls = c.polls;
      fake.nextPoll = 0;
    }
    auto text = Adapter(1ms)->Transcribe(Background(), {1}, Language());
    ASSERT_EQ(text.ok(), c.ok);
    EXPECT_EQ(text.ok() ? *text : text.error().Message(), c.result);
  }
}

// Headerless PCM, as the adapter used to upload it, ends the job in "error"; the WAV file declares the rate
// the adapter was given and is transcribed. A model in the settings replaces the default list.
TEST(AssemblyAIStrictTest, TheServiceTakesTheWavUploadAndRefusesHeaderlessPcm) {
  StrictAssemblyAI service;
  HttpTestServer server{[&service](const RecordedRequest& r) { return service(r); }};
  ASSERT_FALSE(server.StartError());
  const orchestrator::Bytes pcm(3200, 1);

  // The old upload: the PCM bytes as they are.
  platform::HttpRequest old;
  old.method = "POST";
  old.url = server.BaseURL() + "/v2/upload";
  old.headers = {{"Authorization", StrictAssemblyAI::kKey}};
  old.body.assign(pcm.begin(), pcm.end());
  auto uploaded = platform::DefaultHttpClient()->Do(Background(), old);
  ASSERT_TRUE(uploaded.ok());
  ASSERT_TRUE((*uploaded)->ReadAll().ok());
  AssemblyAIOptions fast;
  fast.pollInterval = 1ms;
  STTSettings settings{server.BaseURL(), nullptr, ""};
  {
    platform::HttpRequest poll;
    poll.method = "GET";
    poll.url = server.BaseURL() + "/v2/transcript/0";
    poll.headers = {{"Authorization", StrictAssemblyAI::kKey}};
    auto job = platform::DefaultHttpClient()->Do(Background(), poll);
    ASSERT_TRUE(job.ok());
    auto body = (*job)->ReadAll();
    ASSERT_TRUE(body.ok());
    EXPECT_NE(body->find(R"("status":"error")"), std::string::npos) << *body;
    EXPECT_NE(body->find(StrictAssemblyAI::kNotAudio), std::string::npos) << *body;
  }

  // The adapter's upload, at the rate it was told.
  auto stt = providers::stt::NewAssemblyAISTT(StrictAssemblyAI::kKey, settings, fast);
  stt->SetSampleRate(16000);
  auto text = stt->Transcribe(Background(), pcm, Language("en"));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "Hi.");
  {
    std::lock_guard<std::mutex> lock(service.mu);
    ASSERT_EQ(service.rates.size(), 2u);
    EXPECT_EQ(service.rates[1], 16000);
  }

  settings.model = "universal-2";
  ASSERT_TRUE(providers::stt::NewAssemblyAISTT(StrictAssemblyAI::kKey, settings, fast)
                  ->Transcribe(Background(), pcm, Language("en"))
                  .ok());
  auto reqs = server.Requests();
  EXPECT_NE(reqs[reqs.size() - 2].body.find(R"("speech_models":["universal-2"])"), std::string::npos)
      << reqs[reqs.size() - 2].body;
}

// The key goes in Authorization as it is; without it, or with a scheme word before it, the service
// answers 401 and the call ends at the upload.
TEST(AssemblyAIStrictTest, KeyHeader) {
  StrictAssemblyAI service;
  HttpTestServer server{[&service](const RecordedRequest& r) { return service(r); }};
  ASSERT_FALSE(server.StartError());
  AssemblyAIOptions fast;
  fast.pollInterval = 1ms;
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {{StrictAssemblyAI::kKey, true}, {"", false}, {std::string("Bearer ") + StrictAssemblyAI::kKey, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    auto text = providers::stt::NewAssemblyAISTT(c.key, STTSettings{server.BaseURL(), nullptr, ""}, fast)
                    ->Transcribe(Background(), orchestrator::Bytes(3200, 1), Language());
    ASSERT_EQ(text.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(text.error().Message(),
                R"(assemblyai upload failed (status 401): {"error": "Authentication error, API token missing/invalid."})");
    }
  }
}

TEST_F(AssemblyAITest, CancelDuringTheWaitEndsWithoutAnotherRequest) {
  fake.polls = {ScriptedResponse::Json(200, Job("processing"))};
  auto [ctx, cancel] = platform::WithTimeout(Background(), 200ms);
  auto start = std::chrono::steady_clock::now();
  auto text = Adapter()->Transcribe(ctx, {1}, Language());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), platform::ErrDeadlineExceeded);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(server.RequestCount(), 2u);  // upload and submit; the first poll was never due
  cancel();
}

}  // namespace
}  // namespace assemblyai_test
