// Interruption: cuts the agent off (response and synthesis cancelled, provider told to abort, flags
// cleared), starts a new output generation announced by "INTERRUPTED", and removes synthesized audio that
// is already queued for the host.
#include <vector>

#include "pkg/orchestrator/echo_suppression.h"
#include "pkg/orchestrator/managed_stream.h"
#include "pkg/orchestrator/stream_constants.h"

namespace orchestrator {

void ManagedStream::internalInterrupt(bool closing) {
  platform::CancelFunc response;
  platform::CancelFunc synthesis;
  int64_t generation;
  {
    // One section: only one of several concurrent callers takes the cancel functions.
    std::lock_guard<std::mutex> lock(mu);
    const bool recentAgentAudio =
        !lastAudioSentAt.IsZero() && now().Sub(lastAudioSentAt) < kInterruptAudioWindow;
    if (!responseCancel && !ttsCancel && !isSpeaking && !isThinking && !recentAgentAudio) return;
    response = std::exchange(responseCancel, nullptr);
    synthesis = std::exchange(ttsCancel, nullptr);
    if (userSpeechEndTime.IsZero()) userSpeechEndTime = now().Add(-Duration(kUnsetSpeechEndOffset));
    isSpeaking = false;
    isThinking = false;
    isPaused = false;
    generation = ++payloadGen;
  }
  // Audio played before the cut no longer counts as a source of echo. The echo path's delay stays: it
  // belongs to the room, not to the reply that was cut.
  echoSuppressor->ClearEchoBuffer();
  if (response) response();
  if (synthesis) synthesis();
  if (orch && orch->tts()) {
    if (Error err = orch->tts()->Abort()) {
      orch->logger().Warn("tts abort failed", {"sessionID", session->ID, "error", err.Message()});
    }
  }
  emitWithGen(EventInterrupted, {}, generation, /*waitForRoom=*/!closing);
  drainAudioChunks();
}

void ManagedStream::drainAudioChunks() {
  {
    // Once the queue is closed its remaining events belong to the consumer; nothing could be put back.
    std::lock_guard<std::mutex> lock(mu);
    if (isClosed) return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kDrainBudget;
  std::vector<OrchestratorEvent> kept;
  for (;;) {
    auto ev = events->TryRecv();
    if (!ev) break;
    if (ev->Type != EventAudioChunk) kept.push_back(std::move(*ev));
    if (std::chrono::steady_clock::now() > deadline) break;
  }
  std::lock_guard<std::mutex> lock(mu);
  if (isClosed) return;
  for (auto& ev : kept) (void)events->TrySend(ev);
}

}  // namespace orchestrator
