// The WebRTC engine: the audio processing module's full echo canceller (not the mobile one) with the extended
// filter and the delay-agnostic mode, its high-pass filter and moderate noise suppression, gain control off.
// Its suppressor of residual echo runs at the high level while the filter converges, then at the moderate
// one.
//
// The module's float interface takes any rate and resamples to its own band-split processing internally;
// at 44.1 kHz that costs less than resampling to 48 kHz with speexdsp around its 16-bit interface, and
// keeps the near end closer to what went in.

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "pkg/audio/echo_canceller_engine.h"

namespace audio {
namespace {

// The module aligns the far end by the delay it is told when it starts, and its delay-agnostic mode then
// finds echoes from kEarlierMs before to kLaterMs after that; further away it never cancels much, even when
// told the right delay later on (measured: told 0 ms, an echo at 120 ms is cancelled by 47 dB, one at
// 150 ms by 12 dB; told 100 ms, one at 0 ms by 21 dB). So once the echo is found outside that
// neighbourhood, the delay line moves to leave kAimMs for the module and the module starts over.
constexpr int kAimMs = 100;
constexpr int kEarlierMs = 60;
constexpr int kLaterMs = 100;

platform::Error apmError(const char* what, int code) {
  return platform::NewError(std::string("aec: webrtc: ") + what + " failed (" + std::to_string(code) + ")");
}

class WebRtcEchoCanceller final : public EchoCancellerEngine {
 public:
  explicit WebRtcEchoCanceller(const EchoCancellerOptions& options) : EchoCancellerEngine(options) {}

  const char* Name() const override { return "webrtc"; }

 protected:
  platform::Error start(int sampleRate) override {
    if (!apm_) {
      webrtc::Config config;
      config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
      config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
      config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
      apm_.reset(webrtc::AudioProcessing::Create(config));
      if (!apm_) return platform::NewError("aec: webrtc: cannot create the audio processing module");
      struct Step {
        const char* what;
        int code;
      } steps[] = {
          {"high-pass filter", apm_->high_pass_filter()->Enable(true)},
          {"noise suppression level", apm_->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate)},
          {"noise suppression", apm_->noise_suppression()->Enable(true)},
          {"gain control", apm_->gain_control()->Enable(false)},
          {"drift compensation", apm_->echo_cancellation()->enable_drift_compensation(false)},
          {"suppression level", apm_->echo_cancellation()->set_suppression_level(
                                    webrtc::EchoCancellation::kHighSuppression)},
          // The module's own figures stay off (they cost nothing measurable either way): its enhancement
          // leaves out the noise suppressor and Speex has none, so both engines are measured alike by the
          // shared code; its delay is the echo's offset within the module's current alignment of the far
          // end, not the echo path's delay.
          {"echo metrics", apm_->echo_cancellation()->enable_metrics(false)},
          {"delay logging", apm_->echo_cancellation()->enable_delay_logging(false)},
          {"echo cancellation", apm_->echo_cancellation()->Enable(true)},
      };
      for (const Step& s : steps) {
        if (s.code != webrtc::AudioProcessing::kNoError) return apmError(s.what, s.code);
      }
    }
    stream_ = webrtc::StreamConfig(sampleRate, 1);
    webrtc::ProcessingConfig pc;
    pc.input_stream() = stream_;
    pc.output_stream() = stream_;
    pc.reverse_input_stream() = stream_;
    pc.reverse_output_stream() = stream_;
    if (int code = apm_->Initialize(pc)) return apmError("initialisation", code);
    processing_ = pc;
    told_.reset();
    buf_.assign(static_cast<size_t>(sampleRate / 100), 0.f);
    return {};
  }

  platform::Error analyze(const int16_t* pcm) override {
    toFloat(pcm);
    float* ch = buf_.data();
    if (int code = apm_->ProcessReverseStream(&ch, stream_, stream_, &ch)) return apmError("far end", code);
    return {};
  }

  platform::Error process(int16_t* pcm) override {
    // The suppressor works hard while the filter converges (its residual echo is loud then), and at the
    // moderate level after, which keeps more of a person who talks over the echo.
    if (const bool high = converging(); high != highSuppression_) {
      const auto level = high ? webrtc::EchoCancellation::kHighSuppression
                              : webrtc::EchoCancellation::kModerateSuppression;
      if (int code = apm_->echo_cancellation()->set_suppression_level(level)) {
        return apmError("suppression level", code);
      }
      highSuppression_ = high;
    }
    // The module aligns the far end by the delay it is told, then refines it; once the echo's delay has
    // been found it is the better guess than the devices' reported latencies.
    const std::optional<int> residual = residualDelaySamples();
    const int delaySamples =
        residual ? *residual
                 : static_cast<int>(static_cast<int64_t>(options().initialDelayMs) * sampleRate() / 1000) -
                       farDelaySamples();
    if (!told_) told_ = delaySamples;
    const int delayMs = std::clamp(delaySamples * 1000 / sampleRate(), 0, 499);
    apm_->set_stream_delay_ms(delayMs);
    toFloat(pcm);
    float* ch = buf_.data();
    int code = apm_->ProcessStream(&ch, stream_, stream_, &ch);
    if (code != webrtc::AudioProcessing::kNoError && code != webrtc::AudioProcessing::kBadStreamParameterWarning) {
      return apmError("near end", code);
    }
    for (size_t i = 0; i < buf_.size(); ++i) {
      const float v = std::nearbyint(buf_[i] * 32768.f);
      pcm[i] = static_cast<int16_t>(std::clamp(v, -32768.f, 32767.f));
    }
    return {};
  }

  int latencySamples(int sampleRate) const override {
    // Measured: the band-splitting filters, the canceller's block buffering and the noise suppressor's
    // overlapping windows, plus the resampler at rates the module does not process natively.
    switch (sampleRate) {
      case 8000:
        return 160;
      case 16000:
        return 208;
      case 32000:
        return 420;
      case 44100:
        return 647;
      default:  // 48000
        return 670;
    }
  }

  Span span(int sampleRate) const override {
    const int aim = kAimMs * sampleRate / 1000;
    if (!told_) return {std::numeric_limits<int>::min(), aim, std::numeric_limits<int>::max()};
    return {*told_ - kEarlierMs * sampleRate / 1000, aim, *told_ + kLaterMs * sampleRate / 1000};
  }

  void realign() override {
    apm_->Initialize(processing_);
    told_.reset();
  }

 private:
  void toFloat(const int16_t* pcm) {
    for (size_t i = 0; i < buf_.size(); ++i) buf_[i] = static_cast<float>(pcm[i]) * (1.f / 32768.f);
  }

  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig stream_;
  webrtc::ProcessingConfig processing_;
  std::vector<float> buf_;  // one frame, in place
  std::optional<int> told_;  // the delay the module was told when it started, in samples
  bool highSuppression_ = true;  // the level set at creation
};

}  // namespace

platform::Result<std::unique_ptr<EchoCanceller>> NewWebRtcEchoCanceller(const EchoCancellerOptions& options) {
  auto aec = std::make_unique<WebRtcEchoCanceller>(options);
  if (platform::Error err = aec->init()) return err;
  return std::unique_ptr<EchoCanceller>(std::move(aec));
}

}  // namespace audio
