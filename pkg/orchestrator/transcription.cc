// Transcription stage, batch path: the whole held utterance is transcribed once, filtered for noise and
// transcription artefacts, checked against the barge-in rule, recorded in the session and answered.
#include <array>
#include <string_view>

#include "pkg/orchestrator/debug_line.h"
#include "pkg/orchestrator/held_answer.h"
#include "pkg/orchestrator/managed_stream_internal.h"
#include "pkg/orchestrator/stream_constants.h"
#include "pkg/orchestrator/text.h"
#include "pkg/orchestrator/vad.h"
#include "pkg/platform/first_data_timeout.h"
#include "pkg/platform/format.h"

namespace orchestrator {
namespace {

// Phrases that transcription services produce for silence, breathing or background noise.
constexpr std::array<std::string_view, 19> kHallucinations = {
    "gracias",     "muchas gracias", "thank you", "thanks", "transcribed by", "aj\xC3\xA1", "bueno",
    "mhm",         "umm",            "ehh",       "subtitles by", "the end", "ciao", "bye", "adi\xC3\xB3s",
    "disculpa",    "perdona",        "est\xC3\xA1 bien", "vale"};

}  // namespace

int countWords(const std::string& text) { return text::CountWords(text); }

bool StreamCore::isLikelyNoise(const std::string& transcript, Duration duration) {
  bool speaking, thinking;
  {
    platform::MutexLock lock(mu);
    speaking = agent.speaking;
    thinking = agent.thinking;
  }
  const std::string durationText = platform::FormatDuration(duration);
  const char* speakingText = speaking ? "true" : "false";
  const char* thinkingText = thinking ? "true" : "false";
  EmitDebugLine(orch ? &orch->logger() : nullptr,
                "\r\33[K[DEBUG] STT Result: " + platform::Quote(transcript) + " | Duration: " + durationText +
                    " | Speaking: " + speakingText + " | Thinking: " + thinkingText + "\n",
                "STT Result",
                {"transcript", transcript, "duration", durationText, "speaking", speakingText, "thinking",
                 thinkingText});

  return looksLikeNoise(transcript, duration);
}

bool StreamCore::looksLikeNoise(const std::string& transcript, Duration duration) {
  const std::string_view trimmed = text::TrimSpace(transcript);
  if (trimmed.empty()) return true;
  if (duration < Duration(kMinSpeechDuration)) return true;

  const std::string cleaned = text::ToLower(text::TrimChars(trimmed, " .!?,"));
  for (std::string_view phrase : kHallucinations) {
    if (cleaned == phrase) return true;
  }

  // The agent's own reply coming back through the microphone and transcribed.
  // The session locks itself; `mu` guards nothing read here.
  const std::string lastReply = session->LastAssistant();
  const std::string lowerReply = text::ToLower(lastReply);
  const auto limit = static_cast<int64_t>(0.7 * static_cast<double>(lowerReply.size()));
  if (cleaned.size() > 10 && lowerReply.find(cleaned) != std::string::npos &&
      static_cast<int64_t>(cleaned.size()) > limit) {
    return true;
  }

  const int words = text::CountWords(trimmed);
  if (words == 1 && duration > Duration(std::chrono::seconds(3))) return true;
  if (words <= 2 && duration > Duration(std::chrono::seconds(6))) return true;
  return false;
}

bool StreamCore::resumeAgent() {
  {
    platform::MutexLock lock(mu);
    // An utterance already in progress decides for itself; resuming now would play the agent over it.
    if (rmsVad && rmsVad->IsSpeaking()) return false;
    agent.paused = false;
    settleLastUserAudioLocked();
  }
  emit(EventBotResumed);
  return true;
}

void StreamCore::runBatchPipeline(Bytes utteranceAudio) {
  // Shared with captured.lastUserAudio rather than copied under the lock.
  const auto shared = std::make_shared<const Bytes>(std::move(utteranceAudio));
  const Bytes& audioData = *shared;
  ContextPtr pctx;
  platform::CancelFunc pcancel;
  std::shared_ptr<HeldAnswer> held;
  int64_t generation;
  {
    platform::MutexLock lock(mu);
    std::tie(pctx, pcancel) = platform::WithCancel(ctx);
    utterance.pipelineCancel = pcancel;
    utterance.transcriptPending = true;
    generation = utterance.generation;
    turn.sttStart = now();
    captured.lastUserAudio.Assign(shared);
    captured.lastUserAudioCap = captured.lastUserAudio.size() + kPendingTailBytes;
    held = takeHeldAnswerLocked(utterance.generation);
    preemptive.starts = 0;  // the turn is being judged
  }
  struct CancelOnExit {
    platform::CancelFunc fn;
    ~CancelOnExit() { fn(); }
  } cancelOnExit{pcancel};
  // A held answer not handed on to the response is thrown away.
  struct CancelHeldOnExit {
    std::shared_ptr<HeldAnswer>& h;
    ~CancelHeldOnExit() {
      if (h) h->Cancel();
    }
  } cancelHeld{held};

  const Language lang = session->GetCurrentLanguage();
  // A one-shot transcription's first data is the whole answer.
  platform::FirstDataTimeout sttLimit(pctx, limitOf(&Config::STTTimeout), clock);
  auto transcribe = [&]() -> Result<std::string> {
    if (!orch) return platform::NewError("no orchestrator");
    if (held) {
      // Started at a pause after which the user made no sound the detector took for speech: the audio
      // since is silence, and the transcript the answer was started from is the utterance's.
      auto early = held->WaitTranscript(sttLimit.Context());
      if (early.ok() || pctx->IsDone()) return early;
      // Its failure is the turn's; cut off, it is made again.
      if (Error failed = held->TranscriptionFailure()) return failed;
      held->Cancel();
      held = nullptr;
    }
    return orch->Transcribe(sttLimit.Context(), audioData, lang);
  };
  auto transcript = transcribe();
  {
    const HeldAnswer::Times times = held ? held->GetTimes() : HeldAnswer::Times{};
    platform::MutexLock lock(mu);
    // The user went on meanwhile: the utterance continues in the one now spoken, which holds its audio.
    if (utterance.generation != generation) return;
    utterance.transcriptPending = false;
    if (transcript.ok()) turn.sttEnd = now();
    // The transcription the held answer started from ran before the confirmation: its own times.
    if (transcript.ok() && !times.sttEnd.IsZero()) {
      turn.sttStart = times.sttStart;
      turn.sttEnd = times.sttEnd;
    }
  }

  if (!transcript.ok()) {
    if (!pctx->IsDone()) {
      emit(EventError, "transcription error: " +
                           (sttLimit.Fired() ? "no transcript within " + platform::FormatDuration(limitOf(&Config::STTTimeout))
                                             : transcript.error().Message()));
    }
    resumeAgent();
    return;
  }

  Duration duration;
  {
    platform::MutexLock lock(mu);
    duration = turn.userSpeechEnd.IsZero() ? now().Sub(turn.userSpeechStart)
                                          : turn.userSpeechEnd.Sub(turn.userSpeechStart);
  }

  const std::string& text = *transcript;
  if (text.empty() || isLikelyNoise(text, duration)) {
    if (!resumeAgent()) {
      static const std::string kStillSpeaking = "Noise detected but user is speaking again, staying paused.";
      EmitDebugLine(orch ? &orch->logger() : nullptr, "\r\33[K[DEBUG] " + kStillSpeaking + "\n", kStillSpeaking, {});
    }
    return;
  }

  bool speaking, thinking;
  {
    platform::MutexLock lock(mu);
    speaking = agent.speaking;
    thinking = agent.thinking;
  }
  if (speaking) {
    const int minWords = orch ? orch->GetConfig().MinWordsToInterrupt : 1;
    if (minWords > 1 && countWords(text) < minWords) {
      resumeAgent();
      return;
    }
    internalInterrupt();
  } else if (thinking) {
    internalInterrupt();
  } else {
    platform::MutexLock lock(mu);
    agent.paused = false;
  }

  {
    platform::MutexLock lock(mu);
    settleLastUserAudioLocked();
    agent.toolRounds = 0;
  }
  emit(EventTranscriptFinal, text);
  session->AddMessage("user", text);
  runLLMAndTTS(pctx, text, std::exchange(held, nullptr));
}

}  // namespace orchestrator
