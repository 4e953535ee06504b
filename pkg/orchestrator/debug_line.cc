#include "pkg/orchestrator/debug_line.h"

namespace orchestrator {

void EmitDebugLine(Logger* logger, const std::string& printed, const std::string& message, const LogFields& fields) {
  if (auto* sink = dynamic_cast<DebugLineSink*>(logger)) sink->DebugLine(message, fields, printed);
}

}  // namespace orchestrator
