#include "cmd/server/backend.h"

#include <ctime>

#include "pkg/orchestrator/vad.h"

namespace voiceserver {

Backend::Backend(agent::AgentSettings settings, std::function<void(const std::string&)> warmUpProblem)
    : settings_(std::move(settings)), shared_(agent::BuildProviders(settings_, std::move(warmUpProblem))) {}

ConversationParts Backend::NewConversation(const StartRequest& start, const std::string& sessionID,
                                           std::shared_ptr<orchestrator::Logger> logger) const {
  orchestrator::Config config = settings_.config;
  if (!start.language.empty()) config.Language = orchestrator::Language(start.language);
  if (!start.firstSpeaker.empty()) config.FirstSpeaker = orchestrator::FirstSpeaker(start.firstSpeaker);
  // The detector as the voice agent tunes it.
  auto vad = orchestrator::NewRMSVAD(config.BargeInVADThreshold, std::chrono::milliseconds(250));
  vad->SetMinConfirmed(2);
  // As the voice agent builds it (NewWithVAD), with the conversation's logger.
  auto orch = orchestrator::NewWithAllLayers(shared_.stt, shared_.llm, agent::BuildSynthesis(settings_), vad,
                                             orchestrator::NewMockProsodyAnalyzer(0.5), config, std::move(logger));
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

namespace voiceserver {

std::vector<std::string> Backend::Secrets() const {
  std::vector<std::string> keys;
  for (const std::string* k : {&settings_.tembrixKey, &settings_.groqKey, &settings_.openaiKey, &settings_.anthropicKey,
                               &settings_.googleKey, &settings_.deepgramKey, &settings_.assemblyaiKey,
                               &settings_.cartesiaKey}) {
    if (!k->empty()) keys.push_back(*k);
  }
  return keys;
}

}  // namespace voiceserver
