// What each conversation is built from: the voice agent's configuration and services.
//
// The transcription and model clients are shared by every conversation (they hold no per-conversation
// state); the speech-synthesis client carries one synthesis at a time and is interrupted through Abort, so
// each conversation has its own, as it has its own orchestrator (language and first speaker are the
// client's choice), session and stream. Thread-safe: conversations are opened from I/O threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cmd/server/protocol.h"
#include "pkg/app/agent_services.h"
#include "pkg/app/agent_settings.h"
#include "pkg/orchestrator/orchestrator.h"
#include "pkg/orchestrator/session.h"

namespace voiceserver {

struct ConversationParts {
  orchestrator::OrchestratorPtr orch;
  orchestrator::SessionPtr session;
};

class Backend {
 public:
  // A warm-up of the services' connections that fails is told to `warmUpProblem` when given.
  explicit Backend(agent::AgentSettings settings, std::function<void(const std::string&)> warmUpProblem = nullptr);
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // An orchestrator and a session with the agent's prompt and tools, in the request's language and with
  // its first speaker (the settings' where the request leaves them out). The library's messages and
  // diagnostic lines go to `logger`, never to standard output.
  ConversationParts NewConversation(const StartRequest& start, const std::string& sessionID,
                                    std::shared_ptr<orchestrator::Logger> logger) const;
  // The service keys in use, which no client may ever be sent.
  std::vector<std::string> Secrets() const;

  const agent::AgentSettings& Settings() const { return settings_; }

 private:
  const agent::AgentSettings settings_;
  const agent::AgentServices shared_;  // stt and llm; tts is built per conversation
};

}  // namespace voiceserver
