#include "pkg/providers/stt/deepgram_live.h"

#include <nlohmann/json.hpp>

#include "pkg/platform/json.h"
#include "pkg/platform/url_query.h"
#include "pkg/providers/stt/response.h"

namespace providers::stt {

using platform::NewError;
using platform::Result;

std::shared_ptr<DeepgramLiveSTT> NewDeepgramLiveSTT(std::string apiKey, LiveSTTSettings settings) {
  return std::make_shared<DeepgramLiveSTT>(std::move(apiKey), std::move(settings));
}

std::string DeepgramLiveSTT::URL(const std::string& base, const Language& lang, int sampleRate) const {
  platform::QueryValues query = {
      {"channels", {"1"}},
      {"encoding", {"linear16"}},
      {"interim_results", {"true"}},
      {"model", {kModel}},
      {"sample_rate", {std::to_string(sampleRate)}},
      {"smart_format", {"true"}},
  };
  if (!lang.empty()) query["language"] = {lang.str()};
  return base + kPath + "?" + platform::EncodeQuery(query);
}

platform::WebSocketHeaders DeepgramLiveSTT::Headers() const { return {{"Authorization", "Token " + apiKey()}}; }

namespace {

// `object[key]` when it is an object, null when missing or null, an error otherwise.
Result<const nlohmann::json*> member(const nlohmann::json& object, const char* key, bool array) {
  static const nlohmann::json kNull;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return &kNull;
  if (array ? !it->is_array() : !it->is_object()) {
    return TypeError(*it, std::string("field \"") + key + "\" of type " + (array ? "array" : "object"));
  }
  return &*it;
}

}  // namespace

Result<LiveSTT::Reply> DeepgramLiveSTT::Read(std::string_view message) const {
  auto decoded = platform::DecodeJSON(message);
  if (!decoded) return decoded.error();
  const nlohmann::json& body = *decoded;
  if (!body.is_object()) return TypeError(body, "an object");
  auto type = StringMember(body, "type");
  if (!type) return type.error();

  if (*type == "Results") {
    auto channel = member(body, "channel", false);
    if (!channel) return channel.error();
    std::string text;
    if (!(*channel)->is_null()) {
      auto alternatives = member(**channel, "alternatives", true);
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
    return Reply{final ? Reply::Kind::kSegment : Reply::Kind::kPartial, std::move(text)};
  }
  if (*type == "Metadata") return Reply{Reply::Kind::kFlushed, {}};
  if (*type == "Error") {
    for (const char* key : {"description", "message"}) {
      auto text = StringMember(body, key);
      if (text && !text->empty()) return Reply{Reply::Kind::kError, std::move(*text)};
    }
    return Reply{Reply::Kind::kError, std::string(message)};
  }
  return Reply{};
}

}  // namespace providers::stt
