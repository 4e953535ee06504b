// Interruption: when it acts, what it cancels and announces, and the draining of queued audio.
#include <gtest/gtest.h>

#include <future>

#include "pkg/orchestrator/stream_constants.h"
#include "tests/stream/fakes.h"

namespace streamtest {
namespace {

using Peer = ManagedStreamTestPeer;

// Shares the rig's fake clock so row setups can advance it; with withLog false nothing reads the
// event queue, so a test can drain it itself and see exactly what stayed queued.
struct InterruptRig {
  Rig rig;
  std::shared_ptr<platform::FakeClock> clock = rig.clock;
  explicit InterruptRig(bool withLog = true) {
    rig.withLog = withLog;
    rig.Build();
  }
  Peer peer() { return Peer(*rig.stream); }
};

// Each row puts a paused agent into one state; acting means outputGen went from 0 to 1 and the
// synthesis was aborted once. The audio rows place the window's edge: agent audio 0.5 s ago acts,
// while 1 s or 1.5 s ago does not, so only audio reported less than 1 s before counts.
TEST(Interruption, DecidesWhetherThereIsAnythingToInterrupt) {
  struct Row {
    const char* name;
    std::function<void(Peer::Fields&, platform::FakeClock&, ContextPtr)> setup;
    bool wantActs;
  };
  const Row rows[] = {
      {"idle, agent audio 1.5 s ago",
       [](Peer::Fields& s, platform::FakeClock& c, ContextPtr) {
         s.turn.audioSent = c.Now();
         c.Advance(1500ms);
       },
       false},
      {"idle, agent audio exactly 1 s ago",
       [](Peer::Fields& s, platform::FakeClock& c, ContextPtr) {
         s.turn.audioSent = c.Now();
         c.Advance(1s);
       },
       false},
      {"nothing in progress, agent audio 0.5 s ago",
       [](Peer::Fields& s, platform::FakeClock& c, ContextPtr) {
         s.turn.audioSent = c.Now();
         c.Advance(500ms);
       },
       true},
      {"thinking", [](Peer::Fields& s, platform::FakeClock&, ContextPtr) { s.agent.thinking = true; }, true},
      {"speaking", [](Peer::Fields& s, platform::FakeClock&, ContextPtr) { s.agent.speaking = true; }, true},
      {"response in progress",
       [](Peer::Fields& s, platform::FakeClock&, ContextPtr) { s.agent.responseCancel = [] {}; }, true},
      {"synthesis in progress", [](Peer::Fields& s, platform::FakeClock&, ContextPtr) { s.agent.ttsCancel = [] {}; },
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    InterruptRig r;
    auto peer = r.peer();
    peer.Locked([&](Peer::Fields& s) {
      row.setup(s, *r.clock, nullptr);
      // Paused in every row, so the rows that act must clear it and the rows that do not act must
      // leave it.
      s.agent.paused = true;
    });
    peer.InternalInterrupt();
    const bool acted = peer.Locked([](Peer::Fields& s) { return s.agent.outputGen == 1; });
    EXPECT_EQ(acted, row.wantActs);
    EXPECT_EQ(r.rig.tts->aborts.load(), row.wantActs ? 1 : 0);
    if (row.wantActs) {
      ASSERT_TRUE(r.rig.log->WaitForType(EventInterrupted));
      // The announcement carries the new output generation, here 1.
      EXPECT_EQ(r.rig.log->Events().back().Generation, 1);
      peer.Locked([](Peer::Fields& s) {
        EXPECT_FALSE(s.agent.speaking || s.agent.thinking || s.agent.paused);
        EXPECT_FALSE(s.agent.responseCancel || s.agent.ttsCancel);
      });
    } else {
      EXPECT_TRUE(peer.Locked([](Peer::Fields& s) { return s.agent.paused; })) << "nothing changes";
    }
  }
}

TEST(Interruption, CancelsTheResponseAndSetsAMissingSpeechEnd) {
  InterruptRig r;
  auto peer = r.peer();
  // Both cancel functions go into the agent state, and the interruption must call each one, as the
  // contexts' IsDone shows.
  auto [responseCtx, cancelResponse] = platform::WithCancel(platform::Background());
  auto [ttsCtx, cancelTts] = platform::WithCancel(platform::Background());
  const auto before = r.clock->Now();
  peer.Locked([&, cancelResponse = cancelResponse, cancelTts = cancelTts](Peer::Fields& s) {
    s.agent.thinking = true;
    s.agent.responseCancel = cancelResponse;
    s.agent.ttsCancel = cancelTts;
  });
  peer.InternalInterrupt();
  EXPECT_TRUE(responseCtx->IsDone());
  EXPECT_TRUE(ttsCtx->IsDone());
  // With no speech end recorded, the interruption sets one 100 ms before the clock's time; it is
  // compared here on the monotonic reading.
  EXPECT_EQ(peer.Locked([](Peer::Fields& s) { return s.turn.userSpeechEnd; }).Mono(),
            before.Add(-Duration(100ms)).Mono());

  // A speech end that is already set stays; a second interruption right after the first still acts while
  // agent audio was reported less than 1 s before.
  const auto end = peer.Locked([](Peer::Fields& s) { return s.turn.userSpeechEnd; });
  // Marks agent audio as played at the current fake time. Ten milliseconds later both
  // interruptions fall inside the 1 s window, though nothing is speaking or thinking, and the
  // first does not remove that mark, so the generation goes 1, 2, 3.
  r.rig.stream->NotifyAudioPlayed();
  r.clock->Advance(10ms);
  peer.InternalInterrupt();
  peer.InternalInterrupt();
  EXPECT_EQ(peer.Locked([](Peer::Fields& s) { return s.agent.outputGen; }), 3);
  EXPECT_EQ(peer.Locked([](Peer::Fields& s) { return s.turn.userSpeechEnd; }).Mono(), end.Mono());
  ASSERT_TRUE(r.rig.log->WaitForType(EventInterrupted, 3));
}

// The interruption drops the three queued audio chunks of generation 0 and keeps the transcript
// between them, then appends INTERRUPTED with generation 1.
TEST(Interruption, DrainKeepsControlEventsInOrder) {
  InterruptRig r(/*withLog=*/false);
  auto peer = r.peer();
  peer.Locked([](Peer::Fields& s) { s.agent.speaking = true; });
  // Queued only because the agent is speaking; audio emitted for an agent that is not speaking is
  // dropped at once.
  peer.EmitWithGen(EventAudioChunk, Bytes{1}, 0);
  peer.Emit(EventTranscriptFinal, std::string("hola"));
  peer.EmitWithGen(EventAudioChunk, Bytes{2}, 0);
  peer.EmitWithGen(EventAudioChunk, Bytes{3}, 0);
  peer.InternalInterrupt();
  auto events = r.rig.stream->Events()->Drain();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Type, EventTranscriptFinal);
  EXPECT_EQ(events[0].Generation, 0);
  EXPECT_EQ(events[1].Type, EventInterrupted);
  EXPECT_EQ(events[1].Generation, 1);
}

// A consumer far behind: the queue is full, half of it audio of the reply being cut off. The interruption
// neither waits for the consumer nor loses or reorders any control event; only the stale audio goes.
TEST(Interruption, FullQueueKeepsEveryControlEventInOrder) {
  InterruptRig r(/*withLog=*/false);
  auto peer = r.peer();
  peer.Locked([](Peer::Fields& s) { s.agent.speaking = true; });
  const size_t capacity = r.rig.stream->Events()->Capacity();
  // Alternating audio and partials fills the queue exactly only when its capacity is even, which
  // the assert below requires.
  for (size_t i = 0; i < capacity / 2; ++i) {
    peer.EmitWithGen(EventAudioChunk, Bytes{1}, 0);
    peer.Emit(EventTranscriptPartial, std::to_string(i));
  }
  ASSERT_EQ(r.rig.stream->Events()->Size(), capacity);
  // Runs on its own thread so wait_for can tell whether the interruption returned while the queue
  // was full.
  auto interrupted = std::async(std::launch::async, [&] { peer.InternalInterrupt(); });
  ASSERT_EQ(interrupted.wait_for(10s), std::future_status::ready) << "the interruption waited for the consumer";
  auto events = r.rig.stream->Events()->Drain();
  // Removing the capacity/2 audio chunks leaves the partials in order and room for INTERRUPTED:
  // one more than half the capacity.
  ASSERT_EQ(events.size(), capacity / 2 + 1);
  for (size_t i = 0; i < capacity / 2; ++i) {
    ASSERT_EQ(events[i].Type, EventTranscriptPartial);
    ASSERT_EQ(*events[i].Text(), std::to_string(i));
  }
  EXPECT_EQ(events.back().Type, EventInterrupted);
  EXPECT_EQ(events.back().Generation, 1);
}

TEST(Interruption, FailingAbortIsLogged) {
  InterruptRig r;
  // The abort error does not stop the interruption: INTERRUPTED is still emitted, and the error
  // goes to a single warn record that carries the session id.
  r.rig.tts->abortError = platform::NewError("socket gone");
  auto peer = r.peer();
  peer.Locked([](Peer::Fields& s) { s.agent.speaking = true; });
  peer.InternalInterrupt();
  ASSERT_TRUE(r.rig.log->WaitForType(EventInterrupted));
  auto records = r.rig.logger->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "warn");
  EXPECT_EQ(records[0].msg, "tts abort failed");
  EXPECT_EQ(records[0].fields, (LogFields{"sessionID", "session-1", "error", "socket gone"}));
}

TEST(Interruption, CloseInterruptsASpeakingAgentOnce) {
  InterruptRig r;
  auto peer = r.peer();
  peer.Locked([](Peer::Fields& s) { s.agent.speaking = true; });
  // The second Close finds the agent already cut off, so there is one INTERRUPTED and one abort.
  r.rig.stream->Close();
  r.rig.stream->Close();
  ASSERT_TRUE(r.rig.log->WaitClosed());
  EXPECT_EQ(r.rig.log->ControlTypes(), (std::vector<std::string>{"INTERRUPTED"}));
  EXPECT_EQ(r.rig.tts->aborts.load(), 1);
}

}  // namespace
}  // namespace streamtest
