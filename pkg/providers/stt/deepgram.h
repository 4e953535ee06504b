// Transcription through Deepgram's pre-recorded endpoint: the raw PCM goes out in one POST (no WAV
// header), the transcript comes back in results.channels[0].alternatives[0].transcript. Raw audio has no
// header to say what it is, so the query declares it (encoding=linear16, sample_rate, channels=1); without
// them Deepgram cannot decode it.
//
// Transcribe may run on several threads at once (it only reads the fields). SetSampleRate writes without a
// lock and belongs to start-up, before any transcription.
#pragma once

#include <memory>
#include <string>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/http_client.h"
#include "pkg/providers/stt/settings.h"

namespace providers::stt {

class DeepgramSTT final : public orchestrator::STTProvider, public SampleRateSetter {
 public:
  static constexpr const char* kDefaultBaseURL = "https://api.deepgram.com";
  static constexpr const char* kPath = "/v1/listen";
  // Deepgram's general-purpose model for pre-recorded audio, English and Spanish included.
  static constexpr const char* kDefaultModel = "nova-3";

  std::string Name() const override { return "deepgram-stt"; }
  // The query carries channels=1, encoding=linear16, language (when given), model, sample_rate and
  // smart_format=true, in ascending key order, added to any query of the endpoint URL. Failures:
  // "deepgram error (status N): <body text>".
  platform::Result<std::string> Transcribe(const platform::ContextPtr& ctx, const orchestrator::Bytes& audioPCM,
                                           const orchestrator::Language& lang) override;
  void SetSampleRate(int hz) override { sampleRate = hz; }

 private:
  friend std::shared_ptr<DeepgramSTT> NewDeepgramSTT(std::string apiKey, STTSettings settings);
  DeepgramSTT(std::string apiKey, std::string url, std::string model, std::shared_ptr<platform::HttpClient> client)
      : apiKey(std::move(apiKey)), url(std::move(url)), model(std::move(model)), client_(std::move(client)) {}
  platform::Result<std::string> transcribe(const platform::ContextPtr& ctx, const orchestrator::Bytes& audioPCM,
                                           const orchestrator::Language& lang);

  const std::string apiKey;
  const std::string url;
  const std::string model;
  int sampleRate = 44100;
  const std::shared_ptr<platform::HttpClient> client_;
};

// An empty settings.model becomes DeepgramSTT::kDefaultModel.
std::shared_ptr<DeepgramSTT> NewDeepgramSTT(std::string apiKey, STTSettings settings = {});

}  // namespace providers::stt
