// The stream's diagnostic lines for a person ("[DEBUG] STT Result: ..." and the like). The library never
// writes them anywhere itself: a host that wants them gives the orchestrator a Logger that also implements
// DebugLineSink (the voice agent prints them on its console, the voice server logs them at debug level),
// and without one they are dropped.
#pragma once

#include <string>

#include "pkg/orchestrator/types.h"

namespace orchestrator {

class DebugLineSink {
 public:
  virtual ~DebugLineSink() = default;
  // What happened (`message`, e.g. "STT Result") and its facts as alternating keys and values. What
  // someone said is only ever under the key "transcript" (the user's words) or "answer" (the model's raw
  // answer), so a host can log the rest without it. `printed` is the whole line as a terminal shows it
  // (its escape sequences and newline included; the voice agent writes it as it is). Called from the
  // stream's tasks, several at once.
  virtual void DebugLine(const std::string& message, const LogFields& fields, const std::string& printed) = 0;
};

// Hands the line to `logger` when it is a DebugLineSink; otherwise does nothing.
void EmitDebugLine(Logger* logger, const std::string& printed, const std::string& message, const LogFields& fields);

}  // namespace orchestrator
