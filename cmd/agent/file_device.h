// A headless audio device backed by WAV files, for runs without a sound card (tests, rehearsals).
//
// It calls the callback with 441-frame periods on a thread of its own, paced by the monotonic clock against
// absolute deadlines (period k is due at start + k * 10 ms), so it neither drifts nor speeds up after a late
// period. Capture comes from the input file and then silence; every played period is appended to the output
// file, whose header is completed at Stop. With an echo gain above 0 the played output is mixed back into the
// captured input after the echo delay, as a microphone would hear a speaker.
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
#include "pkg/platform/error.h"

namespace agent {

struct FileDeviceOptions {
  std::string inputPath;   // 16-bit mono 44100 Hz WAV; empty: capture silence
  std::string outputPath;  // WAV to write; empty: played audio is discarded
  double echoGain = 0;     // 0..1
  int echoDelayMs = 30;    // 10..2000
};

// Reads AGENT_AUDIO_INPUT, AGENT_AUDIO_OUTPUT, AGENT_AUDIO_ECHO_GAIN and AGENT_AUDIO_ECHO_DELAY_MS through
// `getenv` (empty counts as unset). Returns nullopt-like `enabled == false` when neither file is named.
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
  explicit FileDevice(FileDeviceOptions options) : options_(std::move(options)) {}
  void run(AudioCallback* callback);

  const FileDeviceOptions options_;
  std::vector<int16_t> input_;  // read by the device thread only once started
  WavFileWriter output_;        // device thread while running, then Stop
  bool hasOutput_ = false;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;  // guarded by mu_
};

}  // namespace agent
