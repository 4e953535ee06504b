#include "pkg/platform/clock.h"

namespace platform {

std::shared_ptr<const Clock> SystemClock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<RealClock>();
  return clock;
}

TimePoint Now() { return TimePoint(std::chrono::system_clock::now(), std::chrono::steady_clock::now()); }

FakeClock::FakeClock() : now_(platform::Now()) {}

TimePoint FakeClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace platform
