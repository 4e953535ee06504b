#include "pkg/orchestrator/managed_stream_internal.h"

#include "pkg/orchestrator/echo_suppression.h"
#include "pkg/orchestrator/stream_constants.h"
#include "pkg/orchestrator/vad.h"

namespace orchestrator {

StreamCore::StreamCore(const ContextPtr& parent, OrchestratorPtr o, SessionPtr s,
                       std::shared_ptr<const platform::Clock> clk)
    : orch(std::move(o)),
      session(s ? std::move(s) : NewConversationSession("")),
      clock(clk ? std::move(clk) : platform::SystemClock()) {
  std::tie(ctx, cancel) = platform::WithCancel(parent);
  if (orch && orch->vad()) {
    vad = orch->vad()->Clone();
    rmsVad = dynamic_cast<RMSVAD*>(vad.get());
  }
  const Config cfg = orch ? orch->GetConfig() : DefaultConfig();
  events = std::make_shared<EventChannel>(kEventQueueCapacity);
  echoSuppressor = NewEchoSuppressorWithConfig(cfg, clock);
  writeChan = std::make_shared<platform::Channel<Bytes>>(kWriteQueueCapacity);
  captured.lastUserAudioCap = kIdleTailBytes;
}

StreamCore::~StreamCore() {
  // Tasks hold strong references, so by now they have all ended (or this is the last of them finishing).
  cancel();
  tasks.Wait();
}

// ---- The public stream: forwards to its core. Dropping it leaves the core to its tasks, as Close is what
// ends them.

ManagedStream::ManagedStream(Private, const ContextPtr& ctx, OrchestratorPtr o, SessionPtr session,
                             std::shared_ptr<const platform::Clock> clock)
    : core_(std::make_shared<StreamCore>(ctx, std::move(o), std::move(session), std::move(clock))) {}

ManagedStream::~ManagedStream() = default;

ManagedStreamPtr NewManagedStream(const ContextPtr& ctx, OrchestratorPtr o, SessionPtr session,
                                  std::shared_ptr<const platform::Clock> clock) {
  auto s = std::make_shared<ManagedStream>(ManagedStream::Private{}, ctx, std::move(o), std::move(session),
                                           std::move(clock));
  s->core_->start();
  return s;
}

Error ManagedStream::Write(const Bytes& chunk) { return core_->Write(chunk); }
Error ManagedStream::Write(const uint8_t* data, size_t n) { return core_->Write(data, n); }
std::shared_ptr<EventChannel> ManagedStream::Events() const { return core_->Events(); }
void ManagedStream::Close() { core_->Close(); }
void ManagedStream::Interrupt() { core_->Interrupt(); }
bool ManagedStream::IsUserSpeaking() const { return core_->IsUserSpeaking(); }
void ManagedStream::NotifyDTMF(char key) { core_->emit(EventDTMF, std::string(1, key)); }
void ManagedStream::NotifyAudioPlayed() { core_->NotifyAudioPlayed(); }
void ManagedStream::RecordPlayedOutput(const Bytes& chunk) { core_->RecordPlayedOutput(chunk); }
void ManagedStream::SetEchoSampleRates(int playbackRate, int inputRate) {
  core_->SetEchoSampleRates(playbackRate, inputRate);
}
void ManagedStream::SetEchoPathDelay(Duration delay) { core_->SetEchoPathDelay(delay); }
void ManagedStream::SetBargeInBusyFactor(double factor) { core_->busyFactorOverride.store(factor); }
double ManagedStream::LastRMS() const { return core_->LastRMS(); }
int64_t ManagedStream::GetLatency() const { return core_->GetLatency(); }
LatencyBreakdown ManagedStream::GetLatencyBreakdown() const { return core_->GetLatencyBreakdown(); }
int64_t ManagedStream::GetEndToEndLatency() const { return core_->GetEndToEndLatency(); }
UserAudioExport ManagedStream::ExportLastUserAudio() const { return core_->ExportLastUserAudio(); }
const SessionPtr& ManagedStream::Session() const { return core_->Session(); }

// ---- The stream's own work.

void StreamCore::start() {
  goTask([this] { processBackgroundAudio(); });
  if (orch && orch->config().FirstSpeaker == FirstSpeakerBot) {
    goTask([this] { greet(); });
  }
}

void StreamCore::goTask(std::function<void()> fn) {
  tasks.Go([self = shared_from_this(), fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
  });
}

void StreamCore::processBackgroundAudio() {
  for (;;) {
    auto chunk = writeChan->Recv(ctx);
    if (!chunk.ok()) return;
    (void)doWrite(*chunk);
  }
}

Error StreamCore::Write(const Bytes& chunk) { return Write(chunk.data(), chunk.size()); }

Error StreamCore::Write(const uint8_t* data, size_t n) {
  // After Close the worker no longer drains the queue: drop the chunk rather than wait for ever.
  if (closeOnce.load(std::memory_order_acquire) || ctx->IsDone()) return Error();
  Bytes copy(data, data + n);
  (void)writeChan->Send(ctx, std::move(copy));
  return Error();
}

void StreamCore::emit(const EventType& type, EventData data) {
  int64_t gen;
  {
    platform::MutexLock lock(mu);
    gen = agent.outputGen;
  }
  emitWithGen(type, std::move(data), gen);
}

void StreamCore::emitWithGen(const EventType& type, EventData data, int64_t gen, bool waitForRoom) {
  if (ctx->IsDone()) return;
  const bool isAudio = type == EventAudioChunk;
  OrchestratorEvent ev{type, session->ID, std::move(data), gen};
  {
    platform::MutexLock lock(mu);
    if (isClosed) return;
    if (isAudio && !agent.speaking) return;
    if (isAudio || !waitForRoom) {
      // Synthesized audio never delays the synthesis: it is dropped when the consumer falls behind.
      (void)events->TrySend(ev);
      return;
    }
    if (events->TrySend(ev)) return;
  }
  // A control event waits for room, but not while holding `mu`: the consumer may need `mu` (the latency
  // queries, or the device callback it waits for) before it can take events. The enqueue itself happens
  // under `mu`, after checking again that the stream is open, so nothing enters the queue after Close.
  for (;;) {
    if (clock->SleepFor(ctx, kEmitRetryInterval)) return;
    platform::MutexLock lock(mu);
    if (isClosed || ctx->IsDone()) return;
    if (events->TrySend(ev)) return;
  }
}

// Close's interruption: a consumer that stopped reading must not keep Close from closing.
void StreamCore::interrupt() { internalInterrupt(/*closing=*/true); }

void StreamCore::Interrupt() { internalInterrupt(); }

bool StreamCore::IsUserSpeaking() const { return rmsVad != nullptr && rmsVad->IsSpeaking(); }

void StreamCore::Close() {
  if (!closeOnce.exchange(true, std::memory_order_acq_rel)) {
    interrupt();
    {
      platform::MutexLock lock(mu);
      isClosed = true;
      captured.recent.clear();
      captured.recent.shrink_to_fit();
    }
    echoSuppressor->ClearEchoBuffer();
    cancel();
    // No grace is needed before the queue closes: an emitter checks the closed flag under `mu`, where it
    // was set above, so nothing can enter the queue from here on.
    {
      platform::MutexLock lock(mu);
      events->Close();
    }
  }
  tasks.Wait();
}

void StreamCore::settleLastUserAudioLocked() {
  captured.lastUserAudioCap = std::min(captured.lastUserAudioCap, captured.lastUserAudio.size() + kIdleTailBytes);
}

Duration StreamCore::limitOf(unsigned Config::*field) const {
  if (!orch) return Duration::zero();
  return std::chrono::seconds(orch->config().*field);
}

}  // namespace orchestrator
