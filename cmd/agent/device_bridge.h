// Connects the audio device to the conversation stream.
//
// The device callback (OnPeriod, device thread) hands each captured period, together with the period played
// at the same time, to the capture task, which writes it into the stream (through the echo canceller, when
// there is one: what was played goes to its far end before what was captured goes to its near end); plays queued agent audio from the shared playback state once pre-roll has gathered
// 60 ms, or silence while pre-rolling, paused or dry; tells the stream after every period past pre-roll that
// audio is being played; and hands a copy of each played period to the played-audio task, which feeds the
// stream's echo suppressor.
//
// The callback never waits on slow code, never allocates and never prints: both queues keep all their
// buffers from construction on; a full queue drops the period and counts it; the turn's latency line is
// posted to the played-audio task, which prints it. It does take the playback lock, briefly, and calls the
// stream's GetLatencyBreakdown and NotifyAudioPlayed under it (playback lock before the stream's lock).
//
// Threads: Start and Stop on the main thread (Start before the device starts, Stop after it stopped);
// OnPeriod on the device thread; two tasks of its own, joined by Stop.
#pragma once

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "cmd/agent/audio_device.h"
#include "cmd/agent/period_queue.h"
#include "cmd/agent/playback_state.h"
#include "cmd/agent/stream_port.h"
#include "pkg/app/console_out.h"
#include "pkg/audio/echo_canceller.h"

namespace agent {

// The latency line of one turn.
std::string FormatLatencyLine(const LatencyFigures& f);

// Whether a turn's latency line may be reported now: only once the reply's first synthesized audio of this
// turn has arrived, so the figures belong to one turn.
inline bool LatencyReady(const LatencyFigures& f) { return f.UserToTTSFirstByte > 0; }

class DeviceBridge final : public AudioCallback {
 public:
  static constexpr size_t kInputQueuePeriods = 512;
  // Behind a converged WebRTC canceller, the detector's threshold factor while the agent talks (the stream's
  // default is 1.2), from this many of the canceller's 10 ms frames after it stopped converging. Measured in
  // the rehearsal's rooms with recorded people: stop times down from a median of 130 ms and a worst of
  // 672 ms to 80 and 310 ms; right at the switch from the raw microphone the residual echo can still start.
  static constexpr double kCancelledBusyFactor = 0.3;
  static constexpr int kCloseListeningAfterFrames = 100;
  static constexpr size_t kPlayedQueuePeriods = 64;

  // With a canceller, captured audio reaches the stream with the echo of what was played removed, and the
  // stream's echo check is told where the remaining echo lies (the canceller's delay and its own latency).
  // While the canceller is still converging, the stream gets the captured audio as it was instead, delayed
  // by the canceller's latency so that both line up: its residual echo then is loud and bent out of shape,
  // and the stream's echo check recognises the plain echo far better.
  // The canceller runs on the capture task only; it must work on 10 ms frames at kDeviceSampleRate.
  DeviceBridge(StreamPort& stream, PlaybackState& playback, LineSink printLine,
               std::unique_ptr<audio::EchoCanceller> canceller = nullptr);
  ~DeviceBridge() override;
  DeviceBridge(const DeviceBridge&) = delete;
  DeviceBridge& operator=(const DeviceBridge&) = delete;

  // Starts the capture and played-audio tasks.
  void Start();
  // Ends both tasks (periods still queued are dropped) and joins them. Idempotent.
  void Stop();

  void OnPeriod(uint8_t* output, const uint8_t* input, uint32_t frames) override;

  // Periods dropped because a queue was full.
  uint64_t DroppedCaptured() const { return inputQueue_.Dropped(); }
  uint64_t DroppedPlayed() const { return playedQueue_.Dropped(); }

  // The echo canceller, or null. Its Stats may be read from any thread; after Stop, anything may be called.
  audio::EchoCanceller* Canceller() const { return canceller_.get(); }
  // 10 ms frames the canceller refused (they reached the stream as captured). Read after Stop.
  uint64_t CancellerErrors() const { return cancellerErrors_; }

 private:
  void captureLoop();
  void playedLoop();
  // Capture task: gathers captured and played audio into 10 ms frames for the canceller and writes each
  // frame it returns.
  void cancelAndWrite(const uint8_t* captured, const uint8_t* played, size_t n);
  // Capture task: tells the stream where the echo left in the canceller's output lies, whenever the
  // canceller's estimate moves.
  void reportEchoDelay(const audio::EchoCancellerStats& st);
  // Capture task: puts the captured frame in nearFrame_ into the raw delay line and reads rawFrame_ out.
  void delayRaw();

  StreamPort& stream_;
  PlaybackState& playback_;
  const LineSink printLine_;
  // "inputChan": device -> capture task; each slot holds a captured period and the period played with it.
  PeriodQueue inputQueue_{kInputQueuePeriods, 2 * PeriodQueue::kSlotBytes};
  PeriodQueue playedQueue_{kPlayedQueuePeriods};  // "playedChan": device -> played-audio task
  Mailbox<LatencyFigures> latencyLine_;           // device -> played-audio task
  const std::unique_ptr<audio::EchoCanceller> canceller_;
  // The canceller's current 10 ms frame, owned by the capture task.
  std::vector<int16_t> nearFrame_, farFrame_;
  size_t frameFill_ = 0;
  // The captured audio before the canceller, delayed by its latency: a ring of rawLine_.size() samples
  // written at rawWrite_, and the frame read out of it. Capture task.
  std::vector<int16_t> rawLine_, rawFrame_;
  size_t rawWrite_ = 0;
  size_t rawDelay_ = 0;
  uint64_t cancellerErrors_ = 0;  // capture task
  int reportedDelayMs_ = -1;      // capture task: the delay last given to the stream
  void tuneDetector(const audio::EchoCancellerStats& st);
  // Frames of the canceller's own output since it last converged (capture task), and whether the stream was
  // told to listen closely while the agent talks (kCancelledBusyFactor).
  int settledFrames_ = 0;
  bool closeListening_ = false;
  std::thread captureTask_;
  std::thread playedTask_;
};

}  // namespace agent
