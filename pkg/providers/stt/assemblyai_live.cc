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
  const std::string model = !model_.empty() ? model_ : english ? kEnglishModel : kMultilingualModel;
  platform::QueryValues query = {
      {"encoding", {"pcm_s16le"}},
      {"sample_rate", {std::to_string(sampleRate)}},
      {"speech_model", {model}},
  };
  if (model.rfind("universal-streaming-", 0) == 0) query["format_turns"] = {"true"};
  return base + kPath + "?" + platform::EncodeQuery(query);
}

Result<LiveSTT::Reply> AssemblyAILiveSTT::Read(std::string_view message) const {
  return ReadAssemblyAILiveReply(message);
}

}  // namespace providers::stt
