// Deterministic speech-like test audio: a voiced source whose pitch glides between about 90 and 250 Hz,
// with decaying harmonics, syllables at about 4 per second separated by short pauses, and a little breath
// noise. Different seeds give unrelated utterances. Header-only, for tests and benchmarks.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace testaudio {

// A small, fast, seedable generator (xorshift32), so signals are identical on every run.
class Noise {
 public:
  explicit Noise(uint32_t seed) : s_(seed * 2654435761u + 1) {}
  // Uniform in [-1, 1).
  double Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 17;
    s_ ^= s_ << 5;
    return static_cast<double>(s_) / 2147483648.0 - 1.0;
  }

 private:
  uint32_t s_;
};

// n samples at `rate` Hz; peaks near `peak` (normalized units).
inline std::vector<int16_t> SpeechLike(size_t n, int rate, uint32_t seed, double peak = 0.5) {
  constexpr double kTwoPi = 6.283185307179586;
  Noise noise(seed);
  const double pitchPhase = noise.Next() * 3.0;
  const double sylRate = 3.5 + noise.Next();
  const double sylPhase = noise.Next() * 3.0;
  std::vector<double> v(n);
  double phase = 0;
  double maxAbs = 1e-9;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double f0 = 170 + 60 * std::sin(kTwoPi * 0.6 * t + pitchPhase) + 20 * std::sin(kTwoPi * 2.3 * t);
    phase += kTwoPi * f0 / rate;
    double voiced = 0;
    for (int h = 1; h <= 12; ++h) voiced += std::sin(h * phase) / (h * (1.0 + 0.2 * std::abs(h - 4)));
    const double syl = std::sin(kTwoPi * sylRate * t + sylPhase);
    const double envelope = syl > 0.15 ? std::pow(syl, 0.7) : 0.0;
    v[i] = envelope * voiced + 0.02 * noise.Next();
    maxAbs = std::max(maxAbs, std::abs(v[i]));
  }
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(v[i] / maxAbs * peak * 32767));
  return out;
}

// White noise of the given peak.
inline std::vector<int16_t> WhiteNoise(size_t n, uint32_t seed, double peak = 0.3) {
  Noise noise(seed);
  std::vector<int16_t> out(n);
  for (auto& s : out) s = static_cast<int16_t>(std::lround(noise.Next() * peak * 32767));
  return out;
}

// The samples times `gain`, clipped to the 16-bit range.
inline std::vector<int16_t> Scaled(const std::vector<int16_t>& s, double gain) {
  std::vector<int16_t> out(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out[i] = static_cast<int16_t>(std::clamp<long>(std::lround(s[i] * gain), -32768, 32767));
  }
  return out;
}

// Little-endian PCM bytes of the samples.
inline std::vector<uint8_t> ToBytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out(samples.size() * 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    const auto u = static_cast<uint16_t>(samples[i]);
    out[2 * i] = static_cast<uint8_t>(u);
    out[2 * i + 1] = static_cast<uint8_t>(u >> 8);
  }
  return out;
}

}  // namespace testaudio
