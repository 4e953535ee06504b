#include "pkg/app/agent_settings.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "pkg/platform/format.h"
#include "pkg/providers/tts/deepgram.h"

namespace agent {
namespace {

// Model names go into request paths (Gemini's "/v1beta/models/<model>:...") and queries (Deepgram's), so
// only the characters real model names use are taken: a '?', '#', space or line break would change the request.
bool validModelName(const std::string& name) {
  if (name.size() > 128) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '_' || c == '/' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The chosen services' keys, each step's message as start-up reports it.
platform::Error requireVoiceKey(const AgentSettings& s) {
  if (s.ttsProvider == "tembrix") {
    if (s.tembrixKey.empty()) return platform::NewError("Error: TEMBRIX_API_KEY must be set.");
  } else if (s.ttsProvider == "openai") {
    if (s.openaiKey.empty()) return platform::NewError("Error: OPENAI_API_KEY must be set for openai TTS");
  } else if (s.ttsProvider == "deepgram") {
    if (s.deepgramKey.empty()) return platform::NewError("Error: DEEPGRAM_API_KEY must be set for deepgram TTS");
  } else if (s.ttsProvider == "cartesia") {
    if (s.cartesiaKey.empty()) return platform::NewError("Error: CARTESIA_API_KEY must be set for cartesia TTS");
  }
  return {};
}

platform::Error requireTranscriptionKey(const AgentSettings& s) {
  if (s.sttProvider == "openai") {
    if (s.openaiKey.empty()) return platform::NewError("Error: OPENAI_API_KEY must be set for openai STT");
  } else if (s.sttProvider == "deepgram") {
    if (s.deepgramKey.empty()) return platform::NewError("Error: DEEPGRAM_API_KEY must be set for deepgram STT");
  } else if (s.sttProvider == "assemblyai") {
    if (s.assemblyaiKey.empty()) {
      return platform::NewError("Error: ASSEMBLYAI_API_KEY must be set for assemblyai STT");
    }
  } else if (s.groqKey.empty()) {
    return platform::NewError("Error: GROQ_API_KEY must be set for groq STT");
  }
  return {};
}

platform::Error requireModelKey(const AgentSettings& s) {
  if (s.llmProvider == "google") {
    if (s.googleKey.empty()) return platform::NewError("Error: GOOGLE_API_KEY must be set for google LLM");
  } else if (s.llmProvider == "openai") {
    if (s.openaiKey.empty()) return platform::NewError("Error: OPENAI_API_KEY must be set for openai LLM");
  } else if (s.llmProvider == "anthropic") {
    if (s.anthropicKey.empty()) {
      return platform::NewError("Error: ANTHROPIC_API_KEY must be set for anthropic LLM");
    }
  } else if (s.groqKey.empty()) {
    return platform::NewError("Error: GROQ_API_KEY must be set for groq LLM");
  }
  return {};
}

platform::Result<AgentSettings> readSettings(const Getenv& getenv, bool requireKeys);

}  // namespace

std::string ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

platform::Result<std::string> ParseServiceURL(const std::string& variable, const std::string& value,
                                              std::initializer_list<const char*> schemes) {
  auto bad = [&](const std::string& why) {
    return platform::NewError(variable + " must be scheme://host[:port] with no path (" + why + "): " +
                              platform::Quote(value));
  };
  size_t sep = value.find("://");
  if (sep == std::string::npos) return bad("no scheme");
  std::string scheme = value.substr(0, sep);
  bool allowed = false;
  std::string names;
  for (const char* s : schemes) {
    allowed = allowed || scheme == s;
    names += (names.empty() ? "" : " or ") + std::string(s);
  }
  if (!allowed) return bad("scheme must be " + names);
  std::string rest = value.substr(sep + 3);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty()) return bad("no host");
  if (rest.find_first_of("/?#") != std::string::npos) return bad("a path is not allowed");
  if (rest.find('@') != std::string::npos) return bad("credentials are not allowed");
  // The host goes into request lines and Host headers: white space or a control character there could
  // start a header of its own.
  for (char c : rest) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F) return bad("white space or a control character");
  }
  // "[v6 address]" may be followed by ":port"; elsewhere the last ':' starts the port.
  size_t colon = std::string::npos;
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos || close == 1) return bad("bad IPv6 address");
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return bad("bad IPv6 address");
      colon = close + 1;
    }
  } else {
    colon = rest.rfind(':');
  }
  if (colon != std::string::npos) {
    std::string port = rest.substr(colon + 1);
    if (colon == 0 || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(port) > 65535) {
      return bad("bad port");
    }
  }
  return scheme + "://" + rest;
}

platform::Result<AgentSettings> ReadSettings(const Getenv& getenv) { return readSettings(getenv, true); }

platform::Result<AgentSettings> ReadSettingsWithoutKeys(const Getenv& getenv) { return readSettings(getenv, false); }

namespace {

platform::Result<AgentSettings> readSettings(const Getenv& getenv, bool requireKeys) {
  AgentSettings s;
  s.groqKey = getenv("GROQ_API_KEY");
  s.openaiKey = getenv("OPENAI_API_KEY");
  s.anthropicKey = getenv("ANTHROPIC_API_KEY");
  s.googleKey = getenv("GOOGLE_API_KEY");
  s.deepgramKey = getenv("DEEPGRAM_API_KEY");
  s.assemblyaiKey = getenv("ASSEMBLYAI_API_KEY");
  s.tembrixKey = getenv("TEMBRIX_API_KEY");
  s.cartesiaKey = getenv("CARTESIA_API_KEY");
  s.ttsProvider = getenv("TTS_PROVIDER");
  if (s.ttsProvider.empty()) s.ttsProvider = "tembrix";
  s.ttsVoice = getenv("AGENT_TTS_VOICE");
  s.sttProvider = getenv("STT_PROVIDER");
  if (s.sttProvider.empty()) s.sttProvider = "groq";
  s.llmProvider = getenv("LLM_PROVIDER");
  if (s.llmProvider.empty()) s.llmProvider = "groq";
  std::string language = getenv("AGENT_LANGUAGE");
  if (language.empty()) language = "es";

  // A misspelt voice would otherwise fall back to a service whose key the user may not have.
  if (s.ttsProvider != "tembrix" && s.ttsProvider != "openai" && s.ttsProvider != "deepgram" &&
      s.ttsProvider != "cartesia" && s.ttsProvider != "espeak") {
    return platform::NewError("Error: TTS_PROVIDER must be tembrix, openai, deepgram, cartesia or espeak, got " +
                              platform::Quote(s.ttsProvider));
  }
  if (requireKeys) {
    if (platform::Error err = requireVoiceKey(s)) return err;
  }

  // Keys go into headers and the synthesis URL: a line break in one (from the environment, or a "\n" in a
  // quoted .env value) would add a header of its own to every request. The key itself is never printed.
  const std::pair<const char*, const std::string*> keys[] = {
      {"TEMBRIX_API_KEY", &s.tembrixKey},     {"GROQ_API_KEY", &s.groqKey},
      {"OPENAI_API_KEY", &s.openaiKey},       {"ANTHROPIC_API_KEY", &s.anthropicKey},
      {"GOOGLE_API_KEY", &s.googleKey},       {"DEEPGRAM_API_KEY", &s.deepgramKey},
      {"ASSEMBLYAI_API_KEY", &s.assemblyaiKey}, {"CARTESIA_API_KEY", &s.cartesiaKey},
  };
  for (const auto& [variable, key] : keys) {
    for (size_t i = 0; i < key->size(); ++i) {
      const auto c = static_cast<unsigned char>((*key)[i]);
      if (c < 0x20 || c == 0x7F) {
        char code[8];
        std::snprintf(code, sizeof code, "0x%02x", c);
        return platform::NewError(std::string("Error: ") + variable + " contains a control character (" + code +
                                  " at position " + std::to_string(i + 1) + ")");
      }
    }
  }

  if (requireKeys) {
    if (platform::Error err = requireTranscriptionKey(s)) return err;
    if (platform::Error err = requireModelKey(s)) return err;
  }

  s.sttModel = getenv("AGENT_STT_MODEL");
  const char* sttModelVariable = "AGENT_STT_MODEL";
  // GROQ_STT_MODEL named Groq's model before every service's could be chosen; it means nothing to another.
  if (s.sttModel.empty() && TranscriptionService(s) == "groq") {
    s.sttModel = getenv("GROQ_STT_MODEL");
    sttModelVariable = "GROQ_STT_MODEL";
  }
  s.llmModel = getenv("AGENT_LLM_MODEL");
  s.ttsModel = getenv("AGENT_TTS_MODEL");
  const std::pair<const char*, const std::string*> models[] = {
      {sttModelVariable, &s.sttModel}, {"AGENT_LLM_MODEL", &s.llmModel}, {"AGENT_TTS_MODEL", &s.ttsModel}};
  for (const auto& [variable, model] : models) {
    if (!validModelName(*model)) {
      return platform::NewError(std::string("Error: ") + variable +
                                " must be a model name (letters, digits and . _ - / :), got " +
                                platform::Quote(*model));
    }
  }
  // A model for a voice that has none would be silently ignored: say so instead.
  if (!s.ttsModel.empty() && (s.ttsProvider == "tembrix" || s.ttsProvider == "espeak")) {
    return platform::NewError("Error: AGENT_TTS_MODEL is set but TTS_PROVIDER " + s.ttsProvider +
                              " has no models to choose from");
  }

  s.config = orchestrator::DefaultConfig();
  // Limits on waiting for a service's first data: long enough for a slow reply, short enough that a stalled
  // service is reported while the user still waits for it.
  s.config.STTTimeout = 10;
  s.config.LLMTimeout = 20;
  s.config.TTSTimeout = 10;
  // Whole seconds; a test or a slow network may set its own.
  const std::pair<const char*, unsigned*> limits[] = {
      {"AGENT_STT_TIMEOUT", &s.config.STTTimeout},
      {"AGENT_LLM_TIMEOUT", &s.config.LLMTimeout},
      {"AGENT_TTS_TIMEOUT", &s.config.TTSTimeout},
  };
  for (const auto& [variable, field] : limits) {
    const std::string v = getenv(variable);
    if (v.empty()) continue;
    const bool digits = v.size() <= 4 && v.find_first_not_of("0123456789") == std::string::npos;
    const unsigned seconds = digits ? static_cast<unsigned>(std::stoul(v)) : 0;
    if (seconds < 1 || seconds > 3600) {
      return platform::NewError(std::string("Error: ") + variable + " must be a whole number of seconds from 1 to 3600, got " +
                                platform::Quote(v));
    }
    *field = seconds;
  }
  s.config.Language = orchestrator::Language(language);
  std::string first = getenv("FIRST_SPEAKER");
  if (first == "bot" || first == "user") s.config.FirstSpeaker = orchestrator::FirstSpeaker(first);

  struct Setting {
    const char* variable;
    std::string* field;
    std::initializer_list<const char*> schemes;
  };
  const Setting urls[] = {
      {"AGENT_OPENAI_URL", &s.urls.openai, {"https", "http"}},
      {"AGENT_GROQ_URL", &s.urls.groq, {"https", "http"}},
      {"AGENT_ANTHROPIC_URL", &s.urls.anthropic, {"https", "http"}},
      {"AGENT_GEMINI_URL", &s.urls.gemini, {"https", "http"}},
      {"AGENT_DEEPGRAM_URL", &s.urls.deepgram, {"https", "http"}},
      {"AGENT_ASSEMBLYAI_URL", &s.urls.assemblyai, {"https", "http"}},
      {"AGENT_TEMBRIX_URL", &s.urls.tembrix, {"wss", "ws"}},
      {"AGENT_DEEPGRAM_TTS_URL", &s.urls.deepgramTTS, {"wss", "ws"}},
      {"AGENT_CARTESIA_URL", &s.urls.cartesia, {"wss", "ws"}},
      {"AGENT_DEEPGRAM_LIVE_URL", &s.urls.deepgramLive, {"wss", "ws"}},
      {"AGENT_ASSEMBLYAI_LIVE_URL", &s.urls.assemblyaiLive, {"wss", "ws"}},
  };
  for (const Setting& u : urls) {
    std::string v = getenv(u.variable);
    if (v.empty()) continue;
    auto parsed = ParseServiceURL(u.variable, v, u.schemes);
    if (!parsed.ok()) return platform::NewError("Error: " + parsed.error().Message());
    *u.field = *parsed;
  }

  s.aec = getenv("AGENT_AEC");
  // WebRTC's canceller by default: on a laptop's speaker and microphone it has removed the echo before the
  // detector could confirm it as speech, where speexdsp's adapts over a second or two and lets the agent
  // interrupt itself meanwhile.
  if (s.aec.empty() || s.aec == "on") s.aec = "webrtc";
  if (s.aec != "webrtc" && s.aec != "speex" && s.aec != "off") {
    return platform::NewError("Error: AGENT_AEC must be webrtc, speex or off, got " + platform::Quote(s.aec));
  }

  // On/off switches: 1/true/on or 0/false/off; unset keeps the default.
  struct Switch {
    const char* variable;
    bool* field;
  };
  const Switch switches[] = {
      {"AGENT_SAVE_AUDIO", &s.saveUserAudio},
      // The voice agent speaks while the model writes unless told otherwise; the library's default is off.
      {"AGENT_SPEAK_WHILE_WRITING", &s.config.SpeakWhileWriting},
      {"AGENT_STT_STREAMING", &s.sttStreaming},
      // Preemptive answers: on in the voice agent, off in the library (see docs/agent.md).
      {"AGENT_PREEMPTIVE", &s.config.Preemptive.Enabled},
      {"AGENT_WARM_CONNECTIONS", &s.warmConnections},
  };
  s.config.SpeakWhileWriting = true;
  s.config.Preemptive.Enabled = true;
  for (const Switch& sw : switches) {
    const std::string v = getenv(sw.variable);
    if (v == "0" || v == "false" || v == "off") {
      *sw.field = false;
    } else if (v == "1" || v == "true" || v == "on") {
      *sw.field = true;
    } else if (!v.empty()) {
      return platform::NewError(std::string("Error: ") + sw.variable + " must be 1 or 0, got " + platform::Quote(v));
    }
  }
  if (s.sttStreaming && s.sttProvider != "deepgram" && s.sttProvider != "assemblyai") {
    return platform::NewError("Error: AGENT_STT_STREAMING=1 needs STT_PROVIDER deepgram or assemblyai, got " +
                              platform::Quote(s.sttProvider));
  }
  return s;
}

}  // namespace

std::string TranscriptionService(const AgentSettings& s) {
  if (s.sttProvider == "openai" || s.sttProvider == "deepgram" || s.sttProvider == "assemblyai") return s.sttProvider;
  return "groq";
}

std::string ModelService(const AgentSettings& s) {
  if (s.llmProvider == "openai" || s.llmProvider == "anthropic" || s.llmProvider == "google") return s.llmProvider;
  return "groq";
}

// The defaults are the services' current models as their model and deprecation pages list them; each can
// be replaced with AGENT_*_MODEL without a new build when a service retires one.
std::string TranscriptionModel(const AgentSettings& s, const std::string& service) {
  if (service == TranscriptionService(s) && !s.sttModel.empty()) return s.sttModel;
  if (service == "openai") return "gpt-transcribe";
  if (service == "deepgram") return "nova-3";
  // AssemblyAI's adapter chooses by each utterance's language: its pre-recorded jobs send the service's
  // default list, its live connections the English or the multilingual streaming model.
  if (service == "assemblyai") return "";
  return "whisper-large-v3-turbo";
}

std::string LanguageModel(const AgentSettings& s, const std::string& service) {
  if (service == ModelService(s) && !s.llmModel.empty()) return s.llmModel;
  if (service == "openai") return "gpt-6-luna";
  if (service == "anthropic") return "claude-haiku-4-5";
  if (service == "google") return "gemini-3.5-flash";
  return "openai/gpt-oss-120b";
}

std::string SynthesisModel(const AgentSettings& s, const std::string& service) {
  const bool chosen = service == s.ttsProvider;
  if (chosen && !s.ttsModel.empty()) return s.ttsModel;
  if (service == "openai") return "gpt-4o-mini-tts";
  if (service == "cartesia") return "sonic-3.5";
  if (service == "deepgram") {
    // Deepgram's voices are its models: AGENT_TTS_VOICE names one too. Unset, the adapter picks the voice
    // for each reply's language; this names the one for the agent's.
    if (chosen && !s.ttsVoice.empty()) return s.ttsVoice;
    return providers::tts::DeepgramModelFor(s.config.Language);
  }
  return "";
}

std::string SystemPrompt(const std::string& language) {
  if (language == "es") {
    return "Eres un asistente de voz útil y conciso. Esta is una llamada telefónica conversacional en tiempo real. "
           "Usa frases cortas adecuadas para el habla. Si necesitas usar una herramienta o consultar algo, PRIMERO "
           "di algo muy breve como 'Un momento' o 'Déjame consultarlo' y LUEGO usa la herramienta. Suena "
           "naturalmente humano: siéntete libre de usar pequeñas muletillas muy sutiles (como 'ehh', 'bueno', "
           "'ajá') solo donde se sientan apropiadas, pero sin exagerar. El objetivo es que la conversación se "
           "sienta fluida, reactiva y menos como una IA programada.";
  }
  return "You are a helpful and concise voice assistant. This is a real-time conversational phone call. Use short "
         "sentences suitable for speech. If you need to use a tool or check something, FIRST say something very "
         "brief like 'One moment' or 'Let me check that' and THEN call the tool. Sound naturally human: feel free "
         "to use very subtle conversational fillers (like 'umm', 'mhm', or 'well...') only where they feel "
         "natural, but avoid overdoing it. The goal is for the conversation to feel fluid, responsive, and less "
         "like a scripted AI.";
}

orchestrator::Tool GetTimeTool() {
  orchestrator::Tool t;
  t.Type = "function";
  t.Function = nlohmann::ordered_json::object();
  // Keys in ascending order, as the declaration is a string-keyed map on the wire.
  t.Function["description"] = "Get the current time in the user's timezone";
  t.Function["name"] = "get_time";
  t.Function["parameters"] = {{"properties", nlohmann::ordered_json::object()}, {"type", "object"}};
  return t;
}

std::string GetTimeAnswer(const std::tm& local) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
  return std::string("The current time is ") + buf;
}

std::string SynthesisName(const std::string& ttsProvider) {
  if (ttsProvider == "openai") return "OpenAI";
  if (ttsProvider == "deepgram") return "Deepgram";
  if (ttsProvider == "cartesia") return "Cartesia";
  if (ttsProvider == "espeak") return "espeak";
  return "Tembrix";
}

std::string StartupLines(const AgentSettings& s) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "VAD Threshold: %.3f | Sample Rate: %dHz | Language: %s\n",
                s.config.BargeInVADThreshold, 44100, s.config.Language.str().c_str());
  const std::string stt = TranscriptionService(s);
  std::string sttModel = TranscriptionModel(s, stt);
  if (sttModel.empty() && !s.sttStreaming) {
    sttModel = "universal-3-pro, universal-2";  // the service's default list, which the adapter sends
  } else if (sttModel.empty()) {
    sttModel = s.config.Language.str() == "en" ? "universal-streaming-english" : "universal-streaming-multilingual";
  }
  std::string models = "Models: STT=" + sttModel + " | LLM=" + LanguageModel(s, ModelService(s));
  if (const std::string tts = SynthesisModel(s, s.ttsProvider); !tts.empty()) models += " | TTS=" + tts;
  return "Configured: STT=" + s.sttProvider + " | LLM=" + s.llmProvider + " | TTS=" + SynthesisName(s.ttsProvider) +
         "\n" + models + "\n" + buf +
         "Voice Agent Started! Listening to microphone...\nPress Ctrl+C to exit\n";
}

}  // namespace agent
