#include "pkg/audio/room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <tuple>
#include <vector>

#include "tests/support/speech_like.h"

namespace audio {
namespace {

constexpr int kDeviceRate = 44100;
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

  const std::vector<int16_t> played = testaudio::SpeechLike(20 * kPeriod, kDeviceRate, 7);
  const std::vector<int16_t> mic = run(room, played);
  for (size_t i = 0; i < mic.size(); i++) {
    const int want = i < 882 ? 0 : static_cast<int>(std::lrint(0.5f * played[i - 882]));
    ASSERT_EQ(mic[i], want) << "sample " << i;
  }
}

TEST(RoomTest, NoEchoAtGainZeroAndTheSameBytesForTheSameOptions) {
  const std::vector<int16_t> played = testaudio::SpeechLike(100 * kPeriod, kDeviceRate, 3);
  const std::vector<int16_t> speech = testaudio::SpeechLike(100 * kPeriod, kDeviceRate, 4, 0.2);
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


double energy(const std::vector<float>& v, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to && i < v.size(); i++) e += static_cast<double>(v[i]) * v[i];
  return e;
}

TEST(RoomTest, ImpulseResponseHasTheDirectPathReflectionsAndATailDecayingByItsRt60) {
  const double kMsToSamples = kDeviceRate / 1000.0;
  for (int rt60 : {150, 300, 600, 1200}) {
    SCOPED_TRACE("RT60 " + std::to_string(rt60) + " ms");
    RoomOptions o;
    o.echoGain = 0.6;
    o.echoDelayMs = 40;
    o.rt60Ms = rt60;
    const std::vector<float> ir = Room(o).ImpulseResponse();
    const size_t direct = 1764;
    ASSERT_GT(ir.size(), direct);
    for (size_t i = 0; i < direct; i++) ASSERT_EQ(ir[i], 0.0f) << "nothing before the direct path, at " << i;
    EXPECT_FLOAT_EQ(ir[direct], 0.6f);
    EXPECT_LE(ir.size(), direct + static_cast<size_t>(rt60 * kMsToSamples) + 1) << "the tail ends at -60 dB";

    // Early reflections a few ms after the direct path, well below it.
    const auto firstReflection = std::find_if(ir.begin() + direct + 1, ir.end(), [](float v) { return v != 0; });
    const double firstMs = static_cast<double>(firstReflection - ir.begin() - direct) / kMsToSamples;
    EXPECT_GE(firstMs, 1.0);
    EXPECT_LE(firstMs, 6.0);
    EXPECT_LT(std::abs(*firstReflection), 0.6f * 0.5f);

    // The reverberant energy is a fair share of the direct path's, growing with the RT60.
    const double share = energy(ir, direct + 1, ir.size()) / (0.6 * 0.6);
    EXPECT_GT(share, 0.15 + 0.4 * rt60 / 300 * 0.9);
    EXPECT_LT(share, 0.15 + 0.4 * rt60 / 300 * 1.1);

    // Energy in successive bands (100 ms, shorter for the shortest tails) falls by 60 dB per RT60.
    const double bandMs = std::min(100, rt60 / 4);
    const size_t band = static_cast<size_t>(bandMs * kMsToSamples);
    const double wantDrop = 60.0 * bandMs / rt60;
    int bands = 0;
    for (size_t from = direct + static_cast<size_t>(20 * kMsToSamples); from + 2 * band <= ir.size(); from += band) {
      const double drop = 10 * std::log10(energy(ir, from, from + band) / energy(ir, from + band, from + 2 * band));
      EXPECT_NEAR(drop, wantDrop, 0.05 * wantDrop) << "band at " << (from - direct) / kMsToSamples << " ms";
      bands++;
    }
    EXPECT_GE(bands, 2);
  }
}

// Plays a loud burst in period `at` only, with the microphone silent; returns the captured periods.
std::vector<std::vector<int16_t>> burstIn(Room& room, size_t at, size_t periods) {
  const std::vector<int16_t> burst = testaudio::SpeechLike(kPeriod, kDeviceRate, 11, 0.9);
  const std::vector<int16_t> quiet(kPeriod, 0);
  std::vector<std::vector<int16_t>> captured;
  for (size_t k = 0; k < periods; k++) {
    captured.emplace_back(kPeriod, 0);
    room.MixInto(captured.back().data(), kPeriod);
    room.Played((k == at ? burst : quiet).data(), kPeriod);
  }
  return captured;
}

TEST(RoomTest, NothingPlayedInAPeriodIsHeardInIt) {
  struct Row {
    const char* name;
    int rt60Ms;
    double driftPpm;
  };
  const Row rows[] = {{"direct path", 0, 0}, {"reverberant", 300, 0}, {"drift +", 300, 1000}, {"drift -", 0, -1000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RoomOptions o;
    o.echoGain = 1;
    o.echoDelayMs = 10;  // exactly one period
    o.rt60Ms = row.rt60Ms;
    o.driftPpm = row.driftPpm;
    Room room(o);
    const auto captured = burstIn(room, 5, 40);
    for (size_t k = 0; k <= 5; k++) {
      EXPECT_TRUE(std::all_of(captured[k].begin(), captured[k].end(), [](int16_t v) { return v == 0; }))
          << "period " << k;
    }
    bool heard = false;
    for (size_t k = 6; k < captured.size(); k++) {
      heard |= std::any_of(captured[k].begin(), captured[k].end(), [](int16_t v) { return std::abs(v) > 1000; });
    }
    EXPECT_TRUE(heard) << "the burst is heard in a later period";
  }
}

double rmsDbfs(const std::vector<int16_t>& v) {
  double e = 0;
  for (int16_t s : v) e += static_cast<double>(s) * s;
  return 10 * std::log10(e / static_cast<double>(v.size()) / (32768.0 * 32768.0));
}

TEST(RoomTest, NoiseIsPinkAtTheRequestedLevelAndMixesWithEcho) {
  for (double level : {-70.0, -60.0, -40.0, -20.0}) {
    SCOPED_TRACE("noise " + std::to_string(level) + " dBFS");
    RoomOptions o;
    o.noiseDbfs = level;  // no echo gain: noise alone
    Room room(o);
    const std::vector<int16_t> mic = run(room, std::vector<int16_t>(500 * kPeriod, 0));
    EXPECT_NEAR(rmsDbfs(mic), level, 1.0);
    // Pink: means over blocks of 64 samples (below 690 Hz) keep most of the power, where white noise would
    // lose 18 dB; means over 512 samples (below 86 Hz) lose a few dB, where brown noise would keep nearly all.
    for (const auto& [block, lo, hi] : {std::tuple{64, -6.0, -1.0}, std::tuple{512, -8.0, -3.0}}) {
      std::vector<int16_t> means;
      for (size_t i = 0; i + block <= mic.size(); i += block) {
        means.push_back(static_cast<int16_t>(std::accumulate(mic.begin() + i, mic.begin() + i + block, 0) / block));
      }
      EXPECT_GT(rmsDbfs(means) - rmsDbfs(mic), lo) << block;
      EXPECT_LT(rmsDbfs(means) - rmsDbfs(mic), hi) << block;
    }
  }
  // Noise and echo add up as independent signals.
  RoomOptions o;
  o.echoGain = 0.5;
  o.rt60Ms = 300;
  o.noiseDbfs = -30;
  Room room(o);
  const std::vector<int16_t> played = testaudio::SpeechLike(500 * kPeriod, kDeviceRate, 21);
  const std::vector<int16_t> mic = run(room, played);
  o.noiseDbfs.reset();
  Room echoOnly(o);
  const std::vector<int16_t> echo = run(echoOnly, played);
  std::vector<int16_t> noise(mic.size());
  for (size_t i = 0; i < mic.size(); i++) noise[i] = static_cast<int16_t>(mic[i] - echo[i]);
  EXPECT_NEAR(rmsDbfs(noise), -30, 1.0);
}

TEST(RoomTest, LoudspeakerClippingIsLinearAtZeroAndBoundedAboveIt) {
  // A full-scale square wave, then a quiet one.
  std::vector<int16_t> played(40 * kPeriod);
  for (size_t i = 0; i < played.size(); i++) {
    const int16_t level = i < played.size() / 2 ? 32767 : 300;
    played[i] = (i / 50) % 2 ? level : static_cast<int16_t>(-level);
  }
  struct Row {
    double distortion;
    double loudPeak;  // of the echo at gain 1, full-scale units
  };
  const Row rows[] = {
      {0, 32767.0 / 32768}, {0.1, std::tanh(0.4) / 0.4}, {0.5, std::tanh(2.0) / 2}, {1, std::tanh(4.0) / 4}};
  for (const Row& row : rows) {
    SCOPED_TRACE("distortion " + std::to_string(row.distortion));
    RoomOptions o;
    o.echoGain = 1;
    o.echoDelayMs = 10;
    o.distortion = row.distortion;
    Room room(o);
    const std::vector<int16_t> mic = run(room, played);
    const auto loud = std::minmax_element(mic.begin() + kPeriod, mic.begin() + static_cast<long>(played.size() / 2));
    EXPECT_NEAR(*loud.second, row.loudPeak * 32768, 1.0);
    EXPECT_NEAR(*loud.first, -row.loudPeak * 32768, 1.0);
    EXPECT_LE(*loud.second, 32768 / (4 * std::max(row.distortion, 0.25)) + 1) << "never above 1/k";
    // Quiet sound keeps its level within 0.5 %.
    const auto quiet = std::max_element(mic.end() - static_cast<long>(10 * kPeriod), mic.end());
    EXPECT_NEAR(*quiet, 300, 1.5);
    if (row.distortion == 0) {
      for (size_t i = kPeriod; i < mic.size(); i++) ASSERT_EQ(mic[i], played[i - kPeriod]) << "identity at 0";
    }
  }
}

TEST(RoomTest, MixingSaturatesInsteadOfWrapping) {
  RoomOptions o;
  o.echoGain = 1;
  o.echoDelayMs = 10;
  Room room(o);
  const std::vector<int16_t> played(4 * kPeriod, 30000);
  const std::vector<int16_t> mic = run(room, played, std::vector<int16_t>(4 * kPeriod, 20000));
  EXPECT_EQ(mic[kPeriod - 1], 20000);
  EXPECT_EQ(mic[kPeriod], 32767);
  Room negative(o);
  const std::vector<int16_t> low = run(negative, std::vector<int16_t>(4 * kPeriod, -30000),
                                       std::vector<int16_t>(4 * kPeriod, -20000));
  EXPECT_EQ(low.back(), -32768);
}

// Where the echo of a click lands in `mic`, to a fraction of a sample: the centre of the energy around the
// loudest sample within 200 samples of `near`.
double arrival(const std::vector<int16_t>& mic, size_t near) {
  const size_t from = near - 200, to = near + 200;
  size_t peak = from;
  for (size_t i = from; i < to; i++) peak = std::abs(mic[i]) > std::abs(mic[peak]) ? i : peak;
  double sum = 0, weighted = 0;
  for (size_t i = peak - 24; i <= peak + 24; i++) {
    const double e = static_cast<double>(mic[i]) * mic[i];
    sum += e;
    weighted += e * static_cast<double>(i);
  }
  return weighted / sum;
}

TEST(RoomTest, DriftMovesTheEchoByTheClockDifference) {
  constexpr size_t kDelay = 1323;  // 30 ms
  constexpr double kSeconds = 60;
  for (double ppm : {-400.0, -20.0, 20.0, 150.0}) {
    SCOPED_TRACE(std::to_string(ppm) + " ppm");
    RoomOptions o;
    o.echoGain = 1;
    o.echoDelayMs = 30;
    o.driftPpm = ppm;
    Room room(o);
    // A click every half second.
    const size_t total = static_cast<size_t>(kSeconds * kDeviceRate);
    std::vector<int16_t> played(total, 0);
    for (size_t at = kDeviceRate / 4; at < total; at += kDeviceRate / 2) played[at] = 20000;
    const std::vector<int16_t> mic = run(room, played);

    const double eps = ppm * 1e-6;
    const size_t first = kDeviceRate / 4;
    const size_t last = first + (static_cast<size_t>(kSeconds * 2) - 2) * (kDeviceRate / 2);
    // Played sample p leaves the speaker at capture sample p / (1 + eps).
    const double wantShift = -static_cast<double>(last - first) * eps / (1 + eps);
    const double start = arrival(mic, first + kDelay);
    const double end = arrival(mic, last + kDelay + static_cast<size_t>(std::lround(wantShift)));
    EXPECT_NEAR(start, first / (1 + eps) + kDelay, 0.1);
    EXPECT_NEAR(end - start - static_cast<double>(last - first), wantShift, 0.1) << start << " .. " << end;
    // The reported delay follows the echo.
    EXPECT_NEAR(room.DirectDelaySamples(), kDelay - static_cast<double>(total) * eps / (1 + eps), 1.0);
  }
}

TEST(RoomTest, DriftResynchronisesWhenTheSpeakerRunsDryOrOverflows) {
  for (double ppm : {1000.0, -1000.0}) {
    SCOPED_TRACE(std::to_string(ppm) + " ppm");
    RoomOptions o;
    o.echoGain = 1;
    o.echoDelayMs = 30;
    o.driftPpm = ppm;
    Room room(o);
    const std::vector<int16_t> played = testaudio::SpeechLike(kPeriod, kDeviceRate, 5, 0.5);
    std::vector<int16_t> mic(kPeriod);
    double lowest = 1e9, highest = 0;
    int jumps = 0;
    double last = room.DirectDelaySamples();
    for (int k = 0; k < 6000; k++) {  // 60 s
      std::fill(mic.begin(), mic.end(), 0);
      room.MixInto(mic.data(), kPeriod);
      room.Played(played.data(), kPeriod);
      const double d = room.DirectDelaySamples();
      lowest = std::min(lowest, d);
      highest = std::max(highest, d);
      jumps += std::abs(d - last) > 50;
      last = d;
    }
    // 60 s at 1000 ppm is 2646 samples of drift: more than the speaker's buffer holds either way.
    EXPECT_GE(jumps, 1);
    EXPECT_GE(lowest, static_cast<double>(kPeriod));
    EXPECT_LE(highest, 1323 + 2205 + 1);
  }
}

}  // namespace
}  // namespace audio
