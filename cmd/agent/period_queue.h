// Queues between the audio device thread and the agent's tasks, built so that the producing side (the device
// callback) never waits, never allocates and never takes a lock.
//
// PeriodQueue: one producer, one consumer; every slot (kSlotBytes unless given) is allocated at construction,
// so the slots are the buffer pool. A full queue refuses the period and counts it as dropped.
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

  explicit PeriodQueue(size_t capacity, size_t slotBytes = kSlotBytes)
      : capacity_(capacity),
        slotBytes_(slotBytes),
        data_(new uint8_t[capacity * slotBytes]()),
        lens_(new uint32_t[capacity]()) {}
  PeriodQueue(const PeriodQueue&) = delete;
  PeriodQueue& operator=(const PeriodQueue&) = delete;

  size_t Capacity() const { return capacity_; }

  // Producer. Copies at most a slot of `data`; false (and one more dropped period) when full or closed.
  bool TryPush(const uint8_t* data, size_t n) {
    uint8_t* slot = claim();
    if (slot == nullptr) return false;
    if (n > slotBytes_) n = slotBytes_;
    std::memcpy(slot, data, n);
    publish(n);
    return true;
  }

  // Producer. Two views of one period in one slot: `n` bytes of `first`, then `n` bytes of `second` (zeros
  // when it is null), each cut to half a slot. The consumer gets 2 * (cut n) bytes and splits them in half.
  bool TryPushPair(const uint8_t* first, const uint8_t* second, size_t n) {
    uint8_t* slot = claim();
    if (slot == nullptr) return false;
    if (n > slotBytes_ / 2) n = slotBytes_ / 2;
    std::memcpy(slot, first, n);
    if (second != nullptr) {
      std::memcpy(slot + n, second, n);
    } else {
      std::memset(slot + n, 0, n);
    }
    publish(2 * n);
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
      fn(static_cast<const uint8_t*>(data_.get() + slot * slotBytes_), static_cast<size_t>(lens_[slot]));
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
  // The next free slot, or null (one more dropped period) when the queue is full or closed.
  uint8_t* claim() {
    size_t head = head_.load(std::memory_order_relaxed);
    if (closed_.load(std::memory_order_acquire) || head - tail_.load(std::memory_order_acquire) >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return nullptr;
    }
    return data_.get() + (head % capacity_) * slotBytes_;
  }
  // Hands the claimed slot, holding `n` bytes, to the consumer.
  void publish(size_t n) {
    size_t head = head_.load(std::memory_order_relaxed);
    lens_[head % capacity_] = static_cast<uint32_t>(n);
    head_.store(head + 1, std::memory_order_release);
    ready_.release();
  }

  const size_t capacity_;
  const size_t slotBytes_;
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
