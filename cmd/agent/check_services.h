// `agent --check-services` (and `make check-services`): one small real request to each service that has a
// key, built exactly as the agent builds it (its host setting, its model, its request shape), so a retired
// model, a refused key or a changed protocol shows up before a conversation does.
//
// Per service: half a second of silence transcribed, a one-word completion (the agent's tool offered, as in
// every turn), a one-word synthesis. One line each: "ok" with the time taken, or the service's own error,
// clipped, with every key masked; a service without a key is skipped with a line saying so.
//
// Runs the checks one after another on the caller's thread; each is bounded by CheckOptions::timeout.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/app/agent_settings.h"
#include "pkg/platform/clock.h"

namespace agent {

struct CheckOptions {
  // The longest a single check may take.
  platform::Duration timeout = std::chrono::seconds(30);
  // Times each check; null: the system clock.
  std::shared_ptr<const platform::Clock> clock;
};

struct CheckCounts {
  int checked = 0;  // services with a key, asked
  int failed = 0;   // of those, the ones that did not answer as they should
};

// Prints one line per service through `printLine` (no line feed) and returns the counts.
CheckCounts CheckServices(const AgentSettings& s, const std::function<void(const std::string&)>& printLine,
                  const CheckOptions& options = {});

}  // namespace agent
