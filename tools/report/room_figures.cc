#include "tools/report/room_figures.h"

#include <algorithm>

namespace report {
namespace {

// Console stamps run up to some 50 ms behind the device (the speaker file grows in stdio blocks) and a
// line is seen one 20 ms poll after it was printed at most; on a busy machine the agent's capture task may
// also fall behind. A start stamped this close before the speech is still the speech's.
constexpr double kStampSlackMs = 100;
// A start this long after the speech ended can still be the speech's own, reported by a capture task
// running behind; the agent's answer, whose echo could start falsely, begins no sooner than the detector's
// hang-over and the hold before transcription (400 ms) after it.
constexpr double kLateStartMs = 400;
// The detector calls an utterance ended one hang-over (250 ms) after its last loud period; a speech end
// stamped before this (stamps are late, not early) means the detector ended it early.
constexpr double kEarlyEndMs = 150;

double sec(size_t sample) { return static_cast<double>(sample) / kRate; }

}  // namespace

std::optional<Summary> Summarize(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  Summary s;
  s.count = values.size();
  size_t mid = values.size() / 2;
  s.median = values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  s.worst = values.back();
  // Nearest rank: the smallest value with at least 90 % of the values at or below it.
  const size_t rank = (9 * values.size() + 9) / 10;
  s.p90 = values[std::max<size_t>(rank, 1) - 1];
  return s;
}

double EchoFigures::StartsPerMinute() const {
  return agentSpeechMs > 0 ? falseStarts * 60000.0 / agentSpeechMs : 0;
}
double EchoFigures::InterruptionsPerMinute() const {
  return agentSpeechMs > 0 ? falseInterruptions * 60000.0 / agentSpeechMs : 0;
}

EchoFigures MeasureEcho(const Room& room, const std::vector<int16_t>& speaker, const std::string& console,
                        const std::vector<TimedLine>& timed) {
  EchoFigures e;
  e.room = room;
  const std::vector<Span> agent = AudibleRuns(speaker);
  e.agentSpeechMs = TotalMs(agent);
  ConsoleSummary c = ReadConsole(console);
  e.falseStarts = c.speechStarts;
  e.falseInterruptions = c.transcripts;
  e.interruptedLines = c.interruptions;
  e.starts = ReadConsoleTimes(timed).speechStarts;
  if (!agent.empty()) {
    const double firstSec = sec(agent.front().begin);
    for (const auto& s : e.starts) e.earlyStarts += s.sec < firstSec + kConvergenceMs / 1000 ? 1 : 0;
  }
  return e;
}

BargeInFigures MeasureBargeIns(const BargeInInput& in) {
  BargeInFigures out;
  const std::vector<Span> agent = AudibleRuns(in.speaker);
  out.agentSpeechMs = TotalMs(agent);
  const ConsoleTimes times = ReadConsoleTimes(in.console);
  const std::vector<std::optional<Span>> found = FindPlaced(in.microphone, in.placed);
  std::vector<bool> explained(times.speechStarts.size(), false);

  std::vector<double> stops;
  for (size_t i = 0; i < found.size(); i++) {
    BargeInTurn t;
    t.label = i < in.labels.size() ? in.labels[i] : "#" + std::to_string(i + 1);
    t.noise = i < in.noise.size() && in.noise[i];
    t.speech = found[i];
    if (!t.speech) {
      out.problems.push_back("\"" + t.label + "\": no speech found in the microphone file");
      out.turns.push_back(std::move(t));
      continue;
    }
    const Span s = *t.speech;
    // The next utterance bounds what can be this one's: its own starts and the agent's answer.
    size_t next = in.speaker.size();
    for (size_t j = i + 1; j < found.size(); j++) {
      if (found[j]) {
        next = found[j]->begin;
        break;
      }
    }
    const double from = sec(s.begin) - kStampSlackMs / 1000;
    const double to = std::min(sec(s.end) + kLateStartMs / 1000, sec(next) - kStampSlackMs / 1000);
    for (size_t k = 0; k < times.speechStarts.size(); k++) {
      const double at = times.speechStarts[k].sec;
      if (at >= from && at < to) {
        t.speechStarts++;
        explained[k] = true;
      }
    }
    for (double at : times.speechEnds) {
      if (at >= sec(s.begin) && at < sec(s.end) + kEarlyEndMs / 1000) t.earlyEnds++;
    }

    const Span* playing = nullptr;
    for (const Span& r : agent) {
      if (r.Contains(s.begin)) playing = &r;
    }
    t.overAgent = playing != nullptr;
    if (t.noise) {
      // Not a barge-in: the agent should pause, judge it noise and carry on with the same reply.
      out.noises++;
      bool resumedLine = false, interruptedLine = false;
      for (const TimedLine& l : in.console) {
        if (l.sec < sec(s.begin) - kStampSlackMs / 1000 || l.sec >= sec(next)) continue;
        resumedLine = resumedLine || l.text.find("[RESUMED]") != std::string::npos;
        interruptedLine = interruptedLine || l.text.find("[INTERRUPTED]") != std::string::npos;
      }
      for (const Span& r : agent) {
        if (r.begin >= s.end && r.begin < next) {
          t.answerMs = SamplesToMs(static_cast<double>(r.begin - s.end));
          break;
        }
      }
      t.resumed = resumedLine && !interruptedLine && t.answerMs.has_value();
      if (t.resumed) out.noiseResumed++;
      out.turns.push_back(std::move(t));
      continue;
    }
    if (t.overAgent) {
      out.overAgent++;
      // The agent still audible after the user and the detector's hang-over were done was not stopped by
      // the user, whatever the detector said.
      const bool stopped = playing->end <= s.end + MsToSamples(kHangoverMs);
      t.caught = t.speechStarts > 0 && stopped;
      t.split = t.speechStarts > 1 || t.earlyEnds > 0;
      t.stopMs = SamplesToMs(static_cast<double>(playing->end - s.begin));
      if (t.caught) {
        out.caught++;
        stops.push_back(*t.stopMs);
      }
      if (t.split) out.split++;
    } else {
      out.problems.push_back("\"" + t.label + "\": began while the agent was silent, so it is no barge-in");
    }
    for (const Span& r : agent) {
      if (r.begin >= s.end && r.begin < next) {
        t.answerMs = SamplesToMs(static_cast<double>(r.begin - s.end));
        break;
      }
    }
    out.turns.push_back(std::move(t));
  }
  for (size_t k = 0; k < times.speechStarts.size(); k++) {
    if (!explained[k]) out.falseStarts.push_back(times.speechStarts[k]);
  }
  out.stop = Summarize(stops);
  out.stops = std::move(stops);
  return out;
}

}  // namespace report
