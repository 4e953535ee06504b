#include "cmd/agent/file_device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <thread>

namespace agent_test {
namespace {

namespace fs = std::filesystem;
using agent::FileDevice;
using agent::FileDeviceOptions;

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/agent_filedev_XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Writes a WAV file with the given format fields and samples, and an extra chunk before "data".
void writeWav(const std::string& path, int rate, int channels, int bits, const std::vector<int16_t>& samples,
              uint16_t format = 1) {
  std::vector<uint8_t> h = agent::WavHeader(rate, channels, static_cast<uint32_t>(samples.size() * 2));
  h[20] = static_cast<uint8_t>(format);
  h[21] = static_cast<uint8_t>(format >> 8);
  h[34] = static_cast<uint8_t>(bits);
  std::vector<uint8_t> list = {'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0};  // odd size, padded
  h.insert(h.begin() + 36, list.begin(), list.end());
  uint32_t riff = static_cast<uint32_t>(h.size() - 8 + samples.size() * 2);
  for (int i = 0; i < 4; i++) h[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(h.data()), static_cast<std::streamsize>(h.size()));
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * 2));
}

FileDeviceOptions files(std::string input, std::string output) {
  FileDeviceOptions o;
  o.inputPath = std::move(input);
  o.outputPath = std::move(output);
  return o;
}

TEST(FileDeviceSettings, ReadsTheHeadlessVariablesAndTheRoom) {
  struct Room {
    double gain = 0;
    int delay = 30;
    int rt60 = 0;
    double distortion = 0;
    std::optional<double> noise;
    double drift = 0;
  };
  const Room laptop{0.5, 30, 300, 0.1, -60, 0};
  struct Row {
    std::map<std::string, std::string> env;
    bool enabled;
    Room room;
  };
  const Row rows[] = {
      {{}, false, {}},
      {{{"AGENT_AUDIO_OUTPUT", "/x.wav"}}, true, {}},
      {{{"AGENT_AUDIO_INPUT", "/in.wav"}, {"AGENT_AUDIO_ECHO_GAIN", "0.5"}}, true, laptop},
      {{{"AGENT_AUDIO_ECHO_GAIN", "0.8"}, {"AGENT_AUDIO_ECHO_DELAY_MS", "45"}}, false, {0.8, 45, 300, 0.1, -60, 0}},
      {{{"AGENT_AUDIO_ECHO_GAIN", "0"}}, false, {}},
      {{{"AGENT_AUDIO_ECHO_GAIN", ""}, {"AGENT_AUDIO_ECHO_RT60_MS", ""}}, false, {}},
      // Any room variable set, even to 0, is taken as given and leaves the others off.
      {{{"AGENT_AUDIO_ECHO_GAIN", "0.5"}, {"AGENT_AUDIO_ECHO_RT60_MS", "0"}}, false, {0.5, 30, 0, 0, {}, 0}},
      {{{"AGENT_AUDIO_ECHO_GAIN", "0.5"}, {"AGENT_AUDIO_ECHO_DISTORTION", "0"}}, false, {0.5, 30, 0, 0, {}, 0}},
      {{{"AGENT_AUDIO_ECHO_GAIN", "0.5"}, {"AGENT_AUDIO_DRIFT_PPM", "0"}}, false, {0.5, 30, 0, 0, {}, 0}},
      {{{"AGENT_AUDIO_ECHO_GAIN", "0.5"}, {"AGENT_AUDIO_NOISE_DBFS", "-50"}}, false, {0.5, 30, 0, 0, -50, 0}},
      {{{"AGENT_AUDIO_ECHO_GAIN", "0.6"},
        {"AGENT_AUDIO_ECHO_RT60_MS", "600"},
        {"AGENT_AUDIO_ECHO_DISTORTION", "0.25"},
        {"AGENT_AUDIO_NOISE_DBFS", "-45.5"},
        {"AGENT_AUDIO_DRIFT_PPM", "-20"}},
       false,
       {0.6, 30, 600, 0.25, -45.5, -20}},
      // Noise alone, with no echo.
      {{{"AGENT_AUDIO_OUTPUT", "/x.wav"}, {"AGENT_AUDIO_NOISE_DBFS", "-70"}}, true, {0, 30, 0, 0, -70, 0}},
      {{{"AGENT_AUDIO_DRIFT_PPM", "1000"}, {"AGENT_AUDIO_ECHO_RT60_MS", "2000"}}, false, {0, 30, 2000, 0, {}, 1000}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.env));
    auto s = agent::FileDeviceSettingsFromEnv([&](const std::string& name) {
      auto it = row.env.find(name);
      return it == row.env.end() ? std::string() : it->second;
    });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->enabled, row.enabled);
    const FileDeviceOptions& o = s->options;
    EXPECT_EQ(o.sampleRate, 44100);
    EXPECT_DOUBLE_EQ(o.echoGain, row.room.gain);
    EXPECT_EQ(o.echoDelayMs, row.room.delay);
    EXPECT_EQ(o.rt60Ms, row.room.rt60);
    EXPECT_DOUBLE_EQ(o.distortion, row.room.distortion);
    EXPECT_EQ(o.noiseDbfs, row.room.noise);
    EXPECT_DOUBLE_EQ(o.driftPpm, row.room.drift);
  }
}

TEST(FileDeviceSettings, RefusesValuesOutOfRangeNamingTheVariable) {
  const std::pair<const char*, const char*> rows[] = {
      {"AGENT_AUDIO_ECHO_GAIN", "1.5"},        {"AGENT_AUDIO_ECHO_GAIN", "half"},
      {"AGENT_AUDIO_ECHO_GAIN", "0.5x"},       {"AGENT_AUDIO_ECHO_DELAY_MS", "5"},
      {"AGENT_AUDIO_ECHO_RT60_MS", "-1"},      {"AGENT_AUDIO_ECHO_RT60_MS", "2500"},
      {"AGENT_AUDIO_ECHO_DISTORTION", "1.2"},  {"AGENT_AUDIO_ECHO_DISTORTION", "-0.1"},
      {"AGENT_AUDIO_NOISE_DBFS", "3"},         {"AGENT_AUDIO_NOISE_DBFS", "-130"},
      {"AGENT_AUDIO_NOISE_DBFS", "nan"},       {"AGENT_AUDIO_DRIFT_PPM", "1001"},
      {"AGENT_AUDIO_DRIFT_PPM", "fast"},
  };
  for (const auto& [name, value] : rows) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    auto s = agent::FileDeviceSettingsFromEnv([&](const std::string& n) {
      if (n == name) return std::string(value);
      return n == "AGENT_AUDIO_ECHO_GAIN" ? std::string("0.5") : std::string();
    });
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message().rfind(std::string(name) + " must be a number from ", 0), 0u) << s.error().Message();
    EXPECT_NE(s.error().Message().find(std::string("\"") + value + "\""), std::string::npos) << s.error().Message();
  }
}

TEST(FileDevice, RejectsInputThatIsNot16BitMono44100) {
  TempDir dir;
  struct Row {
    const char* name;
    int rate, channels, bits;
    uint16_t format;
    const char* want;
  };
  const Row rows[] = {
      {"stereo", 44100, 2, 16, 1, "2 channel(s)"},
      {"16k", 16000, 1, 16, 1, "16000 Hz"},
      {"8bit", 44100, 1, 8, 1, "8-bit"},
      {"float", 44100, 1, 32, 3, "not integer PCM"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string path = dir.path + "/" + row.name + ".wav";
    writeWav(path, row.rate, row.channels, row.bits, std::vector<int16_t>(100), row.format);
    auto dev = FileDevice::Open(files(path, ""));
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().Message().rfind("AGENT_AUDIO_INPUT: ", 0), 0u) << dev.error().Message();
    EXPECT_NE(dev.error().Message().find(row.want), std::string::npos) << dev.error().Message();
  }
  { std::ofstream(dir.path + "/text.wav") << "hello, not audio"; }
  EXPECT_FALSE(FileDevice::Open(files(dir.path + "/text.wav", "")).ok());
  EXPECT_FALSE(FileDevice::Open(files(dir.path + "/absent.wav", "")).ok());
  EXPECT_FALSE(FileDevice::Open(files("", dir.path + "/no/such/dir/out.wav")).ok());
}

TEST(FileDevice, InputThatIsNoFileOrLiesAboutItselfFailsWithOneLine) {
  TempDir dir;
  const std::string fifo = dir.path + "/fifo.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // no writer: a plain read would wait for ever
  const std::string truncated = dir.path + "/truncated.wav";
  writeWav(truncated, 44100, 1, 16, std::vector<int16_t>(100));
  fs::resize_file(truncated, 30);  // cut inside the fmt chunk
  const std::string lying = dir.path + "/lying.wav";
  {
    std::vector<uint8_t> h = agent::WavHeader(44100, 1, 0);
    h[16] = 0xFF, h[17] = 0xFF, h[18] = 0xFF, h[19] = 0x7F;  // fmt chunk claims 2 GiB
    std::ofstream(lying, std::ios::binary).write(reinterpret_cast<const char*>(h.data()), 44);
  }
  struct Row {
    std::string path, want;
  } rows[] = {
      {dir.path, "AGENT_AUDIO_INPUT: " + dir.path + ": is a directory, not a regular file"},
      {fifo, "AGENT_AUDIO_INPUT: " + fifo + ": is a FIFO, not a regular file"},
      {"/dev/zero", "AGENT_AUDIO_INPUT: /dev/zero: is a character device, not a regular file"},
      {truncated, "AGENT_AUDIO_INPUT: " + truncated + ": malformed fmt chunk"},
      {lying, "AGENT_AUDIO_INPUT: " + lying + ": malformed fmt chunk"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto dev = FileDevice::Open(files(row.path, ""));
    ASSERT_FALSE(dev.ok());
    EXPECT_EQ(dev.error().Message(), row.want);
  }
}

// Records captured periods and plays a recognisable signal: sample value = 1000 + period index.
class Recorder : public agent::AudioCallback {
 public:
  void OnPeriod(uint8_t* output, const uint8_t* input, uint32_t frames) override {
    std::lock_guard<std::mutex> lock(mu);
    const int16_t* in = reinterpret_cast<const int16_t*>(input);
    captured.insert(captured.end(), in, in + frames);
    int16_t* out = reinterpret_cast<int16_t*>(output);
    for (uint32_t i = 0; i < frames; i++) out[i] = static_cast<int16_t>(1000 + periods);
    periods++;
    frameCounts.push_back(frames);
    if (lateAt == periods) std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  int Periods() {
    std::lock_guard<std::mutex> lock(mu);
    return periods;
  }
  std::mutex mu;
  std::vector<int16_t> captured;
  std::vector<uint32_t> frameCounts;
  int periods = 0;
  int lateAt = -1;
};

TEST(FileDevice, CapturesTheFileThenSilenceThroughTheRoomAndWritesWhatWasPlayed) {
  TempDir dir;
  std::vector<int16_t> input(1000);
  for (size_t i = 0; i < input.size(); i++) input[i] = static_cast<int16_t>(i * 7 - 3000);
  writeWav(dir.path + "/in.wav", 44100, 1, 16, input);
  struct Row {
    const char* name;
    double gain;
    int delayMs, rt60Ms;
    double distortion;
    std::optional<double> noiseDbfs;
    double driftPpm;
  };
  const Row rows[] = {
      {"direct path", 0.5, 20, 0, 0, {}, 0},
      {"laptop room", 0.6, 20, 300, 0.1, -60, 0},
      {"one period late, drifting, noisy", 0.9, 10, 600, 0.5, -40, 300},
      {"noise alone", 0, 30, 0, 0, -50, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FileDeviceOptions o = files(dir.path + "/in.wav", dir.path + "/out.wav");
    o.echoGain = row.gain;
    o.echoDelayMs = row.delayMs;
    o.rt60Ms = row.rt60Ms;
    o.distortion = row.distortion;
    o.noiseDbfs = row.noiseDbfs;
    o.driftPpm = row.driftPpm;
    auto dev = FileDevice::Open(o);
    ASSERT_TRUE(dev.ok()) << dev.error().Message();
    Recorder rec;
    ASSERT_FALSE((*dev)->Start(&rec));
    while (rec.Periods() < 12) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE((*dev)->Stop());
    ASSERT_FALSE((*dev)->Stop()) << "Stop is idempotent";

    // The same room offline, in device order: each captured period gets the room before its callback, and
    // what the callback played is fed after it.
    std::lock_guard<std::mutex> lock(rec.mu);
    for (uint32_t n : rec.frameCounts) ASSERT_EQ(n, 441u);
    audio::Room room(o);
    std::vector<int16_t> want(rec.captured.size()), played(441);
    for (size_t k = 0; k < static_cast<size_t>(rec.periods); k++) {
      for (size_t i = 0; i < 441; i++) want[k * 441 + i] = k * 441 + i < input.size() ? input[k * 441 + i] : 0;
      room.MixInto(want.data() + k * 441, 441);
      std::fill(played.begin(), played.end(), static_cast<int16_t>(1000 + k));
      room.Played(played.data(), 441);
    }
    ASSERT_EQ(rec.captured, want);
    if (row.rt60Ms == 0 && !row.noiseDbfs && row.gain > 0) {
      const size_t delay = 882;  // 20 ms
      for (size_t i = 0; i < rec.captured.size(); i++) {
        long expected = i < input.size() ? input[i] : 0;
        if (i >= delay) expected += std::lrint(row.gain * (1000 + static_cast<int>((i - delay) / 441)));
        ASSERT_EQ(rec.captured[i], expected) << "sample " << i;
      }
    }

    auto out = agent::ReadWavFile(dir.path + "/out.wav");
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ(out->sampleRate, 44100);
    ASSERT_EQ(out->samples.size(), rec.periods * 441u) << "the header was completed at Stop";
    for (size_t i = 0; i < out->samples.size(); i++) ASSERT_EQ(out->samples[i], 1000 + static_cast<int>(i / 441));
  }
}

TEST(FileDevice, PacesPeriodsOnAbsoluteDeadlinesAndCatchesUpAfterALateCallback) {
  auto dev = FileDevice::Open(FileDeviceOptions{});
  ASSERT_TRUE(dev.ok());
  Recorder rec;
  rec.lateAt = 3;  // one callback overruns by 150 ms
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE((*dev)->Start(&rec));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_FALSE((*dev)->Stop());
  double elapsedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  int periods = rec.Periods();
  // Relative sleeps would lose the 150 ms (about 45 periods in 600 ms); absolute deadlines catch up.
  EXPECT_GE(periods, static_cast<int>(elapsedMs / 10) - 8) << elapsedMs;
  EXPECT_LE(periods, static_cast<int>(elapsedMs / 10) + 2) << "never ahead of real time";
}

}  // namespace
}  // namespace agent_test
