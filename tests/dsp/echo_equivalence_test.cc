// The fast echo search against the plain one (echo_reference.h) on the same ring: same decisions, same
// correlations. With equal rates every waveform correlation is bit-identical, because both sum exact
// multiples of 2^-30; the envelope test and resampled input agree to rounding.
#include <gtest/gtest.h>

#include <random>

#include "pkg/orchestrator/echo_kernel.h"
#include "tests/support/echo_reference.h"
#include "pkg/orchestrator/echo_suppression.h"
#include "tests/support/speech_like.h"

namespace orchestrator {
namespace {

using testaudio::Scaled;
using testaudio::SpeechLike;
using testaudio::ToBytes;
using testaudio::WhiteNoise;

std::vector<int16_t> slice(const std::vector<int16_t>& s, size_t from, size_t n) {
  return std::vector<int16_t>(s.begin() + static_cast<std::ptrdiff_t>(from),
                              s.begin() + static_cast<std::ptrdiff_t>(from + n));
}
std::vector<int16_t> concat(std::vector<int16_t> a, const std::vector<int16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Case {
  std::string name;
  std::vector<int16_t> played;  // recorded into the ring in 4410-sample pieces
  std::vector<int16_t> captured;
  int inputRate = 44100;
  int playbackRate = 44100;
};

std::vector<Case> cases() {
  const std::vector<int16_t> two = SpeechLike(88200, 44100, 41);      // a full ring
  const std::vector<int16_t> three = SpeechLike(3 * 44100, 44100, 42);  // wraps around
  const std::vector<int16_t> lookback = slice(two, 30000, 9261);       // 0.2 s + 10 ms
  std::vector<Case> out = {
      {"identical copy", slice(two, 0, 9261), slice(two, 0, 9261)},
      {"scaled copy", two, Scaled(slice(two, 0, 9261), 0.25)},
      {"inverted copy", slice(two, 0, 20000), Scaled(slice(two, 0, 20000), -1)},
      {"inverted copy in a full ring", two, Scaled(lookback, -1)},
      {"unrelated speech", two, SpeechLike(9261, 44100, 43)},
      {"unrelated noise", two, WhiteNoise(9261, 44)},
      {"silent capture", two, std::vector<int16_t>(9261, 0)},
      {"silent ring", std::vector<int16_t>(88200, 0), lookback},
      {"ring mostly silent", concat(std::vector<int16_t>(80000, 0), slice(two, 0, 8200)), lookback},
      {"one sample", two, {1234}},
      {"seven samples", two, slice(two, 500, 7)},
      {"short ring", slice(two, 0, 100), lookback},
      {"wrapped ring, newest audio", three, slice(three, three.size() - 9261, 9261)},
      {"wrapped ring, unrelated", three, SpeechLike(9261, 44100, 45)},
      {"capture at 16 kHz", two, SpeechLike(3360, 16000, 46), 16000},
      {"capture at 48 kHz of the played audio", two, slice(two, 6400, 10080), 48000},
      {"playback at 16 kHz", SpeechLike(32000, 16000, 47), slice(SpeechLike(32000, 16000, 47), 3200, 3360), 16000,
       16000},
      {"full scale both sides", std::vector<int16_t>(20000, -32768), std::vector<int16_t>(9261, -32768)},
      {"clipped speech", Scaled(two, 4), Scaled(lookback, 4)},
  };
  for (size_t delay : {64, 640, 6400, 6401, 50000, 78939}) {
    out.push_back({"delayed copy at " + std::to_string(delay), two, slice(two, delay, 9261)});
  }
  // Echo as a microphone hears it: quieter, delayed off the lag grid, with room noise.
  std::vector<int16_t> heard = Scaled(slice(two, 12345, 9261), 0.3);
  const std::vector<int16_t> room = WhiteNoise(9261, 48, 0.01);
  for (size_t i = 0; i < heard.size(); ++i) heard[i] = static_cast<int16_t>(heard[i] + room[i]);
  out.push_back({"quiet noisy delayed echo", two, heard});
  return out;
}

std::shared_ptr<EchoSuppressor> suppressorFor(const Case& c, double threshold,
                                              const std::shared_ptr<platform::FakeClock>& clock) {
  auto es = std::make_shared<EchoSuppressor>(c.playbackRate, c.inputRate, threshold, clock);
  for (size_t off = 0; off < c.played.size(); off += 4410) {
    es->RecordPlayedAudio(ToBytes(slice(c.played, off, std::min<size_t>(4410, c.played.size() - off))));
  }
  return es;
}

TEST(EchoEquivalenceTest, FastSearchMatchesThePlainOne) {
  auto clock = std::make_shared<platform::FakeClock>();
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    auto es = suppressorFor(c, 0.35, clock);
    const EchoRingSnapshot ring = EchoSuppressorInspector::Snapshot(*es);
    const Bytes input = ToBytes(c.captured);
    const bool exact = c.inputRate == c.playbackRate;
    for (bool fast : {false, true}) {
      SCOPED_TRACE(fast ? "stride 128" : "stride 64");
      const EchoCorrelations want = referenceCorrelations(ring, input, fast);
      const EchoCorrelations got = EchoSuppressorInspector::Correlations(*es, input, fast);
      if (exact) {
        EXPECT_EQ(got.waveform, want.waveform);
      } else {
        EXPECT_NEAR(got.waveform, want.waveform, 1e-9);
      }
      EXPECT_NEAR(got.envelope, want.envelope, 1e-9);
      const bool decision = fast ? es->IsEchoFast(input) : es->IsEcho(input);
      EXPECT_EQ(decision, referenceIsEcho(ring, input, fast))
          << "waveform " << want.waveform << " envelope " << want.envelope;
      if (!fast) {
        // With no delay known, the check at a position is still the whole-ring one. Its learning search
        // can only add echo the grid missed: here the plain decision already has every strong match.
        auto fresh = suppressorFor(c, 0.35, clock);
        EXPECT_EQ(fresh->IsEchoAt(input, fresh->PlayedSamples()), decision);
        EXPECT_EQ(fresh->EchoDelaySamples(), std::nullopt) << "one match teaches nothing";
      }
      // The decisions stop computing lags that cannot beat the threshold: a threshold just under or over
      // the best correlation, or one that early-returning lags may not reach, must not change them.
      for (double threshold : {want.waveform - 1e-6, want.waveform + 1e-6, 0.9995}) {
        if (threshold <= 0) continue;  // a silent ring is never echo, whatever the threshold
        SCOPED_TRACE(threshold);
        auto at = suppressorFor(c, threshold, clock);
        const bool expected = want.waveform > threshold || want.envelope > threshold + 0.05;
        EXPECT_EQ(fast ? at->IsEchoFast(input) : at->IsEcho(input), expected);
      }
    }
    EXPECT_EQ(es->PostProcess(input), referencePostProcess(ring, input));
  }
}

TEST(EchoEquivalenceTest, EveryKernelGivesTheExactSums) {
  std::mt19937 rng(7);
  const size_t ringLen = 4096;
  std::vector<int16_t> ring(2 * ringLen);
  std::vector<int16_t> in(1500);
  // Moderate levels (long 32-bit blocks), the extremes that allow one step or none, full-range noise.
  auto fill = [&](std::vector<int16_t>& v, int round, bool isRing) {
    for (auto& x : v) {
      switch (round) {
        case 0: x = static_cast<int16_t>(static_cast<int>(rng() % 16001) - 8000); break;
        case 1: x = -32768; break;
        case 2: x = isRing ? 32767 : -32768; break;
        default: x = static_cast<int16_t>(rng()); break;
      }
    }
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    fill(ring, round, true);
    fill(in, round, false);
    const int maxIn = echo_kernel::MaxAbs(in.data(), in.size());
    const int maxRing = echo_kernel::MaxAbs(ring.data(), ring.size());
    for (size_t n : {size_t{1}, size_t{15}, size_t{33}, size_t{1000}, size_t{1500}}) {
      SCOPED_TRACE(n);
      std::vector<size_t> starts;
      for (size_t s = 0; s + n <= ring.size() && starts.size() < 11; s += 333) starts.push_back(s);
      std::vector<int64_t> want(starts.size());
      for (size_t k = 0; k < starts.size(); ++k) {
        for (size_t i = 0; i < n; ++i) want[k] += int64_t{in[i]} * ring[starts[k] + i];
      }
      for (const char* impl : echo_kernel::AvailableImplementations()) {
        SCOPED_TRACE(impl);
        std::vector<int64_t> got(starts.size());
        echo_kernel::DotI16Using(impl, in.data(), n, maxIn, ring.data(), starts.data(), starts.size(), maxRing,
                                 got.data());
        EXPECT_EQ(got, want);
      }
    }
  }
}

}  // namespace
}  // namespace orchestrator
