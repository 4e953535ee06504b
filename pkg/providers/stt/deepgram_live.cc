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
      {"model", {model_}},
      {"sample_rate", {std::to_string(sampleRate)}},
      {"smart_format", {"true"}},
  };
  if (!lang.empty()) query["language"] = {lang.str()};
  return base + kPath + "?" + platform::EncodeQuery(query);
}

platform::WebSocketHeaders DeepgramLiveSTT::Headers() const { return {{"Authorization", "Token " + apiKey()}}; }

Result<LiveSTT::Reply> DeepgramLiveSTT::Read(std::string_view message) const {
  return ReadDeepgramLiveReply(message);
}

}  // namespace providers::stt
