#include "cmd/agent/file_device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace agent {
namespace {

platform::Result<double> parseNumber(const std::string& name, const std::string& text, double lo, double hi) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(v) || v < lo || v > hi) {
    return platform::NewError(name + " must be a number from " + std::to_string(static_cast<int>(lo)) + " to " +
                              std::to_string(static_cast<int>(hi)) + ", got \"" + text + "\"");
  }
  return v;
}

audio::RoomOptions atDeviceRate(audio::RoomOptions o) {
  o.sampleRate = kDeviceSampleRate;
  return o;
}

}  // namespace

platform::Result<FileDeviceSettings> FileDeviceSettingsFromEnv(
    const std::function<std::string(const std::string&)>& getenv) {
  FileDeviceSettings s;
  FileDeviceOptions& o = s.options;
  o.inputPath = getenv("AGENT_AUDIO_INPUT");
  o.outputPath = getenv("AGENT_AUDIO_OUTPUT");
  s.enabled = !o.inputPath.empty() || !o.outputPath.empty();
  o.sampleRate = kDeviceSampleRate;

  // A variable's value, nullopt when unset; the first malformed one is kept in `err`.
  platform::Error err;
  auto read = [&](const char* name, double lo, double hi) -> std::optional<double> {
    const std::string text = getenv(name);
    if (text.empty() || err) return std::nullopt;
    auto v = parseNumber(name, text, lo, hi);
    if (!v.ok()) {
      err = v.error();
      return std::nullopt;
    }
    return *v;
  };
  if (auto v = read("AGENT_AUDIO_ECHO_GAIN", 0, 1)) o.echoGain = *v;
  if (auto v = read("AGENT_AUDIO_ECHO_DELAY_MS", 10, 2000)) o.echoDelayMs = static_cast<int>(std::lround(*v));
  const auto rt60 = read("AGENT_AUDIO_ECHO_RT60_MS", 0, 2000);
  const auto distortion = read("AGENT_AUDIO_ECHO_DISTORTION", 0, 1);
  const auto noise = read("AGENT_AUDIO_NOISE_DBFS", -120, 0);
  const auto drift = read("AGENT_AUDIO_DRIFT_PPM", -1000, 1000);
  if (err) return err;
  if (o.echoGain > 0 && !rt60 && !distortion && !noise && !drift) {
    o.rt60Ms = kLaptopRt60Ms;
    o.noiseDbfs = kLaptopNoiseDbfs;
    o.distortion = kLaptopDistortion;
  } else {
    o.rt60Ms = static_cast<int>(std::lround(rt60.value_or(0)));
    o.distortion = distortion.value_or(0);
    o.noiseDbfs = noise;
    o.driftPpm = drift.value_or(0);
  }
  return s;
}

platform::Result<std::unique_ptr<FileDevice>> FileDevice::Open(const FileDeviceOptions& options) {
  std::unique_ptr<FileDevice> dev(new FileDevice(options));
  if (!options.inputPath.empty()) {
    auto wav = ReadWavFile(options.inputPath);
    if (!wav.ok()) return platform::WrapPrefix("AGENT_AUDIO_INPUT: ", wav.error());
    if (wav->bitsPerSample != 16 || wav->channels != 1 || wav->sampleRate != kDeviceSampleRate) {
      return platform::NewError("AGENT_AUDIO_INPUT: " + options.inputPath +
                                ": must be 16-bit mono 44100 Hz PCM, found " + std::to_string(wav->bitsPerSample) +
                                "-bit, " + std::to_string(wav->channels) + " channel(s), " +
                                std::to_string(wav->sampleRate) + " Hz");
    }
    dev->input_ = std::move(wav->samples);
  }
  if (!options.outputPath.empty()) {
    if (auto err = dev->output_.Open(options.outputPath, kDeviceSampleRate, kDeviceChannels)) {
      return platform::WrapPrefix("AGENT_AUDIO_OUTPUT: ", err);
    }
    dev->hasOutput_ = true;
  }
  return dev;
}

FileDevice::FileDevice(FileDeviceOptions options) : options_(std::move(options)), room_(atDeviceRate(options_)) {}

FileDevice::~FileDevice() { Stop(); }

platform::Error FileDevice::Start(AudioCallback* callback) {
  if (thread_.joinable()) return platform::NewError("file device already started");
  thread_ = std::thread([this, callback] { run(callback); });
  return platform::Error();
}

platform::Error FileDevice::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (!hasOutput_) return platform::Error();
  hasOutput_ = false;
  if (auto err = output_.Finish()) return platform::WrapPrefix("AGENT_AUDIO_OUTPUT: ", err);
  return platform::Error();
}

void FileDevice::run(AudioCallback* callback) {
  constexpr uint32_t n = kFramesPerPeriod;
  const auto period = std::chrono::nanoseconds(1'000'000'000LL * n / kDeviceSampleRate);
  std::vector<int16_t> in(n), out(n);
  size_t inputPos = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t k = 0;; k++) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_until(lock, start + k * period, [this] { return stopping_; })) return;
    }
    for (uint32_t i = 0; i < n; i++) in[i] = inputPos < input_.size() ? input_[inputPos++] : 0;
    room_.MixInto(in.data(), n);
    std::fill(out.begin(), out.end(), 0);
    callback->OnPeriod(reinterpret_cast<uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(in.data()), n);
    room_.Played(out.data(), n);
    if (hasOutput_) output_.Append(out.data(), n);  // a failure is kept and reported by Stop
  }
}

}  // namespace agent
