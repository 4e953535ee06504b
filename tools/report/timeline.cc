#include "tools/report/timeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace report {
namespace {

// Lanes of one run's picture, top to bottom, in pixels.
constexpr double kAxisH = 22;
constexpr double kLevelH = 56;
constexpr double kDetectorH = 22;
constexpr double kEventRowH = 16;
constexpr int kEventRows = 4;
constexpr double kCharPx = 6.3;  // the width of a character of the marks' 11 px labels, about
constexpr double kBracketRowH = 14;
constexpr int kBracketRows = 4;
constexpr double kGapPx = 8;
constexpr double kRightPx = 360;  // room for the labels of marks near the end
constexpr double kFloorDb = -70;  // the bottom of a level lane

std::string esc(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default:
        // Control characters are not allowed in XML; the console's line-erasing codes are dropped.
        if (c >= 0x20 || c == '\n' || c == '\t') out += static_cast<char>(c);
    }
  }
  return out;
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

std::string ms(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f ms", v);
  return buf;
}

std::string sec3(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// At most `n` characters (UTF-8 aware), with an ellipsis when cut.
std::string shorten(const std::string& s, size_t n) {
  size_t chars = 0, i = 0;
  while (i < s.size()) {
    if (chars == n) return s.substr(0, i) + "…";
    const auto c = static_cast<unsigned char>(s[i]);
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++chars;
  }
  return s;
}

size_t charCount(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

double secOf(size_t sample) { return static_cast<double>(sample) / kRate; }

// One console event worth a mark.
struct Event {
  double sec;
  std::string kind;   // transcript, reply, interrupted, resumed, tool, error, waiting
  std::string label;  // short
  std::string line;   // whole
};

struct Prefix {
  const char* text;
  const char* kind;
  const char* label;  // shown before the line's own text, if any
};

const Prefix kEvents[] = {
    {"📝 [TRANSCRIPT] ", "transcript", "“"},
    {"💬 [AGENT] ", "reply", "agent: "},
    {"🛑 [INTERRUPTED]", "interrupted", "interrupted"},
    {"▶️ [RESUMED]", "resumed", "resumed"},
    {"🛠️ [TOOL] Calling ", "tool", "tool: "},
    {"❌ [ERROR] ", "error", "error: "},
    {"⏳ [TURN]", "waiting", "waiting"},
};

constexpr const char* kSpeechStart = "🎤 [USER] Speaking";
constexpr const char* kSpeechEnd = "⌛ [STT] Processing";

// Where a console line's own text starts: after the status line's erasing codes.
std::string clean(const std::string& line) {
  std::string s;
  for (unsigned char c : line) {
    if (c >= 0x20) s += static_cast<char>(c);
  }
  // "\033[K" leaves "[K" behind once the escape is dropped.
  while (s.rfind("[K", 0) == 0) s.erase(0, 2);
  return s;
}

// Closing the stream at shutdown interrupts whatever the agent was saying: no event of the conversation.
bool isShutdown(const std::string& line) { return line.rfind("Shutting down", 0) == 0; }

std::vector<Event> eventsOf(const std::vector<TimedLine>& console) {
  std::vector<Event> out;
  for (const TimedLine& l : console) {
    const std::string s = clean(l.text);
    if (isShutdown(s)) break;
    for (const Prefix& p : kEvents) {
      const size_t at = s.find(p.text);
      if (at == std::string::npos) continue;
      std::string rest = s.substr(at + std::string(p.text).size());
      std::string label = p.label;
      if (label.back() == ' ' || label == "“") label += shorten(rest, 26) + (label == "“" ? "”" : "");
      out.push_back({l.sec, p.kind, label, s});
      break;
    }
  }
  return out;
}

struct DetectorSpan {
  double from, to;
  bool ended;  // a speech end came; else it runs to the end of the picture
  std::string line;
};

std::vector<DetectorSpan> detectorOf(const std::vector<TimedLine>& console, double endSec) {
  std::vector<DetectorSpan> out;
  std::optional<DetectorSpan> open;
  for (const TimedLine& l : console) {
    const std::string s = clean(l.text);
    if (isShutdown(s)) break;
    if (s.find(kSpeechStart) != std::string::npos) {
      if (open) out.push_back(*open);  // a start with no end in between: the earlier one is cut here
      if (open) out.back().to = l.sec;
      open = DetectorSpan{l.sec, endSec, false, s};
    } else if (s.find(kSpeechEnd) != std::string::npos && open) {
      open->to = l.sec;
      open->ended = true;
      out.push_back(*open);
      open.reset();
    }
  }
  if (open) out.push_back(*open);
  return out;
}

// The level of each 20 ms (the louder of two periods) as a closed path along the lane's bottom.
std::string levelPath(const std::vector<int16_t>& pcm, double x0, double yBottom, double h) {
  std::string d = "M" + num(x0) + " " + num(yBottom);
  const size_t step = 2 * kPeriod;
  for (size_t at = 0; at < pcm.size(); at += step) {
    const double rms = std::max(PeriodRms(pcm, at / kPeriod), at + kPeriod < pcm.size() ? PeriodRms(pcm, at / kPeriod + 1) : 0.0);
    const double db = rms > 0 ? std::max(kFloorDb, 20 * std::log10(rms)) : kFloorDb;
    const double y = yBottom - h * (db - kFloorDb) / -kFloorDb;
    const double x = x0 + secOf(at) * kTimelinePxPerSec;
    d += " L" + num(x) + " " + num(y) + " L" + num(x + step * kTimelinePxPerSec / kRate) + " " + num(y);
  }
  d += " L" + num(x0 + secOf(pcm.size()) * kTimelinePxPerSec) + " " + num(yBottom) + " Z";
  return d;
}

double xOf(double sec) { return kTimelineLeftPx + sec * kTimelinePxPerSec; }

std::string text(double x, double y, const std::string& cls, const std::string& body,
                 const std::string& anchor = "start") {
  return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\" class=\"" + cls + "\" text-anchor=\"" + anchor + "\">" +
         esc(body) + "</text>";
}

std::string svgOf(const TimelineRun& run, double widthSec) {
  const double endSec = std::max(secOf(run.speaker.size()), secOf(run.microphone.size()));
  const double width = kTimelineLeftPx + widthSec * kTimelinePxPerSec + kRightPx;
  double y = 0;
  std::string body;

  // The time axis: a tick every second, a label every 5 s (every second in short runs).
  const double axisY = y + kAxisH - 4;
  body += "<line x1=\"" + num(xOf(0)) + "\" y1=\"" + num(axisY) + "\" x2=\"" + num(xOf(endSec)) + "\" y2=\"" +
          num(axisY) + "\" class=\"axis\"/>";
  const int labelEvery = endSec > 12 ? 5 : 1;
  for (int s = 0; s <= static_cast<int>(endSec); ++s) {
    const bool labelled = s % labelEvery == 0;
    body += "<line x1=\"" + num(xOf(s)) + "\" y1=\"" + num(axisY - (labelled ? 6 : 3)) + "\" x2=\"" + num(xOf(s)) +
            "\" y2=\"" + num(axisY) + "\" class=\"axis\"/>";
    if (labelled) body += text(xOf(s), axisY - 8, "tick", std::to_string(s) + " s", "middle");
  }
  y += kAxisH;

  // Levels: the user's speech behind the microphone's lane, labelled with its text.
  const double micTop = y;
  for (const TimelineUtterance& u : run.utterances) {
    const double x1 = xOf(secOf(u.span.begin)), x2 = xOf(secOf(u.span.end));
    body += "<rect x=\"" + num(x1) + "\" y=\"" + num(micTop) + "\" width=\"" + num(x2 - x1) + "\" height=\"" +
            num(kLevelH) + "\" class=\"user\" data-kind=\"user-speech\" data-t=\"" + sec3(secOf(u.span.begin)) +
            "\" data-end=\"" + sec3(secOf(u.span.end)) + "\"><title>" + esc(u.text) + "</title></rect>";
    body += text(x1 + 3, micTop + 11, "utt", shorten(u.text, 40));
  }
  // Nobody talks in an echo run: no lane for the user then.
  if (!run.microphone.empty() || !run.utterances.empty()) {
    body += text(8, micTop + kLevelH / 2 + 4, "lane", "user");
    body += "<path d=\"" + levelPath(run.microphone, xOf(0), micTop + kLevelH, kLevelH) + "\" class=\"mic\"/>";
    y += kLevelH + kGapPx;
  }
  struct Lane {
    const std::vector<int16_t>* pcm;
    const char* name;
    const char* cls;
  };
  const Lane lanes[] = {{&run.echo, "room echo", "echo"},
                        {&run.heard, run.heardCancelled ? "after canceller" : "microphone", "heard"},
                        {&run.speaker, "speaker", "spk"}};
  for (const Lane& l : lanes) {
    if (l.pcm->empty() && l.pcm != &run.speaker) continue;
    body += text(8, y + kLevelH / 2 + 4, "lane", l.name);
    body += "<path d=\"" + levelPath(*l.pcm, xOf(0), y + kLevelH, kLevelH) + "\" class=\"" + l.cls + "\"/>";
    y += kLevelH + kGapPx;
  }

  // The detector's view.
  body += text(8, y + kDetectorH / 2 + 4, "lane", "detector");
  for (const DetectorSpan& d : detectorOf(run.console, endSec)) {
    bool onUser = false;
    for (const TimelineUtterance& u : run.utterances) {
      // The detector confirms a start some periods into the speech, and the console is stamped a little
      // later still.
      if (d.from >= secOf(u.span.begin) && d.from <= secOf(u.span.end) + 0.3) onUser = true;
    }
    const double x1 = xOf(d.from), x2 = std::max(xOf(d.to), x1 + 2);
    body += "<rect x=\"" + num(x1) + "\" y=\"" + num(y + 3) + "\" width=\"" + num(x2 - x1) + "\" height=\"" +
            num(kDetectorH - 6) + "\" class=\"" + (onUser ? "speech" : "false") + "\" data-kind=\"" +
            (onUser ? "speech" : "false-start") + "\" data-t=\"" + sec3(d.from) + "\" data-end=\"" +
            sec3(d.to) + "\"><title>" + esc(d.line) + (d.ended ? "" : " (no speech end)") + "</title></rect>";
  }
  y += kDetectorH + kGapPx;

  // Events, in rows so that neighbours do not overwrite each other.
  body += text(8, y + kEventRowH * kEventRows / 2 + 4, "lane", "events");
  const std::vector<Event> events = eventsOf(run.console);
  double rowEnd[kEventRows];
  std::fill(std::begin(rowEnd), std::end(rowEnd), -1e9);
  for (size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    const double x = xOf(e.sec);
    int row = 0;
    for (int r = 0; r < kEventRows; ++r) {
      if (rowEnd[r] < x) {
        row = r;
        break;
      }
      if (rowEnd[r] < rowEnd[row]) row = r;
    }
    const double ty = y + kEventRowH * (row + 1) - 4;
    rowEnd[row] = x + 4 + kCharPx * static_cast<double>(charCount(e.label));
    body += "<g class=\"ev " + e.kind + "\" data-kind=\"" + e.kind + "\" data-t=\"" + sec3(e.sec) + "\"><title>" +
            esc(sec3(e.sec) + " s  " + e.line) + "</title><line x1=\"" + num(x) + "\" y1=\"" + num(y) +
            "\" x2=\"" + num(x) + "\" y2=\"" + num(y + kEventRowH * kEventRows) + "\"/>" +
            text(x + 2, ty, "evt", e.label) + "</g>";
  }
  y += kEventRowH * kEventRows + kGapPx;

  // Turns: stop times and gaps, each in the first row where its label fits.
  if (!run.brackets.empty()) body += text(8, y + kBracketRowH * kBracketRows / 2 + 4, "lane", "turns");
  double bracketEnd[kBracketRows];
  std::fill(std::begin(bracketEnd), std::end(bracketEnd), -1e9);
  for (const TimelineBracket& b : run.brackets) {
    const std::string label = b.label + (b.note.empty() ? "" : " · " + b.note);
    const double x1 = xOf(b.fromSec), x2 = std::max(xOf(b.toSec), x1 + 1);
    int row = 0;
    for (int r = 0; r < kBracketRows; ++r) {
      if (bracketEnd[r] < x1) {
        row = r;
        break;
      }
      if (bracketEnd[r] < bracketEnd[row]) row = r;
    }
    bracketEnd[row] = x2 + 6 + 5.6 * static_cast<double>(charCount(label));
    const double by = y + kBracketRowH * row + 3;
    const char* kind = b.kind == TimelineBracket::Kind::kStop ? "stop" : "gap";
    body += "<g class=\"br " + std::string(kind) + (b.late ? " late" : "") + "\" data-kind=\"" + kind +
            "\" data-t=\"" + sec3(b.fromSec) + "\" data-end=\"" + sec3(b.toSec) + "\"><title>" + esc(label) +
            "</title><path d=\"M" + num(x1) + " " + num(by) + " L" + num(x1) + " " + num(by + 6) + " L" + num(x2) +
            " " + num(by + 6) + " L" + num(x2) + " " + num(by) + "\"/>" + text(x2 + 3, by + 8, "brl", label) + "</g>";
  }
  if (!run.brackets.empty()) y += kBracketRowH * kBracketRows + 4;

  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(y) +
         "\" viewBox=\"0 0 " + num(width) + " " + num(y) + "\">" + body + "</svg>";
}

constexpr const char* kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; color: #222; margin: 24px; background: #fcfcfa; }
h1 { font-size: 20px; margin: 0 0 4px; }
h2 { font-size: 16px; margin: 28px 0 6px; }
p.lead { color: #555; margin: 0 0 12px; max-width: 70em; }
nav a { margin-right: 12px; }
.run { overflow-x: auto; background: #fff; border: 1px solid #ddd; border-radius: 6px; padding: 6px 0; }
.legend span { display: inline-block; margin-right: 14px; }
.sw { display: inline-block; width: 12px; height: 12px; vertical-align: -2px; margin-right: 4px; border-radius: 2px; }
pre { background: #fff; border: 1px solid #ddd; border-radius: 6px; padding: 12px; overflow-x: auto; font-size: 12px; }
svg text { font: 11px system-ui, sans-serif; fill: #333; }
svg text.lane { font-weight: 600; fill: #555; }
svg text.tick { fill: #777; font-size: 10px; }
svg text.utt { fill: #1d4f7a; font-size: 10px; }
svg .axis { stroke: #999; stroke-width: 1; }
svg .mic { fill: #2b7bb9; fill-opacity: 0.75; }
svg .spk { fill: #e07b39; fill-opacity: 0.75; }
svg .echo { fill: #9a8f84; fill-opacity: 0.6; }
svg .heard { fill: #4a6b8a; fill-opacity: 0.75; }
svg .user { fill: #2b7bb9; fill-opacity: 0.12; stroke: #2b7bb9; stroke-opacity: 0.5; }
svg .speech { fill: #3a9d5d; }
svg .false { fill: #d43c3c; }
svg .ev line { stroke: #888; stroke-width: 1; }
svg .ev.interrupted line, svg .ev.error line { stroke: #d43c3c; stroke-width: 2; }
svg .ev.interrupted text, svg .ev.error text { fill: #b02a2a; }
svg .ev.reply text { fill: #a4541c; }
svg .ev.transcript text { fill: #1d4f7a; }
svg .ev.tool text { fill: #6b3fa0; }
svg .br path { fill: none; stroke: #444; stroke-width: 1.5; }
svg .br.late path { stroke: #d43c3c; }
svg .br.late text { fill: #b02a2a; font-weight: 600; }
svg text.brl { font-size: 10px; }
)";

std::string swatch(const std::string& color, const std::string& what) {
  return "<span><i class=\"sw\" style=\"background:" + color + "\"></i>" + esc(what) + "</span>";
}

// A run's picture with its recordings and console, and no marks yet.
TimelineRun baseRun(const std::string& id, const std::string& title, const std::vector<int16_t>& microphone,
                    const std::vector<int16_t>& speaker, const std::vector<TimedLine>& console) {
  TimelineRun run;
  run.id = id;
  run.title = title;
  run.microphone = microphone;
  run.speaker = speaker;
  run.console = console;
  return run;
}

}  // namespace

TimelineRun ConversationTimeline(const std::string& id, const std::string& title, const ConversationInput& in,
                                 const ConversationFigures& figures) {
  TimelineRun run = baseRun(id, title, in.microphone, in.speaker, in.timedConsole);
  for (size_t i = 0; i < in.plan.size(); ++i) {
    const TurnFigures* t = i < figures.turns.size() ? &figures.turns[i] : nullptr;
    const Span where = t && t->speech ? *t->speech : in.plan[i].placed;
    run.utterances.push_back({where, in.plan[i].label});
    if (!t || !t->speech) continue;
    if (t->stopMs) {
      run.brackets.push_back({TimelineBracket::Kind::kStop, secOf(t->speech->begin),
                              secOf(t->speech->begin) + *t->stopMs / 1000, "stop " + ms(*t->stopMs), "",
                              *t->stopMs > kLateStopMs});
    }
    if (t->gapMs) {
      std::string note;
      if (t->latency) {
        for (const char* k : {"stt", "llm", "user→tts_first", "user→play"}) {
          if (auto it = t->latency->find(k); it != t->latency->end()) {
            note += std::string(note.empty() ? "latency line: " : ", ") + k + " " + std::to_string(it->second);
          }
        }
      }
      run.brackets.push_back({TimelineBracket::Kind::kGap, secOf(t->speech->end),
                              secOf(t->speech->end) + *t->gapMs / 1000,
                              (t->kind == UtteranceKind::kNoise ? "resumed " : "gap ") + ms(*t->gapMs),
                              note, false});
    }
  }
  return run;
}

TimelineRun EchoTimeline(const std::string& id, const std::string& title, const std::vector<int16_t>& speaker,
                         const std::vector<TimedLine>& console) {
  return baseRun(id, title, {}, speaker, console);
}

TimelineRun BargeInTimeline(const std::string& id, const std::string& title, const BargeInInput& in,
                            const BargeInFigures& figures) {
  TimelineRun run = baseRun(id, title, in.microphone, in.speaker, in.console);
  for (size_t i = 0; i < in.placed.size(); ++i) {
    const BargeInTurn* t = i < figures.turns.size() ? &figures.turns[i] : nullptr;
    const std::string label = i < in.labels.size() ? in.labels[i] : "";
    run.utterances.push_back({t && t->speech ? *t->speech : in.placed[i], label});
    if (!t || !t->speech) continue;
    if (t->stopMs) {
      run.brackets.push_back({TimelineBracket::Kind::kStop, secOf(t->speech->begin),
                              secOf(t->speech->begin) + *t->stopMs / 1000,
                              "stop " + ms(*t->stopMs) + (t->caught ? "" : " (missed)"), "",
                              !t->caught || *t->stopMs > kLateStopMs});
    }
    if (t->answerMs) {
      run.brackets.push_back({TimelineBracket::Kind::kGap, secOf(t->speech->end),
                              secOf(t->speech->end) + *t->answerMs / 1000, "gap " + ms(*t->answerMs), "",
                              false});
    }
  }
  return run;
}

std::string TimelineHTML(const std::vector<TimelineRun>& runs, const std::string& reportText) {
  double widthSec = 1;
  for (const TimelineRun& r : runs) {
    widthSec = std::max({widthSec, secOf(r.speaker.size()), secOf(r.microphone.size())});
  }
  std::string html =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\"><head><meta charset=\"utf-8\"/>"
      "<title>Rehearsal timeline</title><style>";
  html += kStyle;
  html += "</style></head><body><h1>Rehearsal timeline</h1>";
  html += "<p class=\"lead\">Each run on one time axis (device time, seconds). Levels are the RMS of each 10 ms in "
          "dBFS, from " + num(kFloorDb) + " at the bottom of a lane to 0 at the top. Hover over a mark for its "
          "console line.</p>";
  html += "<p class=\"legend\">" + swatch("#2b7bb9", "the user's speech (as scripted: boxes)") +
          swatch("#9a8f84", "echo and noise the room added") +
          swatch("#4a6b8a", "what the conversation heard (after the canceller)") +
          swatch("#e07b39", "speaker (the agent)") + swatch("#3a9d5d", "detector: speech start to end") +
          swatch("#d43c3c", "false start (no user speech) / late or missed") + "</p>";
  if (runs.size() > 1) {
    html += "<nav>";
    for (const TimelineRun& r : runs) html += "<a href=\"#" + esc(r.id) + "\">" + esc(r.id) + "</a>";
    html += "</nav>";
  }
  for (const TimelineRun& r : runs) {
    html += "<h2 id=\"" + esc(r.id) + "\">" + esc(r.title) + "</h2><div class=\"run\" data-run=\"" + esc(r.id) +
            "\">" + svgOf(r, widthSec) + "</div>";
  }
  html += "<h2 id=\"tables\">The report</h2><pre>" + esc(reportText) + "</pre></body></html>\n";
  return html;
}

}  // namespace report
