// Builds the service adapters the settings choose: transcription, language model and speech synthesis, each
// pointed at its configured host. Shared by the voice agent and the voice server.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/app/agent_settings.h"
#include "pkg/orchestrator/types.h"
#include "pkg/platform/http_client.h"

namespace agent {

// The rate of the programs' audio: the agent's sound card, the server's streams, every service's audio.
inline constexpr int kDeviceSampleRate = 44100;

struct AgentServices {
  std::shared_ptr<orchestrator::STTProvider> stt;
  std::shared_ptr<orchestrator::LLMProvider> llm;
  std::shared_ptr<orchestrator::TTSProvider> tts;
  // Keeps a connection to the transcription and model hosts open, so that no turn waits for DNS, TCP or
  // TLS: opened at start-up and again in the background after a request dropped one (a thrown-away
  // preemptive request, a barge-in). Live transcription is not among them: its socket opens when the user
  // starts speaking, and the utterance's end does not wait for it. Joined when the last copy goes; empty
  // with AGENT_WARM_CONNECTIONS=0.
  std::shared_ptr<platform::ConnectionWarmer> warmer;
};

// Transcription and language model, with the transcription's sample rate set to the device's, and their
// connections warmed (the warm-ups start before this returns and run in the background). A warm-up that
// fails goes to `debug` when given, else nowhere: the turn then connects by itself.
AgentServices BuildProviders(const AgentSettings& s, std::function<void(const std::string&)> debug = nullptr);
// The speech-synthesis client TTS_PROVIDER chose, speaking at the device's rate.
std::shared_ptr<orchestrator::TTSProvider> BuildSynthesis(const AgentSettings& s);

// One named service's adapter as the agent would build it had it been chosen (its host, its model, the
// device's rate); the chosen service also gets the AGENT_*_MODEL and live-transcription settings. Names as
// TranscriptionService / ModelService give them; voices as TTS_PROVIDER.
std::shared_ptr<orchestrator::STTProvider> BuildTranscription(const AgentSettings& s, const std::string& service);
std::shared_ptr<orchestrator::LLMProvider> BuildLanguageModel(const AgentSettings& s, const std::string& service);
std::shared_ptr<orchestrator::TTSProvider> BuildVoice(const AgentSettings& s, const std::string& service);

}  // namespace agent
