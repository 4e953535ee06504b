// The Speex engine: speexdsp's multi-delay block frequency-domain adaptive filter, then its preprocessor,
// which, given the echo state, estimates the residual echo the filter left and suppresses it together with
// stationary noise.

#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cstring>
#include <limits>

#include "pkg/audio/echo_canceller_engine.h"

namespace audio {
namespace {

// Long enough for most of a living room's reverberation after the direct path, short enough to stay within
// the cost goal at 44.1 kHz (the filter's cost grows with its length).
constexpr int kFilterMs = 250;
// Where the delay line puts the direct path inside the filter: room to spare for a delay found a few
// milliseconds long, most of the filter left for the reverberation.
constexpr int kSpeexAimMs = 40;
constexpr int kLoMs = 5;
constexpr int kHiMs = 100;

class SpeexEchoCanceller final : public EchoCancellerEngine {
 public:
  explicit SpeexEchoCanceller(const EchoCancellerOptions& options) : EchoCancellerEngine(options) {}
  ~SpeexEchoCanceller() override { destroy(); }

  const char* Name() const override { return "speex"; }

 protected:
  platform::Error start(int sampleRate) override {
    destroy();
    const int frame = sampleRate / 100;
    echo_ = speex_echo_state_init(frame, sampleRate * kFilterMs / 1000);
    pre_ = speex_preprocess_state_init(frame, sampleRate);
    if (echo_ == nullptr || pre_ == nullptr) {
      destroy();
      return platform::NewError("aec: speex: cannot create the echo canceller");
    }
    int rate = sampleRate;
    speex_echo_ctl(echo_, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_ECHO_STATE, echo_);
    // Noise suppression on, gain control off (both the library's defaults, stated here because they matter).
    int on = 1, off = 0;
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl(pre_, SPEEX_PREPROCESS_SET_AGC, &off);
    far_.assign(static_cast<size_t>(frame), 0);
    out_.assign(static_cast<size_t>(frame), 0);
    return {};
  }

  platform::Error analyze(const int16_t* pcm) override {
    std::memcpy(far_.data(), pcm, far_.size() * sizeof(int16_t));
    return {};
  }

  platform::Error process(int16_t* pcm) override {
    speex_echo_cancellation(echo_, pcm, far_.data(), out_.data());
    speex_preprocess_run(pre_, out_.data());
    std::memcpy(pcm, out_.data(), out_.size() * sizeof(int16_t));
    return {};
  }

  // The preprocessor's overlapping windows hold back one frame.
  int latencySamples(int sampleRate) const override { return sampleRate / 100; }

  Span span(int sampleRate) const override {
    // An echo earlier than kLoMs can only be helped by shortening the delay line, if there is one.
    const int lo = farDelaySamples() > 0 ? kLoMs * sampleRate / 1000 : std::numeric_limits<int>::min();
    return {lo, kSpeexAimMs * sampleRate / 1000, kHiMs * sampleRate / 1000};
  }

  void realign() override { speex_echo_state_reset(echo_); }

 private:
  void destroy() {
    if (pre_ != nullptr) speex_preprocess_state_destroy(pre_);
    if (echo_ != nullptr) speex_echo_state_destroy(echo_);
    pre_ = nullptr;
    echo_ = nullptr;
  }

  SpeexEchoState* echo_ = nullptr;
  SpeexPreprocessState* pre_ = nullptr;
  std::vector<int16_t> far_;  // the delayed played frame for the next captured one
  std::vector<int16_t> out_;
};

}  // namespace

platform::Result<std::unique_ptr<EchoCanceller>> NewSpeexEchoCanceller(const EchoCancellerOptions& options) {
  auto aec = std::make_unique<SpeexEchoCanceller>(options);
  if (platform::Error err = aec->init()) return err;
  return std::unique_ptr<EchoCanceller>(std::move(aec));
}

}  // namespace audio
