#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/providers/tts/openai.h"
#include "tests/support/http_server.h"
#include "tests/tts/pcm_fixtures.h"

namespace openai_speech_test {
namespace {

using namespace std::chrono_literals;
using orchestrator::Bytes;
using platform::Background;
using platform::ContextPtr;
using platform::Error;
using providers::tts::ErrSynthesisAborted;
using providers::tts::NewOpenAITTS;
using providers::tts::OpenAITTS;
using providers::tts::OpenAITTSSettings;
using testsupport::Framing;
using testsupport::HttpTestServer;
using testsupport::ScriptedResponse;

const std::string kKey = "sk-test-secret";

struct Outcome {
  Error err;
  std::vector<Bytes> chunks;
};

class OpenAISpeech : public testing::Test {
 protected:
  std::shared_ptr<OpenAITTS> tts(OpenAITTSSettings settings = {}) {
    settings.baseURL = server_.BaseURL();
    return NewOpenAITTS(kKey, settings);
  }

  static Outcome speak(OpenAITTS& tts, const ContextPtr& ctx = Background(),
                       const orchestrator::Voice& voice = orchestrator::VoiceF1,
                       const std::function<Error(size_t)>& onEach = nullptr) {
    Outcome out;
    out.err = tts.StreamSynthesize(ctx, "Hello there.", voice, orchestrator::LanguageEnglish, [&](const Bytes& c) {
      out.chunks.push_back(c);
      return onEach ? onEach(out.chunks.size()) : Error();
    });
    return out;
  }

  // 24 kHz audio as the service streams it: chunked, in pieces of an odd number of bytes.
  static ScriptedResponse audioResponse(const Bytes& pcm) {
    ScriptedResponse r;
    r.status = 200;
    r.headers = {{"Content-Type", "audio/pcm"}};
    r.body.assign(pcm.begin(), pcm.end());
    r.framing = Framing::Chunked;
    r.splitAt = ScriptedResponse::Every(4801, r.body.size());
    r.pieceDelay = 2ms;
    return r;
  }

  HttpTestServer server_;
};

// The documented request (model, voice, input, response_format "pcm") with the key as a bearer token; the
// 24 kHz body comes out at the device's rate piece by piece, the same in total as resampled in one go.
TEST_F(OpenAISpeech, StreamsTheBodyResampledToTheDeviceRate) {
  const Bytes pcm = ttstest::TonePcm(440, 24000, 0.5);
  server_.Enqueue(audioResponse(pcm));
  auto t = tts();
  Outcome out = speak(*t);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_GT(out.chunks.size(), 1u) << "handed on as it arrives";
  EXPECT_EQ(ttstest::Joined(out.chunks), ttstest::Resampled(pcm, 24000, 44100));

  ASSERT_EQ(server_.RequestCount(), 1u);
  const auto req = server_.Requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/audio/speech");
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + kKey);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(req.body),
            nlohmann::json::parse(R"({"model":"gpt-4o-mini-tts","input":"Hello there.","voice":"alloy",
                                      "response_format":"pcm"})"));
}

// A service voice name passed as the voice wins; the agent's style names leave the configured voice.
TEST_F(OpenAISpeech, VoiceAndModelChoice) {
  OpenAITTSSettings settings;
  settings.model = "tts-1";
  settings.voice = "coral";
  auto t = tts(settings);
  const struct {
    const char* voice;
    const char* want;
  } cases[] = {{"F1", "coral"}, {"nova", "nova"}, {"", "coral"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.voice);
    server_.Enqueue(audioResponse(ttstest::TonePcm(440, 24000, 0.05)));
    ASSERT_FALSE(speak(*t, Background(), orchestrator::Voice(c.voice)).err);
    auto body = nlohmann::json::parse(server_.Requests().back().body);
    EXPECT_EQ(body["voice"], c.want);
    EXPECT_EQ(body["model"], "tts-1");
  }
  // One connection for all of them: the client's pool keeps it between syntheses.
  EXPECT_EQ(server_.ConnectionsAccepted(), 1);
}

TEST_F(OpenAISpeech, FailuresSayWhatWentWrong) {
  const Bytes pcm = ttstest::TonePcm(440, 24000, 0.5);
  struct Case {
    const char* name;
    ScriptedResponse response;
    std::string want;        // in the error text
    size_t chunksAtMost;     // audio handed on before the failure
  };
  ScriptedResponse refused = ScriptedResponse::Json(
      401, R"({"error":{"message":"Incorrect API key provided: sk-test-secret.","type":"invalid_request_error"}})");
  ScriptedResponse long500 = ScriptedResponse::Text(500, std::string(100000, 'x'));
  ScriptedResponse dropped = audioResponse(pcm);
  dropped.dropAfter = 10000;
  std::vector<Case> cases = {
      {"refused", refused, "openai tts error (status 401): {\"error\":{\"message\":\"Incorrect API key provided: [redacted].", 0},
      {"server error, long body", long500, "(100000 bytes)", 0},
      {"dropped mid-stream", dropped, "openai tts: failed to read audio: ", 3},
  };
  auto t = tts();
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(c.response);
    Outcome out = speak(*t);
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err.Message().find(c.want), std::string::npos) << out.err.Message();
    EXPECT_EQ(out.err.Message().find(kKey), std::string::npos);
    EXPECT_LE(out.chunks.size(), c.chunksAtMost);
  }
}

// A stalled body ends with the caller's context; Abort ends a synthesis in progress from another thread,
// after the audio already handed on; onChunk's own error ends it too. The next synthesis is unaffected.
TEST_F(OpenAISpeech, StallsCancellationAndAbort) {
  const Bytes pcm = ttstest::TonePcm(440, 24000, 0.5);
  auto t = tts();
  {
    SCOPED_TRACE("stall before the headers, deadline");
    ScriptedResponse r = audioResponse(pcm);
    r.stallBeforeHeaders = true;
    server_.Enqueue(r);
    auto [ctx, cancel] = platform::WithTimeout(Background(), 200ms);
    Outcome out = speak(*t, ctx);
    EXPECT_TRUE(platform::Is(out.err, platform::ErrDeadlineExceeded)) << out.err.Message();
  }
  {
    SCOPED_TRACE("stall mid-body, Abort");
    ScriptedResponse r = audioResponse(pcm);
    r.stallAfter = 9602;
    server_.Enqueue(r);
    std::promise<void> first;
    std::thread aborter([&] {
      first.get_future().wait();
      (void)t->Abort();
    });
    Outcome out = speak(*t, Background(), orchestrator::VoiceF1, [&](size_t n) {
      if (n == 1) first.set_value();
      return Error();
    });
    aborter.join();
    EXPECT_TRUE(platform::Is(out.err, ErrSynthesisAborted)) << out.err.Message();
    const Bytes before(pcm.begin(), pcm.begin() + 9602);
    EXPECT_LE(ttstest::Joined(out.chunks).size(), ttstest::Resampled(before, 24000, 44100).size())
        << "only what came before the stall";
  }
  {
    SCOPED_TRACE("the caller's error");
    server_.Enqueue(audioResponse(pcm));
    const Error mine = platform::NewError("player gone");
    Outcome out = speak(*t, Background(), orchestrator::VoiceF1, [&](size_t n) { return n == 2 ? mine : Error(); });
    EXPECT_TRUE(platform::Is(out.err, mine));
    EXPECT_EQ(out.chunks.size(), 2u);
  }
  server_.Enqueue(audioResponse(pcm));
  Outcome out = speak(*t);
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(ttstest::Joined(out.chunks), ttstest::Resampled(pcm, 24000, 44100));
}

TEST_F(OpenAISpeech, NothingToSaySendsNothing) {
  auto t = tts();
  Outcome out;
  out.err = t->StreamSynthesize(Background(), " \n", orchestrator::VoiceF1, orchestrator::LanguageEnglish,
                                [&](const Bytes& c) {
                                  out.chunks.push_back(c);
                                  return Error();
                                });
  EXPECT_FALSE(out.err);
  EXPECT_TRUE(out.chunks.empty());
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace openai_speech_test
