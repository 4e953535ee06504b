#include "pkg/providers/llm/http_common.h"

#include <utility>

#include "pkg/platform/format.h"

namespace providers::llm {

using nlohmann::json;
using platform::Error;
using platform::Result;

std::string EndpointURL(const std::string& baseURL, const std::string& defaultBase, const std::string& path) {
  std::string base = baseURL.empty() ? defaultBase : baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

std::shared_ptr<platform::HttpClient> ClientFor(const LLMSettings& settings) {
  return settings.client ? settings.client : platform::DefaultHttpClient();
}

Result<std::unique_ptr<platform::HttpResponse>> PostJSON(platform::HttpClient& client,
                                                         const platform::ContextPtr& ctx, const std::string& url,
                                                         platform::HttpHeaders headers, std::string body) {
  platform::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = std::move(body);
  return client.Do(ctx, request);
}

Result<json> ReadJSONBody(platform::HttpResponse& response) {
  auto body = response.ReadAll();
  if (!body.ok()) return body.error();
  return DecodeFirstJSONValue(*body);
}

std::string FormatErrorBody(platform::HttpResponse& response) {
  auto value = ReadJSONBody(response);
  return platform::ClipText(value.ok() ? platform::FormatJSONValue(*value) : platform::FormatNoValue());
}

}  // namespace providers::llm
