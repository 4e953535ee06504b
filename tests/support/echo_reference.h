// The echo search done the plain way: normalized samples, modulo ring addressing, window energies
// recomputed for every lag, one scalar accumulator. Slow (tens of milliseconds per check over a full ring),
// kept as the yardstick the tests and benchmarks hold EchoSuppressor's fast search against.
//
// Pure functions of their arguments; safe on any thread.
#pragma once

#include <vector>

#include "pkg/orchestrator/echo_suppression_internal.h"

namespace orchestrator {

// Best cosine similarity of the first min(len, searchSize) input samples with ring windows starting at lags
// 0, stride, 2*stride, ... (stride 128 when fast, else 64), measured from the oldest ring sample; returns at
// once on a correlation of at least 0.999; otherwise clamped to [0, 1].
double referenceMaxCorrelationRing(const EchoRingSnapshot& ring, const std::vector<double>& inputSamples,
                                   int searchSize, bool fast);
// Best Pearson correlation of `decimation`-sample magnitude sums, lags 128 envelope values apart.
double referenceMaxEnvelopeCorrelationRing(const EchoRingSnapshot& ring, const std::vector<double>& inSamples,
                                           int searchSize, int decimation);
// Both correlations for a captured chunk, resampled to the playback rate when the rates differ.
EchoCorrelations referenceCorrelations(const EchoRingSnapshot& ring, const Bytes& inputChunk, bool fast);
// The echo decision without the time window: waveform above the threshold, or envelope above it + 0.05.
bool referenceIsEcho(const EchoRingSnapshot& ring, const Bytes& inputChunk, bool fast);
// PostProcess done the plain way.
Bytes referencePostProcess(const EchoRingSnapshot& ring, const Bytes& input);

}  // namespace orchestrator
