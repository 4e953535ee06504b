#include "pkg/providers/llm/google.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/platform/json.h"
#include "pkg/providers/llm/event_stream.h"
#include "pkg/providers/llm/http_common.h"
#include "pkg/providers/llm/streamed_reply.h"
#include "pkg/providers/llm/turns.h"

namespace providers::llm {

using nlohmann::json;
using platform::Error;
using platform::Result;

namespace {

constexpr const char* kUnsignedCallSignature = "skip_thought_signature_validator";

json geminiPart(const TurnBlock& b) {
  switch (b.kind) {
    case TurnBlock::Kind::Text:
      return {{"text", b.text}};
    case TurnBlock::Kind::ToolCall:
      // Gemini 3 models refuse a replayed function call without the thought signature they gave it ("Function
      // call is missing a thought_signature in functionCall parts"). The history keeps no signatures, so each
      // call carries the sentinel the service documents for calls it did not sign
      // (https://ai.google.dev/gemini-api/docs/thought-signatures); earlier models ignore it.
      return {{"functionCall", {{"args", ArgumentsObject(b.arguments)}, {"name", b.name}}},
              {"thoughtSignature", kUnsignedCallSignature}};
    case TurnBlock::Kind::ToolResult:
      return {{"functionResponse", {{"name", b.name}, {"response", {{"result", b.text}}}}}};
  }
  return json::object();
}

json geminiDeclaration(const orchestrator::Tool& t) {
  json d = json::object();
  const auto& fn = t.Function;
  if (auto n = fn.find("name"); n != fn.end()) d["name"] = *n;
  if (auto desc = fn.find("description"); desc != fn.end() && desc->is_string()) d["description"] = *desc;
  if (auto p = fn.find("parameters"); p != fn.end() && p->is_object()) d["parametersJsonSchema"] = json::parse(p->dump());
  return d;
}

// The state of one streamed answer: its text so far, the function calls, whether it has finished.
class GeminiStreamState {
 public:
  explicit GeminiStreamState(const orchestrator::StreamingLLMProvider::ChunkCallback& onChunk)
      : reply_("google", onChunk) {}

  Error Handle(const StreamEvent& event) {
    auto parsed = reply_.Decode(event);
    if (!parsed.ok()) return parsed.error();
    const json& chunk = *parsed;
    if (const json* err = Member(chunk, "error")) return streamError(*err);
    const json* candidates = Member(chunk, "candidates");
    if (candidates == nullptr || candidates->empty()) return blocked(chunk);
    if (auto err = CheckKind(*candidates, JSONKind::Array, "candidates")) return err;
    const json& first = (*candidates)[0];
    if (auto err = CheckKind(first, JSONKind::Object, "candidates")) return err;
    if (const json* reason = Member(first, "finishReason")) {
      if (auto err = CheckKind(*reason, JSONKind::String, "candidates.finishReason")) return err;
      finished_ = true;
    }
    const json* content = Member(first, "content");
    if (content == nullptr) return Error();
    if (auto err = CheckKind(*content, JSONKind::Object, "candidates.content")) return err;
    const json* parts = Member(*content, "parts");
    if (parts == nullptr) return Error();
    if (auto err = CheckKind(*parts, JSONKind::Array, "candidates.content.parts")) return err;
    for (const json& part : *parts) {
      if (auto err = handlePart(part)) return err;
    }
    return Error();
  }

  bool Finished() const { return finished_; }
  const std::string& Text() const { return reply_.Text(); }
  const std::vector<orchestrator::ToolCallEventData>& ToolCalls() const { return calls_; }

 private:
  static Error streamError(const json& err) {
    std::string status = StringMember(err, "status");
    std::string message = StringMember(err, "message");
    return platform::NewError("google llm stream error: " + (status.empty() ? "error" : status) +
                              (message.empty() ? "" : ": " + message));
  }

  // A chunk without candidates: the prompt was blocked when it says so, else nothing to read.
  static Error blocked(const json& chunk) {
    const json* feedback = Member(chunk, "promptFeedback");
    const std::string reason = feedback ? StringMember(*feedback, "blockReason") : "";
    if (reason.empty()) return Error();
    return platform::NewError("google llm blocked the prompt: " + reason);
  }

  Error handlePart(const json& part) {
    if (auto err = CheckKind(part, JSONKind::Object, "candidates.content.parts")) return err;
    if (const json* call = Member(part, "functionCall")) {
      if (auto err = CheckKind(*call, JSONKind::Object, "candidates.content.parts.functionCall")) return err;
      for (const char* key : {"name", "id"}) {
        if (const json* v = Member(*call, key)) {
          if (auto err = CheckKind(*v, JSONKind::String, std::string("candidates.content.parts.functionCall.") + key)) {
            return err;
          }
        }
      }
      const json* args = Member(*call, "args");
      if (args != nullptr) {
        if (auto err = CheckKind(*args, JSONKind::Object, "candidates.content.parts.functionCall.args")) return err;
      }
      orchestrator::ToolCallEventData c;
      c.Name = StringMember(*call, "name");
      c.Arguments = args ? platform::EncodeJSON(*args) : "{}";
      c.CallID = StringMember(*call, "id");
      if (c.CallID.empty()) c.CallID = "call_" + std::to_string(calls_.size() + 1);
      if (auto err = reply_.Count(c.Name.size() + c.Arguments.size() + c.CallID.size())) return err;
      calls_.push_back(std::move(c));
      return Error();
    }
    const json* text = Member(part, "text");
    if (text == nullptr) return Error();
    if (auto err = CheckKind(*text, JSONKind::String, "candidates.content.parts.text")) return err;
    if (const json* thought = Member(part, "thought"); thought && thought->is_boolean() && thought->get<bool>()) {
      return Error();  // the model's thinking, not its answer
    }
    return reply_.AddText(text->get<std::string>());
  }

  StreamedReply reply_;
  std::vector<orchestrator::ToolCallEventData> calls_;
  bool finished_ = false;
};

}  // namespace

std::string BuildGoogleBody(const std::vector<orchestrator::Message>& messages,
                            const std::vector<orchestrator::Tool>* tools) {
  const Conversation conversation = ShapeConversation(messages);
  json contents = json::array();
  for (const auto& turn : conversation.turns) {
    json parts = json::array();
    for (const auto& b : turn.blocks) parts.push_back(geminiPart(b));
    contents.push_back({{"parts", std::move(parts)}, {"role", turn.fromUser ? "user" : "model"}});
  }
  json body = json::object();
  body["contents"] = std::move(contents);
  if (!conversation.system.empty()) body["systemInstruction"] = {{"parts", {{{"text", conversation.system}}}}};
  if (tools != nullptr && !tools->empty()) {
    json declarations = json::array();
    for (const auto& t : *tools) declarations.push_back(geminiDeclaration(t));
    body["tools"] = json::array({{{"functionDeclarations", std::move(declarations)}}});
  }
  return platform::EncodeJSON(body);
}

GoogleLLM::GoogleLLM(std::string apiKey, std::string model, const LLMSettings& settings)
    : apiKey_(std::move(apiKey)),
      url_(EndpointURL(settings.baseURL, kGoogleBaseURL, "/v1beta/models/" + model + ":generateContent")),
      streamURL_(EndpointURL(settings.baseURL, kGoogleBaseURL,
                             "/v1beta/models/" + model + ":streamGenerateContent?alt=sse")),
      model_(std::move(model)),
      client_(ClientFor(settings)) {}

Result<std::unique_ptr<platform::HttpResponse>> GoogleLLM::send(const platform::ContextPtr& ctx,
                                                                const std::string& url, std::string body) {
  return PostJSON(*client_, ctx, url, {{"Content-Type", "application/json"}, {"x-goog-api-key", apiKey_}},
                  std::move(body));
}

Result<std::string> GoogleLLM::Complete(const platform::ContextPtr& ctx,
                                        const std::vector<orchestrator::Message>& messages,
                                        const std::vector<orchestrator::Tool>& /*tools*/) {
  return Redacted(complete(ctx, messages), apiKey_);
}

Result<std::string> GoogleLLM::complete(const platform::ContextPtr& ctx,
                                        const std::vector<orchestrator::Message>& messages) {
  auto response = send(ctx, url_, BuildGoogleBody(messages));
  if (!response.ok()) return response.error();
  platform::HttpResponse& resp = **response;
  if (resp.Status() != 200) return ServiceStatusError("google", resp);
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

Result<std::string> GoogleLLM::StreamComplete(const platform::ContextPtr& ctx,
                                              const std::vector<orchestrator::Message>& messages,
                                              const std::vector<orchestrator::Tool>& tools, ChunkCallback onChunk,
                                              ToolCallCallback onToolCall) {
  return Redacted(streamComplete(ctx, messages, tools, onChunk, onToolCall), apiKey_);
}

Result<std::string> GoogleLLM::streamComplete(const platform::ContextPtr& ctx,
                                              const std::vector<orchestrator::Message>& messages,
                                              const std::vector<orchestrator::Tool>& tools,
                                              const ChunkCallback& onChunk, const ToolCallCallback& onToolCall) {
  auto response = send(ctx, streamURL_, BuildGoogleBody(messages, &tools));
  if (!response.ok()) return response.error();
  platform::HttpResponse& resp = **response;
  if (resp.Status() != 200) return ServiceStatusError("google", resp);

  // The stream has no end marker of its own: it ends with the body, after a chunk with a finish reason.
  GeminiStreamState state(onChunk);
  EventStreamReader reader([&state](const StreamEvent& e) { return state.Handle(e); });
  if (auto err = ReadEventStream(resp, reader, [] { return false; })) return err;
  if (!state.Finished()) return platform::NewError("google llm stream ended without a finish reason");
  for (const auto& call : state.ToolCalls()) {
    if (!onToolCall) break;
    if (auto err = onToolCall(call)) return err;
  }
  return state.Text();
}

std::shared_ptr<GoogleLLM> NewGoogleLLM(std::string apiKey, std::string model, const LLMSettings& settings) {
  return std::make_shared<GoogleLLM>(std::move(apiKey), std::move(model), settings);
}

}  // namespace providers::llm
