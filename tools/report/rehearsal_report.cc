#include "tools/report/rehearsal_report.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace report {
namespace {

using Kind = ServiceRequest::Kind;

// Stamps have millisecond resolution and a start is a stamp less a rounded duration.
constexpr double kStampToleranceSec = 0.005;

size_t overlap(const Span& a, const Span& b) {
  size_t lo = std::max(a.begin, b.begin), hi = std::min(a.end, b.end);
  return hi > lo ? hi - lo : 0;
}

std::vector<ServiceRequest> ofKind(const std::vector<ServiceRequest>& all, Kind kind) {
  std::vector<ServiceRequest> out;
  for (const auto& r : all) {
    if (r.kind == kind) out.push_back(r);
  }
  return out;
}

const ServiceRequest* firstStartingAfter(const std::vector<ServiceRequest>& list, double sec) {
  for (const auto& r : list) {
    if (r.StartSec() >= sec - kStampToleranceSec) return &r;
  }
  return nullptr;
}

std::string fmtMs(const std::optional<double>& v) {
  if (!v) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f ms", *v);
  return buf;
}

std::string fmtSec(size_t samples) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", static_cast<double>(samples) / kRate);
  return buf;
}

std::string pad(const std::string& s, size_t width) {
  // Width in characters, not bytes: labels hold Spanish letters and the table arrows.
  size_t chars = 0;
  for (unsigned char c : s) chars += (c & 0xC0) != 0x80 ? 1 : 0;
  return chars >= width ? s + " " : s + std::string(width - chars, ' ');
}

// The first `chars` characters of UTF-8 text, with an ellipsis when it was longer.
std::string clip(const std::string& s, size_t chars) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= chars || chars == 0) return s;
  return s.substr(0, starts[chars - 1]) + "…";
}

std::string kindName(UtteranceKind k) { return k == UtteranceKind::kQuestion ? "question" : "noise"; }

}  // namespace

std::optional<Summary> Summarize(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  Summary s;
  s.count = values.size();
  size_t mid = values.size() / 2;
  s.median = values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  s.worst = values.back();
  return s;
}

ConversationFigures MeasureConversation(const ConversationInput& in) {
  ConversationFigures out;
  const std::vector<Span> speech = SpeechSegments(in.microphone);
  const std::vector<Span> agent = AudibleRuns(in.speaker);
  out.agentSpeechMs = TotalMs(agent);
  out.console = ReadConsole(in.console);

  // Each planned utterance takes the unused detected segment that overlaps it most.
  std::vector<bool> used(speech.size(), false);
  for (const auto& p : in.plan) {
    TurnFigures t;
    t.label = p.label;
    t.kind = p.kind;
    size_t best = speech.size(), bestOverlap = 0;
    for (size_t i = 0; i < speech.size(); i++) {
      size_t o = overlap(speech[i], p.placed);
      if (!used[i] && o > bestOverlap) best = i, bestOverlap = o;
    }
    if (best < speech.size()) {
      used[best] = true;
      t.speech = speech[best];
    } else {
      out.problems.push_back("\"" + p.label + "\": no speech found in the microphone file");
    }
    out.turns.push_back(std::move(t));
  }

  const auto requests = ParseStandinLog(in.standinLog);
  const auto transcriptions = ofKind(requests, Kind::kTranscription);
  const auto chats = ofKind(requests, Kind::kChat);
  const auto syntheses = ofKind(requests, Kind::kSynthesis);
  size_t found = 0;
  for (const auto& t : out.turns) found += t.speech ? 1 : 0;
  // Every utterance is transcribed once, in order; a different count means the engine heard more or fewer
  // utterances than were spoken, and the order no longer says which request belongs to which.
  const bool attributable = transcriptions.size() == found;
  if (!attributable) {
    out.problems.push_back(std::to_string(transcriptions.size()) + " transcriptions for " + std::to_string(found) +
                           " utterances: the stand-ins' times are not attributed");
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
      if (t.kind == UtteranceKind::kNoise) {
        t.standinMs = stt.durationMs;
      } else if (const ServiceRequest* chat = firstStartingAfter(chats, stt.endSec)) {
        const ServiceRequest* tts = firstStartingAfter(syntheses, chat->endSec);
        if (tts != nullptr && tts->firstAudioMs) {
          t.standinMs = stt.durationMs + chat->durationMs + *tts->firstAudioMs;
        }
      }
      if (t.gapMs && t.standinMs) t.engineMs = *t.gapMs - kFixedMs - *t.standinMs;
    }

    if (t.kind == UtteranceKind::kQuestion) {
      for (const auto& l : out.console.latency) {
        if (l.afterTranscripts == static_cast<int>(questions)) {
          t.latency = l.figures;
          break;
        }
      }
    }
  }

  std::vector<double> gaps, engine, stops;
  for (const auto& t : out.turns) {
    if (t.stopMs) stops.push_back(*t.stopMs);
    if (t.kind != UtteranceKind::kQuestion) continue;
    if (t.gapMs) gaps.push_back(*t.gapMs);
    if (t.engineMs) engine.push_back(*t.engineMs);
  }
  out.gap = Summarize(gaps);
  out.engine = Summarize(engine);
  out.stop = Summarize(stops);
  return out;
}

double EchoFigures::StartsPerMinute() const {
  return agentSpeechMs > 0 ? falseStarts * 60000.0 / agentSpeechMs : 0;
}
double EchoFigures::InterruptionsPerMinute() const {
  return agentSpeechMs > 0 ? falseInterruptions * 60000.0 / agentSpeechMs : 0;
}

EchoFigures MeasureEcho(double gain, const std::vector<int16_t>& speaker, const std::string& console) {
  EchoFigures e;
  e.gain = gain;
  e.agentSpeechMs = TotalMs(AudibleRuns(speaker));
  ConsoleSummary c = ReadConsole(console);
  e.falseStarts = c.speechStarts;
  e.falseInterruptions = c.transcripts;
  e.interruptedLines = c.interruptions;
  return e;
}

std::string FormatReport(const ConversationFigures& c, const std::vector<EchoFigures>& echo) {
  std::string o;
  char buf[512];
  o += "Conversation: user utterances, and how the agent answered them (times in the recording)\n";
  o += pad("#", 3) + pad("utterance", 38) + pad("kind", 9) + pad("speech (s)", 13) + pad("stop", 9) + pad("gap", 9) +
       pad("stand-ins", 11) + "engine\n";
  for (size_t i = 0; i < c.turns.size(); i++) {
    const TurnFigures& t = c.turns[i];
    std::string label = clip(t.label, 35);
    std::string speech = t.speech ? fmtSec(t.speech->begin) + "-" + fmtSec(t.speech->end) : "not found";
    o += pad(std::to_string(i + 1), 3) + pad(label, 38) + pad(kindName(t.kind), 9) + pad(speech, 13) +
         pad(fmtMs(t.stopMs), 9) + pad(fmtMs(t.gapMs), 9) + pad(fmtMs(t.standinMs), 11) + fmtMs(t.engineMs) + "\n";
  }
  o += "  stop: the user's speech start to the agent's audio stopping (only when the user spoke over the agent)\n";
  o += "  gap: end of the user's speech to the first audible sample of the answer (noise: of the agent resuming)\n";
  o += "  stand-ins: their own time in the gap (transcription + model + synthesis up to its first 60 ms of audio)\n";
  std::snprintf(buf, sizeof buf, "  engine: gap - %.0f ms fixed by design (%.0f ms hang-over + %.0f ms hold) - stand-ins\n\n",
                kFixedMs, kHangoverMs, kHoldMs);
  o += buf;

  if (c.gap) {
    std::snprintf(buf, sizeof buf, "Response gap over %zu answered turns: median %.0f ms, worst %.0f ms (of which %.0f ms fixed)\n",
                  c.gap->count, c.gap->median, c.gap->worst, kFixedMs);
    o += buf;
  } else {
    o += "Response gap: no answered turn\n";
  }
  if (c.engine) {
    std::snprintf(buf, sizeof buf, "Engine's share above the fixed %.0f ms: median %.0f ms, worst %.0f ms (limit %.0f ms: %s)\n",
                  kFixedMs, c.engine->median, c.engine->worst, kEngineLimitMs,
                  c.engine->worst < kEngineLimitMs ? "within" : "OVER");
    o += buf;
  } else {
    o += "Engine's share: not measured (no stand-in times)\n";
  }
  if (c.stop) {
    std::snprintf(buf, sizeof buf, "Barge-in: agent audio stopped %.0f ms (median), %.0f ms (worst) after the user's speech start\n",
                  c.stop->median, c.stop->worst);
    o += buf;
  }
  std::snprintf(buf, sizeof buf, "Agent speech in the recording: %.1f s; console: %d speech starts, %d interruptions, %d resumes, %d errors\n\n",
                c.agentSpeechMs / 1000, c.console.speechStarts, c.console.interruptions, c.console.resumed,
                c.console.errors);
  o += buf;

  o += "Latency line beside the measurements (ms)\n";
  o += pad("#", 3) + pad("line stt", 10) + pad("line llm", 10) + pad("line user→tts_first", 21) + pad("line user→play", 16) +
       pad("+ hang-over", 13) + "measured gap\n";
  bool anyLine = false;
  for (size_t i = 0; i < c.turns.size(); i++) {
    const TurnFigures& t = c.turns[i];
    if (t.kind != UtteranceKind::kQuestion) continue;
    if (!t.latency) {
      o += pad(std::to_string(i + 1), 3) + "no latency line" + std::string(t.gapMs ? ", measured gap " + fmtMs(t.gapMs) : "") + "\n";
      continue;
    }
    anyLine = true;
    auto get = [&](const char* k) {
      auto it = t.latency->find(k);
      return it == t.latency->end() ? std::string("-") : std::to_string(it->second);
    };
    std::string withHangover = "-";
    if (auto it = t.latency->find("user→play"); it != t.latency->end()) {
      withHangover = std::to_string(it->second + static_cast<int64_t>(kHangoverMs));
    }
    o += pad(std::to_string(i + 1), 3) + pad(get("stt"), 10) + pad(get("llm"), 10) + pad(get("user→tts_first"), 21) +
         pad(get("user→play"), 16) + pad(withHangover, 13) + fmtMs(t.gapMs) + "\n";
  }
  if (anyLine) {
    o += "  the line counts from the detector's speech end, which comes one hang-over after the end of speech\n";
  }
  o += "\n";

  if (!echo.empty()) {
    o += "Echo: no user speech, the agent talks and the microphone hears it\n";
    o += pad("gain", 6) + pad("agent speech", 14) + pad("false starts", 14) + pad("per min", 9) +
         pad("false interruptions", 21) + "per min\n";
    for (const auto& e : echo) {
      char speech[32];
      std::snprintf(speech, sizeof speech, "%.1f s", e.agentSpeechMs / 1000);
      std::snprintf(buf, sizeof buf, "%-6.1f%-14s%-14d%-9.1f%-21d%.1f\n", e.gain, speech, e.falseStarts,
                    e.StartsPerMinute(), e.falseInterruptions, e.InterruptionsPerMinute());
      o += buf;
    }
    o += "  false interruption: a false start taken as the user's turn, which cuts the agent's reply off\n\n";
  }
  for (const auto& p : c.problems) o += "Note: " + p + "\n";
  return o;
}

std::string ReportJSON(const ConversationFigures& c, const std::vector<EchoFigures>& echo) {
  auto opt = [](const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); };
  auto summary = [](const std::optional<Summary>& s) {
    if (!s) return nlohmann::json(nullptr);
    return nlohmann::json{{"count", s->count}, {"median_ms", s->median}, {"worst_ms", s->worst}};
  };
  nlohmann::json turns = nlohmann::json::array();
  for (const auto& t : c.turns) {
    nlohmann::json j = {{"label", t.label},
                        {"kind", kindName(t.kind)},
                        {"found", t.speech.has_value()},
                        {"over_agent", t.overAgent},
                        {"stop_ms", opt(t.stopMs)},
                        {"gap_ms", opt(t.gapMs)},
                        {"standin_ms", opt(t.standinMs)},
                        {"engine_ms", opt(t.engineMs)}};
    if (t.speech) {
      j["speech_start_s"] = static_cast<double>(t.speech->begin) / kRate;
      j["speech_end_s"] = static_cast<double>(t.speech->end) / kRate;
    }
    j["latency_line"] = t.latency ? nlohmann::json(*t.latency) : nlohmann::json(nullptr);
    turns.push_back(std::move(j));
  }
  nlohmann::json echoes = nlohmann::json::array();
  for (const auto& e : echo) {
    echoes.push_back({{"gain", e.gain},
                      {"agent_speech_ms", e.agentSpeechMs},
                      {"false_starts", e.falseStarts},
                      {"false_interruptions", e.falseInterruptions},
                      {"interrupted_lines", e.interruptedLines},
                      {"false_starts_per_min", e.StartsPerMinute()},
                      {"false_interruptions_per_min", e.InterruptionsPerMinute()}});
  }
  nlohmann::json j = {{"turns", turns},
                      {"gap", summary(c.gap)},
                      {"engine", summary(c.engine)},
                      {"stop", summary(c.stop)},
                      {"fixed_ms", kFixedMs},
                      {"engine_limit_ms", kEngineLimitMs},
                      {"agent_speech_ms", c.agentSpeechMs},
                      {"console",
                       {{"speech_starts", c.console.speechStarts},
                        {"interruptions", c.console.interruptions},
                        {"transcripts", c.console.transcripts},
                        {"resumed", c.console.resumed},
                        {"replies", c.console.replies},
                        {"errors", c.console.errors}}},
                      {"echo", echoes},
                      {"problems", c.problems}};
  return j.dump(2) + "\n";
}

}  // namespace report
