// Acoustic echo cancellation: removes from the captured audio the echo of what the loudspeaker played, so
// that a listener downstream hears the person in the room and not the system's own voice.
//
// The host hands over both directions in 10 ms frames: each played frame (AnalyzePlayed) before the frame
// captured during the same period (ProcessCaptured), which comes back with the echo removed. The echo of a
// played frame reaches the microphone some time later (device latencies, the room); the canceller expects
// that delay around EchoCancellerOptions::initialDelayMs and finds the exact value itself.
//
// Two engines:
//  - WebRtc (the default): WebRTC's audio processing module (the full echo canceller with extended filter and
//    delay-agnostic mode, its non-linear suppressor, high-pass filter, moderate noise suppression; gain
//    control off), through its float interface at the device's rate.
//  - Speex: speexdsp's multi-delay adaptive filter (250 ms long) and its preprocessor, which suppresses the
//    residual echo the filter leaves and some stationary noise.
// On the simulated room (gains 0.3-1, RT60 0-600 ms) both cancel well over 20 dB of echo within two seconds
// (WebRTC 38-50 dB, Speex 25-33 dB). Speex keeps more of a person who talks over the echo (what comes out
// correlates 0.96 with them, WebRTC's suppressor 0.74-0.90), but in the voice agent's rehearsal its residual
// echo in reverberant rooms still reached the speech detector after it had converged (5 false starts in nine
// rooms, WebRTC none), and it follows a playback clock that drifts from the capture clock (separate devices)
// poorly: at 25 ppm it cancels only about 14 dB, where WebRTC still cancels over 20. Hence the default.
//
// Both engines get the far end through a delay line and an own estimate of the echo's delay (the envelopes
// of both directions correlated, see echo_delay_estimator.h). When the echo turns out to be far from where
// the engine's filter looks (a wrong initial delay, a system mixer's extra buffering), the delay line moves
// and the engine starts over, so a wrong initialDelayMs costs a few seconds, not the cancellation.
//
// Threads: AnalyzePlayed, ProcessCaptured and Reset come from one thread (the host's capture task, never an
// audio callback). AnalyzePlayed and ProcessCaptured do not allocate, except in the one frame where the
// WebRTC engine starts over at a new alignment (its module rebuilds its buffers). Stats may be called from
// any thread; it takes a mutex that the processing thread holds only to copy a new snapshot in, once per
// frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/platform/error.h"

namespace audio {

enum class AecEngine { WebRtc, Speex };

struct EchoCancellerOptions {
  // Of both directions: 8000, 16000, 32000, 44100 or 48000.
  int sampleRate = 44100;
  // The echo path's expected delay from AnalyzePlayed to the captured frame that holds the echo: the
  // devices' reported output plus input latencies, or the file device's echo delay. 0..2000 ms. The delay
  // is searched from 300 ms before this (or 0) to 450 ms after it.
  int initialDelayMs = 0;
  AecEngine engine = AecEngine::WebRtc;
};

struct EchoCancellerStats {
  // Echo return loss enhancement: captured over processed energy, in dB, over the last two seconds' worth
  // of frames in which the far end played sound or its echo could still be heard (300 ms after). Known once
  // there are two seconds of those. Someone talking over the echo lowers it while they talk, since their
  // voice is (rightly) kept; their voice leaves the figure two seconds of far-end sound later.
  bool erleKnown = false;
  double erleDb = 0;
  // The echo path's delay the canceller has found: from a frame given to AnalyzePlayed to its echo's
  // direct path in the frames given to ProcessCaptured, to within about a millisecond. Known after about
  // two seconds of far-end speech with its echo; stays at the last value while the far end is quiet or
  // someone talks over it.
  bool delayKnown = false;
  int delayMs = 0;
  // How much later a sound leaves ProcessCaptured than it entered it (the engine's own buffering): the
  // residual echo in the processed audio follows what was played by delayMs + latencyMs. Fixed per engine
  // and rate (speex: 10 ms; webrtc: 13-20 ms). latencySamples is the same, exactly.
  int latencyMs = 0;
  int latencySamples = 0;
  // The engine is still converging: from the start, and again whenever it starts over at a new alignment,
  // until it has processed two seconds of far-end sound. Meanwhile its output may keep residual echo loud
  // enough for a speech detector (up to a tenth of the echo in the first second of a loud, reverberant
  // room), in the form the canceller has bent out of shape: a check that compares captured audio with what
  // was played tells it from a person far better in the unprocessed audio (delayed by latencySamples, to
  // line up with the processed).
  bool converging = true;
  // 10 ms frames processed (ProcessCaptured calls that succeeded) since creation or the last Reset.
  uint64_t frames = 0;
};

class EchoCanceller {
 public:
  // Errors: an unsupported sample rate, an initial delay outside 0..2000 ms, or an engine that fails to
  // start ("aec: ...").
  static platform::Result<std::unique_ptr<EchoCanceller>> Create(const EchoCancellerOptions& options);

  virtual ~EchoCanceller() = default;

  // "webrtc" or "speex".
  virtual const char* Name() const = 0;

  // One 10 ms frame (sampleRate / 100 samples) of what the speaker played. Call it once per period, before
  // the captured frame of the same period. Another length is an error and leaves the state unchanged.
  virtual platform::Error AnalyzePlayed(const int16_t* pcm, size_t frames) = 0;
  // The frame captured during the same period as the last played one, echo removed in place. A period with
  // no AnalyzePlayed counts as silence played. Another length is an error and leaves the state and `pcm`
  // unchanged.
  virtual platform::Error ProcessCaptured(int16_t* pcm, size_t frames) = 0;

  // A consistent snapshot; any thread.
  virtual EchoCancellerStats Stats() const = 0;

  // Starts over as a new canceller (the adaptive filter, the delay and the figures forgotten), at
  // `sampleRate`, which may differ from the current one; the initial delay and engine stay. An unsupported
  // rate is an error that leaves the canceller as it was. May allocate.
  virtual platform::Error Reset(int sampleRate) = 0;
};

// "webrtc" or "speex" (case-sensitive), for settings.
platform::Result<AecEngine> ParseAecEngine(const std::string& name);

}  // namespace audio
