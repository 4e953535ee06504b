// The voice server: one port for the web page, health, readiness, metrics and the conversations, each
// conversation one WebSocket (see docs/protocol.md).
//
// Threads: a small pool runs every socket operation (Boost.Beast, asynchronous, one strand per connection);
// each open conversation adds two tasks of its own (its stream's events to the client, the client's audio
// to its stream) besides the stream's own. No socket operation ever waits on a conversation, so a slow or
// vanished client holds up nobody else.
//
// Every public member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cmd/server/backend.h"
#include "cmd/server/metrics.h"
#include "cmd/server/server_settings.h"
#include "pkg/platform/clock.h"
#include "pkg/platform/error.h"

namespace voiceserver {

// The stream's sample rate: what it hears and speaks, whatever the client's rate.
inline constexpr int kStreamSampleRate = 44100;

class VoiceServer {
 public:
  // Binds settings.host:settings.port (port 0: any free port) and starts serving. The page is read from
  // `webDir` once, now.
  static platform::Result<std::unique_ptr<VoiceServer>> Start(const ServerSettings& settings,
                                                              std::shared_ptr<const Backend> backend,
                                                              const std::string& webDir);
  ~VoiceServer();  // Shutdown with no wait
  VoiceServer(const VoiceServer&) = delete;
  VoiceServer& operator=(const VoiceServer&) = delete;

  uint16_t Port() const;
  // Refuses new conversations from now on (503) and reports not ready; open ones go on.
  void Drain();
  // Drain, then wait up to `bound` for the open conversations to end; those still open are closed
  // (status 1001). Returns once every conversation and thread is gone. Idempotent.
  void Shutdown(platform::Duration bound);
  // Conversations open now (accepted, not yet ended).
  size_t Open() const;
  // Waits until at most `n` conversations are open; false when `timeout` passes first.
  bool WaitOpenAtMost(size_t n, platform::Duration timeout) const;
  const Metrics& GetMetrics() const;

  struct Impl;

 private:
  explicit VoiceServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The built-in place of the page: web/ beside the sources this program was built from.
std::string DefaultWebDir();

}  // namespace voiceserver
