// Cancellation contexts: a tree in which cancelling a parent cancels every descendant.
//
// Contexts are shared (ContextPtr) and thread-safe. A context is done once it is cancelled or its deadline
// passes; Err() then says which ("context canceled" / "context deadline exceeded", the sentinels
// ErrCanceled and ErrDeadlineExceeded). Callbacks registered with OnCancel run once, on the thread that
// cancels; they must only signal (wake a poll, post to an I/O thread, notify a condition variable after a
// brief leaf lock) because cancel functions are called while callers hold their own locks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "pkg/platform/clock.h"
#include "pkg/platform/error.h"
#include "pkg/platform/thread_annotations.h"

namespace platform {

extern const Error ErrCanceled;          // "context canceled"
extern const Error ErrDeadlineExceeded;  // "context deadline exceeded"

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
struct ExpiringContext;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using CallbackId = uint64_t;

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool IsDone() const;
  // Empty while live; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  // Blocks until done.
  void Wait() const;
  // Blocks until done or `timeout` elapses; true when done.
  bool WaitFor(Duration timeout) const;
  // Blocks until done or the steady clock reaches `deadline`; true when done.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  std::optional<std::chrono::steady_clock::time_point> Deadline() const { return deadline_; }

  // Runs `fn` once when the context is done. If it already is, `fn` runs now on this thread and 0 is
  // returned. A context that can never be cancelled (Background) keeps nothing and returns 0.
  CallbackId OnCancel(std::function<void()> fn);
  // Unregisters a callback. On return the callback is not running and will not run (unless called from
  // inside that very callback).
  void RemoveOnCancel(CallbackId id);

 private:
  struct Private {};

 public:
  Context(Private, ContextPtr parent, std::optional<std::chrono::steady_clock::time_point> deadline,
          bool cancellable);

 private:
  friend ContextPtr Background();
  friend std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                                         std::chrono::steady_clock::time_point deadline);
  friend class DeadlineTimer;
  friend ExpiringContext WithExpiry(const ContextPtr& parent);

  void cancel(const Error& err, bool removeFromParent) EXCLUDES(mu_);
  void addChild(const ContextPtr& child) EXCLUDES(mu_);
  void removeChild(Context* child) EXCLUDES(mu_);

  const ContextPtr parent_;
  const std::optional<std::chrono::steady_clock::time_point> deadline_;
  const bool cancellable_;

  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  Error err_ GUARDED_BY(mu_);
  std::map<Context*, std::weak_ptr<Context>> children_ GUARDED_BY(mu_);
  std::map<CallbackId, std::function<void()>> callbacks_ GUARDED_BY(mu_);
  CallbackId nextId_ GUARDED_BY(mu_) = 1;
  CallbackId runningId_ GUARDED_BY(mu_) = 0;
  std::thread::id runningThread_ GUARDED_BY(mu_);
};

// The root: never cancelled, no deadline.
ContextPtr Background();
// A child cancelled by the returned function (idempotent) or when the parent is done.
std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
// A child that is also done at `deadline` (or the parent's, whichever is earlier).
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent,
                                               std::chrono::steady_clock::time_point deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);

// A child that `cancel` ends as WithCancel's does, and `expire` with ErrDeadlineExceeded: the deadline of a
// clock that keeps its own time (FakeClock), which fires it itself. Both are idempotent.
struct ExpiringContext {
  ContextPtr ctx;
  CancelFunc cancel;
  CancelFunc expire;
};
ExpiringContext WithExpiry(const ContextPtr& parent);

// Sleeps for `d`, returning early with ctx->Err() when the context is done first; empty error otherwise.
Error SleepFor(const ContextPtr& ctx, Duration d);

// Registers a callback for the lifetime of a scope and removes it on exit.
class ScopedOnCancel {
 public:
  ScopedOnCancel(ContextPtr ctx, std::function<void()> fn) : ctx_(std::move(ctx)) {
    id_ = ctx_->OnCancel(std::move(fn));
  }
  ~ScopedOnCancel() {
    if (id_ != 0) ctx_->RemoveOnCancel(id_);
  }
  ScopedOnCancel(const ScopedOnCancel&) = delete;
  ScopedOnCancel& operator=(const ScopedOnCancel&) = delete;

 private:
  ContextPtr ctx_;
  Context::CallbackId id_ = 0;
};

}  // namespace platform
