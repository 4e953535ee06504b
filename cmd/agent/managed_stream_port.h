// The agent's port onto a real ManagedStream.
//
// Thread-safe as the stream is. NextEvent is for the single event-console thread.
#pragma once

#include <memory>

#include "cmd/agent/stream_port.h"
#include "pkg/orchestrator/managed_stream.h"

namespace agent {

class ManagedStreamPort final : public StreamPort {
 public:
  explicit ManagedStreamPort(orchestrator::ManagedStreamPtr stream);

  void Write(const uint8_t* data, size_t n) override;
  void RecordPlayedOutput(const uint8_t* data, size_t n) override;
  void SetEchoPathDelay(std::chrono::milliseconds delay) override;
  void SetBargeInBusyFactor(double factor) override;
  LatencyFigures GetLatencyBreakdown() override;
  void NotifyAudioPlayed() override;
  double LastRMS() override;
  int64_t GetLatency() override;
  UserAudio ExportLastUserAudio() override;
  std::optional<orchestrator::OrchestratorEvent> NextEvent() override;
  void Close() override;

 private:
  const orchestrator::ManagedStreamPtr stream_;
  const std::shared_ptr<orchestrator::EventChannel> events_;
};

}  // namespace agent
