// Ingestion: detector tuning by agent state, echo hiding, the buffers, speech start and end, the hold.
#include <gtest/gtest.h>

#include "pkg/orchestrator/echo_suppression.h"
#include "pkg/orchestrator/stream_constants.h"
#include "tests/stream/fakes.h"

namespace streamtest {
namespace {

using Peer = ManagedStreamTestPeer;

size_t bufSize(Peer& p) { return p.Locked([](Peer::Fields& s) { return s.captured.recent.size(); }); }
size_t userAudioSize(Peer& p) { return p.Locked([](Peer::Fields& s) { return s.captured.lastUserAudio.size(); }); }

// With a base threshold of 0.1: idle 0.1 and 2 chunks, trail 0.11 and 3, busy 0.12 and 4. The host's own
// detector settings (0.05, 7, adaptive off) are back after every chunk.
TEST(Ingestion, DetectorTuningFollowsTheAgent) {
  struct Row {
    const char* name;
    std::function<void(Peer::Fields&, platform::FakeClock&)> setup;
    double rms;
    int wantStartAtChunk;  // 0: no start within 8 chunks
  };
  auto agentAudioAgo = [](Duration d) {
    return [d](Peer::Fields& s, platform::FakeClock& c) {
      s.agent.lastAudioAt = c.Now();
      c.Advance(d);
    };
  };
  auto none = [](Peer::Fields&, platform::FakeClock&) {};
  const Row rows[] = {
      {"idle, never spoke", none, 0.105, 2},
      {"idle, agent audio 1.6 s ago", agentAudioAgo(1600ms), 0.105, 2},
      {"exactly the trail window counts as idle", agentAudioAgo(1500ms), 0.105, 2},
      {"trail, agent audio 1.2 s ago, below 1.1x", agentAudioAgo(1200ms), 0.105, 0},
      {"trail, agent audio 1.2 s ago, above 1.1x", agentAudioAgo(1200ms), 0.115, 3},
      {"speaking, below 1.2x", [](Peer::Fields& s, platform::FakeClock&) { s.agent.speaking = true; }, 0.115, 0},
      {"speaking, above 1.2x", [](Peer::Fields& s, platform::FakeClock&) { s.agent.speaking = true; }, 0.125, 4},
      {"thinking, above 1.2x", [](Peer::Fields& s, platform::FakeClock&) { s.agent.thinking = true; }, 0.125, 4},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    auto clock = rig.clock;
    rig.config.BargeInVADThreshold = 0.1;
    rig.vadThreshold = 0.05;
    rig.vadConfirm = 7;
    rig.vadAdaptive = false;
    rig.Build();
    Peer peer(*rig.stream);
    peer.Locked([&](Peer::Fields& s) { row.setup(s, *clock); });
    int startedAt = 0;
    const Bytes chunk = Tone(10, row.rms);
    for (int i = 1; i <= 8 && startedAt == 0; ++i) {
      rig.FeedChunk(chunk);
      if (rig.stream->IsUserSpeaking()) startedAt = i;
      EXPECT_DOUBLE_EQ(peer.Vad()->Threshold(), 0.05);
      EXPECT_EQ(peer.Vad()->MinConfirmed(), 7);
      EXPECT_TRUE(peer.Vad()->AdaptiveMode());
    }
    EXPECT_EQ(startedAt, row.wantStartAtChunk);
    if (startedAt) {
      EXPECT_TRUE(rig.log->WaitForType(EventUserSpeaking));
    }
  }
}

TEST(Ingestion, BuffersKeepWholeSamplesAndABoundedLeadIn) {
  Rig rig;
  rig.Build();
  Peer peer(*rig.stream);
  rig.FeedChunk(Bytes(1001, 0));
  EXPECT_EQ(bufSize(peer), 1000u);
  EXPECT_EQ(userAudioSize(peer), 1000u);
  peer.Locked([](Peer::Fields& s) { s.captured.recent.clear(); });

  size_t most = 0;
  for (int i = 1; i <= 250; ++i) {
    rig.FeedChunk(Silence(10));
    const size_t n = bufSize(peer);
    most = std::max(most, n);
    if (i == 200) {
      EXPECT_EQ(n, kLeadInLimitBytes);
    }
    if (i == 201) {
      EXPECT_EQ(n, kLeadInKeptBytes) << "right after the cut";
    }
  }
  EXPECT_LE(most, kLeadInLimitBytes);
}

// The agent's voice captured back: the detector sees silence, the audio is still kept.
TEST(Ingestion, EchoIsHiddenFromTheDetectorButStored) {
  // The capture is digital silence, then speech. Chunks of 448 samples and a played copy that starts 12
  // samples into the capture make every echo check line up with one of the suppressor's lags.
  const Bytes speech = Speech("yes of course");
  Bytes capture = Silence(300);
  capture.insert(capture.end(), speech.begin(), speech.end());
  capture.resize(capture.size() / 896 * 896);
  const Bytes played(capture.begin() + 24, capture.end());
  ASSERT_LT(played.size(), 2u * 88200u);

  for (bool recordPlayback : {true, false}) {
    SCOPED_TRACE(recordPlayback ? "echo" : "no playback recorded");
    Rig rig;
    rig.Build();
    Peer peer(*rig.stream);
    peer.Locked([](Peer::Fields& s) { s.agent.speaking = true; });
    if (recordPlayback) rig.stream->RecordPlayedOutput(played);
    for (const auto& c : Split(capture, 896)) rig.FeedChunk(c);
    if (recordPlayback) {
      EXPECT_FALSE(rig.stream->IsUserSpeaking());
      EXPECT_EQ(peer.Locked([](Peer::Fields& s) { return s.captured.recent; }), capture);
      EXPECT_EQ(peer.Locked([](Peer::Fields& s) { return s.captured.lastUserAudio.Joined(); }), capture);
      EXPECT_EQ(rig.log->Count(EventUserSpeaking), 0u);
    } else {
      EXPECT_TRUE(rig.log->WaitForType(EventUserSpeaking));
    }
  }
}

// A speech start while the agent speaks the reply to an earlier utterance abandons that utterance's
// pipeline at once; the transcription stage decides later whether this is an interruption.
TEST(Ingestion, SpeechStartAbandonsThePreviousPipeline) {
  Rig rig;
  rig.Build();
  Peer peer(*rig.stream);
  auto [pipeline, cancelPipeline] = platform::WithCancel(platform::Background());
  peer.Locked([&, cancelPipeline = cancelPipeline](Peer::Fields& s) {
    s.agent.speaking = true;
    s.utterance.pipelineCancel = cancelPipeline;
    s.utterance.generation = 5;
    s.captured.lastUserAudio.Assign(std::make_shared<const Bytes>(500, 7));
    s.turn.sttEnd = s.turn.llmStart = s.turn.llmEnd = s.turn.ttsStart = s.turn.ttsFirstChunk = s.turn.ttsEnd =
        platform::Now();
  });
  const Bytes loud = Tone(10, 0.1);
  for (int i = 0; i < 4; ++i) rig.FeedChunk(loud);  // busy: 4 chunks confirm
  ASSERT_TRUE(rig.log->WaitForType(EventUserSpeaking));
  EXPECT_TRUE(pipeline->IsDone());
  peer.Locked([&](Peer::Fields& s) {
    EXPECT_TRUE(s.agent.paused);
    EXPECT_EQ(s.utterance.generation, 6);
    EXPECT_FALSE(s.utterance.pipelineCancel);
    EXPECT_EQ(s.captured.lastUserAudio.Joined(), loud) << "restarts with the speech-start chunk";
    EXPECT_FALSE(s.turn.sttStart.IsZero());
    EXPECT_TRUE(s.turn.sttEnd.IsZero() && s.turn.llmStart.IsZero() && s.turn.llmEnd.IsZero());
    EXPECT_TRUE(s.turn.ttsStart.IsZero() && s.turn.ttsFirstChunk.IsZero() && s.turn.ttsEnd.IsZero());
  });
  EXPECT_EQ(rig.log->Count(EventInterrupted), 0u);
}

// Batch path: the held utterance is the lead-in, the speech and the hang-over before the ending chunk.
TEST(Ingestion, HeldUtteranceGoesToTranscription) {
  Rig rig;
  rig.Build();
  const Bytes leadIn = Silence(1000), speech = Tone(300, 0.1), quiet = Silence(10);
  rig.Feed(leadIn);
  rig.Feed(speech);
  ASSERT_TRUE(rig.log->WaitForType(EventUserSpeaking));
  for (int i = 0; i < 26; ++i) rig.FeedChunk(quiet);
  ASSERT_TRUE(rig.log->WaitForType(EventUserStopped));
  EXPECT_EQ(rig.Stt().CallCount(), 0u) << "held";
  ASSERT_TRUE(rig.PassTime(kHoldTime));
  ASSERT_TRUE(eventually([&] { return rig.Stt().CallCount() == 1; }));
  Bytes want = Concat({leadIn, speech});
  for (int i = 0; i < 25; ++i) want.insert(want.end(), quiet.begin(), quiet.end());
  EXPECT_EQ(rig.Stt().Calls()[0], want);
}

// The user speaks again within 150 ms of the end: the first utterance is not transcribed on its own but
// joins the new one, in the order spoken.
TEST(Ingestion, SpeakingAgainWithinTheHoldRejoins) {
  Rig rig;
  rig.Build();
  Peer peer(*rig.stream);
  const Bytes leadIn = Silence(500), first = Tone(300, 0.1, 440), second = Tone(200, 0.1, 880);
  const Bytes quiet = Silence(10);
  rig.Feed(leadIn);
  rig.Feed(first);
  for (int i = 0; i < 26; ++i) rig.FeedChunk(quiet);  // the 26th ends the speech: the hold starts
  const auto secondChunks = Split(second);
  rig.FeedChunk(secondChunks[0]);
  rig.FeedChunk(secondChunks[1]);  // confirmed start, well within the 150 ms hold
  ASSERT_TRUE(rig.stream->IsUserSpeaking());
  Bytes held = Concat({leadIn, first});
  for (int i = 0; i < 25; ++i) held.insert(held.end(), quiet.begin(), quiet.end());
  const size_t joined = held.size() + 3 * kChunk10ms;
  ASSERT_TRUE(rig.PassTime(kHoldTime));
  ASSERT_TRUE(eventually([&] { return bufSize(peer) == joined; })) << "held audio joins the new utterance";
  EXPECT_EQ(rig.Stt().CallCount(), 0u);

  for (size_t i = 2; i < secondChunks.size(); ++i) rig.FeedChunk(secondChunks[i]);
  for (int i = 0; i < 26; ++i) rig.FeedChunk(quiet);
  ASSERT_TRUE(rig.PassTime(kHoldTime));
  ASSERT_TRUE(eventually([&] { return rig.Stt().CallCount() == 1; }));
  Bytes want = Concat({held, quiet, second});
  for (int i = 0; i < 25; ++i) want.insert(want.end(), quiet.begin(), quiet.end());
  EXPECT_EQ(rig.Stt().Calls()[0], want);
  EXPECT_EQ(rig.log->Count(EventUserSpeaking), 2u);
}

// The user pauses past the hold and goes on. While the utterance is still being transcribed, the pause was
// inside it: the transcription is given up and the next one is sent the utterance from its beginning, so no
// word said before the pause is lost and the half said is not answered. Once its transcript has come, the
// agent is answering it, and speech is a new utterance of its own.
TEST(Ingestion, SpeakingAgainWhileTranscribedContinuesTheUtterance) {
  for (const bool transcribed : {false, true}) {
    SCOPED_TRACE(transcribed ? "the transcript has come" : "the transcription runs");
    Rig rig;
    auto transcription = std::make_shared<Gate>();
    rig.Stt().gate = transcription;
    rig.Llm().gate = std::make_shared<Gate>();
    rig.Stt().Push(std::string("what time is it"));
    rig.Stt().Push(std::string(transcribed ? "in Paris" : "what time is it in Paris"));
    rig.Build();
    const Bytes quiet = Silence(10);
    rig.Feed(Silence(500));
    rig.Feed(Tone(300, 0.1, 440));
    for (int i = 0; i < 26; ++i) rig.FeedChunk(quiet);
    ASSERT_TRUE(rig.PassTime(kHoldTime));
    ASSERT_TRUE(eventually([&] { return rig.Stt().CallCount() == 1; }));
    if (transcribed) {
      transcription->Open();
      ASSERT_TRUE(rig.log->WaitForType(EventBotThinking));
    }
    for (int i = 0; i < 30; ++i) rig.FeedChunk(quiet);  // a pause of half a second in all
    rig.Feed(Tone(200, 0.1, 880));
    ASSERT_TRUE(rig.log->WaitForType(EventUserSpeaking, 2));
    transcription->Open();
    for (int i = 0; i < 26; ++i) rig.FeedChunk(quiet);
    ASSERT_TRUE(rig.PassTime(kHoldTime));
    ASSERT_TRUE(eventually([&] { return rig.Stt().CallCount() == 2; }));

    const auto calls = rig.Stt().Calls();
    const bool continues = calls[1].size() > calls[0].size() &&
                           std::equal(calls[0].begin(), calls[0].end(), calls[1].begin());
    EXPECT_EQ(continues, !transcribed) << "the second transcription starts with the first utterance";
    rig.Llm().gate->Open();
    ASSERT_TRUE(rig.log->WaitForType(EventTranscriptFinal, transcribed ? 2 : 1));
    ASSERT_TRUE(rig.log->WaitForType(EventBotResponse));
    std::vector<std::string> finals;
    for (const auto& e : rig.log->Events()) {
      if (e.Type == EventTranscriptFinal) finals.push_back(*e.Text());
    }
    const std::vector<std::string> want =
        transcribed ? std::vector<std::string>{"what time is it", "in Paris"}
                    : std::vector<std::string>{"what time is it in Paris"};
    EXPECT_EQ(finals, want);
    EXPECT_EQ(rig.session->LastUser(), finals.back());
  }
}

// Over a long silence lastUserAudio stays bounded, while what the export gives right after the final
// transcript is the utterance plus the audio written since.
TEST(Ingestion, LastUserAudioIsBoundedOverSilence) {
  Rig rig;
  rig.Stt().gate = std::make_shared<Gate>();
  rig.Llm().gate = std::make_shared<Gate>();
  rig.Build();
  Peer peer(*rig.stream);
  const Bytes quiet = Silence(10);
  rig.Feed(Silence(200));
  rig.Feed(Tone(400, 0.1));
  for (int i = 0; i < 26; ++i) rig.FeedChunk(quiet);
  ASSERT_TRUE(rig.PassTime(kHoldTime));
  ASSERT_TRUE(eventually([&] { return rig.Stt().CallCount() == 1; }));
  for (int i = 0; i < 50; ++i) rig.FeedChunk(quiet);  // written while the transcription runs
  rig.Stt().gate->Open();
  ASSERT_TRUE(rig.log->WaitForType(EventTranscriptFinal));
  Bytes want = rig.Stt().Calls()[0];
  for (int i = 0; i < 50; ++i) want.insert(want.end(), quiet.begin(), quiet.end());
  auto exported = rig.stream->ExportLastUserAudio();
  ASSERT_TRUE(exported.raw);
  EXPECT_EQ(*exported.raw, want);

  for (int i = 0; i < 6000; ++i) rig.FeedChunk(quiet);  // a minute of silence
  EXPECT_LE(userAudioSize(peer), want.size() + kIdleTailBytes + kChunk10ms);
  rig.Llm().gate->Open();
}

}  // namespace
}  // namespace streamtest
