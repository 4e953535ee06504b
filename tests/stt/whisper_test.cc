// OpenAISTT and GroqSTT against a loopback stand-in: the exact form they send and every failure text.
#include <gtest/gtest.h>

#include <functional>

#include "pkg/audio/wav.h"
#include "pkg/providers/stt/groq.h"
#include "pkg/providers/stt/openai.h"
#include "tests/support/http_server.h"

namespace whisper_test {
namespace {

using orchestrator::Bytes;
using orchestrator::Language;
using platform::Background;
using providers::stt::STTSettings;
using testsupport::HttpTestServer;
using testsupport::ScriptedResponse;
using namespace std::chrono_literals;

const std::string kKey = "sk-test-KEY-0123456789";

class WhisperTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server.StartError()); }
  STTSettings settings() { return STTSettings{server.BaseURL(), nullptr, ""}; }

  HttpTestServer server;
};

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST_F(WhisperTest, SendsTheFormPartsInOrder) {
  struct Case {
    const char* name;
    std::shared_ptr<providers::stt::WhisperSTT> adapter;
    std::string lang, path, model;
  };
  Case cases[] = {
      {"openai with language", providers::stt::NewOpenAISTT(kKey, "whisper-1", settings()), "en",
       "/v1/audio/transcriptions", "whisper-1"},
      {"groq without language, default model", providers::stt::NewGroqSTT(kKey, "", settings()), "",
       "/openai/v1/audio/transcriptions", "whisper-large-v3-turbo"},
  };
  Bytes pcm = {0x01, 0x00, 0xff, 0x7f, 0x00, 0x80};
  std::string lastBoundary;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue(ScriptedResponse::Json(200, R"({"text":"ok"})"));
    auto text = c.adapter->Transcribe(Background(), pcm, Language(c.lang));
    ASSERT_TRUE(text.ok()) << text.error().Message();
    auto req = server.Requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, c.path);
    EXPECT_EQ(req.Header("Authorization"), "Bearer " + kKey);
    std::string type = req.Header("Content-Type");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    std::string b = type.substr(prefix.size());
    EXPECT_EQ(b.size(), 60u);
    EXPECT_NE(b, lastBoundary);  // a new boundary for every request
    lastBoundary = b;
    std::string want = "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\n" + c.model + "\r\n";
    if (!c.lang.empty()) {
      want += "--" + b + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\n" + c.lang + "\r\n";
    }
    want += "--" + b +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" +
            Str(audio::NewWavBuffer(pcm, 44100)) + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(req.body, want);
  }
}

// The WAV header follows SetSampleRate; empty audio still sends a 44-byte file.
TEST_F(WhisperTest, WavFileFollowsTheSampleRate) {
  auto stt = providers::stt::NewOpenAISTT(kKey, "whisper-1", settings());
  stt->SetSampleRate(16000);
  server.Enqueue(ScriptedResponse::Json(200, R"({"text":""})"));
  ASSERT_TRUE(stt->Transcribe(Background(), {}, Language()).ok());
  std::string body = server.Requests().back().body;
  std::string marker = "Content-Type: application/octet-stream\r\n\r\n";
  auto at = body.find(marker);
  ASSERT_NE(at, std::string::npos);
  std::string wav = body.substr(at + marker.size(), 44);
  EXPECT_EQ(wav, Str(audio::NewWavBuffer({}, 16000)));
  EXPECT_EQ(body.substr(at + marker.size() + 44, 4), "\r\n--");  // data size 0: nothing follows the header
}

TEST_F(WhisperTest, SuccessfulAnswers) {
  struct Case {
    std::string body;
    bool ok;
    std::string text;
  } cases[] = {
      {R"({"text":" Hello. "})", true, " Hello. "},  // unchanged, not trimmed
      {R"({"language":"en"})", true, ""},
      {R"({"text":"\u003cb\u003e"})", true, "<b>"},
      {"not json", false, ""},
      {R"({"text":5})", false, ""},
  };
  auto stt = providers::stt::NewGroqSTT(kKey, "m", settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.Enqueue(ScriptedResponse::Json(200, c.body));
    auto text = stt->Transcribe(Background(), {1, 2}, Language("es"));
    ASSERT_EQ(text.ok(), c.ok) << (text.ok() ? *text : text.error().Message());
    if (c.ok) {
      EXPECT_EQ(*text, c.text);
    }
  }
}

TEST_F(WhisperTest, FailureTexts) {
  struct Case {
    int status;
    std::string body;
    std::string contentType;
    std::string openai, groq;
  } cases[] = {
      {201, R"({"text":"hi"})", "application/json", R"(openai error: {"text":"hi"} (status 201))",
       "groq stt error (status 201): map[text:hi]"},
      {401, R"({"error":{"message":"quota exceeded"}})", "application/json",
       R"(openai error: {"error":{"message":"quota exceeded"}} (status 401))",
       "groq stt error (status 401): map[error:map[message:quota exceeded]]"},
      {500, "", "text/plain", "openai error:  (status 500)", "groq stt error (status 500): <nil>"},
      {502, "<html><body>Bad Gateway</body></html>", "text/html",
       "openai error: <html><body>Bad Gateway</body></html> (status 502)", "groq stt error (status 502): <nil>"},
      {429, R"([1,"a",null,true,{}])", "application/json", R"(openai error: [1,"a",null,true,{}] (status 429))",
       "groq stt error (status 429): [1 a <nil> true map[]]"},
  };
  auto openai = providers::stt::NewOpenAISTT(kKey, "whisper-1", settings());
  auto groq = providers::stt::NewGroqSTT(kKey, "", settings());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.Enqueue(ScriptedResponse::Text(c.status, c.body, c.contentType));
    server.Enqueue(ScriptedResponse::Text(c.status, c.body, c.contentType));
    auto o = openai->Transcribe(Background(), {}, Language());
    auto g = groq->Transcribe(Background(), {}, Language());
    ASSERT_FALSE(o.ok());
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(o.error().Message(), c.openai);
    EXPECT_EQ(g.error().Message(), c.groq);
  }
}

TEST_F(WhisperTest, CancellationInFlightReturnsTheContextError) {
  ScriptedResponse stall = ScriptedResponse::Json(200, "{}");
  stall.stallBeforeHeaders = true;
  server.Enqueue(stall);
  auto stt = providers::stt::NewOpenAISTT(kKey, "whisper-1", settings());
  auto [ctx, cancel] = platform::WithTimeout(Background(), 100ms);
  auto text = stt->Transcribe(ctx, {1, 2, 3, 4}, Language("en"));
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error(), platform::ErrDeadlineExceeded);
  cancel();
}

TEST_F(WhisperTest, BrokenAnswerBodies) {
  auto openai = providers::stt::NewOpenAISTT(kKey, "whisper-1", settings());
  // A failure body cut short keeps what arrived.
  ScriptedResponse cut = ScriptedResponse::Text(503, "overloaded, try later");
  cut.dropAfter = 10;
  server.Enqueue(cut);
  auto o = openai->Transcribe(Background(), {}, Language());
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().Message(), "openai error: overloaded (status 503)");
  // A success body cut short is the transport's error.
  ScriptedResponse cutOk = ScriptedResponse::Json(200, R"({"text":"hello there"})");
  cutOk.dropAfter = 8;
  server.Enqueue(cutOk);
  auto t = openai->Transcribe(Background(), {}, Language());
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message().rfind("Post \"" + server.BaseURL() + "/v1/audio/transcriptions\": ", 0), 0u)
      << t.error().Message();
}

}  // namespace
}  // namespace whisper_test
