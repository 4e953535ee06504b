// The measurements of a rehearsal, computed from what it left behind: the microphone and speaker files of
// the agent's file device (aligned sample for sample: period k of both was handled in the same callback),
// the agent's console and the stand-ins' request log.
//
// Conversation figures, per user utterance:
//  - response gap: end of the user's speech in the microphone file to the first audible sample of the answer
//    in the speaker file; for a noise word, to the agent's audio coming back;
//  - the engine's share of that gap: the gap less the 400 ms the design fixes (250 ms hang-over of the
//    detector, 150 ms hold before transcription) and less the stand-ins' own time for the turn (the
//    transcription, the model answer, and the synthesis up to its first playable audio, from their log);
//  - stop time, when the user starts over the agent: speech start to the agent's audio stopping;
//  - the console's latency line of the turn, beside the measured figures.
// Echo figures: false speech starts and false interruptions per minute of agent speech in runs without user
// speech.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/report/audio_spans.h"
#include "tools/report/rehearsal_logs.h"

namespace report {

constexpr double kHangoverMs = 250;
constexpr double kHoldMs = 150;
constexpr double kFixedMs = kHangoverMs + kHoldMs;
constexpr double kEngineLimitMs = 80;

enum class UtteranceKind {
  kQuestion,  // the agent answers it
  kNoise,     // the agent ignores it and carries on with what it was saying
};

// An utterance the rehearsal put into the microphone file.
struct PlannedUtterance {
  std::string label;
  UtteranceKind kind = UtteranceKind::kQuestion;
  Span placed;  // where its synthesized audio was put, leading and trailing silence included
};

struct ConversationInput {
  std::vector<int16_t> microphone;
  std::vector<int16_t> speaker;
  std::vector<PlannedUtterance> plan;  // in time order
  std::string console;                 // the agent's standard output
  std::string standinLog;
};

struct TurnFigures {
  std::string label;
  UtteranceKind kind = UtteranceKind::kQuestion;
  std::optional<Span> speech;        // the user's speech as found; nullopt: not found
  bool overAgent = false;            // the agent was audible when the user started
  std::optional<double> stopMs;      // over the agent: speech start to the agent's audio stopping
  std::optional<double> gapMs;       // end of speech to the answer (question) or the agent resuming (noise)
  std::optional<double> standinMs;   // the stand-ins' time inside the gap
  std::optional<double> engineMs;    // gapMs - kFixedMs - standinMs
  std::optional<LatencyLine> latency;  // questions: the console's line for this turn
};

struct Summary {
  size_t count = 0;
  double median = 0;
  double worst = 0;
};

struct ConversationFigures {
  std::vector<TurnFigures> turns;
  std::optional<Summary> gap;     // over answered questions
  std::optional<Summary> engine;  // over answered questions with stand-in times
  std::optional<Summary> stop;    // over utterances that started over the agent
  double agentSpeechMs = 0;
  ConsoleSummary console;
  std::vector<std::string> problems;  // what could not be measured, and why
};

ConversationFigures MeasureConversation(const ConversationInput& in);

struct EchoFigures {
  double gain = 0;
  double agentSpeechMs = 0;
  int falseStarts = 0;  // speech starts reported with no user speech at all
  // False starts taken as a turn of the user's: the agent's reply is cut off, by an interruption or, when
  // its synthesis had already ended, by the console dropping the audio still queued.
  int falseInterruptions = 0;
  int interruptedLines = 0;  // of those, the ones the console reported as "INTERRUPTED"
  double StartsPerMinute() const;
  double InterruptionsPerMinute() const;
};

// A run with an empty microphone: every speech start and every interruption the console reports is false.
EchoFigures MeasureEcho(double gain, const std::vector<int16_t>& speaker, const std::string& console);

// Median (the mean of the middle two for an even count) and maximum; nullopt for no values.
std::optional<Summary> Summarize(std::vector<double> values);

// The report as a person reads it, and as JSON for tools.
std::string FormatReport(const ConversationFigures& conversation, const std::vector<EchoFigures>& echo);
std::string ReportJSON(const ConversationFigures& conversation, const std::vector<EchoFigures>& echo);

}  // namespace report
