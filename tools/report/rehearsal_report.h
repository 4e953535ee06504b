// The measurements of a rehearsal, computed from what it left behind: the microphone and speaker files of
// the agent's file device (aligned sample for sample: period k of both was handled in the same callback),
// the agent's console and the stand-ins' request log.
//
// Conversation figures, per user utterance:
//  - response gap: end of the user's speech in the microphone file to the first audible sample of the answer
//    in the speaker file; for a noise word, to the agent's audio coming back;
//  - the engine's share of that gap: what the engine adds on the turn's critical path. Without preemptive
//    answers the path is the 400 ms the design fixes (250 ms hang-over of the detector, 150 ms hold before
//    transcription), then the stand-ins' own time for the turn (the transcription, the model answer, and the
//    synthesis up to its first playable audio, from their log). With them, an answer released from a
//    pause (its transcription started before the detector's speech end: the latency line's user→stt, from
//    that end to the transcript, is shorter than the transcription took) had two paths side by side, the
//    confirmation's 400 ms and the pause (preemptivePauseMs) followed by the stand-ins' time; the longer is
//    the critical one. Transcribed live, the confirmation is the hang-over and the service's flush (its
//    final's time in the log), and the pause is followed by the model and the synthesis only; a released
//    answer is told by its model request having started before that final. Requests the agent threw away
//    (cut off) and transcriptions of part of an utterance are left out of the stand-ins' time;
//  - preemptive answers thrown away (the agent's "[DEBUG] Preemptive answer thrown away" lines), per turn;
//  - stop time, when the user starts over the agent: speech start to the agent's audio stopping;
//  - the console's latency line of the turn, beside the measured figures;
//  - whether it stayed in step: every utterance heard once (one speech end, so one transcription) after it
//    began and before the next one began (the stand-ins answer in order, so one extra or missing
//    transcription shifts every answer after it), and every one answered.
// The whole report also holds the room runs' figures (tools/report/room_figures.h).
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/report/audio_spans.h"
#include "tools/report/rehearsal_logs.h"
#include "tools/report/room.h"
#include "tools/report/room_figures.h"

namespace report {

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
  std::vector<TimedLine> timedConsole;  // the same lines with device times; empty: the step is not checked
  std::string standinLog;
  // The pause after which the agent starts an answer preemptively; nullopt: it does not.
  std::optional<double> preemptivePauseMs;
  // Transcribed live: the transcript comes the service's flush time after the detector's speech end, with no
  // hold, and a preemptive answer starts from the partial text, before the stream ends.
  bool liveTranscription = false;
};

struct TurnFigures {
  std::string label;
  UtteranceKind kind = UtteranceKind::kQuestion;
  std::optional<Span> speech;        // the user's speech as found; nullopt: not found
  bool overAgent = false;            // the agent was audible when the user started
  std::optional<double> stopMs;      // over the agent: speech start to the agent's audio stopping
  std::optional<double> gapMs;       // end of speech to the answer (question) or the agent resuming (noise)
  std::optional<double> standinMs;   // the stand-ins' time inside the gap
  // The model's part of it: its whole answer, or up to the text of the first synthesis when the agent
  // speaks while the model writes.
  std::optional<double> modelMs;
  std::optional<double> synthesisMs;  // the synthesis's part: to its first playable audio
  bool released = false;              // answered from a preemptive start
  std::optional<double> engineMs;     // gapMs less the critical path's fixed and stand-in times
  std::optional<LatencyLine> latency;  // questions: the console's line for this turn
};

struct ConversationFigures {
  std::vector<TurnFigures> turns;
  std::optional<Summary> gap;     // over answered questions
  std::optional<Summary> engine;  // over answered questions with stand-in times
  std::optional<Summary> model;   // the model's part of the gap, over the same turns
  std::optional<Summary> synthesis;  // the synthesis's part, over the same turns
  std::optional<double> thrownAwayPerTurn;  // preemptive answers thrown away per question heard
  std::optional<Summary> stop;    // over utterances that started over the agent
  double agentSpeechMs = 0;
  ConsoleSummary console;
  std::optional<bool> inStep;         // nullopt: no stamped console to tell
  std::vector<std::string> problems;  // what could not be measured, and why
};

ConversationFigures MeasureConversation(const ConversationInput& in);

}  // namespace report
