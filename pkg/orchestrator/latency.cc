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
  platform::MutexLock lock(mu);
  const auto t = now();
  turn.audioSent = t;
  agent.lastAudioAt = t;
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
  platform::MutexLock lock(mu);
  return forwardFigure(turn.botSpeakStart, turn.userSpeechEnd);
}

int64_t StreamCore::GetEndToEndLatency() const {
  platform::MutexLock lock(mu);
  return forwardFigure(turn.audioSent, turn.userSpeechEnd);
}

LatencyBreakdown StreamCore::GetLatencyBreakdown() const {
  platform::MutexLock lock(mu);
  LatencyBreakdown b;
  if (turn.userSpeechEnd.IsZero()) return b;
  b.UserToSTT = figure(turn.sttEnd, turn.userSpeechEnd);
  b.STT = figure(turn.sttEnd, turn.sttStart);
  b.UserToLLM = figure(turn.llmEnd, turn.userSpeechEnd);
  b.LLM = figure(turn.llmEnd, turn.llmStart);
  b.UserToTTSFirstByte = figure(turn.ttsFirstChunk, turn.userSpeechEnd);
  b.LLMToTTSFirstByte = figure(turn.ttsFirstChunk, turn.firstText.IsZero() ? turn.llmEnd : turn.firstText);
  b.TTSTotal = figure(turn.ttsEnd, turn.ttsStart);
  b.BotStartLatency = figure(turn.botSpeakStart, turn.userSpeechEnd);
  b.UserToPlay = figure(turn.audioSent, turn.userSpeechEnd);
  b.LLMFirstToken = figure(turn.llmFirstToken, turn.llmStart);
  return b;
}

UserAudioExport StreamCore::ExportLastUserAudio() const {
  std::vector<PcmPieces::Piece> pieces;
  int64_t end;
  {
    // Pointers only: the audio is joined after the lock is let go, so the device's thread, which takes
    // `mu` for the latency figures, never waits for a copy of the utterance.
    platform::MutexLock lock(mu);
    if (captured.lastUserAudio.empty()) return {};
    pieces = captured.lastUserAudio.Pieces();
    end = captured.lastUserAudioEnd;
  }
  auto raw = std::make_shared<const Bytes>(PcmPieces::Join(pieces));
  if (!echoSuppressor) return {raw, raw};
  return {raw, std::make_shared<const Bytes>(echoSuppressor->PostProcessAt(*raw, end))};
}

}  // namespace orchestrator
