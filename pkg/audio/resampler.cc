#include "pkg/audio/resampler.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <string>

namespace audio {

struct Resampler::State {
  SpeexResamplerState* st = nullptr;
  ~State() {
    if (st != nullptr) speex_resampler_destroy(st);
  }
};

platform::Result<std::unique_ptr<Resampler>> Resampler::New(int inRate, int outRate, int quality) {
  if (inRate <= 0 || outRate <= 0) {
    return platform::NewError("resampler: rates must be positive, got " + std::to_string(inRate) + " and " +
                              std::to_string(outRate));
  }
  if (quality < SPEEX_RESAMPLER_QUALITY_MIN || quality > SPEEX_RESAMPLER_QUALITY_MAX) {
    return platform::NewError("resampler: quality must be 0..10, got " + std::to_string(quality));
  }
  std::unique_ptr<State> state;
  if (inRate != outRate) {
    state = std::make_unique<State>();
    int err = RESAMPLER_ERR_SUCCESS;
    state->st = speex_resampler_init(1, static_cast<spx_uint32_t>(inRate), static_cast<spx_uint32_t>(outRate),
                                     quality, &err);
    if (state->st == nullptr || err != RESAMPLER_ERR_SUCCESS) {
      return platform::NewError(std::string("resampler: ") + speex_resampler_strerror(err));
    }
    // Without this the output starts with the filter's delay in zeros: later first audio, and a stream one
    // filter length longer than its input.
    speex_resampler_skip_zeros(state->st);
  }
  return std::unique_ptr<Resampler>(new Resampler(inRate, outRate, std::move(state)));
}

Resampler::Resampler(int inRate, int outRate, std::unique_ptr<State> state)
    : inRate_(inRate), outRate_(outRate), state_(std::move(state)) {}

Resampler::~Resampler() = default;

uint64_t Resampler::expectedOut() const {
  const auto in = static_cast<uint64_t>(inRate_), out = static_cast<uint64_t>(outRate_);
  return (inSamples_ * out + in / 2) / in;
}

void Resampler::Process(const int16_t* in, size_t n, std::vector<int16_t>& out) {
  inSamples_ += n;
  if (!state_) {
    out.insert(out.end(), in, in + n);
    outSamples_ += n;
    return;
  }
  while (n > 0) {
    // speexdsp counts in 32 bits; pieces this size keep every count far from that.
    const auto take = static_cast<spx_uint32_t>(std::min<size_t>(n, 1 << 16));
    const size_t room = static_cast<size_t>(take) * static_cast<size_t>(outRate_) / static_cast<size_t>(inRate_) + 16;
    const size_t base = out.size();
    out.resize(base + room);
    spx_uint32_t inLen = take;
    auto outLen = static_cast<spx_uint32_t>(room);
    speex_resampler_process_int(state_->st, 0, in, &inLen, out.data() + base, &outLen);
    out.resize(base + outLen);
    outSamples_ += outLen;
    in += inLen;
    n -= inLen;
  }
}

std::vector<int16_t> Resampler::Process(const std::vector<int16_t>& in) {
  std::vector<int16_t> out;
  Process(in.data(), in.size(), out);
  return out;
}

std::vector<uint8_t> SamplesToBytes(const int16_t* samples, size_t n) {
  std::vector<uint8_t> out(n * 2);
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<uint16_t>(samples[i]);
    out[2 * i] = static_cast<uint8_t>(v & 0xFF);
    out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return out;
}


std::vector<uint8_t> Resampler::ProcessBytes(const std::vector<uint8_t>& in) {
  std::vector<int16_t> samples;
  samples.reserve(in.size() / 2 + 1);
  size_t i = 0;
  if (heldByte_ && !in.empty()) {
    samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(*heldByte_ | in[0] << 8)));
    heldByte_.reset();
    i = 1;
  }
  for (; i + 1 < in.size(); i += 2) {
    samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(in[i] | in[i + 1] << 8)));
  }
  if (i < in.size()) heldByte_ = in[i];
  std::vector<int16_t> out;
  Process(samples.data(), samples.size(), out);
  return SamplesToBytes(out.data(), out.size());
}

std::vector<int16_t> Resampler::Flush() {
  std::vector<int16_t> out;
  const uint64_t want = expectedOut();
  if (state_) {
    // Silence after the end pushes the filter's held samples out; the total is then cut to what the input
    // calls for.
    const int latency = speex_resampler_get_input_latency(state_->st);
    const std::vector<int16_t> zeros(static_cast<size_t>(std::max(latency, 1)) + 1, 0);
    const uint64_t in = inSamples_;
    for (int round = 0; round < 4 && outSamples_ < want; ++round) Process(zeros.data(), zeros.size(), out);
    inSamples_ = in;
    if (outSamples_ > want) out.resize(out.size() - std::min<size_t>(out.size(), outSamples_ - want));
  }
  Reset();
  return out;
}

std::vector<uint8_t> Resampler::FlushBytes() {
  const std::vector<int16_t> tail = Flush();
  return SamplesToBytes(tail.data(), tail.size());
}

void Resampler::Reset() {
  if (state_) {
    speex_resampler_reset_mem(state_->st);
    speex_resampler_skip_zeros(state_->st);
  }
  inSamples_ = 0;
  outSamples_ = 0;
  heldByte_.reset();
}

}  // namespace audio
