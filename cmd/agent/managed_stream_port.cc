#include "cmd/agent/managed_stream_port.h"

namespace agent {

ManagedStreamPort::ManagedStreamPort(orchestrator::ManagedStreamPtr stream)
    : stream_(std::move(stream)), events_(stream_->Events()) {}

void ManagedStreamPort::Write(const uint8_t* data, size_t n) { stream_->Write(data, n); }

void ManagedStreamPort::RecordPlayedOutput(const uint8_t* data, size_t n) {
  stream_->RecordPlayedOutput(orchestrator::Bytes(data, data + n));
}

void ManagedStreamPort::SetEchoPathDelay(std::chrono::milliseconds delay) { stream_->SetEchoPathDelay(delay); }
void ManagedStreamPort::SetBargeInBusyFactor(double factor) { stream_->SetBargeInBusyFactor(factor); }

LatencyFigures ManagedStreamPort::GetLatencyBreakdown() {
  orchestrator::LatencyBreakdown b = stream_->GetLatencyBreakdown();
  return LatencyFigures{b.UserToSTT,          b.STT,      b.UserToLLM,       b.LLM,       b.UserToTTSFirstByte,
                        b.LLMToTTSFirstByte, b.TTSTotal, b.BotStartLatency, b.UserToPlay, b.LLMFirstToken};
}

void ManagedStreamPort::NotifyAudioPlayed() { stream_->NotifyAudioPlayed(); }
double ManagedStreamPort::LastRMS() { return stream_->LastRMS(); }
int64_t ManagedStreamPort::GetLatency() { return stream_->GetLatency(); }

UserAudio ManagedStreamPort::ExportLastUserAudio() {
  orchestrator::UserAudioExport e = stream_->ExportLastUserAudio();
  UserAudio out;
  if (e.raw) out.raw = *e.raw;
  if (e.processed) out.processed = *e.processed;
  return out;
}

std::optional<orchestrator::OrchestratorEvent> ManagedStreamPort::NextEvent() {
  auto r = events_->Recv(platform::Background());
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

void ManagedStreamPort::Close() { stream_->Close(); }

}  // namespace agent
