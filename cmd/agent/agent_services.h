// Builds the service adapters the settings choose: transcription, language model and speech synthesis, each
// pointed at its configured host.
#pragma once

#include <memory>

#include "cmd/agent/agent_settings.h"
#include "pkg/orchestrator/types.h"

namespace agent {

struct AgentServices {
  std::shared_ptr<orchestrator::STTProvider> stt;
  std::shared_ptr<orchestrator::LLMProvider> llm;
  std::shared_ptr<orchestrator::TTSProvider> tts;
};

// Transcription and language model, with the transcription's sample rate set to the device's.
AgentServices BuildProviders(const AgentSettings& s);
// The speech-synthesis client TTS_PROVIDER chose, speaking at the device's rate.
std::shared_ptr<orchestrator::TTSProvider> BuildSynthesis(const AgentSettings& s);

}  // namespace agent
