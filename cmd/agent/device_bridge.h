// Connects the audio device to the conversation stream.
//
// The device callback (OnPeriod, device thread) hands each captured period to the capture task, which writes
// it into the stream; plays queued agent audio from the shared playback state once pre-roll has gathered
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
#include <thread>

#include "cmd/agent/audio_device.h"
#include "cmd/agent/console_out.h"
#include "cmd/agent/period_queue.h"
#include "cmd/agent/playback_state.h"
#include "cmd/agent/stream_port.h"

namespace agent {

// The latency line of one turn.
std::string FormatLatencyLine(const LatencyFigures& f);

// Whether a turn's latency line may be reported now: only once the reply's first synthesized audio of this
// turn has arrived, so the figures belong to one turn.
inline bool LatencyReady(const LatencyFigures& f) { return f.UserToTTSFirstByte > 0; }

class DeviceBridge final : public AudioCallback {
 public:
  static constexpr size_t kInputQueuePeriods = 512;
  static constexpr size_t kPlayedQueuePeriods = 64;

  DeviceBridge(StreamPort& stream, PlaybackState& playback, LineSink printLine);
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

 private:
  void captureLoop();
  void playedLoop();

  StreamPort& stream_;
  PlaybackState& playback_;
  const LineSink printLine_;
  PeriodQueue inputQueue_{kInputQueuePeriods};    // "inputChan": device -> capture task
  PeriodQueue playedQueue_{kPlayedQueuePeriods};  // "playedChan": device -> played-audio task
  Mailbox<LatencyFigures> latencyLine_;           // device -> played-audio task
  std::thread captureTask_;
  std::thread playedTask_;
};

}  // namespace agent
