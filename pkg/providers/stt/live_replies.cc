#include "pkg/providers/stt/live_replies.h"

#include <nlohmann/json.hpp>

#include "pkg/platform/json.h"
#include "pkg/providers/stt/response.h"

namespace providers::stt {

using platform::Result;

namespace {

// `object[key]` when it is an object, null when missing or null, an error otherwise.
Result<const nlohmann::json*> deepgramMember(const nlohmann::json& object, const char* key, bool array) {
  static const nlohmann::json kNull;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return &kNull;
  if (array ? !it->is_array() : !it->is_object()) {
    return TypeError(*it, std::string("field \"") + key + "\" of type " + (array ? "array" : "object"));
  }
  return &*it;
}

}  // namespace

Result<LiveReply> ReadDeepgramLiveReply(std::string_view message) {
  auto decoded = platform::DecodeJSON(message);
  if (!decoded) return decoded.error();
  const nlohmann::json& body = *decoded;
  if (!body.is_object()) return TypeError(body, "an object");
  auto type = StringMember(body, "type");
  if (!type) return type.error();

  if (*type == "Results") {
    auto channel = deepgramMember(body, "channel", false);
    if (!channel) return channel.error();
    std::string text;
    if (!(*channel)->is_null()) {
      auto alternatives = deepgramMember(**channel, "alternatives", true);
      if (!alternatives) return alternatives.error();
      if (!(*alternatives)->is_null() && !(*alternatives)->empty()) {
        auto transcript = StringMember((*alternatives)->front(), "transcript");
        if (!transcript) return transcript.error();
        text = std::move(*transcript);
      }
    }
    auto isFinal = body.find("is_final");
    if (isFinal != body.end() && !isFinal->is_boolean() && !isFinal->is_null()) {
      return TypeError(*isFinal, "field \"is_final\" of type bool");
    }
    const bool final = isFinal != body.end() && isFinal->is_boolean() && isFinal->get<bool>();
    return LiveReply{final ? LiveReply::Kind::kSegment : LiveReply::Kind::kPartial, std::move(text)};
  }
  if (*type == "Metadata") return LiveReply{LiveReply::Kind::kFlushed, {}};
  if (*type == "Error") {
    for (const char* key : {"description", "message"}) {
      auto text = StringMember(body, key);
      if (text && !text->empty()) return LiveReply{LiveReply::Kind::kError, std::move(*text)};
    }
    return LiveReply{LiveReply::Kind::kError, std::string(message)};
  }
  return LiveReply{};
}

namespace {

// A boolean member: false when missing or null.
Result<bool> boolMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return false;
  if (!it->is_boolean()) return TypeError(*it, std::string("field \"") + key + "\" of type bool");
  return it->get<bool>();
}

}  // namespace

Result<LiveReply> ReadAssemblyAILiveReply(std::string_view message) {
  auto decoded = platform::DecodeJSON(message);
  if (!decoded) return decoded.error();
  const nlohmann::json& body = *decoded;
  if (!body.is_object()) return TypeError(body, "an object");
  auto error = StringMember(body, "error");
  if (!error) return error.error();
  if (!error->empty()) return LiveReply{LiveReply::Kind::kError, std::move(*error)};
  auto type = StringMember(body, "type");
  if (!type) return type.error();

  if (*type == "Turn") {
    auto transcript = StringMember(body, "transcript");
    if (!transcript) return transcript.error();
    auto endOfTurn = boolMember(body, "end_of_turn");
    if (!endOfTurn) return endOfTurn.error();
    auto formatted = boolMember(body, "turn_is_formatted");
    if (!formatted) return formatted.error();
    const bool finished = *endOfTurn && *formatted;
    return LiveReply{finished ? LiveReply::Kind::kSegment : LiveReply::Kind::kPartial, std::move(*transcript)};
  }
  if (*type == "Termination") return LiveReply{LiveReply::Kind::kFlushed, {}};
  return LiveReply{};
}

}  // namespace providers::stt
