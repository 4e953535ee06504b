// Ingestion: the worker's handling of one written chunk. Retunes the detector for the agent's state, hides
// echo of the agent's own voice from it, acts on speech starts and ends, and keeps the lead-in, the
// utterance and the audio for export.
#include <algorithm>
#include <limits>

#include "pkg/orchestrator/echo_suppression.h"
#include "pkg/orchestrator/held_answer.h"
#include "pkg/orchestrator/managed_stream_internal.h"
#include "pkg/orchestrator/stream_constants.h"
#include "pkg/orchestrator/vad.h"

namespace orchestrator {
namespace {

const Error ErrVADNotConfigured = platform::NewError("VAD not configured for this stream");

// Gives the detector back the settings the host gave it, whichever way doWrite ends.
class DetectorTuning {
 public:
  explicit DetectorTuning(RMSVAD* vad) : vad_(vad) {
    if (vad_) {
      threshold_ = vad_->Threshold();
      minConfirmed_ = vad_->MinConfirmed();
    }
  }
  ~DetectorTuning() {
    if (!vad_) return;
    vad_->SetThreshold(threshold_);
    vad_->SetMinConfirmed(minConfirmed_);
    vad_->SetAdaptiveMode(true);
  }
  DetectorTuning(const DetectorTuning&) = delete;
  DetectorTuning& operator=(const DetectorTuning&) = delete;

 private:
  RMSVAD* vad_;
  double threshold_ = 0;
  int minConfirmed_ = 0;
};

}  // namespace

Error StreamCore::doWrite(const Bytes& chunk) {
  if (ctx->IsDone()) return ctx->Err();
  if (!vad) return ErrVADNotConfigured;

  const double base = orch ? orch->config().BargeInVADThreshold : 0.0;
  const Duration trailWindow = orch ? orch->config().BargeInVADTrailWindow : Duration(kDefaultTrailWindow);

  DetectorTuning restore(rmsVad);
  if (rmsVad) {
    bool busy;
    platform::TimePoint lastEmitted;
    {
      platform::MutexLock lock(mu);
      busy = agent.speaking || agent.thinking;
      lastEmitted = agent.lastAudioAt;
    }
    const Duration sinceAgentAudio =
        lastEmitted.IsZero() ? Duration::max() : now().Sub(lastEmitted);
    if (busy) {
      const double host = busyFactorOverride.load();
      const double factor = host > 0 ? host : orch ? orch->config().BargeInBusyFactor : kBusyFactor;
      rmsVad->SetThreshold(base * factor);
      rmsVad->SetMinConfirmed(kBusyConfirm);
    } else if (sinceAgentAudio < trailWindow) {
      rmsVad->SetThreshold(base * kTrailFactor);
      rmsVad->SetMinConfirmed(kTrailConfirm);
    } else {
      rmsVad->SetThreshold(base);
      rmsVad->SetMinConfirmed(kIdleConfirm);
    }
    rmsVad->SetAdaptiveMode(true);
  }

  // The chunk's place in the captured audio, counted as stored: whole samples.
  capturedSamples += static_cast<int64_t>(chunk.size() / 2);
  bool isEcho = false;
  if (echoSuppressor) {
    Bytes checkBuf;
    {
      platform::MutexLock lock(mu);
      const size_t n = std::min(captured.recent.size(), kEchoLookBackBytes);
      checkBuf.reserve(n + chunk.size());
      checkBuf.assign(captured.recent.end() - static_cast<std::ptrdiff_t>(n), captured.recent.end());
    }
    checkBuf.insert(checkBuf.end(), chunk.begin(), chunk.end());
    isEcho = echoSuppressor->IsEchoAt(checkBuf, capturedSamples);
  }

  auto result = isEcho ? vad->Process(Bytes(chunk.size(), 0)) : vad->Process(chunk);
  if (!result.ok()) return result.error();
  const bool quietChunk = *result && (*result)->Type == VADSilence;
  if (const auto& event = *result; event && event->Type != VADSilence) {
    if (event->Type == VADSpeechStart) {
      if (isEcho) return Error();
      onSpeechStart();
    } else if (event->Type == VADSpeechEnd) {
      onSpeechEnd();
    }
  }

  // Stored audio holds whole samples only.
  const size_t cleanLen = chunk.size() & ~static_cast<size_t>(1);
  const bool userSpeaking = rmsVad != nullptr && rmsVad->IsSpeaking();
  {
    platform::MutexLock lock(mu);
    Bytes& recent = captured.recent;
    recent.insert(recent.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(cleanLen));
    if (!userSpeaking && recent.size() > kLeadInLimitBytes) {
      recent.erase(recent.begin(), recent.end() - static_cast<std::ptrdiff_t>(kLeadInKeptBytes));
    }
  }
  std::shared_ptr<platform::Channel<Bytes>> streamingChan;
  {
    platform::MutexLock lock(mu);
    streamingChan = utterance.sttChan;
    if (userSpeaking || captured.lastUserAudio.size() < captured.lastUserAudioCap) {
      captured.lastUserAudio.Append(chunk.data(), cleanLen);
      captured.lastUserAudioEnd = capturedSamples;
    }
  }
  if (streamingChan) {
    (void)streamingChan->TrySend(Bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(cleanLen)));
  }
  followPause(userSpeaking, quietChunk);
  return Error();
}

void StreamCore::onSpeechStart() {
  {
    platform::MutexLock lock(mu);
    turn.userSpeechStart = now();
    agent.paused = true;
  }
  emit(EventUserSpeaking);

  platform::CancelFunc previousPipeline;
  std::shared_ptr<platform::Channel<Bytes>> previousStream;
  std::shared_ptr<HeldAnswer> previousHeld;
  {
    platform::MutexLock lock(mu);
    // The user speaks again before the last utterance's transcript came (the live service's final text,
    // or the batch transcription's answer): the pause was inside one utterance. The new transcription
    // starts from that utterance's beginning, so no word said before the pause is lost. (Within the batch
    // path's hold, holdThenTranscribe joins the two.)
    if (std::exchange(utterance.transcriptPending, false)) captured.recent = captured.lastUserAudio.Joined();
    ++utterance.generation;
    previousPipeline = std::exchange(utterance.pipelineCancel, nullptr);
    previousStream = std::exchange(utterance.sttChan, nullptr);
    turn.sttStart = now();
    turn.sttEnd = {};
    turn.llmStart = {};
    turn.llmFirstToken = {};
    turn.llmEnd = {};
    turn.firstText = {};
    turn.ttsStart = {};
    turn.ttsFirstChunk = {};
    turn.ttsEnd = {};
    captured.lastUserAudio.Clear();
    captured.lastUserAudioCap = std::numeric_limits<size_t>::max();
    previousHeld = dropHeldAnswerLocked();
    preemptive.partial.clear();
  }
  // Abandons the previous utterance's transcription and the reply it started, even while it is spoken, and
  // the answer held since a pause of it.
  if (previousHeld) previousHeld->Cancel();
  if (previousPipeline) previousPipeline();
  if (previousStream) previousStream->Close();

  if (orch) {
    if (auto streaming = std::dynamic_pointer_cast<StreamingSTTProvider>(orch->stt())) {
      startStreamingSTT(streaming);
    }
  }
}

void StreamCore::onSpeechEnd() {
  {
    platform::MutexLock lock(mu);
    turn.userSpeechEnd = now();
  }
  emit(EventUserStopped);

  // Closing the live queue tells the provider the utterance is complete; the transcript comes through the
  // callback. Without one, the utterance is taken for the batch transcription. Either way the next
  // utterance's lead-in starts here: the live service heard these words already (and should the user go
  // on before its final text, the next stream is sent the utterance whole, from captured.lastUserAudio).
  std::shared_ptr<platform::Channel<Bytes>> streamingChan;
  Bytes audioData;
  {
    platform::MutexLock lock(mu);
    captured.lastUserAudioCap = captured.lastUserAudio.size() + kPendingTailBytes;
    streamingChan = std::exchange(utterance.sttChan, nullptr);
    audioData.swap(captured.recent);
  }
  if (streamingChan) {
    streamingChan->Close();
    return;
  }
  goTask([this, audioData = std::move(audioData)]() mutable { holdThenTranscribe(std::move(audioData)); });
}

void StreamCore::holdThenTranscribe(Bytes audioData) {
  if (clock->SleepFor(ctx, kHoldTime)) return;
  {
    platform::MutexLock lock(mu);
    if (isClosed) return;
    if (rmsVad && rmsVad->IsSpeaking()) {
      // The user spoke again within the hold: the held utterance joins the one in progress. It goes in
      // front of the audio written since its end, so the joined utterance stays in the order spoken.
      captured.recent.insert(captured.recent.begin(), audioData.begin(), audioData.end());
      return;
    }
  }
  runBatchPipeline(std::move(audioData));
}

}  // namespace orchestrator
