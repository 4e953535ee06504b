#include "pkg/providers/tts/deepgram.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "pkg/platform/format.h"
#include "pkg/platform/json.h"
#include "pkg/platform/url_query.h"
#include "pkg/providers/common/redact.h"
#include "pkg/providers/tts/service_replies.h"
#include "pkg/providers/tts/synthesis_common.h"

namespace providers::tts {

using platform::ContextPtr;
using platform::Error;
using platform::NewError;
using platform::WebSocketConn;
using platform::WrapPrefix;

namespace {

// The agent's Deepgram setting is the https host of the batch transcription; its speech socket lives on
// the same host.
std::string asWebSocketURL(const std::string& url) {
  if (url.rfind("https://", 0) == 0) return "wss://" + url.substr(8);
  if (url.rfind("http://", 0) == 0) return "ws://" + url.substr(7);
  return url;
}

}  // namespace

std::string DeepgramSpeakTarget(const std::string& model) {
  return std::string(kDeepgramSpeakPath) + "?" +
         platform::EncodeQuery({{"encoding", {"linear16"}},
                                {"model", {model}},
                                {"sample_rate", {std::to_string(kDeepgramSpeechSampleRate)}}});
}

DeepgramTTS::DeepgramTTS(std::string apiKey, DeepgramTTSSettings settings)
    : apiKey_(std::move(apiKey)),
      settings_(std::move(settings)),
      address_(SplitWsURL(asWebSocketURL(settings_.serviceURL), kDeepgramDefaultServiceURL)),
      client_(platform::WebSocketClientOptions{settings_.caFile}),
      clock_(settings_.clock ? settings_.clock : platform::SystemClock()) {}

std::shared_ptr<DeepgramTTS> NewDeepgramTTS(std::string apiKey, DeepgramTTSSettings settings) {
  return std::make_shared<DeepgramTTS>(std::move(apiKey), std::move(settings));
}

platform::Result<std::shared_ptr<WebSocketConn>> DeepgramTTS::getConn(const ContextPtr& ctx, const std::string& model,
                                                                     bool* fresh) {
  std::shared_ptr<WebSocketConn> old;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_ && connModel_ == model) {
      *fresh = false;
      return conn_;
    }
    old = std::move(conn_);
  }
  // A kept connection for another model (the language changed) is of no further use.
  if (old) (void)old->Drop();
  *fresh = true;
  auto dialed = client_.Dial(ctx, address_.scheme + "://" + address_.host + DeepgramSpeakTarget(model),
                             {{"Authorization", "Token " + apiKey_}});
  if (!dialed) return WrapPrefix("failed to connect to deepgram: ", dialed.error());
  (*dialed)->SetReadLimit(kDeepgramReadLimitBytes);
  std::lock_guard<std::mutex> lock(mu_);
  conn_ = *dialed;
  connModel_ = model;
  connFlushes_.clear();
  return conn_;
}

bool DeepgramTTS::takeFlush(const std::shared_ptr<WebSocketConn>& conn) {
  const platform::TimePoint now = clock_->Now();
  std::lock_guard<std::mutex> lock(mu_);
  if (conn_ != conn) return true;  // not kept: nobody else counts on it
  while (!connFlushes_.empty() && now.Sub(connFlushes_.front()) >= kDeepgramFlushWindow) connFlushes_.pop_front();
  if (connFlushes_.size() >= static_cast<size_t>(kDeepgramFlushLimit)) return false;
  connFlushes_.push_back(now);
  return true;
}

void DeepgramTTS::discard(const std::shared_ptr<WebSocketConn>& conn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (conn_ == conn) conn_.reset();
  }
  (void)conn->Drop();
}

Error DeepgramTTS::Abort() {
  // The synthesis in progress sees its context end, which drops its connection.
  calls_.AbortAll();
  return Error();
}

Error DeepgramTTS::Close(const ContextPtr& ctx) {
  std::shared_ptr<WebSocketConn> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = std::move(conn_);
  }
  if (!conn) return Error();
  (void)conn->WriteText(ctx, R"({"type":"Close"})");
  return conn->Close(ctx);
}

Error DeepgramTTS::StreamSynthesize(const ContextPtr& ctx, const std::string& text, const orchestrator::Voice& /*voice*/,
                                    const orchestrator::Language& lang, AudioCallback onChunk) {
  if (!onChunk) return NewError("deepgram tts: onChunk callback is required");
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Error();
  auto call = calls_.Begin(ctx);
  // Another synthesis of this provider may hold the connection; wait for it as long as the caller does.
  auto turn = oneAtATime_.Wait(call->Ctx());
  if (!turn) return call->Reason(turn.error());
  const std::string model = settings_.model.empty() ? DeepgramModelFor(lang) : settings_.model;
  Error err = streamSynthesize(call->Ctx(), text, model, onChunk);
  return RedactError(call->Reason(err), apiKey_);
}

Error DeepgramTTS::streamSynthesize(const ContextPtr& ctx, const std::string& text, const std::string& model,
                                    const AudioCallback& onChunk) {
  for (int round = 0;; ++round) {
    bool fresh = false;
    auto got = getConn(ctx, model, &fresh);
    if (!got) return got.error();
    if (!takeFlush(*got)) {
      // This connection has had its minute's flushes; a new one starts its own count.
      discard(*got);
      got = getConn(ctx, model, &fresh);
      if (!got) return got.error();
      (void)takeFlush(*got);
    }
    AttemptFacts facts;
    Error err = attempt(ctx, *got, text, onChunk, &facts);
    if (!err) return err;
    discard(*got);
    if (round > 0 || ctx->IsDone()) return err;
    // A refused flush with nothing played yet, or a kept connection the service had closed while idle
    // (it fails before anything arrives): once more on a new connection. Anything else is this
    // synthesis's own failure.
    if (facts.flushRefused && !facts.played) continue;
    if (fresh || facts.received) return err;
  }
}

Error DeepgramTTS::attempt(const ContextPtr& ctx, const std::shared_ptr<WebSocketConn>& conn, const std::string& text,
                           const AudioCallback& onChunk, AttemptFacts* facts) {
  auto relay = PcmRelay::New(kDeepgramSpeechSampleRate, settings_.sampleRate, onChunk);
  if (!relay) return relay.error();
  const nlohmann::json speak = {{"text", text}, {"type", "Speak"}};
  if (Error err = conn->WriteText(ctx, platform::EncodeJSON(speak))) {
    return WrapPrefix("failed to send to deepgram: ", err);
  }
  if (Error err = conn->WriteText(ctx, R"({"type":"Flush"})")) return WrapPrefix("failed to send to deepgram: ", err);
  for (;;) {
    auto msg = conn->Read(ctx);
    if (!msg) return WrapPrefix("failed to read from deepgram: ", msg.error());
    facts->received = true;
    if (msg->binary) {
      Error err = (*relay)->Push(msg->data.data(), msg->data.size());
      facts->played = (*relay)->Started();
      if (err) return err;
      continue;
    }
    auto reply = ReadDeepgramSpeakMessage(msg->Text());
    if (!reply) return reply.error();
    switch (reply->kind) {
      case DeepgramSpeakReply::Kind::kFlushed:
        return (*relay)->Finish();
      case DeepgramSpeakReply::Kind::kError:
        return NewError(reply->text);
      case DeepgramSpeakReply::Kind::kFlushRefused:
        // No "Flushed" will come for this text; waiting would last until the caller's time limit.
        if (settings_.onWarning) settings_.onWarning(reply->text);
        facts->flushRefused = true;
        return NewError(reply->text);
      case DeepgramSpeakReply::Kind::kWarning:
        if (settings_.onWarning) settings_.onWarning(reply->text);
        break;
      case DeepgramSpeakReply::Kind::kIgnore:
        break;
    }
  }
}

platform::Result<orchestrator::Bytes> DeepgramTTS::Synthesize(const ContextPtr& ctx, const std::string& text,
                                                              const orchestrator::Voice& voice,
                                                              const orchestrator::Language& lang) {
  return SynthesizeWhole(*this, ctx, text, voice, lang);
}

}  // namespace providers::tts
