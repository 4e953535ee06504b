/*
 * Implements the shared real clock and the FakeClock used by tests. RealClock hands its waits and
 * time limits to the context's own steady-clock waits and deadlines. FakeClock keeps its own time
 * under mu_: WaitUntil records a waiter and sleeps on cv_ until Advance moves now_ to its deadline
 * or its context ends. WithTimeout makes an expiring child context and records a limit that
 * Advance fires once passed. Waiters and AwaitWaiters let a test see that a task is blocked before
 * it advances time.
 */
#include "pkg/platform/clock.h"

#include <algorithm>

#include "pkg/platform/context.h"

namespace platform {

std::shared_ptr<const Clock> SystemClock() {
  // A function-local static, built once on the first call; every caller shares the same instance.
  static const std::shared_ptr<const Clock> clock = std::make_shared<RealClock>();
  return clock;
}

TimePoint Now() { return TimePoint(std::chrono::system_clock::now(), std::chrono::steady_clock::now()); }

Error RealClock::WaitUntil(const ContextPtr& ctx, TimePoint deadline) const {
  // Context::WaitUntil is true when the context ended first, so its error is returned; reaching
  // the deadline gives an empty error.
  if (ctx->WaitUntil(deadline.Mono())) return ctx->Err();
  return Error();
}

Error RealClock::SleepFor(const ContextPtr& ctx, Duration d) const { return platform::SleepFor(ctx, d); }

std::pair<ContextPtr, CancelFunc> RealClock::WithTimeout(const ContextPtr& parent, Duration d) const {
  return platform::WithTimeout(parent, d);
}

// Starts from the real current time so wall readings look realistic; from then on only Advance
// moves it.
FakeClock::FakeClock() : now_(platform::Now()) {}

TimePoint FakeClock::Now() const {
  MutexLock lock(mu_);
  return now_;
}

Error FakeClock::WaitUntil(const ContextPtr& ctx, TimePoint deadline) const {
  // The callback takes mu_ before notifying so the wake-up cannot slip between the waiter's
  // predicate check and its wait.
  ScopedOnCancel wake(ctx, [this] {
    MutexLock lock(mu_);
    cv_.notify_all();
  });
  {
    MutexLock lock(mu_);
    // A list iterator stays valid while other waiters come and go, so erase(self) removes exactly
    // this entry; the notify lets AwaitWaiters count the new waiter.
    const auto self = waiters_.insert(waiters_.end(), Waiter{deadline, ctx.get()});
    cv_.notify_all();
    cv_.wait(lock.Native(), [&]() REQUIRES(mu_) { return !now_.Before(deadline) || ctx->IsDone(); });
    waiters_.erase(self);
  }
  return ctx->Err();
}

std::pair<ContextPtr, CancelFunc> FakeClock::WithTimeout(const ContextPtr& parent, Duration d) const {
  ExpiringContext limited = WithExpiry(parent);
  bool passed;
  {
    MutexLock lock(mu_);
    // Limits whose context has gone or ended need no firing.
    std::erase_if(limits_, [](const Limit& l) {
      auto c = l.ctx.lock();
      return !c || c->IsDone();
    });
    const TimePoint at = now_.Add(d);
    // A zero or negative `d` has already passed (d = 0 gives at == now_), so the context expires
    // at once, outside mu_.
    passed = !now_.Before(at);
    if (!passed) limits_.push_back(Limit{at, limited.ctx, limited.expire});
  }
  if (passed) limited.expire();
  return {limited.ctx, limited.cancel};
}

void FakeClock::Advance(Duration d) {
  std::vector<CancelFunc> due;
  {
    MutexLock lock(mu_);
    now_ = now_.Add(d);
    const TimePoint now = now_;
    // Limits still ahead keep their order at the front; passed ones move to the back. Example: now
    // 10s, limits at 5s and 15s: the 5s one fires.
    auto passed = std::stable_partition(limits_.begin(), limits_.end(),
                                        [now](const Limit& l) { return now.Before(l.at); });
    for (auto it = passed; it != limits_.end(); ++it) due.push_back(std::move(it->expire));
    limits_.erase(passed, limits_.end());
    cv_.notify_all();
  }
  // Ending a context runs its callbacks, which may take locks of their own: not under mu_.
  for (auto& expire : due) expire();
}

size_t FakeClock::waitersLocked() const {
  size_t n = 0;
  // A waiter released by Advance stops counting at once, before it has even woken.
  for (const auto& w : waiters_) n += now_.Before(w.at) && !w.ctx->IsDone();
  return n;
}

size_t FakeClock::Waiters() const {
  MutexLock lock(mu_);
  return waitersLocked();
}

bool FakeClock::AwaitWaiters(size_t n, std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  // Waits on real time; the result is the predicate's value when the wait ends.
  return cv_.wait_for(lock.Native(), timeout, [&]() REQUIRES(mu_) { return waitersLocked() >= n; });
}

size_t FakeClock::PendingLimits() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& l : limits_) {
    auto c = l.ctx.lock();
    n += c && !c->IsDone();
  }
  return n;
}

}  // namespace platform
