/*
 * FirstDataTimeout derives a context from a parent and ends it if the limit passes before Arrived
 * is called. Fired reports whether the limit is what ended it. A zero limit disables it, and the
 * parent's cancellation ends it without counting as fired. Destroying the object also ends its
 * context.
 */
#include "pkg/platform/first_data_timeout.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(FirstDataTimeout, FiresOnlyWhenNothingArrivedInTime) {
  struct Case {
    const char* name;
    Duration limit;
    bool arrive;          // data comes at once
    bool cancelParent;    // the caller gives up first
    bool wantDone, wantFired;
  } cases[] = {
      {"silent service", 20ms, false, false, true, true},
      {"data before the limit", 20ms, true, false, false, false},
      {"no limit", Duration::zero(), false, false, false, false},
      {"cancelled by the caller", 1h, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [parent, cancelParent] = WithCancel(Background());
    FirstDataTimeout limit(parent, c.limit);
    if (c.arrive) limit.Arrived();
    if (c.cancelParent) cancelParent();
    // Done cases may wait up to 10s; live cases must stay live for 100ms, five times the 20ms
    // limit in the data case.
    if (c.wantDone) {
      EXPECT_TRUE(limit.Context()->WaitFor(10s));
    } else {
      EXPECT_FALSE(limit.Context()->WaitFor(100ms));
    }
    EXPECT_EQ(limit.Fired(), c.wantFired);
    EXPECT_FALSE(parent->IsDone() && !c.cancelParent) << "the limit never cancels the caller's context";
    // The parent is cancelled in every case so nothing from this iteration stays live.
    cancelParent();
  }
}

// On a given clock the limit passes when that clock says so, and data just before it still counts.
TEST(FirstDataTimeout, RunsOnTheGivenClock) {
  for (const bool arrive : {false, true}) {
    SCOPED_TRACE(arrive ? "data just in time" : "silent service");
    auto clock = std::make_shared<FakeClock>();
    FirstDataTimeout limit(Background(), 1s, clock);
    // One nanosecond short of the limit the context is still live; the last 1ns reaches 1s exactly
    // and ends it only when no data arrived.
    clock->Advance(1s - 1ns);
    EXPECT_FALSE(limit.Context()->IsDone());
    if (arrive) limit.Arrived();
    clock->Advance(1ns);
    EXPECT_EQ(limit.Context()->IsDone(), !arrive);
    EXPECT_EQ(limit.Fired(), !arrive);
  }
}

TEST(FirstDataTimeout, DestroyingItEndsItsContext) {
  ContextPtr ctx;
  {
    FirstDataTimeout limit(Background(), 1h);
    ctx = limit.Context();
    EXPECT_FALSE(ctx->IsDone());
  }
  // ctx is still held after limit is destroyed, and the destructor has ended it even though 1h has
  // not passed.
  EXPECT_TRUE(ctx->IsDone());
}

}  // namespace
}  // namespace platform
