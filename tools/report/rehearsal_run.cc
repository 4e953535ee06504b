#include "tools/report/rehearsal_run.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <thread>

#include "pkg/audio/wav.h"
#include "tools/report/audio_spans.h"
#include "tests/support/child_process.h"
#include "tools/report/rehearsal_logs.h"

namespace report {

using testsupport::ChildProcess;
namespace {

using Clock = std::chrono::steady_clock;

platform::Error makeDir(const std::string& dir) {
  std::string path;
  for (size_t i = 0; i <= dir.size(); i++) {
    if (i < dir.size() && dir[i] != '/') continue;
    path = dir.substr(0, i);
    if (path.empty()) continue;
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return platform::NewError("cannot create " + path + ": " + std::strerror(errno));
    }
  }
  return platform::Error();
}

// Settings a child needs from the rehearsal's own environment; nothing else is passed on, so no real key or
// service setting of the person's shell reaches the agent.
std::vector<std::string> baseEnv() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "TZ", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  env.push_back("LANG=C.UTF-8");
  return env;
}

// The stand-ins print their settings ("AGENT_GROQ_URL=...") once they listen.
platform::Result<std::map<std::string, std::string>> waitForSettings(ChildProcess& standin, const std::string& out,
                                                                     const std::string& log) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::map<std::string, std::string> settings;
    std::string text = ReadFileText(out);
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) break;
      std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      if (size_t eq = line.find('='); eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (settings.count("AGENT_GROQ_URL") && settings.count("AGENT_OPENAI_URL") && settings.count("AGENT_TEMBRIX_URL")) {
      return settings;
    }
    if (standin.Poll()) return platform::NewError("the stand-ins ended at start-up: " + ReadFileText(log));
    if (Clock::now() > deadline) return platform::NewError("the stand-ins did not start within 20 s");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The speaker file while the agent writes it: how much it holds, and whether its newest part is silent.
struct SpeakerTail {
  double seconds = 0;      // audio written so far
  bool quiet = false;      // the newest `window` seconds hold no audible sample
  double lastAudible = -1; // where the newest audible sample in that window is, in seconds
};

SpeakerTail readTail(const std::string& path, double window) {
  SpeakerTail t;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return t;
  const std::streamoff size = in.tellg();
  if (size <= 44) return t;
  t.seconds = static_cast<double>(size - 44) / (2.0 * kRate);
  const std::streamoff want = static_cast<std::streamoff>(window * kRate) * 2;
  if (size < 44 + want) return t;
  std::vector<int16_t> tail(static_cast<size_t>(want / 2));
  const std::streamoff from = (size - 44 - want) & ~std::streamoff(1);
  in.seekg(44 + from);
  in.read(reinterpret_cast<char*>(tail.data()), want);
  if (!in) return t;
  auto runs = AudibleRuns(tail);
  t.quiet = runs.empty();
  if (!runs.empty()) t.lastAudible = static_cast<double>(from / 2 + static_cast<std::streamoff>(runs.back().end)) / kRate;
  return t;
}

// Stamps the agent's console lines as they appear with the device time of that moment: the length of the
// speaker file, which the device extends every 10 ms period (in stdio blocks of some 46 ms). A line is
// seen at most one poll after the agent printed it, and the agent prints as it handles each event.
class ConsoleStamper {
 public:
  ConsoleStamper(std::string consolePath, std::string speakerPath)
      : consolePath_(std::move(consolePath)), speakerPath_(std::move(speakerPath)) {}

  void Poll() {
    std::ifstream in(consolePath_, std::ios::binary);
    if (!in) return;
    in.seekg(static_cast<std::streamoff>(offset_));
    std::string fresh((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (fresh.empty()) return;
    offset_ += fresh.size();
    partial_ += fresh;
    const double sec = speakerSeconds();
    const std::string erase = "\r\x1b[K";
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      std::string line = partial_.substr(0, nl);
      partial_.erase(0, nl + 1);
      if (line.rfind(erase, 0) == 0) line.erase(0, erase.size());
      if (!line.empty()) lines_.push_back({sec, std::move(line)});
    }
  }

  std::vector<TimedLine> Lines() const { return lines_; }

 private:
  double speakerSeconds() const {
    struct stat st {};
    if (stat(speakerPath_.c_str(), &st) != 0 || st.st_size <= 44) return 0;
    return static_cast<double>(st.st_size - 44) / (2.0 * kRate);
  }

  const std::string consolePath_, speakerPath_;
  size_t offset_ = 0;
  std::string partial_;
  std::vector<TimedLine> lines_;
};

std::vector<int16_t> mix(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  std::vector<int16_t> out(std::max(a.size(), b.size()));
  for (size_t i = 0; i < out.size(); i++) {
    int v = (i < a.size() ? a[i] : 0) + (i < b.size() ? b[i] : 0);
    out[i] = static_cast<int16_t>(std::clamp(v, -32768, 32767));
  }
  return out;
}

}  // namespace

platform::Error WriteWav(const std::string& path, const std::vector<int16_t>& samples) {
  audio::Bytes pcm(samples.size() * 2);
  std::memcpy(pcm.data(), samples.data(), pcm.size());  // little-endian host
  audio::Bytes file = audio::NewWavBuffer(pcm, kRate);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  out.close();
  if (!out) return platform::NewError("cannot write " + path);
  return platform::Error();
}

platform::Result<std::vector<int16_t>> ReadWav(const std::string& path) {
  auto wav = audio::ReadWavFile(path);
  if (!wav.ok()) return wav.error();
  if (wav->SampleRate != kRate) return platform::NewError(path + ": not 44100 Hz");
  std::vector<int16_t> samples(wav->PCM.size() / 2);
  std::memcpy(samples.data(), wav->PCM.data(), samples.size() * 2);
  return samples;
}

platform::Result<RunResult> Rehearse(const RunSetup& setup) {
  if (auto err = makeDir(setup.dir)) return err;
  const std::string dir = setup.dir;
  const std::string scenarioPath = dir + "/scenario.txt", micPath = dir + "/microphone.wav",
                    speakerPath = dir + "/speaker.wav", consolePath = dir + "/console.txt",
                    agentErrPath = dir + "/agent.err", standinLog = dir + "/standin.log",
                    standinOut = dir + "/standin.out";
  {
    std::ofstream sc(scenarioPath, std::ios::trunc);
    sc << setup.scenario;
    if (!sc) return platform::NewError("cannot write " + scenarioPath);
  }
  std::remove(micPath.c_str());
  if (!setup.microphone.empty()) {
    if (auto err = WriteWav(micPath, setup.microphone)) return err;
  }

  auto standin = ChildProcess::Start(
      {{setup.binDir + "/standin", scenarioPath}, baseEnv(), dir, standinOut, standinLog});
  if (!standin.ok()) return standin.error();
  auto settings = waitForSettings(**standin, standinOut, standinLog);
  if (!settings.ok()) return settings.error();

  std::vector<std::string> env = baseEnv();
  for (const auto& [k, v] : *settings) env.push_back(k + "=" + v);
  // Keys the stand-ins accept as they are: no real key is needed, or ever sent anywhere.
  env.push_back("GROQ_API_KEY=rehearsal-not-a-key");
  env.push_back("TEMBRIX_API_KEY=rehearsal-not-a-key");
  env.push_back("AGENT_LANGUAGE=es");
  env.push_back("AGENT_AUDIO_OUTPUT=" + speakerPath);
  if (!setup.microphone.empty()) env.push_back("AGENT_AUDIO_INPUT=" + micPath);
  for (auto& e : RoomEnvironment(setup.room, setup.aec)) env.push_back(std::move(e));
  env.insert(env.end(), setup.env.begin(), setup.env.end());

  const auto start = Clock::now();
  auto agent = ChildProcess::Start({{setup.binDir + "/agent"}, env, dir, consolePath, agentErrPath});
  if (!agent.ok()) return agent.error();

  RunResult result;
  ConsoleStamper stamper(consolePath, speakerPath);
  bool heardSince = false;
  double repliesAt = -1;  // speaker time when the console had shown every expected reply
  std::optional<std::pair<Clock::time_point, double>> anchor;  // wall clock and device time, at first audio
  for (int poll = 0;; poll++) {
    // Console lines are stamped every 20 ms; the speaker's tail, a read of seconds of audio, every 100 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stamper.Poll();
    if (poll % 5 != 4) continue;
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - start).count();
    if (auto status = (*agent)->Poll()) {
      return platform::NewError("the agent ended on its own (status " + std::to_string(*status) +
                                "): " + ReadFileText(agentErrPath));
    }
    if (elapsed > setup.timeoutSeconds) {
      result.timedOut = true;
      break;
    }
    const SpeakerTail tail = readTail(speakerPath, setup.quietSeconds);
    if (tail.seconds > 0) {
      if (!anchor) anchor = {now, tail.seconds};
      double wall = std::chrono::duration<double>(now - anchor->first).count();
      result.worstDeviceLagMs = std::max(result.worstDeviceLagMs, 1000 * (wall - (tail.seconds - anchor->second)));
    }
    if (repliesAt < 0 && ReadConsole(ReadFileText(consolePath)).replies >= setup.expectedReplies) {
      repliesAt = tail.seconds;
    }
    // Done once the last reply has been heard and has ended. Its audio follows its console line only after
    // synthesis has begun, so neither the silence right after the line nor earlier audio counts.
    if (repliesAt >= 0 && tail.lastAudible > repliesAt) heardSince = true;
    if (elapsed >= setup.minSeconds && heardSince && tail.quiet) break;
  }
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();

  (*agent)->Signal(SIGINT);
  auto agentStatus = (*agent)->Wait(std::chrono::seconds(20));
  (*standin)->Signal(SIGINT);
  (*standin)->Wait(std::chrono::seconds(10));
  stamper.Poll();
  result.timedConsole = stamper.Lines();
  {
    std::ofstream times(dir + "/console-times.txt", std::ios::trunc);
    char sec[32];
    for (const TimedLine& l : result.timedConsole) {
      std::snprintf(sec, sizeof sec, "%8.3f ", l.sec);
      times << sec << l.text << "\n";
    }
  }
  result.console = ReadFileText(consolePath);
  result.standinLog = ReadFileText(standinLog);
  result.agentErr = ReadFileText(agentErrPath);
  if (!agentStatus) return platform::NewError("the agent did not shut down within 20 s of SIGINT");
  if (*agentStatus != 0) {
    return platform::NewError("the agent exited with status " + std::to_string(*agentStatus) + ": " + result.agentErr);
  }
  auto speaker = ReadWav(speakerPath);
  if (!speaker.ok()) return speaker.error();
  result.speaker = std::move(speaker).value();
  if (auto err = WriteWav(dir + "/conversation.wav", mix(setup.microphone, result.speaker))) return err;
  return result;
}

}  // namespace report
