// What the tests and benchmarks see inside an EchoSuppressor: the ring as the plain algorithm reads it, and
// the correlations behind a decision. Not for hosts: nothing here is needed to suppress echo.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "pkg/orchestrator/echo_suppression.h"

namespace orchestrator {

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

struct EchoSuppressorInspector {
  // The k-th oldest valid sample (0 <= k < Count()), normalized.
  static double SampleAt(const EchoSuppressor& s, int k);
  static EchoRingSnapshot Snapshot(const EchoSuppressor& s);
  // The correlations IsEcho (fast false) or IsEchoFast (fast true) would compute for `inputChunk`, ignoring
  // the echo window and the early exit between the two tests.
  static EchoCorrelations Correlations(const EchoSuppressor& s, const Bytes& inputChunk, bool fast);
  // The correlations IsEchoAt would compute at the known delay (best over the whole window, no early exit);
  // nullopt without a known delay or when the ring does not hold the input's played counterpart.
  static std::optional<EchoCorrelations> CorrelationsAt(const EchoSuppressor& s, const Bytes& input,
                                                        int64_t inputEndSample);
};

}  // namespace orchestrator
