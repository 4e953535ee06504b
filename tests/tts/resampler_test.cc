#include "pkg/audio/resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/espeak_speech.h"

namespace resampler_test {
namespace {

using audio::Resampler;

std::vector<int16_t> Tone(double hz, int rate, size_t n, double amplitude = 10000) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate)));
  }
  return out;
}

// The strength of `hz` in `x` (Goertzel), as the amplitude of a sine of that frequency.
double Amplitude(const std::vector<int16_t>& x, double hz, int rate, size_t from, size_t to) {
  const double w = 2 * std::numbers::pi * hz / rate;
  double s1 = 0, s2 = 0;
  for (size_t i = from; i < to; ++i) {
    const double s = x[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  const double power = s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
  return 2 * std::sqrt(power) / static_cast<double>(to - from);
}

double Rms(const std::vector<int16_t>& x, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

std::vector<int16_t> Whole(Resampler& r, const std::vector<int16_t>& in) {
  std::vector<int16_t> out = r.Process(in);
  std::vector<int16_t> tail = r.Flush();
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::vector<uint8_t> AsBytes(const std::vector<int16_t>& s) {
  std::vector<uint8_t> b(s.size() * 2);
  for (size_t i = 0; i < s.size(); ++i) {
    b[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(s[i]) & 0xFF);
    b[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(s[i]) >> 8);
  }
  return b;
}

struct Rates {
  int in, out;
};
void PrintTo(const Rates& r, std::ostream* os) { *os << r.in << " Hz to " << r.out << " Hz"; }

class ResamplerRates : public testing::TestWithParam<Rates> {};

// A tone keeps its frequency and level, the length follows the rate ratio, and the output starts on time
// (no filter delay in front).
TEST_P(ResamplerRates, ToneKeepsFrequencyLengthAndTiming) {
  const auto [in, out] = GetParam();
  const double hz = 440;
  const size_t n = static_cast<size_t>(in) * 7 / 10 + 3;  // 0.7 s and an odd bit
  auto r = Resampler::New(in, out);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::vector<int16_t> y = Whole(**r, Tone(hz, in, n));

  const auto want = static_cast<size_t>(std::llround(static_cast<double>(n) * out / in));
  EXPECT_EQ(y.size(), want);
  // Away from the two ends, the output is the same tone sampled at the new rate, at the same phase.
  const std::vector<int16_t> ref = Tone(hz, out, y.size());
  const size_t from = y.size() / 10, to = y.size() * 9 / 10;
  EXPECT_NEAR(Amplitude(y, hz, out, from, to), 10000, 300);
  std::vector<int16_t> diff(y.size());
  for (size_t i = 0; i < y.size(); ++i) diff[i] = static_cast<int16_t>(y[i] - ref[i]);
  EXPECT_LT(Rms(diff, from, to), 200) << "shifted or distorted";
}

// However the stream is cut (sample counts or bytes, odd splits included), the output is that of the
// whole input in one piece: the filter state carries over and nothing clicks at a boundary.
TEST_P(ResamplerRates, PiecesGiveTheOneShotOutput) {
  const auto [in, out] = GetParam();
  const std::vector<int16_t> x = Tone(1000, in, static_cast<size_t>(in) / 2);
  auto whole = Resampler::New(in, out);
  ASSERT_TRUE(whole.ok());
  const std::vector<uint8_t> oneShot = AsBytes(Whole(**whole, x));
  const std::vector<uint8_t> bytes = AsBytes(x);

  for (size_t piece : {1, 7, 160, 441, 4801}) {
    SCOPED_TRACE("piece of " + std::to_string(piece) + " bytes");
    auto r = Resampler::New(in, out);
    ASSERT_TRUE(r.ok());
    std::vector<uint8_t> got;
    for (size_t off = 0; off < bytes.size(); off += piece) {
      std::vector<uint8_t> chunk(bytes.begin() + off, bytes.begin() + std::min(bytes.size(), off + piece));
      std::vector<uint8_t> part = (*r)->ProcessBytes(chunk);
      got.insert(got.end(), part.begin(), part.end());
    }
    std::vector<uint8_t> tail = (*r)->FlushBytes();
    got.insert(got.end(), tail.begin(), tail.end());
    EXPECT_EQ(got, oneShot);
  }
}

INSTANTIATE_TEST_SUITE_P(ServiceRates, ResamplerRates,
                         testing::Values(Rates{22050, 44100}, Rates{24000, 44100}, Rates{16000, 44100},
                                         Rates{48000, 44100}, Rates{44100, 16000}, Rates{44100, 44100},
                                         // The voice server's clients: a browser at 48 kHz, a phone line at 8 kHz.
                                         Rates{44100, 48000}, Rates{8000, 44100}, Rates{44100, 8000}),
                         [](const testing::TestParamInfo<Rates>& info) {
                           return std::to_string(info.param.in) + "to" + std::to_string(info.param.out);
                         });

// Going down, a tone above the new Nyquist frequency is filtered out, not folded back into the band
// (interpolating between neighbours would fold 10 kHz at 16 kHz into an audible 6 kHz).
TEST(Resampler, DownsamplingRemovesWhatTheNewRateCannotCarry) {
  auto r = Resampler::New(44100, 16000);
  ASSERT_TRUE(r.ok());
  std::vector<int16_t> y = Whole(**r, Tone(10000, 44100, 44100));
  EXPECT_LT(Rms(y, y.size() / 10, y.size() * 9 / 10), 100);
}

// Speech from espeak at its own rate, resampled, matches the same speech resampled by sox: real speech
// keeps its shape, its level and its timing.
TEST(Resampler, SpeechMatchesAnIndependentResampler) {
  auto at22k = testaudio::EspeakSpeech("Hello, how can I help you today?", "en", 22050);
  auto at44k = testaudio::EspeakSpeech("Hello, how can I help you today?", "en", 44100);
  ASSERT_TRUE(at22k.ok()) << at22k.error().Message();
  ASSERT_TRUE(at44k.ok()) << at44k.error().Message();
  auto r = Resampler::New(22050, 44100);
  ASSERT_TRUE(r.ok());
  std::vector<int16_t> y = Whole(**r, *at22k);
  ASSERT_NEAR(static_cast<double>(y.size()), static_cast<double>(at44k->size()), 2);
  const size_t n = std::min(y.size(), at44k->size());
  double dot = 0, ey = 0, er = 0;
  for (size_t i = 0; i < n; ++i) {
    dot += static_cast<double>(y[i]) * (*at44k)[i];
    ey += static_cast<double>(y[i]) * y[i];
    er += static_cast<double>((*at44k)[i]) * (*at44k)[i];
  }
  EXPECT_GT(dot / std::sqrt(ey * er), 0.98);
  EXPECT_NEAR(std::sqrt(ey / er), 1.0, 0.05);
}

// After Flush (or Reset) the next stream starts clean: the same input gives the same output again.
TEST(Resampler, FlushAndResetStartANewStream) {
  const std::vector<int16_t> x = Tone(700, 24000, 2400);
  auto r = Resampler::New(24000, 44100);
  ASSERT_TRUE(r.ok());
  const std::vector<int16_t> first = Whole(**r, x);
  EXPECT_EQ(Whole(**r, x), first);
  (void)(*r)->Process(Tone(300, 24000, 1000));
  (void)(*r)->ProcessBytes({0x12});
  (*r)->Reset();
  EXPECT_EQ(Whole(**r, x), first);
  EXPECT_TRUE((*r)->Flush().empty()) << "a flush with no input gives nothing";
}

TEST(Resampler, RefusesBadSettings) {
  EXPECT_FALSE(Resampler::New(0, 44100).ok());
  EXPECT_FALSE(Resampler::New(24000, -1).ok());
  EXPECT_FALSE(Resampler::New(24000, 44100, 11).ok());
}

}  // namespace
}  // namespace resampler_test
