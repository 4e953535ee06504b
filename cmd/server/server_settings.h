// The voice server's own settings, read from the environment beside the agent's (the services, keys,
// language and first speaker are the agent's: cmd/agent/agent_settings.h).
//
// Free functions without state; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cmd/agent/agent_settings.h"
#include "pkg/platform/error.h"

namespace voiceserver {

struct ServerSettings {
  std::string host = "127.0.0.1";  // AGENT_SERVER_ADDR, "host:port"
  uint16_t port = 8080;
  // AGENT_SERVER_TOKEN: required (as "?token=") to open a conversation. Empty: no token, and then the server
  // may only listen on a loopback address.
  std::string token;
  // AGENT_SERVER_ORIGINS: comma-separated origins ("https://example.org") a browser page may open
  // conversations from, besides the server's own; "*" allows any.
  std::vector<std::string> origins;
  size_t maxConversations = 32;                   // AGENT_SERVER_MAX_CONVERSATIONS
  size_t maxMessageBytes = 64 * 1024;             // AGENT_SERVER_MAX_MESSAGE_BYTES
  std::chrono::seconds maxConversation{1800};     // AGENT_SERVER_MAX_CONVERSATION_S
  std::chrono::seconds idle{30};                  // AGENT_SERVER_IDLE_S
  std::chrono::seconds drain{30};                 // AGENT_SERVER_DRAIN_S
  // Audio and events a client has not taken yet; beyond this the client is too slow and is dropped.
  size_t maxSendBacklogBytes = 4 * 1024 * 1024;   // AGENT_SERVER_SEND_BACKLOG_BYTES
  std::string webDir;                             // AGENT_SERVER_WEB_DIR; empty: the built-in default
  int ioThreads = 2;                              // AGENT_SERVER_IO_THREADS
};

// Reads and checks the server's variables. Error texts are the exact message to log; the token is never
// part of one.
platform::Result<ServerSettings> ReadServerSettings(const agent::Getenv& getenv);

// Whether `host` names the loopback interface: "127.x.y.z", "::1" or "localhost".
bool IsLoopbackHost(const std::string& host);

}  // namespace voiceserver
