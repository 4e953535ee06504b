#include "pkg/app/agent_services.h"

#include "pkg/providers/common/warm_up.h"
#include "pkg/providers/llm/anthropic.h"
#include "pkg/providers/llm/google.h"
#include "pkg/providers/llm/groq.h"
#include "pkg/providers/llm/openai.h"
#include "pkg/providers/stt/assemblyai.h"
#include "pkg/providers/stt/assemblyai_live.h"
#include "pkg/providers/stt/deepgram.h"
#include "pkg/providers/stt/deepgram_live.h"
#include "pkg/providers/stt/groq.h"
#include "pkg/providers/stt/openai.h"
#include "pkg/providers/tts/cartesia.h"
#include "pkg/providers/tts/deepgram.h"
#include "pkg/providers/tts/espeak.h"
#include "pkg/providers/tts/openai.h"
#include "pkg/providers/tts/tembrix.h"

namespace agent {

namespace {

// The host and key of a service the agent reaches over HTTP, as the adapters are built with them below.
struct HttpServiceAccess {
  std::string baseURL, key;
};

HttpServiceAccess transcriptionAccess(const AgentSettings& s, const std::string& service) {
  if (service == "openai") return {s.urls.openai, s.openaiKey};
  if (service == "deepgram") return {s.urls.deepgram, s.deepgramKey};
  if (service == "assemblyai") return {s.urls.assemblyai, s.assemblyaiKey};
  return {s.urls.groq, s.groqKey};
}

HttpServiceAccess modelAccess(const AgentSettings& s, const std::string& service) {
  if (service == "google") return {s.urls.gemini, s.googleKey};
  if (service == "openai") return {s.urls.openai, s.openaiKey};
  if (service == "anthropic") return {s.urls.anthropic, s.anthropicKey};
  return {s.urls.groq, s.groqKey};
}

}  // namespace

AgentServices BuildProviders(const AgentSettings& s, std::function<void(const std::string&)> debug) {
  AgentServices out;
  const std::string transcription = TranscriptionService(s);
  const std::string model = ModelService(s);
  out.stt = BuildTranscription(s, transcription);
  out.llm = BuildLanguageModel(s, model);

  if (!s.warmConnections) return out;
  out.warmer = std::make_shared<platform::ConnectionWarmer>(platform::DefaultHttpClient(), std::move(debug));
  const bool liveTranscription = s.sttStreaming && (transcription == "deepgram" || transcription == "assemblyai");
  auto warm = [&](const std::string& service, const HttpServiceAccess& access) {
    // A refused request (a URL that does not parse) is left to the turn's own request to report.
    if (auto request = providers::WarmUpRequest(service, access.baseURL, access.key)) out.warmer->Add(*request);
  };
  if (!liveTranscription) warm(transcription, transcriptionAccess(s, transcription));
  warm(model, modelAccess(s, model));
  return out;
}

std::shared_ptr<orchestrator::TTSProvider> BuildSynthesis(const AgentSettings& s) { return BuildVoice(s, s.ttsProvider); }

std::shared_ptr<orchestrator::STTProvider> BuildTranscription(const AgentSettings& s, const std::string& service) {
  namespace stt = providers::stt;
  const bool live = s.sttStreaming && service == TranscriptionService(s);
  const std::string model = TranscriptionModel(s, service);
  auto sttAt = [&](const std::string& url) {
    stt::STTSettings settings;
    settings.baseURL = url;
    settings.model = model;
    return settings;
  };
  auto liveAt = [&](const std::string& url) {
    stt::LiveSTTSettings settings;
    settings.baseURL = url;
    settings.sampleRate = kDeviceSampleRate;
    settings.model = model;
    return settings;
  };
  const HttpServiceAccess access = transcriptionAccess(s, service);
  std::shared_ptr<orchestrator::STTProvider> out;
  if (live && service == "deepgram") {
    out = stt::NewDeepgramLiveSTT(access.key, liveAt(s.urls.deepgramLive));
  } else if (live && service == "assemblyai") {
    out = stt::NewAssemblyAILiveSTT(access.key, liveAt(s.urls.assemblyaiLive));
  } else if (service == "openai") {
    out = stt::NewOpenAISTT(access.key, model, sttAt(access.baseURL));
  } else if (service == "deepgram") {
    out = stt::NewDeepgramSTT(access.key, sttAt(access.baseURL));
  } else if (service == "assemblyai") {
    out = stt::NewAssemblyAISTT(access.key, sttAt(access.baseURL));
  } else {
    out = stt::NewGroqSTT(access.key, model, sttAt(access.baseURL));
  }
  if (auto* setter = dynamic_cast<stt::SampleRateSetter*>(out.get())) setter->SetSampleRate(kDeviceSampleRate);
  return out;
}

std::shared_ptr<orchestrator::LLMProvider> BuildLanguageModel(const AgentSettings& s, const std::string& service) {
  namespace llm = providers::llm;
  const std::string model = LanguageModel(s, service);
  auto llmAt = [](const std::string& url) {
    llm::LLMSettings settings;
    settings.baseURL = url;
    return settings;
  };
  const HttpServiceAccess access = modelAccess(s, service);
  if (service == "google") return llm::NewGoogleLLM(access.key, model, llmAt(access.baseURL));
  if (service == "openai") return llm::NewOpenAILLM(access.key, model, llmAt(access.baseURL));
  if (service == "anthropic") return llm::NewAnthropicLLM(access.key, model, llmAt(access.baseURL));
  return llm::NewGroqLLM(access.key, model, llmAt(access.baseURL));
}

std::shared_ptr<orchestrator::TTSProvider> BuildVoice(const AgentSettings& s, const std::string& service) {
  namespace tts = providers::tts;
  const bool chosen = service == s.ttsProvider;
  if (service == "espeak") {
    tts::EspeakSettings settings;
    settings.sampleRate = kDeviceSampleRate;
    return tts::NewEspeakTTS(settings);
  }
  if (service == "openai") {
    tts::OpenAITTSSettings settings;
    settings.baseURL = s.urls.openai;
    settings.model = SynthesisModel(s, service);
    if (chosen) settings.voice = s.ttsVoice;
    settings.sampleRate = kDeviceSampleRate;
    return tts::NewOpenAITTS(s.openaiKey, settings);
  }
  if (service == "deepgram") {
    tts::DeepgramTTSSettings settings;
    settings.serviceURL = s.urls.deepgramTTS.empty() ? s.urls.deepgram : s.urls.deepgramTTS;
    // Unset, the adapter picks the voice for each reply's language (a server's conversations differ).
    if (chosen) settings.model = !s.ttsModel.empty() ? s.ttsModel : s.ttsVoice;
    settings.sampleRate = kDeviceSampleRate;
    return tts::NewDeepgramTTS(s.deepgramKey, settings);
  }
  if (service == "cartesia") {
    tts::CartesiaTTSSettings settings;
    settings.serviceURL = s.urls.cartesia;
    settings.model = SynthesisModel(s, service);
    if (chosen) settings.voice = s.ttsVoice;
    settings.sampleRate = kDeviceSampleRate;
    return tts::NewCartesiaTTS(s.cartesiaKey, settings);
  }
  tts::TembrixSettings settings;
  settings.serviceURL = s.urls.tembrix;
  return tts::NewTembrixTTS(s.tembrixKey, settings);
}

}  // namespace agent
