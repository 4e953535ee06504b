// Queues between the audio device thread and the agent's tasks, built so that the producing side (the device
// callback) never waits, never allocates and never takes a lock.
//
// PeriodQueue: one producer, one consumer; every slot (up to kSlotBytes) is allocated at construction, so
// the slots are the buffer pool. A full queue refuses the period and counts it as dropped.
// Mailbox<T>: one producer, one consumer, a single slot for a small trivially copyable value.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <semaphore>
#include <type_traits>

namespace agent {

class PeriodQueue {
 public:
  static constexpr size_t kSlotBytes = 8192;  // 4096 frames; longer periods are cut

  explicit PeriodQueue(size_t capacity)
      : capacity_(capacity), data_(new uint8_t[capacity * kSlotBytes]()), lens_(new uint32_t[capacity]()) {}
  PeriodQueue(const PeriodQueue&) = delete;
  PeriodQueue& operator=(const PeriodQueue&) = delete;

  size_t Capacity() const { return capacity_; }

  // Producer. Copies at most kSlotBytes of `data`; false (and one more dropped period) when full or closed.
  bool TryPush(const uint8_t* data, size_t n) {
    size_t head = head_.load(std::memory_order_relaxed);
    if (closed_.load(std::memory_order_acquire) || head - tail_.load(std::memory_order_acquire) >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    size_t slot = head % capacity_;
    if (n > kSlotBytes) n = kSlotBytes;
    std::memcpy(data_.get() + slot * kSlotBytes, data, n);
    lens_[slot] = static_cast<uint32_t>(n);
    head_.store(head + 1, std::memory_order_release);
    ready_.release();
    return true;
  }

  // Consumer. Waits for a period and calls fn(const uint8_t*, size_t) on it in place, then frees the slot.
  // Returns false, without calling fn, once the queue is closed (periods still queued are dropped).
  template <typename Fn>
  bool Pop(Fn&& fn) {
    for (;;) {
      ready_.acquire();
      if (closed_.load(std::memory_order_acquire)) {
        ready_.release();  // leave the wake-up for any later Pop
        return false;
      }
      size_t tail = tail_.load(std::memory_order_relaxed);
      if (tail == head_.load(std::memory_order_acquire)) continue;
      size_t slot = tail % capacity_;
      fn(static_cast<const uint8_t*>(data_.get() + slot * kSlotBytes), static_cast<size_t>(lens_[slot]));
      tail_.store(tail + 1, std::memory_order_release);
      return true;
    }
  }

  // Wakes the consumer; every later Pop returns false. Safe from any thread.
  void Close() {
    closed_.store(true, std::memory_order_release);
    ready_.release();
  }

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  size_t Size() const { return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire); }

 private:
  const size_t capacity_;
  const std::unique_ptr<uint8_t[]> data_;
  const std::unique_ptr<uint32_t[]> lens_;
  std::atomic<size_t> head_{0};  // written by the producer
  std::atomic<size_t> tail_{0};  // written by the consumer
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> dropped_{0};
  std::counting_semaphore<> ready_{0};
};

template <typename T>
class Mailbox {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // Producer. False when the previous value has not been taken yet.
  bool TryPost(const T& value) {
    int expected = kEmpty;
    if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) return false;
    value_ = value;
    state_.store(kFull, std::memory_order_release);
    return true;
  }
  // Consumer.
  bool TryTake(T* out) {
    if (state_.load(std::memory_order_acquire) != kFull) return false;
    *out = value_;
    state_.store(kEmpty, std::memory_order_release);
    return true;
  }

 private:
  static constexpr int kEmpty = 0, kWriting = 1, kFull = 2;
  std::atomic<int> state_{kEmpty};
  T value_{};
};

}  // namespace agent
