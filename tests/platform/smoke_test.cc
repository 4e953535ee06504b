/*
 * A Channel with capacity 1 accepts one send without blocking, and Recv returns that value; Send's
 * Error reads false on success.
 */
#include <gtest/gtest.h>

#include "pkg/platform/channel.h"
#include "pkg/platform/task_group.h"

TEST(Smoke, ChannelRoundTrip) {
  platform::Channel<int> ch(1);
  ASSERT_FALSE(ch.Send(platform::Background(), 7));
  auto r = ch.Recv(platform::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 7);
}
