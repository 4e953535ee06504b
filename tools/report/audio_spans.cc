/*
 * Finds speech and audio spans in 16-bit recordings by energy alone. SpeechSegments measures each
 * 441-sample period with PeriodRms, joins adjacent loud periods into runs, merges runs separated
 * by less than the hang-over, and drops any group that has no confirmed run. AudibleRuns does the
 * same per sample against an amplitude. FindPlaced matches placements to microphone speech
 * segments, using each segment at most once, and TotalMs sums span lengths in milliseconds.
 */
#include "tools/report/audio_spans.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace report {

double PeriodRms(const std::vector<int16_t>& samples, size_t period) {
  // Period p covers samples [p*441, p*441+441), clipped to the recording; a period at or past the
  // end has no samples and yields 0.
  const size_t begin = period * kPeriod;
  const size_t end = std::min(samples.size(), begin + kPeriod);
  if (begin >= end) return 0;
  double sum = 0;
  for (size_t i = begin; i < end; i++) {
    // Dividing by 32768 maps int16 to [-1, 1): 16384 becomes 0.5 and adds 0.25 to the sum.
    double v = samples[i] / 32768.0;
    sum += v * v;
  }
  return std::sqrt(sum / static_cast<double>(end - begin));
}

namespace {

// Joins spans whose gap is shorter than `bridge` samples.
std::vector<Span> bridge(const std::vector<Span>& spans, size_t gap) {
  std::vector<Span> out;
  for (const Span& s : spans) {
    // Spans must arrive in time order without overlap or the unsigned subtraction wraps; a gap
    // exactly equal to `gap` keeps them apart.
    if (!out.empty() && s.begin - out.back().end < gap) {
      out.back().end = s.end;
    } else {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace

std::vector<Span> SpeechSegments(const std::vector<int16_t>& samples, const SpeechOptions& options) {
  // Runs of loud periods first, so a run's length in periods can be checked before bridging.
  std::vector<Span> runs;
  std::vector<int> loudCounts;
  // Rounds up so a short tail is its own period: 1000 samples give 3 periods, the last of 118
  // samples.
  const size_t periods = (samples.size() + kPeriod - 1) / kPeriod;
  for (size_t p = 0; p < periods; p++) {
    if (PeriodRms(samples, p) <= options.rmsThreshold) continue;
    Span s{p * kPeriod, std::min(samples.size(), (p + 1) * kPeriod)};
    // Adjacent loud periods share a boundary, so equality means the run continues; loudCounts
    // stays parallel to runs.
    if (!runs.empty() && runs.back().end == s.begin) {
      runs.back().end = s.end;
      loudCounts.back()++;
    } else {
      runs.push_back(s);
      loudCounts.push_back(1);
    }
  }
  // Bridging joins short runs to their neighbours; a group is kept when one of its runs alone is long
  // enough to have been confirmed.
  std::vector<Span> out;
  std::vector<bool> confirmed;
  // With the default 250 ms this is 11025 samples, 25 periods.
  const size_t gap = MsToSamples(options.bridgeMs);
  for (size_t i = 0; i < runs.size(); i++) {
    bool ok = loudCounts[i] >= options.minLoudPeriods;
    if (!out.empty() && runs[i].begin - out.back().end < gap) {
      out.back().end = runs[i].end;
      // A one-period click within the gap of a confirmed run survives inside its group, while a
      // group made only of clicks is dropped below.
      confirmed.back() = confirmed.back() || ok;
    } else {
      out.push_back(runs[i]);
      confirmed.push_back(ok);
    }
  }
  std::vector<Span> kept;
  for (size_t i = 0; i < out.size(); i++) {
    if (confirmed[i]) kept.push_back(out[i]);
  }
  return kept;
}

std::vector<Span> AudibleRuns(const std::vector<int16_t>& samples, const AudibleOptions& options) {
  std::vector<Span> runs;
  for (size_t i = 0; i < samples.size(); i++) {
    // Casting to int first keeps -32768 valid; the threshold is exclusive, so a sample of exactly
    // 300 counts as silent.
    if (std::abs(static_cast<int>(samples[i])) <= options.amplitude) continue;
    if (!runs.empty() && runs.back().end == i) {
      runs.back().end = i + 1;
    } else {
      runs.push_back({i, i + 1});
    }
  }
  return bridge(runs, MsToSamples(options.bridgeMs));
}

std::vector<std::optional<Span>> FindPlaced(const std::vector<int16_t>& microphone, const std::vector<Span>& placed) {
  const std::vector<Span> speech = SpeechSegments(microphone);
  std::vector<bool> used(speech.size(), false);
  std::vector<std::optional<Span>> out;
  for (const Span& p : placed) {
    size_t best = speech.size(), bestOverlap = 0;
    for (size_t i = 0; i < speech.size(); i++) {
      const size_t lo = std::max(speech[i].begin, p.begin), hi = std::min(speech[i].end, p.end);
      const size_t o = hi > lo ? hi - lo : 0;
      // Strict > sends ties to the earliest segment and never picks a zero-overlap one, which
      // yields nullopt.
      if (!used[i] && o > bestOverlap) best = i, bestOverlap = o;
    }
    if (best < speech.size()) {
      used[best] = true;
      // A user who hesitated mid-sentence said it in several segments: those wholly inside the placement
      // are the same utterance.
      Span whole = speech[best];
      for (size_t i = 0; i < speech.size(); i++) {
        // Inner segments are merged even when they don't touch the best one, so the result also
        // spans the quiet between them.
        if (!used[i] && speech[i].begin >= p.begin && speech[i].end <= p.end) {
          used[i] = true;
          whole.begin = std::min(whole.begin, speech[i].begin);
          whole.end = std::max(whole.end, speech[i].end);
        }
      }
      out.push_back(whole);
    } else {
      out.push_back(std::nullopt);
    }
  }
  return out;
}

double TotalMs(const std::vector<Span>& spans) {
  double total = 0;
  // Each span converts separately; 441 samples add 10 ms.
  for (const Span& s : spans) total += SamplesToMs(static_cast<double>(s.Length()));
  return total;
}

}  // namespace report
