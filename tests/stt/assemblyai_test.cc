// AssemblyAISTT against a loopback stand-in of the upload / submit / poll service.
#include "pkg/providers/stt/assemblyai.h"

#include <gtest/gtest.h>

#include <mutex>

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

std::string Job(const std::string& status, const std::string& text = "") {
  return R"({"id":"job-7","status":")" + status + R"(","text":")" + text + R"("})";
}

class AssemblyAITest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server.StartError()); }
  std::shared_ptr<providers::stt::AssemblyAISTT> Adapter(platform::Duration interval = 500ms) {
    AssemblyAIOptions options;
    options.pollInterval = interval;
    return providers::stt::NewAssemblyAISTT("aai-key", STTSettings{server.BaseURL(), nullptr}, options);
  }

  FakeAssemblyAI fake;
  HttpTestServer server{[this](const RecordedRequest& r) { return fake(r); }};
};

TEST_F(AssemblyAITest, UploadsSubmitsAndPollsEveryHalfSecondUntilCompleted) {
  fake.polls = {ScriptedResponse::Json(200, Job("queued")), ScriptedResponse::Json(200, Job("processing")),
                ScriptedResponse::Json(200, Job("completed", "Hi."))};
  auto text = Adapter()->Transcribe(Background(), {9, 8, 7}, Language("es"));
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "Hi.");

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v2/upload");
  EXPECT_EQ(reqs[0].body, std::string("\x09\x08\x07"));
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/v2/transcript");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].body,
            R"({"audio_url":"https://cdn.example/u/1","language_code":"es",)"
            R"("speech_models":["universal-3-pro","universal-2"]})");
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
            R"({"audio_url":"https://cdn.example/u/1","speech_models":["universal-3-pro","universal-2"]})");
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
