#include "cmd/agent/file_device.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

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

}  // namespace

platform::Result<FileDeviceSettings> FileDeviceSettingsFromEnv(
    const std::function<std::string(const std::string&)>& getenv) {
  FileDeviceSettings s;
  s.options.inputPath = getenv("AGENT_AUDIO_INPUT");
  s.options.outputPath = getenv("AGENT_AUDIO_OUTPUT");
  s.enabled = !s.options.inputPath.empty() || !s.options.outputPath.empty();
  if (std::string g = getenv("AGENT_AUDIO_ECHO_GAIN"); !g.empty()) {
    auto v = parseNumber("AGENT_AUDIO_ECHO_GAIN", g, 0, 1);
    if (!v.ok()) return v.error();
    s.options.echoGain = *v;
  }
  if (std::string d = getenv("AGENT_AUDIO_ECHO_DELAY_MS"); !d.empty()) {
    auto v = parseNumber("AGENT_AUDIO_ECHO_DELAY_MS", d, 10, 2000);
    if (!v.ok()) return v.error();
    s.options.echoDelayMs = static_cast<int>(std::lround(*v));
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
  // Played samples, kept for the echo path: delay line of `delay` samples. The delay is at least one
  // period, so the samples mixed into a capture period were all played in earlier periods.
  const size_t delay = static_cast<size_t>(options_.echoDelayMs) * kDeviceSampleRate / 1000;
  const bool echo = options_.echoGain > 0;
  std::vector<int16_t> echoLine(echo ? delay : 0, 0);
  size_t echoPos = 0;  // oldest sample of the line: played `delay` samples ago

  std::vector<int16_t> in(n), out(n);
  size_t inputPos = 0;
  const auto start = std::chrono::steady_clock::now();
  for (uint64_t k = 0;; k++) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (cv_.wait_until(lock, start + k * period, [this] { return stopping_; })) return;
    }
    for (uint32_t i = 0; i < n; i++) {
      int32_t s = inputPos < input_.size() ? input_[inputPos++] : 0;
      if (echo) s += static_cast<int32_t>(std::lround(options_.echoGain * echoLine[(echoPos + i) % delay]));
      in[i] = static_cast<int16_t>(std::clamp<int32_t>(s, -32768, 32767));
    }
    std::fill(out.begin(), out.end(), 0);
    callback->OnPeriod(reinterpret_cast<uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(in.data()), n);
    if (echo) {
      for (uint32_t i = 0; i < n; i++) echoLine[(echoPos + i) % delay] = out[i];
      echoPos = (echoPos + n) % delay;
    }
    if (hasOutput_) output_.Append(out.data(), n);  // a failure is kept and reported by Stop
  }
}

}  // namespace agent
