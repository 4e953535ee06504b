#include "pkg/orchestrator/debug_line.h"

#include <cstdio>

namespace orchestrator {

void EmitDebugLine(Logger* logger, const std::string& printed, const std::string& message, const LogFields& fields) {
  if (auto* sink = dynamic_cast<DebugLineSink*>(logger)) {
    sink->DebugLine(message, fields);
    return;
  }
  std::fwrite(printed.data(), 1, printed.size(), stdout);
  std::fflush(stdout);
}

}  // namespace orchestrator
