#include "tools/report/room_replay.h"

#include <algorithm>
#include <cmath>

#include "pkg/audio/echo_canceller.h"
#include "pkg/audio/room.h"
#include "tools/report/audio_spans.h"

namespace report {
namespace {

// The file device's room for these settings: what the rehearsal leaves unset is the device's default.
audio::RoomOptions optionsOf(const Room& room) {
  audio::RoomOptions o;
  o.sampleRate = kRate;
  o.echoGain = room.echoGain;
  if (room.delayMs) o.echoDelayMs = static_cast<int>(std::lround(*room.delayMs));
  o.rt60Ms = static_cast<int>(std::lround(room.rt60Ms.value_or(0)));
  o.distortion = room.distortion.value_or(0);
  o.noiseDbfs = room.noiseDbfs;
  o.driftPpm = room.driftPpm.value_or(0);
  return o;
}

}  // namespace

platform::Result<ReplayedMicrophone> ReplayMicrophone(const Room& room, const std::vector<int16_t>& microphone,
                                                      const std::vector<int16_t>& speaker,
                                                      const std::string& canceller) {
  const audio::RoomOptions options = optionsOf(room);
  audio::Room withUser(options), alone(options);
  std::unique_ptr<audio::EchoCanceller> aec;
  if (canceller == "webrtc" || canceller == "speex") {
    auto made = audio::EchoCanceller::Create(
        {.sampleRate = kRate,
         .initialDelayMs = options.echoDelayMs,
         .engine = canceller == "webrtc" ? audio::AecEngine::WebRtc : audio::AecEngine::Speex});
    if (!made.ok()) return made.error();
    aec = std::move(*made);
  }
  ReplayedMicrophone out;
  out.cancelled = aec != nullptr;
  const size_t n = speaker.size() / kPeriod * kPeriod;
  out.echo.assign(n, 0);
  out.heard.assign(n, 0);
  std::copy(microphone.begin(), microphone.begin() + static_cast<std::ptrdiff_t>(std::min(n, microphone.size())),
            out.heard.begin());
  for (size_t at = 0; at < n; at += kPeriod) {
    // The device's order: the room's output goes into the captured period, the agent plays, and what it
    // played goes into the room.
    withUser.MixInto(&out.heard[at], kPeriod);
    alone.MixInto(&out.echo[at], kPeriod);
    withUser.Played(&speaker[at], kPeriod);
    alone.Played(&speaker[at], kPeriod);
    if (aec) {
      if (auto err = aec->AnalyzePlayed(&speaker[at], kPeriod)) return err;
      if (auto err = aec->ProcessCaptured(&out.heard[at], kPeriod)) return err;
    }
  }
  return out;
}

}  // namespace report
