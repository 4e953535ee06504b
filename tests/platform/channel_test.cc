#include "pkg/platform/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr auto kPrompt = 5s;

TEST(Channel, BoundedFifoWithTryVariants) {
  Channel<std::unique_ptr<int>> ch(2);
  EXPECT_EQ(ch.Capacity(), 2u);
  EXPECT_FALSE(ch.TryRecv().has_value());
  EXPECT_TRUE(ch.TrySend(std::make_unique<int>(1)));
  ASSERT_FALSE(ch.Send(Background(), std::make_unique<int>(2)));
  EXPECT_EQ(ch.Size(), 2u);

  auto third = std::make_unique<int>(3);
  EXPECT_FALSE(ch.TrySend(third));
  ASSERT_NE(third, nullptr);  // a refused value stays with the caller
  EXPECT_EQ(*third, 3);

  EXPECT_EQ(**ch.TryRecv(), 1);
  EXPECT_TRUE(ch.TrySend(third));
  EXPECT_EQ(third, nullptr);
  auto second = ch.Recv(Background());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(**second, 2);
  EXPECT_EQ(**ch.RecvFor(1s), 3);
  EXPECT_FALSE(ch.RecvFor(10ms).has_value());
}

TEST(Channel, SendGivesUpOnCancellationAndDeadline) {
  Channel<int> ch(1);
  ASSERT_FALSE(ch.Send(Background(), 1));
  auto [ctx, cancel] = WithCancel(Background());
  auto sent = std::async(std::launch::async, [&, ctx = ctx] { return ch.Send(ctx, 2); });
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);  // full: it waits
  cancel();
  ASSERT_EQ(sent.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(sent.get(), ErrCanceled);
  EXPECT_EQ(ch.Size(), 1u);

  auto [timed, cancelTimed] = WithTimeout(Background(), 20ms);
  EXPECT_EQ(ch.Send(timed, 3), ErrDeadlineExceeded);
  EXPECT_EQ(*ch.TryRecv(), 1);
}

TEST(Channel, RecvGivesUpOnCancellationAndDeadline) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Background());
  auto got = std::async(std::launch::async, [&, ctx = ctx] { return ch.Recv(ctx); });
  EXPECT_EQ(got.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(got.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(got.get().error(), ErrCanceled);

  auto [timed, cancelTimed] = WithTimeout(Background(), 20ms);
  EXPECT_EQ(ch.Recv(timed).error(), ErrDeadlineExceeded);

  // An already-cancelled context fails even when an item is waiting, and leaves the item.
  ASSERT_TRUE(ch.TrySend(5));
  EXPECT_EQ(ch.Recv(ctx).error(), ErrCanceled);
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(Channel, CloseWakesEveryWaiterAndDrainsFirst) {
  Channel<int> ch(1);
  std::vector<std::future<Result<int>>> receivers;
  for (int i = 0; i < 3; ++i) {
    receivers.push_back(std::async(std::launch::async, [&] { return ch.Recv(Background()); }));
  }
  ch.Close();
  for (auto& r : receivers) {
    ASSERT_EQ(r.wait_for(kPrompt), std::future_status::ready);
    EXPECT_EQ(r.get().error(), ErrChannelClosed);
  }

  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  auto sender = std::async(std::launch::async, [&] { return full.Send(Background(), 2); });
  EXPECT_EQ(sender.wait_for(50ms), std::future_status::timeout);
  full.Close();
  ASSERT_EQ(sender.wait_for(kPrompt), std::future_status::ready);
  EXPECT_EQ(sender.get(), ErrChannelClosed);

  EXPECT_TRUE(full.Closed());
  EXPECT_FALSE(full.TrySend(3));
  EXPECT_EQ(full.Send(Background(), 3), ErrChannelClosed);
  auto left = full.Recv(Background());  // what was queued before Close is still delivered
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 1);
  EXPECT_EQ(full.Recv(Background()).error(), ErrChannelClosed);
  EXPECT_FALSE(full.RecvFor(1h).has_value());  // closed and empty: no wait
  full.Close();                                // idempotent
}

TEST(Channel, DrainTakesEverythingAndFreesRoom) {
  Channel<int> ch(2);
  ASSERT_TRUE(ch.TrySend(1));
  ASSERT_TRUE(ch.TrySend(2));
  auto sender = std::async(std::launch::async, [&] { return ch.Send(Background(), 3); });
  auto drained = ch.Drain();
  EXPECT_EQ(drained, (std::deque<int>{1, 2}));
  ASSERT_EQ(sender.wait_for(kPrompt), std::future_status::ready);
  EXPECT_FALSE(sender.get());
  EXPECT_EQ(*ch.TryRecv(), 3);
}

TEST(Channel, CancelledReceiverPassesOnTheWakeUpItTook) {
  // A receiver whose context is cancelled may be the one woken for a new item. If it just returns, and its
  // cancel callback (which would wake everyone) is removed before the cancelling thread gets to it, the
  // patient receiver sleeps on with an item in the queue.
  Channel<int> ch(1);
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> cancelling, release;
  auto gate = release.get_future().share();
  // Registered first, so it runs first and holds the cancelling thread before the channel's callback.
  ctx->OnCancel([&] {
    cancelling.set_value();
    gate.wait();
  });
  auto impatient = std::async(std::launch::async, [&, ctx = ctx] { return ch.Recv(ctx); });
  std::this_thread::sleep_for(20ms);  // lets it wait first, so notify_one is likely to pick it
  auto patient = std::async(std::launch::async, [&] { return ch.Recv(Background()); });
  std::this_thread::sleep_for(20ms);
  std::thread canceller([&] { cancel(); });
  cancelling.get_future().wait();

  ASSERT_TRUE(ch.TrySend(7));
  const bool delivered = patient.wait_for(kPrompt) == std::future_status::ready;
  release.set_value();
  canceller.join();
  ch.Close();  // frees the patient receiver if it was stranded
  EXPECT_TRUE(delivered) << "item stranded in the queue";
  auto got = patient.get();
  auto lost = impatient.get();
  EXPECT_EQ(lost.error(), ErrCanceled);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 7);
}

TEST(Channel, EveryItemDeliveredOnceWhileWaitersAreCancelled) {
  // Receivers and senders whose contexts keep expiring mix with ones that wait without limit.
  constexpr int kItems = 1000;
  Channel<int> ch(1);
  std::atomic<int> received{0};
  std::atomic<long> sum{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      for (;;) {
        auto v = ch.Recv(Background());
        if (!v.ok()) return;
        ++received;
        sum += *v;
      }
    });
    threads.emplace_back([&] {
      for (;;) {
        auto [ctx, cancel] = WithTimeout(Background(), 200us);
        auto v = ch.Recv(ctx);
        if (v.ok()) {
          ++received;
          sum += *v;
        } else if (Is(v.error(), ErrChannelClosed)) {
          return;
        }
      }
    });
  }
  std::thread sender([&] {
    for (int i = 1; i <= kItems; ++i) {
      auto [ctx, cancel] = WithTimeout(Background(), 200us);
      int value = i;
      // Alternate patient and impatient sends; an impatient one that gives up is retried patiently.
      if (i % 2 == 0 && !ch.Send(ctx, value)) continue;
      ASSERT_FALSE(ch.Send(Background(), value));
    }
  });
  sender.join();
  // Every item must be picked up without further sends.
  for (auto start = std::chrono::steady_clock::now(); received.load() < kItems;) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, kPrompt) << "items left unread: " << ch.Size();
    std::this_thread::yield();
  }
  ch.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(received.load(), kItems);
  EXPECT_EQ(sum.load(), static_cast<long>(kItems) * (kItems + 1) / 2);
}

}  // namespace
}  // namespace platform
