#include "tests/support/soak_run.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "pkg/audio/wav.h"
#include "tests/support/child_process.h"
#include "tests/support/standin_services.h"

namespace soak {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRate = 44100;

SoakSample sampleOf(pid_t pid, double seconds) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  SoakSample s;
  s.seconds = seconds;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  return s;
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int countLines(const std::string& console, const std::string& prefix) {
  int n = 0;
  std::istringstream in(console);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("\r\x1b[K", 0) == 0) line = line.substr(4);
    if (line.rfind("Shutting down", 0) == 0) break;
    n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return n;
}

// The misbehaviours the cycles take in turn. An endless answer is left out: it makes as many syntheses as
// it has time for, which would move the synthesis' misbehaviours to other turns.
struct Misbehaviour {
  const char* service;
  const char* kind;
};
constexpr Misbehaviour kMisbehaviours[] = {
    {"llm", "endless-line"}, {"tts", "oversized"},     {"stt", "silent"},        {"llm", "bad-text"},
    {"tts", "close-mid-message"}, {"stt", "bad-text"}, {"tts", "tiny-messages"}, {"llm", "silent"},
    {"tts", "silent"},       {"stt", "huge-length"},   {"llm", "huge-length"},
};

// One cycle's scenario lines. Each service's misbehaviour queue names every request of the cycle ("none"
// for those that behave), so the misbehaviour meets the cycle's last turn: a plain answer, a tool call and
// its follow-up, an answer cut by a barge-in and the answer to the barge-in, a service error, and the
// misbehaving turn.
std::string cycleScenario(const Misbehaviour& m) {
  const std::string svc = m.service, kind = m.kind;
  const bool badText = kind == "bad-text";
  std::string s;
  auto requests = [&](const std::string& service, int behaving, bool lastTurnAsks) {
    for (int i = 0; i < behaving; ++i) s += "misbehave: " + service + " none\n";
    if (svc == service) {
      s += "misbehave: " + service + " " + kind + "\n";
    } else if (lastTurnAsks) {
      s += "misbehave: " + service + " none\n";
    }
  };
  // Does the last turn reach the model, and the synthesis?
  const bool reachesModel = svc != "stt" || badText;
  const bool reachesSynthesis = svc == "tts" || badText;
  requests("stt", 5, true);
  requests("llm", 6, reachesModel);
  requests("tts", 5, reachesSynthesis);
  s += "transcript: qué tiempo hace\nanswer: ✓ Hace buen tiempo hoy.\n";
  s += "transcript: qué hora es\nanswer: ✓ Un momento. | tool get_time {}\nanswer: ✓ Son las diez en punto.\n";
  s += "transcript: cuéntame una historia\n"
       "answer: ✓ Había una vez un pueblo pequeño junto al mar donde todos los vecinos salían cada mañana a "
       "pescar y volvían por la tarde con las redes llenas de peces de todos los colores\n";
  s += "transcript: para por favor\nanswer: ✓ De acuerdo.\n";
  s += "transcript: cuéntame un chiste\nerror: 503 {\"error\":{\"message\":\"model overloaded\"}}\n";
  if (svc != "stt" || badText) s += "transcript: y ahora qué\n";
  if (reachesModel && (svc != "llm" || badText)) s += "answer: ✓ Esto es todo.\n";
  return s;
}

struct CycleSpeech {
  std::vector<int16_t> weather, time, story, stop, joke, now;
};

void appendSilence(std::vector<int16_t>& t, int ms) { t.resize(t.size() + static_cast<size_t>(kRate) * ms / 1000, 0); }
void append(std::vector<int16_t>& t, const std::vector<int16_t>& pcm) { t.insert(t.end(), pcm.begin(), pcm.end()); }

// One cycle of the microphone: six utterances, each followed by the time its turn needs.
void appendCycle(std::vector<int16_t>& t, const CycleSpeech& sp) {
  append(t, sp.weather);
  appendSilence(t, 3500);
  append(t, sp.time);
  appendSilence(t, 4500);
  append(t, sp.story);
  appendSilence(t, 1800);  // the agent is telling its story when the user cuts in
  append(t, sp.stop);
  appendSilence(t, 3000);
  append(t, sp.joke);
  appendSilence(t, 2500);
  append(t, sp.now);
  appendSilence(t, 4000);
}

// Least-squares slope of RSS against time, in KiB a minute.
double slope(const std::vector<SoakSample>& s) {
  if (s.size() < 2) return 0;
  double mt = 0, mr = 0;
  for (const auto& x : s) {
    mt += x.seconds;
    mr += static_cast<double>(x.rssKiB);
  }
  mt /= static_cast<double>(s.size());
  mr /= static_cast<double>(s.size());
  double num = 0, den = 0;
  for (const auto& x : s) {
    num += (x.seconds - mt) * (static_cast<double>(x.rssKiB) - mr);
    den += (x.seconds - mt) * (x.seconds - mt);
  }
  return den > 0 ? num / den * 60 : 0;
}

}  // namespace

std::string SoakReport::Text() const {
  char buf[1024];
  std::string out;
  std::snprintf(buf, sizeof buf,
                "soak: %.0f s, %d turns (%d answers, %d tool calls, %d barge-ins, %d error lines)\n", seconds, turns,
                answers, toolCalls, bargeIns, errors);
  out += buf;
  for (const auto& [name, s] : {std::pair{"start", start}, std::pair{"middle", middle}, std::pair{"end", end}}) {
    std::snprintf(buf, sizeof buf, "soak: %-6s at %6.0f s: RSS %8.1f MiB, %3ld threads\n", name, s.seconds,
                  s.rssKiB / 1024.0, s.threads);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "soak: RSS over the last half: %+.1f KiB/min; threads at most %ld in the first half\n",
                slopeKiBPerMin, maxThreadsFirstHalf);
  out += buf;
  out += std::string("soak: ") + (flat ? "PASS" : "FAIL") + ": " + verdict + "\n";
  return out;
}

platform::Result<SoakReport> RunSoak(const SoakOptions& o) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(o.dir, ec);
  if (ec) return platform::NewError("cannot create " + o.dir + ": " + ec.message());

  CycleSpeech sp;
  for (auto [text, pcm] : {std::pair{"what is the weather like", &sp.weather}, std::pair{"what time is it", &sp.time},
                           std::pair{"tell me a long story", &sp.story}, std::pair{"stop please", &sp.stop},
                           std::pair{"tell me a joke", &sp.joke}, std::pair{"and now what", &sp.now}}) {
    auto s = standin::Speak(text, "en");
    if (!s.ok()) return s.error();
    *pcm = std::move(s).value();
  }
  std::vector<int16_t> mic;
  appendSilence(mic, 1000);
  std::string scenario = "tts_speed: 0\nstt_delay_ms: 20\nllm_delay_ms: 20\n";
  const size_t kinds = o.misbehaviours > 0 ? std::min<size_t>(static_cast<size_t>(o.misbehaviours), std::size(kMisbehaviours))
                                           : std::size(kMisbehaviours);
  for (size_t c = 0; static_cast<double>(mic.size()) / kRate < o.seconds; ++c) {
    scenario += cycleScenario(kMisbehaviours[c % kinds]);
    appendCycle(mic, sp);
  }
  {
    audio::Bytes pcm(2 * mic.size());
    for (size_t i = 0; i < mic.size(); ++i) {
      const auto v = static_cast<uint16_t>(mic[i]);
      pcm[2 * i] = static_cast<uint8_t>(v & 0xff);
      pcm[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    const audio::Bytes file = audio::NewWavBuffer(pcm, kRate);
    std::ofstream out(o.dir + "/microphone.wav", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    if (!out) return platform::NewError("cannot write " + o.dir + "/microphone.wav");
  }
  std::ofstream(o.dir + "/scenario.txt") << scenario;

  auto sc = standin::ParseScenario(scenario);
  if (!sc.ok()) return sc.error();
  std::mutex logMu;
  std::ofstream standinLog(o.dir + "/standin.log");
  auto services = standin::StandinServices::Start(std::move(sc).value(), [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(logMu);
    standinLog << line << "\n";
  });
  if (!services.ok()) return services.error();

  testsupport::ChildOptions launch;
  launch.argv = {o.agentBinary};
  launch.env = std::vector<std::string>{
      "PATH=/usr/bin:/bin", "HOME=" + o.dir, "TEMBRIX_API_KEY=soak-not-a-key", "GROQ_API_KEY=soak-not-a-key",
      "AGENT_GROQ_URL=" + (*services)->HttpURL(), "AGENT_TEMBRIX_URL=" + (*services)->WsURL(),
      "AGENT_AUDIO_INPUT=" + o.dir + "/microphone.wav", "AGENT_AUDIO_OUTPUT=" + o.dir + "/speaker.wav",
      "AGENT_LANGUAGE=es", "FIRST_SPEAKER=user", "AGENT_SAVE_AUDIO=0", "AGENT_STT_TIMEOUT=1",
      "AGENT_LLM_TIMEOUT=1", "AGENT_TTS_TIMEOUT=1",
      // The misbehaving services send messages up to the readers' 1 MiB limits. By default glibc raises its
      // mmap threshold to the size of the largest block freed, so after the first such message the next ones
      // come from whichever thread's arena served them and stay in its pages after they are freed: steps of a
      // few MiB, late in the run on a loaded machine, that hold no live object. A fixed threshold keeps large
      // blocks mapped and returns them when freed, so the RSS follows what the agent holds.
      "MALLOC_MMAP_THRESHOLD_=131072"};
  launch.dir = o.dir;
  launch.stdoutPath = o.dir + "/console.txt";
  launch.stderrPath = o.dir + "/agent.err";
  auto agent = testsupport::ChildProcess::Start(launch);
  if (!agent.ok()) return agent.error();

  SoakReport r;
  const auto started = Clock::now();
  const double runFor = static_cast<double>(mic.size()) / kRate;
  std::ofstream csv(o.dir + "/samples.csv");
  csv << "seconds,rss_kib,threads\n";
  for (int tick = 1;; ++tick) {
    std::this_thread::sleep_until(started + std::chrono::seconds(tick));
    const double t = std::chrono::duration<double>(Clock::now() - started).count();
    if ((*agent)->Poll()) break;
    const SoakSample s = sampleOf((*agent)->Pid(), t);
    if (s.rssKiB > 0) {
      r.samples.push_back(s);
      csv << s.seconds << "," << s.rssKiB << "," << s.threads << "\n" << std::flush;
    }
    if (t >= runFor) break;
  }
  (*agent)->Signal(SIGINT);
  const auto status = (*agent)->Wait(std::chrono::seconds(10));
  r.exitedCleanly = status && *status == 0;
  (*agent)->WaitOrKill(std::chrono::seconds(0));
  (*services)->Stop();
  r.seconds = std::chrono::duration<double>(Clock::now() - started).count();

  const std::string console = readAll(o.dir + "/console.txt");
  r.turns = countLines(console, "📝 [TRANSCRIPT]");
  r.answers = countLines(console, "💬 [AGENT]");
  r.bargeIns = countLines(console, "🛑 [INTERRUPTED]");
  r.errors = countLines(console, "❌ [ERROR]");
  r.toolCalls = countLines(console, "🛠️ [TOOL]");
  if (r.samples.size() < 10) {
    r.verdict = "too few samples (" + std::to_string(r.samples.size()) + "): the agent ended early; see " + o.dir;
    return r;
  }
  const size_t half = r.samples.size() / 2;
  r.start = r.samples.front();
  r.middle = r.samples[half];
  r.end = r.samples.back();
  const std::vector<SoakSample> lastHalf(r.samples.begin() + static_cast<std::ptrdiff_t>(half), r.samples.end());
  r.slopeKiBPerMin = slope(lastHalf);
  for (size_t i = 0; i < half; ++i) r.maxThreadsFirstHalf = std::max(r.maxThreadsFirstHalf, r.samples[i].threads);
  long maxThreadsLastHalf = 0;
  for (const auto& s : lastHalf) maxThreadsLastHalf = std::max(maxThreadsLastHalf, s.threads);

  char buf[256];
  if (!r.exitedCleanly) {
    r.verdict = "the agent did not end cleanly on SIGINT";
  } else if (r.slopeKiBPerMin > o.maxSlopeKiBPerMin) {
    std::snprintf(buf, sizeof buf, "RSS grew %.0f KiB/min over the last half (bound %.0f)", r.slopeKiBPerMin,
                  o.maxSlopeKiBPerMin);
    r.verdict = buf;
  } else if (maxThreadsLastHalf > r.maxThreadsFirstHalf + o.maxExtraThreads) {
    r.verdict = "threads grew from at most " + std::to_string(r.maxThreadsFirstHalf) + " in the first half to " +
                std::to_string(maxThreadsLastHalf);
  } else {
    r.flat = true;
    std::snprintf(buf, sizeof buf, "flat: %+.0f KiB/min over the last half (bound %.0f), threads within %ld of the first half's most",
                  r.slopeKiBPerMin, o.maxSlopeKiBPerMin, o.maxExtraThreads);
    r.verdict = buf;
  }
  return r;
}

}  // namespace soak
