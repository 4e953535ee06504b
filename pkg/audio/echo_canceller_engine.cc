#include "pkg/audio/echo_canceller_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace audio {
namespace {

// The delay search spans this much around the expected delay: device latencies are often reported tens of
// milliseconds off either way, and a system mixer can add a hundred or more.
constexpr int kSearchBeforeMs = 300;
constexpr int kSearchAfterMs = 450;

// Far-end frames whose level is above this count as sound that can echo; the echo lasts a while after (the
// path's delay and the room's tail), so the following frames count too.
constexpr double kFarSoundDbfs = -50;
constexpr int kEchoTailFrames = 30;
// Long enough to average over words and pauses, short enough that a stretch of double talk soon leaves it.
constexpr size_t kErleFrames = 200;
constexpr double kErleFloorDbfs = -70;  // captured level below which no enhancement is measurable
// Frames of far-end sound an engine needs, from a fresh start, before its residual echo stays below what
// a speech detector would take for speech (measured on the room: up to a tenth of the echo's level in the
// first second at gain 1.0, RT60 600 ms; none after two seconds in any room).
constexpr int kConvergingFrames = 200;

uint64_t energy(const int16_t* pcm, size_t n) {
  uint64_t e = 0;
  for (size_t i = 0; i < n; ++i) e += static_cast<uint64_t>(static_cast<int32_t>(pcm[i]) * pcm[i]);
  return e;
}

// Mean square per sample, in 16-bit units, of a level in dBFS.
double meanSquareOf(double dbfs) {
  const double rms = std::pow(10.0, dbfs / 20) * 32768;
  return rms * rms;
}

platform::Error lengthError(const char* what, size_t got, size_t want) {
  return platform::NewError(std::string("aec: ") + what + " frame of " + std::to_string(got) +
                            " samples (want " + std::to_string(want) + ", 10 ms)");
}

}  // namespace

platform::Error EchoCancellerEngine::init() { return build(options_.sampleRate); }

platform::Error EchoCancellerEngine::build(int sampleRate) {
  rate_ = sampleRate;
  frame_ = static_cast<size_t>(sampleRate / 100);
  const int initial = options_.initialDelayMs;
  const int maxMs = initial + kSearchAfterMs;
  estimator_ = std::make_unique<EchoDelayEstimator>(sampleRate, std::max(0, initial - kSearchBeforeMs), maxMs);

  // Room for the longest delay the search can find, and a frame.
  farRing_.assign(static_cast<size_t>(static_cast<int64_t>(maxMs) * sampleRate / 1000) + 2 * frame_, 0);
  farWrite_ = 0;
  delayed_.assign(frame_, 0);
  played_.assign(frame_, 0);
  captured_.assign(frame_, 0);
  havePlayed_ = false;
  playedEnergy_ = 0;
  erleRing_.assign(kErleFrames, Energies{0, 0});
  erleNext_ = erleCount_ = 0;
  inSum_ = outSum_ = 0;
  sinceFar_ = 1 << 20;
  convergingLeft_ = kConvergingFrames;
  frames_ = 0;

  const Span s = span(sampleRate);
  placeDelayLine(static_cast<int>(static_cast<int64_t>(initial) * sampleRate / 1000) - s.aim);
  if (platform::Error err = start(sampleRate)) return err;
  publish();
  return {};
}

platform::Error EchoCancellerEngine::Reset(int sampleRate) {
  if (platform::Error err = CheckAecRate(sampleRate)) return err;
  return build(sampleRate);
}

void EchoCancellerEngine::placeDelayLine(int delaySamples) {
  const int most = static_cast<int>(farRing_.size() - frame_);
  farDelay_ = std::clamp(delaySamples, 0, most);
}

std::optional<int> EchoCancellerEngine::residualDelaySamples() const {
  const std::optional<double> d = estimator_->DelaySamples();
  if (!d) return std::nullopt;
  return static_cast<int>(std::lround(*d)) - farDelay_;
}

platform::Error EchoCancellerEngine::AnalyzePlayed(const int16_t* pcm, size_t frames) {
  if (frames != frame_) return lengthError("played", frames, frame_);
  std::memcpy(played_.data(), pcm, frame_ * sizeof(int16_t));
  havePlayed_ = true;
  playedEnergy_ = energy(pcm, frame_);

  const size_t ring = farRing_.size();
  for (size_t i = 0; i < frame_; ++i) farRing_[(farWrite_ + i) % ring] = pcm[i];
  farWrite_ = (farWrite_ + frame_) % ring;
  // The frame that ends farDelay_ samples before the newest sample.
  const size_t start = (farWrite_ + 2 * ring - frame_ - static_cast<size_t>(farDelay_)) % ring;
  for (size_t i = 0; i < frame_; ++i) delayed_[i] = farRing_[(start + i) % ring];
  return analyze(delayed_.data());
}

platform::Error EchoCancellerEngine::ProcessCaptured(int16_t* pcm, size_t frames) {
  if (frames != frame_) return lengthError("captured", frames, frame_);
  if (!havePlayed_) {
    // Nothing played this period: the far end was silent, and the delay line must still advance.
    std::fill(captured_.begin(), captured_.end(), 0);
    if (platform::Error err = AnalyzePlayed(captured_.data(), frame_)) return err;
  }
  std::memcpy(captured_.data(), pcm, frame_ * sizeof(int16_t));
  const uint64_t inEnergy = energy(pcm, frame_);
  if (platform::Error err = process(pcm)) return err;
  const uint64_t outEnergy = energy(pcm, frame_);

  estimator_->Frame(played_.data(), captured_.data());
  if (const std::optional<double> found = estimator_->DelaySamples()) {
    const int residual = static_cast<int>(std::lround(*found)) - farDelay_;
    const Span s = span(rate_);
    if (residual < s.lo || residual > s.hi) {
      placeDelayLine(static_cast<int>(std::lround(*found)) - s.aim);
      convergingLeft_ = kConvergingFrames;
      realign();
    }
  }
  measure(playedEnergy_, inEnergy, outEnergy);
  havePlayed_ = false;
  ++frames_;
  publish();
  return {};
}

void EchoCancellerEngine::measure(uint64_t playedEnergy, uint64_t inEnergy, uint64_t outEnergy) {
  const double n = static_cast<double>(frame_);
  const bool sounding = static_cast<double>(playedEnergy) / n > meanSquareOf(kFarSoundDbfs);
  sinceFar_ = sounding ? 0 : std::min(sinceFar_ + 1, 1 << 20);
  if (sounding && convergingLeft_ > 0) --convergingLeft_;
  if (sinceFar_ > kEchoTailFrames) return;
  Energies& slot = erleRing_[erleNext_];
  inSum_ = inSum_ - slot.in + inEnergy;
  outSum_ = outSum_ - slot.out + outEnergy;
  slot = {inEnergy, outEnergy};
  erleNext_ = (erleNext_ + 1) % erleRing_.size();
  erleCount_ = std::min(erleCount_ + 1, erleRing_.size());
}

void EchoCancellerEngine::publish() {
  EchoCancellerStats s;
  const double n = static_cast<double>(frame_) * static_cast<double>(erleRing_.size());
  if (erleCount_ == erleRing_.size() && static_cast<double>(inSum_) / n > meanSquareOf(kErleFloorDbfs)) {
    s.erleKnown = true;
    // One unit per sample keeps digital silence out finite.
    s.erleDb = 10 * std::log10((static_cast<double>(inSum_) + n) / (static_cast<double>(outSum_) + n));
  }
  if (const std::optional<double> d = estimator_->DelaySamples()) {
    s.delayKnown = true;
    s.delayMs = static_cast<int>(std::lround(*d * 1000 / rate_));
  }
  s.latencyMs = static_cast<int>(std::lround(latencySamples(rate_) * 1000.0 / rate_));
  s.latencySamples = latencySamples(rate_);
  s.converging = converging();
  s.frames = frames_;
  platform::MutexLock lock(mu_);
  stats_ = s;
}

EchoCancellerStats EchoCancellerEngine::Stats() const {
  platform::MutexLock lock(mu_);
  return stats_;
}

}  // namespace audio
