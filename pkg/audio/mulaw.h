// G.711 μ-law: the telephone network's 8-bit companded samples, to and from 16-bit linear PCM.
//
// The encoder is the standard's: the sample's magnitude (clipped to the 14-bit range, with the bias of 33 in
// 14-bit units added) falls in one of eight segments; the code is the sign, the segment and the four bits
// after the segment's leading one, all inverted. The decoder gives each code the middle of its interval, the
// standard's decoder output value, scaled from 14 bits to 16 (so 0x80 is +32124 and 0x00 is -32124; 0xFF
// and 0x7F are both zero).
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace audio {

uint8_t MulawEncodeSample(int16_t sample);
int16_t MulawDecodeSample(uint8_t code);

// Whole buffers: one code per sample.
std::string MulawEncode(const int16_t* samples, size_t n);
std::vector<int16_t> MulawDecode(const uint8_t* codes, size_t n);

}  // namespace audio
