// The real agent against stand-ins that misbehave for one turn: each row's service misbehaves in the first
// turn, behaves in the second and misbehaves again in the third, where the agent is told to stop. The agent
// must stay small, say what went wrong, answer the second turn, and end on the signal within 2 s.
//
// The rows run a few at a time, each with its own agent and stand-ins: the file device plays its microphone
// at real time, so one after another they would take minutes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "cmd/agent/wav_file.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/audio_timeline.h"
#include "tests/support/standin_services.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Resident memory and threads of a process, from /proc; 0 when it is gone.
struct ProcSample {
  long rssKiB = 0;
  long threads = 0;
};
ProcSample Sample(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  ProcSample s;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  return s;
}

struct Row {
  const char* service;  // stt, llm, tts
  const char* kind;
  const char* said;    // the start of a console line that says what went wrong (or how a turn went on)
  const char* second;  // the second turn's answer: the first answer that a misbehaving turn did not take
};

struct Outcome {
  std::string failure;  // empty: every check held
  long peakRssKiB = 0;
  long peakThreads = 0;
  double shutdownMs = 0;
  std::string console;
  std::string saidLine;  // the first line `said` starts
};

Outcome Failed(std::string why) {
  Outcome o;
  o.failure = std::move(why);
  return o;
}

// The speech of the three turns, made once and shared by the rows.
struct TurnSpeech {
  std::vector<int16_t> first, second, third;
};

const char* SignalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

Outcome RunRow(const Row& row, const TurnSpeech& speech, int sig) {
  Outcome out;
  char tmpl[] = "/tmp/agent_misbehave_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string svc = row.service, kind = row.kind;
  // Turn 1 misbehaves, turn 2 behaves, turn 3 misbehaves; the services that come before the misbehaving
  // one in a turn behave throughout.
  std::string scenario = "tts_speed: 0\nstt_delay_ms: 20\nllm_delay_ms: 20\n";
  scenario += "misbehave: " + svc + " " + kind + "\nmisbehave: " + svc + " none\nmisbehave: " + svc + " " + kind + "\n";
  scenario +=
      "transcript: primera pregunta\ntranscript: segunda pregunta\ntranscript: tercera pregunta\n"
      "answer: ✓ Primera respuesta.\nanswer: ✓ Segunda respuesta.\nanswer: ✓ Tercera respuesta.\n";
  auto sc = standin::ParseScenario(scenario);
  if (!sc.ok()) return Failed(sc.error().Message());
  auto services = standin::StandinServices::Start(std::move(sc).value(), nullptr);
  if (!services.ok()) return Failed(services.error().Message());

  Timeline t;
  t.Silence(500);
  t.Add(speech.first);
  t.Silence(4500);
  t.Add(speech.second);
  t.Silence(4000);
  t.Add(speech.third);
  t.Silence(8000);
  agent::WavFileWriter w;
  if (w.Open(dir + "/mic.wav", kRate, 1) || w.Append(t.samples.data(), t.samples.size()) || w.Finish()) {
    return Failed("cannot write the microphone file");
  }
  AgentProcess::Env env = {{"PATH", "/usr/bin:/bin"},
                           {"HOME", dir},
                           {"TEMBRIX_API_KEY", "test-tembrix-key"},
                           {"GROQ_API_KEY", "test-groq-key"},
                           {"AGENT_GROQ_URL", (*services)->HttpURL()},
                           {"AGENT_TEMBRIX_URL", (*services)->WsURL()},
                           {"AGENT_AUDIO_INPUT", dir + "/mic.wav"},
                           {"AGENT_AUDIO_OUTPUT", dir + "/speaker.wav"},
                           {"AGENT_LANGUAGE", "es"},
                           {"FIRST_SPEAKER", "user"},
                           {"AGENT_SAVE_AUDIO", "0"},
                           {"AGENT_AEC", "off"},
                           {"AGENT_STT_TIMEOUT", "1"},
                           {"AGENT_LLM_TIMEOUT", "1"},
                           {"AGENT_TTS_TIMEOUT", "1"}};
  AgentProcess agent(dir, env);
  if (!agent.Started()) return Failed("the agent did not start");

  // The agent's memory and threads, read every 50 ms until the run is over.
  std::mutex samplingMu;
  std::condition_variable samplingOver;
  bool sampling = true;  // guarded by samplingMu
  std::thread sampler([&] {
    std::unique_lock<std::mutex> lock(samplingMu);
    do {
      const ProcSample s = Sample(agent.Pid());
      out.peakRssKiB = std::max(out.peakRssKiB, s.rssKiB);
      out.peakThreads = std::max(out.peakThreads, s.threads);
    } while (!samplingOver.wait_for(lock, 50ms, [&] { return !sampling; }));
  });
  auto fail = [&](const std::string& what) {
    if (out.failure.empty()) out.failure = what;
  };

  // The second turn's answer is spoken: the first turn's trouble is over.
  const std::string second = std::string("💬 [AGENT] ") + row.second;
  if (!agent.WaitForLine(second, 25s)) fail("the turn after the misbehaving one was not answered");
  // The third turn misbehaves again; the signal comes while it does.
  if (!(*services)->WaitMisbehaved(2, 20s)) fail("the third turn never reached the misbehaving service");
  const auto signalled = std::chrono::steady_clock::now();
  agent.Signal(sig);
  const int status = agent.Wait(10s);
  out.shutdownMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - signalled).count();
  {
    std::lock_guard<std::mutex> lock(samplingMu);
    sampling = false;
  }
  samplingOver.notify_all();
  sampler.join();
  (*services)->Stop();

  out.console = agent.Stdout();
  if (status != 0) fail("exit status " + std::to_string(status) + "\n" + agent.Stderr());
  if (out.console.find(std::string("Shutting down (signal=") + SignalName(sig) + ")") == std::string::npos) {
    fail("no shutdown line");
  }
  const auto lines = agent.Lines();
  auto starting = [&](const std::string& prefix, std::vector<std::string>::const_iterator from) {
    return std::find_if(from, lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  const auto said = starting(row.said, lines.begin());
  if (said == lines.end()) {
    fail(std::string("no line \"") + row.said + "\"");
  } else {
    out.saidLine = *said;
  }
  // The second answer was spoken.
  if (starting("🔊 [TTS] Speaking", starting(second, lines.begin())) == lines.end()) fail("the second answer was not spoken");
  // No raw control character reaches the terminal from a service's text.
  for (const auto& l : lines) {
    if (std::any_of(l.begin(), l.end(), [](char c) { return c == '\0' || c == '\x01'; })) fail("raw control byte: " + l);
  }
  if (out.failure.empty()) fs::remove_all(dir);
  return out;
}

TEST(MisbehavingServices, EachIsReportedBoundedAndSurvived) {
  // Not a row: a chat stream that stalls after its first event ("llm huge-length") is never reported; the
  // turn shows "Thinking..." until the user speaks again.
  const Row rows[] = {
      {"stt", "silent", "❌ [ERROR] transcription error: no transcript within 1s", "Primera"},
      {"stt", "huge-length", "❌ [ERROR] transcription error: no transcript within 1s", "Primera"},
      // Invalid UTF-8 becomes U+FFFD and a NUL is shown escaped; the turn goes on.
      {"stt", "bad-text", "📝 [TRANSCRIPT] primera\xEF\xBF\xBD\\x00 pregunta", "Segunda"},
      {"llm", "silent", "❌ [ERROR] Streaming LLM error: no reply within 1s", "Primera"},
      {"llm", "bad-text", "💬 [AGENT] \xEF\xBF\xBD\\x00 Primera respuesta.", "Segunda"},
      {"llm", "endless-line", "❌ [ERROR] Streaming LLM error: event stream line longer than 1024 KiB", "Primera"},
      // Spoken sentence by sentence as it comes, the stream held back by the synthesis (so it never reaches
      // the reply's size limit), until the user speaks.
      {"llm", "endless-events", "🔊 [TTS] Speaking", "Primera"},
      {"tts", "silent", "❌ [ERROR] TTS error: no audio within 1s", "Segunda"},
      {"tts", "oversized", "❌ [ERROR] TTS error: failed to read from tembrix: websocket: message too big", "Segunda"},
      {"tts", "tiny-messages", "🔊 [TTS] Speaking", "Segunda"},
      {"tts", "close-mid-message", "❌ [ERROR] TTS error: failed to read from tembrix", "Segunda"},
  };
  TurnSpeech speech;
  for (auto [text, pcm] : {std::pair{"tell me the first thing", &speech.first},
                           std::pair{"and now the second one", &speech.second},
                           std::pair{"and then the third", &speech.third}}) {
    auto s = standin::Speak(text, "en");
    ASSERT_TRUE(s.ok()) << s.error().Message();
    *pcm = *s;
  }

  constexpr size_t kAtOnce = 4;
  std::vector<Outcome> outcomes(std::size(rows));
  for (size_t first = 0; first < std::size(rows); first += kAtOnce) {
    std::vector<std::thread> running;
    for (size_t i = first; i < std::min(first + kAtOnce, std::size(rows)); ++i) {
      running.emplace_back([&, i] { outcomes[i] = RunRow(rows[i], speech, i % 2 ? SIGTERM : SIGINT); });
    }
    for (auto& t : running) t.join();
  }

  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    const Outcome& o = outcomes[i];
    SCOPED_TRACE(std::string(row.service) + " " + row.kind);
    EXPECT_EQ(o.failure, "") << o.console;
    // The agent runs in about 35 MiB and a misbehaving reply adds at most its capped buffers (a 1 MiB line,
    // a 16 MiB body, the playback queue); unbounded ones grew by hundreds of MiB within seconds.
    EXPECT_LT(o.peakRssKiB, 128 * 1024) << o.console;
    EXPECT_LT(o.shutdownMs, 2000) << o.console;
    std::printf("%-4s %-18s peak RSS %6.1f MiB, %3ld threads, shutdown %5.0f ms: %s\n", row.service, row.kind,
                o.peakRssKiB / 1024.0, o.peakThreads, o.shutdownMs, o.saidLine.c_str());
  }
}

}  // namespace
}  // namespace e2e
