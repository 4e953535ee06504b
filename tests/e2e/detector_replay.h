// When the agent's detector confirmed the user, worked out again from the recorded microphone and speaker:
// the same echo check (fed with what the speaker played) and the same detector, period by period.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "pkg/orchestrator/echo_suppression.h"
#include "pkg/orchestrator/types.h"
#include "pkg/orchestrator/vad.h"
#include "pkg/platform/clock.h"
#include "tests/e2e/audio_timeline.h"

namespace e2e {

// The end of the period in which the detector confirms speech starting at or after `from`, with the
// raised tuning the stream uses while the agent is active (threshold x 1.2, 4 chunks); mic.size() when it
// never does. Echo hides the chunk from the detector, as in the stream: user speech that the echo check
// takes for the agent's own voice is confirmed only once it no longer looks like it.
inline size_t DetectorConfirm(const std::vector<int16_t>& mic, const std::vector<int16_t>& played, size_t from) {
  using namespace std::chrono_literals;
  const orchestrator::Config cfg = orchestrator::DefaultConfig();
  auto clock = std::make_shared<platform::FakeClock>();
  auto echo = orchestrator::NewEchoSuppressorWithConfig(cfg, clock);
  auto vad = orchestrator::NewRMSVAD(cfg.BargeInVADThreshold, 250ms, clock);
  auto bytes = [](const std::vector<int16_t>& s, size_t begin, size_t end) {
    orchestrator::Bytes b(2 * (end - begin));
    for (size_t i = begin; i < end; i++) {
      b[2 * (i - begin)] = static_cast<uint8_t>(s[i] & 0xff);
      b[2 * (i - begin) + 1] = static_cast<uint8_t>((static_cast<uint16_t>(s[i]) >> 8) & 0xff);
    }
    return b;
  };
  constexpr size_t kLookBack = 8820;  // samples: the stream's 200 ms look-back
  for (size_t p = 0; (p + 1) * kPeriod <= mic.size(); p++) {
    clock->Advance(10ms);
    const size_t begin = p * kPeriod, end = begin + kPeriod;
    if (end <= played.size()) echo->RecordPlayedAudio(bytes(played, begin, end));
    const bool isEcho = echo->IsEcho(bytes(mic, begin > kLookBack ? begin - kLookBack : 0, end));
    vad->SetThreshold(cfg.BargeInVADThreshold * 1.2);
    vad->SetMinConfirmed(4);
    auto ev = vad->Process(isEcho ? orchestrator::Bytes(2 * kPeriod, 0) : bytes(mic, begin, end));
    if (begin >= from && ev.ok() && *ev && (*ev)->Type == orchestrator::VADSpeechStart) return end;
  }
  return mic.size();
}

}  // namespace e2e
