#include "pkg/providers/stt/whisper.h"

#include <nlohmann/json.hpp>

#include "pkg/audio/wav.h"
#include "pkg/platform/multipart.h"
#include "pkg/providers/common/redact.h"
#include "pkg/providers/stt/response.h"

namespace providers::stt {

platform::Result<std::string> WhisperSTT::Transcribe(const platform::ContextPtr& ctx,
                                                     const orchestrator::Bytes& audioPCM,
                                                     const orchestrator::Language& lang) {
  auto text = transcribe(ctx, audioPCM, lang);
  if (!text.ok()) return RedactError(text.error(), apiKey);
  return text;
}

platform::Result<std::string> WhisperSTT::transcribe(const platform::ContextPtr& ctx,
                                                     const orchestrator::Bytes& audioPCM,
                                                     const orchestrator::Language& lang) {
  audio::Bytes wav = audio::NewWavBuffer(audioPCM, sampleRate);
  platform::MultipartWriter form;
  form.WriteField("model", model);
  if (!lang.empty()) form.WriteField("language", lang.str());
  form.WriteFile("file", "audio.wav", std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", form.FormDataContentType()}, {"Authorization", "Bearer " + apiKey}};
  req.body = form.Close();

  auto resp = client_->Do(ctx, req);
  if (!resp.ok()) return resp.error();
  platform::HttpResponse& r = **resp;
  if (r.Status() != 200) return statusError(r.Status(), r);
  auto body = DecodeBody(r);
  if (!body.ok()) return body.error();
  return StringMember(*body, "text");
}

}  // namespace providers::stt
