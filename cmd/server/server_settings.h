// The voice server's own settings, read from the environment beside the agent's (the services, keys,
// language and first speaker are the agent's: pkg/app/agent_settings.h).
//
// Free functions without state; safe from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/app/agent_settings.h"
#include "pkg/platform/clock.h"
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
  // From the upgrade to the "start" message; a connection that says nothing for this long is closed.
  std::chrono::seconds startTimeout{5};           // AGENT_SERVER_START_TIMEOUT_S
  // How far a client's audio may run ahead of real time (network catch-up after a stall); beyond it the
  // conversation is closed.
  std::chrono::seconds audioAhead{5};             // AGENT_SERVER_AUDIO_AHEAD_S
  // The longest the user may speak without a pause: the stream keeps an utterance whole for its
  // transcription, so this bounds what one conversation holds of it.
  std::chrono::seconds maxUtterance{120};         // AGENT_SERVER_MAX_UTTERANCE_S
  // Audio and events a client has not taken yet; beyond this the client is too slow and is dropped.
  size_t maxSendBacklogBytes = 4 * 1024 * 1024;   // AGENT_SERVER_SEND_BACKLOG_BYTES
  std::string webDir;                             // AGENT_SERVER_WEB_DIR; empty: the built-in default
  // TWILIO_AUTH_TOKEN: the key of the signatures on Twilio's requests (docs/telephony.md). Empty: the
  // telephony endpoints are off. AGENT_PUBLIC_URL ("https://voice.example.org", required with it): the
  // address Twilio reaches the server at, which its signatures cover.
  std::string twilioAuthToken;
  std::string publicURL;
  int ioThreads = 2;                              // AGENT_SERVER_IO_THREADS
  // AGENT_SERVER_LOG: "info" logs one line per conversation event, "debug" adds the library's diagnostic
  // lines, "transcripts" adds what was said and answered to them. Only "transcripts" logs anyone's words.
  enum class LogLevel { kInfo, kDebug, kTranscripts };
  LogLevel logLevel = LogLevel::kInfo;

  // Not from the environment.
  // The clock every conversation's time rules read (pacing, start and idle limits) and its stream runs on.
  std::shared_ptr<const platform::Clock> clock = platform::SystemClock();
  // Where the log's lines go (without their newline); null: standard output.
  std::function<void(const std::string&)> logSink;
};

// Reads and checks the server's variables. Error texts are the exact message to log; the token is never
// part of one.
platform::Result<ServerSettings> ReadServerSettings(const agent::Getenv& getenv);

// Whether `host` names the loopback interface: "localhost", an IPv4 address of 127/8 in dotted decimal
// ("127.0.0.1"), "::1" or "[::1]". Exact: "127.0.0.1.example" and "127.example" are other machines' names.
bool IsLoopbackHost(std::string_view host);

// The same for a Host header's value: a loopback name with an optional ":port".
bool IsLoopbackHostHeader(std::string_view host);

}  // namespace voiceserver
