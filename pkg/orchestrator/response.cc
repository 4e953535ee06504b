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
    platform::MutexLock lock(mu);
    // An older response and its synthesis stop before this one goes on.
    if (agent.responseCancel) agent.responseCancel();
    if (agent.ttsCancel) agent.ttsCancel();
    std::tie(responseCtx, responseCancelFn) = platform::WithCancel(parent);
    agent.responseCancel = responseCancelFn;
    agent.thinking = true;
  }
  struct CancelOnExit {
    platform::CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{responseCancelFn};

  emit(EventBotThinking);
  {
    platform::MutexLock lock(mu);
    turn.llmStart = now();
    turn.llmFirstToken = {};
  }

  if (auto streaming = std::dynamic_pointer_cast<StreamingLLMProvider>(orch->llm())) {
    runStreamingLLMPipeline(responseCtx, streaming, std::move(held));
    return;
  }
  if (held) held->Cancel();  // only a streaming model answers preemptively

  platform::FirstDataTimeout llmLimit(responseCtx, limitOf(&Config::LLMTimeout), clock);
  auto reply = orch->GenerateResponse(llmLimit.Context(), *session);
  if (reply.ok()) {
    platform::MutexLock lock(mu);
    turn.llmEnd = now();
    turn.llmFirstToken = turn.llmEnd;
    if (turn.firstText.IsZero()) turn.firstText = turn.llmEnd;
  }
  if (!reply.ok()) {
    if (platform::Is(reply.error(), ErrTurnIncompleteWait)) {
      int64_t generation;
      {
        platform::MutexLock lock(mu);
        agent.thinking = false;
        agent.paused = false;
        generation = utterance.generation;
      }
      emit(EventTurnIncomplete);
      goTask([this, parent, generation] { retryAfterIncompleteTurn(parent, generation); });
      return;
    }
    // agent.thinking stays set: the user's next utterance counts as a barge-in on a thinking agent.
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
    platform::MutexLock lock(mu);
    agent.speaking = true;
    agent.thinking = false;
    std::tie(speech.ctx, speech.cancel) = platform::WithCancel(responseCtx);
    agent.ttsCancel = speech.cancel;
    speech.synthesis = ++agent.ttsSeq;
    speech.generation = agent.outputGen;
    const auto t = now();
    turn.botSpeakStart = t;
    turn.ttsStart = t;
    captured.recent.clear();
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
    platform::MutexLock lock(mu);
    // A newer answer may already be speaking; its state and figures are not this one's to touch.
    if (agent.ttsSeq == speech.synthesis) {
      turn.ttsEnd = now();
      agent.speaking = false;
      agent.ttsCancel = nullptr;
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
      platform::MutexLock lock(mu);
      paused = agent.paused;
    }
    if (!paused) break;
    // The user may be barging in: hold the audio until the utterance is judged or the turn is cancelled.
    if (clock->SleepFor(speech.ctx, kPausePoll)) return speech.ctx->Err();
  }
  if (speech.ctx->IsDone()) return speech.ctx->Err();
  {
    platform::MutexLock lock(mu);
    const auto t = now();
    turn.audioSent = t;
    agent.lastAudioAt = t;
    if (turn.ttsFirstChunk.IsZero()) turn.ttsFirstChunk = t;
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
    platform::MutexLock lock(mu);
    current = utterance.generation == generation && !agent.speaking && !agent.thinking;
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
