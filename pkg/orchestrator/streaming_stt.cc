// Streaming transcription: for providers that transcribe while the user speaks. Opened at every speech
// start; partial texts can interrupt the agent while the user is still talking; each final text is a turn.
#include <cstdio>

#include "pkg/orchestrator/managed_stream.h"
#include "pkg/orchestrator/text.h"
#include "pkg/orchestrator/vad.h"

namespace orchestrator {

void ManagedStream::startStreamingSTT(const std::shared_ptr<StreamingSTTProvider>& provider) {
  auto [streamCtx, streamCancel] = platform::WithCancel(ctx);
  int64_t generation;
  {
    std::lock_guard<std::mutex> lock(mu);
    generation = sttGeneration;
  }
  const Language lang = session->GetCurrentLanguage();
  // The provider may call back from its own threads, also after the stream is gone.
  std::weak_ptr<ManagedStream> weak = weak_from_this();
  auto onTranscript = [weak, streamCtx = streamCtx, generation](const std::string& text, bool isFinal) -> Error {
    if (auto self = weak.lock()) self->onStreamingTranscript(streamCtx, generation, text, isFinal);
    return Error();
  };
  auto opened = provider->StreamTranscribe(streamCtx, lang, std::move(onTranscript));
  std::shared_ptr<platform::Channel<Bytes>> queue;
  if (opened.ok()) {
    queue = *opened;
  } else {
    const std::string line =
        "Warning: could not start streaming STT (falling back to batch): " + opened.error().Message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }

  Bytes leadIn;
  {
    std::lock_guard<std::mutex> lock(mu);
    pipelineCtx = streamCtx;
    pipelineCancel = streamCancel;
    sttChan = queue;
    sttStartTime = now();
    if (!audioBuf.empty()) {
      leadIn.swap(audioBuf);
      lastUserAudio = leadIn;
    }
  }
  if (queue && !leadIn.empty()) (void)queue->TrySend(std::move(leadIn));
}

void ManagedStream::onStreamingTranscript(const ContextPtr& streamCtx, int64_t generation,
                                          const std::string& text, bool isFinal) {
  bool speaking, thinking;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (sttGeneration != generation) return;  // belongs to an earlier utterance
    speaking = isSpeaking;
    thinking = isThinking;
  }
  int minWords;
  Duration elapsed;
  {
    std::lock_guard<std::mutex> lock(mu);
    minWords = orch ? orch->GetConfig().MinWordsToInterrupt : 1;
    elapsed = now().Sub(sttStartTime);
  }

  if (speaking || thinking) {
    if (minWords < 2) {
      if (!text::TrimSpace(text).empty() && !isLikelyNoise(text, elapsed)) internalInterrupt();
    } else if (countWords(text) < minWords) {
      if (!isFinal) {
        emit(EventTranscriptPartial, text);
        return;
      }
      // Too short to interrupt: the agent resumes as on the batch path, unless the user speaks again.
      std::unique_lock<std::mutex> lock(mu);
      if (rmsVad && rmsVad->IsSpeaking()) return;
      isPaused = false;
      settleLastUserAudioLocked();
      lock.unlock();
      emit(EventBotResumed);
      return;
    } else if (!isLikelyNoise(text, elapsed)) {
      internalInterrupt();
    }
  }

  if (!isFinal) {
    emit(EventTranscriptPartial, text);
    return;
  }

  Duration duration;
  {
    std::lock_guard<std::mutex> lock(mu);
    sttEndTime = now();
    duration = now().Sub(sttStartTime);
  }
  if (isLikelyNoise(text, duration)) {
    {
      std::lock_guard<std::mutex> lock(mu);
      isPaused = false;
      settleLastUserAudioLocked();
    }
    emit(EventBotResumed);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!speaking && !thinking) isPaused = false;
    settleLastUserAudioLocked();
    toolRounds = 0;
  }
  emit(EventTranscriptFinal, text);
  session->AddMessage("user", text);
  goTask([this, streamCtx, text] { runLLMAndTTS(streamCtx, text); });
}

}  // namespace orchestrator
