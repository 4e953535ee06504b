// Echo suppression: recognises captured audio that is the agent's own voice coming back from the speaker.
//
// The suppressor keeps the last two seconds of audio that was actually played and answers whether a
// captured stretch matches it: first by normalized cross-correlation of the waveforms at lags spaced 64
// samples apart (128 for the fast variants), then by Pearson correlation of 8-sample amplitude envelopes.
// Echo is possible only within 2 s of the last recorded playback. PostProcess silences the 20 ms frames of
// a finished utterance that match played audio.
//
// The search over the whole ring runs for every captured chunk, so the ring is held as exact 16-bit values
// in a mirrored buffer (every window contiguous) with running sums of squares and magnitudes: window
// energies cost O(1), silent windows are skipped before any dot product, and the dot products run on
// 16-bit data with exact integer accumulation. The answers are those of the plain algorithm
// (see echo_reference.h), which the tests check.
//
// Threads: every method may be called from any thread. One mutex guards the ring and the settings;
// IsEcho, IsEchoFast and PostProcess hold it for their whole search, so RecordPlayedAudio (the played-audio
// task) waits for a check on the stream's worker. No other lock is taken and nothing is called out while it
// is held. Never call into the suppressor while holding the managed stream's `mu`.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/clock.h"

namespace orchestrator {

// PCM bytes to normalized samples (value / 32768); a trailing odd byte is ignored.
std::vector<double> bytesToSamples(const Bytes& pcm);
std::vector<double> bytesToSamples(const uint8_t* pcm, size_t n);
// Sum of squares (not divided by the count); 0 for no samples.
double calculateEnergy(const std::vector<double>& samples);
// Linear interpolation from inRate to outRate; the input unchanged when it is empty, the rates are equal
// or either rate is below 1.
std::vector<double> resample(const std::vector<double>& samples, int inRate, int outRate);

// The two correlations behind an echo decision.
struct EchoCorrelations {
  double waveform = 0;  // best normalized cross-correlation, clamped to [0, 1] (or >= 0.999 on early return)
  double envelope = 0;  // best Pearson correlation of 8-sample envelopes, >= 0
};

// The ring as the plain algorithm sees it: normalized samples with modulo addressing.
struct EchoRingSnapshot {
  std::vector<double> playedSamples;  // maxSamples long
  int writeIdx = 0;
  int count = 0;
  int maxSamples = 0;
  int playbackSampleRate = 0;
  int inputSampleRate = 0;
  double echoThreshold = 0;
};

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

  // Whether captured PCM is echo of recent playback: full waveform search (stride 64), then envelopes.
  bool IsEcho(const Bytes& inputChunk);
  // The same with the waveform search at stride 128.
  bool IsEchoFast(const Bytes& inputChunk);
  // A zeroed copy of `chunk` when IsEchoFast finds it is echo, else a copy.
  Bytes RemoveEchoRealtime(const Bytes& chunk);

  // A new array: `input` with every 20 ms frame (at the input rate) that matches played audio set to zero.
  // Waveform test only, stride 128, regardless of the echo window. The caller's bytes are not modified.
  Bytes PostProcess(const Bytes& input);

  // Empties the ring; stored values and the time of the last playback stay.
  void ClearEchoBuffer();

  // A playback rate below 1 or above 1 000 000 is ignored; a new rate that changes the ring size replaces
  // the ring by an empty one. An input rate of 0 or less is ignored.
  void SetPlaybackSampleRate(int rate);
  void SetInputSampleRate(int rate);
  // The two setters one after the other, each under the lock by itself.
  void SetSampleRates(int playbackRate, int inputRate);

  // Inspection, for tests, benchmarks and diagnostics.
  int PlaybackSampleRate() const;
  int InputSampleRate() const;
  double EchoThreshold() const;
  int Count() const;       // valid samples in the ring
  int MaxSamples() const;  // ring capacity
  // The k-th oldest valid sample (0 <= k < Count()), normalized.
  double SampleAt(int k) const;
  EchoRingSnapshot Snapshot() const;
  // The correlations IsEcho (fast false) or IsEchoFast (fast true) would compute for `inputChunk`, ignoring
  // the echo window and the early exit between the two tests.
  EchoCorrelations Correlations(const Bytes& inputChunk, bool fast) const;

 private:
  struct Impl;

  bool isEchoImpl(const Bytes& inputChunk, bool fast);

  const std::shared_ptr<const platform::Clock> clock_;
  const bool enabled_ = true;
  mutable std::mutex mu_;
  std::unique_ptr<Impl> impl_;  // the ring, its running sums and the settings; guarded by mu_
};

// A suppressor for the given playback and capture rates (0 or less: 44100), threshold 0.8.
std::shared_ptr<EchoSuppressor> NewEchoSuppressorWithRates(
    int playbackRate, int inputRate, std::shared_ptr<const platform::Clock> clock = platform::SystemClock());
// Both rates from cfg.SampleRate; threshold cfg.EchoSuppressionThreshold when that is above 0.
std::shared_ptr<EchoSuppressor> NewEchoSuppressorWithConfig(
    const Config& cfg, std::shared_ptr<const platform::Clock> clock = platform::SystemClock());

}  // namespace orchestrator
