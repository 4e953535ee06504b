#include "cmd/agent/agent_services.h"

#include "cmd/agent/audio_device.h"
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

AgentServices BuildProviders(const AgentSettings& s) {
  namespace stt = providers::stt;
  namespace llm = providers::llm;
  AgentServices out;
  auto sttAt = [](const std::string& url) {
    stt::STTSettings settings;
    settings.baseURL = url;
    return settings;
  };
  auto liveAt = [](const std::string& url) {
    stt::LiveSTTSettings settings;
    settings.baseURL = url;
    settings.sampleRate = kDeviceSampleRate;
    return settings;
  };
  if (s.sttStreaming && s.sttProvider == "deepgram") {
    out.stt = stt::NewDeepgramLiveSTT(s.deepgramKey, liveAt(s.urls.deepgramLive));
  } else if (s.sttStreaming && s.sttProvider == "assemblyai") {
    out.stt = stt::NewAssemblyAILiveSTT(s.assemblyaiKey, liveAt(s.urls.assemblyaiLive));
  } else if (s.sttProvider == "openai") {
    out.stt = stt::NewOpenAISTT(s.openaiKey, "whisper-1", sttAt(s.urls.openai));
  } else if (s.sttProvider == "deepgram") {
    out.stt = stt::NewDeepgramSTT(s.deepgramKey, sttAt(s.urls.deepgram));
  } else if (s.sttProvider == "assemblyai") {
    out.stt = stt::NewAssemblyAISTT(s.assemblyaiKey, sttAt(s.urls.assemblyai));
  } else {
    out.stt = stt::NewGroqSTT(s.groqKey, s.groqSTTModel, sttAt(s.urls.groq));
  }
  if (auto* setter = dynamic_cast<stt::SampleRateSetter*>(out.stt.get())) setter->SetSampleRate(kDeviceSampleRate);

  auto llmAt = [](const std::string& url) {
    llm::LLMSettings settings;
    settings.baseURL = url;
    return settings;
  };
  if (s.llmProvider == "google") {
    out.llm = llm::NewGoogleLLM(s.googleKey, "gemini-1.5-flash", llmAt(s.urls.gemini));
  } else if (s.llmProvider == "openai") {
    out.llm = llm::NewOpenAILLM(s.openaiKey, "gpt-4o", llmAt(s.urls.openai));
  } else if (s.llmProvider == "anthropic") {
    out.llm = llm::NewAnthropicLLM(s.anthropicKey, "claude-3-5-sonnet-20241022", llmAt(s.urls.anthropic));
  } else {
    out.llm = llm::NewGroqLLM(s.groqKey, "meta-llama/llama-4-scout-17b-16e-instruct", llmAt(s.urls.groq));
  }
  return out;
}

std::shared_ptr<orchestrator::TTSProvider> BuildSynthesis(const AgentSettings& s) {
  namespace tts = providers::tts;
  if (s.ttsProvider == "espeak") {
    tts::EspeakSettings settings;
    settings.sampleRate = kDeviceSampleRate;
    return tts::NewEspeakTTS(settings);
  }
  if (s.ttsProvider == "openai") {
    tts::OpenAITTSSettings settings;
    settings.baseURL = s.urls.openai;
    settings.voice = s.ttsVoice;
    settings.sampleRate = kDeviceSampleRate;
    return tts::NewOpenAITTS(s.openaiKey, settings);
  }
  if (s.ttsProvider == "deepgram") {
    tts::DeepgramTTSSettings settings;
    settings.serviceURL = s.urls.deepgramTTS.empty() ? s.urls.deepgram : s.urls.deepgramTTS;
    settings.model = s.ttsVoice;
    settings.sampleRate = kDeviceSampleRate;
    return tts::NewDeepgramTTS(s.deepgramKey, settings);
  }
  if (s.ttsProvider == "cartesia") {
    tts::CartesiaTTSSettings settings;
    settings.serviceURL = s.urls.cartesia;
    settings.voice = s.ttsVoice;
    settings.sampleRate = kDeviceSampleRate;
    return tts::NewCartesiaTTS(s.cartesiaKey, settings);
  }
  tts::TembrixSettings settings;
  settings.serviceURL = s.urls.tembrix;
  return tts::NewTembrixTTS(s.tembrixKey, settings);
}

}  // namespace agent
