#include "tests/support/model_standins.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

namespace testsupport {

using nlohmann::json;

// Current names from https://docs.anthropic.com/en/docs/about-claude/models/overview; the 3.x Sonnet and
// Opus models are retired (https://docs.anthropic.com/en/docs/about-claude/model-deprecations).
const std::vector<std::string> kAnthropicModels = {
    "claude-opus-4-6",   "claude-sonnet-4-6",          "claude-opus-4-5",          "claude-opus-4-5-20251101",
    "claude-sonnet-4-5", "claude-sonnet-4-5-20250929", "claude-haiku-4-5",         "claude-haiku-4-5-20251001",
    "claude-opus-4-1",   "claude-opus-4-1-20250805",   "claude-opus-4-0",          "claude-opus-4-20250514",
    "claude-sonnet-4-0", "claude-sonnet-4-20250514",
};
// From https://ai.google.dev/gemini-api/docs/models; the 1.5 models were shut down
// (https://ai.google.dev/gemini-api/docs/changelog).
const std::vector<std::string> kGeminiModels = {
    "gemini-2.5-flash",       "gemini-2.5-pro",          "gemini-2.5-flash-lite", "gemini-2.0-flash",
    "gemini-2.0-flash-lite",  "gemini-flash-latest",     "gemini-flash-lite-latest",
    "gemini-3-pro-preview",   "gemini-3-flash-preview",  "gemini-3.5-flash",
};

namespace {

bool knownModel(const std::vector<std::string>& models, const std::string& m) {
  return std::find(models.begin(), models.end(), m) != models.end();
}

bool wellFormedKey(const std::string& key, const std::string& prefix) {
  if (key.rfind(prefix, 0) != 0 || key.size() <= prefix.size()) return false;
  return std::none_of(key.begin(), key.end(), [](char c) { return c <= ' ' || c == 0x7f; });
}

// ---- Anthropic: errors are {"type":"error","error":{"type":...,"message":...}}
// (https://docs.anthropic.com/en/api/errors).

ScriptedResponse anthropicError(int status, const std::string& type, const std::string& message) {
  return ScriptedResponse::Json(status,
                                json{{"type", "error"}, {"error", {{"type", type}, {"message", message}}}}.dump());
}
ScriptedResponse anthropicInvalid(const std::string& message) {
  return anthropicError(400, "invalid_request_error", message);
}

// The content blocks of one message, or the refusal. `previousToolUses`: ids of the tool_use blocks of the
// message before; `toolUses` gets this message's.
std::optional<ScriptedResponse> anthropicContent(const json& m, size_t i, bool user,
                                                 const std::set<std::string>& previousToolUses,
                                                 std::set<std::string>* toolUses, std::set<std::string>* results) {
  const std::string at = "messages." + std::to_string(i);
  auto it = m.find("content");
  if (it == m.end()) return anthropicInvalid(at + ".content: Field required");
  if (it->is_string()) {
    if (it->get<std::string>().empty()) {
      return anthropicInvalid(at + ": all messages must have non-empty content except for the optional final "
                                   "assistant message");
    }
    return std::nullopt;
  }
  if (!it->is_array()) return anthropicInvalid(at + ".content: Input should be a valid list");
  for (size_t k = 0; k < it->size(); ++k) {
    const json& b = (*it)[k];
    const std::string bat = at + ".content." + std::to_string(k);
    if (!b.is_object() || !b.contains("type") || !b["type"].is_string()) {
      return anthropicInvalid(bat + ".type: Field required");
    }
    const std::string type = b["type"];
    if (type == "text") {
      if (!b.contains("text") || !b["text"].is_string()) return anthropicInvalid(bat + ".text: Input should be a valid string");
      // https://github.com/anthropics/anthropic-sdk-python/issues/461: empty text blocks are refused.
      if (b["text"].get<std::string>().empty()) return anthropicInvalid("messages: text content blocks must be non-empty");
    } else if (type == "tool_use") {
      if (user) return anthropicInvalid(bat + ": tool_use blocks are only allowed in assistant messages");
      if (!b.contains("id") || !b["id"].is_string() || !b.contains("name") || !b["name"].is_string()) {
        return anthropicInvalid(bat + ".id: Field required");
      }
      if (!b.contains("input") || !b["input"].is_object()) {
        return anthropicInvalid(bat + ".tool_use.input: Input should be a valid dictionary");
      }
      toolUses->insert(b["id"].get<std::string>());
    } else if (type == "tool_result") {
      if (!user) return anthropicInvalid(bat + ": tool_result blocks are only allowed in user messages");
      if (!b.contains("tool_use_id") || !b["tool_use_id"].is_string()) {
        return anthropicInvalid(bat + ".tool_result.tool_use_id: Field required");
      }
      const std::string id = b["tool_use_id"];
      if (!previousToolUses.count(id)) {
        return anthropicInvalid(bat + ": unexpected `tool_use_id` found in `tool_result` blocks: " + id +
                                ". Each `tool_result` block must have a corresponding `tool_use` block in the "
                                "previous message.");
      }
      if (b.contains("content") && !b["content"].is_string() && !b["content"].is_array()) {
        return anthropicInvalid(bat + ".tool_result.content: Input should be a valid list");
      }
      if (b.contains("content") && b["content"].is_string() && b["content"].get<std::string>().empty()) {
        return anthropicInvalid("messages: text content blocks must be non-empty");
      }
      results->insert(id);
    } else {
      return anthropicInvalid(bat + ".type: Input tag '" + type + "' found using 'type' does not match any of the "
                                    "expected tags");
    }
  }
  return std::nullopt;
}

std::string sseEvent(const std::string& name, const json& data) {
  return "event: " + name + "\ndata: " + data.dump() + "\n\n";
}

// ---- Gemini: errors are {"error":{"code":...,"message":...,"status":...}}
// (https://ai.google.dev/gemini-api/docs/troubleshooting).

ScriptedResponse geminiError(int status, const std::string& code, const std::string& message,
                             json details = nullptr) {
  json err = {{"code", status}, {"message", message}, {"status", code}};
  if (!details.is_null()) err["details"] = std::move(details);
  return ScriptedResponse::Json(status, json{{"error", err}}.dump());
}
ScriptedResponse geminiInvalid(const std::string& message) { return geminiError(400, "INVALID_ARGUMENT", message); }

// "<model>" and "<method>" of /v1beta/models/<model>:<method>.
std::pair<std::string, std::string> geminiTarget(const std::string& path) {
  const std::string prefix = "/v1beta/models/";
  if (path.rfind(prefix, 0) != 0) return {};
  const std::string rest = path.substr(prefix.size());
  const size_t colon = rest.find(':');
  if (colon == std::string::npos) return {rest, ""};
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

std::string queryValue(const std::string& query, const std::string& name) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
    at = end + 1;
  }
  return "";
}

// Gemini 3 models refuse a model turn's function call replayed without its thought signature (the text as
// vercel/ai#15560 and docs.apiyi.com quote the service; https://ai.google.dev/gemini-api/docs/thought-signatures).
std::optional<ScriptedResponse> geminiUnsignedCall(const json& contents, const std::string& model) {
  if (model.rfind("gemini-3", 0) != 0) return std::nullopt;
  for (const json& c : contents) {
    if (!c.is_object() || !c.contains("parts") || !c["parts"].is_array()) continue;
    for (size_t k = 0; k < c["parts"].size(); ++k) {
      const json& p = c["parts"][k];
      if (!p.is_object() || !p.contains("functionCall")) continue;
      if (p.contains("thoughtSignature") && p["thoughtSignature"].is_string()) continue;
      const json name = p["functionCall"].is_object() ? p["functionCall"].value("name", json("")) : json("");
      return geminiInvalid("Function call is missing a thought_signature in functionCall parts. This is required for "
                           "tools to work correctly, and missing thought_signature may lead to degraded model "
                           "performance. Additional data, function call `default_api:" +
                           (name.is_string() ? name.get<std::string>() : std::string()) + "`, position " +
                           std::to_string(k + 1) + ". Please refer to https://ai.google.dev/gemini-api/docs/"
                           "thought-signatures for more details.");
    }
  }
  return std::nullopt;
}

std::optional<ScriptedResponse> geminiContents(const json& contents) {
  if (!contents.is_array()) {
    return geminiInvalid("Invalid JSON payload received. Invalid value at 'contents' "
                         "(type.googleapis.com/google.ai.generativelanguage.v1beta.Content), " + contents.dump());
  }
  if (contents.empty()) return geminiInvalid("* GenerateContentRequest.contents: contents is not specified\n");
  std::string previousRole;
  size_t previousCalls = 0;
  for (size_t i = 0; i < contents.size(); ++i) {
    const json& c = contents[i];
    const std::string at = "contents[" + std::to_string(i) + "]";
    if (!c.is_object()) return geminiInvalid("Invalid JSON payload received. Invalid value at '" + at + "'");
    const std::string role = c.contains("role") && c["role"].is_string() ? c["role"].get<std::string>() : "user";
    // A "system" role among the contents is refused this way (the system text belongs in systemInstruction).
    if (role != "user" && role != "model") return geminiInvalid("Please use a valid role: user, model.");
    if (!c.contains("parts") || !c["parts"].is_array() || c["parts"].empty()) {
      return geminiInvalid("* GenerateContentRequest." + at + ".parts: contents.parts must not be empty.\n");
    }
    size_t calls = 0, responses = 0;
    for (size_t k = 0; k < c["parts"].size(); ++k) {
      const json& p = c["parts"][k];
      const std::string pat = at + ".parts[" + std::to_string(k) + "]";
      if (!p.is_object()) return geminiInvalid("Invalid JSON payload received. Invalid value at '" + pat + "'");
      // An empty text leaves the part's oneof unset, which the service reports this way.
      const bool hasText = p.contains("text") && p["text"].is_string() && !p["text"].get<std::string>().empty();
      if (p.contains("text") && !p["text"].is_string()) {
        return geminiInvalid("Invalid JSON payload received. Invalid value at '" + pat + ".text' (TYPE_STRING), " +
                             p["text"].dump());
      }
      if (p.contains("functionCall")) {
        const json& f = p["functionCall"];
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string()) {
          return geminiInvalid("* GenerateContentRequest." + pat + ".function_call.name: Name cannot be empty.\n");
        }
        if (f.contains("args") && !f["args"].is_object()) {
          return geminiInvalid("Invalid JSON payload received. Invalid value at '" + pat +
                               ".function_call.args' (type.googleapis.com/google.protobuf.Struct), " + f["args"].dump());
        }
        ++calls;
      } else if (p.contains("functionResponse")) {
        const json& f = p["functionResponse"];
        if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || f["name"].get<std::string>().empty()) {
          return geminiInvalid("* GenerateContentRequest." + pat + ".function_response.name: Name cannot be empty.\n");
        }
        if (!f.contains("response") || !f["response"].is_object()) {
          return geminiInvalid("Invalid JSON payload received. Invalid value at '" + pat +
                               ".function_response.response' (type.googleapis.com/google.protobuf.Struct)");
        }
        ++responses;
      } else if (!hasText) {
        return geminiInvalid("* GenerateContentRequest." + pat + ".data: required oneof field 'data' must have one "
                             "initialized field\n");
      }
    }
    // Reported on these shapes by the service's users (e.g. github.com/songquanpeng/one-api/issues/836,
    // github.com/Portkey-AI/gateway/issues/258).
    if (role == previousRole) return geminiInvalid("Please ensure that multiturn requests alternate between user and model.");
    if (responses > 0 && (previousRole != "model" || previousCalls == 0)) {
      return geminiInvalid("Please ensure that function response turn comes immediately after a function call turn.");
    }
    if (responses > 0 && responses != previousCalls) {
      return geminiInvalid("Please ensure that the number of function response parts is equal to the number of "
                           "function call parts of the function call turn.");
    }
    previousRole = role;
    previousCalls = calls;
  }
  if (previousRole != "user") {
    return geminiInvalid("Please ensure that multiturn requests ends with a user role or a function response.");
  }
  return std::nullopt;
}

std::string geminiChunk(const json& parts, bool last, const std::string& model) {
  json candidate = {{"content", {{"parts", parts}, {"role", "model"}}}, {"index", 0}};
  if (last) candidate["finishReason"] = "STOP";
  json chunk = {{"candidates", json::array({candidate})}, {"modelVersion", model}, {"responseId", "standin"}};
  if (last) chunk["usageMetadata"] = {{"promptTokenCount", 12}, {"candidatesTokenCount", 8}, {"totalTokenCount", 20}};
  return "data: " + chunk.dump() + "\r\n\r\n";
}

}  // namespace

// The key and version headers every request of the Anthropic API needs.
std::optional<ScriptedResponse> anthropicKeyRefusal(const RecordedRequest& r) {
  // The two texts as the service sends them: github.com/n8n-io/n8n/issues/37930 (missing key),
  // https://docs.anthropic.com/en/api/errors (a bad one).
  if (!r.HasHeader("x-api-key")) return anthropicError(401, "authentication_error", "x-api-key header is required");
  if (!wellFormedKey(r.Header("x-api-key"), "sk-ant-")) {
    return anthropicError(401, "authentication_error", "invalid x-api-key");
  }
  // https://docs.anthropic.com/en/api/versioning: the header is required ("2023-06-01" is current); the
  // refusal's text as in github.com/envoyproxy/ai-gateway/pull/1909.
  if (!r.HasHeader("anthropic-version")) return anthropicInvalid("anthropic-version: header is required");
  const std::string version = r.Header("anthropic-version");
  if (version != "2023-06-01" && version != "2023-01-01") {
    return anthropicInvalid("anthropic-version: invalid version: " + version);
  }
  return std::nullopt;
}

std::optional<ScriptedResponse> AnthropicRefusal(const RecordedRequest& r) {
  if (r.method != "POST" || r.path != "/v1/messages") return anthropicError(404, "not_found_error", "Not Found");
  if (auto refusal = anthropicKeyRefusal(r)) return refusal;
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return anthropicInvalid("There was an error parsing the body of your request");
  for (const char* required : {"model", "max_tokens", "messages"}) {
    if (!body.contains(required)) return anthropicInvalid(std::string(required) + ": Field required");
  }
  if (!body["model"].is_string()) return anthropicInvalid("model: Input should be a valid string");
  if (!body["max_tokens"].is_number_integer()) return anthropicInvalid("max_tokens: Input should be a valid integer");
  if (!body["messages"].is_array()) return anthropicInvalid("messages: Input should be a valid list");
  if (body.contains("stream") && !body["stream"].is_boolean()) return anthropicInvalid("stream: Input should be a valid boolean");
  if (body.contains("system") && !body["system"].is_string() && !body["system"].is_array()) {
    return anthropicInvalid("system: Input should be a valid list");
  }
  if (body.contains("tools")) {
    if (!body["tools"].is_array()) return anthropicInvalid("tools: Input should be a valid list");
    for (size_t i = 0; i < body["tools"].size(); ++i) {
      const json& t = body["tools"][i];
      const std::string at = "tools." + std::to_string(i);
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) return anthropicInvalid(at + ".name: Field required");
      if (!t.contains("input_schema") || !t["input_schema"].is_object()) {
        return anthropicInvalid(at + ".custom.input_schema: Field required");
      }
    }
  }
  const std::string model = body["model"];
  if (!knownModel(kAnthropicModels, model)) return anthropicError(404, "not_found_error", "model: " + model);

  const json& messages = body["messages"];
  if (messages.empty()) return anthropicInvalid("messages: at least one message is required");
  // The roles are checked with the request's schema, before what the messages hold.
  for (size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    if (!m.is_object() || !m.contains("role") || !m["role"].is_string()) {
      return anthropicInvalid("messages." + std::to_string(i) + ".role: Field required");
    }
    const std::string role = m["role"];
    if (role == "system") {
      return anthropicInvalid("messages: Unexpected role \"system\". The Messages API accepts a top-level `system` "
                              "parameter, not \"system\" as an input message role.");
    }
    if (role != "user" && role != "assistant") {
      return anthropicInvalid("messages." + std::to_string(i) + ".role: Input should be 'user' or 'assistant'");
    }
  }
  std::set<std::string> previousToolUses;
  for (size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::string role = m["role"];
    // Reported by the service's users (github.com/lobehub/lobehub/issues/1601).
    if (i == 0 && role != "user") return anthropicInvalid("messages: first message must use the \"user\" role");
    std::set<std::string> toolUses, results;
    if (auto refusal = anthropicContent(m, i, role == "user", previousToolUses, &toolUses, &results)) return refusal;
    for (const auto& id : previousToolUses) {
      if (!results.count(id)) {
        return anthropicInvalid("messages." + std::to_string(i - 1) + ": `tool_use` ids were found without "
                                "`tool_result` blocks immediately after: " + id + ". Each `tool_use` block must have "
                                "a corresponding `tool_result` block in the next message.");
      }
    }
    previousToolUses = std::move(toolUses);
  }
  // Claude 4.6 and later refuse a last assistant message (prefill); the stand-in holds every model to it
  // (reported in github.com/anthropics/claude-code/issues/52433).
  if (messages.back()["role"] == "assistant") {
    return anthropicInvalid("This model does not support assistant message prefill. The conversation must end with "
                            "a user message.");
  }
  if (!previousToolUses.empty()) {
    return anthropicInvalid("messages." + std::to_string(messages.size() - 1) + ": `tool_use` ids were found without "
                            "`tool_result` blocks immediately after: " + *previousToolUses.begin() + ".");
  }
  return std::nullopt;
}

std::string AnthropicModel(const RecordedRequest& r) {
  const json body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "";
}

bool AnthropicWantsStream(const RecordedRequest& r) {
  const json body = json::parse(r.body, nullptr, false);
  return body.is_object() && body.value("stream", false);
}

// The event sequence of https://docs.anthropic.com/en/docs/build-with-claude/streaming ("Basic streaming
// request" and "Streaming request with tool use"), including a ping after the first block starts.
ModelStream AnthropicStream(const ModelAnswer& a, const std::string& model) {
  ModelStream s;
  auto add = [&](const std::string& name, const json& data) {
    s.body += sseEvent(name, data);
    s.cuts.push_back(s.body.size());
  };
  add("message_start", {{"type", "message_start"},
                        {"message", {{"id", "msg_standin"}, {"type", "message"}, {"role", "assistant"},
                                     {"content", json::array()}, {"model", model}, {"stop_reason", nullptr},
                                     {"stop_sequence", nullptr}, {"usage", {{"input_tokens", 25}, {"output_tokens", 1}}}}}});
  int index = 0;
  if (!a.pieces.empty()) {
    add("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    add("ping", {{"type", "ping"}});
    for (size_t i = 0; i < a.pieces.size(); ++i) {
      add("content_block_delta", {{"type", "content_block_delta"}, {"index", 0},
                                  {"delta", {{"type", "text_delta"}, {"text", a.pieces[i]}}}});
      if (i == 0 && a.errorMidway) {
        // https://docs.anthropic.com/en/docs/build-with-claude/streaming#error-events
        add("error", {{"type", "error"}, {"error", {{"type", "overloaded_error"}, {"message", "Overloaded"}}}});
        return s;
      }
    }
    add("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    index = 1;
  }
  if (!a.toolName.empty()) {
    add("content_block_start", {{"type", "content_block_start"}, {"index", index},
                                {"content_block", {{"type", "tool_use"}, {"id", "toolu_standin_1"},
                                                   {"name", a.toolName}, {"input", json::object()}}}});
    add("content_block_delta", {{"type", "content_block_delta"}, {"index", index},
                                {"delta", {{"type", "input_json_delta"}, {"partial_json", ""}}}});
    // The input arrives as partial JSON text in pieces.
    const size_t half = a.toolArgs.size() / 2;
    for (const std::string& part : {a.toolArgs.substr(0, half), a.toolArgs.substr(half)}) {
      add("content_block_delta", {{"type", "content_block_delta"}, {"index", index},
                                  {"delta", {{"type", "input_json_delta"}, {"partial_json", part}}}});
    }
    add("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
  }
  if (a.endEarly) return s;
  add("message_delta", {{"type", "message_delta"},
                        {"delta", {{"stop_reason", a.toolName.empty() ? "end_turn" : "tool_use"}, {"stop_sequence", nullptr}}},
                        {"usage", {{"output_tokens", 15}}}});
  add("message_stop", {{"type", "message_stop"}});
  return s;
}

ScriptedResponse AnthropicMessage(const ModelAnswer& a, const std::string& model) {
  std::string text;
  for (const auto& p : a.pieces) text += p;
  json content = json::array();
  if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
  return ScriptedResponse::Json(200, json{{"id", "msg_standin"}, {"type", "message"}, {"role", "assistant"},
                                          {"model", model}, {"content", content}, {"stop_reason", "end_turn"},
                                          {"stop_sequence", nullptr},
                                          {"usage", {{"input_tokens", 25}, {"output_tokens", 15}}}}
                                         .dump());
}

// The key every request of the Gemini API needs.
std::optional<ScriptedResponse> geminiKeyRefusal(const RecordedRequest& r) {
  // https://ai.google.dev/gemini-api/docs/api-key: the key in x-goog-api-key (or the "key" parameter).
  const std::string key = r.HasHeader("x-goog-api-key") ? r.Header("x-goog-api-key") : queryValue(r.query, "key");
  if (key.empty()) {
    return geminiError(403, "PERMISSION_DENIED",
                       "Method doesn't allow unregistered callers (callers without established identity). Please "
                       "use API Key or other form of API consumer identity to call this API.");
  }
  if (!wellFormedKey(key, "AIza")) {
    return geminiError(400, "INVALID_ARGUMENT", "API key not valid. Please pass a valid API key.",
                       json::array({{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"}, {"reason", "API_KEY_INVALID"},
                                     {"domain", "googleapis.com"},
                                     {"metadata", {{"service", "generativelanguage.googleapis.com"}}}}}));
  }
  return std::nullopt;
}

std::optional<ScriptedResponse> GeminiRefusal(const RecordedRequest& r) {
  const auto [model, method] = geminiTarget(r.path);
  if (r.method != "POST" || (method != "generateContent" && method != "streamGenerateContent")) {
    return geminiError(404, "NOT_FOUND", "Requested entity was not found.");
  }
  if (auto refusal = geminiKeyRefusal(r)) return refusal;
  if (!knownModel(kGeminiModels, model)) {
    return geminiError(404, "NOT_FOUND", "models/" + model + " is not found for API version v1beta, or is not "
                       "supported for generateContent. Call ListModels to see the list of available models and their "
                       "supported methods.");
  }
  const json body = json::parse(r.body, nullptr, false);
  if (!body.is_object()) return geminiInvalid("Invalid JSON payload received. Unexpected token.");
  static const std::set<std::string> kFields = {"contents", "systemInstruction", "system_instruction", "tools",
                                                "toolConfig", "tool_config", "generationConfig", "generation_config",
                                                "safetySettings", "safety_settings", "cachedContent", "cached_content"};
  for (const auto& [name, value] : body.items()) {
    if (!kFields.count(name)) {
      return geminiInvalid("Invalid JSON payload received. Unknown name \"" + name + "\": Cannot find field.");
    }
  }
  if (!body.contains("contents")) return geminiInvalid("* GenerateContentRequest.contents: contents is not specified\n");
  if (auto refusal = geminiContents(body["contents"])) return refusal;
  if (auto refusal = geminiUnsignedCall(body["contents"], model)) return refusal;
  for (const char* name : {"systemInstruction", "system_instruction"}) {
    if (!body.contains(name)) continue;
    const json& si = body[name];
    if (!si.is_object() || !si.contains("parts") || !si["parts"].is_array()) {
      return geminiInvalid(std::string("Invalid JSON payload received. Invalid value at 'system_instruction' "
                                       "(type.googleapis.com/google.ai.generativelanguage.v1beta.Content), ") + si.dump());
    }
  }
  if (body.contains("tools")) {
    const json& tools = body["tools"];
    if (!tools.is_array()) {
      return geminiInvalid("Invalid JSON payload received. Invalid value at 'tools' "
                           "(type.googleapis.com/google.ai.generativelanguage.v1beta.Tool), " + tools.dump());
    }
    for (const json& t : tools) {
      if (!t.is_object() || !t.contains("functionDeclarations") || !t["functionDeclarations"].is_array()) continue;
      for (const json& d : t["functionDeclarations"]) {
        if (!d.is_object() || !d.contains("name") || !d["name"].is_string()) {
          return geminiInvalid("* GenerateContentRequest.tools[0].function_declarations[0].name: Name cannot be empty.\n");
        }
        if (d.contains("parameters") && d.contains("parametersJsonSchema")) {
          return geminiInvalid("Invalid JSON payload received. parameters and parametersJsonSchema are mutually "
                               "exclusive.");
        }
      }
    }
  }
  if (method == "streamGenerateContent" && queryValue(r.query, "alt") != "sse") {
    // Without alt=sse the stream is one JSON array, which no event reader takes; the stand-in does not serve it.
    return geminiInvalid("stand-in: streamGenerateContent is served with alt=sse only");
  }
  return std::nullopt;
}

std::string GeminiModel(const RecordedRequest& r) { return geminiTarget(r.path).first; }
bool GeminiWantsStream(const RecordedRequest& r) { return geminiTarget(r.path).second == "streamGenerateContent"; }

// Each chunk a GenerateContentResponse (https://ai.google.dev/api/generate-content#v1beta.GenerateContentResponse);
// the last carries "finishReason" and the usage; a function call comes whole, in the last chunk.
ModelStream GeminiStream(const ModelAnswer& a, const std::string& model) {
  ModelStream s;
  const size_t chunks = a.pieces.size() + (a.toolName.empty() ? 0 : 1);
  size_t n = 0;
  for (const auto& piece : a.pieces) {
    ++n;
    const bool last = n == chunks && !a.endEarly;
    s.body += geminiChunk(json::array({{{"text", piece}}}), last, model);
    s.cuts.push_back(s.body.size());
    if (n == 1 && a.errorMidway) {
      // A failure after the stream started arrives as a chunk holding "error".
      s.body += "data: " + json{{"error", {{"code", 503}, {"message", "The model is overloaded. Please try again later."},
                                           {"status", "UNAVAILABLE"}}}}.dump() + "\r\n\r\n";
      s.cuts.push_back(s.body.size());
      return s;
    }
  }
  if (!a.toolName.empty()) {
    json args = json::parse(a.toolArgs, nullptr, false);
    if (!args.is_object()) args = json::object();
    s.body += geminiChunk(json::array({{{"functionCall", {{"name", a.toolName}, {"args", args}}}}}), !a.endEarly, model);
    s.cuts.push_back(s.body.size());
  }
  if (chunks == 0 && !a.endEarly) {
    s.body += geminiChunk(json::array({{{"text", ""}}}), true, model);
    s.cuts.push_back(s.body.size());
  }
  return s;
}

ScriptedResponse GeminiMessage(const ModelAnswer& a, const std::string& model) {
  std::string text;
  for (const auto& p : a.pieces) text += p;
  json candidate = {{"content", {{"parts", json::array({{{"text", text}}})}, {"role", "model"}}},
                    {"finishReason", "STOP"}, {"index", 0}};
  return ScriptedResponse::Json(200, json{{"candidates", json::array({candidate})}, {"modelVersion", model}}.dump());
}

std::vector<std::string> SplitIntoTokens(const std::string& text, int tokenChars) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next;
    if (tokenChars > 0) {
      next = pos;
      for (int c = 0; c < tokenChars && next < text.size(); ++c) {
        do ++next;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80);
      }
    } else {
      next = text.find(' ', pos + 1);
      if (next == std::string::npos) next = text.size();
    }
    out.push_back(text.substr(pos, next - pos));
    pos = next;
  }
  return out;
}

ScriptedResponse AnthropicModelList(const RecordedRequest& r) {
  if (auto refusal = anthropicKeyRefusal(r)) return *refusal;
  // An empty page: https://platform.claude.com/docs/en/api/models (List Models).
  return ScriptedResponse::Json(200, R"({"data":[],"has_more":false,"first_id":null,"last_id":null})");
}

ScriptedResponse GeminiModelList(const RecordedRequest& r) {
  if (auto refusal = geminiKeyRefusal(r)) return *refusal;
  // An empty page: https://ai.google.dev/api/rest/v1beta/models/list (models.list).
  return ScriptedResponse::Json(200, R"({"models":[]})");
}

}  // namespace testsupport
