// The agent's two output channels: status lines on standard output, each overwriting the current terminal
// line, and log messages on standard error with the local date and time in front. Both write each line with
// one call and flush it, so lines from different threads never interleave. Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "pkg/orchestrator/debug_line.h"
#include "pkg/orchestrator/types.h"

namespace agent {

// Where status lines go: standard output in the agent, a recorder in tests. Receives the text only.
using LineSink = std::function<void(const std::string& text)>;

// Writes "\r" ESC "[K" text "\n" to standard output.
void PrintStatusLine(const std::string& text);

// Writes "YYYY/MM/DD HH:MM:SS " text "\n" to standard error (local time).
void LogMessage(const std::string& text);

// The log prefix for the current local time, "YYYY/MM/DD HH:MM:SS ".
std::string LogPrefix();

// The voice agent's orchestrator logger: the library's diagnostic lines printed on standard output as the
// library formats them (each with one write, then flushed); its other messages dropped.
class ConsoleDebugLines final : public orchestrator::Logger, public orchestrator::DebugLineSink {
 public:
  void Debug(const std::string&, const orchestrator::LogFields&) override {}
  void Error(const std::string&, const orchestrator::LogFields&) override {}
  void Info(const std::string&, const orchestrator::LogFields&) override {}
  void Warn(const std::string&, const orchestrator::LogFields&) override {}
  void DebugLine(const std::string& message, const orchestrator::LogFields& fields,
                 const std::string& printed) override;
};

}  // namespace agent
