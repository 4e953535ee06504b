#include "pkg/providers/tts/synthesis_common.h"

#include <utility>
#include <vector>

namespace providers::tts {

platform::Result<orchestrator::Bytes> SynthesizeWhole(orchestrator::TTSProvider& provider, const platform::ContextPtr& ctx,
                                                      const std::string& text, const orchestrator::Voice& voice,
                                                      const orchestrator::Language& lang) {
  orchestrator::Bytes audio;
  platform::Error err = provider.StreamSynthesize(ctx, text, voice, lang, [&audio](const orchestrator::Bytes& chunk) {
    audio.insert(audio.end(), chunk.begin(), chunk.end());
    return platform::Error();
  });
  if (err) return err;
  return audio;
}

using platform::ContextPtr;
using platform::Error;

const Error ErrSynthesisAborted = platform::NewError("synthesis aborted");

AbortableCalls::Call::Call(AbortableCalls* owner, uint64_t id, ContextPtr parent)
    : owner_(owner), id_(id), parent_(std::move(parent)) {
  auto [ctx, cancel] = platform::WithCancel(parent_);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

AbortableCalls::Call::~Call() {
  {
    std::lock_guard<std::mutex> lock(owner_->mu_);
    owner_->calls_.erase(id_);
  }
  // Detaches the child from the caller's context, which may live much longer.
  cancel_();
}

Error AbortableCalls::Call::Reason(const Error& err) const {
  if (!err) return err;
  if (Error done = parent_->Err()) return done;
  if (aborted_->load()) return ErrSynthesisAborted;
  return err;
}

std::unique_ptr<AbortableCalls::Call> AbortableCalls::Begin(const ContextPtr& parent) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = nextId_++;
  std::unique_ptr<Call> call(new Call(this, id, parent));
  calls_[id] = Entry{call->cancel_, call->aborted_};
  return call;
}

void AbortableCalls::AbortAll() {
  std::vector<Entry> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [id, entry] : calls_) entries.push_back(entry);
  }
  for (Entry& e : entries) {
    e.aborted->store(true);
    e.cancel();
  }
}

OneAtATime::Turn::~Turn() {
  {
    std::lock_guard<std::mutex> lock(owner_->mu_);
    owner_->busy_ = false;
  }
  owner_->cv_.notify_all();
}

platform::Result<std::unique_ptr<OneAtATime::Turn>> OneAtATime::Wait(const ContextPtr& ctx) {
  platform::ScopedOnCancel wake(ctx, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !busy_ || ctx->IsDone(); });
  if (Error err = ctx->Err()) return err;
  busy_ = true;
  return std::unique_ptr<Turn>(new Turn(this));
}

platform::Result<std::unique_ptr<PcmRelay>> PcmRelay::New(int serviceRate, int outputRate,
                                                          orchestrator::TTSProvider::AudioCallback onChunk) {
  auto resampler = audio::Resampler::New(serviceRate, outputRate);
  if (!resampler) return resampler.error();
  return std::unique_ptr<PcmRelay>(new PcmRelay(std::move(*resampler), std::move(onChunk)));
}

PcmRelay::PcmRelay(std::unique_ptr<audio::Resampler> resampler, orchestrator::TTSProvider::AudioCallback onChunk)
    : resampler_(std::move(resampler)), onChunk_(std::move(onChunk)) {}

Error PcmRelay::deliver(orchestrator::Bytes pcm) {
  if (pcm.empty()) return Error();
  started_ = true;
  return onChunk_(pcm);
}

Error PcmRelay::Push(const uint8_t* data, size_t n) {
  return deliver(resampler_->ProcessBytes(std::vector<uint8_t>(data, data + n)));
}

Error PcmRelay::Finish() { return deliver(resampler_->FlushBytes()); }

std::string JoinURL(const std::string& baseURL, const std::string& defaultBase, const std::string& path) {
  std::string base = baseURL.empty() ? defaultBase : baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + path;
}

WsAddress SplitWsURL(const std::string& url, const std::string& defaultURL) {
  const std::string value = url.empty() ? defaultURL : url;
  WsAddress out{"wss", value};
  if (size_t sep = value.find("://"); sep != std::string::npos) {
    out.scheme = value.substr(0, sep);
    out.host = value.substr(sep + 3);
  }
  while (!out.host.empty() && out.host.back() == '/') out.host.pop_back();
  return out;
}

}  // namespace providers::tts
