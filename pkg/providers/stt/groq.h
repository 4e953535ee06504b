// Transcription through Groq's OpenAI-compatible audio transcription endpoint (see WhisperSTT).
#pragma once

#include <memory>
#include <string>

#include "pkg/providers/stt/settings.h"
#include "pkg/providers/stt/whisper.h"

namespace providers::stt {

class GroqSTT final : public WhisperSTT {
 public:
  static constexpr const char* kDefaultBaseURL = "https://api.groq.com";
  static constexpr const char* kPath = "/openai/v1/audio/transcriptions";
  static constexpr const char* kDefaultModel = "whisper-large-v3-turbo";

  std::string Name() const override { return "groq-stt"; }

 private:
  friend std::shared_ptr<GroqSTT> NewGroqSTT(std::string apiKey, std::string model, STTSettings settings);
  using WhisperSTT::WhisperSTT;
  // "groq stt error (status N): <decoded body>".
  platform::Error statusError(int status, platform::HttpResponse& response) const override;
};

// An empty `model` becomes GroqSTT::kDefaultModel.
std::shared_ptr<GroqSTT> NewGroqSTT(std::string apiKey, std::string model, STTSettings settings = {});

}  // namespace providers::stt
