// The measurements of the runs in a simulated room, from what each run left behind: the speaker file, the
// microphone file (the user's speech as written, before the room adds the echo and the noise), the console
// stamped with device times, and the canceller's own report.
//
// Echo runs (nobody talks): every speech start is the agent's own voice coming back; counted per minute of
// agent speech, with the canceller's echo return loss enhancement and delay beside them.
//
// Barge-in runs (a user talks over the agent's answers, several times): per utterance that began while the
// agent was audible,
//  - caught: the detector reported a speech start inside the utterance and the agent's audio stopped before
//    the utterance (and the detector's hang-over after it) was over;
//  - split: the utterance reached the engine as two or more speech starts, or the detector called it ended
//    before it was (so the rest was a new turn, or lost);
//  - stop time: the user's speech start to the agent's audio stopping.
// Speech starts that no utterance explains are counted as false starts of the run.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/report/audio_spans.h"
#include "tools/report/rehearsal_logs.h"
#include "tools/report/room.h"

namespace report {

struct Summary {
  size_t count = 0;
  double median = 0;
  double p90 = 0;  // 90th percentile, by nearest rank
  double worst = 0;
};

// Median (the mean of the middle two for an even count), 90th percentile (the smallest value with at
// least 90 % of them at or below it) and maximum; nullopt for no values.
std::optional<Summary> Summarize(std::vector<double> values);

// How long an echo canceller is given to learn the echo path before its echo counts as a failure of the
// converged canceller (the end-to-end tests allow as much).
constexpr double kConvergenceMs = 2000;

struct EchoFigures {
  Room room;
  std::string aec;  // the canceller the run asked for ("" for the agent's default)
  double agentSpeechMs = 0;
  int falseStarts = 0;  // speech starts reported with no user speech at all
  // False starts taken as a turn of the user's: the agent's reply is cut off, by an interruption or, when
  // its synthesis had already ended, by the console dropping the audio still queued.
  int falseInterruptions = 0;
  int interruptedLines = 0;  // of those, the ones the console reported as "INTERRUPTED"
  std::vector<ConsoleTimes::SpeechStart> starts;  // when each false start came, to tell what was taken for speech
  // Of the timed false starts, those in the first kConvergenceMs of the agent's audio, while a canceller is
  // still learning the echo path; the rest came from a canceller that had had its time.
  int earlyStarts = 0;
  CancellerReport canceller;
  double StartsPerMinute() const;
  double InterruptionsPerMinute() const;
};

// A run with an empty microphone: every speech start and every transcript the console reports is false.
// `timed` may be empty (the false starts then carry no times).
EchoFigures MeasureEcho(const Room& room, const std::vector<int16_t>& speaker, const std::string& console,
                        const std::vector<TimedLine>& timed = {});

struct BargeInInput {
  std::vector<int16_t> microphone;
  std::vector<int16_t> speaker;
  std::vector<Span> placed;  // where each of the user's utterances was put, in time order
  std::vector<std::string> labels;
  // Which utterances are noise (a short "thanks") the agent should dismiss and carry on over; missing
  // entries are barge-ins.
  std::vector<bool> noise;
  std::vector<TimedLine> console;
};

struct BargeInTurn {
  std::string label;
  std::optional<Span> speech;    // the user's speech as found; nullopt: not found
  bool overAgent = false;        // the agent was audible when the user started
  int speechStarts = 0;          // detector starts inside the utterance
  int earlyEnds = 0;             // speech ends the detector reported before the utterance was over
  bool caught = false;
  bool split = false;
  std::optional<double> stopMs;  // over the agent: speech start to the agent's audio stopping, caught or not
  std::optional<double> answerMs;  // end of the user's speech to the agent's next audio
  // Noise: not counted as a barge-in; resumed when the console said the agent carried on ("RESUMED"),
  // no "INTERRUPTED" came before the next utterance, and the agent was audible again.
  bool noise = false;
  bool resumed = false;
};

struct BargeInFigures {
  Room room;
  std::string aec;
  std::string voice;  // who said the utterances: "synthetic" (espeak-ng) or "recorded" (people)
  std::vector<BargeInTurn> turns;
  int overAgent = 0;  // utterances that began while the agent was audible: the ones that count
  int caught = 0;
  int split = 0;
  int noises = 0;        // noise utterances (not barge-ins)
  int noiseResumed = 0;  // of those, the ones the agent dismissed and carried on over
  std::vector<double> stops;    // stop time of each caught utterance, in order
  std::optional<Summary> stop;  // over caught utterances
  std::vector<ConsoleTimes::SpeechStart> falseStarts;  // speech starts outside every utterance
  double agentSpeechMs = 0;
  CancellerReport canceller;
  std::vector<std::string> problems;
};

BargeInFigures MeasureBargeIns(const BargeInInput& in);

}  // namespace report
