#include "pkg/providers/stt/deepgram.h"

#include <nlohmann/json.hpp>

#include "pkg/platform/url_query.h"
#include "pkg/providers/common/redact.h"
#include "pkg/providers/stt/response.h"

namespace providers::stt {

std::shared_ptr<DeepgramSTT> NewDeepgramSTT(std::string apiKey, STTSettings settings) {
  std::string url = EndpointURL(settings.baseURL, DeepgramSTT::kDefaultBaseURL, DeepgramSTT::kPath);
  std::string model = settings.model.empty() ? DeepgramSTT::kDefaultModel : settings.model;
  return std::shared_ptr<DeepgramSTT>(
      new DeepgramSTT(std::move(apiKey), std::move(url), std::move(model), ClientFor(settings)));
}

platform::Result<std::string> DeepgramSTT::Transcribe(const platform::ContextPtr& ctx,
                                                      const orchestrator::Bytes& audioPCM,
                                                      const orchestrator::Language& lang) {
  auto text = transcribe(ctx, audioPCM, lang);
  if (!text.ok()) return RedactError(text.error(), apiKey);
  return text;
}

namespace {

// The first element of the array member `key` of `object`, in place: null when the member is missing, null
// or empty.
platform::Result<const nlohmann::json*> firstOf(const nlohmann::json& object, const std::string& key) {
  static const nlohmann::json kNull;
  if (object.is_null()) return &kNull;
  if (!object.is_object()) return TypeError(object, "an object");
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return &kNull;
  if (!it->is_array()) return TypeError(*it, "field \"" + key + "\" of type array");
  if (it->empty()) return &kNull;
  if (!it->front().is_object() && !it->front().is_null()) return TypeError(it->front(), "an object");
  return &it->front();
}

}  // namespace

platform::Result<std::string> DeepgramSTT::transcribe(const platform::ContextPtr& ctx,
                                                      const orchestrator::Bytes& audioPCM,
                                                      const orchestrator::Language& lang) {
  auto parsed = platform::ParseURL(url);
  if (!parsed.ok()) return parsed.error();
  platform::SplitURL u = *parsed;
  platform::QueryValues query = platform::ParseQuery(u.rawQuery);
  query["channels"] = {"1"};
  query["encoding"] = {"linear16"};
  if (!lang.empty()) query["language"] = {lang.str()};
  query["model"] = {model};
  query["sample_rate"] = {std::to_string(sampleRate)};
  query["smart_format"] = {"true"};
  u.rawQuery = platform::EncodeQuery(query);

  platform::HttpRequest req;
  req.method = "POST";
  req.url = u.String();
  // The query says what the bytes are; the body is declared as plain bytes, as Deepgram's own SDK sends
  // a file.
  req.headers = {{"Authorization", "Token " + apiKey}, {"Content-Type", "application/octet-stream"}};
  req.body.assign(audioPCM.begin(), audioPCM.end());

  auto resp = client_->Do(ctx, req);
  if (!resp.ok()) return resp.error();
  platform::HttpResponse& r = **resp;
  if (r.Status() != 200) {
    return platform::NewError("deepgram error (status " + std::to_string(r.Status()) + "): " + BodyText(r));
  }
  auto body = DecodeBody(r);
  if (!body.ok()) return body.error();
  // Read in place: the member is type-checked before anything of it is copied.
  static const nlohmann::json kNoResults;
  const nlohmann::json* results = &kNoResults;
  if (body->is_object()) {
    if (auto it = body->find("results"); it != body->end()) results = &*it;
    if (!results->is_null() && !results->is_object()) return TypeError(*results, "field \"results\" of type object");
  } else if (!body->is_null()) {
    return TypeError(*body, "an object");
  }
  auto channel = firstOf(*results, "channels");
  if (!channel.ok()) return channel.error();
  auto alternative = firstOf(**channel, "alternatives");
  if (!alternative.ok()) return alternative.error();
  return StringMember(**alternative, "transcript");
}

}  // namespace providers::stt
