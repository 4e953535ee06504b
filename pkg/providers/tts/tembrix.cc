#include "pkg/providers/tts/tembrix.h"

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "pkg/platform/format.h"
#include "pkg/platform/json.h"
#include "pkg/providers/common/redact.h"
#include "pkg/providers/tts/service_replies.h"
#include "pkg/providers/tts/synthesis_common.h"

namespace providers::tts {

using platform::NewError;
using platform::WebSocketConn;
using platform::WrapPrefix;

namespace {

struct ServiceAddress {
  std::string scheme;
  std::string host;
};

ServiceAddress splitServiceURL(const std::string& url) {
  std::string value = url.empty() ? kTembrixDefaultServiceURL : url;
  ServiceAddress out{"wss", value};
  if (size_t sep = value.find("://"); sep != std::string::npos) {
    out.scheme = value.substr(0, sep);
    out.host = value.substr(sep + 3);
  }
  while (!out.host.empty() && out.host.back() == '/') out.host.pop_back();
  return out;
}

}  // namespace

std::string TembrixRequest(const std::string& text, const Voice& voice, const Language& lang) {
  nlohmann::json body = {
      {"lang", lang.str()},
      {"speed", 1},  // the service reads a number; 1.0 is written as the integer 1
      {"steps", 4},
      {"text", text},
      {"visemes", false},
      {"voice", voice.str()},
  };
  return platform::EncodeJSON(body) + "\n";
}

TembrixTTS::TembrixTTS(std::string apiKey, const TembrixSettings& settings)
    : apiKey_(std::move(apiKey)),
      host_(splitServiceURL(settings.serviceURL).host),
      scheme_(splitServiceURL(settings.serviceURL).scheme),
      client_(platform::WebSocketClientOptions{settings.caFile}) {}

std::shared_ptr<TembrixTTS> NewTembrixTTS(std::string apiKey, const TembrixSettings& settings) {
  return std::make_shared<TembrixTTS>(std::move(apiKey), settings);
}

Result<std::shared_ptr<WebSocketConn>> TembrixTTS::getConn(const ContextPtr& ctx) {
  // Held through the dial, so concurrent callers wait and then share the new connection.
  std::lock_guard<std::mutex> lock(mu_);
  if (conn_) return conn_;
  // The key goes in verbatim, as the service expects it; this text must stay out of every error.
  const std::string url = scheme_ + "://" + host_ + "/ws" + "?" + "api_key=" + apiKey_;
  auto dialed = client_.Dial(ctx, url);
  if (!dialed) return WrapPrefix("failed to connect to tembrix: ", dialed.error());
  (*dialed)->SetReadLimit(kTembrixReadLimitBytes);
  conn_ = *dialed;
  return conn_;
}

void TembrixTTS::discard(const std::shared_ptr<WebSocketConn>& conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_ == conn) conn_.reset();
  }
  // A failed connection's close error tells nothing the caller's error does not already say.
  (void)conn->Drop();
}

Error TembrixTTS::StreamSynthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                                   const Language& lang, AudioCallback onChunk) {
  // A refusal may quote the request URL, and with it the key.
  return providers::RedactError(streamSynthesize(ctx, text, voice, lang, onChunk), apiKey_);
}

Error TembrixTTS::streamSynthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                                   const Language& lang, const AudioCallback& onChunk) {
  if (!onChunk) return NewError("tembrix: onChunk callback is required");
  auto got = getConn(ctx);
  if (!got) return got.error();
  std::shared_ptr<WebSocketConn> conn = std::move(*got);

  Error sent;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sent = conn->WriteText(ctx, TembrixRequest(text, voice, lang));
  }
  if (sent) {
    discard(conn);
    return WrapPrefix("failed to send synthesis request: ", sent);
  }

  for (;;) {
    auto msg = conn->Read(ctx);
    if (!msg) {
      discard(conn);
      return WrapPrefix("failed to read from tembrix: ", msg.error());
    }
    if (msg->binary) {
      if (Error err = onChunk(msg->data)) {
        // The rest of this synthesis is still arriving; on a kept connection the next synthesis would
        // read it as its own reply.
        discard(conn);
        return err;
      }
      continue;
    }
    auto end = ReadTembrixText(msg->Text());
    if (!end) return end.error();
    if (*end) return Error();
  }
}

Result<Bytes> TembrixTTS::Synthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                                     const Language& lang) {
  return SynthesizeWhole(*this, ctx, text, voice, lang);
}

Error TembrixTTS::Abort() {
  std::shared_ptr<WebSocketConn> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = std::move(conn_);
  }
  if (!conn) return Error();
  return conn->Drop();
}

Error TembrixTTS::Close(const ContextPtr& ctx) {
  std::shared_ptr<WebSocketConn> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = std::move(conn_);
  }
  if (!conn) return Error();
  return conn->Close(ctx);
}

}  // namespace providers::tts
