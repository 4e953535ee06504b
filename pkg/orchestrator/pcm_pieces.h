// Audio held as a list of shared, immutable pieces. Whoever needs a copy while a lock guards the list
// (the export of the user's last utterance under the stream's lock, say) copies pointers, not audio, and
// joins the pieces after letting go of the lock.
//
// Not thread-safe: guarded by its owner's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/orchestrator/types.h"

namespace orchestrator {

class PcmPieces {
 public:
  using Piece = std::shared_ptr<const Bytes>;

  void Append(const uint8_t* data, size_t n) {
    if (n == 0) return;
    pieces_.push_back(std::make_shared<const Bytes>(data, data + n));
    size_ += n;
  }
  // Holds `whole` alone, shared rather than copied.
  void Assign(Piece whole) {
    Clear();
    if (!whole || whole->empty()) return;
    size_ = whole->size();
    pieces_.push_back(std::move(whole));
  }
  void Clear() {
    pieces_.clear();
    size_ = 0;
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::vector<Piece>& Pieces() const { return pieces_; }

  // The pieces one after the other.
  static Bytes Join(const std::vector<Piece>& pieces) {
    size_t n = 0;
    for (const auto& p : pieces) n += p->size();
    Bytes out;
    out.reserve(n);
    for (const auto& p : pieces) out.insert(out.end(), p->begin(), p->end());
    return out;
  }
  Bytes Joined() const { return Join(pieces_); }

 private:
  std::vector<Piece> pieces_;
  size_t size_ = 0;
};

}  // namespace orchestrator
