// Time points with a wall-clock and a monotonic reading, and an injectable clock.
//
// Differences between time points use the monotonic reading. A default-constructed TimePoint is the unset
// value, which readers test with IsZero(). Durations are std::chrono::nanoseconds (signed 64-bit).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

class TimePoint {
 public:
  TimePoint() = default;  // unset
  TimePoint(std::chrono::system_clock::time_point wall, std::chrono::steady_clock::time_point mono)
      : wall_(wall), mono_(mono), set_(true) {}

  bool IsZero() const { return !set_; }
  std::chrono::system_clock::time_point Wall() const { return wall_; }
  std::chrono::steady_clock::time_point Mono() const { return mono_; }

  // this - other, by the monotonic readings. Either side unset gives a meaningless but defined value.
  Duration Sub(const TimePoint& other) const {
    return std::chrono::duration_cast<Duration>(mono_ - other.mono_);
  }
  bool After(const TimePoint& other) const { return mono_ > other.mono_; }
  bool Before(const TimePoint& other) const { return mono_ < other.mono_; }
  TimePoint Add(Duration d) const {
    return TimePoint(wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(d), mono_ + d);
  }
  int64_t UnixMilli() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall_.time_since_epoch()).count();
  }

 private:
  std::chrono::system_clock::time_point wall_{};
  std::chrono::steady_clock::time_point mono_{};
  bool set_ = false;
};

// now + d on the steady clock, saturated so that a huge `d` (Duration::max() for "no limit") cannot overflow.
inline std::chrono::steady_clock::time_point SteadyDeadlineAfter(Duration d) {
  const auto now = std::chrono::steady_clock::now();
  if (d > std::chrono::steady_clock::time_point::max() - now) return std::chrono::steady_clock::time_point::max();
  return now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// The reading of time for code whose rules depend on elapsed time. Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The process's real clock.
class RealClock final : public Clock {
 public:
  TimePoint Now() const override {
    return TimePoint(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  }
};

// The shared real clock.
std::shared_ptr<const Clock> SystemClock();
// Shorthand for SystemClock()->Now().
TimePoint Now();
// Time elapsed since `t` on the real clock.
inline Duration Since(const TimePoint& t) { return Now().Sub(t); }

// A clock for tests that moves only when told to.
class FakeClock final : public Clock {
 public:
  FakeClock();
  TimePoint Now() const override;
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  TimePoint now_;  // guarded by mu_
};

}  // namespace platform
