#include "pkg/audio/room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "tests/support/speech_like.h"

namespace audio {
namespace {

constexpr int kRate = 44100;
constexpr size_t kPeriod = 441;

// Runs `played` through the room in device order, one period at a time, over silence or `mic`; returns what
// the microphone captured.
std::vector<int16_t> run(Room& room, const std::vector<int16_t>& played, std::vector<int16_t> mic = {}) {
  mic.resize(played.size(), 0);
  for (size_t off = 0; off + kPeriod <= played.size(); off += kPeriod) {
    room.MixInto(mic.data() + off, kPeriod);
    room.Played(played.data() + off, kPeriod);
  }
  return mic;
}

TEST(RoomTest, DirectPathOnlyIsTheDelayedScaledPlayback) {
  RoomOptions o;
  o.echoGain = 0.5;
  o.echoDelayMs = 20;
  Room room(o);
  ASSERT_EQ(room.ImpulseResponse().size(), 883u);
  EXPECT_FLOAT_EQ(room.ImpulseResponse()[882], 0.5f);
  EXPECT_EQ(std::count(room.ImpulseResponse().begin(), room.ImpulseResponse().end(), 0.0f), 882);

  const std::vector<int16_t> played = testaudio::SpeechLike(20 * kPeriod, kRate, 7);
  const std::vector<int16_t> mic = run(room, played);
  for (size_t i = 0; i < mic.size(); i++) {
    const int want = i < 882 ? 0 : static_cast<int>(std::lrint(0.5f * played[i - 882]));
    ASSERT_EQ(mic[i], want) << "sample " << i;
  }
}

TEST(RoomTest, NoEchoAtGainZeroAndTheSameBytesForTheSameOptions) {
  const std::vector<int16_t> played = testaudio::SpeechLike(100 * kPeriod, kRate, 3);
  const std::vector<int16_t> speech = testaudio::SpeechLike(100 * kPeriod, kRate, 4, 0.2);
  {
    Room silent(RoomOptions{});
    EXPECT_TRUE(silent.ImpulseResponse().empty());
    EXPECT_EQ(run(silent, played, speech), speech);
  }
  RoomOptions o;
  o.echoGain = 0.7;
  o.rt60Ms = 400;
  o.distortion = 0.3;
  o.noiseDbfs = -50;
  o.driftPpm = 80;
  o.seed = 9;
  Room a(o), b(o);
  const std::vector<int16_t> first = run(a, played, speech);
  EXPECT_EQ(first, run(b, played, speech));
  EXPECT_EQ(a.ImpulseResponse(), b.ImpulseResponse());
  o.seed = 10;
  Room c(o);
  EXPECT_NE(c.ImpulseResponse(), a.ImpulseResponse()) << "the seed draws the tail";
  EXPECT_NE(run(c, played, speech), first);
}

}  // namespace
}  // namespace audio
