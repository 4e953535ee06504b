#include "pkg/orchestrator/vad.h"

#include <algorithm>
#include <cmath>

namespace orchestrator {
namespace {

// Below this level a chunk is digital silence and tells nothing about the background.
constexpr double kSilenceRMS = 0.0001;
constexpr double kMaxEffectiveThreshold = 0.3;
// How long a low level seen during speech must stand before it replaces the floor.
constexpr Duration kFloorReplaceAge = std::chrono::seconds(2);

}  // namespace

RMSVAD::RMSVAD(double threshold, Duration silenceLimit, std::shared_ptr<const platform::Clock> clock)
    : clock_(clock ? std::move(clock) : platform::SystemClock()), threshold_(threshold), silenceLimit_(silenceLimit) {}

std::shared_ptr<RMSVAD> NewRMSVAD(double threshold, Duration silenceLimit,
                                  std::shared_ptr<const platform::Clock> clock) {
  return std::make_shared<RMSVAD>(threshold, silenceLimit, std::move(clock));
}

std::string RMSVAD::Name() const { return "rms_vad"; }

double RMSVAD::calculateRMS(const Bytes& chunk) const {
  const size_t n = chunk.size() / 2;
  if (n == 0) return 0;
  double sum = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<int16_t>(static_cast<uint16_t>(chunk[2 * i] | chunk[2 * i + 1] << 8));
    const double s = v * (1.0 / 32768);
    sum += s * s;
  }
  return std::sqrt(sum / static_cast<double>(n));
}

Result<std::optional<VADEvent>> RMSVAD::Process(const Bytes& chunk) {
  platform::MutexLock lock(mu_);
  const double rms = calculateRMS(chunk);
  lastRMS_ = rms;
  const platform::TimePoint now = clock_->Now();
  auto event = [&](const VADEventType& type) -> std::optional<VADEvent> {
    return VADEvent{type, now.UnixMilli()};
  };

  double effective = threshold_;
  if (adaptiveMode_) {
    if (rms > kSilenceRMS) {
      if (rms < noiseFloor_) {
        noiseFloor_ = rms;
        localMin_ = rms;
      } else if (isSpeaking_) {
        // During speech the floor follows only the quietest level that has held for a while, so the
        // speech itself does not drag the floor up.
        if (rms < localMin_ || lastMinUpdate_.IsZero()) {
          localMin_ = rms;
          if (lastMinUpdate_.IsZero()) lastMinUpdate_ = now;
        }
        if (now.Sub(lastMinUpdate_) > kFloorReplaceAge) {
          noiseFloor_ = localMin_;
          lastMinUpdate_ = now;
          localMin_ = rms;
        }
      } else {
        noiseFloor_ = alpha_ * rms + (1 - alpha_) * noiseFloor_;
        localMin_ = noiseFloor_;
      }
    }
    effective = std::min(std::max(threshold_, 2 * noiseFloor_), kMaxEffectiveThreshold);
  }

  if (rms > effective) {
    ++consecutiveFrames_;
    if (isSpeaking_) {
      silenceStart_ = platform::TimePoint();
      return std::optional<VADEvent>();
    }
    if (consecutiveFrames_ >= minConfirmed_) {
      isSpeaking_ = true;
      return event(VADSpeechStart);
    }
    return std::optional<VADEvent>();
  }

  consecutiveFrames_ = 0;
  if (isSpeaking_) {
    if (silenceStart_.IsZero()) silenceStart_ = now;
    if (now.Sub(silenceStart_) >= silenceLimit_) {
      isSpeaking_ = false;
      silenceStart_ = platform::TimePoint();
      return event(VADSpeechEnd);
    }
  }
  return event(VADSilence);
}

void RMSVAD::Reset() {
  platform::MutexLock lock(mu_);
  isSpeaking_ = false;
  silenceStart_ = platform::TimePoint();
  consecutiveFrames_ = 0;
}

std::shared_ptr<VADProvider> RMSVAD::Clone() const {
  platform::MutexLock lock(mu_);
  auto c = std::make_shared<RMSVAD>(threshold_, silenceLimit_, clock_);
  // The clone is not shared yet; its lock is taken, uncontended, so its fields are written as everywhere else.
  platform::MutexLock cloneLock(c->mu_);
  c->minConfirmed_ = minConfirmed_;
  c->adaptiveMode_ = adaptiveMode_;
  c->noiseFloor_ = noiseFloor_;
  c->alpha_ = alpha_;
  c->localMin_ = localMin_;
  c->lastMinUpdate_ = lastMinUpdate_;
  return c;
}

void RMSVAD::SetThreshold(double threshold) {
  platform::MutexLock lock(mu_);
  threshold_ = threshold;
}
double RMSVAD::Threshold() const {
  platform::MutexLock lock(mu_);
  return threshold_;
}
void RMSVAD::SetMinConfirmed(int n) {
  platform::MutexLock lock(mu_);
  minConfirmed_ = n;
}
int RMSVAD::MinConfirmed() const {
  platform::MutexLock lock(mu_);
  return minConfirmed_;
}
void RMSVAD::SetAdaptiveMode(bool on) {
  platform::MutexLock lock(mu_);
  adaptiveMode_ = on;
}
bool RMSVAD::AdaptiveMode() const {
  platform::MutexLock lock(mu_);
  return adaptiveMode_;
}
double RMSVAD::LastRMS() const {
  platform::MutexLock lock(mu_);
  return lastRMS_;
}
bool RMSVAD::IsSpeaking() const {
  platform::MutexLock lock(mu_);
  return isSpeaking_;
}
double RMSVAD::NoiseFloor() const {
  platform::MutexLock lock(mu_);
  return noiseFloor_;
}

}  // namespace orchestrator
