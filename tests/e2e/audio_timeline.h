// Audio for the end-to-end runs: building the microphone input as a timeline of silence, speech and noise,
// and finding the agent's synthesized speech, sample for sample, in what the speaker played.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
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

struct Placement {
  size_t windows = 0;  // audible windows of the speech
  size_t found = 0;    // of those, played
  size_t first = SIZE_MAX, last = 0;  // first and last played sample of it
};

// Where the audible 10 ms windows of `speech` were played. The synthesizer repeats itself: a window of one
// reply can occur, sample for sample, inside another reply that shares a sound. Played speech is the
// synthesized audio in order, with gaps only where playback paused, so the true places share a few offsets
// (played position minus position in the speech), each held by a long stretch of windows; a window counts
// as played only at an offset that at least 20 windows (or half of a short reply's) agree on.
inline Placement Place(const std::vector<int16_t>& played, const std::vector<int16_t>& speech) {
  const size_t n = speech.size() / kPeriod;
  std::vector<std::optional<size_t>> at(n);
  std::vector<bool> audible(n);
  for (size_t w = 0; w < n; w++) {
    const int16_t* window = speech.data() + w * kPeriod;
    audible[w] = Audible(window, kPeriod);
    // Follow the chain of the previous window first, so an earlier match elsewhere does not hide this one.
    if (w > 0 && at[w - 1] && *at[w - 1] + 2 * kPeriod <= played.size() &&
        std::equal(window, window + kPeriod, played.begin() + static_cast<std::ptrdiff_t>(*at[w - 1] + kPeriod))) {
      at[w] = *at[w - 1] + kPeriod;
    } else if (audible[w]) {
      at[w] = Find(played, window, kPeriod);
    }
  }
  Placement p;
  std::map<std::ptrdiff_t, size_t> votes;
  for (size_t w = 0; w < n; w++) {
    if (!audible[w]) continue;
    p.windows++;
    if (at[w]) votes[static_cast<std::ptrdiff_t>(*at[w]) - static_cast<std::ptrdiff_t>(w * kPeriod)]++;
  }
  const size_t quorum = std::max<size_t>(1, std::min<size_t>(20, p.windows / 2));
  for (size_t w = 0; w < n; w++) {
    if (!audible[w] || !at[w]) continue;
    auto v = votes.find(static_cast<std::ptrdiff_t>(*at[w]) - static_cast<std::ptrdiff_t>(w * kPeriod));
    if (v->second < quorum) continue;
    p.found++;
    p.first = std::min(p.first, *at[w]);
    p.last = std::max(p.last, *at[w] + kPeriod);
  }
  return p;
}

}  // namespace e2e
