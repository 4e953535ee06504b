#include "cmd/agent/check_services.h"

#include <chrono>
#include <utility>
#include <vector>

#include "cmd/agent/audio_device.h"
#include "pkg/app/agent_services.h"
#include "pkg/platform/context.h"
#include "pkg/platform/format.h"
#include "pkg/providers/common/redact.h"

namespace agent {
namespace {

// What a service's error may show on the console: enough for its message, never a whole page.
constexpr size_t kCheckErrorBytes = 300;

struct ServiceToCheck {
  const char* kind;     // "transcription", "model", "voice"
  const char* service;  // as TTS_PROVIDER / STT_PROVIDER / LLM_PROVIDER name it
  const char* keyName;
  const std::string* key;
};

std::string elapsedText(platform::Duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// A reply or transcript as a short quoted text for the console.
std::string quotedForConsole(const std::string& text) {
  return platform::EscapeForTerminal(platform::Quote(platform::ClipText(text, 80)));
}

// The outcome of one check: "" and a detail on success, or the error.
struct CheckOutcome {
  platform::Error err;
  std::string detail;
};

CheckOutcome checkTranscription(const AgentSettings& s, const std::string& service, const platform::ContextPtr& ctx) {
  auto stt = BuildTranscription(s, service);
  // Half a second of digital silence at the device's rate, as the agent would send it.
  const orchestrator::Bytes silence(static_cast<size_t>(kDeviceSampleRate / 2) * 2, 0);
  auto text = stt->Transcribe(ctx, silence, s.config.Language);
  if (!text.ok()) return {text.error(), ""};
  return {platform::Error(), "transcript " + quotedForConsole(*text)};
}

CheckOutcome checkModel(const AgentSettings& s, const std::string& service, const platform::ContextPtr& ctx) {
  auto llm = BuildLanguageModel(s, service);
  // The agent offers its tool in every turn, and some services refuse tools with some settings: the check
  // asks the same way. The adapters set no output limit, so the prompt keeps the answer to a word.
  const std::vector<orchestrator::Message> messages = {{"user", "Reply with the single word: ok", "", "", {}}};
  const std::vector<orchestrator::Tool> tools = {GetTimeTool()};
  platform::Result<std::string> reply = std::string();
  if (auto* streaming = dynamic_cast<orchestrator::StreamingLLMProvider*>(llm.get())) {
    reply = streaming->StreamComplete(
        ctx, messages, tools, [](const std::string&) -> platform::Error { return {}; },
        [](const orchestrator::ToolCallEventData&) -> platform::Error { return {}; });
  } else {
    reply = llm->Complete(ctx, messages, tools);
  }
  if (!reply.ok()) return {reply.error(), ""};
  return {platform::Error(), "reply " + quotedForConsole(*reply)};
}

CheckOutcome checkVoice(const AgentSettings& s, const std::string& service, const platform::ContextPtr& ctx) {
  auto tts = BuildVoice(s, service);
  size_t bytes = 0;
  platform::Error err =
      tts->StreamSynthesize(ctx, s.config.Language.str() == "es" ? "Hola." : "Hello.", s.config.VoiceStyle,
                            s.config.Language, [&](const orchestrator::Bytes& pcm) -> platform::Error {
                              bytes += pcm.size();
                              return {};
                            });
  tts->Abort();  // drops a kept connection: the check is over
  if (err) return {err, ""};
  if (bytes == 0) return {platform::NewError("no audio came back"), ""};
  return {platform::Error(), std::to_string(bytes) + " bytes of audio"};
}

}  // namespace

CheckCounts CheckServices(const AgentSettings& s, const std::function<void(const std::string&)>& printLine,
                  const CheckOptions& options) {
  const std::shared_ptr<const platform::Clock> clock = options.clock ? options.clock : platform::SystemClock();
  const ServiceToCheck services[] = {
      {"transcription", "groq", "GROQ_API_KEY", &s.groqKey},
      {"transcription", "openai", "OPENAI_API_KEY", &s.openaiKey},
      {"transcription", "deepgram", "DEEPGRAM_API_KEY", &s.deepgramKey},
      {"transcription", "assemblyai", "ASSEMBLYAI_API_KEY", &s.assemblyaiKey},
      {"model", "groq", "GROQ_API_KEY", &s.groqKey},
      {"model", "openai", "OPENAI_API_KEY", &s.openaiKey},
      {"model", "anthropic", "ANTHROPIC_API_KEY", &s.anthropicKey},
      {"model", "google", "GOOGLE_API_KEY", &s.googleKey},
      {"voice", "tembrix", "TEMBRIX_API_KEY", &s.tembrixKey},
      {"voice", "openai", "OPENAI_API_KEY", &s.openaiKey},
      {"voice", "deepgram", "DEEPGRAM_API_KEY", &s.deepgramKey},
      {"voice", "cartesia", "CARTESIA_API_KEY", &s.cartesiaKey},
  };
  CheckCounts counts;
  for (const ServiceToCheck& c : services) {
    const std::string kind = c.kind;
    std::string name = kind + " " + c.service;
    std::string model;
    if (kind == "transcription") model = TranscriptionModel(s, c.service);
    if (kind == "model") model = LanguageModel(s, c.service);
    if (kind == "voice") model = SynthesisModel(s, c.service);
    if (!model.empty()) name += " (" + model + ")";
    if (c.key->empty()) {
      printLine(name + ": skipped, " + c.keyName + " is not set");
      continue;
    }
    ++counts.checked;
    auto [ctx, cancel] = clock->WithTimeout(platform::Background(), options.timeout);
    const platform::TimePoint start = clock->Now();
    CheckOutcome out = kind == "transcription" ? checkTranscription(s, c.service, ctx)
                  : kind == "model"       ? checkModel(s, c.service, ctx)
                                          : checkVoice(s, c.service, ctx);
    const platform::Duration took = clock->Now().Sub(start);
    cancel();
    if (!out.err) {
      printLine(name + ": ok, " + elapsedText(took) + ", " + out.detail);
      continue;
    }
    ++counts.failed;
    // Adapters mask their own key; every key is masked again here, since a service may quote another.
    std::string why = out.err.Message();
    for (const std::string* key : {&s.groqKey, &s.openaiKey, &s.anthropicKey, &s.googleKey, &s.deepgramKey,
                                   &s.assemblyaiKey, &s.tembrixKey, &s.cartesiaKey}) {
      why = providers::RedactSecret(std::move(why), *key);
    }
    printLine(name + ": FAILED after " + elapsedText(took) + ": " +
              platform::EscapeForTerminal(platform::ClipText(why, kCheckErrorBytes)));
  }
  return counts;
}

}  // namespace agent
