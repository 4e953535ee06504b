// Finds the delay between what a loudspeaker played and its echo in what a microphone captured, from the
// two signals' envelopes, whatever the engine that cancels the echo.
//
// Each 10 ms frame pair is cut into blocks of about 1 ms, each summarised by its amplitude (the root of its
// energy). Every quarter of a second the last second of captured blocks is correlated (normalised, means
// removed) with the played blocks at every lag of the search range; the best lag, refined to a fraction of a
// block between its neighbours, is the candidate. Envelopes are used rather than waveforms because they
// survive what the room does to the phase (reverberation, a loudspeaker's distortion) and cost a few
// thousand times less; the direct path dominates the envelope's correlation, so the result is the direct
// path's delay to within about a block.
//
// A candidate counts when its correlation is clear (>= 0.5, and the played blocks varied: the far end
// spoke); the delay becomes known when two successive candidates agree within two blocks, follows
// agreeing candidates from then on, and jumps only when two successive candidates agree on a new place.
// Quiet periods and double talk give no candidates, so the last delay stays.
//
// Not thread-safe; no allocation after construction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace audio {

class EchoDelayEstimator {
 public:
  // Searches delays from minDelayMs to maxDelayMs (clamped to >= 0 and > minDelayMs) for 10 ms frames at
  // sampleRate (a multiple of 100).
  EchoDelayEstimator(int sampleRate, int minDelayMs, int maxDelayMs);

  // One period: the frame played and the frame captured at the same time (sampleRate / 100 samples each).
  void Frame(const int16_t* played, const int16_t* captured);

  // The delay in samples, once known.
  std::optional<double> DelaySamples() const;
  // The correlation of the last candidate looked at (0 before any); for diagnostics.
  double LastCorrelation() const { return lastCorr_; }

 private:
  void estimate();

  size_t frame_ = 0;          // samples per frame
  size_t blocksPerFrame_ = 0;
  size_t blockLen_ = 0;       // samples per block
  size_t minLag_ = 0, maxLag_ = 0;  // blocks
  size_t window_ = 0;         // captured blocks correlated per estimate
  size_t history_ = 0;        // played blocks kept: window_ + maxLag_

  // Rings of block amplitudes, written at pos_ (both advance together, one frame of blocks at a time).
  std::vector<float> played_, captured_;
  size_t pos_ = 0;
  size_t filled_ = 0;  // blocks written, saturating at history_
  int framesToEstimate_ = 0;

  // Scratch for one estimate, in time order: the played history (less its mean) and its prefix sums, the
  // captured window (less its mean), the correlation at each lag.
  std::vector<float> p_, c_;
  std::vector<double> prefix_, prefix2_, corr_;

  std::optional<double> delay_;       // blocks
  std::optional<double> candidate_;   // blocks: the previous clear candidate not yet agreed on
  double lastCorr_ = 0;
};

}  // namespace audio
