// The playback queue's blocks: what goes in comes out in order across block boundaries, emptied blocks are
// parked and filled again instead of new ones, and releasing hands every block back.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "cmd/agent/playback_state.h"

namespace {

using agent::ByteFifo;

std::vector<ByteFifo::BlockPtr> blocks(size_t n) {
  std::vector<ByteFifo::BlockPtr> out;
  out.reserve(2 * ByteFifo::kSlots);
  for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<ByteFifo::Block>());
  return out;
}

TEST(PlaybackQueue, KeepsOrderAcrossBlocksAndReusesEmptiedOnes) {
  ByteFifo fifo;
  auto spares = blocks(0);
  std::deque<uint8_t> want;
  std::mt19937 rng(7);
  uint8_t next = 0;
  size_t allocated = 0;
  // Console-like appends of 0.1-1.5 blocks and callback-like reads of a period or several.
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> chunk(rng() % (3 * ByteFifo::kBlockBytes / 2));
    for (auto& b : chunk) b = next++;
    while (spares.size() < ByteFifo::BlocksFor(chunk.size())) {
      spares.push_back(std::make_unique<ByteFifo::Block>());
      ++allocated;
    }
    ASSERT_EQ(fifo.Append(chunk.data(), chunk.size(), spares), chunk.size());
    fifo.TakeSpent(spares);
    want.insert(want.end(), chunk.begin(), chunk.end());
    std::vector<uint8_t> out(rng() % (2 * ByteFifo::kBlockBytes));
    const size_t got = fifo.Consume(out.data(), out.size());
    ASSERT_EQ(got, std::min(out.size(), want.size()));
    for (size_t i = 0; i < got; ++i, want.pop_front()) ASSERT_EQ(out[i], want.front()) << "round " << round;
    ASSERT_EQ(fifo.Size(), want.size());
  }
  EXPECT_LT(allocated, 40u) << "emptied blocks are filled again";

  auto released = blocks(0);
  fifo.Release(released);
  EXPECT_EQ(fifo.Size(), 0u);
  EXPECT_EQ(fifo.Capacity(), 0u);
  EXPECT_FALSE(released.empty());
  uint8_t byte = 0;
  EXPECT_EQ(fifo.Consume(&byte, 1), 0u);
}

TEST(PlaybackQueue, AppendsOnlyWhatItsBlocksHold) {
  ByteFifo fifo;
  auto one = blocks(1);
  std::vector<uint8_t> chunk(ByteFifo::kBlockBytes + 100, 3);
  EXPECT_EQ(fifo.Append(chunk.data(), chunk.size(), one), ByteFifo::kBlockBytes) << "no block for the rest";
  std::vector<uint8_t> out(ByteFifo::kBlockBytes);
  EXPECT_EQ(fifo.Consume(out.data(), out.size()), ByteFifo::kBlockBytes);
  // The only block was emptied and stays in place: it takes the next bytes without any spare.
  auto none = blocks(0);
  EXPECT_EQ(fifo.Append(chunk.data(), 10, none), 10u);
  EXPECT_EQ(fifo.Consume(out.data(), out.size()), 10u);
}

}  // namespace
