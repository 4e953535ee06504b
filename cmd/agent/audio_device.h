// The audio device seen by the agent: one full-duplex device that calls back once per period with the
// captured frames and a buffer to fill for the speaker.
//
// Audio is signed 16-bit little-endian mono PCM at kDeviceSampleRate (pkg/app/agent_services.h). The callback runs on the device's own
// thread (a real-time thread for a sound card) and must return quickly: it may not wait for slow code,
// allocate or print. Start and Stop are called from the main thread only; Stop returns once the callback
// will not run again and is idempotent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pkg/app/agent_services.h"
#include "pkg/platform/error.h"

namespace agent {

inline constexpr int kDeviceChannels = 1;
inline constexpr uint32_t kFramesPerPeriod = 441;  // 10 ms at 44100 Hz

// Receives one period. `output` (2 * frames bytes to fill) or `input` (2 * frames captured bytes) may be null
// when the device has no such direction.
class AudioCallback {
 public:
  virtual ~AudioCallback() = default;
  virtual void OnPeriod(uint8_t* output, const uint8_t* input, uint32_t frames) = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  // Starts calling `callback` (which must outlive the device, or at least the next Stop).
  virtual platform::Error Start(AudioCallback* callback) = 0;
  virtual platform::Error Stop() = 0;
  // How long, as far as the device knows, from a sample handed to the speaker until the microphone's capture
  // of that moment reaches the callback (output plus input latency), in ms; 0 when it cannot say.
  virtual int EchoPathLatencyMs() const { return 0; }
};

}  // namespace agent
