// Stream lifecycle and the event queue: Close, Write after Close, the emit rules, a full queue.
#include <gtest/gtest.h>

#include <future>

#include "tests/stream/fakes.h"

namespace streamtest {
namespace {

using Peer = ManagedStreamTestPeer;

TEST(Lifecycle, CloseTwiceOnIdleStream) {
  Rig rig;
  rig.Build();
  Peer peer(*rig.stream);
  rig.stream->Close();
  rig.stream->Close();
  ASSERT_TRUE(rig.log->WaitClosed());
  EXPECT_TRUE(rig.log->Events().empty()) << "nothing to interrupt: no INTERRUPTED";
  EXPECT_EQ(peer.RunningTasks(), 0u) << "Close joins the stream's tasks";
  EXPECT_EQ(rig.tts->aborts.load(), 0);
}

TEST(Lifecycle, WriteAfterCloseNeverBlocks) {
  Rig rig;
  rig.Build();
  rig.stream->Close();
  auto done = std::async(std::launch::async, [&] {
    const Bytes chunk = Silence(10);
    for (int i = 0; i < 600; ++i) EXPECT_FALSE(rig.stream->Write(chunk));
  });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready) << "more writes than the write queue holds";
}

TEST(Lifecycle, StreamWithoutOrchestratorStaysSilent) {
  auto session = NewConversationSession("solo");
  auto stream = NewManagedStream(platform::Background(), nullptr, session);
  EventLog log(stream->Events());
  for (const auto& c : Split(Tone(500, 0.2))) EXPECT_FALSE(stream->Write(c));
  EXPECT_FALSE(stream->IsUserSpeaking());
  EXPECT_EQ(stream->LastRMS(), 0.0);
  stream->Close();
  ASSERT_TRUE(log.WaitClosed());
  EXPECT_TRUE(log.Events().empty());
}

TEST(Lifecycle, EmitRules) {
  Rig rig;
  rig.Build();
  Peer peer(*rig.stream);
  peer.EmitWithGen(EventAudioChunk, Bytes{1, 2}, 0);  // agent not speaking: dropped
  peer.Locked([](Peer::Fields& s) { s.agent.speaking = true; s.agent.outputGen = 3; });
  peer.EmitWithGen(EventAudioChunk, Bytes{3, 4}, 2);
  peer.Emit(EventBotResponse, std::string("hi"));
  ASSERT_TRUE(rig.log->WaitForType(EventBotResponse));
  rig.stream->Close();
  peer.Emit(EventBotResponse, std::string("after close"));  // dropped without failing
  ASSERT_TRUE(rig.log->WaitClosed());
  auto evs = rig.log->Events();
  // Close cuts off the speaking agent first, so its "INTERRUPTED" is the last event.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[2].Type, EventInterrupted);
  EXPECT_EQ(evs[0].Type, EventAudioChunk);
  EXPECT_EQ(*evs[0].Audio(), (Bytes{3, 4}));
  EXPECT_EQ(evs[0].Generation, 2);
  EXPECT_EQ(evs[1].Generation, 3);
  for (const auto& e : evs) EXPECT_EQ(e.SessionID, "session-1");
}

// A control event waiting for room must not hold the stream's lock: the consumer (or the device callback it
// waits for) may need the lock before it can make room.
TEST(Lifecycle, FullQueueControlEventWaitsWithoutTheLock) {
  Rig rig;
  rig.withLog = false;
  rig.Build();
  Peer peer(*rig.stream);
  auto events = rig.stream->Events();
  for (size_t i = 0; i < kEventQueueCapacity; ++i) peer.Emit(EventBotThinking);
  ASSERT_EQ(events->Size(), kEventQueueCapacity);

  auto waiting = std::async(std::launch::async, [&] { peer.Emit(EventBotResponse, std::string("late")); });
  ASSERT_TRUE(rig.clock->AwaitWaiters(1)) << "control events wait for room, on the stream's clock";

  auto queries = std::async(std::launch::async, [&] {
    rig.stream->NotifyAudioPlayed();
    (void)rig.stream->GetLatency();
    (void)rig.stream->GetLatencyBreakdown();
    peer.Locked([](Peer::Fields& s) { s.agent.speaking = true; });
    peer.EmitWithGen(EventAudioChunk, Bytes{9}, 0);  // full queue: dropped at once
  });
  ASSERT_EQ(queries.wait_for(2s), std::future_status::ready) << "lock held while waiting for room";

  ASSERT_TRUE(events->TryRecv().has_value());
  rig.clock->Advance(kEmitRetryInterval);
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto all = events->Drain();
  ASSERT_EQ(all.size(), kEventQueueCapacity);
  EXPECT_EQ(all.back().Type, EventBotResponse);

  // Refill, then Close while an emitter waits: it gives up and nothing enters the closed queue.
  for (size_t i = 0; i < kEventQueueCapacity; ++i) peer.Emit(EventBotThinking);
  auto giveUp = std::async(std::launch::async, [&] { peer.Emit(EventBotResponse, std::string("dropped")); });
  ASSERT_TRUE(rig.clock->AwaitWaiters(1));
  rig.stream->Close();
  ASSERT_EQ(giveUp.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(events->Closed());
  auto rest = events->Drain();
  ASSERT_FALSE(rest.empty());
  // Close interrupted (agent audio was reported just now); that INTERRUPTED found no room either.
  for (const auto& e : rest) EXPECT_EQ(e.Type, EventBotThinking);
}

}  // namespace
}  // namespace streamtest
