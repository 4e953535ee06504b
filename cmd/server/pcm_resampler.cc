#include "cmd/server/pcm_resampler.h"

#include <speex/speex_resampler.h>

#include <cstring>

namespace voiceserver {

namespace {
SpeexResamplerState* st(void* p) { return static_cast<SpeexResamplerState*>(p); }
// Quality 5 is speexdsp's own choice for voice: near-transparent for speech at a small cost per sample.
constexpr int kQuality = 5;
}  // namespace

platform::Result<std::unique_ptr<PcmResampler>> PcmResampler::Create(int fromRate, int toRate) {
  if (fromRate < 8000 || fromRate > 192000 || toRate < 8000 || toRate > 192000) {
    return platform::NewError("sample rate must be between 8000 and 192000 Hz");
  }
  void* state = nullptr;
  if (fromRate != toRate) {
    int err = 0;
    state = speex_resampler_init(1, static_cast<spx_uint32_t>(fromRate), static_cast<spx_uint32_t>(toRate),
                                 kQuality, &err);
    if (state == nullptr || err != RESAMPLER_ERR_SUCCESS) {
      return platform::NewError(std::string("resampler: ") + speex_resampler_strerror(err));
    }
    // Without this the first chunk would start with the filter's delay of zeros.
    speex_resampler_skip_zeros(st(state));
  }
  return std::unique_ptr<PcmResampler>(new PcmResampler(fromRate, toRate, state));
}

PcmResampler::~PcmResampler() {
  if (state_ != nullptr) speex_resampler_destroy(st(state_));
}

void PcmResampler::Reset() {
  hasOddByte_ = false;
  if (state_ != nullptr) {
    speex_resampler_reset_mem(st(state_));
    speex_resampler_skip_zeros(st(state_));
  }
}

std::vector<uint8_t> PcmResampler::Process(const uint8_t* data, size_t n) {
  in_.clear();
  size_t i = 0;
  if (hasOddByte_ && n > 0) {
    in_.push_back(static_cast<int16_t>(oddByte_ | (data[0] << 8)));
    hasOddByte_ = false;
    i = 1;
  }
  const size_t whole = (n - i) / 2;
  const size_t base = in_.size();
  in_.resize(base + whole);
  if (whole > 0) std::memcpy(in_.data() + base, data + i, 2 * whole);  // an empty piece may have no data
  i += 2 * whole;
  if (i < n) {
    hasOddByte_ = true;
    oddByte_ = data[i];
  }
  if (state_ == nullptr) {
    std::vector<uint8_t> out(2 * in_.size());
    if (!out.empty()) std::memcpy(out.data(), in_.data(), out.size());
    return out;
  }
  std::vector<int16_t> out(in_.size() * static_cast<size_t>(to_) / static_cast<size_t>(from_) + 64);
  spx_uint32_t inLen = static_cast<spx_uint32_t>(in_.size());
  spx_uint32_t outLen = static_cast<spx_uint32_t>(out.size());
  // The output has room for every input sample, so one call consumes all of them.
  speex_resampler_process_int(st(state_), 0, in_.data(), &inLen, out.data(), &outLen);
  std::vector<uint8_t> bytes(2 * outLen);
  if (!bytes.empty()) std::memcpy(bytes.data(), out.data(), bytes.size());
  return bytes;
}

}  // namespace voiceserver
