// Playback feedback from the host, latency figures of the latest turn and export of the user's last
// utterance.
#include <chrono>

#include "pkg/orchestrator/echo_suppression.h"
#include "pkg/orchestrator/managed_stream_internal.h"
#include "pkg/orchestrator/vad.h"

namespace orchestrator {
namespace {

int64_t wholeMillis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// end - start in whole milliseconds; 0 when either is unset.
int64_t figure(const platform::TimePoint& end, const platform::TimePoint& start) {
  if (end.IsZero() || start.IsZero()) return 0;
  return wholeMillis(end.Sub(start));
}

// Like figure, but also 0 when `end` belongs to an earlier turn.
int64_t forwardFigure(const platform::TimePoint& end, const platform::TimePoint& start) {
  if (end.IsZero() || start.IsZero() || end.Before(start)) return 0;
  return wholeMillis(end.Sub(start));
}

}  // namespace

void StreamCore::NotifyAudioPlayed() {
  std::lock_guard<std::mutex> lock(mu);
  const auto t = now();
  lastAudioSentAt = t;
  lastAudioEmittedAt = t;
}

void StreamCore::RecordPlayedOutput(const Bytes& chunk) {
  if (echoSuppressor && !chunk.empty()) echoSuppressor->RecordPlayedAudio(chunk);
}

void StreamCore::SetEchoSampleRates(int playbackRate, int inputRate) {
  if (echoSuppressor) echoSuppressor->SetSampleRates(playbackRate, inputRate);
}

void StreamCore::SetEchoPathDelay(Duration delay) {
  if (echoSuppressor) echoSuppressor->SetEchoDelayHint(delay);
}

double StreamCore::LastRMS() const { return rmsVad ? rmsVad->LastRMS() : 0.0; }

int64_t StreamCore::GetLatency() const {
  std::lock_guard<std::mutex> lock(mu);
  return forwardFigure(botSpeakStartTime, userSpeechEndTime);
}

int64_t StreamCore::GetEndToEndLatency() const {
  std::lock_guard<std::mutex> lock(mu);
  return forwardFigure(lastAudioSentAt, userSpeechEndTime);
}

LatencyBreakdown StreamCore::GetLatencyBreakdown() const {
  std::lock_guard<std::mutex> lock(mu);
  LatencyBreakdown b;
  if (userSpeechEndTime.IsZero()) return b;
  b.UserToSTT = figure(sttEndTime, userSpeechEndTime);
  b.STT = figure(sttEndTime, sttStartTime);
  b.UserToLLM = figure(llmEndTime, userSpeechEndTime);
  b.LLM = figure(llmEndTime, llmStartTime);
  b.UserToTTSFirstByte = figure(ttsFirstChunkTime, userSpeechEndTime);
  b.LLMToTTSFirstByte = figure(ttsFirstChunkTime, firstTextTime.IsZero() ? llmEndTime : firstTextTime);
  b.TTSTotal = figure(ttsEndTime, ttsStartTime);
  b.BotStartLatency = figure(botSpeakStartTime, userSpeechEndTime);
  b.UserToPlay = figure(lastAudioSentAt, userSpeechEndTime);
  b.LLMFirstToken = figure(llmFirstTokenTime, llmStartTime);
  return b;
}

UserAudioExport StreamCore::ExportLastUserAudio() const {
  std::vector<PcmPieces::Piece> pieces;
  int64_t end;
  {
    // Pointers only: the audio is joined after the lock is let go, so the device's thread, which takes
    // `mu` for the latency figures, never waits for a copy of the utterance.
    std::lock_guard<std::mutex> lock(mu);
    if (lastUserAudio.empty()) return {};
    pieces = lastUserAudio.Pieces();
    end = lastUserAudioEnd;
  }
  auto raw = std::make_shared<const Bytes>(PcmPieces::Join(pieces));
  if (!echoSuppressor) return {raw, raw};
  return {raw, std::make_shared<const Bytes>(echoSuppressor->PostProcessAt(*raw, end))};
}

}  // namespace orchestrator
