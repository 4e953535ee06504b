#include "pkg/platform/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kGroupPrompt = std::chrono::seconds(5);

TEST(TaskGroup, WaitJoinsEveryTaskIncludingOnesStartedByTasks) {
  TaskGroup group;
  std::atomic<int> done{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  for (int i = 0; i < 4; ++i) {
    group.Go([&, gate] {
      gate.wait();
      // A task starting a sibling while the owner already waits.
      group.Go([&] { ++done; });
      ++done;
    });
  }
  EXPECT_EQ(group.Running(), 4u);
  release.set_value();
  group.Wait();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(group.Tracked(), 0u);
  group.Wait();  // nothing left: returns at once
}

TEST(TaskGroup, ConcurrentWaitersAllWaitForEveryTask) {
  TaskGroup group;
  std::atomic<int> done{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  for (int i = 0; i < 4; ++i) {
    group.Go([&, gate] {
      gate.wait();
      ++done;
    });
  }
  std::vector<std::future<int>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      group.Wait();
      return done.load();
    }));
  }
  // No waiter may return while tasks are held, even one that found the list already taken by another.
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(50ms), std::future_status::timeout);
  release.set_value();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(kGroupPrompt), std::future_status::ready);
    EXPECT_EQ(w.get(), 4);
  }
}

TEST(TaskGroup, TaskWaitingOnItsOwnGroupDoesNotDeadlock) {
  TaskGroup group;
  std::atomic<bool> childDone{false};
  group.Go([&] {
    group.Go([&] { childDone = true; });
    group.Wait();  // joins the child, skips itself
    EXPECT_TRUE(childDone.load());
  });
  group.Wait();
  EXPECT_TRUE(childDone.load());
}

TEST(TaskGroup, FinishedTasksAreReapedOnNextGo) {
  TaskGroup group;
  for (int i = 0; i < 200; ++i) {
    std::promise<void> ran;
    auto fut = ran.get_future();
    group.Go([&ran] { ran.set_value(); });
    fut.wait();
    // Threads already finished are joined when the next starts, so the group holds only a few at a time.
    for (auto start = std::chrono::steady_clock::now(); group.Running() != 0;) {
      ASSERT_LT(std::chrono::steady_clock::now() - start, kGroupPrompt);
      std::this_thread::yield();
    }
  }
  group.Go([] {});
  EXPECT_LE(group.Tracked(), 1u);
}

TEST(TaskGroup, DestructorJoins) {
  auto done = std::make_shared<std::atomic<int>>(0);
  {
    TaskGroup group;
    for (int i = 0; i < 3; ++i) {
      group.Go([done] {
        std::this_thread::sleep_for(10ms);
        ++*done;
      });
    }
  }
  EXPECT_EQ(done->load(), 3);
}

}  // namespace
}  // namespace platform
