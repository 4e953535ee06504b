#include "cmd/agent/device_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>

#include "cmd/agent/event_console.h"
#include "tests/agent/fake_stream.h"

namespace agent_test {
namespace {

using agent::DeviceBridge;
using agent::PlaybackState;

// A bridge whose tasks run, a console to drive the playback state, and a scripted stream.
class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() : bridge(stream, playback, lines.Sink()), console(stream, playback, consoleOptions()) { bridge.Start(); }
  ~BridgeTest() override { bridge.Stop(); }

  agent::EventConsoleOptions consoleOptions() {
    agent::EventConsoleOptions o;
    o.printLine = lines.Sink();
    o.logError = [](const std::string&) {};
    return o;
  }

  // Queues `n` bytes of agent audio through the console, numbered so that positions can be checked.
  void queueAudio(size_t n, int64_t gen = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(next_++ % 251 + 1);
    console.Handle(Event(orchestrator::EventAudioChunk, b, gen));
  }

  // One period of `frames` frames; returns what was played.
  Bytes period(uint32_t frames, bool withInput = true) {
    Bytes out(2 * frames, 0xEE), in(2 * frames, 0x11);
    bridge.OnPeriod(out.data(), withInput ? in.data() : nullptr, frames);
    return out;
  }

  static bool allZero(const Bytes& b, size_t from = 0) {
    return std::all_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(), [](uint8_t x) { return x == 0; });
  }

  size_t queued() {
    platform::MutexLock lock(playback.mu);
    return playback.bytes.Size();
  }

  FakeStream stream;
  PlaybackState playback;
  Lines lines;
  DeviceBridge bridge;
  agent::EventConsole console;
  size_t next_ = 0;
};

TEST_F(BridgeTest, PreRollHoldsPlaybackUntil5292BytesThenPlaysFromTheFirstByte) {
  EXPECT_TRUE(allZero(period(441)));
  EXPECT_EQ(stream.Notified(), 0) << "no played-audio report while pre-rolling";

  queueAudio(5000);
  EXPECT_TRUE(allZero(period(441)));
  EXPECT_EQ(queued(), 5000u);
  EXPECT_EQ(stream.Notified(), 0);

  queueAudio(300);
  Bytes out = period(441);
  for (size_t i = 0; i < out.size(); i++) ASSERT_EQ(out[i], i % 251 + 1) << i;
  EXPECT_EQ(queued(), 5300u - 882);
  EXPECT_EQ(stream.Notified(), 1);
}

TEST_F(BridgeTest, ShortBufferIsPaddedWithSilenceAndPlayingNeverReArmsPreRoll) {
  queueAudio(6000);
  period(2500);  // ends pre-roll, takes 5000 bytes
  ASSERT_EQ(queued(), 1000u);
  Bytes out = period(882);
  EXPECT_EQ(out[999], (4999 + 1000) % 251 + 1);
  EXPECT_TRUE(allZero(out, 1000));
  EXPECT_EQ(queued(), 0u);

  // Dry: silence, but the stream still hears that playback is running.
  EXPECT_TRUE(allZero(period(441)));
  EXPECT_EQ(stream.Notified(), 3);

  // A reply after a reply that simply ran out starts at once.
  queueAudio(100);
  EXPECT_FALSE(allZero(period(441)));
}

TEST_F(BridgeTest, PauseKeepsQueuedAudioAndResumesAtTheFirstUnplayedByte) {
  queueAudio(8000);
  period(441);  // plays bytes 0..881
  console.Handle(Event(orchestrator::EventUserSpeaking));
  EXPECT_TRUE(allZero(period(441)));
  EXPECT_EQ(queued(), 8000u - 882);
  console.Handle(Event(orchestrator::EventBotResumed));
  EXPECT_EQ(period(441)[0], 882 % 251 + 1);
}

TEST_F(BridgeTest, InterruptionDropsQueuedAudioAndReArmsPreRoll) {
  queueAudio(8000);
  period(441);
  console.Handle(Event(orchestrator::EventUserSpeaking));
  console.Handle(Event(orchestrator::EventInterrupted, {}, 1));
  EXPECT_EQ(queued(), 0u);
  queueAudio(4000, 0);  // stale generation: dropped
  EXPECT_EQ(queued(), 0u);
  queueAudio(4000, 1);
  EXPECT_TRUE(allZero(period(441))) << "the next reply waits for pre-roll again";
  queueAudio(2000, 1);
  EXPECT_FALSE(allZero(period(441)));
}

TEST_F(BridgeTest, CapturedAndPlayedPeriodsReachTheStreamInOrder) {
  for (int i = 0; i < 5; i++) {
    Bytes out(882), in(882, static_cast<uint8_t>(i));
    bridge.OnPeriod(out.data(), in.data(), 441);
  }
  ASSERT_TRUE(stream.WaitFor([&] { return stream.written.size() == 5 && stream.played.size() == 5; }));
  for (int i = 0; i < 5; i++) EXPECT_EQ(stream.written[i], Bytes(882, static_cast<uint8_t>(i)));
  EXPECT_EQ(stream.played[0], Bytes(882, 0)) << "silence is recorded too, so the echo ring stays continuous";
}

// A canceller that removes an echo heard with no delay at all: the captured frame less the played frame it
// was given last. Tells whether the two frames it got belong to the same moment.
class SubtractingCanceller final : public audio::EchoCanceller {
 public:
  const char* Name() const override { return "subtract"; }
  platform::Error AnalyzePlayed(const int16_t* pcm, size_t frames) override {
    if (frames != 441) return platform::NewError("frame of " + std::to_string(frames));
    far_.assign(pcm, pcm + frames);
    return platform::Error();
  }
  platform::Error ProcessCaptured(int16_t* pcm, size_t frames) override {
    if (frames != far_.size()) return platform::NewError("no far end for this frame");
    for (size_t i = 0; i < frames; i++) pcm[i] = static_cast<int16_t>(pcm[i] - far_[i]);
    far_.clear();
    return platform::Error();
  }
  // It "finds" the echo 30 ms late, and hands its output on 10 ms after its input.
  audio::EchoCancellerStats Stats() const override {
    audio::EchoCancellerStats st;
    st.delayKnown = true;
    st.delayMs = 30;
    st.latencyMs = 10;
    st.converging = false;
    return st;
  }
  platform::Error Reset(int) override { return platform::Error(); }

 private:
  std::vector<int16_t> far_;
};

TEST(BridgeCanceller, PlayedPeriodReachesTheCancellerBeforeTheCapturedPeriodOfTheSameMoment) {
  for (uint32_t frames : {441u, 300u, 1000u}) {
    SCOPED_TRACE(frames);
    FakeStream stream;
    PlaybackState playback;
    Lines lines;
    DeviceBridge bridge(stream, playback, lines.Sink(), std::make_unique<SubtractingCanceller>());
    bridge.Start();
    auto agentSample = [](size_t i) { return static_cast<int16_t>(static_cast<int>(i * 37 % 2000) - 1000); };
    {
      platform::MutexLock lock(playback.mu);
      playback.preRolling = false;
      std::vector<int16_t> audio(441 * 20);
      for (size_t i = 0; i < audio.size(); i++) audio[i] = agentSample(i);
      std::vector<agent::ByteFifo::BlockPtr> blocks;
      for (size_t i = 0; i < agent::ByteFifo::BlocksFor(2 * audio.size()); i++) {
        blocks.push_back(std::make_unique<agent::ByteFifo::Block>());
      }
      playback.bytes.Append(reinterpret_cast<const uint8_t*>(audio.data()), 2 * audio.size(), blocks);
    }
    // The microphone hears exactly what is played in the same period, plus a constant the user "says".
    const uint32_t periods = 441 * 10 / frames;
    for (uint32_t k = 0; k < periods; k++) {
      std::vector<int16_t> out(frames), in(frames), played(frames);
      for (uint32_t i = 0; i < frames; i++) {
        played[i] = agentSample(static_cast<size_t>(k) * frames + i);
        in[i] = static_cast<int16_t>(played[i] + 5);
      }
      bridge.OnPeriod(reinterpret_cast<uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(in.data()), frames);
      ASSERT_EQ(out, played);
    }
    const size_t wantFrames = static_cast<size_t>(periods) * frames / 441;
    ASSERT_TRUE(stream.WaitFor([&] { return stream.written.size() == wantFrames; }));
    bridge.Stop();
    EXPECT_EQ(bridge.CancellerErrors(), 0u);
    EXPECT_EQ(stream.echoDelays, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(40)})
        << "the stream hears where the echo left in the output lies, once per change";
    for (const Bytes& w : stream.written) {
      ASSERT_EQ(w.size(), 882u) << "the stream gets whole 10 ms frames";
      for (size_t i = 0; i < w.size(); i += 2) {
        int16_t v;
        std::memcpy(&v, &w[i], 2);
        ASSERT_EQ(v, 5) << "sample " << i / 2;
      }
    }
  }
}

// A canceller that hands each captured frame on one frame (its latency) later, unchanged, and has converged
// after three frames.
class LateCanceller final : public audio::EchoCanceller {
 public:
  const char* Name() const override { return "late"; }
  platform::Error AnalyzePlayed(const int16_t*, size_t) override { return platform::Error(); }
  platform::Error ProcessCaptured(int16_t* pcm, size_t frames) override {
    std::vector<int16_t> in(pcm, pcm + frames);
    std::copy(last_.begin(), last_.end(), pcm);
    last_ = std::move(in);
    processed_++;
    return platform::Error();
  }
  audio::EchoCancellerStats Stats() const override {
    audio::EchoCancellerStats st;
    st.latencyMs = 10;
    st.latencySamples = 441;
    st.converging = processed_ < 3;
    return st;
  }
  platform::Error Reset(int) override { return platform::Error(); }

 private:
  std::vector<int16_t> last_ = std::vector<int16_t>(441, 0);
  std::atomic<uint64_t> processed_{0};
};

TEST(BridgeCanceller, WhileConvergingTheStreamGetsTheCapturedAudioAsItWasInTheSameTimeline) {
  FakeStream stream;
  PlaybackState playback;
  Lines lines;
  DeviceBridge bridge(stream, playback, lines.Sink(), std::make_unique<LateCanceller>());
  bridge.Start();
  const int frames = 6;  // captured frame k holds k + 1 throughout
  for (int k = 0; k < frames; k++) {
    std::vector<int16_t> out(441), in(441, static_cast<int16_t>(k + 1));
    bridge.OnPeriod(reinterpret_cast<uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(in.data()), 441);
  }
  ASSERT_TRUE(stream.WaitFor([&] { return stream.written.size() == frames; }));
  bridge.Stop();
  // The first three frames are the captured ones delayed by the latency, the rest the canceller's output:
  // one timeline, with no moment skipped or repeated at the switch.
  for (int k = 0; k < frames; k++) {
    SCOPED_TRACE(k);
    ASSERT_EQ(stream.written[k].size(), 882u);
    for (size_t i = 0; i < 882; i += 2) {
      int16_t v;
      std::memcpy(&v, &stream.written[k][i], 2);
      ASSERT_EQ(v, k) << "sample " << i / 2;
    }
  }
}

// A canceller named as the engine under test, passing audio through, converging while told to.
class NamedCanceller final : public audio::EchoCanceller {
 public:
  NamedCanceller(const char* name, std::shared_ptr<std::atomic<bool>> converging)
      : name_(name), converging_(std::move(converging)) {}
  const char* Name() const override { return name_; }
  platform::Error AnalyzePlayed(const int16_t*, size_t) override { return platform::Error(); }
  platform::Error ProcessCaptured(int16_t*, size_t) override { return platform::Error(); }
  audio::EchoCancellerStats Stats() const override {
    audio::EchoCancellerStats st;
    st.converging = converging_->load();
    return st;
  }
  platform::Error Reset(int) override { return platform::Error(); }

 private:
  const char* name_;
  std::shared_ptr<std::atomic<bool>> converging_;
};

// Behind WebRTC's canceller the detector listens closely once the canceller's output has run for a second
// after converging, and goes back to the stream's own factor when it converges again; Speex's canceller
// leaves more echo and never changes it.
TEST(BridgeCanceller, DetectorListensCloselyOnlyBehindASettledWebRtcCanceller) {
  for (const char* engine : {"webrtc", "speex"}) {
    SCOPED_TRACE(engine);
    FakeStream stream;
    PlaybackState playback;
    Lines lines;
    auto converging = std::make_shared<std::atomic<bool>>(true);
    DeviceBridge bridge(stream, playback, lines.Sink(), std::make_unique<NamedCanceller>(engine, converging));
    bridge.Start();
    size_t frames = 0;
    auto run = [&](int n) {
      for (int k = 0; k < n; k++) {
        std::vector<int16_t> out(441), in(441, 1);
        bridge.OnPeriod(reinterpret_cast<uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(in.data()), 441);
      }
      frames += static_cast<size_t>(n);
      ASSERT_TRUE(stream.WaitFor([&] { return stream.written.size() == frames; }));
    };
    auto factors = [&] {
      std::lock_guard<std::mutex> lock(stream.mu);
      return stream.busyFactors;
    };
    const bool webrtc = std::string(engine) == "webrtc";
    run(50);
    EXPECT_TRUE(factors().empty()) << "still converging";
    converging->store(false);
    run(99);
    EXPECT_TRUE(factors().empty()) << "not settled yet";
    run(1);
    EXPECT_EQ(factors(), webrtc ? std::vector<double>{0.3} : std::vector<double>{});
    run(20);
    converging->store(true);
    run(1);
    EXPECT_EQ(factors(), webrtc ? (std::vector<double>{0.3, 0}) : std::vector<double>{});
    bridge.Stop();
  }
}

TEST_F(BridgeTest, LongPeriodIsCutForTheQueuesButPlayedWhole) {
  queueAudio(12000);
  Bytes out(2 * 5000), in(2 * 5000, 7);
  bridge.OnPeriod(out.data(), in.data(), 5000);
  EXPECT_EQ(out[9999], 9999 % 251 + 1) << "the speaker gets the whole period";
  ASSERT_TRUE(stream.WaitFor([&] { return stream.written.size() == 1 && stream.played.size() == 1; }));
  EXPECT_EQ(stream.written[0].size(), 8192u);
  EXPECT_EQ(stream.played[0].size(), 8192u);
}

TEST_F(BridgeTest, FullQueuesDropAndCountPeriodsInsteadOfBlockingTheCallback) {
  stream.SetHoldWrites(true);
  for (int i = 0; i < 600; i++) period(441);  // would hang here if the callback waited
  EXPECT_GE(bridge.DroppedCaptured(), 600u - DeviceBridge::kInputQueuePeriods - 1);
  stream.SetHoldWrites(false);
  ASSERT_TRUE(stream.WaitFor([&] { return stream.written.size() == 600 - bridge.DroppedCaptured(); }));
}

TEST_F(BridgeTest, LatencyLineOncePerTurnOnlyWhenTheTurnsAudioPlays) {
  agent::LatencyFigures f;
  f.UserToPlay = 40;  // after a speech end but before this turn's synthesis: not ready
  stream.SetFigures(f);
  queueAudio(20000);
  console.Handle(Event(orchestrator::EventUserSpeaking));  // new turn, paused
  period(441);
  console.Handle(Event(orchestrator::EventBotResumed));
  period(441);
  f.UserToTTSFirstByte = 300;
  f.UserToPlay = 350;
  stream.SetFigures(f);
  console.Handle(Event(orchestrator::EventUserSpeaking));
  period(441);  // paused: plays nothing of the queue, reports nothing
  console.Handle(Event(orchestrator::EventBotSpeaking));  // the console may report first
  for (int i = 0; i < 3; i++) period(441);
  ASSERT_TRUE(stream.WaitFor([&] { return stream.played.size() >= 6; }));
  auto count = [&] {
    auto l = lines.Get();
    return std::count_if(l.begin(), l.end(), [](const std::string& s) { return s.rfind("⏱️", 0) == 0; });
  };
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(lines.Get().back(),
            "⏱️ [LATENCY] user→stt=0ms stt=0ms user→llm=0ms llm=0ms llm_first=0ms user→tts_first=300ms llm→tts_first=0ms "
            "tts_total=0ms user→play=350ms");

  // Next turn: the device reports, from the played-audio task.
  console.Handle(Event(orchestrator::EventUserSpeaking));
  console.Handle(Event(orchestrator::EventBotResumed));
  period(441);
  period(441);
  ASSERT_TRUE(Eventually([&] { return count() == 2; }));
}

}  // namespace
}  // namespace agent_test
