// Interruption: cuts the agent off (response and synthesis cancelled, provider told to abort, flags
// cleared), removes synthesized audio of the replies cut off that is still queued for the host, and starts
// a new output generation announced by "INTERRUPTED".
#include "pkg/orchestrator/echo_suppression.h"
#include "pkg/orchestrator/managed_stream_internal.h"
#include "pkg/orchestrator/stream_constants.h"

namespace orchestrator {

void StreamCore::internalInterrupt(bool closing) {
  platform::CancelFunc response;
  platform::CancelFunc synthesis;
  int64_t generation;
  {
    // One section: only one of several concurrent callers takes the cancel functions.
    platform::MutexLock lock(mu);
    const bool recentAgentAudio =
        !turn.audioSent.IsZero() && now().Sub(turn.audioSent) < kInterruptAudioWindow;
    if (!agent.responseCancel && !agent.ttsCancel && !agent.speaking && !agent.thinking && !recentAgentAudio) return;
    response = std::exchange(agent.responseCancel, nullptr);
    synthesis = std::exchange(agent.ttsCancel, nullptr);
    if (turn.userSpeechEnd.IsZero()) turn.userSpeechEnd = now().Add(-Duration(kUnsetSpeechEndOffset));
    agent.speaking = false;
    agent.thinking = false;
    agent.paused = false;
    generation = ++agent.outputGen;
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
  // Stale audio goes first, which also makes room for "INTERRUPTED" when the consumer fell behind.
  dropAudioBefore(generation);
  emitWithGen(EventInterrupted, {}, generation, /*waitForRoom=*/!closing);
}

void StreamCore::dropAudioBefore(int64_t generation) {
  // Taken out of the queue in place, under its own lock: control events keep their order and their place,
  // and nothing the consumer has not read is lost but the audio of the replies that were cut off.
  events->RemoveIf([generation](const OrchestratorEvent& ev) {
    return ev.Type == EventAudioChunk && ev.Generation < generation;
  });
}

}  // namespace orchestrator
