#include "pkg/providers/stt/openai.h"

#include "pkg/providers/stt/response.h"

namespace providers::stt {

std::shared_ptr<OpenAISTT> NewOpenAISTT(std::string apiKey, std::string model, STTSettings settings) {
  std::string url = EndpointURL(settings.baseURL, OpenAISTT::kDefaultBaseURL, OpenAISTT::kPath);
  return std::shared_ptr<OpenAISTT>(
      new OpenAISTT(std::move(apiKey), std::move(url), std::move(model), ClientFor(settings)));
}

platform::Error OpenAISTT::statusError(int status, platform::HttpResponse& response) const {
  return platform::NewError("openai error: " + BodyText(response) + " (status " + std::to_string(status) + ")");
}

}  // namespace providers::stt
