// What the agent's console and device bridge need from the conversation stream: a narrow port, so that the
// bridge and the console can be exercised against a scripted stream, and the real stream is reached through
// one small adapter.
//
// Every operation may be called from any thread. Write and RecordPlayedOutput are called by the bridge's
// tasks, GetLatencyBreakdown and NotifyAudioPlayed by the device callback with the playback lock held, the
// rest by the console and the main thread. Implementations take only their own locks and never call back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "pkg/orchestrator/types.h"

namespace agent {

// Per-turn latency figures, whole milliseconds.
struct LatencyFigures {
  int64_t UserToSTT = 0;
  int64_t STT = 0;
  int64_t UserToLLM = 0;
  int64_t LLM = 0;
  int64_t UserToTTSFirstByte = 0;
  int64_t LLMToTTSFirstByte = 0;
  int64_t TTSTotal = 0;
  int64_t BotStartLatency = 0;
  int64_t UserToPlay = 0;
  int64_t LLMFirstToken = 0;
};

struct UserAudio {
  orchestrator::Bytes raw;        // as captured; empty when the stream holds no utterance
  orchestrator::Bytes processed;  // with echo frames silenced
};

class StreamPort {
 public:
  virtual ~StreamPort() = default;
  // Captured PCM; copied by the stream.
  virtual void Write(const uint8_t* data, size_t n) = 0;
  // PCM that has just been played (silence included), for the echo suppressor.
  virtual void RecordPlayedOutput(const uint8_t* data, size_t n) = 0;
  // The echo path's delay from played to written audio, as the host's echo canceller has found it.
  virtual void SetEchoPathDelay(std::chrono::milliseconds delay) = 0;
  // The detector's threshold factor while the agent talks, once the host's canceller cleans what it writes;
  // 0 or less: the stream's configured one.
  virtual void SetBargeInBusyFactor(double factor) { (void)factor; }
  virtual LatencyFigures GetLatencyBreakdown() = 0;
  virtual void NotifyAudioPlayed() = 0;
  virtual double LastRMS() = 0;
  virtual int64_t GetLatency() = 0;
  virtual UserAudio ExportLastUserAudio() = 0;
  // Waits for the next event; nullopt once the event queue is closed and drained.
  virtual std::optional<orchestrator::OrchestratorEvent> NextEvent() = 0;
  // Stops the stream and closes its event queue. Idempotent.
  virtual void Close() = 0;
};

}  // namespace agent
