// Builds the service adapters the settings choose: transcription, language model and speech synthesis, each
// pointed at its configured host. Shared by the voice agent and the voice server.
#pragma once

#include <memory>

#include "pkg/app/agent_settings.h"
#include "pkg/orchestrator/types.h"

namespace agent {

// The rate of the programs' audio: the agent's sound card, the server's streams, every service's audio.
inline constexpr int kDeviceSampleRate = 44100;

struct AgentServices {
  std::shared_ptr<orchestrator::STTProvider> stt;
  std::shared_ptr<orchestrator::LLMProvider> llm;
  std::shared_ptr<orchestrator::TTSProvider> tts;
};

// Transcription and language model, with the transcription's sample rate set to the device's.
AgentServices BuildProviders(const AgentSettings& s);
// The speech-synthesis client TTS_PROVIDER chose, speaking at the device's rate.
std::shared_ptr<orchestrator::TTSProvider> BuildSynthesis(const AgentSettings& s);

// One named service's adapter as the agent would build it had it been chosen (its host, its model, the
// device's rate); the chosen service also gets the AGENT_*_MODEL and live-transcription settings. Names as
// TranscriptionService / ModelService give them; voices as TTS_PROVIDER.
std::shared_ptr<orchestrator::STTProvider> BuildTranscription(const AgentSettings& s, const std::string& service);
std::shared_ptr<orchestrator::LLMProvider> BuildLanguageModel(const AgentSettings& s, const std::string& service);
std::shared_ptr<orchestrator::TTSProvider> BuildVoice(const AgentSettings& s, const std::string& service);

}  // namespace agent
