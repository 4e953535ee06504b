#include "pkg/providers/stt/deepgram_live.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/live_stt_standin.h"
#include "tests/support/ws_server.h"

namespace deepgram_live_test {
namespace {

using namespace std::chrono_literals;
using orchestrator::Bytes;
using platform::Background;
using platform::ContextPtr;
using platform::Error;
using providers::stt::DeepgramLiveSTT;
using providers::stt::LiveSTTSettings;
using testsupport::LiveSTTStandin;
using testsupport::LiveSTTStandinOptions;
using testsupport::WsServer;
using testsupport::WsServerConn;

const std::string kKey = "dg-secret-key";
constexpr size_t kWordBytes = 8820;  // 0.1 s at 44.1 kHz per word in these tests

// What one utterance's callbacks saw, in order; waited on by the test.
struct Heard {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> partials;
  std::vector<std::string> finals;
  std::vector<std::string> failures;

  orchestrator::StreamingSTTProvider::TranscriptCallback onTranscript() {
    return [this](const std::string& text, bool isFinal) {
      std::lock_guard<std::mutex> lock(mu);
      (isFinal ? finals : partials).push_back(text);
      cv.notify_all();
      return Error();
    };
  }
  orchestrator::StreamingSTTFailureReporter::FailureCallback onFailure() {
    return [this](const Error& err) {
      std::lock_guard<std::mutex> lock(mu);
      failures.push_back(err.Message());
      cv.notify_all();
    };
  }
  bool waitOutcome(platform::Duration timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, timeout, [&] { return !finals.empty() || !failures.empty(); });
  }
  bool waitPartials(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] { return partials.size() >= n; });
  }
};

Bytes Audio(size_t bytes) { return Bytes(bytes, 0x01); }

class DeepgramLiveTest : public ::testing::Test {
 protected:
  void Serve(testsupport::WsConnHandler handler) {
    auto started = WsServer::Start(std::move(handler));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    server = std::move(*started);
  }
  void ServeStandin(const std::string& transcript, LiveSTTStandinOptions options = {}) {
    options.bytesPerWord = kWordBytes;
    standin.emplace(options, [transcript](int) { return transcript; });
    Serve(standin->Handler());
  }
  std::shared_ptr<DeepgramLiveSTT> Adapter(LiveSTTSettings settings = {}) {
    settings.baseURL = server->URL();
    if (settings.finalTimeout == LiveSTTSettings{}.finalTimeout) settings.finalTimeout = 10s;
    return providers::stt::NewDeepgramLiveSTT(kKey, settings);
  }
  std::shared_ptr<platform::Channel<Bytes>> Open(DeepgramLiveSTT& stt, Heard& heard,
                                                 const ContextPtr& ctx = Background()) {
    auto queue = stt.StreamTranscribeReporting(ctx, orchestrator::LanguageEnglish, heard.onTranscript(),
                                               heard.onFailure());
    EXPECT_TRUE(queue.ok());
    return queue.ok() ? *queue : nullptr;
  }

  std::unique_ptr<WsServer> server;
  std::optional<LiveSTTStandin> standin;
};

TEST_F(DeepgramLiveTest, PartialsWordByWordThenOneFinalJoiningTheSegments) {
  LiveSTTStandinOptions options;
  options.wordsPerSegment = 3;
  ServeStandin("one two three four five six seven", options);
  auto stt = Adapter();
  Heard heard;
  auto queue = Open(*stt, heard);
  // Five words' worth while "speaking": partials grow word by word across a finished segment.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(queue->TrySend(Audio(kWordBytes / 2)));
  ASSERT_TRUE(heard.waitPartials(5));
  {
    std::lock_guard<std::mutex> lock(heard.mu);
    EXPECT_EQ(heard.partials,
              (std::vector<std::string>{"one", "one two", "one two three", "one two three four",
                                        "one two three four five"}));
    EXPECT_TRUE(heard.finals.empty()) << "nothing is final before the utterance ends";
  }
  queue->Close();
  ASSERT_TRUE(heard.waitOutcome());
  std::lock_guard<std::mutex> lock(heard.mu);
  EXPECT_EQ(heard.finals, std::vector<std::string>{"one two three four five six seven"});
  EXPECT_TRUE(heard.failures.empty());

  EXPECT_EQ(server->Targets(), std::vector<std::string>{"/v1/listen?channels=1&encoding=linear16&interim_results=true&"
                                                        "language=en&model=nova-3&sample_rate=44100&smart_format=true"});
  EXPECT_EQ(server->UpgradeHeader(0, "authorization"), "Token " + kKey);
  EXPECT_EQ(server->Requests(), std::vector<std::string>{R"({"type":"CloseStream"})"});
  EXPECT_EQ(standin->AudioBytes(), 5 * kWordBytes);
}

// A transcript said in parts (tests/support/spoken_parts.h): a part's words come only once its speech has
// begun, and the final holds the parts the audio held, which the stand-in's owner is told.
TEST_F(DeepgramLiveTest, ATranscriptInPartsIsHeardAsItsSpeechArrives) {
  struct Case {
    const char* what;
    std::vector<std::pair<bool, int>> audio;  // speech or quiet, milliseconds
    std::string final;
    size_t partsHeard;
  } cases[] = {
      {"the first part, then a pause", {{true, 500}, {false, 400}}, "Quiero saber", 1},
      {"both parts", {{true, 500}, {false, 400}, {true, 500}}, "Quiero saber el tiempo en Madrid", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex mu;
    std::optional<size_t> partsHeard;
    standin.emplace(LiveSTTStandinOptions{.bytesPerWord = kWordBytes},
                    [](int) { return "Quiero saber | el tiempo en Madrid"; },
                    [&](int, size_t heardParts, size_t, const std::string&) {
                      std::lock_guard<std::mutex> lock(mu);
                      partsHeard = heardParts;
                    });
    Serve(standin->Handler());
    auto stt = Adapter();
    Heard heard;
    auto queue = Open(*stt, heard);
    for (const auto& [speech, ms] : c.audio) {
      for (int sent = 0; sent < ms; sent += 100) {
        ASSERT_TRUE(queue->TrySend(speech ? Audio(kWordBytes) : Bytes(kWordBytes, 0)));
      }
    }
    queue->Close();
    ASSERT_TRUE(heard.waitOutcome());
    std::lock_guard<std::mutex> lock(heard.mu);
    EXPECT_EQ(heard.finals, std::vector<std::string>{c.final});
    for (const auto& p : heard.partials) {
      EXPECT_EQ(c.final.rfind(p, 0), 0u) << "\"" << p << "\" is more than the audio held";
    }
    std::lock_guard<std::mutex> partsLock(mu);
    EXPECT_EQ(partsHeard, c.partsHeard);
  }
}

// A model in the settings replaces the default (nova-3).
TEST_F(DeepgramLiveTest, ModelFromTheSettings) {
  ServeStandin("hello");
  LiveSTTSettings settings;
  settings.model = "nova-2-general";
  auto text = Adapter(settings)->Transcribe(Background(), Audio(kWordBytes), orchestrator::LanguageEnglish);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_NE(server->Targets()[0].find("&model=nova-2-general&"), std::string::npos) << server->Targets()[0];
}

// Payloads as Deepgram documents them: interim and final "Results", events the adapter has no use for,
// then the closing "Metadata" (the service closes right after, as it does).
TEST_F(DeepgramLiveTest, DocumentedPayloadsAndACleanClose) {
  const std::string interim =
      R"({"type":"Results","channel_index":[0,1],"duration":1.0,"start":5.99,"is_final":false,"speech_final":false,)"
      R"("channel":{"alternatives":[{"transcript":"Tell me","confidence":0.5,"words":[]}]},"from_finalize":false})";
  const std::string final =
      R"({"type":"Results","channel_index":[0,1],"duration":1.98,"start":5.99,"is_final":true,"speech_final":true,)"
      R"("channel":{"alternatives":[{"transcript":"Tell me more about this.","confidence":0.99964225,"words":[)"
      R"({"word":"tell","start":6.0699997,"end":6.3499994,"confidence":0.99782443,"punctuated_word":"Tell"}]}]},)"
      R"("metadata":{"request_id":"52cc0efe-fa77-4aa7-b79c-0dda09de2f14","model_info":{"name":"2-general-nova",)"
      R"("version":"2024-01-18.26916","arch":"nova-2"},"model_uuid":"c0d1a568-ce81-4fea-97e7-bd45cb1fdf3c"},)"
      R"("from_finalize":false})";
  const std::string speechStarted = R"({"type":"SpeechStarted","channel":[0],"timestamp":5.9})";
  const std::string utteranceEnd = R"({"type":"UtteranceEnd","channel":[0,1],"last_word_end":7.27})";
  const std::string metadata =
      R"({"type":"Metadata","transaction_key":"deprecated","request_id":"8c8ebea9-dbec-45fa-a035-e4632cb05b5f",)"
      R"("sha256":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",)"
      R"("created":"2024-08-29T22:37:55.202Z","duration":0.0,"channels":0})";
  for (bool serverCloses : {true, false}) {
    SCOPED_TRACE(serverCloses ? "service closes after Metadata" : "service waits for the client to close");
    Serve([&](WsServerConn& conn) {
      if (!conn.Read()) return;  // the first audio
      conn.SendText(speechStarted);
      conn.SendText(interim);
      conn.SendText(final);
      conn.SendText(utteranceEnd);
      while (auto msg = conn.Read()) {
        if (msg->data == R"({"type":"CloseStream"})") {
          conn.SendText(metadata);
          if (serverCloses) conn.Close(1000);
          if (!serverCloses) (void)conn.Read();  // until the client's close
          return;
        }
      }
    });
    auto stt = Adapter();
    Heard heard;
    auto queue = Open(*stt, heard);
    ASSERT_TRUE(queue->TrySend(Audio(3200)));
    ASSERT_TRUE(heard.waitPartials(2));
    queue->Close();
    ASSERT_TRUE(heard.waitOutcome());
    {
      std::lock_guard<std::mutex> lock(heard.mu);
      EXPECT_EQ(heard.partials, (std::vector<std::string>{"Tell me", "Tell me more about this."}));
      EXPECT_EQ(heard.finals, std::vector<std::string>{"Tell me more about this."});
      EXPECT_TRUE(heard.failures.empty());
    }
    if (!serverCloses) {
      ASSERT_TRUE(server->WaitCloseCode(0, 10s));
      EXPECT_EQ(server->CloseCode(0), 1000) << "the client ends with a closing handshake";
    }
    stt.reset();
    server.reset();
  }
}

// Each way the service can fail is reported once, as a failure, when the utterance is over; never as a
// final text, and never quoting the key. (Whether the end of the utterance was sent before the failure
// arrived depends on timing, so the texts are matched from the cause.)
TEST_F(DeepgramLiveTest, ServiceFailuresAreReportedThroughTheFailurePath) {
  struct Case {
    const char* name;
    std::function<void(WsServerConn&)> misbehave;  // after the first audio message
    bool closeQueueFirst;                           // the failure comes after the utterance's end
    const char* want;
  };
  const std::vector<Case> cases = {
      {"close frame with Deepgram's reason",
       [](WsServerConn& c) { c.Close(1011, "NET-0001: no audio received " + kKey); }, false,
       "websocket closed by peer (status 1011: NET-0001: no audio received [redacted])"},
      {"error message", [](WsServerConn& c) {
         c.SendText(R"({"type":"Error","description":"Invalid sample rate","message":"","variant":"x"})");
         (void)c.Read();
       }, false, "deepgram error: Invalid sample rate"},
      {"dropped mid-stream", [](WsServerConn& c) { c.Drop(); }, false, "deepgram: connection lost"},
      {"oversized message", [](WsServerConn& c) { c.SendOversizedHeader(8 * 1024 * 1024); (void)c.Read(); }, false,
       "message too big"},
      {"malformed message", [](WsServerConn& c) { c.SendText("{\"type\":\"Results\",\"channel\":"); (void)c.Read(); },
       false, "deepgram: unreadable message"},
      {"wrong field type", [](WsServerConn& c) {
         c.SendText(R"({"type":"Results","is_final":"yes","channel":{"alternatives":[{"transcript":"x"}]}})");
         (void)c.Read();
       }, false, "deepgram: unreadable message"},
      {"no answer to the end of the utterance", [](WsServerConn& c) {
         while (c.Read()) {
         }
       }, true, "deepgram: no final transcript within"},
      {"drop after the end of the utterance", [](WsServerConn& c) {
         while (auto m = c.Read()) {
           if (!m->binary) return c.Drop();
         }
       }, true, "deepgram: connection lost before its final transcript"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Serve([&c](WsServerConn& conn) {
      if (!conn.Read()) return;
      c.misbehave(conn);
    });
    LiveSTTSettings settings;
    settings.finalTimeout = 300ms;
    settings.readLimitBytes = 64 * 1024;
    auto stt = Adapter(settings);
    Heard heard;
    auto queue = Open(*stt, heard);
    ASSERT_TRUE(queue->TrySend(Audio(3200)));
    if (c.closeQueueFirst) queue->Close();
    if (!c.closeQueueFirst) {
      // A failure while the user speaks waits for the utterance's end.
      EXPECT_FALSE(heard.waitOutcome(50ms));
      queue->Close();
    }
    ASSERT_TRUE(heard.waitOutcome());
    std::lock_guard<std::mutex> lock(heard.mu);
    ASSERT_EQ(heard.failures.size(), 1u);
    EXPECT_NE(heard.failures[0].find(c.want), std::string::npos) << heard.failures[0];
    EXPECT_EQ(heard.failures[0].find(kKey), std::string::npos) << heard.failures[0];
    EXPECT_TRUE(heard.finals.empty());
    server.reset();
  }
}

TEST_F(DeepgramLiveTest, ConnectionFailuresAreReported) {
  ServeStandin("unused");
  const std::string url = server->URL();
  server.reset();  // nothing listens there any more
  LiveSTTSettings settings;
  settings.baseURL = url;
  auto stt = providers::stt::NewDeepgramLiveSTT(kKey, settings);
  Heard heard;
  auto queue = stt->StreamTranscribeReporting(Background(), orchestrator::LanguageEnglish, heard.onTranscript(),
                                              heard.onFailure());
  ASSERT_TRUE(queue.ok());
  (*queue)->Close();
  ASSERT_TRUE(heard.waitOutcome());
  std::lock_guard<std::mutex> lock(heard.mu);
  ASSERT_EQ(heard.failures.size(), 1u);
  EXPECT_NE(heard.failures[0].find("deepgram: cannot connect"), std::string::npos) << heard.failures[0];
}

// Without a failure path, a failed utterance still ends: with an empty final text.
TEST_F(DeepgramLiveTest, PlainStreamTranscribeEndsAFailureWithAnEmptyFinal) {
  Serve([](WsServerConn& conn) {
    if (conn.Read()) conn.Drop();
  });
  auto stt = Adapter();
  Heard heard;
  auto queue = stt->StreamTranscribe(Background(), orchestrator::LanguageEnglish, heard.onTranscript());
  ASSERT_TRUE(queue.ok());
  ASSERT_TRUE((*queue)->TrySend(Audio(3200)));
  (*queue)->Close();
  ASSERT_TRUE(heard.waitOutcome());
  std::lock_guard<std::mutex> lock(heard.mu);
  EXPECT_EQ(heard.finals, std::vector<std::string>{""});
}

// Quiet time is measured on the adapter's clock: the test moves it, nothing sleeps.
TEST_F(DeepgramLiveTest, KeepAliveWhileNoAudioFlows) {
  ServeStandin("hello there");
  auto clock = std::make_shared<platform::FakeClock>();
  LiveSTTSettings settings;
  settings.clock = clock;
  settings.keepAliveInterval = 4s;
  auto stt = Adapter(settings);
  Heard heard;
  auto queue = Open(*stt, heard);
  ASSERT_TRUE(queue->TrySend(Audio(kWordBytes)));
  ASSERT_TRUE(standin->WaitAudioBytes(kWordBytes, 10s));
  // The session may read the clock before or after a step; keep stepping until the keep-alive shows.
  int steps = 0;
  while (!server->WaitRequests(1, 20ms) && steps < 500) {
    clock->Advance(1s);
    ++steps;
  }
  ASSERT_TRUE(server->WaitRequests(1, 1s));
  EXPECT_GE(steps, 3) << "a keep-alive only after the interval";
  EXPECT_EQ(server->Requests()[0], R"({"type":"KeepAlive"})");
  queue->Close();
  ASSERT_TRUE(heard.waitOutcome());
  std::lock_guard<std::mutex> lock(heard.mu);
  EXPECT_EQ(heard.finals, std::vector<std::string>{"hello there"});
}

TEST_F(DeepgramLiveTest, CancellationDropsTheConnectionAtOnceAndReportsNothing) {
  ServeStandin("one two three four five");
  auto stt = Adapter();
  Heard heard;
  auto [ctx, cancel] = platform::WithCancel(Background());
  auto queue = Open(*stt, heard, ctx);
  ASSERT_TRUE(queue->TrySend(Audio(kWordBytes)));
  ASSERT_TRUE(heard.waitPartials(1));
  cancel();
  ASSERT_TRUE(server->WaitCloseCode(0, 10s));
  EXPECT_EQ(server->CloseCode(0), 1006) << "dropped, no closing handshake";
  queue->Close();
  stt.reset();  // joins the session: every callback has run by now
  std::lock_guard<std::mutex> lock(heard.mu);
  EXPECT_TRUE(heard.finals.empty());
  EXPECT_TRUE(heard.failures.empty());
}

// The adapter going away mid-utterance ends its sessions rather than waiting for them.
TEST_F(DeepgramLiveTest, DestroyingTheAdapterEndsOpenSessions) {
  ServeStandin("one two");
  auto stt = Adapter();
  Heard heard;
  auto queue = Open(*stt, heard);
  ASSERT_TRUE(queue->TrySend(Audio(kWordBytes)));
  ASSERT_TRUE(heard.waitPartials(1));
  stt.reset();
  ASSERT_TRUE(server->WaitCloseCode(0, 10s));
  std::lock_guard<std::mutex> lock(heard.mu);
  EXPECT_TRUE(heard.finals.empty());
}

// As the stream uses it: a new utterance starts while the previous one is still open and cancels it; each
// has its own connection and transcript.
TEST_F(DeepgramLiveTest, OverlappingUtterancesAreIndependent) {
  standin.emplace(LiveSTTStandinOptions{.bytesPerWord = kWordBytes},
                  [](int n) { return n == 0 ? std::string("first words") : std::string("second words"); });
  Serve(standin->Handler());
  auto stt = Adapter();
  Heard first, second;
  auto [firstCtx, cancelFirst] = platform::WithCancel(Background());
  auto firstQueue = Open(*stt, first, firstCtx);
  ASSERT_TRUE(firstQueue->TrySend(Audio(kWordBytes)));
  ASSERT_TRUE(first.waitPartials(1));
  auto secondQueue = Open(*stt, second);
  cancelFirst();
  firstQueue->Close();
  ASSERT_TRUE(secondQueue->TrySend(Audio(kWordBytes)));
  secondQueue->Close();
  ASSERT_TRUE(second.waitOutcome());
  {
    std::lock_guard<std::mutex> lock(second.mu);
    EXPECT_EQ(second.finals, std::vector<std::string>{"second words"});
  }
  stt.reset();
  std::lock_guard<std::mutex> lock(first.mu);
  EXPECT_TRUE(first.finals.empty());
  EXPECT_TRUE(first.failures.empty());
  EXPECT_EQ(server->Connections(), 2);
}

TEST_F(DeepgramLiveTest, TranscribeStreamsARecordingThroughOneConnection) {
  ServeStandin("a whole recording at once");
  auto stt = Adapter();
  auto text = stt->Transcribe(Background(), Audio(5 * kWordBytes), orchestrator::LanguageEnglish);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(*text, "a whole recording at once");
  EXPECT_EQ(standin->AudioBytes(), 5 * kWordBytes);
  EXPECT_EQ(server->Connections(), 1);
}

}  // namespace
}  // namespace deepgram_live_test
