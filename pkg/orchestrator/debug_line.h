// The stream's diagnostic lines for a person ("[DEBUG] STT Result: ..." and the like). By default they
// are printed to standard output, where the voice agent's console shows them. A host that wants them
// elsewhere gives the orchestrator a Logger that also implements DebugLineSink: the lines then go to it
// instead, as a message and its facts.
#pragma once

#include <string>

#include "pkg/orchestrator/types.h"

namespace orchestrator {

class DebugLineSink {
 public:
  virtual ~DebugLineSink() = default;
  // What happened (`message`, e.g. "STT Result") and its facts as alternating keys and values. What
  // someone said is only ever under the key "transcript" (the user's words) or "answer" (the model's raw
  // answer), so a host can log the rest without it. Called from the stream's tasks, several at once.
  virtual void DebugLine(const std::string& message, const LogFields& fields) = 0;
};

// Hands `message` and `fields` to `logger` when it is a DebugLineSink; otherwise writes `printed` (the
// whole line, its terminal sequences and newline included) to standard output and flushes it.
void EmitDebugLine(Logger* logger, const std::string& printed, const std::string& message, const LogFields& fields);

}  // namespace orchestrator
