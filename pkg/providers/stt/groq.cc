#include "pkg/providers/stt/groq.h"

#include "pkg/providers/stt/response.h"

namespace providers::stt {

std::shared_ptr<GroqSTT> NewGroqSTT(std::string apiKey, std::string model, STTSettings settings) {
  if (model.empty()) model = GroqSTT::kDefaultModel;
  std::string url = EndpointURL(settings.baseURL, GroqSTT::kDefaultBaseURL, GroqSTT::kPath);
  return std::shared_ptr<GroqSTT>(new GroqSTT(std::move(apiKey), std::move(url), std::move(model), ClientFor(settings)));
}

platform::Error GroqSTT::statusError(int status, platform::HttpResponse& response) const {
  return platform::NewError("groq stt error (status " + std::to_string(status) + "): " + ErrorBodyValue(response));
}

}  // namespace providers::stt
