#include "pkg/audio/echo_delay_estimator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace audio {
namespace {

constexpr int kWindowFrames = 100;     // one second of captured blocks per estimate
constexpr int kEstimateEvery = 25;     // frames
constexpr double kClearCorrelation = 0.5;
constexpr double kAgreeBlocks = 2;
constexpr double kFollow = 0.3;        // weight of an agreeing candidate once the delay is known
// The far end counts as having spoken in a window when its block amplitudes vary by more than a steady
// sound at this level would make them.
constexpr double kFarActiveDbfs = -50;

}  // namespace

EchoDelayEstimator::EchoDelayEstimator(int sampleRate, int minDelayMs, int maxDelayMs) {
  frame_ = static_cast<size_t>(sampleRate / 100);
  // The divisor of the frame closest to one millisecond, so that blocks tile each frame exactly.
  const double ms = sampleRate / 1000.0;
  blockLen_ = 1;
  for (size_t d = 1; d <= frame_; ++d) {
    if (frame_ % d == 0 && std::abs(static_cast<double>(d) - ms) < std::abs(static_cast<double>(blockLen_) - ms)) {
      blockLen_ = d;
    }
  }
  blocksPerFrame_ = frame_ / blockLen_;
  minDelayMs = std::max(0, minDelayMs);
  maxDelayMs = std::max(maxDelayMs, minDelayMs + 10);
  const double blocksPerMs = ms / static_cast<double>(blockLen_);
  minLag_ = static_cast<size_t>(std::floor(minDelayMs * blocksPerMs));
  maxLag_ = static_cast<size_t>(std::ceil(maxDelayMs * blocksPerMs)) + 1;
  window_ = kWindowFrames * blocksPerFrame_;
  history_ = window_ + maxLag_;
  played_.assign(history_, 0.f);
  captured_.assign(history_, 0.f);
  p_.resize(history_);
  prefix_.resize(history_ + 1);
  prefix2_.resize(history_ + 1);
  c_.resize(window_);
  corr_.resize(maxLag_ + 1);
  framesToEstimate_ = kEstimateEvery;
}

void EchoDelayEstimator::Frame(const int16_t* played, const int16_t* captured) {
  for (size_t b = 0; b < blocksPerFrame_; ++b) {
    double ep = 0, ec = 0;
    for (size_t i = b * blockLen_; i < (b + 1) * blockLen_; ++i) {
      ep += static_cast<double>(played[i]) * played[i];
      ec += static_cast<double>(captured[i]) * captured[i];
    }
    played_[pos_] = static_cast<float>(std::sqrt(ep));
    captured_[pos_] = static_cast<float>(std::sqrt(ec));
    pos_ = (pos_ + 1) % history_;
  }
  filled_ = std::min(history_, filled_ + blocksPerFrame_);
  if (--framesToEstimate_ <= 0) {
    framesToEstimate_ = kEstimateEvery;
    if (filled_ == history_) estimate();
  }
}

std::optional<double> EchoDelayEstimator::DelaySamples() const {
  if (!delay_) return std::nullopt;
  return *delay_ * static_cast<double>(blockLen_);
}

namespace {

// Several independent sums, so that the additions do not wait on one another.
float dot(const float* a, const float* b, size_t n) {
  float s[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t k = 0; k < 8; ++k) s[k] += a[i + k] * b[i + k];
  }
  for (; i < n; ++i) s[0] += a[i] * b[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

}  // namespace

void EchoDelayEstimator::estimate() {
  // Oldest first: pos_ is the oldest block of the full rings. Means are removed so that the single-precision
  // dot products add small numbers; since the captured window sums to zero, removing any constant from the
  // played blocks leaves every dot product as it was.
  const size_t capStart = history_ - window_;
  double pMean = 0, cMean = 0;
  for (size_t i = 0; i < history_; ++i) pMean += played_[(pos_ + i) % history_];
  for (size_t i = 0; i < window_; ++i) cMean += captured_[(pos_ + capStart + i) % history_];
  pMean /= static_cast<double>(history_);
  cMean /= static_cast<double>(window_);
  prefix_[0] = prefix2_[0] = 0;
  for (size_t i = 0; i < history_; ++i) {
    const double v = played_[(pos_ + i) % history_] - pMean;
    p_[i] = static_cast<float>(v);
    prefix_[i + 1] = prefix_[i] + v;
    prefix2_[i + 1] = prefix2_[i] + v * v;
  }
  double cVar = 0;
  for (size_t i = 0; i < window_; ++i) {
    const double v = captured_[(pos_ + capStart + i) % history_] - cMean;
    c_[i] = static_cast<float>(v);
    cVar += v * v;
  }
  const double w = static_cast<double>(window_);
  const double floorAmp = std::pow(10.0, kFarActiveDbfs / 20) * 32768 * std::sqrt(static_cast<double>(blockLen_));
  const double minVar = floorAmp * floorAmp * w;
  lastCorr_ = 0;
  if (cVar <= 0) return;

  // The captured block at window index t lines up with the played block `lag` blocks earlier.
  size_t best = minLag_;
  double bestCorr = -2;
  for (size_t lag = minLag_; lag <= maxLag_; ++lag) {
    const size_t start = capStart - lag;
    const double sum = prefix_[start + window_] - prefix_[start];
    const double pVar = prefix2_[start + window_] - prefix2_[start] - sum * sum / w;
    const double corr = pVar > minVar ? dot(c_.data(), &p_[start], window_) / std::sqrt(cVar * pVar) : 0;
    corr_[lag] = corr;
    if (corr > bestCorr) {
      bestCorr = corr;
      best = lag;
    }
  }
  lastCorr_ = bestCorr;
  if (bestCorr < kClearCorrelation) return;

  double cand = static_cast<double>(best);
  if (best > minLag_ && best < maxLag_) {
    const double l = corr_[best - 1], m = corr_[best], r = corr_[best + 1];
    const double den = l - 2 * m + r;
    if (den < 0) cand += std::clamp(0.5 * (l - r) / den, -0.5, 0.5);
  }
  if (delay_ && std::abs(cand - *delay_) <= kAgreeBlocks) {
    *delay_ += kFollow * (cand - *delay_);
    candidate_.reset();
  } else if (candidate_ && std::abs(cand - *candidate_) <= kAgreeBlocks) {
    delay_ = cand;
    candidate_.reset();
  } else {
    candidate_ = cand;
  }
}

}  // namespace audio
