// The sound-card backend: one full-duplex PortAudio stream on the system's default capture and playback
// devices, 44100 Hz, mono, 16-bit, 441 frames per buffer.
//
// Open initialises PortAudio and opens the stream; Start starts it. Every failure is an error whose text is
// "portaudio: " followed by PortAudio's own description. The destructor stops and closes the stream and
// terminates PortAudio. Main thread only.
#pragma once

#include <memory>

#include "cmd/agent/audio_device.h"
#include "pkg/platform/error.h"

namespace agent {

class PortAudioDevice final : public AudioDevice {
 public:
  // Initialises PortAudio and opens the default full-duplex stream.
  static platform::Result<std::unique_ptr<PortAudioDevice>> Open();
  ~PortAudioDevice() override;
  PortAudioDevice(const PortAudioDevice&) = delete;
  PortAudioDevice& operator=(const PortAudioDevice&) = delete;

  platform::Error Start(AudioCallback* callback) override;
  platform::Error Stop() override;
  int EchoPathLatencyMs() const override;

 private:
  PortAudioDevice() = default;
  static int trampoline(const void* input, void* output, unsigned long frames, const void* timeInfo,
                        unsigned long statusFlags, void* user);

  void* stream_ = nullptr;  // PaStream*, owned
  bool initialised_ = false;
  bool started_ = false;
  AudioCallback* callback_ = nullptr;  // set before the stream starts, read by the device thread only
};

}  // namespace agent
