// G.711 μ-law against the standard's tables: the decoder's output values (Table 2a, 14-bit units, here
// times 4 for 16-bit samples) and the encoder's decision values between codes.
#include <gtest/gtest.h>

#include <cmath>

#include "pkg/audio/mulaw.h"

namespace {

TEST(Mulaw, DecodesToTheStandardsOutputValues) {
  // code, decoder output in the standard's 14-bit units
  const struct {
    uint8_t code;
    int value14;
  } table[] = {
      {0xFF, 0},    {0xFE, 2},    {0xF0, 30},   {0xEF, 33},   {0xE0, 93},   {0xDF, 99},
      {0xC0, 471},  {0xBF, 495},  {0xA0, 1983}, {0x9F, 2079}, {0x80, 8031}, {0x7F, 0},
      {0x7E, -2},   {0x00, -8031}, {0x40, -471},
  };
  for (const auto& row : table) {
    EXPECT_EQ(audio::MulawDecodeSample(row.code), row.value14 * 4) << std::hex << int(row.code);
  }
}

TEST(Mulaw, EncodesAtTheStandardsDecisionValues) {
  // 16-bit sample, expected code: either side of the decision values 1, 3, 31, 35 and 8159 (clipping).
  const struct {
    int sample;
    uint8_t code;
  } table[] = {
      {0, 0xFF},    {3, 0xFF},     {4, 0xFE},      {11, 0xFE},     {12, 0xFD},     {123, 0xF0},
      {124, 0xEF},  {131, 0xEF},   {132, 0xEF},    {139, 0xEF},    {140, 0xEE},    {32124, 0x80},
      {32767, 0x80}, {-1, 0x7F},   {-4, 0x7E},     {-32768, 0x00}, {-32124, 0x00},
  };
  for (const auto& row : table) {
    EXPECT_EQ(audio::MulawEncodeSample(static_cast<int16_t>(row.sample)), row.code) << row.sample;
  }
}

TEST(Mulaw, EveryCodeRoundTripsAndTheScaleIsMonotonic) {
  for (int c = 0; c < 256; ++c) {
    const auto code = static_cast<uint8_t>(c);
    const uint8_t back = audio::MulawEncodeSample(audio::MulawDecodeSample(code));
    // Negative zero has no sample of its own: it comes back as positive zero.
    EXPECT_EQ(back, code == 0x7F ? 0xFF : code) << c;
  }
  // Codes 0xFF down to 0x80 are rising positive values, 0x7F down to 0x00 falling negative ones.
  for (int c = 0xFF; c > 0x80; --c) {
    EXPECT_LT(audio::MulawDecodeSample(static_cast<uint8_t>(c)), audio::MulawDecodeSample(static_cast<uint8_t>(c - 1)));
  }
  for (int c = 0x7F; c > 0x00; --c) {
    EXPECT_GT(audio::MulawDecodeSample(static_cast<uint8_t>(c)), audio::MulawDecodeSample(static_cast<uint8_t>(c - 1)));
  }
}

TEST(Mulaw, SpeechLevelsKeepTheCompandersSignalToNoise) {
  // A 1 kHz tone at -10 dBFS through encode and decode: G.711's quantization noise is ~38 dB below it.
  std::vector<int16_t> tone(8000);
  for (size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<int16_t>(std::lround(10362.0 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 8000.0)));
  }
  const std::string codes = audio::MulawEncode(tone.data(), tone.size());
  ASSERT_EQ(codes.size(), tone.size());
  const auto back = audio::MulawDecode(reinterpret_cast<const uint8_t*>(codes.data()), codes.size());
  double signal = 0, noise = 0;
  for (size_t i = 0; i < tone.size(); ++i) {
    signal += double(tone[i]) * tone[i];
    noise += double(tone[i] - back[i]) * (tone[i] - back[i]);
  }
  EXPECT_GT(10 * std::log10(signal / noise), 35.0);
}

}  // namespace
