// The voice server: conversations with the voice agent over WebSockets, and the browser page that holds
// one (see docs/protocol.md and docs/deploy.md).
//
// Start-up reads the environment (and a .env file) exactly as the voice agent does, plus the server's own
// AGENT_SERVER_* settings, builds the shared services and serves until SIGINT or SIGTERM. Then it stops
// opening conversations, lets the open ones finish within AGENT_SERVER_DRAIN_S seconds, closes the rest and
// exits.
#include <signal.h>

#include <cstdio>

#include "cmd/server/server.h"
#include "cmd/server/server_settings.h"
#include "pkg/app/agent_settings.h"
#include "pkg/app/console_out.h"
#include "pkg/app/startup.h"
#include "pkg/platform/http_client.h"

int main() {
  agent::LoadDotEnvOrSay(/*noteMissing=*/false);
  // Taken at the end of start-up; blocked before any thread exists so that every thread inherits the mask.
  const sigset_t signals = agent::BlockStopSignals();
  // A client that vanishes mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);

  auto agentSettings = agent::ReadSettings(agent::ProcessGetenv);
  if (!agentSettings.ok()) {
    agent::LogMessage(agentSettings.error().Message());
    return 1;
  }
  auto settings = voiceserver::ReadServerSettings(agent::ProcessGetenv);
  if (!settings.ok()) {
    agent::LogMessage(settings.error().Message());
    return 1;
  }
  platform::DefaultHttpClient();  // the HTTP library's global set-up, before any other thread runs
  const agent::AgentSettings& a = *agentSettings;
  // Before the server's log exists: a warm-up's problem (an unreachable service, a refused key) goes to
  // standard error with the other start-up messages.
  auto backend = std::make_shared<voiceserver::Backend>(a, [](const std::string& problem) { agent::LogMessage(problem); });
  const std::string webDir = settings->webDir.empty() ? voiceserver::DefaultWebDir() : settings->webDir;
  auto server = voiceserver::VoiceServer::Start(*settings, backend, webDir);
  if (!server.ok()) {
    agent::LogMessage("Error: " + server.error().Message());
    return 1;
  }
  std::string host = settings->host.find(':') != std::string::npos ? "[" + settings->host + "]" : settings->host;
  std::printf("Configured: STT=%s | LLM=%s | TTS=%s | Language: %s | First speaker: %s\n",
              a.sttProvider.c_str(), a.llmProvider.c_str(), agent::SynthesisName(a.ttsProvider).c_str(),
              a.config.Language.str().c_str(),
              a.config.FirstSpeaker.str().c_str());
  std::printf("Voice server listening on http://%s:%u/ (%s, at most %zu conversations)\n", host.c_str(),
              static_cast<unsigned>((*server)->Port()),
              settings->token.empty() ? "no token: this machine only" : "token required",
              settings->maxConversations);
  std::fflush(stdout);

  const int sig = agent::WaitForStopSignal(signals);
  std::printf("Shutting down (signal=%s): no new conversations, %zu open, waiting up to %lld s...\n",
              agent::StopSignalName(sig), (*server)->Open(),
              static_cast<long long>(settings->drain.count()));
  std::fflush(stdout);
  (*server)->Shutdown(settings->drain);
  std::printf("Stopped.\n");
  return 0;
}
