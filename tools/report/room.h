// The simulated room a rehearsal run puts the agent in, and the echo canceller it asks for: both reach the
// agent as the file device's and the canceller's environment settings.
//
// Every setting the rehearsal cares about is passed explicitly, so a run's room does not change when the
// device's defaults do; a setting left unset is left to the agent.
//
// Plain values and pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace report {

struct Room {
  double echoGain = 0;                // AGENT_AUDIO_ECHO_GAIN: 0 is no echo at all
  std::optional<double> delayMs;      // AGENT_AUDIO_ECHO_DELAY_MS
  std::optional<double> rt60Ms;       // AGENT_AUDIO_ECHO_RT60_MS: 0 is the direct path alone
  std::optional<double> noiseDbfs;    // AGENT_AUDIO_NOISE_DBFS
  std::optional<double> distortion;   // AGENT_AUDIO_ECHO_DISTORTION, 0..1
  std::optional<double> driftPpm;     // AGENT_AUDIO_DRIFT_PPM

  // "gain 0.6, RT60 300 ms, noise -60 dBFS": what a report row needs to tell rooms apart.
  std::string Describe() const;
  // A name fit for a directory: "g0.6-rt300".
  std::string DirName() const;
};

// A gain as people write it: "0.6", "1.0", "0.05".
std::string GainText(double gain);

// "NAME=value" entries for the agent's environment. `aec` empty leaves the canceller to the agent's default.
std::vector<std::string> RoomEnvironment(const Room& room, const std::string& aec);

}  // namespace report
