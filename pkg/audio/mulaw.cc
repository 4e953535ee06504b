#include "pkg/audio/mulaw.h"

namespace audio {

namespace {

constexpr int kMulawBias = 0x84;    // 33 in 14-bit units, as 16-bit
constexpr int kMulawClip = 32635;   // 8158 in 14-bit units, less the bias, as 16-bit

}  // namespace

uint8_t MulawEncodeSample(int16_t sample) {
  int magnitude = sample;
  uint8_t sign = 0;
  if (magnitude < 0) {
    magnitude = -magnitude;
    sign = 0x80;
  }
  if (magnitude > kMulawClip) magnitude = kMulawClip;
  magnitude += kMulawBias;
  // The segment: the position of the leading one above bit 7.
  int segment = 7;
  for (int mask = 0x4000; (magnitude & mask) == 0 && segment > 0; mask >>= 1) segment--;
  const int mantissa = (magnitude >> (segment + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (segment << 4) | mantissa));
}

int16_t MulawDecodeSample(uint8_t code) {
  const int u = static_cast<uint8_t>(~code);
  const int segment = (u >> 4) & 0x07;
  const int mantissa = u & 0x0F;
  const int magnitude = (((mantissa << 3) + kMulawBias) << segment) - kMulawBias;
  return static_cast<int16_t>((u & 0x80) != 0 ? -magnitude : magnitude);
}

std::string MulawEncode(const int16_t* samples, size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(MulawEncodeSample(samples[i]));
  return out;
}

std::vector<int16_t> MulawDecode(const uint8_t* codes, size_t n) {
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = MulawDecodeSample(codes[i]);
  return out;
}

}  // namespace audio
