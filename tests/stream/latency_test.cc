// Latency figures, playback feedback and the export of the user's last utterance.
#include <gtest/gtest.h>

#include <cstring>

#include "pkg/orchestrator/echo_suppression.h"
#include "tests/stream/fakes.h"

namespace streamtest {
namespace {

using Peer = ManagedStreamTestPeer;

// Each figure is a difference of turn timestamps truncated to whole milliseconds. For example,
// UserToSTT is sttEnd minus userSpeechEnd, 420.9 giving 420, and LLMToTTSFirstByte is 1300.7 minus
// 900.99, 399.71 giving 399.
TEST(Latency, FiguresTruncateAndMayBeNegative) {
  Rig rig;
  auto clock = rig.clock;
  rig.Build();
  Peer peer(*rig.stream);
  EXPECT_EQ(rig.stream->GetLatency(), 0);
  EXPECT_EQ(rig.stream->GetEndToEndLatency(), 0);
  const LatencyBreakdown zero;
  auto b0 = rig.stream->GetLatencyBreakdown();
  EXPECT_EQ(std::memcmp(&b0, &zero, sizeof zero), 0) << "no utterance yet";

  const platform::TimePoint t = clock->Now();
  // Converts fractional milliseconds to nanoseconds so the sub-millisecond parts reach the
  // breakdown.
  auto at = [&](double ms) { return t.Add(std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6))); };
  peer.Locked([&](Peer::Fields& s) {
    s.turn.userSpeechStart = at(-1000);
    s.turn.userSpeechEnd = t;
    s.turn.sttStart = at(150);
    s.turn.sttEnd = at(420.9);
    s.turn.llmStart = at(421);
    s.turn.llmEnd = at(900.99);
    s.turn.botSpeakStart = at(1234.5);
    s.turn.ttsStart = at(1234.5);
    s.turn.ttsFirstChunk = at(1300.7);
    s.turn.ttsEnd = at(2000);
    s.turn.audioSent = at(2500.2);
  });
  auto b = rig.stream->GetLatencyBreakdown();
  EXPECT_EQ(b.UserToSTT, 420);
  EXPECT_EQ(b.STT, 270);
  EXPECT_EQ(b.UserToLLM, 900);
  EXPECT_EQ(b.LLM, 479);
  EXPECT_EQ(b.UserToTTSFirstByte, 1300);
  EXPECT_EQ(b.LLMToTTSFirstByte, 399);
  EXPECT_EQ(b.TTSTotal, 765);
  EXPECT_EQ(b.BotStartLatency, 1234);
  EXPECT_EQ(b.UserToPlay, 2500);
  EXPECT_EQ(rig.stream->GetLatency(), 1234);
  EXPECT_EQ(rig.stream->GetEndToEndLatency(), 2500);

  // A new utterance ended after the reply started: the reply belongs to the earlier turn. After its speech
  // start the stage figures are unset again.
  peer.Locked([&](Peer::Fields& s) {
    // The speech end now falls after the reply started. BotStartLatency is 1234.5 minus 3000.5 and
    // UserToPlay is 2500.2 minus 3000.5, -500.3 truncated to -500, while GetLatency and
    // GetEndToEndLatency report 0 rather than these negatives.
    s.turn.userSpeechEnd = at(3000.5);
    s.turn.sttEnd = {};
    s.turn.llmStart = s.turn.llmEnd = s.turn.ttsStart = s.turn.ttsFirstChunk = s.turn.ttsEnd = {};
  });
  b = rig.stream->GetLatencyBreakdown();
  EXPECT_EQ(rig.stream->GetLatency(), 0);
  EXPECT_EQ(rig.stream->GetEndToEndLatency(), 0);
  EXPECT_EQ(b.BotStartLatency, -1766) << "truncated toward zero";
  EXPECT_EQ(b.UserToPlay, -500);
  EXPECT_EQ(b.UserToSTT, 0);
  EXPECT_EQ(b.TTSTotal, 0);

  clock->Advance(5s);
  // Playback reported at 5000 ms becomes audioSent, so the end-to-end figure is 5000 minus 3000.5,
  // truncated to 1999.
  rig.stream->NotifyAudioPlayed();
  EXPECT_EQ(rig.stream->GetEndToEndLatency(), 1999);
}

TEST(Latency, ExportRawAndProcessed) {
  Rig rig;
  rig.Build();
  Peer peer(*rig.stream);
  // Before any utterance both exported buffers are null.
  auto none = rig.stream->ExportLastUserAudio();
  EXPECT_FALSE(none.raw);
  EXPECT_FALSE(none.processed);

  const Bytes speech = Speech("hello");
  peer.Locked([&](Peer::Fields& s) { s.captured.lastUserAudio.Assign(std::make_shared<const Bytes>(speech)); });
  auto plain = rig.stream->ExportLastUserAudio();
  ASSERT_TRUE(plain.raw && plain.processed);
  EXPECT_EQ(*plain.raw, speech);
  EXPECT_EQ(*plain.processed, speech) << "empty ring: nothing silenced";
  EXPECT_NE(plain.raw.get(), plain.processed.get()) << "a new array";

  // The agent played the second half: its frames are silenced in the processed copy only.
  const size_t half = (speech.size() / 2) & ~size_t(1);
  Bytes user(speech.begin(), speech.begin() + static_cast<std::ptrdiff_t>(half));
  const Bytes played = Tone(800, 0.3, 523);
  rig.stream->RecordPlayedOutput(Bytes{});
  EXPECT_EQ(peer.Echo().Count(), 0) << "an empty chunk changes nothing";
  rig.stream->RecordPlayedOutput(played);
  user.insert(user.end(), played.begin(), played.end());
  peer.Locked([&](Peer::Fields& s) { s.captured.lastUserAudio.Assign(std::make_shared<const Bytes>(user)); });
  auto exp = rig.stream->ExportLastUserAudio();
  EXPECT_EQ(*exp.raw, user);
  ASSERT_EQ(exp.processed->size(), user.size());
  const size_t frameBytes = 1764;
  // The first frame lying wholly in the played part. With half at 5000, 5000/1764 = 2, giving 3 ×
  // 1764 = 5292; the frame that straddles the join is not counted.
  const size_t firstFullEchoFrame = (half / frameBytes + 1) * frameBytes;
  size_t zeroed = 0;
  for (size_t i = firstFullEchoFrame; i < user.size(); ++i) zeroed += (*exp.processed)[i] == 0;
  // More than nine tenths of the bytes from there on must be zero, which leaves room for frames
  // the suppressor keeps.
  EXPECT_GT(zeroed, (user.size() - firstFullEchoFrame) * 9 / 10);
  EXPECT_TRUE(std::equal(user.begin(), user.begin() + 1764, exp.processed->begin())) << "speech kept";
}

TEST(Latency, LastRMSReadsTheDetector) {
  Rig rig;
  rig.Build();
  rig.FeedChunk(Tone(10, 0.05));
  // LastRMS reports the detector's level for the last chunk; with no detector it is 0 and speech
  // is never detected.
  EXPECT_NEAR(rig.stream->LastRMS(), 0.05, 0.002);

  Rig noVad;
  noVad.withVAD = false;
  noVad.Build();
  EXPECT_EQ(noVad.stream->LastRMS(), 0.0);
  EXPECT_FALSE(noVad.stream->IsUserSpeaking());
}

}  // namespace
}  // namespace streamtest
