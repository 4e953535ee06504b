// The playback state shared by the event console (which queues synthesized audio, pauses and resumes) and the
// device callback (which plays it).
//
// `mu` guards `bytes`, `preRolling` and `paused`; it comes before the stream's own lock. `e2eLogged` is
// atomic: whoever switches it from false to true reports the turn's latency line.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "pkg/platform/thread_annotations.h"

namespace agent {

// Bytes waiting to be played, in fixed blocks. The console appends and the device callback consumes, both
// under PlaybackState::mu, and neither allocates nor frees memory there: the console brings the blocks an
// append needs (allocated before it takes the lock), the callback parks each block it has emptied, and the
// console takes those back to fill again. Nothing is copied but the audio itself.
class ByteFifo {
 public:
  static constexpr size_t kBlockBytes = 64 * 1024;
  struct Block {
    uint8_t data[kBlockBytes];
  };
  using BlockPtr = std::unique_ptr<Block>;
  // The most audio ever queued (three minutes at 44.1 kHz), in blocks, plus a partly played first block
  // and a partly filled last one.
  static constexpr size_t kMaxBytes = 180 * 88200;
  static constexpr size_t kSlots = kMaxBytes / kBlockBytes + 3;

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  // Memory held by the queue, parked blocks included.
  size_t Capacity() const { return (count_ + spentCount_) * kBlockBytes; }

  // Blocks a caller needs in hand to append `n` bytes, whatever the queue holds.
  static size_t BlocksFor(size_t n) { return n / kBlockBytes + 2; }

  // Appends up to `n` bytes, taking blocks from the parked ones first, then from `spares` (which must be
  // reserved to kSlots); returns how many bytes it appended (fewer only when it ran out of blocks).
  size_t Append(const uint8_t* p, size_t n, std::vector<BlockPtr>& spares) {
    size_t done = 0;
    while (done < n) {
      if (count_ == 0 || writePos_ == kBlockBytes) {
        if (count_ == kSlots) break;
        BlockPtr next;
        if (spentCount_ > 0) {
          next = std::move(spent_[--spentCount_]);
        } else if (!spares.empty()) {
          next = std::move(spares.back());
          spares.pop_back();
        } else {
          break;
        }
        ring_[(head_ + count_) % kSlots] = std::move(next);
        ++count_;
        writePos_ = 0;
        if (count_ == 1) readPos_ = 0;
      }
      const size_t k = std::min(n - done, kBlockBytes - writePos_);
      std::memcpy(ring_[(head_ + count_ - 1) % kSlots]->data + writePos_, p + done, k);
      writePos_ += k;
      done += k;
      size_ += k;
    }
    return done;
  }

  // Copies up to `n` bytes from the front to `out`; returns how many. Emptied blocks are parked.
  size_t Consume(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n && size_ > 0) {
      const size_t end = count_ == 1 ? writePos_ : kBlockBytes;
      const size_t k = std::min(n - done, end - readPos_);
      std::memcpy(out + done, ring_[head_]->data + readPos_, k);
      readPos_ += k;
      done += k;
      size_ -= k;
      if (readPos_ == end && count_ > 1) {
        spent_[spentCount_++] = std::move(ring_[head_]);
        head_ = (head_ + 1) % kSlots;
        --count_;
        readPos_ = 0;
      }
    }
    if (size_ == 0 && count_ == 1) readPos_ = writePos_ = 0;  // the last block is filled again from its start
    return done;
  }

  // Moves the parked blocks to `into` (reserved to kSlots), to be filled again or freed by the caller.
  void TakeSpent(std::vector<BlockPtr>& into) {
    while (spentCount_ > 0) into.push_back(std::move(spent_[--spentCount_]));
  }

  // Drops the contents and moves every block to `into` (reserved to kSlots), for the caller to free outside
  // the playback lock: a long reply's memory is not kept for the rest of the run.
  void Release(std::vector<BlockPtr>& into) {
    for (; count_ > 0; --count_, head_ = (head_ + 1) % kSlots) into.push_back(std::move(ring_[head_]));
    TakeSpent(into);
    head_ = readPos_ = writePos_ = size_ = 0;
  }

 private:
  std::array<BlockPtr, kSlots> ring_;   // blocks holding audio: count_ of them from head_
  std::array<BlockPtr, kSlots> spent_;  // emptied blocks, parked for the console
  size_t head_ = 0, count_ = 0, spentCount_ = 0;
  size_t readPos_ = 0;   // in the first block
  size_t writePos_ = 0;  // in the last block
  size_t size_ = 0;
};

struct PlaybackState {
  // Queued audio below this many bytes (60 ms) is held back after start-up and after an interruption.
  static constexpr size_t kPreRollBytes = 5292;
  // The most audio queued for playing (three minutes). A synthesis service sends faster than real time, so
  // a whole reply is normally queued at once; one that keeps sending beyond this has the excess dropped.
  static constexpr size_t kMaxQueuedBytes = ByteFifo::kMaxBytes;

  // "playbackMu": taken before the stream's own lock (the bridge calls the stream under it).
  platform::Mutex mu;
  ByteFifo bytes GUARDED_BY(mu);
  bool preRolling GUARDED_BY(mu) = true;
  bool paused GUARDED_BY(mu) = false;
  std::atomic<bool> e2eLogged{false};
};

}  // namespace agent
