#include "cmd/server/backend.h"

#include <ctime>

#include "pkg/orchestrator/vad.h"

namespace voiceserver {

Backend::Backend(agent::AgentSettings settings)
    : settings_(std::move(settings)), shared_(agent::BuildProviders(settings_)) {}

ConversationParts Backend::NewConversation(const StartRequest& start, const std::string& sessionID) const {
  orchestrator::Config config = settings_.config;
  if (!start.language.empty()) config.Language = orchestrator::Language(start.language);
  if (!start.firstSpeaker.empty()) config.FirstSpeaker = orchestrator::FirstSpeaker(start.firstSpeaker);
  // The detector as the voice agent tunes it.
  auto vad = orchestrator::NewRMSVAD(config.BargeInVADThreshold, std::chrono::milliseconds(250));
  vad->SetMinConfirmed(2);
  auto orch = orchestrator::NewWithVAD(shared_.stt, shared_.llm, agent::BuildSynthesis(settings_), vad, config);
  orch->RegisterTool("get_time", [](const std::string&) -> platform::Result<std::string> {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return agent::GetTimeAnswer(local);
  });
  auto session = orch->NewSessionWithDefaults(sessionID);
  session->SetTools({agent::GetTimeTool()});
  orch->SetSystemPrompt(*session, agent::SystemPrompt(config.Language.str()));
  return {orch, session};
}

}  // namespace voiceserver
