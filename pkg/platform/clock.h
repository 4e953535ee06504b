// Time points with a wall-clock and a monotonic reading, and an injectable clock that can also be waited on.
//
// Differences between time points use the monotonic reading. A default-constructed TimePoint is the unset
// value, which readers test with IsZero(). Durations are std::chrono::nanoseconds (signed 64-bit).
//
// Code whose rules depend on elapsed time both reads and waits on a Clock, never on the process's clocks
// directly, so that a test can give it a FakeClock and move time on when it chooses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "pkg/platform/error.h"
#include "pkg/platform/thread_annotations.h"

namespace platform {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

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

// The reading of time, and waits measured on it, for code whose rules depend on elapsed time. Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Blocks until the clock reads `deadline` or later, or until `ctx` is done. Returns ctx->Err() when the
  // context is done at the end of the wait, no error when the time came.
  virtual Error WaitUntil(const ContextPtr& ctx, TimePoint deadline) const = 0;
  // WaitUntil(ctx, Now() + d).
  virtual Error SleepFor(const ContextPtr& ctx, Duration d) const { return WaitUntil(ctx, Now().Add(d)); }
  // A child of `parent` that is also done, with ErrDeadlineExceeded, once `d` has passed on this clock.
  virtual std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d) const = 0;
};

// The process's real clock. Its waits are the context's own timed condition waits (Context::WaitFor), its
// time limits context deadlines on the steady clock.
class RealClock final : public Clock {
 public:
  TimePoint Now() const override {
    return TimePoint(std::chrono::system_clock::now(), std::chrono::steady_clock::now());
  }
  Error WaitUntil(const ContextPtr& ctx, TimePoint deadline) const override;
  Error SleepFor(const ContextPtr& ctx, Duration d) const override;
  std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d) const override;
};

// The shared real clock.
std::shared_ptr<const Clock> SystemClock();
// Shorthand for SystemClock()->Now().
TimePoint Now();
// Time elapsed since `t` on the real clock.
inline Duration Since(const TimePoint& t) { return Now().Sub(t); }

// A clock for tests that moves only when told to. Waits on it end when Advance brings their deadline (or
// their context ends them); its time limits end when Advance passes them. A test that drives a task through
// a wait first waits for the task to be waiting (AwaitWaiters), then advances: advancing earlier would only
// move the point the task's wait starts from.
//
// Locks: under mu_ only a waiter's or a limit's context is asked whether it is done (its own lock, a leaf);
// context cancellation callbacks take mu_ only to notify.
class FakeClock final : public Clock {
 public:
  FakeClock();
  TimePoint Now() const override;
  Error WaitUntil(const ContextPtr& ctx, TimePoint deadline) const override;
  std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration d) const override;

  // Moves time on by `d`, ends every wait whose deadline has come and every time limit that has passed.
  void Advance(Duration d);
  // Callers blocked in WaitUntil or SleepFor whose deadline has not come and whose context is live (a
  // waiter that Advance has released but that has not woken yet no longer counts).
  size_t Waiters() const;
  // Blocks, on real time and at most `timeout`, until Waiters() >= n; true when it is.
  bool AwaitWaiters(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Time limits made by WithTimeout that have neither passed nor been cancelled.
  size_t PendingLimits() const;

 private:
  struct Waiter {
    TimePoint at;
    const Context* ctx;
  };
  struct Limit {
    TimePoint at;
    std::weak_ptr<Context> ctx;
    CancelFunc expire;
  };
  size_t waitersLocked() const REQUIRES(mu_);

  mutable Mutex mu_;
  mutable std::condition_variable cv_;  // time moved, a context ended, or a waiter arrived
  TimePoint now_ GUARDED_BY(mu_);
  mutable std::list<Waiter> waiters_ GUARDED_BY(mu_);
  mutable std::vector<Limit> limits_ GUARDED_BY(mu_);  // time limits not yet passed
};

}  // namespace platform
