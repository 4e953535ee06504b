// A headless audio device backed by WAV files, for runs without a sound card (tests, rehearsals).
//
// It calls the callback with 441-frame periods on a thread of its own, paced by the monotonic clock against
// absolute deadlines (period k is due at start + k * 10 ms), so it neither drifts nor speeds up after a late
// period. Capture comes from the input file and then silence; every played period is appended to the output
// file, whose header is completed at Stop. A simulated room (audio::Room) stands between the two: with an echo
// gain above 0 the microphone hears the speaker through it (delay, reverberation, loudspeaker clipping, clock
// drift), and it adds background noise when asked to. Within a period the captured period gets the room first,
// then the callback runs, then the played period is fed to the room: nothing is heard in the period it is
// played in.
//
// Start and Stop are called from the main thread; the callback runs on the device thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/agent/audio_device.h"
#include "cmd/agent/wav_file.h"
#include "pkg/audio/room.h"
#include "pkg/platform/error.h"

namespace agent {

// The room's settings (echo gain and delay, RT60, distortion, noise, drift, seed) and the two files. The
// sample rate is always the device's.
struct FileDeviceOptions : audio::RoomOptions {
  std::string inputPath;   // 16-bit mono 44100 Hz WAV; empty: capture silence
  std::string outputPath;  // WAV to write; empty: played audio is discarded
};

// The room a laptop's own speaker and microphone make in a small room, used when an echo gain is set and no
// other room variable is: RT60 300 ms, noise at -60 dBFS, distortion 0.1, no drift (one sound card, one clock).
inline constexpr int kLaptopRt60Ms = 300;
inline constexpr double kLaptopNoiseDbfs = -60;
inline constexpr double kLaptopDistortion = 0.1;

// Reads AGENT_AUDIO_INPUT, AGENT_AUDIO_OUTPUT, AGENT_AUDIO_ECHO_GAIN (0..1), AGENT_AUDIO_ECHO_DELAY_MS
// (10..2000), AGENT_AUDIO_ECHO_RT60_MS (0..2000), AGENT_AUDIO_ECHO_DISTORTION (0..1), AGENT_AUDIO_NOISE_DBFS
// (-120..0, no noise when unset) and AGENT_AUDIO_DRIFT_PPM (-1000..1000) through `getenv` (empty counts as
// unset). With an echo gain above 0 and none of the last four set, the room is the laptop's above; once any of
// them is set, each is taken as given and the others are off. `enabled` is false when neither file is named.
struct FileDeviceSettings {
  bool enabled = false;
  FileDeviceOptions options;
};
platform::Result<FileDeviceSettings> FileDeviceSettingsFromEnv(
    const std::function<std::string(const std::string&)>& getenv);

class FileDevice final : public AudioDevice {
 public:
  // Reads the input file and creates the output file. Errors name the variable and the file.
  static platform::Result<std::unique_ptr<FileDevice>> Open(const FileDeviceOptions& options);
  ~FileDevice() override;

  platform::Error Start(AudioCallback* callback) override;
  // Stops the thread and completes the output file; reports a failed write of the output.
  platform::Error Stop() override;

 private:
  explicit FileDevice(FileDeviceOptions options);
  void run(AudioCallback* callback);

  const FileDeviceOptions options_;
  audio::Room room_;            // device thread once started
  std::vector<int16_t> input_;  // read by the device thread only once started
  WavFileWriter output_;        // device thread while running, then Stop
  bool hasOutput_ = false;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace agent
