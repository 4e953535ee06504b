#include "tools/report/report_format.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace report {
namespace {

constexpr double kStopMedianGoalMs = 150;
constexpr double kStopWorstGoalMs = 300;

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

std::string fmtDb(const std::optional<double>& v) {
  if (!v) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f dB", *v);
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

// The two settings the tables vary, "0.6, 300 ms".
std::string roomCell(const Room& r) {
  char buf[64];
  if (r.rt60Ms) {
    std::snprintf(buf, sizeof buf, "%s, %g ms", GainText(r.echoGain).c_str(), *r.rt60Ms);
  } else {
    std::snprintf(buf, sizeof buf, "%s, -", GainText(r.echoGain).c_str());
  }
  return buf;
}

// The settings the tables hold fixed, said once under them.
std::string roomRest(const Room& r) {
  Room rest = r;
  rest.echoGain = 0;
  rest.rt60Ms.reset();
  std::string d = rest.Describe();  // "gain 0[, ...]"
  size_t comma = d.find(", ");
  return comma == std::string::npos ? "the device's defaults for the rest" : d.substr(comma + 2);
}

std::string perMinute(int count, double speechMs) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%d (%.1f/min)", count, speechMs > 0 ? count * 60000.0 / speechMs : 0.0);
  return buf;
}

std::string startsList(const std::vector<ConsoleTimes::SpeechStart>& starts) {
  std::string o;
  for (const auto& s : starts) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f s", s.sec);
    if (!o.empty()) o += ", ";
    o += buf;
    // "🎤 [USER] Speaking... (RMS: 0.0123)": the level says how far over the threshold the echo was.
    if (size_t rms = s.line.find("(RMS"); rms != std::string::npos) o += " " + s.line.substr(rms);
  }
  return o;
}

void formatConversation(const Report& r, std::string& o) {
  const ConversationFigures& c = *r.conversation;
  char buf[512];
  o += "Conversation in the room (" + r.conversationRoom.Describe() + "; canceller " +
       CancellerName(r.conversationAec, r.conversationCanceller) + ")\n";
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
  std::snprintf(buf, sizeof buf,
                "  engine: gap - %.0f ms fixed by design (%.0f ms hang-over + %.0f ms hold) - stand-ins\n", kFixedMs,
                kHangoverMs, kHoldMs);
  o += buf;
  o += "    (an answer started at the user's pause: gap - the longer of those 400 ms and the pause + stand-ins)\n\n";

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
  if (c.inStep) {
    o += *c.inStep ? "In step: yes (each utterance heard once, after it began and before the next, and answered)\n"
                   : "In step: NO (see the notes below)\n";
  }
  std::snprintf(buf, sizeof buf, "Agent speech in the recording: %.1f s; console: %d speech starts, %d interruptions, %d resumes, %d errors\n",
                c.agentSpeechMs / 1000, c.console.speechStarts, c.console.interruptions, c.console.resumed,
                c.console.errors);
  o += buf;
  if (r.conversationCanceller.healthLine) {
    o += "Canceller at the end: ERLE " + fmtDb(r.conversationCanceller.erleDb) + ", echo delay " +
         fmtMs(r.conversationCanceller.delayMs) + "\n";
  }
  o += "\n";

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
}

void formatEcho(const std::vector<EchoFigures>& echo, std::string& o) {
  o += "Echo, nobody talking: false speech starts and false interruptions per minute of agent speech (goal 0 and 0)\n";
  o += pad("gain, RT60", 13) + pad("canceller", 11) + pad("speech", 9) + pad("false starts", 17) +
       pad("in first 2 s", 14) + pad("false interruptions", 21) + pad("ERLE", 10) + "delay\n";
  // Totals per canceller, in the order the cancellers first appear.
  struct Total {
    std::string name;
    int starts = 0, interruptions = 0;
    double speechMs = 0;
  };
  std::vector<Total> totals;
  for (size_t i = 0; i < echo.size(); i++) {
    const EchoFigures& e = echo[i];
    const bool sameRoom = i > 0 && roomCell(echo[i - 1].room) == roomCell(e.room);
    const std::string name = CancellerName(e.aec, e.canceller);
    char speech[32];
    std::snprintf(speech, sizeof speech, "%.1f s", e.agentSpeechMs / 1000);
    o += pad(sameRoom ? "" : roomCell(e.room), 13) + pad(name, 11) + pad(speech, 9) +
         pad(perMinute(e.falseStarts, e.agentSpeechMs), 17) + pad(std::to_string(e.earlyStarts), 14) +
         pad(perMinute(e.falseInterruptions, e.agentSpeechMs), 21) +
         pad(fmtDb(e.canceller.erleDb), 10) + fmtMs(e.canceller.delayMs) + "\n";
    Total* t = nullptr;
    for (auto& x : totals) {
      if (x.name == name) t = &x;
    }
    if (t == nullptr) t = &totals.emplace_back(Total{name});
    t->starts += e.falseStarts;
    t->interruptions += e.falseInterruptions;
    t->speechMs += e.agentSpeechMs;
  }
  for (const Total& t : totals) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "All rooms, canceller %s: %s false starts, %s false interruptions in %.1f s of agent speech\n",
                  t.name.c_str(), perMinute(t.starts, t.speechMs).c_str(), perMinute(t.interruptions, t.speechMs).c_str(),
                  t.speechMs / 1000);
    o += buf;
  }
  if (!echo.empty()) o += "  every room: " + roomRest(echo.front().room) + "\n";
  o += "  in first 2 s: false starts in the first 2 s of the agent's audio, while a canceller still converges\n";
  o += "  false interruption: a false start taken as the user's turn, which cuts the agent's reply off\n";
  o += "  ERLE, delay: the canceller's echo return loss enhancement and the echo delay it found, from its shutdown line\n";
  bool header = false;
  for (const EchoFigures& e : echo) {
    if (e.starts.empty()) continue;
    if (!header) o += "False starts (device time, and the detector's level):\n";
    header = true;
    o += "  " + roomCell(e.room) + ", " + CancellerName(e.aec, e.canceller) + ": " + startsList(e.starts) + "\n";
  }
  o += "\n";
}

void formatBargeIns(const std::vector<BargeInFigures>& runs, std::string& o) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "Barge-in: a user talks over the agent's answers (goal: caught 100 %%, split 0, stop median <= %.0f ms, "
                "worst <= %.0f ms)\n",
                kStopMedianGoalMs, kStopWorstGoalMs);
  o += buf;
  o += pad("gain, RT60", 13) + pad("voices", 11) + pad("canceller", 11) + pad("over agent", 12) + pad("caught", 14) +
       pad("split", 7) + pad("stop median", 13) + pad("stop p90", 10) + pad("stop worst", 12) + pad("answered", 10) +
       pad("false starts", 14) + pad("ERLE", 10) + "delay\n";
  auto caughtCell = [](int caught, int over) {
    char cell[32];
    if (over > 0) {
      std::snprintf(cell, sizeof cell, "%d/%d (%.0f %%)", caught, over, 100.0 * caught / over);
    } else {
      std::snprintf(cell, sizeof cell, "0/0");  // nothing to catch: the plan never met the agent talking
    }
    return std::string(cell);
  };
  auto stopCell = [](const std::optional<Summary>& st, double Summary::*field) {
    return fmtMs(st ? std::optional<double>((*st).*field) : std::nullopt);
  };
  for (size_t i = 0; i < runs.size(); i++) {
    const BargeInFigures& b = runs[i];
    const bool sameRoom = i > 0 && roomCell(runs[i - 1].room) == roomCell(b.room) && runs[i - 1].voice == b.voice;
    int answered = 0;
    for (const auto& t : b.turns) answered += t.answerMs && !t.noise ? 1 : 0;
    o += pad(sameRoom ? "" : roomCell(b.room), 13) + pad(b.voice.empty() ? "-" : b.voice, 11) +
         pad(CancellerName(b.aec, b.canceller), 11) + pad(std::to_string(b.overAgent), 12) +
         pad(caughtCell(b.caught, b.overAgent), 14) + pad(std::to_string(b.split), 7) +
         pad(stopCell(b.stop, &Summary::median), 13) + pad(stopCell(b.stop, &Summary::p90), 10) +
         pad(stopCell(b.stop, &Summary::worst), 12) + pad(std::to_string(answered), 10) +
         pad(std::to_string(b.falseStarts.size()), 14) + pad(fmtDb(b.canceller.erleDb), 10) +
         fmtMs(b.canceller.delayMs) + "\n";
  }
  // One row per family of voices over all its rooms: the stop times pooled, not the rooms' medians.
  std::vector<std::string> families;
  for (const BargeInFigures& b : runs) {
    if (std::find(families.begin(), families.end(), b.voice) == families.end()) families.push_back(b.voice);
  }
  for (const std::string& v : families) {
    int over = 0, caught = 0, split = 0, answered = 0, falseStarts = 0;
    std::vector<double> stops;
    for (const BargeInFigures& b : runs) {
      if (b.voice != v) continue;
      over += b.overAgent;
      caught += b.caught;
      split += b.split;
      falseStarts += static_cast<int>(b.falseStarts.size());
      for (const auto& t : b.turns) answered += t.answerMs && !t.noise ? 1 : 0;
      stops.insert(stops.end(), b.stops.begin(), b.stops.end());
    }
    const std::optional<Summary> st = Summarize(stops);
    o += pad("all rooms", 13) + pad(v.empty() ? "-" : v, 11) + pad("", 11) + pad(std::to_string(over), 12) +
         pad(caughtCell(caught, over), 14) + pad(std::to_string(split), 7) + pad(stopCell(st, &Summary::median), 13) +
         pad(stopCell(st, &Summary::p90), 10) + pad(stopCell(st, &Summary::worst), 12) + pad(std::to_string(answered), 10) +
         std::to_string(falseStarts) + "\n";
  }
  if (!runs.empty()) o += "  every room: " + roomRest(runs.front().room) + "\n";
  o += "  over agent: the user's utterances that began while the agent was audible (the ones counted)\n";
  o += "  caught: a speech start inside the utterance, and the agent's audio stopping before it and the hang-over ended\n";
  o += "  split: two or more speech starts for one utterance, or the detector calling it ended before it was\n";
  o += "  stop: the user's speech start to the agent's audio stopping (median, 90th percentile, worst);\n"
       "    answered: the agent spoke again after it\n";
  o += "  voices: synthetic (espeak-ng) or recorded (people: tests/support/recorded_speech.h); \"all rooms\" pools them\n";
  int noises = 0, resumed = 0;
  for (const BargeInFigures& b : runs) {
    noises += b.noises;
    resumed += b.noiseResumed;
  }
  if (noises > 0) {
    std::snprintf(buf, sizeof buf, "  a short \"thanks\" over the agent: %d of %d judged noise, the agent carrying on\n",
                  resumed, noises);
    o += buf;
  }
  o += "  false starts: speech starts outside every utterance of the user's (the agent's echo taken for speech)\n";
  bool header = false;
  auto line = [&](const BargeInFigures& b, const std::string& what) {
    if (!header) o += "What missed (device time):\n";
    header = true;
    o += "  " + roomCell(b.room) + ", " + CancellerName(b.aec, b.canceller) + ": " + what + "\n";
  };
  for (const BargeInFigures& b : runs) {
    for (const BargeInTurn& t : b.turns) {
      if (t.noise && t.speech && !t.resumed) {
        line(b, "\"" + clip(t.label, 40) + "\" at " + fmtSec(t.speech->begin) + " s: the agent did not carry on over it");
      }
      if (t.noise || !t.speech || !t.overAgent || (t.caught && !t.split)) continue;
      std::snprintf(buf, sizeof buf, "\"%s\" at %s-%s s: ", clip(t.label, 40).c_str(), fmtSec(t.speech->begin).c_str(),
                    fmtSec(t.speech->end).c_str());
      std::string what = buf;
      if (!t.caught) {
        std::snprintf(buf, sizeof buf, "not caught (%d speech starts inside it; the agent's audio stopped %s after its start)",
                      t.speechStarts, fmtMs(t.stopMs).c_str());
        what += buf;
      }
      if (t.split) {
        std::snprintf(buf, sizeof buf, "%ssplit (%d speech starts, %d speech ends before its end)", t.caught ? "" : "; ",
                      t.speechStarts, t.earlyEnds);
        what += buf;
      }
      line(b, what);
    }
    if (!b.falseStarts.empty()) line(b, "false starts at " + startsList(b.falseStarts));
    for (const auto& p : b.problems) line(b, p);
  }
  o += "\n";
}

nlohmann::json optJson(const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }

nlohmann::json summaryJson(const std::optional<Summary>& s) {
  if (!s) return nlohmann::json(nullptr);
  return nlohmann::json{{"count", s->count}, {"median_ms", s->median}, {"p90_ms", s->p90}, {"worst_ms", s->worst}};
}

nlohmann::json roomJson(const Room& r) {
  return {{"echo_gain", r.echoGain},      {"delay_ms", optJson(r.delayMs)},
          {"rt60_ms", optJson(r.rt60Ms)}, {"noise_dbfs", optJson(r.noiseDbfs)},
          {"distortion", optJson(r.distortion)}, {"drift_ppm", optJson(r.driftPpm)}};
}

nlohmann::json cancellerJson(const std::string& requested, const CancellerReport& c) {
  return {{"requested", requested.empty() ? nlohmann::json(nullptr) : nlohmann::json(requested)},
          {"mode", c.mode.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.mode)},
          {"initial_delay_ms", optJson(c.initialDelayMs)},
          {"health_line", c.healthLine},
          {"erle_db", optJson(c.erleDb)},
          {"delay_ms", optJson(c.delayMs)}};
}

nlohmann::json startsJson(const std::vector<ConsoleTimes::SpeechStart>& starts) {
  nlohmann::json a = nlohmann::json::array();
  for (const auto& s : starts) a.push_back({{"s", s.sec}, {"line", s.line}});
  return a;
}

}  // namespace

std::string CancellerName(const std::string& requested, const CancellerReport& said) {
  if (!said.mode.empty()) return said.mode;
  return requested.empty() ? "default" : requested;
}

void formatWriting(const Report::WritingComparison& w, std::string& o) {
  char buf[300];
  o += "Speaking while the model writes (the conversation with realistic stand-in timing, both ways):\n";
  o += "  answers spoken            gap median  gap worst  model's part  synthesis's part  engine  thrown away/turn\n";
  auto row = [&](const char* name, const ConversationFigures& c) {
    char thrown[32] = "-";
    if (c.thrownAwayPerTurn) std::snprintf(thrown, sizeof thrown, "%.2f", *c.thrownAwayPerTurn);
    std::snprintf(buf, sizeof buf, "  %-24s  %7s     %7s    %9s     %13s     %6s  %s\n", name,
                  c.gap ? fmtMs(c.gap->median).c_str() : "-", c.gap ? fmtMs(c.gap->worst).c_str() : "-",
                  c.model ? fmtMs(c.model->median).c_str() : "-",
                  c.synthesis ? fmtMs(c.synthesis->median).c_str() : "-",
                  c.engine ? fmtMs(c.engine->median).c_str() : "-", thrown);
    o += buf;
  };
  row("once written", w.once);
  row("while written", w.whileWriting);
  if (w.preemptive) row("preemptive", *w.preemptive);
  if (w.preemptiveLive) row("preemptive, live stt", *w.preemptiveLive);
  if (w.once.gap && w.whileWriting.gap && w.once.model && w.whileWriting.model) {
    const double saved = w.once.gap->median - w.whileWriting.gap->median;
    const double writing = w.once.model->median - w.whileWriting.model->median;
    std::snprintf(buf, sizeof buf,
                  "  gap shorter by %.0f ms; the model's writing after its first sentence: %.0f ms (%.0f%% of it saved, goal 60%%)\n",
                  saved, writing, writing > 0 ? 100 * saved / writing : 0.0);
    o += buf;
  }
  o += "  model's part: the model's time in the gap, to its whole answer or to its first sentence; synthesis's\n"
         "  part: to its first playable audio; medians over the answered questions\n";
  if (w.preemptive || w.preemptiveLive) {
    o += "  preemptive: spoken while written, the answer started at the user's pause. Engine: what the engine adds\n"
         "  on the critical path, the longer of the 400 ms of hang-over and hold and the pause plus the stand-ins'\n"
         "  time (transcription, model to the first piece, synthesis to first audio); thrown away/turn: preemptive\n"
         "  starts (a transcription or a model request) the agent cut off because the user went on, per question\n";
  }
  o += "\n";
}

std::string FormatReport(const Report& r) {
  std::string o;
  if (r.conversation) formatConversation(r, o);
  if (r.writing) formatWriting(*r.writing, o);
  if (!r.echo.empty()) formatEcho(r.echo, o);
  if (!r.bargeIns.empty()) formatBargeIns(r.bargeIns, o);
  if (r.conversation) {
    for (const auto& p : r.conversation->problems) o += "Note: " + p + "\n";
  }
  for (const auto& n : r.notes) o += "Note: " + n + "\n";
  return o;
}

std::string ReportJSON(const Report& r) {
  nlohmann::json j;
  nlohmann::json turns = nlohmann::json::array();
  std::vector<std::string> problems;
  if (r.writing) {
    j["speak_while_writing"] = {
        {"once_written", {{"gap", summaryJson(r.writing->once.gap)}, {"model", summaryJson(r.writing->once.model)}}},
        {"while_written",
         {{"gap", summaryJson(r.writing->whileWriting.gap)}, {"model", summaryJson(r.writing->whileWriting.model)}}}};
    auto preemptiveJson = [&](const ConversationFigures& c) {
      nlohmann::json p = {{"gap", summaryJson(c.gap)},
                {"model", summaryJson(c.model)},
                {"synthesis", summaryJson(c.synthesis)},
                {"engine", summaryJson(c.engine)}};
      p["thrown_away_per_turn"] = optJson(c.thrownAwayPerTurn);
      return p;
    };
    if (r.writing->preemptive) j["speak_while_writing"]["preemptive"] = preemptiveJson(*r.writing->preemptive);
    if (r.writing->preemptiveLive) {
      j["speak_while_writing"]["preemptive_live"] = preemptiveJson(*r.writing->preemptiveLive);
    }
  }
  if (r.conversation) {
    const ConversationFigures& c = *r.conversation;
    for (const auto& t : c.turns) {
      nlohmann::json tj = {{"label", t.label},
                           {"kind", kindName(t.kind)},
                           {"found", t.speech.has_value()},
                           {"over_agent", t.overAgent},
                           {"stop_ms", optJson(t.stopMs)},
                           {"gap_ms", optJson(t.gapMs)},
                           {"standin_ms", optJson(t.standinMs)},
                           {"engine_ms", optJson(t.engineMs)}};
      if (t.speech) {
        tj["speech_start_s"] = static_cast<double>(t.speech->begin) / kRate;
        tj["speech_end_s"] = static_cast<double>(t.speech->end) / kRate;
      }
      tj["latency_line"] = t.latency ? nlohmann::json(*t.latency) : nlohmann::json(nullptr);
      turns.push_back(std::move(tj));
    }
    j["conversation_room"] = roomJson(r.conversationRoom);
    j["conversation_canceller"] = cancellerJson(r.conversationAec, r.conversationCanceller);
    j["turns"] = turns;
    j["gap"] = summaryJson(c.gap);
    j["engine"] = summaryJson(c.engine);
    j["stop"] = summaryJson(c.stop);
    j["in_step"] = c.inStep ? nlohmann::json(*c.inStep) : nlohmann::json(nullptr);
    j["agent_speech_ms"] = c.agentSpeechMs;
    j["console"] = {{"speech_starts", c.console.speechStarts}, {"interruptions", c.console.interruptions},
                    {"transcripts", c.console.transcripts},    {"resumed", c.console.resumed},
                    {"replies", c.console.replies},            {"errors", c.console.errors}};
    problems = c.problems;
  } else {
    j["turns"] = turns;
  }
  j["fixed_ms"] = kFixedMs;
  j["engine_limit_ms"] = kEngineLimitMs;

  nlohmann::json echoes = nlohmann::json::array();
  for (const auto& e : r.echo) {
    echoes.push_back({{"room", roomJson(e.room)},
                      {"canceller", cancellerJson(e.aec, e.canceller)},
                      {"agent_speech_ms", e.agentSpeechMs},
                      {"false_starts", e.falseStarts},
                      {"false_interruptions", e.falseInterruptions},
                      {"interrupted_lines", e.interruptedLines},
                      {"false_starts_per_min", e.StartsPerMinute()},
                      {"false_interruptions_per_min", e.InterruptionsPerMinute()},
                      {"false_starts_first_2s", e.earlyStarts},
                      {"false_start_times", startsJson(e.starts)}});
  }
  j["echo"] = echoes;

  nlohmann::json barges = nlohmann::json::array();
  for (const auto& b : r.bargeIns) {
    nlohmann::json bt = nlohmann::json::array();
    for (const auto& t : b.turns) {
      nlohmann::json tj = {{"label", t.label},
                           {"found", t.speech.has_value()},
                           {"over_agent", t.overAgent},
                           {"speech_starts", t.speechStarts},
                           {"early_speech_ends", t.earlyEnds},
                           {"caught", t.caught},
                           {"split", t.split},
                           {"stop_ms", optJson(t.stopMs)},
                           {"answer_ms", optJson(t.answerMs)},
                           {"noise", t.noise},
                           {"resumed", t.resumed}};
      if (t.speech) {
        tj["speech_start_s"] = static_cast<double>(t.speech->begin) / kRate;
        tj["speech_end_s"] = static_cast<double>(t.speech->end) / kRate;
      }
      bt.push_back(std::move(tj));
    }
    barges.push_back({{"room", roomJson(b.room)},
                      {"voices", b.voice},
                      {"noises", b.noises},
                      {"noises_resumed", b.noiseResumed},
                      {"canceller", cancellerJson(b.aec, b.canceller)},
                      {"over_agent", b.overAgent},
                      {"caught", b.caught},
                      {"split", b.split},
                      {"stop", summaryJson(b.stop)},
                      {"agent_speech_ms", b.agentSpeechMs},
                      {"false_starts", startsJson(b.falseStarts)},
                      {"turns", bt},
                      {"problems", b.problems}});
  }
  j["barge_in"] = barges;
  problems.insert(problems.end(), r.notes.begin(), r.notes.end());
  j["problems"] = problems;
  return j.dump(2) + "\n";
}

}  // namespace report
