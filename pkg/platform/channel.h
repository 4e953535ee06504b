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
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/platform/context.h"
#include "pkg/platform/error.h"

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
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

  bool Closed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return closed_;
  }

  // Waits for room. Fails with ctx->Err() when the context is done first, or ErrChannelClosed.
  Error Send(const ContextPtr& ctx, T value) {
    ScopedOnCancel wake(ctx, [this] { wakeAll(); });
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (closed_) return ErrChannelClosed;
      if (ctx->IsDone()) {
        // This waiter may have taken the wake-up meant for another sender; pass it on. (The cancel callback
        // that would wake everyone may have been removed before it ran.)
        if (items_.size() < capacity_) notFull_.notify_one();
        return ctx->Err();
      }
      if (items_.size() < capacity_) break;
      notFull_.wait(lock);
    }
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
    return Error();
  }

  // Enqueues without waiting. On failure (full or closed) `value` is left untouched and false is returned.
  bool TrySend(T& value) {
    std::lock_guard<std::mutex> lock(mu_);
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
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (ctx->IsDone()) {
        // As in Send: hand a wake-up this waiter may have taken to another receiver.
        if (!items_.empty()) notEmpty_.notify_one();
        return ctx->Err();
      }
      if (!items_.empty()) return popLocked();
      if (closed_) return ErrChannelClosed;
      notEmpty_.wait(lock);
    }
  }

  // Like Recv with no context, bounded by `timeout`; nullopt on time-out or when closed and empty.
  std::optional<T> RecvFor(Duration timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!notEmpty_.wait_until(lock, SteadyDeadlineAfter(timeout), [this] { return !items_.empty() || closed_; })) {
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.empty()) return std::nullopt;
    return popLocked();
  }

  // Takes every queued item at once.
  std::deque<T> Drain() {
    std::lock_guard<std::mutex> lock(mu_);
    std::deque<T> out;
    out.swap(items_);
    notFull_.notify_all();
    return out;
  }

  // Removes, in one step, every queued item for which `pred` holds; the others keep their order.
  // Returns how many were removed.
  template <typename Pred>
  size_t RemoveIf(Pred pred) {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t before = items_.size();
    items_.erase(std::remove_if(items_.begin(), items_.end(), pred), items_.end());
    const size_t removed = before - items_.size();
    if (removed > 0) notFull_.notify_all();
    return removed;
  }

  // Idempotent. Wakes every waiter.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

 private:
  T popLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return v;
  }

  void wakeAll() {
    // Taking the lock orders the wake-up after a waiter's check of the context, so it cannot be lost.
    std::lock_guard<std::mutex> lock(mu_);
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;  // guarded by mu_
  bool closed_ = false;  // guarded by mu_
};

}  // namespace platform
