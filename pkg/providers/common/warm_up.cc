#include "pkg/providers/common/warm_up.h"

#include "pkg/providers/llm/anthropic.h"
#include "pkg/providers/llm/google.h"
#include "pkg/providers/llm/groq.h"
#include "pkg/providers/llm/http_common.h"
#include "pkg/providers/llm/openai.h"
#include "pkg/providers/stt/assemblyai.h"
#include "pkg/providers/stt/deepgram.h"

namespace providers {

std::optional<platform::HttpRequest> WarmUpRequest(const std::string& service, const std::string& baseURL,
                                                   const std::string& apiKey) {
  if (apiKey.empty()) return std::nullopt;
  platform::HttpRequest r;
  r.method = "GET";
  auto at = [&](const char* defaultBase, const char* path) { return llm::EndpointURL(baseURL, defaultBase, path); };
  if (service == "openai") {
    // List models: https://developers.openai.com/api/reference/resources/models/methods/list
    r.url = at(llm::kOpenAIBaseURL, "/v1/models");
    r.headers = {{"Authorization", "Bearer " + apiKey}};
  } else if (service == "groq") {
    // List models: https://console.groq.com/docs/api-reference#models-list
    r.url = at(llm::kGroqBaseURL, "/openai/v1/models");
    r.headers = {{"Authorization", "Bearer " + apiKey}};
  } else if (service == "anthropic") {
    // List Models: https://platform.claude.com/docs/en/api/models (GET /v1/models, the same headers as
    // a message; limit is its page size)
    r.url = at(llm::kAnthropicBaseURL, "/v1/models?limit=1");
    r.headers = {{"x-api-key", apiKey}, {"anthropic-version", llm::kAnthropicVersion}};
  } else if (service == "google") {
    // models.list: https://ai.google.dev/api/rest/v1beta/models/list (pageSize bounds the answer); the
    // key in its header, never in the URL
    r.url = at(llm::kGoogleBaseURL, "/v1beta/models?pageSize=1");
    r.headers = {{"x-goog-api-key", apiKey}};
  } else if (service == "deepgram") {
    // List All Available Models: https://developers.deepgram.com/reference/manage/models/list
    r.url = at(stt::DeepgramSTT::kDefaultBaseURL, "/v1/models");
    r.headers = {{"Authorization", "Token " + apiKey}};
  } else if (service == "assemblyai") {
    // List transcripts: https://www.assemblyai.com/docs/api-reference/transcripts/list (limit 1..200)
    r.url = at(stt::AssemblyAISTT::kDefaultBaseURL, "/v2/transcript?limit=1");
    r.headers = {{"Authorization", apiKey}};
  } else {
    return std::nullopt;
  }
  return r;
}

}  // namespace providers
