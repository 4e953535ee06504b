#include "pkg/providers/llm/chat_completion.h"

#include <nlohmann/json.hpp>

#include "pkg/platform/json.h"
#include "pkg/providers/llm/http_common.h"
#include "pkg/providers/llm/json_read.h"
#include "pkg/providers/llm/sse.h"

namespace providers::llm {

using nlohmann::json;
using nlohmann::ordered_json;

std::string BuildChatCompletionBody(const std::string& model, const std::vector<orchestrator::Message>& messages,
                                   const std::vector<orchestrator::Tool>* tools, bool stream,
                                   const std::string& reasoningEffort) {
  // Keys are inserted in ascending order; the records inside keep their field order.
  ordered_json body = ordered_json::object();
  body["messages"] = messages.empty() ? ordered_json(nullptr) : orchestrator::ToJSON(messages);
  body["model"] = model;
  if (!reasoningEffort.empty()) body["reasoning_effort"] = reasoningEffort;
  if (stream) body["stream"] = true;
  if (tools != nullptr && !tools->empty()) {
    body["tool_choice"] = "auto";
    body["tools"] = orchestrator::ToJSON(*tools);
  }
  return platform::EncodeJSON(body);
}

platform::Result<std::string> ReadChatCompletionReply(const json& body, bool* hasChoice) {
  *hasChoice = false;
  if (auto err = CheckKind(body, JSONKind::Object, "")) return err;
  const json* choices = Member(body, "choices");
  if (choices == nullptr) return std::string();
  if (auto err = CheckKind(*choices, JSONKind::Array, "choices")) return err;
  for (const json& choice : *choices) {
    if (auto err = CheckKind(choice, JSONKind::Object, "choices")) return err;
    const json* message = Member(choice, "message");
    if (message == nullptr) continue;
    if (auto err = CheckKind(*message, JSONKind::Object, "choices.message")) return err;
    if (const json* content = Member(*message, "content")) {
      if (auto err = CheckKind(*content, JSONKind::String, "choices.message.content")) return err;
    }
  }
  if (choices->empty()) return std::string();
  *hasChoice = true;
  const json* message = Member((*choices)[0], "message");
  return message == nullptr ? std::string() : StringMember(*message, "content");
}

platform::Result<std::unique_ptr<platform::HttpResponse>> PostChatCompletion(
    platform::HttpClient& client, const platform::ContextPtr& ctx, const std::string& url, const std::string& apiKey,
    const std::string& model, const std::vector<orchestrator::Message>& messages,
    const std::vector<orchestrator::Tool>* tools, bool stream, const std::string& reasoningEffort) {
  return PostJSON(client, ctx, url, {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + apiKey}},
                  BuildChatCompletionBody(model, messages, tools, stream, reasoningEffort));
}

platform::Result<std::string> ReadChatCompletionStream(
    platform::HttpResponse& response, const orchestrator::StreamingLLMProvider::ChunkCallback& onChunk,
    const orchestrator::StreamingLLMProvider::ToolCallCallback& onToolCall, const std::string& servicePrefix) {
  // The caller destroys the response on every way out, which closes the body and, when the call stops
  // early, ends the stream on the server's side.
  ChatStreamParser parser(onChunk);
  while (!parser.Stopped()) {
    auto piece = response.Read();
    if (!piece.ok()) return piece.error();
    if (piece->empty()) break;  // end of body; an unterminated last line stays unread
    if (auto err = parser.Feed(*piece)) {
      if (parser.ServiceFailed()) return platform::NewError(servicePrefix + err.Message());
      return err;
    }
  }
  if (auto err = parser.Finish()) return err;
  for (const auto& call : parser.ToolCalls()) {
    if (!onToolCall) break;
    if (auto err = onToolCall(call)) return err;
  }
  return parser.Content();
}

}  // namespace providers::llm
