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

void EchoDelayEstimator::estimate() {
  // Oldest first: pos_ is the oldest block of the full rings.
  for (size_t i = 0; i < history_; ++i) p_[i] = played_[(pos_ + i) % history_];
  const size_t capStart = history_ - window_;
  double cMean = 0;
  for (size_t i = 0; i < window_; ++i) {
    c_[i] = captured_[(pos_ + capStart + i) % history_];
    cMean += c_[i];
  }
  cMean /= static_cast<double>(window_);
  double cVar = 0;
  for (double& v : c_) {
    v -= cMean;
    cVar += v * v;
  }
  prefix_[0] = prefix2_[0] = 0;
  for (size_t i = 0; i < history_; ++i) {
    prefix_[i + 1] = prefix_[i] + p_[i];
    prefix2_[i + 1] = prefix2_[i] + p_[i] * p_[i];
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
    double corr = 0;
    if (pVar > minVar) {
      const double* p = &p_[start];
      double dot = 0;
      for (size_t t = 0; t < window_; ++t) dot += c_[t] * p[t];
      corr = dot / std::sqrt(cVar * pVar);
    }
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
