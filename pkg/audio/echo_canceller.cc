#include "pkg/audio/echo_canceller.h"

#include <string>

#include "pkg/audio/echo_canceller_engine.h"

namespace audio {
namespace {

constexpr int kMaxInitialDelayMs = 2000;  // the file device's longest echo delay

}  // namespace

platform::Error CheckAecRate(int rate) {
  if (rate == 8000 || rate == 16000 || rate == 32000 || rate == 44100 || rate == 48000) return {};
  return platform::NewError("aec: unsupported sample rate " + std::to_string(rate) +
                            " (want 8000, 16000, 32000, 44100 or 48000)");
}

platform::Result<std::unique_ptr<EchoCanceller>> EchoCanceller::Create(const EchoCancellerOptions& options) {
  if (platform::Error err = CheckAecRate(options.sampleRate)) return err;
  if (options.initialDelayMs < 0 || options.initialDelayMs > kMaxInitialDelayMs) {
    return platform::NewError("aec: initial delay " + std::to_string(options.initialDelayMs) +
                              " ms out of range (0.." + std::to_string(kMaxInitialDelayMs) + ")");
  }
  switch (options.engine) {
    case AecEngine::WebRtc:
      return NewWebRtcEchoCanceller(options);
    case AecEngine::Speex:
      return NewSpeexEchoCanceller(options);
  }
  return platform::NewError("aec: unknown engine");
}

platform::Result<AecEngine> ParseAecEngine(const std::string& name) {
  if (name == "webrtc") return AecEngine::WebRtc;
  if (name == "speex") return AecEngine::Speex;
  return platform::NewError("aec: unknown engine \"" + name + "\" (want webrtc or speex)");
}


}  // namespace audio
