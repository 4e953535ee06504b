#include "pkg/providers/tts/openai.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/platform/format.h"
#include "pkg/platform/json.h"
#include "pkg/providers/common/redact.h"
#include "pkg/providers/tts/synthesis_common.h"

namespace providers::tts {

using platform::Error;
using platform::NewError;
using platform::WrapPrefix;

namespace {

bool isServiceVoiceName(const std::string& v) {
  if (v.empty()) return false;
  for (char c : v) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

}  // namespace

std::string OpenAISpeechRequest(const std::string& model, const std::string& voice, const std::string& text) {
  nlohmann::json body = {
      {"input", text},
      {"model", model},
      {"response_format", "pcm"},
      {"voice", voice},
  };
  return platform::EncodeJSON(body);
}

OpenAITTS::OpenAITTS(std::string apiKey, OpenAITTSSettings settings)
    : apiKey_(std::move(apiKey)),
      settings_(std::move(settings)),
      url_(JoinURL(settings_.baseURL, kOpenAIDefaultBaseURL, kOpenAISpeechPath)),
      client_(settings_.client ? settings_.client : platform::DefaultHttpClient()) {}

std::shared_ptr<OpenAITTS> NewOpenAITTS(std::string apiKey, OpenAITTSSettings settings) {
  return std::make_shared<OpenAITTS>(std::move(apiKey), std::move(settings));
}

Error OpenAITTS::Abort() {
  calls_.AbortAll();
  return Error();
}

Error OpenAITTS::StreamSynthesize(const platform::ContextPtr& ctx, const std::string& text,
                                  const orchestrator::Voice& voice, const orchestrator::Language& /*lang*/,
                                  AudioCallback onChunk) {
  if (!onChunk) return NewError("openai tts: onChunk callback is required");
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Error();
  auto call = calls_.Begin(ctx);
  Error err = streamSynthesize(call->Ctx(), text, voice, onChunk);
  return RedactError(call->Reason(err), apiKey_);
}

Error OpenAITTS::streamSynthesize(const platform::ContextPtr& ctx, const std::string& text,
                                  const orchestrator::Voice& voice, const AudioCallback& onChunk) {
  auto relay = PcmRelay::New(kOpenAISpeechSampleRate, settings_.sampleRate, onChunk);
  if (!relay) return relay.error();
  std::string voiceName = settings_.voice.empty() ? "alloy" : settings_.voice;
  if (isServiceVoiceName(voice.str())) voiceName = voice.str();

  platform::HttpRequest request;
  request.method = "POST";
  request.url = url_;
  request.headers = {{"Authorization", "Bearer " + apiKey_}, {"Content-Type", "application/json"}};
  request.body =
      OpenAISpeechRequest(settings_.model.empty() ? kOpenAIDefaultSpeechModel : settings_.model, voiceName, text);
  auto response = client_->Do(ctx, request);
  if (!response) return WrapPrefix("openai tts: ", response.error());
  platform::HttpResponse& resp = **response;
  if (resp.Status() != 200) {
    std::string partial;
    auto body = resp.ReadAll(&partial);
    return NewError("openai tts error (status " + std::to_string(resp.Status()) +
                    "): " + platform::ClipText(body.ok() ? *body : partial));
  }
  for (;;) {
    auto piece = resp.Read();
    if (!piece) return WrapPrefix("openai tts: failed to read audio: ", piece.error());
    if (piece->empty()) break;
    if (Error err = (*relay)->Push(reinterpret_cast<const uint8_t*>(piece->data()), piece->size())) return err;
  }
  return (*relay)->Finish();
}

platform::Result<orchestrator::Bytes> OpenAITTS::Synthesize(const platform::ContextPtr& ctx, const std::string& text,
                                                            const orchestrator::Voice& voice,
                                                            const orchestrator::Language& lang) {
  return SynthesizeWhole(*this, ctx, text, voice, lang);
}

}  // namespace providers::tts
