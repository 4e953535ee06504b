#include "pkg/orchestrator/echo_delay_tracker.h"

#include <algorithm>
#include <cstdlib>

namespace orchestrator {
namespace {

int64_t samples(int ms, int rate) { return std::max<int64_t>(0, static_cast<int64_t>(ms) * rate / 1000); }

}  // namespace

void EchoDelayTracker::Configure(const EchoDelaySettings& s, int rate) {
  window_ = samples(s.windowMs, rate);
  agreement_ = samples(s.agreementMs, rate);
  spacing_ = samples(s.confirmSpacingMs, rate);
  interval_ = samples(s.learnIntervalMs, rate);
  lostAfter_ = std::max<int64_t>(1, samples(s.lostAfterMs, rate));
  outOfRingAfter_ = std::max<int64_t>(1, samples(s.outOfRingAfterMs, rate));
  Forget();
}

void EchoDelayTracker::Forget() {
  known_ = false;
  confirmed_ = false;
  hinted_ = false;
  delay_ = 0;
  pending_.reset();
  lastLearning_.reset();
  lastCheck_.reset();
  loudMiss_ = 0;
  outOfRing_ = 0;
}

bool EchoDelayTracker::TakeLearningTurn(int64_t end) {
  if (Trusted()) return false;
  // Input that ends before the last search (a host restarting its count) starts the spacing afresh.
  if (lastLearning_ && end >= *lastLearning_ && end - *lastLearning_ < interval_) return false;
  lastLearning_ = end;
  return true;
}

void EchoDelayTracker::Proposed(int64_t delay, int64_t end) {
  if (known_ && std::llabs(delay - delay_) <= window_) {
    Checked(end, delay, true);
    return;
  }
  // A trusted delay is not questioned by a match elsewhere: that is the other voice's chance alignment.
  if (Trusted()) return;
  if (pending_ && std::llabs(delay - pending_->delay) <= agreement_) {
    if (end - pending_->end >= spacing_) {
      // Learnt, or a suspect delay given up for the one the audio now shows.
      known_ = true;
      confirmed_ = true;
      hinted_ = false;
      delay_ = delay;
      pending_.reset();
      lastCheck_ = end;
      loudMiss_ = 0;
      outOfRing_ = 0;
    }
    // Too close to the first: mostly the same audio. The first stays, so the spacing keeps growing.
    return;
  }
  pending_ = Proposal{delay, end};
}

int64_t EchoDelayTracker::advance(int64_t end) {
  const int64_t advanced = lastCheck_ && end > *lastCheck_ ? end - *lastCheck_ : 0;
  lastCheck_ = end;
  return advanced;
}

void EchoDelayTracker::Checked(int64_t end, std::optional<int64_t> confirmed, bool loud) {
  if (!known_) return;
  const int64_t advanced = advance(end);
  outOfRing_ = 0;
  if (confirmed && std::llabs(*confirmed - delay_) <= window_) {
    delay_ = *confirmed;
    confirmed_ = true;
    loudMiss_ = 0;
    return;
  }
  if (loud) loudMiss_ += advanced;
}

void EchoDelayTracker::OutOfRing(int64_t end) {
  if (known_) outOfRing_ += advance(end);
}

void EchoDelayTracker::Hint(int64_t delay) {
  pending_.reset();
  loudMiss_ = 0;
  outOfRing_ = 0;
  if (known_ && std::llabs(delay - delay_) <= window_) {
    hinted_ = true;
    return;
  }
  known_ = true;
  confirmed_ = false;
  hinted_ = true;
  delay_ = delay;
  lastCheck_.reset();
}

}  // namespace orchestrator
