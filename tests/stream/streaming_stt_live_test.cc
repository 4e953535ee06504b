// The stream with a live transcription adapter talking to its loopback stand-in: the real protocol
// between them, the stream's own clock standing still while the service answers.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/providers/stt/deepgram_live.h"
#include "tests/stream/fakes.h"
#include "tests/support/live_stt_standin.h"
#include "tests/support/ws_server.h"

namespace streamtest {
namespace {

using testsupport::LiveSTTStandin;
using testsupport::WsServer;

struct LiveRig {
  Rig rig;
  std::unique_ptr<WsServer> server;
  std::optional<LiveSTTStandin> standin;

  void Start(testsupport::WsConnHandler handler) {
    auto started = WsServer::Start(std::move(handler));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    server = std::move(*started);
    providers::stt::LiveSTTSettings settings;
    settings.baseURL = server->URL();
    settings.sampleRate = kRate;
    rig.stt = providers::stt::NewDeepgramLiveSTT("live-test-key", settings);
    rig.Build();
  }
  void StartStandin(const std::string& transcript) {
    testsupport::LiveSTTStandinOptions options;
    options.bytesPerWord = 4410;  // a word per 50 ms of audio: partials while the tone plays
    standin.emplace(options, [transcript](int) { return transcript; });
    Start(standin->Handler());
  }
  void Speak(int ms) {
    rig.Feed(Silence(100));
    rig.Feed(Tone(ms, 0.1));
  }
  void StopSpeaking() {
    for (int i = 0; i < 26; ++i) rig.FeedChunk(Silence(10));  // past the hang-over: speech end
  }
  size_t IndexOf(const std::string& type) {
    auto types = rig.log->ControlTypes();
    return static_cast<size_t>(std::find(types.begin(), types.end(), type) - types.begin());
  }
};

TEST(StreamingTranscriptionLive, FinalTranscriptAtTheUtterancesEndStartsTheTurn) {
  LiveRig r;
  r.StartStandin("what time is it");
  r.Speak(400);
  ASSERT_TRUE(r.standin->WaitAudioBytes(4 * 4410, 10s)) << "audio flows while the user speaks";
  ASSERT_TRUE(r.rig.log->WaitForType(EventTranscriptPartial, 1, 10000ms));
  r.StopSpeaking();
  // No further audio and no time on the stream's clock: the service's flush alone brings the final text.
  ASSERT_TRUE(r.rig.log->WaitForType(EventTranscriptFinal, 1, 10000ms));
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotSpeaking, 1, 10000ms));
  EXPECT_EQ(r.rig.session->LastUser(), "what time is it");
  EXPECT_LT(r.IndexOf("USER_STOPPED"), r.IndexOf("TRANSCRIPT_FINAL"));
  EXPECT_EQ(r.rig.log->Count(EventTranscriptFinal), 1u);
  EXPECT_EQ(r.rig.log->Count(EventError), 0u);
  EXPECT_EQ(r.server->Requests(), std::vector<std::string>{R"({"type":"CloseStream"})"});
  // The stt figure is the wait after the user stopped (at most the few chunks fed after the speech end,
  // on a clock that moves only with the audio), not the 400 ms utterance.
  const LatencyBreakdown b = r.rig.stream->GetLatencyBreakdown();
  EXPECT_EQ(b.STT, b.UserToSTT);
  EXPECT_LT(b.STT, 300);
}

TEST(StreamingTranscriptionLive, ServiceFailureIsReportedAndTheAgentResumes) {
  LiveRig r;
  r.Start([](testsupport::WsServerConn& conn) {
    if (conn.Read()) conn.Close(1011, "NET-0000: internal error");
  });
  r.Speak(300);
  r.StopSpeaking();
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotResumed, 1, 10000ms));
  const auto events = r.rig.log->Events();
  auto error = std::find_if(events.begin(), events.end(), [](const OrchestratorEvent& e) { return e.Type == EventError; });
  ASSERT_NE(error, events.end());
  ASSERT_NE(error->Text(), nullptr);
  // The close may reach the adapter before or after the utterance's end was sent; either way it is the
  // service's close that is reported.
  EXPECT_EQ(error->Text()->rfind("transcription error: deepgram: connection lost ", 0), 0u) << *error->Text();
  EXPECT_NE(error->Text()->find("websocket closed by peer (status 1011: NET-0000"), std::string::npos) << *error->Text();
  EXPECT_EQ(r.rig.log->Count(EventTranscriptFinal), 0u);
  orchestrator::ManagedStreamTestPeer peer(*r.rig.stream);
  EXPECT_FALSE(peer.Locked([](orchestrator::ManagedStreamTestPeer::Fields& m) { return m.agent.paused; }));
}

}  // namespace
}  // namespace streamtest
