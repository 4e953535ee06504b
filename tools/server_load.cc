// server_load: how many conversations one voice server process holds on this machine.
//
//   build/server_load [--max N] [--turns K]
//
// Starts the stand-in services in this process and the real server program (beside this one) as a child
// pointed at them, then runs rounds of N simultaneous conversations (N = 1, 2, 4, 6, 8, 12, 16, ... up to
// --max, 32 by default): each client speaks a question made with espeak-ng at real-time pace, waits for the
// reply's audio, reports it as played, and does so K times (3 by default; the single conversation that is
// the reference, 4K times). Per round it prints the 95th
// percentile of the response gap the clients saw (end of their speech to the reply's first audio), the
// server's own figure (its LATENCY messages), the server's CPU per conversation (share of one core) and
// its resident memory per conversation; it stops after the first round whose p95 passes 1.2 times the
// single conversation's, and names the largest N that stayed within it.
//
// The stand-ins (espeak-ng for every reply) run on the same machine and take their share of it: the
// figures are for this machine with its services simulated, not for a server with real services.
// Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model, and GCC warns about it
// under -fsanitize=thread (at the header that defines it, hence before every include).
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/websocket.h"
#include "tests/support/child_process.h"
#include "tests/support/espeak_speech.h"
#include "tests/support/standin_services.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRate = 16000;

int freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// utime + stime of a process, seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double rssMiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

struct Result {
  std::vector<double> clientGapsMs, serverGapsMs;
  int failures = 0;
};

// One conversation of `turns` questions; gaps appended to `out` under `mu`.
void converse(platform::WebSocketClient& ws, int port, const std::vector<int16_t>& question, int turns,
              std::mutex& mu, Result& out) {
  auto conn = ws.Dial(platform::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/ws");
  if (!conn.ok()) {
    std::lock_guard<std::mutex> lock(mu);
    out.failures++;
    return;
  }
  auto c = std::move(conn).value();
  std::atomic<int64_t> speechEndNs{0};  // 0: not waiting for a reply
  std::atomic<size_t> received{0};
  std::vector<double> gaps, serverGaps;
  std::thread reader([&] {
    for (;;) {
      auto m = c->Read(platform::Background());
      if (!m.ok()) return;
      if (m->binary) {
        received += m->data.size() / 2;
        const int64_t end = speechEndNs.exchange(0);
        if (end != 0) {
          gaps.push_back(static_cast<double>(Clock::now().time_since_epoch().count() - end) / 1e6);
        }
      } else {
        auto j = nlohmann::json::parse(m->Text(), nullptr, false);
        if (j.is_object() && j.value("type", "") == "LATENCY") {
          serverGaps.push_back(j["data"].value("response_gap_ms", 0));
        }
      }
    }
  });
  c->WriteText(platform::Background(),
               nlohmann::json{{"type", "start"}, {"sampleRate", kRate}, {"language", "en"}, {"firstSpeaker", "user"}}
                   .dump());
  const size_t frame = kRate / 50;
  std::vector<int16_t> silence(frame, 0);
  size_t reported = 0;
  auto next = Clock::now();
  auto sendFrame = [&](const int16_t* s, size_t n, size_t i) {
    c->WriteBinary(platform::Background(), std::string_view(reinterpret_cast<const char*>(s), 2 * n));
    if (i % 5 == 4) {  // what a player would report: everything received, played in real time
      const size_t audio = std::min(received.load() - reported, 5 * frame);
      reported += audio;
      c->WriteText(platform::Background(), nlohmann::json{{"type", "played"}, {"generation", 0}, {"audio", audio},
                                                          {"silence", 5 * frame - audio}}
                                               .dump());
    }
    next += 20ms;
    std::this_thread::sleep_until(next);
  };
  size_t i = 0;
  for (int t = 0; t < turns; ++t) {
    for (size_t off = 0; off < question.size(); off += frame) {
      sendFrame(question.data() + off, std::min(frame, question.size() - off), i++);
    }
    speechEndNs = Clock::now().time_since_epoch().count();
    for (int k = 0; k < 200; ++k) sendFrame(silence.data(), frame, i++);  // 4 s for the reply
  }
  c->Close(platform::Background());
  reader.join();
  std::lock_guard<std::mutex> lock(mu);
  out.clientGapsMs.insert(out.clientGapsMs.end(), gaps.begin(), gaps.end());
  out.serverGapsMs.insert(out.serverGapsMs.end(), serverGaps.begin(), serverGaps.end());
  if (static_cast<int>(gaps.size()) < turns) out.failures += turns - static_cast<int>(gaps.size());
}

}  // namespace

int main(int argc, char** argv) {
  int maxN = 32, turns = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--max") maxN = std::atoi(argv[i + 1]);
    if (a == "--turns") turns = std::atoi(argv[i + 1]);
  }
  signal(SIGPIPE, SIG_IGN);
  std::string scenario;
  for (int i = 0; i < 4000; ++i) scenario += "transcript: what time is it\nanswer: It is ten.\n";
  auto sc = standin::ParseScenario(scenario);
  auto services = standin::StandinServices::Start(std::move(sc).value(), nullptr);
  if (!services.ok()) {
    std::fprintf(stderr, "server_load: stand-ins: %s\n", services.error().Message().c_str());
    return 1;
  }
  auto speech = testaudio::EspeakSpeech("what time is it", "en", kRate);
  if (!speech.ok()) {
    std::fprintf(stderr, "server_load: %s\n", speech.error().Message().c_str());
    return 1;
  }
  std::vector<int16_t> question(kRate * 3 / 10, 0);
  question.insert(question.end(), speech->begin(), speech->end());

  const int port = freePort();
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string binary = std::string(self, n > 0 ? static_cast<size_t>(n) : 0);
  binary = binary.substr(0, binary.rfind('/')) + "/server";
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TEMBRIX_API_KEY=load", "GROQ_API_KEY=load",
                                  "AGENT_GROQ_URL=" + (*services)->HttpURL(), "AGENT_TEMBRIX_URL=" + (*services)->WsURL(),
                                  "AGENT_SERVER_ADDR=127.0.0.1:" + std::to_string(port),
                                  "AGENT_SERVER_MAX_CONVERSATIONS=1000", "AGENT_SAVE_AUDIO=0"};
  auto server = testsupport::ChildProcess::Start({{binary}, env, "", "", ""});
  if (!server.ok()) {
    std::fprintf(stderr, "server_load: %s\n", server.error().Message().c_str());
    return 1;
  }
  const pid_t pid = (*server)->Pid();
  platform::WebSocketClient ws;
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    std::this_thread::sleep_for(100ms);
    auto probe = ws.Dial(platform::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/ws");
    if (probe.ok()) {
      (*probe)->Drop();
      up = true;
    }
  }
  if (!up) {
    std::fprintf(stderr, "server_load: the server did not start\n");
    return 1;
  }

  std::printf("%5s %14s %14s %8s %16s %16s %8s\n", "N", "p95 gap (ms)", "x single", "server", "CPU/conv (core)",
              "RSS/conv (MiB)", "missed");
  double baseline = 0;
  int best = 0;
  for (int conversations : {1, 2, 4, 6, 8, 12, 16, 24, 32, 48, 64}) {
    if (conversations > maxN) break;
    std::this_thread::sleep_for(1s);  // the previous round's conversations are gone
    const double rssBefore = rssMiB(pid), cpuBefore = cpuSeconds(pid);
    const auto start = Clock::now();
    Result r;
    std::mutex mu;
    std::atomic<bool> running{true};
    double rssPeak = rssBefore;
    std::thread sampler([&] {
      while (running) {
        rssPeak = std::max(rssPeak, rssMiB(pid));
        std::this_thread::sleep_for(200ms);
      }
    });
    std::vector<std::thread> clients;
    for (int c = 0; c < conversations; ++c) {
      // The single conversation is the reference: more turns, so its p95 is not one unlucky turn.
      const int k = conversations == 1 ? 4 * turns : turns;
      clients.emplace_back([&, k] { converse(ws, port, question, k, mu, r); });
      std::this_thread::sleep_for(std::chrono::milliseconds(4000 / conversations));  // spread the turns
    }
    for (auto& t : clients) t.join();
    running = false;
    sampler.join();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = (cpuSeconds(pid) - cpuBefore) / wall / conversations;
    const double rss = (rssPeak - rssBefore) / conversations;
    const double p95 = percentile(r.clientGapsMs, 0.95);
    if (conversations == 1) baseline = p95;
    const double ratio = baseline > 0 ? p95 / baseline : 0;
    std::printf("%5d %14.0f %14.2f %8.0f %16.3f %16.1f %8d\n", conversations, p95, ratio,
                percentile(r.serverGapsMs, 0.95), cpu, rss, r.failures);
    std::fflush(stdout);
    if (ratio > 1.2 || r.failures > 0) break;
    best = conversations;
  }
  std::printf("Largest N whose p95 response gap stays within 1.2x the single conversation's: %d\n", best);
  (*server)->Signal(SIGTERM);
  (*server)->WaitOrKill(10s);
  (*services)->Stop();
  return 0;
}
