// Pieces shared by the speech-synthesis adapters: ending syntheses in progress on Abort, bringing a
// service's audio to the device's rate piece by piece, and the service addresses.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/audio/resampler.h"
#include "pkg/orchestrator/types.h"

namespace providers::tts {

// A whole synthesis as one array: the provider's own streamed synthesis, its pieces joined.
platform::Result<orchestrator::Bytes> SynthesizeWhole(orchestrator::TTSProvider& provider, const platform::ContextPtr& ctx,
                                                      const std::string& text, const orchestrator::Voice& voice,
                                                      const orchestrator::Language& lang);

// A synthesis was stopped by the provider's Abort.
extern const platform::Error ErrSynthesisAborted;  // "synthesis aborted"

// The syntheses of one provider that are in progress, each with a context of its own that Abort cancels.
// Thread-safe; `mu_` is a leaf lock, held only to add, remove or cancel entries (cancelling only signals).
class AbortableCalls {
 public:
  class Call {
   public:
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // A child of the caller's context, cancelled by Abort.
    const platform::ContextPtr& Ctx() const { return ctx_; }
    // Why the call ended early: the caller's context error, else ErrSynthesisAborted after an Abort, else
    // `err` itself.
    platform::Error Reason(const platform::Error& err) const;

   private:
    friend class AbortableCalls;
    Call(AbortableCalls* owner, uint64_t id, platform::ContextPtr parent);
    AbortableCalls* const owner_;
    const uint64_t id_;
    const platform::ContextPtr parent_;
    platform::ContextPtr ctx_;
    platform::CancelFunc cancel_;
    std::shared_ptr<std::atomic<bool>> aborted_ = std::make_shared<std::atomic<bool>>(false);
  };

  // Registers a synthesis; it is unregistered when the Call is destroyed (which the owner must outlive).
  std::unique_ptr<Call> Begin(const platform::ContextPtr& parent);
  // Cancels every synthesis registered now; later ones are not affected.
  void AbortAll();

 private:
  struct Entry {
    platform::CancelFunc cancel;
    std::shared_ptr<std::atomic<bool>> aborted;
  };
  std::mutex mu_;
  uint64_t nextId_ = 1;              // guarded by mu_
  std::map<uint64_t, Entry> calls_;  // guarded by mu_
};

// Lets one synthesis of a provider run at a time; a second waits for it as long as its context allows. A
// flag under a mutex rather than a mutex held through the synthesis, so the wait can end with the context.
class OneAtATime {
 public:
  class Turn {
   public:
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    friend class OneAtATime;
    explicit Turn(OneAtATime* owner) : owner_(owner) {}
    OneAtATime* const owner_;
  };
  // The turn, or the context's error when it ends first.
  platform::Result<std::unique_ptr<Turn>> Wait(const platform::ContextPtr& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;  // guarded by mu_
};

// A service's 16-bit mono audio on its way to the caller at another rate: each piece is resampled as it
// arrives (an odd byte waits for the next piece) and handed on when it yields samples; Finish hands on the
// resampler's tail. One synthesis, one thread.
class PcmRelay {
 public:
  // Fails only on a bad rate.
  static platform::Result<std::unique_ptr<PcmRelay>> New(int serviceRate, int outputRate,
                                                         orchestrator::TTSProvider::AudioCallback onChunk);
  platform::Error Push(const uint8_t* data, size_t n);
  platform::Error Finish();
  // Whether any audio has been handed on yet.
  bool Started() const { return started_; }

 private:
  PcmRelay(std::unique_ptr<audio::Resampler> resampler, orchestrator::TTSProvider::AudioCallback onChunk);
  platform::Error deliver(orchestrator::Bytes pcm);
  std::unique_ptr<audio::Resampler> resampler_;
  orchestrator::TTSProvider::AudioCallback onChunk_;
  bool started_ = false;
};

// `baseURL` (or `defaultBase` when it is empty) without trailing slashes, followed by `path`.
std::string JoinURL(const std::string& baseURL, const std::string& defaultBase, const std::string& path);

// A WebSocket service setting split for dialing: "wss://host:port" -> {"wss", "host:port"}; a value without
// a scheme is taken as a host for wss.
struct WsAddress {
  std::string scheme;
  std::string host;
};
WsAddress SplitWsURL(const std::string& url, const std::string& defaultURL);

}  // namespace providers::tts
