// Many tasks on one stream at once: a writer, emitters, interruptions, playback feedback, a consumer that
// falls behind and queries latency while the queue is full, and a concurrent Close. Meant for TSan as much
// as for its own checks: nothing deadlocks, nothing is used after free, and no control event emitted before
// Close is lost or reordered, interruptions or not. The threads run on real time; the test moves on when
// each kind of work has happened often enough, never after a set time, so a slow machine only takes longer.
#include <gtest/gtest.h>

#include <future>
#include <numeric>

#include "tests/stream/fakes.h"

namespace streamtest {
namespace {

using Peer = ManagedStreamTestPeer;

TEST(Stress, ConcurrentWritersEmittersInterruptsAndClose) {
  Rig rig;
  rig.withLog = false;
  rig.realClock = true;
  rig.tts->chunks = 20;
  rig.tts->intervalMs = 2;
  rig.tts->chunkBytes = 1800;
  rig.Build();
  Peer peer(*rig.stream);
  auto events = rig.stream->Events();

  std::atomic<bool> stop{false};
  std::atomic<bool> interrupting{true};
  std::atomic<bool> emitting{true};
  std::atomic<int> nextControl{0};
  std::atomic<int> interrupts{0};
  std::atomic<int> consumed{0};
  std::atomic<int> speechStarts{0};

  std::vector<std::string> received;
  std::mutex receivedMu;
  auto consumer = std::async(std::launch::async, [&] {
    int n = 0;
    for (;;) {
      auto ev = events->Recv(platform::Background());
      if (!ev.ok()) return;
      ++consumed;
      if (ev->Type == EventUserSpeaking) ++speechStarts;
      if (const auto* t = ev->Text(); t && ev->Type == EventBotResponse) {
        std::lock_guard<std::mutex> lock(receivedMu);
        received.push_back(*t);
      }
      // Falls behind now and then, and asks for figures while the queue is full.
      if (++n % 300 == 0) std::this_thread::sleep_for(30ms);
      (void)rig.stream->GetLatencyBreakdown();
      (void)rig.stream->GetLatency();
      if (n % 100 == 0) (void)rig.stream->ExportLastUserAudio();
    }
  });

  auto writer = std::async(std::launch::async, [&] {
    const auto speech = Split(Concat({Silence(200), Tone(400, 0.1), Silence(1000)}));
    while (!stop) {
      for (const auto& c : speech) {
        if (stop) break;
        (void)rig.stream->Write(c);
        std::this_thread::sleep_for(4ms);
      }
    }
    // After Close: writes are dropped, never block.
    for (int i = 0; i < 600; ++i) (void)rig.stream->Write(speech[0]);
  });

  auto emitter = std::async(std::launch::async, [&] {
    while (!stop && emitting) {
      const int n = nextControl++;
      peer.Emit(EventBotResponse, "ctl-" + std::to_string(n));
      peer.Locked([](Peer::Fields& s) { s.agent.speaking = true; });
      peer.EmitWithGen(EventAudioChunk, Bytes(64, 1), 0);
      if (n % 50 == 0) std::this_thread::sleep_for(1ms);
    }
  });

  auto interrupter = std::async(std::launch::async, [&] {
    while (!stop && interrupting) {
      rig.stream->Interrupt();
      ++interrupts;
      std::this_thread::sleep_for(3ms);
    }
  });

  auto playback = std::async(std::launch::async, [&] {
    const Bytes played = Tone(10, 0.1, 300);
    while (!stop) {
      rig.stream->NotifyAudioPlayed();
      rig.stream->RecordPlayedOutput(played);
      (void)rig.stream->IsUserSpeaking();
      (void)rig.stream->LastRMS();
      std::this_thread::sleep_for(2ms);
    }
  });

  // Enough of everything: interruptions among queued events, a consumer that fell behind several times, and
  // utterances that the worker found while all that went on.
  ASSERT_TRUE(eventually([&] { return interrupts >= 100 && consumed >= 2000 && speechStarts >= 2; }, 120s))
      << interrupts << " interruptions, " << consumed << " events read, " << speechStarts << " speech starts";
  interrupting = false;
  ASSERT_EQ(interrupter.wait_for(10s), std::future_status::ready);
  emitting = false;
  ASSERT_EQ(emitter.wait_for(10s), std::future_status::ready);
  const int lastControl = nextControl.load() - 1;

  auto closer = std::async(std::launch::async, [&] { rig.stream->Close(); });
  auto closer2 = std::async(std::launch::async, [&] { rig.stream->Close(); });
  ASSERT_EQ(closer.wait_for(10s), std::future_status::ready) << "Close deadlocked";
  ASSERT_EQ(closer2.wait_for(10s), std::future_status::ready);
  stop = true;
  for (auto* f : {&writer, &playback}) ASSERT_EQ(f->wait_for(10s), std::future_status::ready);
  ASSERT_EQ(consumer.wait_for(10s), std::future_status::ready) << "queue not closed";
  EXPECT_EQ(peer.RunningTasks(), 0u);

  // Every control event emitted before Close arrived, once, in the order emitted.
  std::vector<int> got;
  for (const auto& t : received) {
    if (t.rfind("ctl-", 0) == 0) got.push_back(std::stoi(t.substr(4)));
  }
  ASSERT_GT(lastControl, 0);
  std::vector<int> want(static_cast<size_t>(lastControl) + 1);
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "control events lost, repeated or reordered";
}

}  // namespace
}  // namespace streamtest

namespace streamtest {
namespace {

// The user barges in again and again while replies, tool follow-ups and retries are in flight.
TEST(Stress, RepeatedBargeInWithFollowUpsAndRetries) {
  for (bool toolPath : {true, false}) {
    SCOPED_TRACE(toolPath ? "streaming model with tools" : "one-shot model with retries and greeting");
    Rig rig;
    rig.realClock = true;
    rig.tts->chunks = 10;
    rig.tts->intervalMs = 5;
    if (toolPath) {
      auto llm = std::make_shared<ScriptedStreamingLLM>();
      for (int i = 0; i < 100; ++i) {
        llm->Push(StreamScript{{}, {{"get_time", "{}", "c" + std::to_string(i)}}, std::nullopt, false});
        llm->Push(StreamScript{{"\xE2\x9C\x93", " It is late."}, {}, std::nullopt, false});
      }
      rig.llm = llm;
    } else {
      rig.config.FirstSpeaker = FirstSpeakerBot;
      for (int i = 0; i < 100; ++i) rig.Llm().Push(std::string("\xE2\x97\x8B"));
    }
    rig.Build();
    rig.orch->RegisterTool("get_time", [](const std::string&) -> Result<std::string> {
      std::this_thread::sleep_for(2ms);
      return std::string("noon");
    });
    // Short utterances with short pauses: each one lands while the previous turn is still going. A pause well
    // over the detector's hang-over and the hold before transcription (400 ms together, both on real time),
    // so that a loaded machine's late timers cannot join two utterances into one.
    // Written at the microphone's pace, and never ahead of the worker: the detector's hang-over runs on
    // real time, so a worker that fell behind (a sanitizer on a loaded machine) and then took a pause's
    // chunks in a burst would join two utterances.
    ManagedStreamTestPeer peer(*rig.stream);
    const auto utterance = Split(Concat({Tone(150, 0.1), Silence(700)}));
    for (int u = 0; u < 5; ++u) {
      for (const auto& c : utterance) {
        (void)rig.stream->Write(c);
        std::this_thread::sleep_for(10ms);
        eventually([&] { return peer.PendingChunks() == 0; }, 1000ms);
      }
    }
    rig.stream->Close();
    EXPECT_EQ(peer.RunningTasks(), 0u);
    ASSERT_TRUE(rig.log->WaitClosed());
    int64_t latestInterrupt = 0;
    for (const auto& e : rig.log->Events()) {
      if (e.Type == EventInterrupted) {
        EXPECT_GT(e.Generation, latestInterrupt);
        latestInterrupt = e.Generation;
      }
    }
    EXPECT_GT(rig.log->Count(EventUserSpeaking), 2u);
  }
}

}  // namespace
}  // namespace streamtest
