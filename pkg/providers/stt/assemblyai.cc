#include "pkg/providers/stt/assemblyai.h"

#include <nlohmann/json.hpp>

#include "pkg/audio/wav.h"
#include "pkg/platform/format.h"
#include "pkg/platform/json.h"
#include "pkg/providers/common/redact.h"
#include "pkg/providers/stt/response.h"

namespace providers::stt {

std::shared_ptr<AssemblyAISTT> NewAssemblyAISTT(std::string apiKey, STTSettings settings, AssemblyAIOptions options) {
  std::string base = EndpointURL(settings.baseURL, AssemblyAISTT::kDefaultBaseURL, "");
  if (!settings.model.empty()) options.speechModels = {settings.model};
  return std::shared_ptr<AssemblyAISTT>(
      new AssemblyAISTT(std::move(apiKey), std::move(base), ClientFor(settings), std::move(options)));
}

platform::Result<std::string> AssemblyAISTT::Transcribe(const platform::ContextPtr& ctx,
                                                        const orchestrator::Bytes& audioPCM,
                                                        const orchestrator::Language& lang) {
  auto text = transcribe(ctx, audioPCM, lang);
  if (!text.ok()) return RedactError(text.error(), apiKey);
  return text;
}

platform::Result<std::string> AssemblyAISTT::transcribe(const platform::ContextPtr& ctx,
                                                        const orchestrator::Bytes& audioPCM,
                                                        const orchestrator::Language& lang) {
  auto uploadURL = upload(ctx, audioPCM);
  if (!uploadURL.ok()) return uploadURL.error();
  auto id = submit(ctx, *uploadURL, lang);
  if (!id.ok()) return id.error();
  for (;;) {
    if (platform::Error err = platform::SleepFor(ctx, options_.pollInterval)) return err;
    auto poll = getTranscript(ctx, *id);
    if (!poll.ok()) return poll.error();
    if (poll->retry) continue;
    if (poll->status == "completed") return poll->text;
    if (poll->status == "error") {
      // The transcript names what went wrong in its "error" member ("Download error, unable to access file
      // at ...", an unsupported format): https://assemblyai.com/docs/pre-recorded-audio/transcript-status
      return platform::NewError("assemblyai transcription failed" +
                                (poll->error.empty() ? "" : ": " + platform::ClipText(poll->error)));
    }
  }
}

namespace {

bool is2xx(int status) { return status >= 200 && status < 300; }

platform::Error stageError(const char* stage, int status, const std::string& body) {
  return platform::NewError(std::string("assemblyai ") + stage + " failed (status " + std::to_string(status) +
                            "): " + platform::ClipText(body));
}

// The string member `key` of a JSON body, or "" when the body does not decode or lacks it.
std::string memberOf(const std::string& body, const std::string& key) {
  auto value = platform::DecodeJSON(body);
  if (!value.ok()) return "";
  auto member = StringMember(*value, key);
  return member.ok() ? *member : "";
}

}  // namespace

platform::Result<std::string> AssemblyAISTT::upload(const platform::ContextPtr& ctx,
                                                    const orchestrator::Bytes& audioPCM) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/v2/upload";
  req.headers = {{"Authorization", apiKey}};
  const audio::Bytes wav = audio::NewWavBuffer(audioPCM, sampleRate);
  req.body.assign(wav.begin(), wav.end());
  auto resp = client_->Do(ctx, req);
  if (!resp.ok()) return resp.error();
  auto body = (*resp)->ReadAll();
  if (!body.ok()) return body.error();
  std::string uploadURL = memberOf(*body, "upload_url");
  if (!is2xx((*resp)->Status()) || uploadURL.empty()) return stageError("upload", (*resp)->Status(), *body);
  return uploadURL;
}

platform::Result<std::string> AssemblyAISTT::submit(const platform::ContextPtr& ctx, const std::string& uploadURL,
                                                    const orchestrator::Language& lang) {
  nlohmann::json job = nlohmann::json::object();
  job["audio_url"] = uploadURL;
  if (!lang.empty()) job["language_code"] = lang.str();
  job["speech_models"] = options_.speechModels;
  platform::HttpRequest req;
  req.method = "POST";
  req.url = base_ + "/v2/transcript";
  req.headers = {{"Authorization", apiKey}, {"Content-Type", "application/json"}};
  req.body = platform::EncodeJSON(job);
  auto resp = client_->Do(ctx, req);
  if (!resp.ok()) return resp.error();
  auto body = (*resp)->ReadAll();
  if (!body.ok()) return body.error();
  std::string id = memberOf(*body, "id");
  if (!is2xx((*resp)->Status()) || id.empty()) return stageError("submit", (*resp)->Status(), *body);
  return id;
}

platform::Result<AssemblyAISTT::Poll> AssemblyAISTT::getTranscript(const platform::ContextPtr& ctx,
                                                                   const std::string& id) {
  platform::HttpRequest req;
  req.method = "GET";
  req.url = base_ + "/v2/transcript/" + id;
  req.headers = {{"Authorization", apiKey}};
  auto resp = client_->Do(ctx, req);
  if (!resp.ok()) return resp.error();
  auto body = (*resp)->ReadAll();
  if (!body.ok()) return body.error();
  int status = (*resp)->Status();
  Poll poll;
  if (status >= 500) {
    poll.retry = true;
    return poll;
  }
  if (!is2xx(status)) return stageError("poll", status, *body);
  // A body that does not decode leaves both fields empty: the job counts as still running.
  poll.status = memberOf(*body, "status");
  poll.text = memberOf(*body, "text");
  poll.error = memberOf(*body, "error");
  return poll;
}

}  // namespace providers::stt
