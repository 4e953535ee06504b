// Converts a conversation's 16-bit mono PCM between the client's sample rate and the stream's, with
// speexdsp's resampler (a windowed-sinc filter; never linear interpolation on audio people hear).
//
// One object per direction of one conversation: it keeps the filter's history between chunks, so a stream
// cut into chunks of any size comes out the same as in one piece. Not thread-safe: one task uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "pkg/platform/error.h"

namespace voiceserver {

class PcmResampler {
 public:
  // Rates from 8000 to 192000 Hz. Equal rates copy the samples through.
  static platform::Result<std::unique_ptr<PcmResampler>> Create(int fromRate, int toRate);
  ~PcmResampler();
  PcmResampler(const PcmResampler&) = delete;
  PcmResampler& operator=(const PcmResampler&) = delete;

  // Resamples little-endian 16-bit samples (`n` bytes; an odd trailing byte is kept for the next call).
  std::vector<uint8_t> Process(const uint8_t* data, size_t n);
  // Forgets the history, e.g. when queued audio was thrown away.
  void Reset();

  int FromRate() const { return from_; }
  int ToRate() const { return to_; }

 private:
  PcmResampler(int from, int to, void* state) : from_(from), to_(to), state_(state) {}
  const int from_, to_;
  void* state_;  // SpeexResamplerState, null when the rates are equal
  bool hasOddByte_ = false;
  uint8_t oddByte_ = 0;
  std::vector<int16_t> in_;  // scratch
};

}  // namespace voiceserver
