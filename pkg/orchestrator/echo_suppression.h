// Echo suppression: recognises captured audio that is the agent's own voice coming back from the speaker.
//
// The suppressor keeps the last two seconds of audio that was actually played and answers whether a
// captured stretch matches it: by normalized cross-correlation of the waveforms, then by Pearson correlation
// of 8-sample amplitude envelopes. Echo is possible only within 2 s of the last recorded playback.
// PostProcess silences the 20 ms frames of a finished utterance that match played audio.
//
// Where to look. Echo comes back at one delay, the echo path's; two different speeches, though, have
// envelopes that correlate well at SOME lag of a two-second ring, and a waveform search on a coarse lag grid
// misses an echo whose delay is off the grid. So the suppressor counts every played sample and is told where
// each checked stretch ends in the count of captured samples (IsEchoAt); it learns the delay from strong
// waveform matches, or takes it from the host (SetEchoDelayHint), and then both tests look only within
// 10 ms of that delay, at every lag, with thresholds of their own (see echo_delay_tracker.h). Until a delay
// is known the decision is the whole-ring search's, as IsEcho makes it: waveform at lags 64 samples apart
// (128 for the fast variants), envelopes 1 024 samples apart; a strong match found while learning counts
// too. A delay that stops being confirmed while loud audio plays is searched for again over the whole ring.
//
// The whole-ring search may run for every captured chunk, so the ring is held as exact 16-bit values in a
// mirrored buffer (every window contiguous) with running sums of squares and magnitudes: window energies
// cost O(1), silent windows are skipped before any dot product, and the dot products run on 16-bit data
// with exact integer accumulation. Its answers are those of the plain algorithm, which the tests and the
// benchmarks keep beside it (tests/support/echo_reference.h). Near a known delay the search goes coarse to
// fine (every lag of 8-sample sums, then every lag around the best coarse peaks), about a fifth of a
// whole-ring check's cost.
//
// Threads: every method may be called from any thread. One mutex guards the ring, the delay and the
// settings; IsEcho, IsEchoAt, IsEchoFast and PostProcess hold it for their whole search, so
// RecordPlayedAudio (the played-audio task) waits for a check on the stream's worker. No other lock is taken
// and nothing is called out while it is held. Never call into the suppressor while holding the managed
// stream's `mu`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/orchestrator/echo_delay_tracker.h"
#include "pkg/orchestrator/types.h"
#include "pkg/platform/clock.h"
#include "pkg/platform/thread_annotations.h"

namespace orchestrator {

// PCM bytes to normalized samples (value / 32768); a trailing odd byte is ignored.
std::vector<double> bytesToSamples(const Bytes& pcm);
std::vector<double> bytesToSamples(const uint8_t* pcm, size_t n);
// Sum of squares (not divided by the count); 0 for no samples.
double calculateEnergy(const std::vector<double>& samples);
// Linear interpolation from inRate to outRate; the input unchanged when it is empty, the rates are equal
// or either rate is below 1.
std::vector<double> resample(const std::vector<double>& samples, int inRate, int outRate);

class EchoSuppressor {
 public:
  // Prefer the New* functions. Rates of 0 or less become 44100; `echoThreshold` is the correlation above
  // which audio is echo.
  EchoSuppressor(int playbackRate, int inputRate, double echoThreshold,
                 std::shared_ptr<const platform::Clock> clock);
  ~EchoSuppressor();
  EchoSuppressor(const EchoSuppressor&) = delete;
  EchoSuppressor& operator=(const EchoSuppressor&) = delete;

  // Appends played PCM to the ring (the oldest samples are overwritten once it is full) and opens the
  // 2-second echo window. Converts before taking the lock.
  void RecordPlayedAudio(const Bytes& chunk);

  // Whether captured PCM is echo of recent playback, searching the whole ring: waveform at stride 64, then
  // envelopes. Knows nothing of the delay and teaches nothing.
  bool IsEcho(const Bytes& inputChunk);
  // Whether `input` is echo, where `inputEndSample` is the stream's count of captured samples (at the input
  // rate) up to and including the input's last sample: the input is captured samples
  // [inputEndSample - n, inputEndSample). With a known delay both tests look only at lags within the window
  // around it, at stride 1; a stretch whose played counterpart is not (or no longer) in the ring is not
  // echo. Without one the decision is IsEcho's, or a stride-1 whole-ring match above the threshold found
  // while learning. Each call also teaches and follows the delay.
  bool IsEchoAt(const Bytes& input, int64_t inputEndSample);
  // The same with the waveform search at stride 128.
  bool IsEchoFast(const Bytes& inputChunk);
  // A zeroed copy of `chunk` when IsEchoFast finds it is echo, else a copy.
  Bytes RemoveEchoRealtime(const Bytes& chunk);

  // A new array: `input` with every 20 ms frame (at the input rate) that matches played audio set to zero.
  // Waveform test only, stride 128, regardless of the echo window. The caller's bytes are not modified.
  Bytes PostProcess(const Bytes& input);
  // PostProcess for an utterance that ends at captured sample `inputEndSample` (as for IsEchoAt): with a
  // known delay each frame is matched only within 1 ms of it (a 20 ms frame of a voice would match some lag
  // of the whole window by chance), against the waveform threshold of EchoDelaySettings; otherwise
  // PostProcess.
  Bytes PostProcessAt(const Bytes& input, int64_t inputEndSample);

  // The echo path's delay from a host that knows it (its echo canceller's estimate, a device's reported
  // latencies): the time from a sample's RecordPlayedAudio to its echo in the captured count. It is known
  // from then on, until lost; a hint within the search window of the delay already known keeps that one. A
  // negative delay is allowed (a host that records what it played late).
  void SetEchoDelayHint(Duration delay);
  // The same in samples at the playback rate.
  void SetEchoDelayHintSamples(int64_t delaySamples);
  // The known delay, in samples at the playback rate; nullopt while none is known.
  std::optional<int64_t> EchoDelaySamples() const;
  // Replaces the learning settings and forgets the delay.
  void SetDelaySettings(const EchoDelaySettings& settings);
  EchoDelaySettings DelaySettings() const;

  // Empties the ring; stored values, the time of the last playback, the count of played samples and the
  // delay (a property of the room, not of what was played) stay.
  void ClearEchoBuffer();

  // A playback rate below 1 or above 1 000 000 is ignored; a new rate that changes the ring size replaces
  // the ring by an empty one. An input rate of 0 or less is ignored. A rate that changes forgets the delay:
  // the two counts no longer measure the same time.
  void SetPlaybackSampleRate(int rate);
  void SetInputSampleRate(int rate);
  // The two setters one after the other, each under the lock by itself.
  void SetSampleRates(int playbackRate, int inputRate);

  // Inspection, for diagnostics. The ring's contents and the correlations behind a decision are for the
  // tests and benchmarks only (echo_suppression_internal.h).
  int PlaybackSampleRate() const;
  int InputSampleRate() const;
  double EchoThreshold() const;
  int Count() const;       // valid samples in the ring
  int64_t PlayedSamples() const;  // samples ever recorded, across wrap-arounds and clears
  int MaxSamples() const;  // ring capacity

 private:
  friend struct EchoSuppressorInspector;
  struct Impl;

  bool isEchoImpl(const Bytes& inputChunk, bool fast);
  Bytes postProcess(const Bytes& input, std::optional<int64_t> inputEndSample);

  const std::shared_ptr<const platform::Clock> clock_;
  const bool enabled_ = true;
  mutable platform::Mutex mu_;
  // The ring, its running sums and the settings. The pointer is fixed at construction.
  const std::unique_ptr<Impl> impl_ PT_GUARDED_BY(mu_);
};

// A suppressor for the given playback and capture rates (0 or less: 44100), threshold 0.8.
std::shared_ptr<EchoSuppressor> NewEchoSuppressorWithRates(
    int playbackRate, int inputRate, std::shared_ptr<const platform::Clock> clock = platform::SystemClock());
// Both rates from cfg.SampleRate; threshold cfg.EchoSuppressionThreshold when that is above 0.
std::shared_ptr<EchoSuppressor> NewEchoSuppressorWithConfig(
    const Config& cfg, std::shared_ptr<const platform::Clock> clock = platform::SystemClock());

}  // namespace orchestrator
