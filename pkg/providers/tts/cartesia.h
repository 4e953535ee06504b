// Speech synthesis through Cartesia's WebSocket (wss://api.cartesia.ai/tts/websocket), API version
// 2026-03-01 in a "Cartesia-Version" header and the key in an "Authorization: Bearer" header of the upgrade
// request, as the service's official SDK connects (the key never goes into the URL, which may be logged).
//
// Each reply is one generation request with a context of its own ({"context_id", "transcript", "voice",
// "output_format": raw pcm_s16le at the device's rate, "continue": false}); the service answers with
// "chunk" messages (base64 audio in "data"), then "done", or an "error" message ("message" and "title",
// or "error" in older versions). Audio comes at 44100 Hz
// already: no resampling. Messages are matched to the reply by context id, so one connection carries every
// reply; a reply the caller gives up on (onChunk's error) is cancelled with {"context_id", "cancel": true}
// and its late chunks are skipped, the connection kept. A cancelled context, an Abort or a failure drops
// the connection (a read cut short cannot be resumed).
//
// Threads: one synthesis at a time per provider; Abort and Close from any thread. Error texts never carry
// the key.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/websocket.h"
#include "pkg/providers/tts/service_replies.h"
#include "pkg/providers/tts/synthesis_common.h"

namespace providers::tts {

inline constexpr const char* kCartesiaDefaultServiceURL = "wss://api.cartesia.ai";
inline constexpr const char* kCartesiaVersion = "2026-03-01";
// The model the service recommends; "sonic-2" and older were retired or cut back on 1 June 2026.
inline constexpr const char* kCartesiaDefaultModel = "sonic-3.5";
// A voice from the service's documentation; its multilingual model speaks any language in it.
inline constexpr const char* kCartesiaDefaultVoice = "a0e99841-438c-4a64-b679-ae501e7d6091";
inline constexpr size_t kCartesiaReadLimitBytes = 10 * 1024 * 1024;

struct CartesiaTTSSettings {
  std::string serviceURL;  // "wss://host[:port]" or "ws://..." on loopback; empty: the real host
  std::string model;        // empty: kCartesiaDefaultModel
  std::string voice;       // a voice id; empty: kCartesiaDefaultVoice
  int sampleRate = 44100;  // asked of the service: 8000, 16000, 22050, 24000, 44100 or 48000
  std::string caFile;
};

class CartesiaTTS final : public orchestrator::TTSProvider {
 public:
  CartesiaTTS(std::string apiKey, CartesiaTTSSettings settings);

  platform::Error Abort() override;
  std::string Name() const override { return "cartesia"; }
  platform::Error StreamSynthesize(const platform::ContextPtr& ctx, const std::string& text,
                                   const orchestrator::Voice& voice, const orchestrator::Language& lang,
                                   AudioCallback onChunk) override;
  platform::Result<orchestrator::Bytes> Synthesize(const platform::ContextPtr& ctx, const std::string& text,
                                                   const orchestrator::Voice& voice,
                                                   const orchestrator::Language& lang) override;
  platform::Error Close(const platform::ContextPtr& ctx);

 private:
  platform::Error streamSynthesize(const platform::ContextPtr& ctx, const std::string& text,
                                   const orchestrator::Language& lang, const AudioCallback& onChunk);
  platform::Result<std::shared_ptr<platform::WebSocketConn>> getConn(const platform::ContextPtr& ctx);
  void discard(const std::shared_ptr<platform::WebSocketConn>& conn);

  const std::string apiKey_;
  const CartesiaTTSSettings settings_;
  const WsAddress address_;
  platform::WebSocketClient client_;
  AbortableCalls calls_;
  std::atomic<uint64_t> nextContext_{1};

  OneAtATime oneAtATime_;  // waited for before mu_ is taken
  std::mutex mu_;
  std::shared_ptr<platform::WebSocketConn> conn_;  // guarded by mu_
};

std::shared_ptr<CartesiaTTS> NewCartesiaTTS(std::string apiKey, CartesiaTTSSettings settings = {});

// The generation request of one reply: compact JSON, keys ascending.
std::string CartesiaRequest(const CartesiaTTSSettings& settings, const std::string& contextId, const std::string& text,
                            const std::string& language);

}  // namespace providers::tts
