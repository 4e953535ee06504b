// The playback state shared by the event console (which queues synthesized audio, pauses and resumes) and the
// device callback (which plays it).
//
// `mu` guards `bytes`, `preRolling` and `paused`; it comes before the stream's own lock. `e2eLogged` is
// atomic: whoever switches it from false to true reports the turn's latency line.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace agent {

// Bytes waiting to be played. Appending may allocate (console thread); consuming from the front only moves
// an offset, so the device callback neither copies the rest nor allocates.
class ByteFifo {
 public:
  size_t Size() const { return data_.size() - start_; }
  bool Empty() const { return Size() == 0; }

  void Append(const uint8_t* p, size_t n) {
    if (start_ > 0 && start_ >= data_.size() / 2) {  // reclaim the played prefix before growing
      data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
    data_.insert(data_.end(), p, p + n);
  }

  // Copies up to `n` bytes from the front to `out`; returns how many.
  size_t Consume(uint8_t* out, size_t n) {
    if (n > Size()) n = Size();
    std::memcpy(out, data_.data() + start_, n);
    start_ += n;
    if (start_ == data_.size()) {  // keep the capacity, drop the contents: no allocation later
      data_.clear();
      start_ = 0;
    }
    return n;
  }

  void Clear() {
    data_.clear();
    start_ = 0;
  }

  // Drops the contents and hands the storage to the caller, who frees it outside the playback lock: a
  // long reply's capacity is not kept for the rest of the run.
  std::vector<uint8_t> Release() {
    start_ = 0;
    return std::exchange(data_, std::vector<uint8_t>());
  }
  size_t Capacity() const { return data_.capacity(); }

 private:
  std::vector<uint8_t> data_;
  size_t start_ = 0;
};

struct PlaybackState {
  // Queued audio below this many bytes (60 ms) is held back after start-up and after an interruption.
  static constexpr size_t kPreRollBytes = 5292;
  // The most audio queued for playing (three minutes). A synthesis service sends faster than real time, so
  // a whole reply is normally queued at once; one that keeps sending beyond this has the excess dropped.
  static constexpr size_t kMaxQueuedBytes = 180 * 88200;

  std::mutex mu;            // "playbackMu"
  ByteFifo bytes;           // guarded by mu
  bool preRolling = true;   // guarded by mu
  bool paused = false;      // guarded by mu
  std::atomic<bool> e2eLogged{false};
};

}  // namespace agent
