#include "pkg/providers/llm/anthropic.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/platform/json.h"
#include "pkg/providers/llm/http_common.h"

namespace providers::llm {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::Result;

std::string BuildAnthropicBody(const std::string& model, const std::vector<orchestrator::Message>& messages) {
  std::string system;
  ordered_json list = nullptr;
  for (const auto& m : messages) {
    if (m.Role == "system") {
      system = m.Content;  // a later system message replaces an earlier one
      continue;
    }
    ordered_json entry = ordered_json::object();
    entry["content"] = m.Content;
    entry["role"] = m.Role;
    list.push_back(std::move(entry));
  }
  ordered_json body = ordered_json::object();
  body["max_tokens"] = 1024;
  body["messages"] = std::move(list);
  body["model"] = model;
  if (!system.empty()) body["system"] = system;
  return platform::EncodeJSON(body);
}

AnthropicLLM::AnthropicLLM(std::string apiKey, std::string model, const LLMSettings& settings)
    : apiKey_(std::move(apiKey)),
      url_(EndpointURL(settings.baseURL, kAnthropicBaseURL, "/v1/messages")),
      model_(std::move(model)),
      client_(ClientFor(settings)) {}

Result<std::string> AnthropicLLM::Complete(const platform::ContextPtr& ctx,
                                           const std::vector<orchestrator::Message>& messages,
                                           const std::vector<orchestrator::Tool>& /*tools*/) {
  return Redacted(complete(ctx, messages), apiKey_);
}

Result<std::string> AnthropicLLM::complete(const platform::ContextPtr& ctx,
                                           const std::vector<orchestrator::Message>& messages) {
  auto response = PostJSON(
      *client_, ctx, url_,
      {{"Content-Type", "application/json"}, {"x-api-key", apiKey_}, {"anthropic-version", "2023-06-01"}},
      BuildAnthropicBody(model_, messages));
  if (!response.ok()) return response.error();
  platform::HttpResponse& resp = **response;
  if (resp.Status() != 200) {
    return platform::NewError("anthropic llm error (status " + std::to_string(resp.Status()) +
                              "): " + FormatErrorBody(resp));
  }
  auto decoded = ReadJSONBody(resp);
  if (!decoded.ok()) return decoded.error();
  const json& body = *decoded;
  if (auto err = CheckKind(body, JSONKind::Object, "")) return err;
  const json* content = Member(body, "content");
  if (content != nullptr) {
    if (auto err = CheckKind(*content, JSONKind::Array, "content")) return err;
    for (const json& block : *content) {
      if (auto err = CheckKind(block, JSONKind::Object, "content")) return err;
      if (const json* text = Member(block, "text")) {
        if (auto err = CheckKind(*text, JSONKind::String, "content.text")) return err;
      }
    }
  }
  if (content == nullptr || content->empty()) return platform::NewError("no content returned from anthropic");
  return StringMember((*content)[0], "text");
}

std::shared_ptr<AnthropicLLM> NewAnthropicLLM(std::string apiKey, std::string model,
                                              const LLMSettings& settings) {
  return std::make_shared<AnthropicLLM>(std::move(apiKey), std::move(model), settings);
}

}  // namespace providers::llm
