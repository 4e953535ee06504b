// Speech synthesis through OpenAI's speech endpoint (POST /v1/audio/speech), asking for raw PCM: 16-bit
// little-endian mono at 24 kHz, streamed as the model speaks. Each piece of the body is resampled to the
// device's rate and handed on as it arrives, so the first audio plays long before the reply is complete.
//
// Requests go through the project's HTTP client on the caller's thread; connections are kept alive between
// syntheses by the client's pool. A stalled body ends with the caller's context; Abort cancels every
// synthesis in progress at once (the transfer is woken, not polled).
//
// Threads: syntheses may run on several threads at once; Abort from any thread. Error texts never carry
// the key (a refusal that quotes it is redacted); a long error body is clipped.
#pragma once

#include <memory>
#include <string>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/http_client.h"
#include "pkg/providers/tts/synthesis_common.h"

namespace providers::tts {

inline constexpr const char* kOpenAIDefaultBaseURL = "https://api.openai.com";
inline constexpr const char* kOpenAISpeechPath = "/v1/audio/speech";
// The rate of response_format "pcm"; the service offers no other for raw audio.
inline constexpr int kOpenAISpeechSampleRate = 24000;
inline constexpr const char* kOpenAIDefaultSpeechModel = "gpt-4o-mini-tts";

struct OpenAITTSSettings {
  // Scheme, host and optional port; empty means the real service.
  std::string baseURL;
  std::string model = kOpenAIDefaultSpeechModel;  // empty: the same
  // One of the service's voice names; empty means "alloy". A Voice passed to a synthesis that is itself
  // a lower-case name ("nova") takes its place; the agent's style names ("F1") do not.
  std::string voice;
  int sampleRate = 44100;  // of the audio handed on
  // The client requests go through; empty means the process-wide platform::DefaultHttpClient().
  std::shared_ptr<platform::HttpClient> client;
};

class OpenAITTS final : public orchestrator::TTSProvider {
 public:
  OpenAITTS(std::string apiKey, OpenAITTSSettings settings);

  // Ends every synthesis in progress; each returns ErrSynthesisAborted.
  platform::Error Abort() override;
  std::string Name() const override { return "openai"; }
  // Calls onChunk on the calling thread with each resampled piece of the body. Returns at the end of the
  // body, on the first failure ("openai tts error (status N): <body>", a transport error), on the
  // context's end, or with onChunk's own error.
  platform::Error StreamSynthesize(const platform::ContextPtr& ctx, const std::string& text,
                                   const orchestrator::Voice& voice, const orchestrator::Language& lang,
                                   AudioCallback onChunk) override;
  platform::Result<orchestrator::Bytes> Synthesize(const platform::ContextPtr& ctx, const std::string& text,
                                                   const orchestrator::Voice& voice,
                                                   const orchestrator::Language& lang) override;

 private:
  platform::Error streamSynthesize(const platform::ContextPtr& ctx, const std::string& text,
                                   const orchestrator::Voice& voice, const AudioCallback& onChunk);

  const std::string apiKey_;
  const OpenAITTSSettings settings_;
  const std::string url_;
  const std::shared_ptr<platform::HttpClient> client_;
  AbortableCalls calls_;
};

std::shared_ptr<OpenAITTS> NewOpenAITTS(std::string apiKey, OpenAITTSSettings settings = {});

// The request body: compact JSON, keys ascending.
std::string OpenAISpeechRequest(const std::string& model, const std::string& voice, const std::string& text);

}  // namespace providers::tts
