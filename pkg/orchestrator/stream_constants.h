// Fixed values of the managed stream. Byte counts are for 16-bit mono PCM at 44 100 Hz (88 200 bytes per
// second); they do not follow Config.SampleRate.
#pragma once

#include <chrono>
#include <cstddef>

namespace orchestrator {

using namespace std::chrono_literals;

inline constexpr size_t kEventQueueCapacity = 1024;
inline constexpr size_t kWriteQueueCapacity = 512;

// Ingestion.
inline constexpr size_t kEchoLookBackBytes = 17640;  // 0.2 s before the chunk for the echo check
inline constexpr size_t kLeadInLimitBytes = 176400;  // 2 s: the idle buffer is cut beyond this
inline constexpr size_t kLeadInKeptBytes = 132300;   // 1.5 s kept by the cut
inline constexpr auto kHoldTime = 150ms;             // wait after a speech end before transcribing
inline constexpr double kBusyFactor = 1.2;           // agent speaking or thinking (without an orchestrator)
inline constexpr int kBusyConfirm = 4;
inline constexpr double kTrailFactor = 1.1;          // within the trail window after agent audio
inline constexpr int kTrailConfirm = 3;
inline constexpr int kIdleConfirm = 2;
inline constexpr auto kDefaultTrailWindow = 1500ms;  // without an orchestrator

// lastUserAudio while the user is silent: up to 30 s after a speech end (time for the transcript), then
// 2 s once the utterance is judged.
inline constexpr size_t kPendingTailBytes = 30 * 88200;
inline constexpr size_t kIdleTailBytes = 176400;

// Interruption.
inline constexpr auto kInterruptAudioWindow = 1s;  // agent audio within this still counts as "busy"
inline constexpr auto kUnsetSpeechEndOffset = 100ms;

// Events and Close.
inline constexpr auto kEmitRetryInterval = 2ms;  // a control event waiting for room looks again

// Response.
inline constexpr size_t kAudioPieceBytes = 1764;  // 20 ms
inline constexpr auto kPausePoll = 20ms;
inline constexpr auto kRetryDelay = 1s;
inline constexpr auto kGreetingDelay = 500ms;

// Transcription.
inline constexpr auto kMinSpeechDuration = 150ms;

// Tool calls: rounds of calls the model may ask for in one user turn; the request after the last round
// offers no tools, so the model has to answer with what it has.
inline constexpr int kMaxToolRounds = 5;

}  // namespace orchestrator
