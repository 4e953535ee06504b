/*
 * Checks the platform's time values and its two clocks, the system clock and FakeClock. TimePoint
 * arithmetic is checked against readings of a FakeClock, whose time moves only when Advance is
 * called. Waits and time limits on a FakeClock are therefore driven from the test thread: a
 * sleeper is started on another thread, AwaitWaiters confirms it has registered, and Advance then
 * moves time to one nanosecond before its deadline and then onto it. The system clock's waits and
 * limits are checked against real elapsed time, with loose upper bounds.
 */
#include "pkg/platform/clock.h"

#include <gtest/gtest.h>

#include <future>

#include "pkg/platform/context.h"

namespace platform {
namespace {

TEST(TimePoint, UnsetAndDifferences) {
  // A default TimePoint is zero; a FakeClock reading is not.
  TimePoint unset;
  EXPECT_TRUE(unset.IsZero());

  FakeClock clock;
  const TimePoint start = clock.Now();
  EXPECT_FALSE(start.IsZero());
  clock.Advance(1500ms);
  const TimePoint later = clock.Now();
  EXPECT_EQ(later.Sub(start), 1500ms);
  EXPECT_EQ(start.Sub(later), -1500ms);
  EXPECT_TRUE(later.After(start));
  EXPECT_TRUE(start.Before(later));
  // 1500ms on the monotonic reading shows as 1500 on the millisecond wall reading.
  EXPECT_EQ(later.UnixMilli() - start.UnixMilli(), 1500);  // the wall reading moves with the monotonic one
  // Adding 1500ms to start lands exactly on later, with no rounding.
  EXPECT_EQ(start.Add(1500ms).Sub(later), 0ns);
}

TEST(TimePoint, RealClockIsMonotonicAndSet) {
  const TimePoint a = Now();
  const TimePoint b = SystemClock()->Now();
  EXPECT_FALSE(a.IsZero());
  EXPECT_GE(b.Sub(a), 0ns);
  EXPECT_GE(Since(a), 0ns);
}

TEST(SteadyDeadlineAfter, SaturatesInsteadOfOverflowing) {
  // The largest duration saturates at time_point::max instead of wrapping into the past.
  EXPECT_EQ(SteadyDeadlineAfter(Duration::max()), std::chrono::steady_clock::time_point::max());
  const auto before = std::chrono::steady_clock::now();
  const auto d = SteadyDeadlineAfter(10s);
  EXPECT_GE(d - before, 10s);
  EXPECT_LT(d - before, 1h);
}

// A wait on the fake clock ends when time reaches its deadline, not a nanosecond before, or when its context
// ends; a waiter released by Advance stops counting at once, before its thread wakes.
TEST(FakeClock, WaitsEndWhenTimeComesOrTheContextEnds) {
  struct Case {
    const char* name;
    bool cancel;  // the context ends the wait instead of the time
  } cases[] = {{"time comes", false}, {"context cancelled", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto [ctx, cancel] = WithCancel(Background());
    auto waited = std::async(std::launch::async, [&, ctx = ctx] { return clock.SleepFor(ctx, 150ms); });
    // Advance runs only after the sleeper has registered, so its deadline is measured from the
    // starting time.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    // One nanosecond short of the deadline, the waiter must still be counted and unfinished.
    clock.Advance(150ms - 1ns);
    EXPECT_EQ(clock.Waiters(), 1u);
    EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout);
    if (c.cancel) {
      cancel();
      EXPECT_EQ(waited.get(), ErrCanceled);
    } else {
      clock.Advance(1ns);
      // The count drops within Advance itself, before get joins the waiting thread.
      EXPECT_EQ(clock.Waiters(), 0u);
      EXPECT_FALSE(waited.get());
    }
    cancel();
  }
  FakeClock clock;
  EXPECT_FALSE(clock.WaitUntil(Background(), clock.Now())) << "a deadline already reached does not wait";
  auto [done, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(clock.SleepFor(done, 1h), ErrCanceled) << "an ended context does not wait";
}

TEST(FakeClock, TimeLimitsPassOnlyWithAdvance) {
  FakeClock clock;
  auto [parent, cancelParent] = WithCancel(Background());
  auto [limited, cancelLimited] = clock.WithTimeout(parent, 1s);
  auto [cancelled, cancelEarly] = clock.WithTimeout(parent, 1s);
  // A zero limit has already passed when it is made, so it never becomes pending.
  auto [zero, cancelZero] = clock.WithTimeout(parent, 0s);
  EXPECT_EQ(zero->Err(), ErrDeadlineExceeded) << "a limit already passed";
  cancelEarly();
  // Only the first limit remains pending: the zero one ended at once and the cancelled one was
  // removed.
  EXPECT_EQ(clock.PendingLimits(), 1u);
  clock.Advance(1s - 1ns);
  EXPECT_FALSE(limited->IsDone());
  clock.Advance(1ns);
  EXPECT_EQ(limited->Err(), ErrDeadlineExceeded);
  EXPECT_EQ(cancelled->Err(), ErrCanceled);
  EXPECT_FALSE(parent->IsDone()) << "a limit never ends its parent";
  auto [child, cancelChild] = clock.WithTimeout(parent, 1s);
  cancelParent();
  EXPECT_EQ(child->Err(), ErrCanceled) << "the parent's end ends it";
  // Cancelling the parent ends the child, leaving no pending limits.
  EXPECT_EQ(clock.PendingLimits(), 0u);
  for (const auto& f : {cancelLimited, cancelZero, cancelChild}) f();
}

// The real clock's waits are the context's own: they end on time or on cancellation, whichever is first.
TEST(RealClock, WaitsAndLimits) {
  const auto& clock = *SystemClock();
  const TimePoint start = clock.Now();
  // The real sleep ends without error, and at least 5ms later.
  EXPECT_FALSE(clock.SleepFor(Background(), 5ms));
  EXPECT_GE(clock.Now().Sub(start), 5ms);
  EXPECT_FALSE(clock.WaitUntil(Background(), clock.Now().Add(2ms)));

  auto [ctx, cancel] = WithCancel(Background());
  auto waited = std::async(std::launch::async, [&, ctx = ctx] { return clock.SleepFor(ctx, 1h); });
  cancel();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(waited.get(), ErrCanceled);

  auto [limited, cancelLimited] = clock.WithTimeout(Background(), 5ms);
  // WaitFor reports true because the 5ms limit ends well before its 10s bound.
  EXPECT_TRUE(limited->WaitFor(10s));
  EXPECT_EQ(limited->Err(), ErrDeadlineExceeded);
  cancelLimited();
}

}  // namespace
}  // namespace platform
