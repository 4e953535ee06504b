// Speech synthesis through Deepgram's streaming speech WebSocket (wss://api.deepgram.com/v1/speak), the key
// in an "Authorization: Token" header of the upgrade request.
//
// A reply is {"type":"Speak","text":...} then {"type":"Flush"}; the service streams the audio as binary
// messages (16-bit little-endian mono at the rate asked for in the URL) and then {"type":"Flushed"}.
// "Metadata" (on connecting) and "Cleared" are skipped; {"type":"Error"} ends the synthesis with its
// description. Audio is asked for at 24 kHz (linear16 does not offer 44.1 kHz) and resampled to the
// device's rate piece by piece.
//
// The service takes at most 20 Flush messages a minute on a socket and answers any beyond with a
// "Warning" (code EXCESSIVE_FLUSH) instead of the audio, so a long answer spoken sentence by sentence
// would wait for a "Flushed" that never comes. The adapter counts the flushes it sent on each connection
// over the last minute (on the settings' clock) and takes a fresh connection for a reply that would go
// beyond; should the service still refuse a flush, the synthesis ends at once with the service's words
// (after one more try on a fresh connection when nothing of it had been played). Every other "Warning" is
// handed to the settings' onWarning.
//
// The connection is kept between replies while the model stays the same, so a reply costs two small
// messages, not a TLS and WebSocket handshake. A synthesis that fails on a kept connection before anything
// arrived (the service closed it while idle) is tried once more on a fresh one. A synthesis cut short
// (cancelled, aborted, onChunk's error, any failure) drops its connection: the rest of its audio would
// otherwise be read as the next reply's.
//
// Threads: one synthesis at a time per provider (a second waits for the first, bounded by its context).
// Abort and Close may be called from any thread at any moment. `mu_` guards the kept connection only and is
// never held while reading or while onChunk runs. Error texts never carry the key.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/clock.h"
#include "pkg/platform/websocket.h"
#include "pkg/providers/tts/synthesis_common.h"

namespace providers::tts {

inline constexpr const char* kDeepgramDefaultServiceURL = "wss://api.deepgram.com";
inline constexpr const char* kDeepgramSpeakPath = "/v1/speak";
inline constexpr int kDeepgramSpeechSampleRate = 24000;
// The largest message accepted; a larger one fails the synthesis (the service sees status 1009).
inline constexpr size_t kDeepgramReadLimitBytes = 10 * 1024 * 1024;
// Flush messages the service takes on one socket within kDeepgramFlushWindow.
inline constexpr int kDeepgramFlushLimit = 20;
inline constexpr platform::Duration kDeepgramFlushWindow = std::chrono::seconds(60);

struct DeepgramTTSSettings {
  // "wss://host[:port]" or "ws://..." on loopback; "https://..." and "http://..." are taken as the same host
  // (the agent's one Deepgram setting serves both the batch transcription and this). Empty: the real host.
  std::string serviceURL;
  // An Aura model such as "aura-2-thalia-en"; empty: chosen by language (DeepgramModelFor).
  std::string model;
  int sampleRate = 44100;  // of the audio handed on
  std::string caFile;      // further trusted certificates for wss (tests)
  // Counts the flushes of the last minute; empty: the system clock.
  std::shared_ptr<const platform::Clock> clock;
  // Told each "Warning" of the service that does not end the synthesis ("deepgram tts warning: <text>
  // (<code>)"), on the synthesizing thread. Empty: such warnings are not reported.
  std::function<void(const std::string&)> onWarning;
};

class DeepgramTTS final : public orchestrator::TTSProvider {
 public:
  DeepgramTTS(std::string apiKey, DeepgramTTSSettings settings);

  // Ends the synthesis in progress at once (its connection is dropped); it returns ErrSynthesisAborted.
  platform::Error Abort() override;
  std::string Name() const override { return "deepgram"; }
  // Calls onChunk on the calling thread with each resampled piece as it arrives. Returns at "Flushed", on
  // the first failure, on the context's end or with onChunk's own error.
  platform::Error StreamSynthesize(const platform::ContextPtr& ctx, const std::string& text,
                                   const orchestrator::Voice& voice, const orchestrator::Language& lang,
                                   AudioCallback onChunk) override;
  platform::Result<orchestrator::Bytes> Synthesize(const platform::ContextPtr& ctx, const std::string& text,
                                                   const orchestrator::Voice& voice,
                                                   const orchestrator::Language& lang) override;
  // Sends {"type":"Close"} on the kept connection, if any, and closes it (status 1000), bounded by ctx.
  platform::Error Close(const platform::ContextPtr& ctx);

 private:
  platform::Error streamSynthesize(const platform::ContextPtr& ctx, const std::string& text, const std::string& model,
                                   const AudioCallback& onChunk);
  // What one attempt saw besides its error.
  struct AttemptFacts {
    bool received = false;       // any message came
    bool played = false;         // audio was handed on
    bool flushRefused = false;   // the service refused the Flush (over its limit)
  };
  platform::Error attempt(const platform::ContextPtr& ctx, const std::shared_ptr<platform::WebSocketConn>& conn,
                          const std::string& text, const AudioCallback& onChunk, AttemptFacts* facts);
  platform::Result<std::shared_ptr<platform::WebSocketConn>> getConn(const platform::ContextPtr& ctx,
                                                                     const std::string& model, bool* fresh);
  void discard(const std::shared_ptr<platform::WebSocketConn>& conn);
  // Whether conn_ may take another Flush now; when it may, the flush is counted. Takes mu_.
  bool takeFlush(const std::shared_ptr<platform::WebSocketConn>& conn);

  const std::string apiKey_;
  const DeepgramTTSSettings settings_;
  const WsAddress address_;
  platform::WebSocketClient client_;
  AbortableCalls calls_;
  const std::shared_ptr<const platform::Clock> clock_;

  OneAtATime oneAtATime_;  // waited for before mu_ is taken
  std::mutex mu_;
  std::shared_ptr<platform::WebSocketConn> conn_;  // guarded by mu_
  std::string connModel_;                          // guarded by mu_: the model conn_ was opened for
  std::deque<platform::TimePoint> connFlushes_;    // guarded by mu_: conn_'s flushes of the last window
};

std::shared_ptr<DeepgramTTS> NewDeepgramTTS(std::string apiKey, DeepgramTTSSettings settings = {});

// The Aura model for a language: Spanish "aura-2-celeste-es", anything else "aura-2-thalia-en". Inline: the
// agent's settings name it without linking the synthesis client.
inline std::string DeepgramModelFor(const orchestrator::Language& lang) {
  const std::string l = lang.str();
  if (l == "es" || l.rfind("es-", 0) == 0 || l.rfind("es_", 0) == 0) return "aura-2-celeste-es";
  return "aura-2-thalia-en";
}

// The request target: "/v1/speak?encoding=linear16&model=<model>&sample_rate=24000".
std::string DeepgramSpeakTarget(const std::string& model);

}  // namespace providers::tts
