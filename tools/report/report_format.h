// A rehearsal's report as a whole: what it measured, as a person reads it (tables) and as JSON for tools.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/report/rehearsal_logs.h"
#include "tools/report/rehearsal_report.h"
#include "tools/report/room.h"
#include "tools/report/room_figures.h"

namespace report {

struct Report {
  std::optional<ConversationFigures> conversation;
  Room conversationRoom;
  std::string conversationAec;  // the canceller the conversation asked for; "" for the agent's default
  CancellerReport conversationCanceller;
  // Rooms in order; a room measured with several cancellers has its runs next to each other, so the table
  // shows them one under the other.
  std::vector<EchoFigures> echo;
  std::vector<BargeInFigures> bargeIns;
  std::vector<std::string> notes;  // about the runs as a whole (a device that fell behind)
  // The conversation again with stand-ins that take real services' time, its answers spoken once the
  // model has written them and then while it writes them.
  struct WritingComparison {
    ConversationFigures once;
    ConversationFigures whileWriting;
    // Spoken while written, the answers started at the user's pauses (AGENT_PREEMPTIVE=1).
    std::optional<ConversationFigures> preemptive;
    // The same with live transcription.
    std::optional<ConversationFigures> preemptiveLive;
  };
  std::optional<WritingComparison> writing;
};

std::string FormatReport(const Report& report);
std::string ReportJSON(const Report& report);

// What a table calls the canceller of a run: the one the agent said it used, else the one asked for, else
// "default".
std::string CancellerName(const std::string& requested, const CancellerReport& said);

}  // namespace report
