// Response stage: asks the model for the reply (one-shot with the turn check, or the streaming pipeline),
// records it, has it synthesized and passes the audio on as generation-stamped "AUDIO_CHUNK" events. Also
// the retry after an incomplete turn and the greeting.
#include "pkg/orchestrator/held_answer.h"
#include "pkg/orchestrator/layered_turn.h"
#include "pkg/orchestrator/managed_stream_internal.h"
#include "pkg/orchestrator/stream_constants.h"
#include "pkg/platform/first_data_timeout.h"
#include "pkg/platform/format.h"

namespace orchestrator {

void StreamCore::runLLMAndTTS(const ContextPtr& parent, const std::string& /*transcript*/,
                              std::shared_ptr<HeldAnswer> held) {
  if (!orch) {
    if (held) held->Cancel();
    return;
  }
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
    llmFirstTokenTime = {};
  }

  if (auto streaming = std::dynamic_pointer_cast<StreamingLLMProvider>(orch->llm())) {
    runStreamingLLMPipeline(responseCtx, streaming, std::move(held));
    return;
  }
  if (held) held->Cancel();  // only a streaming model answers preemptively

  platform::FirstDataTimeout llmLimit(responseCtx, limitOf(&Config::LLMTimeout), clock);
  auto reply = orch->GenerateResponse(llmLimit.Context(), *session);
  if (reply.ok()) {
    std::lock_guard<std::mutex> lock(mu);
    llmEndTime = now();
    llmFirstTokenTime = llmEndTime;
    if (firstTextTime.IsZero()) firstTextTime = llmEndTime;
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
  const Speech speech = beginSpeech(responseCtx);
  (void)speak(speech, text);
  endSpeech(speech);
}

StreamCore::Speech StreamCore::beginSpeech(const ContextPtr& responseCtx) {
  Speech speech;
  {
    std::lock_guard<std::mutex> lock(mu);
    isSpeaking = true;
    isThinking = false;
    std::tie(speech.ctx, speech.cancel) = platform::WithCancel(responseCtx);
    ttsCancel = speech.cancel;
    speech.synthesis = ++ttsSeq;
    speech.generation = payloadGen;
    const auto t = now();
    botSpeakStartTime = t;
    ttsStartTime = t;
    audioBuf.clear();
    // The utterance answered stays for the export until the next one starts (a host exports it on the
    // final transcript, which a released preemptive answer follows at once); only its tail is bounded.
    settleLastUserAudioLocked();
  }
  if (vad) vad->Reset();
  emit(EventBotSpeaking);
  return speech;
}

Error StreamCore::speak(const Speech& speech, const std::string& text) {
  const Voice voice = session->GetCurrentVoice();
  const Language lang = session->GetCurrentLanguage();
  platform::FirstDataTimeout limit(speech.ctx, limitOf(&Config::TTSTimeout), clock);
  Error err = orch->SynthesizeStream(limit.Context(), text, voice, lang, [this, &speech, &limit](const Bytes& pcm) {
    limit.Arrived();
    return onSynthesizedAudio(speech, pcm);
  });
  // A cancelled synthesis was cut off on purpose (barge-in, a newer reply, Close): nothing to report.
  if (err && !speech.ctx->IsDone()) emit(EventError, "TTS error: " + synthesisFailure(err, limit));
  return err;
}

void StreamCore::endSpeech(const Speech& speech) {
  {
    std::lock_guard<std::mutex> lock(mu);
    // A newer answer may already be speaking; its state and figures are not this one's to touch.
    if (ttsSeq == speech.synthesis) {
      ttsEndTime = now();
      isSpeaking = false;
      ttsCancel = nullptr;
    }
  }
  speech.cancel();
}

std::string StreamCore::synthesisFailure(const Error& err, const platform::FirstDataTimeout& limit) const {
  if (!limit.Fired()) return err.Message();
  return "no audio within " + platform::FormatDuration(limitOf(&Config::TTSTimeout));
}

Error StreamCore::onSynthesizedAudio(const Speech& speech, const Bytes& pcm) {
  for (;;) {
    bool paused;
    {
      std::lock_guard<std::mutex> lock(mu);
      paused = isPaused;
    }
    if (!paused) break;
    // The user may be barging in: hold the audio until the utterance is judged or the turn is cancelled.
    if (clock->SleepFor(speech.ctx, kPausePoll)) return speech.ctx->Err();
  }
  if (speech.ctx->IsDone()) return speech.ctx->Err();
  {
    std::lock_guard<std::mutex> lock(mu);
    const auto t = now();
    lastAudioSentAt = t;
    lastAudioEmittedAt = t;
    if (ttsFirstChunkTime.IsZero()) ttsFirstChunkTime = t;
  }
  for (size_t off = 0; off < pcm.size(); off += kAudioPieceBytes) {
    const size_t end = std::min(pcm.size(), off + kAudioPieceBytes);
    emitWithGen(EventAudioChunk,
                Bytes(pcm.begin() + static_cast<std::ptrdiff_t>(off), pcm.begin() + static_cast<std::ptrdiff_t>(end)),
                speech.generation);
  }
  return Error();
}

void StreamCore::retryAfterIncompleteTurn(const ContextPtr& parent, int64_t generation) {
  if (clock->SleepFor(parent, kRetryDelay)) return;
  bool current;
  {
    std::lock_guard<std::mutex> lock(mu);
    current = sttGeneration == generation && !isSpeaking && !isThinking;
  }
  if (current) runLLMAndTTS(parent, "");
}

void StreamCore::greet() {
  if (clock->SleepFor(ctx, kGreetingDelay)) return;
  const std::string greeting = orch->config().Language == LanguageSpanish ? "\xC2\xA1Hola!" : "Hello!";
  session->AddMessage("assistant", greeting);
  runLLMAndTTS(ctx, greeting);
}

}  // namespace orchestrator
