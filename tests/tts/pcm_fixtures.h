// Audio fixtures shared by the synthesis adapter tests: a service's PCM as bytes, and what the adapter
// should hand on for it at the device's rate.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "pkg/audio/resampler.h"
#include "pkg/orchestrator/types.h"

namespace ttstest {

// A tone of `seconds` at `rate`, 16-bit little-endian mono.
inline orchestrator::Bytes TonePcm(double hz, int rate, double seconds) {
  const auto n = static_cast<size_t>(seconds * rate);
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<int16_t>(std::lround(8000 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate)));
  }
  return audio::SamplesToBytes(s.data(), s.size());
}

// `pcm` resampled in one piece, flushed: what an adapter must hand on in total, whatever the service's
// message boundaries.
inline orchestrator::Bytes Resampled(const orchestrator::Bytes& pcm, int from, int to) {
  auto r = audio::Resampler::New(from, to);
  orchestrator::Bytes out = (*r)->ProcessBytes(pcm);
  orchestrator::Bytes tail = (*r)->FlushBytes();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

inline orchestrator::Bytes Joined(const std::vector<orchestrator::Bytes>& chunks) {
  orchestrator::Bytes all;
  for (const auto& c : chunks) all.insert(all.end(), c.begin(), c.end());
  return all;
}

}  // namespace ttstest
