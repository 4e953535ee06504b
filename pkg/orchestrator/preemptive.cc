// Preemptive answers: when the user pauses inside an utterance, the answer is started before the turn is
// confirmed, so that the model's and the synthesis's time to their first data overlap the detector's
// hang-over, the hold and the transcription.
//
// A pause is a run of chunks the detector judges silence, inside an utterance, lasting Preemptive.Pause.
// The stream then transcribes the audio so far (or takes the live transcript so far), asks the model about
// the conversation with that transcript as the user's message, and synthesizes the answer's first piece;
// all of it is held (HeldAnswer). The user's next loud chunk, a new speech start or Close throw it away:
// nothing of it was emitted or recorded. The turn's confirmation (transcription.cc, streaming_stt.cc) takes
// it when it was started from the confirmed transcript, and the pipeline reads it back (llm_pipeline.cc).
#include <cctype>

#include "pkg/orchestrator/debug_line.h"
#include "pkg/orchestrator/held_answer.h"
#include "pkg/orchestrator/managed_stream_internal.h"
#include "pkg/orchestrator/sentence_cutter.h"
#include "pkg/orchestrator/text.h"
#include "pkg/platform/first_data_timeout.h"
#include "pkg/platform/format.h"

namespace orchestrator {
namespace {

// The line the agent shows, and its report counts, for a preemptive request cut off.
void NoteThrownAway(Logger& logger) {
  static const std::string kThrownAway = "Preemptive answer thrown away";
  EmitDebugLine(&logger, "\r\33[K[DEBUG] " + kThrownAway + "\n", kThrownAway, {});
}

}  // namespace

std::string TranscriptKey(std::string_view transcript) {
  const std::string lower = text::ToLower(transcript);
  std::string key;
  key.reserve(lower.size());
  bool space = false;
  for (const char ch : lower) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || std::isalnum(c) != 0) {
      if (space && !key.empty()) key += ' ';
      space = false;
      key += ch;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
    }
    // ASCII punctuation is left out: a live service's partial text often has none where its final has some.
  }
  return key;
}

bool HeldConversationHolds(const std::vector<Message>& current, const std::vector<Message>& held) {
  // The session may have dropped its oldest messages when the user's was added: it is then a tail of the
  // conversation the model was asked about.
  if (current.empty() || held.empty() || current.size() > held.size()) return false;
  const size_t offset = held.size() - current.size();
  for (size_t i = 0; i + 1 < current.size(); ++i) {
    const Message& a = current[i];
    const Message& b = held[offset + i];
    if (a.Role != b.Role || a.Content != b.Content || a.ToolCallID != b.ToolCallID || a.ToolCalls != b.ToolCalls) {
      return false;
    }
  }
  const Message& user = current.back();
  const Message& asked = held.back();
  return user.Role == "user" && asked.Role == "user" && TranscriptKey(user.Content) == TranscriptKey(asked.Content);
}

std::shared_ptr<HeldAnswer> StreamCore::takeHeldAnswerLocked(int64_t generation) {
  if (!preemptive.held || preemptive.held->Generation() != generation) return nullptr;
  return std::exchange(preemptive.held, nullptr);
}

std::shared_ptr<HeldAnswer> StreamCore::dropHeldAnswerLocked() { return std::exchange(preemptive.held, nullptr); }

void StreamCore::followPause(bool userSpeaking, bool quiet) {
  if (!orch) return;
  const Config::PreemptiveSettings& settings = orch->config().Preemptive;
  if (!settings.Enabled) return;
  auto llm = std::dynamic_pointer_cast<StreamingLLMProvider>(orch->llm());
  if (!llm) return;

  std::shared_ptr<HeldAnswer> dropped;
  std::shared_ptr<HeldAnswer> started;
  Bytes audio;
  std::string transcript;
  Duration spoken{};
  {
    platform::MutexLock lock(mu);
    PreemptiveState& p = preemptive;
    if (!userSpeaking) {
      // The utterance is over (a held answer waits for its confirmation) or not begun.
      p.quietSince = {};
      p.startedThisPause = false;
      return;
    }
    if (!quiet) {
      // The user goes on: whatever the pause started is thrown away.
      p.quietSince = {};
      p.startedThisPause = false;
      dropped = dropHeldAnswerLocked();
    } else {
      const platform::TimePoint t = now();
      if (p.quietSince.IsZero()) p.quietSince = t;
      const bool live = utterance.sttChan != nullptr;
      const bool due = !p.startedThisPause && !isClosed && t.Sub(p.quietSince) >= settings.Pause &&
                       p.starts < settings.MaxStarts && p.quietSince.Sub(turn.userSpeechStart) <= settings.MaxSpeech;
      if (due && (!live || !text::TrimSpace(p.partial).empty())) {
        auto [hctx, hcancel] = platform::WithCancel(ctx);
        started = std::make_shared<HeldAnswer>(hctx, hcancel, utterance.generation);
        dropped = std::exchange(p.held, started);
        p.startedThisPause = true;
        spoken = p.quietSince.Sub(turn.userSpeechStart);
        ++p.starts;
        ++p.started;
        if (live) {
          transcript = p.partial;
        } else {
          audio = captured.recent;  // the lead-in and the utterance so far, as the batch path would send it
        }
      }
    }
  }
  if (dropped) dropped->Cancel();
  if (started) {
    goTask([this, started, audio = std::move(audio), transcript = std::move(transcript), spoken, llm]() mutable {
      runPreemptive(started, std::move(audio), std::move(transcript), spoken, std::move(llm));
    });
  }
}

void StreamCore::runPreemptive(const std::shared_ptr<HeldAnswer>& held, Bytes audio, std::string transcript,
                               Duration spoken, std::shared_ptr<StreamingLLMProvider> llm) {
  struct AbandonOnExit {
    HeldAnswer& h;
    ~AbandonOnExit() { h.Abandon(); }
  } abandon{*held};
  const ContextPtr& hctx = held->Context();

  HeldAnswer::Times times;
  if (!audio.empty()) {
    platform::FirstDataTimeout sttLimit(hctx, limitOf(&Config::STTTimeout), clock);
    times.sttStart = now();
    auto r = orch->Transcribe(sttLimit.Context(), audio, session->GetCurrentLanguage());
    times.sttEnd = now();
    if (!r.ok()) {
      if (hctx->IsDone()) NoteThrownAway(orch->logger());
      held->SetTranscript(
          sttLimit.Fired()
              ? platform::NewError("no transcript within " + platform::FormatDuration(limitOf(&Config::STTTimeout)))
              : r.error());
      return;
    }
    transcript = *r;
  }
  // The conversation is set before the transcript, so the confirmation, which waits for the transcript,
  // finds the request decided: made on that conversation, or not made at all.
  if (text::TrimSpace(transcript).empty() || hctx->IsDone()) {
    held->SetTranscript(transcript);
    return;
  }
  // What the confirmation would dismiss (noise, a transcription artefact, too few words to interrupt the
  // agent) is worth no model request: the transcript alone is held, and an utterance that turns out to be a
  // turn after all is answered once confirmed.
  bool dismissed = looksLikeNoise(transcript, spoken);
  const int minWords = orch->GetConfig().MinWordsToInterrupt;
  {
    platform::MutexLock lock(mu);
    if (agent.speaking && minWords > 1 && text::CountWords(transcript) < minWords) dismissed = true;
  }
  if (dismissed) {
    held->SetTranscript(transcript);
    return;
  }

  std::vector<Message> history = session->GetContextCopy();
  Message user;
  user.Role = "user";
  user.Content = transcript;
  history.push_back(std::move(user));
  held->SetConversation(history);
  held->SetTranscript(transcript);
  const std::vector<Message> messages = pipelineMessages(std::move(history));
  // A new turn starts with its tool rounds unspent.
  const std::vector<Tool> tools = session->GetTools();

  // The first piece is synthesized ahead only while the agent is silent: during a barge-in the synthesis
  // service is busy with the answer being cut off, which may share its connection.
  bool synthesize = orch->config().SpeakWhileWriting;
  {
    platform::MutexLock lock(mu);
    if (agent.speaking) synthesize = false;
  }
  std::string fullText;
  SentenceCutter cutter;
  size_t pushedTo = std::string::npos;  // fullText[.., pushedTo) has gone to the cutter
  platform::FirstDataTimeout llmLimit(hctx, limitOf(&Config::LLMTimeout), clock);
  auto firstData = [&] {
    llmLimit.Arrived();
    if (times.llmFirstToken.IsZero()) {
      times.llmFirstToken = now();
      held->SetTimes(times);
    }
  };
  auto onChunk = [&](const std::string& chunk) -> Error {
    firstData();
    fullText += chunk;
    if (synthesize) {
      if (pushedTo == std::string::npos) pushedTo = SpokenTextStart(fullText);
      if (pushedTo != std::string::npos) {
        auto pieces = cutter.Push(std::string_view(fullText).substr(pushedTo));
        pushedTo = fullText.size();
        if (!pieces.empty()) {
          // Known before the chunk that completes it is handed on, so the pipeline finds it.
          synthesize = false;
          held->SetFirstPiece(pieces.front());
          goTask([this, held, piece = pieces.front()]() mutable { synthesizeHeldPiece(held, std::move(piece)); });
        }
      }
    }
    return held->AddChunk(chunk);
  };
  // Tools are not run here: the call is held with the rest and made once the turn is confirmed.
  auto onToolCall = [&](const ToolCallEventData& call) -> Error {
    firstData();
    return held->AddToolCall(call);
  };
  times.llmStart = now();
  held->SetTimes(times);
  auto streamed = llm->StreamComplete(llmLimit.Context(), messages, tools, onChunk, onToolCall);
  if (!streamed.ok() && llmLimit.Fired()) {
    streamed = Result<std::string>(
        platform::NewError("no reply within " + platform::FormatDuration(limitOf(&Config::LLMTimeout))));
  }
  if (!streamed.ok() && hctx->IsDone()) NoteThrownAway(orch->logger());
  held->EndStream(std::move(streamed));
}

void StreamCore::synthesizeHeldPiece(const std::shared_ptr<HeldAnswer>& held, std::string piece) {
  platform::FirstDataTimeout limit(held->Context(), limitOf(&Config::TTSTimeout), clock);
  Error err = orch->SynthesizeStream(limit.Context(), piece, session->GetCurrentVoice(), session->GetCurrentLanguage(),
                                     [&](const Bytes& pcm) {
                                       limit.Arrived();
                                       return held->AddAudio(pcm);
                                     });
  held->EndAudio(err ? platform::NewError(synthesisFailure(err, limit)) : Error());
}

bool StreamCore::speakHeld(const Speech& speech, HeldAnswer& held, Error* err) {
  bool heard = false;
  for (;;) {
    auto pcm = held.NextAudio(speech.ctx);
    if (!pcm.ok()) break;
    heard = true;
    if (Error e = onSynthesizedAudio(speech, *pcm)) {
      *err = e;
      return true;
    }
  }
  if (speech.ctx->IsDone()) {
    *err = speech.ctx->Err();
    return true;
  }
  Error failed = held.AudioError();
  if (!failed) return true;
  if (!heard) return false;  // nothing was heard of it: the piece is synthesized anew
  emit(EventError, "TTS error: " + failed.Message());
  *err = failed;
  return true;
}

}  // namespace orchestrator
