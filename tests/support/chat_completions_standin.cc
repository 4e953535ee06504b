#include "tests/support/chat_completions_standin.h"

#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

namespace testsupport::chat {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Models served now. OpenAI: https://platform.openai.com/docs/models; Groq: https://console.groq.com/docs/models.
const std::set<std::string> kOpenAIModels = {
    "gpt-4o",  "gpt-4o-mini", "gpt-4.1",    "gpt-4.1-mini", "gpt-4.1-nano", "gpt-5",
    "gpt-5-mini", "gpt-5-nano", "gpt-5.1", "gpt-5.2",      "o3",           "o4-mini",
    "gpt-5.4", "gpt-5.4-mini", "gpt-5.6-luna", "gpt-5.6-terra", "gpt-5.6-sol", "gpt-6-luna", "gpt-6-sol",
};
// OpenAI's reasoning models that take function tools on chat completions only with reasoning off: the
// service's 400 as LibreChat#14231, Vane#1173 and langflow#14361 quote it; the gpt-6-luna model page
// (https://developers.openai.com/api/docs/models/gpt-6-luna, as docs.oxen.ai quotes it): "Chat Completions
// supports function calling only with reasoning effort set to none".
const std::set<std::string> kOpenAIToolsOnlyWithoutReasoning = {
    "gpt-5.4", "gpt-5.4-mini", "gpt-5.6-luna", "gpt-5.6-terra", "gpt-5.6-sol", "gpt-6-luna", "gpt-6-sol",
};
const std::set<std::string> kGroqModels = {
    "llama-3.1-8b-instant", "llama-3.3-70b-versatile",
    "openai/gpt-oss-120b",  "openai/gpt-oss-20b",      "qwen/qwen3-32b",
    "groq/compound",        "groq/compound-mini",
};
// Models Groq has shut down (https://console.groq.com/docs/deprecations): refused with 400, not 404.
const std::set<std::string> kGroqRetired = {
    "llama3-70b-8192",         "llama3-8b-8192",
    "mixtral-8x7b-32768",      "gemma2-9b-it",
    "gemma-7b-it",             "llama-3.1-70b-versatile",
    "llama-3.2-1b-preview",    "llama-3.2-3b-preview",
    "llama-3.2-11b-vision-preview", "llama-3.2-90b-vision-preview",
    "llama-3.3-70b-specdec",   "qwen-qwq-32b",
    "meta-llama/llama-4-scout-17b-16e-instruct",  // shut down 2026-07-17
    "mistral-saba-24b",        "deepseek-r1-distill-llama-70b",
    "llama3-groq-70b-8192-tool-use-preview", "moonshotai/kimi-k2-instruct",
    "moonshotai/kimi-k2-instruct-0905", "meta-llama/llama-4-maverick-17b-128e-instruct",
};

// The error body of each service. OpenAI: {"error":{"message","type","param","code"}}
// (https://platform.openai.com/docs/guides/error-codes; real bodies quoted in the fixtures below). Groq:
// {"error":{"message","type"[,"code"]}} (https://console.groq.com/docs/errors).
ScriptedResponse errorReply(ChatService service, int status, const std::string& message, const json& param,
                            const json& code) {
  ordered_json error = {{"message", message}, {"type", "invalid_request_error"}};
  if (service == ChatService::OpenAI) {
    error["param"] = param;
    error["code"] = code;
  } else if (!code.is_null()) {
    error["code"] = code;
  }
  return ScriptedResponse::Json(status, ordered_json{{"error", error}}.dump());
}

std::optional<ScriptedResponse> authRefusal(ChatService service, const RecordedRequest& r) {
  const std::string auth = r.Header("Authorization");
  const std::string scheme = "Bearer ";
  const bool wellFormed = auth.size() > scheme.size() && auth.compare(0, scheme.size(), scheme) == 0 &&
                          auth.find_first_of(" \t", scheme.size()) == std::string::npos;
  if (wellFormed) return std::nullopt;
  if (service == ChatService::OpenAI) {
    // 401 without a usable key, as the service words it (yihong0618/bilingual_book_maker#137; the key page
    // link as it is now).
    return errorReply(service, 401,
                      "You didn't provide an API key. You need to provide your API key in an Authorization header "
                      "using Bearer auth (i.e. Authorization: Bearer YOUR_KEY), or as the password field (with blank "
                      "username) if you're accessing the API from your browser and are prompted for a username and "
                      "password. You can obtain an API key from https://platform.openai.com/account/api-keys.",
                      nullptr, nullptr);
  }
  // Groq's 401 (ag5826000/resume-commentor#4, nark/WiredSwift#44).
  return errorReply(service, 401, "Invalid API Key", nullptr, "invalid_api_key");
}

std::string kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::string: return "a string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "an integer";
    case json::value_t::number_float: return "a decimal";
    case json::value_t::array: return "an array";
    default: return "an object";
  }
}

// A field of the wrong type. OpenAI: "Invalid type for 'messages[1].content': expected one of a string or
// array of objects, but got an object instead.", param the path, code "invalid_type"
// (pydantic/pydantic-ai#2653). Groq answers 400 in its own shape.
ScriptedResponse typeRefusal(ChatService service, const std::string& path, const std::string& expected,
                             const json& got) {
  if (service == ChatService::OpenAI) {
    return errorReply(service, 400,
                      "Invalid type for '" + path + "': expected " + expected + ", but got " + kindOf(got) +
                          " instead.",
                      path, "invalid_type");
  }
  return errorReply(service, 400, "'" + path + "' : value must be " + expected, nullptr, nullptr);
}

ScriptedResponse missingRefusal(ChatService service, const std::string& path) {
  return errorReply(service, 400, "Missing required parameter: '" + path + "'.", path,
                    service == ChatService::OpenAI ? json("missing_required_parameter") : json(nullptr));
}

using Check = std::optional<ScriptedResponse>;

Check checkMessage(ChatService service, const json& m, const std::string& at) {
  if (!m.is_object()) return typeRefusal(service, at, "an object", m);
  const auto role = m.find("role");
  if (role == m.end()) return missingRefusal(service, at + ".role");
  static const std::set<std::string> kRoles = {"system", "developer", "user", "assistant", "tool"};
  if (!role->is_string() || kRoles.count(role->get<std::string>()) == 0) {
    return typeRefusal(service, at + ".role", "one of 'system', 'developer', 'user', 'assistant' or 'tool'", *role);
  }
  const std::string r = role->get<std::string>();
  const auto content = m.find("content");
  if (content != m.end() && !content->is_string() && !content->is_array() &&
      !(content->is_null() && r == "assistant")) {
    return typeRefusal(service, at + ".content", "one of a string or array of objects", *content);
  }
  if (content == m.end() && r != "assistant") return missingRefusal(service, at + ".content");
  for (const char* key : {"name", "tool_call_id"}) {
    const auto v = m.find(key);
    if (v != m.end() && !v->is_string()) return typeRefusal(service, at + "." + key, "a string", *v);
  }
  if (r == "tool" && m.find("tool_call_id") == m.end()) return missingRefusal(service, at + ".tool_call_id");
  if (const auto calls = m.find("tool_calls"); calls != m.end()) {
    if (!calls->is_array()) return typeRefusal(service, at + ".tool_calls", "an array", *calls);
    for (size_t i = 0; i < calls->size(); ++i) {
      const json& c = (*calls)[i];
      const std::string cat = at + ".tool_calls[" + std::to_string(i) + "]";
      if (!c.is_object()) return typeRefusal(service, cat, "an object", c);
      const auto id = c.find("id");
      if (id == c.end() || !id->is_string()) return typeRefusal(service, cat + ".id", "a string", id == c.end() ? json() : *id);
      const auto fn = c.find("function");
      if (fn == c.end() || !fn->is_object()) {
        return typeRefusal(service, cat + ".function", "an object", fn == c.end() ? json() : *fn);
      }
      for (const char* key : {"name", "arguments"}) {
        const auto v = fn->find(key);
        if (v == fn->end() || !v->is_string()) {
          return typeRefusal(service, cat + ".function." + key, "a string", v == fn->end() ? json() : *v);
        }
      }
    }
  }
  return std::nullopt;
}

// Every "tool" message answers a call of the assistant message right before its run of tool messages, and
// every call of an assistant message is answered in the run right after it.
Check checkToolOrder(ChatService service, const json& messages) {
  std::set<std::string> open;  // calls of the last assistant message not answered yet
  size_t openAt = 0;
  auto unanswered = [&]() {
    std::string ids;
    for (const auto& id : open) ids += (ids.empty() ? "" : ", ") + id;
    // OpenAI's text (microsoft/promptflow#3130 quotes it).
    return errorReply(service, 400,
                      "An assistant message with 'tool_calls' must be followed by tool messages responding to each "
                      "'tool_call_id'. The following tool_call_ids did not have response messages: " + ids,
                      "messages.[" + std::to_string(openAt) + "].role", nullptr);
  };
  bool inRun = false;  // the messages since the last assistant message holding calls are all tool messages
  std::set<std::string> runCalls;
  for (size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::string role = m.value("role", "");
    if (role == "tool") {
      const std::string id = m.value("tool_call_id", "");
      if (!inRun || runCalls.count(id) == 0) {
        // OpenAI's text, its misspelling included (smarter-sh/smarter#264, miurla/morphic#136).
        return errorReply(service, 400,
                          "Invalid parameter: messages with role 'tool' must be a response to a preceeding message "
                          "with 'tool_calls'.",
                          "messages.[" + std::to_string(i) + "].role", nullptr);
      }
      open.erase(id);
      continue;
    }
    if (!open.empty()) return unanswered();
    inRun = false;
    runCalls.clear();
    const auto calls = m.find("tool_calls");
    if (role == "assistant" && calls != m.end() && calls->is_array() && !calls->empty()) {
      inRun = true;
      openAt = i;
      for (const json& c : *calls) {
        runCalls.insert(c.value("id", ""));
        open.insert(c.value("id", ""));
      }
    }
  }
  if (!open.empty()) return unanswered();
  return std::nullopt;
}

Check checkBody(ChatService service, const json& body) {
  const auto model = body.find("model");
  if (model == body.end()) {
    return errorReply(service, 400, "you must provide a model parameter", nullptr, nullptr);
  }
  if (!model->is_string()) return typeRefusal(service, "model", "a string", *model);
  const auto messages = body.find("messages");
  if (messages == body.end() || messages->is_null()) return missingRefusal(service, "messages");
  if (!messages->is_array()) return typeRefusal(service, "messages", "an array", *messages);
  if (messages->empty()) {
    return errorReply(service, 400,
                      "Invalid 'messages': empty array. Expected an array with minimum length 1, but got an empty "
                      "array instead.",
                      "messages", service == ChatService::OpenAI ? json("empty_array") : json(nullptr));
  }
  for (size_t i = 0; i < messages->size(); ++i) {
    if (auto refusal = checkMessage(service, (*messages)[i], "messages[" + std::to_string(i) + "]")) return refusal;
  }
  if (const auto stream = body.find("stream"); stream != body.end() && !stream->is_boolean() && !stream->is_null()) {
    return typeRefusal(service, "stream", "a boolean", *stream);
  }
  if (const auto tools = body.find("tools"); tools != body.end()) {
    if (!tools->is_array()) return typeRefusal(service, "tools", "an array", *tools);
    for (size_t i = 0; i < tools->size(); ++i) {
      const json& t = (*tools)[i];
      if (!t.is_object()) return typeRefusal(service, "tools[" + std::to_string(i) + "]", "an object", t);
      const auto fn = t.find("function");
      if (fn == t.end() || !fn->is_object()) {
        return typeRefusal(service, "tools[" + std::to_string(i) + "].function", "an object",
                           fn == t.end() ? json() : *fn);
      }
    }
  }
  if (const auto choice = body.find("tool_choice");
      choice != body.end() && !choice->is_string() && !choice->is_object()) {
    return typeRefusal(service, "tool_choice", "one of a string or object", *choice);
  }
  if (const auto tools = body.find("tools"); service == ChatService::OpenAI && tools != body.end() &&
                                              !tools->empty() &&
                                              kOpenAIToolsOnlyWithoutReasoning.count(model->get<std::string>()) != 0 &&
                                              body.value("reasoning_effort", json()) != "none") {
    return errorReply(service, 400,
                      "Function tools with reasoning_effort are not supported for " + model->get<std::string>() +
                          " in /v1/chat/completions. To use function tools, use /v1/responses or set "
                          "reasoning_effort to 'none'.",
                      "reasoning_effort", nullptr);
  }
  return checkToolOrder(service, *messages);
}

Check checkModel(ChatService service, const std::string& model) {
  if (IsServedModel(service, model)) return std::nullopt;
  if (service == ChatService::Groq && kGroqRetired.count(model) != 0) {
    // valentinfrlch/ha-llmvision#332 (the full body), crewAIInc/crewAI#1976.
    return errorReply(service, 400,
                      "The model `" + model +
                          "` has been decommissioned and is no longer supported. Please refer to "
                          "https://console.groq.com/docs/deprecations for a recommendation on which model to use "
                          "instead.",
                      nullptr, "model_decommissioned");
  }
  // OpenAI: Chainlit/cookbook#82 and timkmecl/chatgpt-vscode#45 (404, code model_not_found); Groq:
  // continuedev/continue#10832 (404, the same text).
  return errorReply(service, 404, "The model `" + model + "` does not exist or you do not have access to it.",
                    nullptr, "model_not_found");
}

}  // namespace

std::optional<ChatService> ServiceOfPath(const std::string& path) {
  if (path == "/openai/v1/chat/completions") return ChatService::Groq;
  if (path == "/v1/chat/completions") return ChatService::OpenAI;
  return std::nullopt;
}

bool IsServedModel(ChatService service, const std::string& model) {
  return (service == ChatService::OpenAI ? kOpenAIModels : kGroqModels).count(model) != 0;
}

std::optional<ScriptedResponse> KeyRefusal(ChatService service, const RecordedRequest& request) {
  return authRefusal(service, request);
}

std::optional<ScriptedResponse> Refusal(ChatService service, const RecordedRequest& request) {
  if (auto refusal = authRefusal(service, request)) return refusal;
  json body;
  try {
    body = json::parse(request.body);
  } catch (const std::exception&) {
  }
  if (!body.is_object()) {
    // OpenAI's answer to a body that is not JSON (its text opens so); Groq's in its own shape.
    return errorReply(service, 400,
                      "We could not parse the JSON body of your request. (HINT: This likely means you aren't using "
                      "your HTTP library correctly. The OpenAI API expects a JSON payload, but what was sent was not "
                      "valid JSON.)",
                      nullptr, nullptr);
  }
  if (auto refusal = checkBody(service, body)) return refusal;
  return checkModel(service, body["model"].get<std::string>());
}

std::string StreamErrorEvent(ChatService service) {
  if (service == ChatService::OpenAI) {
    // A data object holding "error" mid-stream: openai/openai-python src/openai/_streaming.py
    // (_raise_streaming_error); the text is the service's 500 server_error message.
    return R"(data: {"error":{"message":"The server had an error while processing your request. Sorry about that!",)"
           R"("type":"server_error","param":null,"code":null}})"
           "\n\n";
  }
  // Groq announces the failure as an "error" event: groq/groq-python src/groq/_streaming.py (the
  // `sse.event == "error"` branch); tool_use_failed body from groq/groq-typescript#28 and agno-agi/agno#4090.
  return "event: error\n"
         R"(data: {"error":{"message":"Failed to call a function. Please adjust your prompt. See 'failed_generation' )"
         R"(for more details.","type":"invalid_request_error","code":"tool_use_failed",)"
         R"("failed_generation":"<function=get_time{\"tz\": \"UTC\"}</function>"}})"
         "\n\n";
}

std::string StreamErrorMessage(ChatService service) {
  if (service == ChatService::OpenAI) {
    return "The server had an error while processing your request. Sorry about that!";
  }
  return "Failed to call a function. Please adjust your prompt. See 'failed_generation' for more details. "
         "(tool_use_failed)";
}

std::string FinishEvent(const std::string& reason) {
  // https://platform.openai.com/docs/api-reference/chat-streaming: the last chunk's choice has an empty
  // delta and the finish reason; "data: [DONE]" follows.
  return "data: " + json{{"choices", {{{"index", 0}, {"delta", json::object()}, {"finish_reason", reason}}}}}.dump() +
         "\n\n";
}

HttpTestServer::Handler StrictHandler(ChatService service, HttpTestServer::Handler answer) {
  return [service, answer = std::move(answer)](const RecordedRequest& r) {
    if (auto refusal = Refusal(service, r)) return *refusal;
    return answer(r);
  };
}

}  // namespace testsupport::chat
