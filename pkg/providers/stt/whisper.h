// The OpenAI-style transcription exchange shared by OpenAISTT and GroqSTT: the utterance is wrapped into a
// WAV file and sent as one multipart form (model, optional language, file "audio.wav"); status 200 carries
// {"text": ...}. The two services differ only in endpoint, default model, name and failure text.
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

class WhisperSTT : public orchestrator::STTProvider, public SampleRateSetter {
 public:
  platform::Result<std::string> Transcribe(const platform::ContextPtr& ctx, const orchestrator::Bytes& audioPCM,
                                           const orchestrator::Language& lang) final;
  void SetSampleRate(int hz) override { sampleRate = hz; }

 protected:
  WhisperSTT(std::string apiKey, std::string url, std::string model, std::shared_ptr<platform::HttpClient> client)
      : apiKey(std::move(apiKey)), url(std::move(url)), model(std::move(model)), client_(std::move(client)) {}
  // The failure for an answer whose status is not 200; the body is unread.
  virtual platform::Error statusError(int status, platform::HttpResponse& response) const = 0;

  const std::string apiKey;
  const std::string url;
  const std::string model;
  int sampleRate = 44100;

 private:
  platform::Result<std::string> transcribe(const platform::ContextPtr& ctx, const orchestrator::Bytes& audioPCM,
                                           const orchestrator::Language& lang);

  const std::shared_ptr<platform::HttpClient> client_;
};

}  // namespace providers::stt
