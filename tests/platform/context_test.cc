/*
 * These tests pin down the cancellation tree built by WithCancel, WithTimeout and WithDeadline.
 * Cancelling a node ends it and every descendant, keeps the first reason, and never touches
 * ancestors or Background. OnCancel callbacks run once each, and RemoveOnCancel blocks while a
 * callback runs unless it is called from inside that callback. Concurrent tests bound each wait
 * with kContextPrompt, so a broken implementation fails instead of hanging.
 */
#include "pkg/platform/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Generous bound for "promptly" on a loaded two-core machine.
constexpr auto kContextPrompt = 5s;

// The tree is root to child to grandchild to leaf, plus root to sibling, so cancelling child must
// stop at child's own subtree.
TEST(Context, CancelReachesEveryDescendantButNotAncestors) {
  auto [root, cancelRoot] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(root);
  // grandchild is a timeout node, so cancellation must also cross WithTimeout links; the 1h limit
  // cannot fire during the test.
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 1h);
  auto [sibling, cancelSibling] = WithCancel(root);
  auto [leaf, cancelLeaf] = WithCancel(grandchild);

  cancelChild();
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(grandchild->IsDone());
  EXPECT_TRUE(leaf->IsDone());
  EXPECT_EQ(leaf->Err(), ErrCanceled);
  EXPECT_FALSE(root->IsDone());
  EXPECT_FALSE(sibling->IsDone());
  // A live context's Err is the empty Error, which reads as ok.
  EXPECT_TRUE(root->Err().ok());

  cancelRoot();
  EXPECT_EQ(sibling->Err(), ErrCanceled);
  // A repeated cancel is a no-op, and sibling's own cancel does not replace the ErrCanceled it
  // already got from root.
  cancelRoot();  // idempotent
  cancelSibling();
  EXPECT_EQ(sibling->Err(), ErrCanceled);
  EXPECT_FALSE(Background()->IsDone());
}

TEST(Context, ChildOfDoneParentIsBornDone) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // A child derived from an already-done parent is done from the start with the parent's reason,
  // even when it is a WithTimeout child.
  auto [child, cancelChild] = WithCancel(parent);
  EXPECT_EQ(child->Err(), ErrCanceled);
  auto [timed, cancelTimed] = WithTimeout(parent, 1h);
  EXPECT_EQ(timed->Err(), ErrCanceled);
}

TEST(Context, DeadlinesExpireAndPropagate) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  auto [child, cancelChild] = WithCancel(ctx);
  // WaitFor returns true once the context ends, and kContextPrompt only caps the wait if the timer
  // never fires.
  ASSERT_TRUE(child->WaitFor(kContextPrompt));
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded);
  EXPECT_EQ(child->Err(), ErrDeadlineExceeded);
  cancel();  // cancelling after expiry keeps the first reason
  EXPECT_EQ(ctx->Err(), ErrDeadlineExceeded);

  // A deadline already in the past gives a context that is done at creation.
  auto [past, cancelPast] = WithDeadline(Background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(past->Err(), ErrDeadlineExceeded);

  // A child cannot outlive its parent's deadline; a shorter one of its own is kept.
  auto [parent, cancelParent] = WithTimeout(Background(), 1h);
  // 2h is later than the parent's 1h, so longer takes the parent's deadline exactly; 1min is
  // earlier, so shorter keeps its own.
  auto [longer, cancelLonger] = WithTimeout(parent, 2h);
  auto [shorter, cancelShorter] = WithTimeout(parent, 1min);
  EXPECT_EQ(longer->Deadline(), parent->Deadline());
  ASSERT_TRUE(shorter->Deadline().has_value());
  EXPECT_LT(*shorter->Deadline(), *parent->Deadline());
  cancelShorter();
  EXPECT_EQ(shorter->Err(), ErrCanceled);
  EXPECT_FALSE(parent->IsDone());
  EXPECT_FALSE(Background()->Deadline().has_value());
}

TEST(Context, WaitForTimesOutOnLiveContext) {
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_FALSE(ctx->WaitFor(10ms));
  // A negative duration acts as a zero wait and returns false at once on a live context.
  EXPECT_FALSE(ctx->WaitFor(-1s));
  cancel();
  EXPECT_TRUE(ctx->WaitFor(0ns));
  ctx->Wait();
}

TEST(Context, SleepForReturnsEarlyOnCancel) {
  EXPECT_TRUE(SleepFor(Background(), 1ms).ok());

  auto [ctx, cancel] = WithCancel(Background());
  std::promise<Error> result;
  // ctx is captured by value so the thread holds its own reference, and Duration::max() means only
  // cancellation can end the sleep; cancel may run before or after SleepFor starts.
  std::thread sleeper([&, ctx = ctx] { result.set_value(SleepFor(ctx, Duration::max())); });
  cancel();
  auto fut = result.get_future();
  ASSERT_EQ(fut.wait_for(kContextPrompt), std::future_status::ready);
  EXPECT_EQ(fut.get(), ErrCanceled);
  sleeper.join();

  auto [timed, cancelTimed] = WithTimeout(Background(), 10ms);
  // The 10ms deadline ends the sleep long before 1h, and the error names the deadline rather than
  // a cancel.
  EXPECT_EQ(SleepFor(timed, 1h), ErrDeadlineExceeded);
}

TEST(Context, CallbacksRunOnceUnderConcurrentCancels) {
  auto [root, cancelRoot] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(root);
  std::atomic<int> rootCalls{0}, childCalls{0}, removedCalls{0};
  root->OnCancel([&] { ++rootCalls; });
  child->OnCancel([&] { ++childCalls; });
  child->OnCancel([&] { ++childCalls; });
  // A kept registration gets a nonzero id; 0 is returned when nothing was kept.
  const auto removed = child->OnCancel([&] { ++removedCalls; });
  ASSERT_NE(removed, 0u);
  child->RemoveOnCancel(removed);

  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Odd threads cancel root and even ones cancel child, so two threads race on each node while
    // root's cancel also reaches child.
    threads.emplace_back([&, i] { (i % 2 ? cancelRoot : cancelChild)(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rootCalls.load(), 1);
  EXPECT_EQ(childCalls.load(), 2);
  EXPECT_EQ(removedCalls.load(), 0);

  // Registered after the fact: runs at once, on this thread.
  bool ranNow = false;
  // child is already done, so the callback runs before OnCancel returns, and 0 comes back because
  // nothing is left to remove.
  EXPECT_EQ(child->OnCancel([&] { ranNow = true; }), 0u);
  EXPECT_TRUE(ranNow);

  // Background can never be cancelled: nothing is kept.
  EXPECT_EQ(Background()->OnCancel([] { FAIL() << "Background cancelled"; }), 0u);
}

TEST(Context, RemoveOnCancelWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> started, release;
  auto releaseFuture = release.get_future().share();
  std::atomic<bool> finished{false};
  // The callback reports that it started, then blocks on releaseFuture, so the test decides how
  // long it stays running.
  const auto id = ctx->OnCancel([&] {
    started.set_value();
    releaseFuture.wait();
    finished = true;
  });
  std::thread canceller([&] { cancel(); });
  // Waiting here ensures RemoveOnCancel is called while the callback is mid-run, not before
  // cancel.
  started.get_future().wait();

  std::promise<bool> sawFinished;
  std::thread remover([&] {
    ctx->RemoveOnCancel(id);
    // finished is read only after RemoveOnCancel returns, so true proves the removal waited for
    // the callback to end.
    sawFinished.set_value(finished.load());
  });
  auto removed = sawFinished.get_future();
  // While the callback is held, RemoveOnCancel must not return.
  EXPECT_EQ(removed.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  ASSERT_EQ(removed.wait_for(kContextPrompt), std::future_status::ready);
  EXPECT_TRUE(removed.get());
  remover.join();
  canceller.join();
}

TEST(Context, CallbackMayRemoveItselfAndOthers) {
  auto [ctx, cancel] = WithCancel(Background());
  // Both ids are captured by reference: other is still 0 when self registers, but it is set before
  // cancel runs the callbacks.
  Context::CallbackId self = 0, other = 0;
  int otherCalls = 0;
  self = ctx->OnCancel([&] {
    ctx->RemoveOnCancel(self);  // must not wait for itself
    ctx->RemoveOnCancel(other);
  });
  other = ctx->OnCancel([&] { ++otherCalls; });
  cancel();
  // The test expects other to be skipped, so removing it from inside self takes effect before
  // other would run.
  EXPECT_EQ(otherCalls, 0);
}

TEST(Context, ScopedOnCancelUnregistersOnExit) {
  auto [ctx, cancel] = WithCancel(Background());
  int calls = 0;
  { ScopedOnCancel scoped(ctx, [&] { ++calls; }); }
  // The scope exit removed the registration, so this cancel finds nothing of it.
  cancel();
  EXPECT_EQ(calls, 0);
  {
    ScopedOnCancel scoped(ctx, [&] { ++calls; });  // already done: runs now
    EXPECT_EQ(calls, 1);
  }
}

TEST(Context, ConcurrentTreeChurn) {
  // Children are created, dropped and cancelled on several threads while the root is cancelled.
  for (int round = 0; round < 20; ++round) {
    auto [root, cancelRoot] = WithCancel(Background());
    std::atomic<int> callbacks{0};
    std::vector<std::thread> threads;
    // One vector per thread lets each push_back run without a lock.
    std::vector<ContextPtr> kept[4];
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t, root = root] {
        for (int i = 0; i < 50; ++i) {
          auto [c, cancelC] = (i % 3 == 0) ? WithTimeout(root, 1h) : WithCancel(root);
          c->OnCancel([&] { ++callbacks; });
          // Every fourth child is cancelled by its own thread, racing with root's cancel.
          if (i % 4 == 0) cancelC();
          // Even iterations keep their child (25 per thread); odd ones drop it when c leaves
          // scope, possibly while it is still live.
          if (i % 2 == 0) kept[t].push_back(c);
        }
      });
    }
    std::thread canceller([&] { cancelRoot(); });
    for (auto& t : threads) t.join();
    canceller.join();
    for (auto& list : kept) {
      for (auto& c : list) EXPECT_TRUE(c->IsDone());
    }
    // Every callback of a kept context ran exactly once; dropped live ones may not have run at all.
    EXPECT_GE(callbacks.load(), 4 * 25);
    // With 4 threads, at least 4 × 25 kept callbacks must have run, and at most 4 × 50 children
    // exist, each running at most once.
    EXPECT_LE(callbacks.load(), 4 * 50);
  }
}

}  // namespace
}  // namespace platform
