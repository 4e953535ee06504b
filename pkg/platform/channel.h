// A bounded, closable queue shared between threads.
//
// Send and Recv block and give up when their context is done; TrySend and TryRecv never wait. After Close,
// sends fail with ErrChannelClosed and receivers drain what is left, then get ErrChannelClosed. All
// operations are thread-safe; the channel's mutex is a leaf lock.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "pkg/platform/context.h"
#include "pkg/platform/error.h"
#include "pkg/platform/thread_annotations.h"

namespace platform {

extern const Error ErrChannelClosed;  // "channel closed"

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  size_t Capacity() const { return capacity_; }

  size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

  // Waits for room. Fails with ctx->Err() when the context is done first, or ErrChannelClosed.
  Error Send(const ContextPtr& ctx, T value) {
    ScopedOnCancel wake(ctx, [this] { wakeAll(); });
    MutexLock lock(mu_);
    for (;;) {
      if (closed_) return ErrChannelClosed;
      if (ctx->IsDone()) {
        // This waiter may have taken the wake-up meant for another sender; pass it on. (The cancel callback
        // that would wake everyone may have been removed before it ran.)
        if (items_.size() < capacity_) notFull_.notify_one();
        return ctx->Err();
      }
      if (items_.size() < capacity_) break;
      notFull_.wait(lock.Native());
    }
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return Error();
  }

  // Enqueues without waiting. On failure (full or closed) `value` is left untouched and false is returned.
  bool TrySend(T& value) {
    MutexLock lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return true;
  }
  bool TrySend(T&& value) { return TrySend(value); }

  // Waits for an item. Fails with ctx->Err() when the context is done first, or ErrChannelClosed once the
  // channel is closed and empty.
  Result<T> Recv(const ContextPtr& ctx) {
    ScopedOnCancel wake(ctx, [this] { wakeAll(); });
    MutexLock lock(mu_);
    for (;;) {
      if (ctx->IsDone()) {
        // As in Send: hand a wake-up this waiter may have taken to another receiver.
        if (!items_.empty()) notEmpty_.notify_one();
        return ctx->Err();
      }
      if (!items_.empty()) return popLocked();
      if (closed_) return ErrChannelClosed;
      notEmpty_.wait(lock.Native());
    }
  }

  // Like Recv with no context, bounded by `timeout`; nullopt on time-out or when closed and empty.
  std::optional<T> RecvFor(Duration timeout) {
    MutexLock lock(mu_);
    if (!notEmpty_.wait_until(lock.Native(), SteadyDeadlineAfter(timeout),
                              [this]() REQUIRES(mu_) { return !items_.empty() || closed_; })) {
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  std::optional<T> TryRecv() {
    MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  // Takes every queued item at once.
  std::deque<T> Drain() {
    MutexLock lock(mu_);
    std::deque<T> out;
    out.swap(items_);
    notFull_.notify_all();
    return out;
  }

  // Removes, in one step, every queued item for which `pred` holds; the others keep their order.
  // Returns how many were removed.
  template <typename Pred>
  size_t RemoveIf(Pred pred) {
    MutexLock lock(mu_);
    const size_t before = items_.size();
    items_.erase(std::remove_if(items_.begin(), items_.end(), pred), items_.end());
    const size_t removed = before - items_.size();
    if (removed > 0) notFull_.notify_all();
    return removed;
  }

  // Idempotent. Wakes every waiter.
  void Close() {
    MutexLock lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  T popLocked() REQUIRES(mu_) {
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  void wakeAll() EXCLUDES(mu_) {
    // Taking the lock orders the wake-up after a waiter's check of the context, so it cannot be lost.
    MutexLock lock(mu_);
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  const size_t capacity_;
  mutable Mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace platform
