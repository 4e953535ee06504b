#include "pkg/providers/stt/assemblyai_live.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pkg/platform/websocket.h"
#include "tests/support/live_stt_standin.h"
#include "tests/support/ws_server.h"

namespace assemblyai_live_test {
namespace {

using namespace std::chrono_literals;
using orchestrator::Bytes;
using platform::Background;
using platform::Error;
using providers::stt::AssemblyAILiveSTT;
using providers::stt::LiveSTTSettings;
using testsupport::WsServer;
using testsupport::WsServerConn;

const std::string kKey = "aai-secret-key";

// The callbacks of one utterance, waited on by the test.
struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> partials, finals, failures;

  bool waitOutcome() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return !finals.empty() || !failures.empty(); });
  }
};

class AssemblyAILiveTest : public ::testing::Test {
 protected:
  void Serve(testsupport::WsConnHandler handler) {
    auto started = WsServer::Start(std::move(handler));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    server = std::move(*started);
  }
  // Streams `chunks` (the sizes of the queued pieces, at 16 kHz), ends the utterance, waits for the outcome.
  void Utterance(Heard& heard, std::vector<size_t> chunks,
                 const orchestrator::Language& lang = orchestrator::LanguageEnglish, const std::string& key = kKey,
                 const std::string& model = "") {
    LiveSTTSettings settings;
    settings.model = model;
    settings.baseURL = server->URL();
    settings.sampleRate = 16000;
    auto stt = providers::stt::NewAssemblyAILiveSTT(key, settings);
    auto queue = stt->StreamTranscribeReporting(
        Background(), lang,
        [&heard](const std::string& text, bool isFinal) {
          std::lock_guard<std::mutex> lock(heard.mu);
          (isFinal ? heard.finals : heard.partials).push_back(text);
          heard.cv.notify_all();
          return Error();
        },
        [&heard](const Error& err) {
          std::lock_guard<std::mutex> lock(heard.mu);
          heard.failures.push_back(err.Message());
          heard.cv.notify_all();
        });
    ASSERT_TRUE(queue.ok());
    for (size_t bytes : chunks) ASSERT_TRUE((*queue)->TrySend(Bytes(bytes, 0x01)));
    (*queue)->Close();
    ASSERT_TRUE(heard.waitOutcome());
  }

  std::unique_ptr<WsServer> server;
};

TEST_F(AssemblyAILiveTest, TurnsOfOneUtteranceJoinIntoOneFinal) {
  testsupport::LiveSTTStandinOptions options;
  options.flavor = testsupport::LiveSTTFlavor::kAssemblyAI;
  options.bytesPerWord = 1000;
  options.wordsPerSegment = 5;
  testsupport::LiveSTTStandin standin(options, [](int) { return "hi my name is sonny i am a voice agent"; });
  Serve(standin.Handler());
  Heard heard;
  Utterance(heard, {7000});
  std::lock_guard<std::mutex> lock(heard.mu);
  EXPECT_EQ(heard.finals, std::vector<std::string>{"hi my name is sonny i am a voice agent"});
  ASSERT_FALSE(heard.partials.empty());
  EXPECT_EQ(heard.partials.front(), "hi");
  EXPECT_TRUE(heard.failures.empty());
  EXPECT_EQ(server->Targets(), std::vector<std::string>{"/v3/ws?encoding=pcm_s16le&format_turns=true&sample_rate=16000&"
                                                        "speech_model=universal-streaming-english"});
  EXPECT_EQ(server->UpgradeHeader(0, "Authorization"), kKey);
  EXPECT_EQ(server->Requests(), std::vector<std::string>{R"({"type":"Terminate"})"});
}

// The service takes audio messages of 50 to 1000 ms only: the stand-in closes with 3007 as AssemblyAI
// does (https://www.assemblyai.com/docs/streaming/common-session-errors-and-closures). The old messages (a
// captured 10 ms period; the lead-in whole) are refused; the adapter re-slices both into 50-100 ms
// messages and pads the last piece to 50 ms, and the utterance is transcribed.
TEST_F(AssemblyAILiveTest, AudioGoesOutInMessagesTheServiceTakes) {
  testsupport::LiveSTTStandinOptions options;
  options.flavor = testsupport::LiveSTTFlavor::kAssemblyAI;
  options.bytesPerWord = 16000;
  testsupport::LiveSTTStandin standin(options, [](int) { return "one two three four"; });
  Serve(standin.Handler());
  standin.RequireKey(kKey, [this](int index) { return server->UpgradeHeader(index, "Authorization"); });

  struct OldMessage {
    size_t bytes;
    std::string reason;
  } old[] = {{320, "Input duration violation: 10 ms. Expected between 50 and 1000 ms"},
             {64000, "Input duration violation: 2000 ms. Expected between 50 and 1000 ms"}};
  platform::WebSocketClient client;
  for (const OldMessage& m : old) {
    SCOPED_TRACE(m.reason);
    auto conn = client.Dial(Background(), server->URL() + "/v3/ws?encoding=pcm_s16le&sample_rate=16000&"
                                          "speech_model=universal-streaming-english", {{"Authorization", kKey}});
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    ASSERT_FALSE((*conn)->WriteBinary(Background(), std::string(m.bytes, '\x01')));
    std::vector<std::string> texts;
    platform::Result<platform::WebSocketMessage> msg = platform::WebSocketMessage{};
    while ((msg = (*conn)->Read(Background())).ok()) texts.emplace_back(msg->Text());
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), R"({"type":"Error","error_code":3007,"error":")" + m.reason + "\"}");
    EXPECT_EQ(msg.error().Message(), "websocket closed by peer (status 3007: " + m.reason + ")");
  }

  // A lead-in of 1.7 s, then captured 10 ms periods for 230 ms.
  std::vector<size_t> chunks = {54400};
  chunks.insert(chunks.end(), 23, 320);
  Heard heard;
  Utterance(heard, chunks);
  {
    std::lock_guard<std::mutex> lock(heard.mu);
    EXPECT_TRUE(heard.failures.empty()) << heard.failures.front();
    EXPECT_EQ(heard.finals, std::vector<std::string>{"one two three four"});
  }
  std::vector<size_t> want(17, 3200);  // the lead-in in 100 ms messages
  want.insert(want.end(), 4, 1600);    // each 50 ms gathered
  want.push_back(1600);                // the last 30 ms and 20 ms of silence
  auto got = standin.AudioMessages();
  got.erase(got.begin(), got.begin() + 2);  // the two old messages
  EXPECT_EQ(got, want);

  // The key is checked as AssemblyAI checks it: the raw key, no scheme word.
  Heard refused;
  Utterance(refused, {3200}, orchestrator::LanguageEnglish, "Bearer " + kKey);
  std::lock_guard<std::mutex> lock(refused.mu);
  ASSERT_EQ(refused.failures.size(), 1u);
  EXPECT_NE(refused.failures[0].find("Unauthorized Connection"), std::string::npos) << refused.failures[0];
}

// speech_model: the Universal-Streaming model for the language unless the settings name one; the newer
// models always format their turns and take no format_turns
// (https://www.assemblyai.com/docs/streaming/select-the-speech-model, the migration guide to Universal-3
// Pro streaming).
TEST_F(AssemblyAILiveTest, SpeechModel) {
  testsupport::LiveSTTStandinOptions options;
  options.flavor = testsupport::LiveSTTFlavor::kAssemblyAI;
  testsupport::LiveSTTStandin standin(options, [](int) { return "hola"; });
  Serve(standin.Handler());
  struct Case {
    orchestrator::Language lang;
    std::string model, query;
  } cases[] = {
      {orchestrator::LanguageEnglish, "",
       "encoding=pcm_s16le&format_turns=true&sample_rate=16000&speech_model=universal-streaming-english"},
      {orchestrator::LanguageSpanish, "",
       "encoding=pcm_s16le&format_turns=true&sample_rate=16000&speech_model=universal-streaming-multilingual"},
      {orchestrator::LanguageSpanish, "u3-rt-pro", "encoding=pcm_s16le&sample_rate=16000&speech_model=u3-rt-pro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Heard heard;
    Utterance(heard, {3200}, c.lang, kKey, c.model);
    EXPECT_EQ(server->Targets().back(), "/v3/ws?" + c.query);
  }
}

// The documented sequence: Begin, partial turns, the unformatted end of turn, the formatted turn, then
// after Terminate the Termination summary and the service's close.
TEST_F(AssemblyAILiveTest, DocumentedMessageSequence) {
  Serve([](WsServerConn& conn) {
    conn.SendText(R"({"type":"Begin","id":"de5d9927-73a6-4be8-b52d-b4c07be37e6b","expires_at":1759796682})");
    if (!conn.Read()) return;
    conn.SendText(R"({"turn_order":0,"turn_is_formatted":false,"end_of_turn":false,"transcript":"",)"
                  R"("end_of_turn_confidence":0.017454,"words":[{"start":1920,"end":2000,"text":"hi",)"
                  R"("confidence":0.874618,"word_is_final":false}],"utterance":"","type":"Turn"})");
    conn.SendText(testsupport::AssemblyAITurn(0, "hi my name is sonny", false, false));
    conn.SendText(testsupport::AssemblyAITurn(0, "hi my name is sonny", true, false));
    conn.SendText(testsupport::AssemblyAITurn(0, "Hi, my name is Sonny.", true, true));
    while (auto msg = conn.Read()) {
      if (msg->data == R"({"type":"Terminate"})") {
        conn.SendText(testsupport::AssemblyAITermination(1.5));
        conn.Close(1000);
        return;
      }
    }
  });
  Heard heard;
  Utterance(heard, {3200}, orchestrator::LanguageSpanish);
  std::lock_guard<std::mutex> lock(heard.mu);
  EXPECT_EQ(heard.partials, (std::vector<std::string>{"hi my name is sonny", "Hi, my name is Sonny."}));
  EXPECT_EQ(heard.finals, std::vector<std::string>{"Hi, my name is Sonny."});
  EXPECT_NE(server->Targets()[0].find("speech_model=universal-streaming-multilingual"), std::string::npos);
}

TEST_F(AssemblyAILiveTest, ServiceErrorsAreReported) {
  struct Case {
    const char* name;
    std::function<void(WsServerConn&)> misbehave;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"close status with a reason", [](WsServerConn& c) { c.Close(3005, "Audio sample rate is invalid"); },
       "websocket closed by peer (status 3005: Audio sample rate is invalid)"},
      {"error message", [](WsServerConn& c) {
         c.SendText(R"({"error":"Session expired: maximum session duration exceeded"})");
         while (c.Read()) {
         }
       }, "assemblyai error: Session expired"},
      {"turn with a wrong field", [](WsServerConn& c) {
         c.SendText(R"({"type":"Turn","transcript":"x","end_of_turn":1})");
         while (c.Read()) {
         }
       }, "assemblyai: unreadable message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve([&c](WsServerConn& conn) {
      if (conn.Read()) c.misbehave(conn);
    });
    Heard heard;
    Utterance(heard, {3200});
    std::lock_guard<std::mutex> lock(heard.mu);
    ASSERT_EQ(heard.failures.size(), 1u);
    EXPECT_NE(heard.failures[0].find(c.want), std::string::npos) << heard.failures[0];
    EXPECT_TRUE(heard.finals.empty());
    server.reset();
  }
}

}  // namespace
}  // namespace assemblyai_live_test
