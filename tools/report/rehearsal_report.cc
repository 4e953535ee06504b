#include "tools/report/rehearsal_report.h"

#include <algorithm>
#include <cstdio>

namespace report {
namespace {

using Kind = ServiceRequest::Kind;

// Stamps have millisecond resolution and a start is a stamp less a rounded duration.
constexpr double kStampToleranceSec = 0.005;

// The requests of a kind, less the transcriptions and model requests whose answers the agent did not use:
// cut off, or of part of an utterance. (A synthesis cut off by a barge-in was heard up to there: it stays.)
std::vector<ServiceRequest> ofKind(const std::vector<ServiceRequest>& all, Kind kind) {
  std::vector<ServiceRequest> out;
  for (const auto& r : all) {
    if (r.kind == kind && (kind == Kind::kSynthesis || (!r.cutOff && !r.partial))) out.push_back(r);
  }
  return out;
}

// A speech end followed by a speech start within the hold (and the stamping's lag) is no utterance's end:
// the user went on after a hesitation and the engine joined both parts.
constexpr double kJoinedWithinSec = (kHoldMs + 100) / 1000;

std::vector<double> utteranceEnds(const ConsoleTimes& times) {
  std::vector<double> out;
  for (const double end : times.speechEnds) {
    const bool joined = std::any_of(times.speechStarts.begin(), times.speechStarts.end(), [&](const auto& s) {
      return s.sec > end && s.sec <= end + kJoinedWithinSec;
    });
    if (!joined) out.push_back(end);
  }
  return out;
}

const ServiceRequest* firstStartingAfter(const std::vector<ServiceRequest>& list, double sec) {
  for (const auto& r : list) {
    if (r.StartSec() >= sec - kStampToleranceSec) return &r;
  }
  return nullptr;
}

// Each utterance found must have been heard once, the k-th speech end for the k-th utterance, after it began
// and before the next one began. Says what broke the step.
bool heardInStep(ConversationFigures& c, const ConsoleTimes& consoleTimes) {
  ConsoleTimes times = consoleTimes;
  times.speechEnds = utteranceEnds(consoleTimes);
  std::vector<const TurnFigures*> heard;
  for (const auto& t : c.turns) {
    if (t.speech) heard.push_back(&t);
  }
  bool ok = true;
  if (times.speechEnds.size() != heard.size()) {
    c.problems.push_back("out of step: the engine heard " + std::to_string(times.speechEnds.size()) +
                         " utterances where " + std::to_string(heard.size()) + " were spoken");
    ok = false;
  }
  for (size_t k = 0; k < heard.size() && k < times.speechEnds.size(); k++) {
    const double at = times.speechEnds[k];
    const double begin = static_cast<double>(heard[k]->speech->begin) / kRate;
    const bool last = k + 1 == heard.size();
    const double next = last ? 0 : static_cast<double>(heard[k + 1]->speech->begin) / kRate;
    if (at < begin || (!last && at >= next)) {
      char buf[300];
      std::snprintf(buf, sizeof buf, "out of step: speech end %zu came at %.2f s, but \"%s\" spans %.2f s to ", k + 1,
                    at, heard[k]->label.c_str(), begin);
      std::string what = buf;
      if (last) {
        what += "the end";
      } else {
        std::snprintf(buf, sizeof buf, "%.2f s (the next utterance)", next);
        what += buf;
      }
      c.problems.push_back(what);
      ok = false;
    }
  }
  return ok;
}

}  // namespace

ConversationFigures MeasureConversation(const ConversationInput& in) {
  ConversationFigures out;
  const std::vector<Span> agent = AudibleRuns(in.speaker);
  out.agentSpeechMs = TotalMs(agent);
  out.console = ReadConsole(in.console);

  std::vector<Span> placed;
  for (const auto& p : in.plan) placed.push_back(p.placed);
  const std::vector<std::optional<Span>> where = FindPlaced(in.microphone, placed);
  for (size_t i = 0; i < in.plan.size(); i++) {
    TurnFigures t;
    t.label = in.plan[i].label;
    t.kind = in.plan[i].kind;
    t.speech = where[i];
    if (!t.speech) out.problems.push_back("\"" + t.label + "\": no speech found in the microphone file");
    out.turns.push_back(std::move(t));
  }

  const auto requests = ParseStandinLog(in.standinLog);
  const auto transcriptions = ofKind(requests, Kind::kTranscription);
  const auto chats = ofKind(requests, Kind::kChat);
  const auto syntheses = ofKind(requests, Kind::kSynthesis);
  size_t found = 0;
  for (const auto& t : out.turns) found += t.speech ? 1 : 0;
  // Every utterance is transcribed once, in order; a different count means the engine heard more or fewer
  // utterances than were spoken, and the order no longer says which request belongs to which. Nor does it
  // when the count is right but an echo's transcription came first and a later utterance's was lost.
  const bool timed = !in.timedConsole.empty();
  const bool heardOnce = !timed || heardInStep(out, ReadConsoleTimes(in.timedConsole));
  const bool attributable = transcriptions.size() == found && heardOnce;
  if (transcriptions.size() != found) {
    out.problems.push_back(std::to_string(transcriptions.size()) + " transcriptions for " + std::to_string(found) +
                           " utterances: the stand-ins' times are not attributed");
  } else if (!attributable) {
    out.problems.push_back("the stand-ins' times are not attributed: the engine's utterances were out of step");
  }

  size_t nth = 0, questions = 0;
  for (size_t i = 0; i < out.turns.size(); i++) {
    TurnFigures& t = out.turns[i];
    if (t.kind == UtteranceKind::kQuestion) questions++;
    if (!t.speech) continue;
    const Span s = *t.speech;
    const size_t transcription = nth++;

    for (const Span& r : agent) {
      if (r.Contains(s.begin)) {
        t.overAgent = true;
        t.stopMs = SamplesToMs(static_cast<double>(r.end - s.begin));
      }
    }

    // The agent's first audio after the user stopped, if it comes before the user speaks again.
    size_t limit = in.speaker.size();
    for (size_t j = i + 1; j < out.turns.size(); j++) {
      if (out.turns[j].speech) {
        limit = out.turns[j].speech->begin;
        break;
      }
    }
    for (const Span& r : agent) {
      if (r.begin >= s.end && r.begin < limit) {
        t.gapMs = SamplesToMs(static_cast<double>(r.begin - s.end));
        break;
      }
    }
    if (!t.gapMs) {
      out.problems.push_back("\"" + t.label + "\": the agent did not " +
                             (t.kind == UtteranceKind::kQuestion ? "answer" : "resume") +
                             " before the next utterance or the end of the recording");
    }

    if (attributable) {
      const ServiceRequest& stt = transcriptions[transcription];
      // Live, a preemptive request starts at the pause, before the stream's end: up to the hang-over before
      // the final's flush began.
      const ServiceRequest* chat =
          in.liveTranscription ? firstStartingAfter(chats, stt.StartSec() - (kHangoverMs + 100) / 1000)
                               : firstStartingAfter(chats, stt.endSec);
      if (t.kind == UtteranceKind::kNoise) {
        t.standinMs = stt.durationMs;
      } else if (chat != nullptr) {
        // The answer's first synthesis starts after the model's end, or, spoken while written, after its
        // first sentence: the model's part of the gap ends there.
        const ServiceRequest* tts = firstStartingAfter(syntheses, chat->StartSec());
        if (tts != nullptr && tts->firstAudioMs) {
          t.modelMs = std::clamp((tts->StartSec() - chat->StartSec()) * 1000.0, 0.0, chat->durationMs);
          t.synthesisMs = *tts->firstAudioMs;
          t.standinMs = stt.durationMs + *t.modelMs + *tts->firstAudioMs;
          if (in.preemptivePauseMs && in.liveTranscription) {
            t.released = chat->StartSec() < stt.endSec - kStampToleranceSec;
          }
        }
      }
    }

    if (t.kind == UtteranceKind::kQuestion) {
      for (const auto& l : out.console.latency) {
        if (l.afterTranscripts == static_cast<int>(questions)) {
          t.latency = l.figures;
          break;
        }
      }
    }
    // Released from a pause: the transcription the answer came from started before the speech end (the
    // latency line's user→stt, counted from it, is shorter than the transcription took), not a hold after.
    if (in.preemptivePauseMs && !in.liveTranscription && t.latency && attributable) {
      const auto userToStt = t.latency->find("user→stt");
      t.released = userToStt != t.latency->end() &&
                   static_cast<double>(userToStt->second) - transcriptions[transcription].durationMs < kHoldMs / 2;
    }
    if (t.gapMs && t.standinMs) {
      double path = kFixedMs + *t.standinMs;
      if (in.liveTranscription) {
        const double sttMs = transcriptions[transcription].durationMs;
        path = kHangoverMs + *t.standinMs;
        if (t.released) path = std::max(kHangoverMs + sttMs, *in.preemptivePauseMs + *t.standinMs - sttMs);
      } else if (t.released) {
        path = std::max(kFixedMs, *in.preemptivePauseMs + *t.standinMs);
      }
      t.engineMs = *t.gapMs - path;
    }
  }

  std::vector<double> gaps, engine, stops, model, synthesis;
  size_t questionsHeard = 0;
  for (const auto& t : out.turns) {
    if (t.stopMs) stops.push_back(*t.stopMs);
    if (t.kind != UtteranceKind::kQuestion) continue;
    if (t.speech) questionsHeard++;
    if (t.gapMs) gaps.push_back(*t.gapMs);
    if (t.engineMs) engine.push_back(*t.engineMs);
    if (t.engineMs && t.modelMs) model.push_back(*t.modelMs);
    if (t.engineMs && t.synthesisMs) synthesis.push_back(*t.synthesisMs);
  }
  out.gap = Summarize(gaps);
  out.engine = Summarize(engine);
  out.model = Summarize(model);
  out.synthesis = Summarize(synthesis);
  if (in.preemptivePauseMs && questionsHeard > 0) {
    out.thrownAwayPerTurn = static_cast<double>(out.console.thrownAway) / static_cast<double>(questionsHeard);
  }
  out.stop = Summarize(stops);
  if (timed) {
    bool answered = true;
    for (const auto& t : out.turns) answered = answered && (!t.speech || t.gapMs);
    out.inStep = heardOnce && answered && (requests.empty() || attributable);
  }
  return out;
}

}  // namespace report
