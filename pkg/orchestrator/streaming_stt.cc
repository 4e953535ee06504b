// Streaming transcription: for providers that transcribe while the user speaks. Opened at every speech
// start; partial texts can interrupt the agent while the user is still talking; each final text is a turn.
//
// A live service can fail after the transcription has started (its connection closes, it never sends the
// final text). A provider that can say so does it once the utterance is over, and the stream then reports
// the error and resumes as the batch path does after a failed transcription; otherwise the stream would
// stay paused for ever, waiting for a final text.
#include <cstdio>

#include "pkg/orchestrator/debug_line.h"
#include "pkg/orchestrator/held_answer.h"
#include "pkg/orchestrator/managed_stream_internal.h"
#include "pkg/orchestrator/streaming_stt.h"
#include "pkg/orchestrator/text.h"
#include "pkg/orchestrator/vad.h"

namespace orchestrator {

void StreamCore::startStreamingSTT(const std::shared_ptr<StreamingSTTProvider>& provider) {
  auto [streamCtx, streamCancel] = platform::WithCancel(ctx);
  int64_t generation;
  {
    platform::MutexLock lock(mu);
    generation = utterance.generation;
  }
  const Language lang = session->GetCurrentLanguage();
  // The provider may call back from its own threads, also after the stream is gone.
  std::weak_ptr<StreamCore> weak = weak_from_this();
  auto onTranscript = [weak, streamCtx = streamCtx, generation](const std::string& text, bool isFinal) -> Error {
    if (auto self = weak.lock()) self->onStreamingTranscript(streamCtx, generation, text, isFinal);
    return Error();
  };
  auto onFailure = [weak, streamCtx = streamCtx, generation](const Error& err) {
    auto self = weak.lock();
    if (!self || streamCtx->IsDone()) return;
    {
      platform::MutexLock lock(self->mu);
      if (self->utterance.generation != generation) return;  // a new utterance has taken over
      self->utterance.transcriptPending = false;
    }
    self->emit(EventError, "transcription error: " + err.Message());
    self->resumeAgent();
  };
  auto reporter = std::dynamic_pointer_cast<StreamingSTTFailureReporter>(provider);
  auto opened = reporter ? reporter->StreamTranscribeReporting(streamCtx, lang, std::move(onTranscript), onFailure)
                         : provider->StreamTranscribe(streamCtx, lang, std::move(onTranscript));
  std::shared_ptr<platform::Channel<Bytes>> queue;
  if (opened.ok()) {
    queue = *opened;
  } else {
    static const std::string kFallback = "Warning: could not start streaming STT (falling back to batch)";
    EmitDebugLine(orch ? &orch->logger() : nullptr, kFallback + ": " + opened.error().Message() + "\n", kFallback,
                  {"error", opened.error().Message()});
  }

  Bytes leadIn;
  {
    platform::MutexLock lock(mu);
    utterance.pipelineCancel = streamCancel;
    utterance.sttChan = queue;
    utterance.transcriptPending = queue != nullptr;
    turn.sttStart = now();
    if (!captured.recent.empty()) {
      leadIn.swap(captured.recent);
      captured.lastUserAudio.Assign(std::make_shared<const Bytes>(leadIn));
    }
  }
  if (queue && !leadIn.empty()) (void)queue->TrySend(std::move(leadIn));
}

void StreamCore::onStreamingTranscript(const ContextPtr& streamCtx, int64_t generation,
                                          const std::string& text, bool isFinal) {
  bool speaking, thinking;
  // A final text judges the turn: the answer held since its pause is taken, and thrown away unless it is
  // handed on to the response.
  std::shared_ptr<HeldAnswer> held;
  struct CancelHeldOnExit {
    std::shared_ptr<HeldAnswer>& h;
    ~CancelHeldOnExit() {
      if (h) h->Cancel();
    }
  } cancelHeld{held};
  {
    platform::MutexLock lock(mu);
    if (utterance.generation != generation) return;  // belongs to an earlier utterance
    speaking = agent.speaking;
    thinking = agent.thinking;
    if (isFinal) {
      utterance.transcriptPending = false;
      held = takeHeldAnswerLocked(generation);
      preemptive.starts = 0;
      preemptive.partial.clear();
    }
  }
  int minWords;
  Duration elapsed;
  {
    platform::MutexLock lock(mu);
    minWords = orch ? orch->GetConfig().MinWordsToInterrupt : 1;
    elapsed = now().Sub(turn.sttStart);
  }

  if (speaking || thinking) {
    if (minWords < 2) {
      if (!text::TrimSpace(text).empty() && !isLikelyNoise(text, elapsed)) internalInterrupt();
    } else if (countWords(text) < minWords) {
      if (!isFinal) {
        emit(EventTranscriptPartial, text);
        return;
      }
      // Too short to interrupt: the agent resumes as on the batch path.
      resumeAgent();
      return;
    } else if (!isLikelyNoise(text, elapsed)) {
      internalInterrupt();
    }
  }

  if (!isFinal) {
    {
      platform::MutexLock lock(mu);
      if (utterance.generation == generation) preemptive.partial = text;
    }
    emit(EventTranscriptPartial, text);
    return;
  }

  // A held answer started from another text is thrown away and the model asked anew.
  if (held && TranscriptKey(held->Transcript()) != TranscriptKey(text)) {
    held->Cancel();
    held = nullptr;
  }

  Duration duration;
  {
    platform::MutexLock lock(mu);
    turn.sttEnd = now();
    duration = now().Sub(turn.sttStart);
    // The transcription ran while the user spoke; what it costs the turn is the wait for the final text
    // after the user stopped, so that is the stt figure on this path.
    if (!turn.userSpeechEnd.IsZero() && turn.userSpeechEnd.After(turn.sttStart)) turn.sttStart = turn.userSpeechEnd;
  }
  if (isLikelyNoise(text, duration)) {
    resumeAgent();
    return;
  }
  {
    platform::MutexLock lock(mu);
    if (!speaking && !thinking) agent.paused = false;
    settleLastUserAudioLocked();
    agent.toolRounds = 0;
  }
  emit(EventTranscriptFinal, text);
  session->AddMessage("user", text);
  goTask([this, streamCtx, text, held = std::exchange(held, nullptr)] { runLLMAndTTS(streamCtx, text, held); });
}

}  // namespace orchestrator
