#include "pkg/providers/tts/cartesia.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/platform/format.h"
#include "pkg/platform/json.h"
#include "pkg/providers/common/redact.h"
#include "pkg/providers/tts/service_replies.h"
#include "pkg/providers/tts/synthesis_common.h"

namespace providers::tts {

using platform::ContextPtr;
using platform::Error;
using platform::NewError;
using platform::WebSocketConn;
using platform::WrapPrefix;

std::string CartesiaRequest(const CartesiaTTSSettings& settings, const std::string& contextId, const std::string& text,
                            const std::string& language) {
  nlohmann::json body = {
      {"context_id", contextId},
      {"continue", false},
      {"language", language},
      {"model_id", settings.model.empty() ? kCartesiaDefaultModel : settings.model},
      {"output_format", {{"container", "raw"}, {"encoding", "pcm_s16le"}, {"sample_rate", settings.sampleRate}}},
      {"transcript", text},
      {"voice", {{"id", settings.voice.empty() ? kCartesiaDefaultVoice : settings.voice}, {"mode", "id"}}},
  };
  return platform::EncodeJSON(body);
}

CartesiaTTS::CartesiaTTS(std::string apiKey, CartesiaTTSSettings settings)
    : apiKey_(std::move(apiKey)),
      settings_(std::move(settings)),
      address_(SplitWsURL(settings_.serviceURL, kCartesiaDefaultServiceURL)),
      client_(platform::WebSocketClientOptions{settings_.caFile}) {}

std::shared_ptr<CartesiaTTS> NewCartesiaTTS(std::string apiKey, CartesiaTTSSettings settings) {
  return std::make_shared<CartesiaTTS>(std::move(apiKey), std::move(settings));
}

platform::Result<std::shared_ptr<WebSocketConn>> CartesiaTTS::getConn(const ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_) return conn_;
  }
  auto dialed = client_.Dial(ctx, address_.scheme + "://" + address_.host + "/tts/websocket",
                             {{"Authorization", "Bearer " + apiKey_}, {"Cartesia-Version", kCartesiaVersion}});
  if (!dialed) return WrapPrefix("failed to connect to cartesia: ", dialed.error());
  (*dialed)->SetReadLimit(kCartesiaReadLimitBytes);
  std::lock_guard<std::mutex> lock(mu_);
  conn_ = *dialed;
  return conn_;
}

void CartesiaTTS::discard(const std::shared_ptr<WebSocketConn>& conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_ == conn) conn_.reset();
  }
  (void)conn->Drop();
}

Error CartesiaTTS::Abort() {
  calls_.AbortAll();
  return Error();
}

Error CartesiaTTS::Close(const ContextPtr& ctx) {
  std::shared_ptr<WebSocketConn> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = std::move(conn_);
  }
  return conn ? conn->Close(ctx) : Error();
}

Error CartesiaTTS::StreamSynthesize(const ContextPtr& ctx, const std::string& text, const orchestrator::Voice& /*voice*/,
                                    const orchestrator::Language& lang, AudioCallback onChunk) {
  if (!onChunk) return NewError("cartesia tts: onChunk callback is required");
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Error();
  auto call = calls_.Begin(ctx);
  // Another synthesis of this provider may hold the connection; wait for it as long as the caller does.
  auto turn = oneAtATime_.Wait(call->Ctx());
  if (!turn) return call->Reason(turn.error());
  return RedactError(call->Reason(streamSynthesize(call->Ctx(), text, lang, onChunk)), apiKey_);
}

Error CartesiaTTS::streamSynthesize(const ContextPtr& ctx, const std::string& text, const orchestrator::Language& lang,
                                    const AudioCallback& onChunk) {
  auto got = getConn(ctx);
  if (!got) return got.error();
  std::shared_ptr<WebSocketConn> conn = *got;
  const std::string contextId = "reply-" + std::to_string(nextContext_.fetch_add(1));
  std::string language = lang.str().substr(0, lang.str().find_first_of("-_"));
  if (language.empty()) language = "en";
  if (Error err = conn->WriteText(ctx, CartesiaRequest(settings_, contextId, text, language))) {
    discard(conn);
    return WrapPrefix("failed to send to cartesia: ", err);
  }
  // Passes the audio through unchanged at the asked rate, holding an odd byte for the next chunk.
  auto relay = PcmRelay::New(settings_.sampleRate, settings_.sampleRate, onChunk);
  if (!relay) return relay.error();
  auto fail = [&](Error err) {
    discard(conn);
    return err;
  };
  for (;;) {
    auto msg = conn->Read(ctx);
    if (!msg) return fail(WrapPrefix("failed to read from cartesia: ", msg.error()));
    if (msg->binary) continue;
    auto reply = ReadCartesiaMessage(msg->Text(), contextId);
    if (!reply) return fail(reply.error());
    switch (reply->kind) {
      case CartesiaReply::Kind::kIgnore:
        continue;
      case CartesiaReply::Kind::kError:
        // The service ends this context only; the connection stays usable.
        return NewError(reply->data);
      case CartesiaReply::Kind::kDone:
        return (*relay)->Finish();
      case CartesiaReply::Kind::kChunk:
        break;
    }
    if (Error err = (*relay)->Push(reinterpret_cast<const uint8_t*>(reply->data.data()), reply->data.size())) {
      // The rest of this reply is not wanted; its late chunks are skipped by their context id.
      const nlohmann::json cancel = {{"cancel", true}, {"context_id", contextId}};
      if (conn->WriteText(ctx, platform::EncodeJSON(cancel))) discard(conn);
      return err;
    }
  }
}

platform::Result<orchestrator::Bytes> CartesiaTTS::Synthesize(const ContextPtr& ctx, const std::string& text,
                                                              const orchestrator::Voice& voice,
                                                              const orchestrator::Language& lang) {
  return SynthesizeWhole(*this, ctx, text, voice, lang);
}

}  // namespace providers::tts
