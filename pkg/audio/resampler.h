// Sample-rate conversion of 16-bit mono PCM as it streams in, over speexdsp's resampler (a windowed-sinc
// filter bank, not interpolation between neighbours: what a listener hears at another rate must not alias).
//
// A service that speaks at 24 kHz or 22.05 kHz sends its audio in pieces of any size; each piece goes
// through Process as it arrives and the filter's state carries over, so the output is the same whatever the
// piece boundaries (no clicks where one network message ends and the next begins). The filter's own delay
// is skipped at the start, so the first output sample matches the first input sample; Flush pushes out the
// tail the filter still holds. In total, n input samples give round(n * outRate / inRate) output samples.
//
// Bytes are taken as little-endian samples; a piece with an odd number of bytes keeps its last byte for the
// next piece (network messages need not end on a sample).
//
// Not thread-safe: one stream, one owner. Creation allocates the filter; Process allocates its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/platform/error.h"

namespace audio {

// speexdsp's "desktop" quality: its stop band sits well above what speech carries at these rates, and it
// costs a few percent of one core for 24 kHz to 44.1 kHz.
inline constexpr int kResamplerQuality = 5;

class Resampler {
 public:
  // Fails on a rate that is not positive or a quality outside 0..10. Equal rates pass the audio through.
  static platform::Result<std::unique_ptr<Resampler>> New(int inRate, int outRate, int quality = kResamplerQuality);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  int InRate() const { return inRate_; }
  int OutRate() const { return outRate_; }

  // Appends the output for `n` more input samples to `out`.
  void Process(const int16_t* in, size_t n, std::vector<int16_t>& out);
  std::vector<int16_t> Process(const std::vector<int16_t>& in);
  // The same for little-endian bytes; the result is little-endian bytes too.
  std::vector<uint8_t> ProcessBytes(const std::vector<uint8_t>& in);

  // The output still held by the filter, up to the total length the input calls for. A held odd byte is
  // dropped. Afterwards the resampler starts a new stream.
  std::vector<int16_t> Flush();
  std::vector<uint8_t> FlushBytes();

  // Forgets the stream so far (its filter memory, counts and any held byte).
  void Reset();

 private:
  struct State;
  Resampler(int inRate, int outRate, std::unique_ptr<State> state);
  // Output owed for the input so far, by the rounding rule above.
  uint64_t expectedOut() const;

  const int inRate_;
  const int outRate_;
  std::unique_ptr<State> state_;  // null when the rates are equal
  uint64_t inSamples_ = 0;
  uint64_t outSamples_ = 0;
  std::optional<uint8_t> heldByte_;
};

// Samples as little-endian bytes, the form audio travels in between the services and the device.
std::vector<uint8_t> SamplesToBytes(const int16_t* samples, size_t n);

}  // namespace audio
