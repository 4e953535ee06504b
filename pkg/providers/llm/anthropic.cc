#include "pkg/providers/llm/anthropic.h"

#include <map>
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

json anthropicBlock(const TurnBlock& b) {
  switch (b.kind) {
    case TurnBlock::Kind::Text:
      return {{"text", b.text}, {"type", "text"}};
    case TurnBlock::Kind::ToolCall:
      return {{"id", b.callID}, {"input", ArgumentsObject(b.arguments)}, {"name", b.name}, {"type", "tool_use"}};
    case TurnBlock::Kind::ToolResult: {
      json r = {{"tool_use_id", b.callID}, {"type", "tool_result"}};
      if (!b.text.empty()) r["content"] = b.text;  // an empty text block would be refused
      return r;
    }
  }
  return json::object();
}

json anthropicTool(const orchestrator::Tool& t) {
  json tool = json::object();
  const auto& fn = t.Function;
  if (auto n = fn.find("name"); n != fn.end()) tool["name"] = *n;
  if (auto d = fn.find("description"); d != fn.end() && d->is_string() && !d->get<std::string>().empty()) {
    tool["description"] = *d;
  }
  json schema = json::object({{"type", "object"}});
  if (auto p = fn.find("parameters"); p != fn.end() && p->is_object()) schema = json::parse(p->dump());
  tool["input_schema"] = std::move(schema);
  return tool;
}

// The state of one streamed message: the text so far and the tool_use blocks by index.
class AnthropicStreamState {
 public:
  explicit AnthropicStreamState(const orchestrator::StreamingLLMProvider::ChunkCallback& onChunk)
      : reply_("anthropic", onChunk) {}

  Error Handle(const StreamEvent& event) {
    auto parsed = reply_.Decode(event);
    if (!parsed.ok()) return parsed.error();
    const json& e = *parsed;
    const json* typeValue = Member(e, "type");
    if (typeValue == nullptr) return platform::NewError("anthropic llm stream: event without a type");
    if (auto err = CheckKind(*typeValue, JSONKind::String, "type")) return err;
    const std::string type = typeValue->get<std::string>();
    if (type == "error") return streamError(e);
    if (type == "message_stop") {
      done_ = true;
      return Error();
    }
    if (type == "content_block_start") return blockStart(e);
    if (type == "content_block_delta") return blockDelta(e);
    // message_start, content_block_stop, message_delta and ping carry nothing this adapter reads; event
    // types added later are ignored, as the service's versioning policy asks.
    return Error();
  }

  bool Done() const { return done_; }
  const std::string& Text() const { return reply_.Text(); }

  std::vector<orchestrator::ToolCallEventData> ToolCalls() const {
    std::vector<orchestrator::ToolCallEventData> out;
    for (const auto& [index, b] : blocks_) {
      if (!b.tool) continue;
      out.push_back({b.name, b.input.empty() ? "{}" : b.input, b.id});
    }
    return out;
  }

 private:
  struct block {
    bool tool = false;
    std::string id, name, input;
  };

  static Error streamError(const json& e) {
    std::string kind, message;
    if (const json* err = Member(e, "error")) {
      kind = StringMember(*err, "type");
      message = StringMember(*err, "message");
    }
    return platform::NewError("anthropic llm stream error: " + (kind.empty() ? "error" : kind) +
                              (message.empty() ? "" : ": " + message));
  }

  static Result<int64_t> indexOf(const json& e) {
    const json* index = Member(e, "index");
    if (index == nullptr) return platform::NewError("anthropic llm stream: content block event without an index");
    if (auto err = CheckKind(*index, JSONKind::Integer, "index")) return err;
    return index->get<int64_t>();
  }

  Error blockStart(const json& e) {
    auto index = indexOf(e);
    if (!index.ok()) return index.error();
    const json* cb = Member(e, "content_block");
    if (cb == nullptr) return Error();
    if (auto err = CheckKind(*cb, JSONKind::Object, "content_block")) return err;
    for (const char* key : {"type", "id", "name", "text"}) {
      if (const json* v = Member(*cb, key)) {
        if (auto err = CheckKind(*v, JSONKind::String, std::string("content_block.") + key)) return err;
      }
    }
    block& b = blocks_[*index];
    b.tool = StringMember(*cb, "type") == "tool_use";
    b.id = StringMember(*cb, "id");
    b.name = StringMember(*cb, "name");
    if (!b.tool) return reply_.AddText(StringMember(*cb, "text"));
    return reply_.Count(b.id.size() + b.name.size());
  }

  Error blockDelta(const json& e) {
    auto index = indexOf(e);
    if (!index.ok()) return index.error();
    const json* delta = Member(e, "delta");
    if (delta == nullptr) return Error();
    if (auto err = CheckKind(*delta, JSONKind::Object, "delta")) return err;
    for (const char* key : {"type", "text", "partial_json"}) {
      if (const json* v = Member(*delta, key)) {
        if (auto err = CheckKind(*v, JSONKind::String, std::string("delta.") + key)) return err;
      }
    }
    const std::string type = StringMember(*delta, "type");
    if (type == "text_delta") return reply_.AddText(StringMember(*delta, "text"));
    if (type == "input_json_delta") {
      auto it = blocks_.find(*index);
      if (it == blocks_.end() || !it->second.tool) {
        return platform::NewError("anthropic llm stream: input_json_delta outside a tool_use block");
      }
      const std::string piece = StringMember(*delta, "partial_json");
      if (auto err = reply_.Count(piece.size())) return err;
      it->second.input += piece;
    }
    return Error();  // thinking, signature and citation deltas are not spoken
  }

  StreamedReply reply_;
  std::map<int64_t, block> blocks_;
  bool done_ = false;
};

}  // namespace

std::string BuildAnthropicBody(const std::string& model, const std::vector<orchestrator::Message>& messages,
                               const std::vector<orchestrator::Tool>* tools, bool stream) {
  const Conversation conversation = ShapeConversation(messages);
  json list = json::array();
  for (const auto& turn : conversation.turns) {
    json content = json::array();
    for (const auto& b : turn.blocks) content.push_back(anthropicBlock(b));
    list.push_back({{"content", std::move(content)}, {"role", turn.fromUser ? "user" : "assistant"}});
  }
  json body = json::object();
  body["max_tokens"] = 1024;
  body["messages"] = std::move(list);
  body["model"] = model;
  if (stream) body["stream"] = true;
  if (!conversation.system.empty()) body["system"] = conversation.system;
  if (tools != nullptr && !tools->empty()) {
    json declared = json::array();
    for (const auto& t : *tools) declared.push_back(anthropicTool(t));
    body["tools"] = std::move(declared);
  }
  return platform::EncodeJSON(body);
}

AnthropicLLM::AnthropicLLM(std::string apiKey, std::string model, const LLMSettings& settings)
    : apiKey_(std::move(apiKey)),
      url_(EndpointURL(settings.baseURL, kAnthropicBaseURL, "/v1/messages")),
      model_(std::move(model)),
      client_(ClientFor(settings)) {}

Result<std::unique_ptr<platform::HttpResponse>> AnthropicLLM::send(const platform::ContextPtr& ctx,
                                                                   const std::string& body) {
  return PostJSON(
      *client_, ctx, url_,
      {{"Content-Type", "application/json"}, {"x-api-key", apiKey_}, {"anthropic-version", kAnthropicVersion}}, body);
}

Result<std::string> AnthropicLLM::Complete(const platform::ContextPtr& ctx,
                                           const std::vector<orchestrator::Message>& messages,
                                           const std::vector<orchestrator::Tool>& /*tools*/) {
  return Redacted(complete(ctx, messages), apiKey_);
}

Result<std::string> AnthropicLLM::complete(const platform::ContextPtr& ctx,
                                           const std::vector<orchestrator::Message>& messages) {
  auto response = send(ctx, BuildAnthropicBody(model_, messages));
  if (!response.ok()) return response.error();
  platform::HttpResponse& resp = **response;
  if (resp.Status() != 200) return ServiceStatusError("anthropic", resp);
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

Result<std::string> AnthropicLLM::StreamComplete(const platform::ContextPtr& ctx,
                                                 const std::vector<orchestrator::Message>& messages,
                                                 const std::vector<orchestrator::Tool>& tools, ChunkCallback onChunk,
                                                 ToolCallCallback onToolCall) {
  return Redacted(streamComplete(ctx, messages, tools, onChunk, onToolCall), apiKey_);
}

Result<std::string> AnthropicLLM::streamComplete(const platform::ContextPtr& ctx,
                                                 const std::vector<orchestrator::Message>& messages,
                                                 const std::vector<orchestrator::Tool>& tools,
                                                 const ChunkCallback& onChunk, const ToolCallCallback& onToolCall) {
  auto response = send(ctx, BuildAnthropicBody(model_, messages, &tools, true));
  if (!response.ok()) return response.error();
  platform::HttpResponse& resp = **response;
  if (resp.Status() != 200) return ServiceStatusError("anthropic", resp);

  // The response is destroyed on every way out, which closes the body and, when the call stops early,
  // ends the stream on the server's side.
  AnthropicStreamState state(onChunk);
  EventStreamReader reader([&state](const StreamEvent& e) { return state.Handle(e); });
  if (auto err = ReadEventStream(resp, reader, [&state] { return state.Done(); })) return err;
  if (!state.Done()) return platform::NewError("anthropic llm stream ended before message_stop");
  for (const auto& call : state.ToolCalls()) {
    if (!onToolCall) break;
    if (auto err = onToolCall(call)) return err;
  }
  return state.Text();
}

std::shared_ptr<AnthropicLLM> NewAnthropicLLM(std::string apiKey, std::string model,
                                              const LLMSettings& settings) {
  return std::make_shared<AnthropicLLM>(std::move(apiKey), std::move(model), settings);
}

}  // namespace providers::llm
