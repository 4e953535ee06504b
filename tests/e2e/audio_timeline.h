// Audio for the end-to-end runs: building the microphone input as a timeline of silence, speech and noise,
// and finding the agent's synthesized speech, sample for sample, in what the speaker played.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace e2e {

constexpr int kRate = 44100;
constexpr size_t kPeriod = 441;

inline size_t Ms(double ms) { return static_cast<size_t>(ms * kRate / 1000); }
inline double ToMs(size_t samples) { return samples * 1000.0 / kRate; }

struct Timeline {
  std::vector<int16_t> samples;

  void Silence(double ms) { samples.resize(samples.size() + Ms(ms), 0); }
  // Appends `pcm`; returns its first sample.
  size_t Add(const std::vector<int16_t>& pcm) {
    size_t at = samples.size();
    samples.insert(samples.end(), pcm.begin(), pcm.end());
    return at;
  }
  size_t Noise(double ms, double amplitude) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> d(-amplitude, amplitude);
    std::vector<int16_t> n(Ms(ms));
    for (auto& s : n) s = static_cast<int16_t>(d(rng) * 32767);
    return Add(n);
  }
};

inline double PeriodRms(const std::vector<int16_t>& s, size_t period) {
  double sum = 0;
  for (size_t i = period * kPeriod; i < (period + 1) * kPeriod && i < s.size(); i++) {
    double v = s[i] / 32768.0;
    sum += v * v;
  }
  return std::sqrt(sum / kPeriod);
}

// The earliest moment the detector can confirm speech that starts at or after `from`: the end of the third
// consecutive period above the detector's threshold while the agent is active (0.007 x 1.1).
inline size_t EarliestConfirm(const std::vector<int16_t>& input, size_t from) {
  int run = 0;
  for (size_t p = from / kPeriod; p * kPeriod < input.size(); p++) {
    run = PeriodRms(input, p) > 0.0077 ? run + 1 : 0;
    if (run == 3) return (p + 1) * kPeriod;
  }
  return input.size();
}

inline bool Audible(const int16_t* p, size_t n) {
  return std::any_of(p, p + n, [](int16_t s) { return std::abs(s) > 300; });
}

// Where `n` samples of `pattern` occur in `haystack` at or after `from`.
inline std::optional<size_t> Find(const std::vector<int16_t>& haystack, const int16_t* pattern, size_t n,
                                  size_t from = 0) {
  if (from >= haystack.size()) return std::nullopt;
  auto it = std::search(haystack.begin() + static_cast<std::ptrdiff_t>(from), haystack.end(),
                        std::boyer_moore_horspool_searcher(pattern, pattern + n));
  if (it == haystack.end()) return std::nullopt;
  return static_cast<size_t>(it - haystack.begin());
}

// Where each audible 10 ms window of `speech` was played (nullopt: never), window by window.
inline std::vector<std::optional<size_t>> Locate(const std::vector<int16_t>& played, const std::vector<int16_t>& speech) {
  std::vector<std::optional<size_t>> at;
  for (size_t off = 0; off + kPeriod <= speech.size(); off += kPeriod) {
    if (!Audible(speech.data() + off, kPeriod)) continue;
    at.push_back(Find(played, speech.data() + off, kPeriod));
  }
  return at;
}

struct Placement {
  size_t windows = 0;  // audible windows of the speech
  size_t found = 0;    // of those, played
  size_t first = SIZE_MAX, last = 0;  // first and last played sample of it
};

inline Placement Place(const std::vector<int16_t>& played, const std::vector<int16_t>& speech) {
  Placement p;
  for (const auto& at : Locate(played, speech)) {
    p.windows++;
    if (!at) continue;
    p.found++;
    p.first = std::min(p.first, *at);
    p.last = std::max(p.last, *at + kPeriod);
  }
  return p;
}

}  // namespace e2e
