// Transcription through OpenAI's audio transcription endpoint (see WhisperSTT for the exchange).
#pragma once

#include <memory>
#include <string>

#include "pkg/providers/stt/settings.h"
#include "pkg/providers/stt/whisper.h"

namespace providers::stt {

class OpenAISTT final : public WhisperSTT {
 public:
  static constexpr const char* kDefaultBaseURL = "https://api.openai.com";
  static constexpr const char* kPath = "/v1/audio/transcriptions";

  std::string Name() const override { return "openai_stt"; }

 private:
  friend std::shared_ptr<OpenAISTT> NewOpenAISTT(std::string apiKey, std::string model, STTSettings settings);
  using WhisperSTT::WhisperSTT;
  // "openai error: <body text> (status N)".
  platform::Error statusError(int status, platform::HttpResponse& response) const override;
};

std::shared_ptr<OpenAISTT> NewOpenAISTT(std::string apiKey, std::string model, STTSettings settings = {});

}  // namespace providers::stt
