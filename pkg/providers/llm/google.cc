#include "pkg/providers/llm/google.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/platform/json.h"
#include "pkg/providers/llm/http_common.h"

namespace providers::llm {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::Result;

GoogleMessage ToGoogleMessage(const orchestrator::Message& m) {
  std::string role = m.Role;
  if (role == "system") {
    role = "user";
  } else if (role == "assistant") {
    role = "model";
  }
  return GoogleMessage{std::move(role), {m.Content}};
}

std::string BuildGoogleBody(const std::vector<orchestrator::Message>& messages) {
  ordered_json contents = nullptr;
  for (const auto& m : messages) {
    const GoogleMessage g = ToGoogleMessage(m);
    ordered_json entry = ordered_json::object();
    entry["role"] = g.Role;
    ordered_json parts = ordered_json::array();
    for (const auto& text : g.Parts) parts.push_back(ordered_json{{"text", text}});
    entry["parts"] = std::move(parts);
    contents.push_back(std::move(entry));
  }
  ordered_json body = ordered_json::object();
  body["contents"] = std::move(contents);
  return platform::EncodeJSON(body);
}

GoogleLLM::GoogleLLM(std::string apiKey, std::string model, const LLMSettings& settings)
    : apiKey_(std::move(apiKey)),
      url_(EndpointURL(settings.baseURL, kGoogleBaseURL, "/v1beta/models/" + model + ":generateContent")),
      model_(std::move(model)),
      client_(ClientFor(settings)) {}

Result<std::string> GoogleLLM::Complete(const platform::ContextPtr& ctx,
                                        const std::vector<orchestrator::Message>& messages,
                                        const std::vector<orchestrator::Tool>& /*tools*/) {
  return Redacted(complete(ctx, messages), apiKey_);
}

Result<std::string> GoogleLLM::complete(const platform::ContextPtr& ctx,
                                        const std::vector<orchestrator::Message>& messages) {
  auto response = PostJSON(*client_, ctx, url_,
                           {{"Content-Type", "application/json"}, {"x-goog-api-key", apiKey_}},
                           BuildGoogleBody(messages));
  if (!response.ok()) return response.error();
  platform::HttpResponse& resp = **response;
  if (resp.Status() != 200) {
    return platform::NewError("google llm error (status " + std::to_string(resp.Status()) +
                              "): " + FormatErrorBody(resp));
  }
  auto decoded = ReadJSONBody(resp);
  if (!decoded.ok()) return decoded.error();
  const json& body = *decoded;
  if (auto err = CheckKind(body, JSONKind::Object, "")) return err;
  const json* candidates = Member(body, "candidates");
  if (candidates != nullptr) {
    if (auto err = CheckKind(*candidates, JSONKind::Array, "candidates")) return err;
    for (const json& candidate : *candidates) {
      if (auto err = CheckKind(candidate, JSONKind::Object, "candidates")) return err;
      const json* content = Member(candidate, "content");
      if (content == nullptr) continue;
      if (auto err = CheckKind(*content, JSONKind::Object, "candidates.content")) return err;
      const json* parts = Member(*content, "parts");
      if (parts == nullptr) continue;
      if (auto err = CheckKind(*parts, JSONKind::Array, "candidates.content.parts")) return err;
      for (const json& part : *parts) {
        if (auto err = CheckKind(part, JSONKind::Object, "candidates.content.parts")) return err;
        if (const json* text = Member(part, "text")) {
          if (auto err = CheckKind(*text, JSONKind::String, "candidates.content.parts.text")) return err;
        }
      }
    }
  }
  if (candidates == nullptr || candidates->empty()) return platform::NewError("no response from google llm");
  const json* content = Member((*candidates)[0], "content");
  const json* parts = content ? Member(*content, "parts") : nullptr;
  if (parts == nullptr || parts->empty()) return platform::NewError("no response from google llm");
  return StringMember((*parts)[0], "text");
}

std::shared_ptr<GoogleLLM> NewGoogleLLM(std::string apiKey, std::string model, const LLMSettings& settings) {
  return std::make_shared<GoogleLLM>(std::move(apiKey), std::move(model), settings);
}

}  // namespace providers::llm
