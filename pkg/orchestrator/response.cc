// Response stage: asks the model for the reply (one-shot with the turn check, or the streaming pipeline),
// records it, has it synthesized and passes the audio on as generation-stamped "AUDIO_CHUNK" events. Also
// the retry after an incomplete turn and the greeting.
#include "pkg/orchestrator/layered_turn.h"
#include "pkg/orchestrator/managed_stream.h"
#include "pkg/orchestrator/stream_constants.h"
#include "pkg/platform/first_data_timeout.h"
#include "pkg/platform/format.h"

namespace orchestrator {

void ManagedStream::runLLMAndTTS(const ContextPtr& parent, const std::string& /*transcript*/) {
  if (!orch) return;
  ContextPtr responseCtx;
  platform::CancelFunc responseCancelFn;
  {
    std::lock_guard<std::mutex> lock(mu);
    // An older response and its synthesis stop before this one goes on.
    if (responseCancel) responseCancel();
    if (ttsCancel) ttsCancel();
    std::tie(responseCtx, responseCancelFn) = platform::WithCancel(parent);
    responseCancel = responseCancelFn;
    isThinking = true;
  }
  struct CancelOnExit {
    platform::CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{responseCancelFn};

  emit(EventBotThinking);
  {
    std::lock_guard<std::mutex> lock(mu);
    llmStartTime = now();
  }

  if (auto streaming = std::dynamic_pointer_cast<StreamingLLMProvider>(orch->llm())) {
    runStreamingLLMPipeline(responseCtx, streaming);
    return;
  }

  platform::FirstDataTimeout llmLimit(responseCtx, limitOf(&Config::LLMTimeout));
  auto reply = orch->GenerateResponse(llmLimit.Context(), *session);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (reply.ok()) llmEndTime = now();
  }
  if (!reply.ok()) {
    if (platform::Is(reply.error(), ErrTurnIncompleteWait)) {
      int64_t generation;
      {
        std::lock_guard<std::mutex> lock(mu);
        isThinking = false;
        isPaused = false;
        generation = sttGeneration;
      }
      emit(EventTurnIncomplete);
      goTask([this, parent, generation] { retryAfterIncompleteTurn(parent, generation); });
      return;
    }
    // isThinking stays set: the user's next utterance counts as a barge-in on a thinking agent.
    if (!responseCtx->IsDone()) {
      emit(EventError, "LLM error: " + (llmLimit.Fired() ? "no reply within " +
                                                                platform::FormatDuration(limitOf(&Config::LLMTimeout))
                                                          : reply.error().Message()));
    }
    return;
  }

  const std::string& text = *reply;
  session->AddMessage("assistant", text);
  emit(EventBotResponse, text);

  ContextPtr ttsCtx;
  platform::CancelFunc ttsCancelFn;
  uint64_t synthesis;
  {
    std::lock_guard<std::mutex> lock(mu);
    isSpeaking = true;
    isThinking = false;
    if (vad) vad->Reset();
    std::tie(ttsCtx, ttsCancelFn) = platform::WithCancel(responseCtx);
    ttsCancel = ttsCancelFn;
    synthesis = ++ttsSeq;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    const auto t = now();
    botSpeakStartTime = t;
    ttsStartTime = t;
    audioBuf.clear();
    lastUserAudio.clear();
    lastUserAudioCap = kIdleTailBytes;
  }
  emit(EventBotSpeaking);
  const Voice voice = session->GetCurrentVoice();
  const Language lang = session->GetCurrentLanguage();
  platform::FirstDataTimeout ttsLimit(ttsCtx, limitOf(&Config::TTSTimeout));
  Error err = orch->SynthesizeStream(ttsLimit.Context(), text, voice, lang, [this, ttsCtx, &ttsLimit](const Bytes& pcm) {
    ttsLimit.Arrived();
    return onSynthesizedAudio(ttsCtx, pcm, /*checkCancelled=*/true);
  });
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!ttsStartTime.IsZero()) ttsEndTime = now();
  }
  if (err && !ttsCtx->IsDone()) emit(EventError, "TTS error: " + synthesisFailure(err, ttsLimit));
  {
    std::lock_guard<std::mutex> lock(mu);
    // A newer response may already be speaking; its state is not this synthesis's to clear.
    if (ttsSeq == synthesis) {
      isSpeaking = false;
      ttsCancel = nullptr;
    }
  }
  ttsCancelFn();
}

std::string ManagedStream::synthesisFailure(const Error& err, const platform::FirstDataTimeout& limit) const {
  if (!limit.Fired()) return err.Message();
  return "no audio within " + platform::FormatDuration(limitOf(&Config::TTSTimeout));
}

Error ManagedStream::onSynthesizedAudio(const ContextPtr& ttsCtx, const Bytes& pcm, bool checkCancelled) {
  for (;;) {
    bool paused;
    {
      std::lock_guard<std::mutex> lock(mu);
      paused = isPaused;
    }
    if (!paused) break;
    // The user may be barging in: hold the audio until the utterance is judged or the turn is cancelled.
    if (ttsCtx->WaitFor(kPausePoll)) return ttsCtx->Err();
  }
  if (checkCancelled && ttsCtx->IsDone()) return ttsCtx->Err();
  int64_t generation;
  {
    std::lock_guard<std::mutex> lock(mu);
    const auto t = now();
    lastAudioSentAt = t;
    lastAudioEmittedAt = t;
    if (ttsFirstChunkTime.IsZero()) ttsFirstChunkTime = t;
    generation = payloadGen;
  }
  for (size_t off = 0; off < pcm.size(); off += kAudioPieceBytes) {
    const size_t end = std::min(pcm.size(), off + kAudioPieceBytes);
    emitWithGen(EventAudioChunk,
                Bytes(pcm.begin() + static_cast<std::ptrdiff_t>(off), pcm.begin() + static_cast<std::ptrdiff_t>(end)),
                generation);
  }
  return Error();
}

void ManagedStream::retryAfterIncompleteTurn(const ContextPtr& parent, int64_t generation) {
  if (platform::SleepFor(parent, kRetryDelay)) return;
  bool current;
  {
    std::lock_guard<std::mutex> lock(mu);
    current = sttGeneration == generation && !isSpeaking && !isThinking;
  }
  if (current) runLLMAndTTS(parent, "");
}

void ManagedStream::greet() {
  if (platform::SleepFor(ctx, kGreetingDelay)) return;
  const std::string greeting = orch->config().Language == LanguageSpanish ? "\xC2\xA1Hola!" : "Hello!";
  session->AddMessage("assistant", greeting);
  runLLMAndTTS(ctx, greeting);
}

}  // namespace orchestrator
