#include "pkg/providers/llm/sse.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/platform/format.h"
#include "pkg/providers/llm/json_read.h"

namespace providers::llm {

using nlohmann::json;
using platform::Error;

namespace {

constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kEventPrefix = "event:";
// What the official SDKs report when an error event carries no message of its own.
constexpr const char* kUnnamedStreamError = "An error occurred during streaming";

// Length of the white-space character at the start of `s`, or 0. Covers the Unicode White_Space set.
size_t leadingSpace(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 == ' ' || (b0 >= '\t' && b0 <= '\r')) return 1;
  if (b0 == 0xC2 && s.size() >= 2) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (s.size() < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[1]);
  const auto b2 = static_cast<unsigned char>(s[2]);
  if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) {
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character at the end of `s`, or 0.
size_t trailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::string_view tail = s.substr(s.size() - n);
    if (leadingSpace(tail) == n) return n;
  }
  return 0;
}

// Decodes the event of one data line. Fails when the line is not a JSON object of the expected shape, so
// that the caller skips it; a non-integer "index" is such a failure.
Error decodeDelta(const json& root, StreamDelta* out) {
  if (auto err = CheckKind(root, JSONKind::Object, "")) return err;
  const json* choices = Member(root, "choices");
  if (choices == nullptr) return platform::NewError("no choices");
  if (auto err = CheckKind(*choices, JSONKind::Array, "choices")) return err;
  if (choices->empty()) return platform::NewError("no choices");
  // Every choice must decode, although only the first one is used.
  for (size_t c = 0; c < choices->size(); ++c) {
    const json& choice = (*choices)[c];
    if (auto err = CheckKind(choice, JSONKind::Object, "choices")) return err;
    if (const json* reason = Member(choice, "finish_reason")) {
      if (auto err = CheckKind(*reason, JSONKind::String, "choices.finish_reason")) return err;
    }
    const json* delta = Member(choice, "delta");
    if (delta == nullptr) continue;
    if (auto err = CheckKind(*delta, JSONKind::Object, "choices.delta")) return err;
    if (const json* content = Member(*delta, "content")) {
      if (auto err = CheckKind(*content, JSONKind::String, "choices.delta.content")) return err;
    }
    const json* calls = Member(*delta, "tool_calls");
    if (calls == nullptr) continue;
    if (auto err = CheckKind(*calls, JSONKind::Array, "choices.delta.tool_calls")) return err;
    for (const json& call : *calls) {
      if (auto err = CheckKind(call, JSONKind::Object, "choices.delta.tool_calls")) return err;
      if (const json* index = Member(call, "index")) {
        if (auto err = CheckKind(*index, JSONKind::Integer, "choices.delta.tool_calls.index")) return err;
      }
      if (const json* id = Member(call, "id")) {
        if (auto err = CheckKind(*id, JSONKind::String, "choices.delta.tool_calls.id")) return err;
      }
      const json* function = Member(call, "function");
      if (function == nullptr) continue;
      if (auto err = CheckKind(*function, JSONKind::Object, "choices.delta.tool_calls.function")) return err;
      for (const char* key : {"name", "arguments"}) {
        if (const json* v = Member(*function, key)) {
          if (auto err = CheckKind(*v, JSONKind::String, std::string("choices.delta.tool_calls.function.") + key)) {
            return err;
          }
        }
      }
    }
  }

  const json& first = (*choices)[0];
  const json* delta = Member(first, "delta");
  out->content.clear();
  out->toolCalls.clear();
  out->finished = !StringMember(first, "finish_reason").empty();
  if (delta == nullptr) return Error();
  out->content = StringMember(*delta, "content");
  if (const json* calls = Member(*delta, "tool_calls")) {
    for (const json& call : *calls) {
      ToolCallFragment f;
      if (const json* index = Member(call, "index")) f.index = index->get<int64_t>();
      f.id = StringMember(call, "id");
      if (const json* function = Member(call, "function")) {
        f.name = StringMember(*function, "name");
        f.arguments = StringMember(*function, "arguments");
      }
      out->toolCalls.push_back(std::move(f));
    }
  }
  return Error();
}

// The Python SDKs' test for an error event: a member "error" that is neither null, false, zero nor empty.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The service's message of an error event: "error"."message", with its "code" when it has one.
std::string errorMessage(const json& error) {
  std::string message = StringMember(error, "message");
  if (message.empty()) message = kUnnamedStreamError;
  const std::string code = StringMember(error, "code");
  if (!code.empty()) message += " (" + code + ")";
  return platform::ClipText(std::move(message));
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t n = leadingSpace(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    const size_t n = trailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

StreamLineKind ParseStreamLine(std::string_view line, StreamDelta* delta) {
  line = TrimSpace(line);
  if (line.substr(0, kDataPrefix.size()) != kDataPrefix) return StreamLineKind::Skip;
  line.remove_prefix(kDataPrefix.size());
  if (line == "[DONE]") return StreamLineKind::Done;
  delta->error.clear();
  auto parsed = DecodeJSONValue(line);
  if (!parsed.ok()) return StreamLineKind::Skip;
  if (const json* error = Member(*parsed, "error"); error != nullptr && truthy(*error)) {
    delta->error = errorMessage(*error);
    return StreamLineKind::Error;
  }
  if (decodeDelta(*parsed, delta)) return StreamLineKind::Skip;
  return StreamLineKind::Delta;
}

Error FeedStreamLines(std::string_view piece, std::string& pending, bool& stopped,
                      const std::function<Error(std::string_view)>& handleLine) {
  while (!stopped && !piece.empty()) {
    const size_t lf = piece.find('\n');
    const size_t lineBytes = pending.size() + (lf == std::string_view::npos ? piece.size() : lf);
    if (lineBytes > kMaxStreamLineBytes) {
      stopped = true;
      pending = std::string();  // gives the memory back, not only the length
      return platform::NewError("event stream line longer than " + std::to_string(kMaxStreamLineBytes >> 10) +
                                " KiB");
    }
    if (lf == std::string_view::npos) {
      pending.append(piece);
      return Error();
    }
    Error err;
    if (pending.empty()) {
      err = handleLine(piece.substr(0, lf));
    } else {
      pending.append(piece.substr(0, lf));
      std::string line = std::move(pending);
      pending.clear();
      err = handleLine(line);
    }
    piece.remove_prefix(lf + 1);
    if (err) {
      stopped = true;
      return err;
    }
  }
  return Error();
}

ChatStreamParser::ChatStreamParser(ChunkCallback onChunk) : onChunk_(std::move(onChunk)) {}

Error ChatStreamParser::Feed(std::string_view piece) {
  return FeedStreamLines(piece, pending_, stopped_, [this](std::string_view line) { return handleLine(line); });
}

Error ChatStreamParser::Finish() const {
  if (done_ || finished_ || serviceFailed_) return Error();
  return platform::NewError("event stream ended without [DONE] or a finish reason");
}

Error ChatStreamParser::handleLine(std::string_view line) {
  const std::string_view trimmed = TrimSpace(line);
  if (trimmed.empty()) {  // the end of an event: the next one names itself anew
    eventName_.clear();
    return Error();
  }
  if (trimmed.substr(0, kEventPrefix.size()) == kEventPrefix) {
    eventName_ = std::string(TrimSpace(trimmed.substr(kEventPrefix.size())));
    return Error();
  }
  StreamDelta delta;
  StreamLineKind kind = ParseStreamLine(trimmed, &delta);
  if (eventName_ == "error" && kind != StreamLineKind::Error && trimmed.substr(0, kDataPrefix.size()) == kDataPrefix) {
    // A data line of an error event that does not say what went wrong: the service has announced a
    // failure all the same, so the reply is not whole.
    kind = StreamLineKind::Error;
    delta.error = kUnnamedStreamError;
  }
  switch (kind) {
    case StreamLineKind::Skip:
      return Error();
    case StreamLineKind::Done:
      stopped_ = true;
      done_ = true;
      return Error();
    case StreamLineKind::Error:
      serviceFailed_ = true;
      return platform::NewError(delta.error);
    case StreamLineKind::Delta:
      break;
  }
  if (delta.finished) finished_ = true;
  size_t adds = delta.content.size();
  for (const auto& f : delta.toolCalls) adds += f.id.size() + f.name.size() + f.arguments.size();
  if (adds > kMaxStreamReplyBytes - gatheredBytes_) {
    return platform::NewError("streamed reply longer than " + std::to_string(kMaxStreamReplyBytes >> 20) + " MiB");
  }
  gatheredBytes_ += adds;
  if (!delta.content.empty()) {
    content_ += delta.content;
    if (onChunk_) {
      if (auto err = onChunk_(delta.content)) return err;
    }
  }
  for (auto& f : delta.toolCalls) {
    toolCallState& state = calls_[f.index];
    if (!f.id.empty()) state.id = std::move(f.id);
    if (!f.name.empty()) state.name = std::move(f.name);
    if (!f.arguments.empty()) state.arguments += f.arguments;
  }
  return Error();
}

std::vector<orchestrator::ToolCallEventData> ChatStreamParser::ToolCalls() const {
  std::vector<orchestrator::ToolCallEventData> out;
  for (auto it = calls_.lower_bound(0); it != calls_.end(); ++it) {
    out.push_back({it->second.name, it->second.arguments, it->second.id});
  }
  return out;
}

}  // namespace providers::llm
