// Transcription through Deepgram's pre-recorded endpoint: the raw PCM goes out in one POST (no WAV
// header), the transcript comes back in results.channels[0].alternatives[0].transcript.
//
// Stateless after construction; Transcribe may run on several threads at once.
#pragma once

#include <memory>
#include <string>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/http_client.h"
#include "pkg/providers/stt/settings.h"

namespace providers::stt {

class DeepgramSTT final : public orchestrator::STTProvider {
 public:
  static constexpr const char* kDefaultBaseURL = "https://api.deepgram.com";
  static constexpr const char* kPath = "/v1/listen";

  std::string Name() const override { return "deepgram-stt"; }
  // The query carries language (when given), model=nova-2 and smart_format=true, in ascending key order,
  // added to any query of the endpoint URL. Failures: "deepgram error (status N): <body text>".
  platform::Result<std::string> Transcribe(const platform::ContextPtr& ctx, const orchestrator::Bytes& audioPCM,
                                           const orchestrator::Language& lang) override;

 private:
  friend std::shared_ptr<DeepgramSTT> NewDeepgramSTT(std::string apiKey, STTSettings settings);
  DeepgramSTT(std::string apiKey, std::string url, std::shared_ptr<platform::HttpClient> client)
      : apiKey(std::move(apiKey)), url(std::move(url)), client_(std::move(client)) {}
  platform::Result<std::string> transcribe(const platform::ContextPtr& ctx, const orchestrator::Bytes& audioPCM,
                                           const orchestrator::Language& lang);

  const std::string apiKey;
  const std::string url;
  const std::shared_ptr<platform::HttpClient> client_;
};

std::shared_ptr<DeepgramSTT> NewDeepgramSTT(std::string apiKey, STTSettings settings = {});

}  // namespace providers::stt
