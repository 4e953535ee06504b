#include "pkg/providers/tts/cartesia.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/platform/format.h"
#include "pkg/platform/json.h"
#include "pkg/providers/common/redact.h"
#include "pkg/providers/tts/synthesis_common.h"

namespace providers::tts {

using platform::ContextPtr;
using platform::Error;
using platform::NewError;
using platform::WebSocketConn;
using platform::WrapPrefix;

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      break;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string CartesiaRequest(const CartesiaTTSSettings& settings, const std::string& contextId, const std::string& text,
                            const std::string& language) {
  nlohmann::json body = {
      {"context_id", contextId},
      {"continue", false},
      {"language", language},
      {"model_id", settings.model},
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
  auto dialed = client_.Dial(ctx,
                             address_.scheme + "://" + address_.host + "/tts/websocket?cartesia_version=" + kCartesiaVersion,
                             {{"X-API-Key", apiKey_}, {"Cartesia-Version", kCartesiaVersion}});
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
    nlohmann::json reply = nlohmann::json::parse(msg->Text(), nullptr, false);
    if (!reply.is_object()) {
      return fail(NewError("cartesia tts: unreadable message: " + platform::ClipText(std::string(msg->Text()))));
    }
    // Late messages of a reply given up earlier on this connection.
    if (reply.value("context_id", contextId) != contextId) continue;
    const std::string type = reply.value("type", "");
    if (type == "error") {
      // The service ends this context only; the connection stays usable.
      std::string what = reply.value("error", "");
      if (what.empty()) what = std::string(msg->Text());
      return NewError("cartesia tts error (status " + std::to_string(reply.value("status_code", 0)) +
                      "): " + platform::ClipText(what));
    }
    if (type == "chunk") {
      auto pcm = DecodeBase64(reply.value("data", ""));
      if (!pcm) return fail(NewError("cartesia tts: audio chunk is not base64"));
      if (Error err = (*relay)->Push(reinterpret_cast<const uint8_t*>(pcm->data()), pcm->size())) {
        // The rest of this reply is not wanted; its late chunks are skipped by their context id.
        const nlohmann::json cancel = {{"cancel", true}, {"context_id", contextId}};
        if (conn->WriteText(ctx, platform::EncodeJSON(cancel))) discard(conn);
        return err;
      }
      continue;
    }
    if (type == "done" || reply.value("done", false)) return (*relay)->Finish();
    // "timestamps", "flush_done" and the like carry nothing this adapter uses.
  }
}

platform::Result<orchestrator::Bytes> CartesiaTTS::Synthesize(const ContextPtr& ctx, const std::string& text,
                                                              const orchestrator::Voice& voice,
                                                              const orchestrator::Language& lang) {
  return SynthesizeWhole(*this, ctx, text, voice, lang);
}

}  // namespace providers::tts
