#include "pkg/platform/clock.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(TimePoint, UnsetAndDifferences) {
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
  EXPECT_EQ(later.UnixMilli() - start.UnixMilli(), 1500);  // the wall reading moves with the monotonic one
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
  EXPECT_EQ(SteadyDeadlineAfter(Duration::max()), std::chrono::steady_clock::time_point::max());
  const auto before = std::chrono::steady_clock::now();
  const auto d = SteadyDeadlineAfter(10s);
  EXPECT_GE(d - before, 10s);
  EXPECT_LT(d - before, 1h);
}

}  // namespace
}  // namespace platform
