// The rehearsal's picture: one self-contained HTML page (inline SVG and CSS, no script, no outside files)
// that draws every run on one time axis, so that a false start, a late barge-in or a reply cut short shows
// at a glance. Per run, top to bottom:
//  - the levels (RMS of each 10 ms period, in dBFS): the user's scripted speech, marked with its text; the
//    echo and noise the room added at the microphone; what the stream heard after the echo canceller (the
//    echo it removed is the difference); the speaker;
//  - the detector's view: from each speech start the console reported to the speech end that followed,
//    green when it lies on the user's speech, red when nothing the user said explains it (the agent's echo
//    taken for speech);
//  - the conversation's events from the console (transcripts, replies, interruptions, resumes, tool calls,
//    errors) as labelled marks, with the whole line as the mark's tooltip;
//  - each turn's stop time (the user's speech start to the agent's audio stopping) and response gap (end of
//    the user's speech to the answer's first audio) as brackets, with the latency line's figures beside the
//    gap.
// Below the pictures, the report's tables as the text report prints them.
//
// Every mark carries its time in seconds in a data-t attribute (and its kind in data-kind), so that tools
// and tests can read the page back. The page is well-formed XML.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/report/audio_spans.h"
#include "tools/report/rehearsal_logs.h"
#include "tools/report/rehearsal_report.h"
#include "tools/report/room_figures.h"

namespace report {

struct TimelineUtterance {
  Span span;  // samples of the microphone file
  std::string text;
};

struct TimelineBracket {
  enum class Kind { kStop, kGap };
  Kind kind = Kind::kGap;
  double fromSec = 0;
  double toSec = 0;
  std::string label;  // e.g. "gap 612 ms"
  std::string note;   // beside the label, e.g. the latency line's figures
  bool late = false;  // over its goal: drawn in red
};

struct TimelineRun {
  std::string id;     // an anchor name, e.g. "conversation" or "echo-g0.6-rt300"
  std::string title;  // e.g. "Conversation: gain 0.6, RT60 300 ms, canceller webrtc"
  std::vector<int16_t> microphone;  // the user's speech as written; may be empty
  // What the room added at the microphone (echo and noise), and what the stream heard: the user's speech with
  // the room, through the canceller when one ran (see room_replay.h). Lanes left out when empty.
  std::vector<int16_t> echo;
  std::vector<int16_t> heard;
  bool heardCancelled = false;
  std::vector<int16_t> speaker;
  std::vector<TimelineUtterance> utterances;
  std::vector<TimedLine> console;
  std::vector<TimelineBracket> brackets;
};

// A stop time over this is drawn as late: the time a person waits for the agent to yield.
constexpr double kLateStopMs = 300;

// The runs of a rehearsal, drawn from what they left behind and what the report measured.
TimelineRun ConversationTimeline(const std::string& id, const std::string& title, const ConversationInput& in,
                                 const ConversationFigures& figures);
TimelineRun EchoTimeline(const std::string& id, const std::string& title, const std::vector<int16_t>& speaker,
                         const std::vector<TimedLine>& console);
TimelineRun BargeInTimeline(const std::string& id, const std::string& title, const BargeInInput& in,
                            const BargeInFigures& figures);

// The page: every run on the same scale, then `reportText` (the text report) below.
std::string TimelineHTML(const std::vector<TimelineRun>& runs, const std::string& reportText);

// Pixels per second of the page's time axes, and where time 0 lies on each run's picture.
constexpr double kTimelinePxPerSec = 40;
constexpr double kTimelineLeftPx = 120;

}  // namespace report
