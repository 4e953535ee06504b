#include "pkg/providers/stt/assemblyai_live.h"

#include <nlohmann/json.hpp>

#include "pkg/platform/json.h"
#include "pkg/platform/url_query.h"
#include "pkg/providers/stt/response.h"

namespace providers::stt {

using platform::Result;

std::shared_ptr<AssemblyAILiveSTT> NewAssemblyAILiveSTT(std::string apiKey, LiveSTTSettings settings) {
  return std::make_shared<AssemblyAILiveSTT>(std::move(apiKey), std::move(settings));
}

std::string AssemblyAILiveSTT::URL(const std::string& base, const Language& lang, int sampleRate) const {
  const bool english = lang.empty() || lang == orchestrator::LanguageEnglish;
  platform::QueryValues query = {
      {"encoding", {"pcm_s16le"}},
      {"format_turns", {"true"}},
      {"sample_rate", {std::to_string(sampleRate)}},
      {"speech_model", {english ? "universal-streaming-english" : "universal-streaming-multilingual"}},
  };
  return base + kPath + "?" + platform::EncodeQuery(query);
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

Result<LiveSTT::Reply> AssemblyAILiveSTT::Read(std::string_view message) const {
  auto decoded = platform::DecodeJSON(message);
  if (!decoded) return decoded.error();
  const nlohmann::json& body = *decoded;
  if (!body.is_object()) return TypeError(body, "an object");
  auto error = StringMember(body, "error");
  if (!error) return error.error();
  if (!error->empty()) return Reply{Reply::Kind::kError, std::move(*error)};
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
    return Reply{finished ? Reply::Kind::kSegment : Reply::Kind::kPartial, std::move(*transcript)};
  }
  if (*type == "Termination") return Reply{Reply::Kind::kFlushed, {}};
  return Reply{};
}

}  // namespace providers::stt
