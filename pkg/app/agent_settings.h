// The agent's settings, read from the environment: keys, the choice of services, the language, who speaks
// first, and where each service lives. Also the fixed texts the agent gives the model (system prompts and the
// get_time tool) and the start-up lines.
//
// Free functions without state; safe from any thread.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/error.h"

namespace agent {

// Returns a variable's value; unset and empty are the same.
using Getenv = std::function<std::string(const std::string& name)>;
// The process environment.
std::string ProcessGetenv(const std::string& name);

// Service hosts: scheme, host and optional port, no path; empty means the real service.
struct ServiceURLs {
  std::string openai;      // AGENT_OPENAI_URL
  std::string groq;        // AGENT_GROQ_URL
  std::string anthropic;   // AGENT_ANTHROPIC_URL
  std::string gemini;      // AGENT_GEMINI_URL
  std::string deepgram;    // AGENT_DEEPGRAM_URL (https or http)
  // AGENT_DEEPGRAM_TTS_URL (wss or ws): Deepgram's speech socket; empty means the AGENT_DEEPGRAM_URL host
  // (wss for https, ws for http), else the real one.
  std::string deepgramTTS;
  std::string cartesia;  // AGENT_CARTESIA_URL (wss or ws)
  std::string assemblyai;  // AGENT_ASSEMBLYAI_URL
  std::string tembrix;     // AGENT_TEMBRIX_URL (ws or wss)
  std::string deepgramLive;    // AGENT_DEEPGRAM_LIVE_URL (ws or wss): live transcription
  std::string assemblyaiLive;  // AGENT_ASSEMBLYAI_LIVE_URL (ws or wss): live transcription
};

struct AgentSettings {
  std::string tembrixKey, groqKey, openaiKey, anthropicKey, googleKey, deepgramKey, assemblyaiKey, cartesiaKey;
  // TTS_PROVIDER: "tembrix" (the default), "openai", "deepgram", "cartesia" or "espeak" (on this machine,
  // no key); any other value is refused.
  std::string ttsProvider;
  // AGENT_TTS_VOICE: the chosen service's own voice (an OpenAI voice name, a Deepgram model such as
  // "aura-2-thalia-en", a Cartesia voice id); empty for the service's default for the language.
  std::string ttsVoice;
  std::string sttProvider;  // as read, after the default: "openai", "deepgram", "assemblyai", else Groq
  std::string llmProvider;  // as read, after the default: "google", "openai", "anthropic", else Groq
  // AGENT_STT_MODEL (GROQ_STT_MODEL, its older name, when Groq transcribes), AGENT_LLM_MODEL, AGENT_TTS_MODEL:
  // the chosen services' models as read; empty means the agent's default (TranscriptionModel, ...).
  std::string sttModel, llmModel, ttsModel;
  orchestrator::Config config;
  ServiceURLs urls;
  // AGENT_AEC: the echo canceller between the microphone and the stream, "webrtc" (unset or "on") or
  // "speex"; "off" for none.
  std::string aec;
  // AGENT_SAVE_AUDIO: whether each final transcript's utterance is written to /tmp as two WAV files
  // ("1", the default, or "0").
  bool saveUserAudio = true;
  // AGENT_STT_STREAMING: transcribe while the user speaks, over deepgram's or assemblyai's live WebSocket.
  bool sttStreaming = false;
  // AGENT_WARM_CONNECTIONS: open the connections to the transcription and model hosts at start-up and again
  // after a thrown-away request, so that no turn waits for a handshake ("1", the default, or "0").
  bool warmConnections = true;
};

// Reads every setting, checking keys in start-up order (synthesis, transcription, model; only the chosen
// services' keys are required). A key with a control character, a service URL with
// white space or a control character, and an unknown AGENT_AEC or AGENT_SAVE_AUDIO value are refused. The
// error text is the exact message to log.
platform::Result<AgentSettings> ReadSettings(const Getenv& getenv);
// The same checks but no key is required: a check of the services skips those without one.
platform::Result<AgentSettings> ReadSettingsWithoutKeys(const Getenv& getenv);

// The service names the settings choose between; any other transcription or model name means Groq.
std::string TranscriptionService(const AgentSettings& s);  // "groq", "openai", "deepgram", "assemblyai"
std::string ModelService(const AgentSettings& s);          // "groq", "openai", "anthropic", "google"

// The model a service is asked for: the AGENT_*_MODEL setting when `service` is the chosen one, else the
// agent's default for it. Empty where the adapter chooses by language (AssemblyAI) or the voice has no
// models (tembrix, espeak).
std::string TranscriptionModel(const AgentSettings& s, const std::string& service);
std::string LanguageModel(const AgentSettings& s, const std::string& service);
std::string SynthesisModel(const AgentSettings& s, const std::string& service);

// Checks a service setting: "scheme://host[:port]" with an allowed scheme and nothing after the authority
// but an optional "/". Returns it without the trailing "/".
platform::Result<std::string> ParseServiceURL(const std::string& variable, const std::string& value,
                                              std::initializer_list<const char*> schemes);

// The system prompt for a language: Spanish for "es", English for anything else.
std::string SystemPrompt(const std::string& language);

// The get_time declaration and its answer for a local time.
orchestrator::Tool GetTimeTool();
std::string GetTimeAnswer(const std::tm& local);

// How the start-up line names the chosen voice: "Tembrix", "OpenAI", "Deepgram", "Cartesia", "espeak".
std::string SynthesisName(const std::string& ttsProvider);

// The start-up lines, each ending in a line feed: the services, the models in use, the audio, the greeting.
std::string StartupLines(const AgentSettings& s);

}  // namespace agent
