// Speech synthesis through the tembrix service, which streams audio over a WebSocket.
//
// One connection is opened on first use and reused by every later synthesis: a reply costs one request
// message, not a TLS and WebSocket handshake. Each synthesis sends one JSON request and reads binary audio
// messages until the service says "EOS" (or "ERR: ..."). Audio is handed to the caller message by message
// as it arrives.
//
// Threads: one synthesis at a time (two concurrent ones would take each other's messages). Abort and Close
// may be called from any thread at any moment; Abort drops the connection so that a synthesis waiting for
// audio returns at once. `mu_` guards `conn_` only and is never held while reading or while `onChunk`
// runs; it is held during the dial and while the request is written, so Abort waits for those (both are
// bounded by the caller's context).
//
// The connection URL carries the API key, so it never appears in an error text; neither does the key
// when the service quotes it in an "ERR:" text (it is masked as in the other adapters). A long "ERR:" text
// is clipped.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/websocket.h"

namespace providers::tts {

using orchestrator::Bytes;
using orchestrator::Language;
using orchestrator::Voice;
using platform::ContextPtr;
using platform::Error;
using platform::Result;

// The real service; tests and rehearsals point the adapter elsewhere.
inline constexpr const char* kTembrixDefaultServiceURL = "wss://api.tembrix.com";

// The largest audio message accepted; a larger one fails the synthesis (the service sees status 1009).
inline constexpr size_t kTembrixReadLimitBytes = 10 * 1024 * 1024;

struct TembrixSettings {
  // Scheme, host and optional port ("ws://127.0.0.1:18080"); empty means the real service.
  std::string serviceURL;
  // PEM file of further trusted certificates for wss (a test's own CA); empty means the system's only.
  std::string caFile;
};

class TembrixTTS final : public orchestrator::TTSProvider {
 public:
  TembrixTTS(std::string apiKey, const TembrixSettings& settings);

  // Drops the open connection, if any, without a closing handshake. A synthesis waiting on it fails with
  // "failed to read from tembrix: ...". Returns only a failure to close the socket.
  Error Abort() override;
  std::string Name() const override { return "tembrix"; }
  // Calls onChunk with each audio message, on the calling thread, in arrival order. Returns at "EOS", on
  // the first failure, or with onChunk's own error as soon as it returns one; in that last case the
  // connection is dropped too, since the rest of the abandoned audio is still on its way.
  Error StreamSynthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice, const Language& lang,
                         AudioCallback onChunk) override;
  // The chunks of StreamSynthesize joined into one buffer.
  Result<Bytes> Synthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                           const Language& lang) override;
  // Closes the open connection, if any, with a normal closing handshake (status 1000) bounded by ctx.
  Error Close(const ContextPtr& ctx);

 private:
  Error streamSynthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice, const Language& lang,
                         const AudioCallback& onChunk);
  Result<std::shared_ptr<platform::WebSocketConn>> getConn(const ContextPtr& ctx);
  // Forgets `conn` if it is still the open connection, and drops it.
  void discard(const std::shared_ptr<platform::WebSocketConn>& conn);

  const std::string apiKey_;
  const std::string host_;    // host[:port]
  const std::string scheme_;  // "wss", or "ws" on loopback
  platform::WebSocketClient client_;

  std::mutex mu_;
  std::shared_ptr<platform::WebSocketConn> conn_;  // guarded by mu_
};

std::shared_ptr<TembrixTTS> NewTembrixTTS(std::string apiKey, const TembrixSettings& settings = {});

// The request message for one synthesis: compact JSON, keys ascending, '<' '>' '&' escaped, then "\n".
std::string TembrixRequest(const std::string& text, const Voice& voice, const Language& lang);

}  // namespace providers::tts
