// server_load: how many conversations one voice server process holds on this machine, and how it stands
// up to hostile clients.
//
//   build/server_load [--max N] [--turns K]
//   build/server_load --compare REFERENCE_SERVER [--n N] [--rounds R] [--turns K]
//   build/server_load --hostile
//   build/server_load --telephony [--max N] [--turns K]
//
// Starts the stand-in services in this process and the real server program (beside this one) as a child
// pointed at them. By default it runs rounds of N simultaneous conversations (N = 1, 2, 4, 6, 8, 12, 16,
// ... up to --max, 32 by default): each client speaks a question made with espeak-ng at real-time pace,
// waits for the reply's audio, reports it as played, and does so K times (3 by default; the single
// conversation that is the reference, 4K times). Per round it prints the 95th
// percentile of the response gap the clients saw (end of their speech to the reply's first audio), the
// server's own figure (its LATENCY messages), the server's CPU per conversation (share of one core) and
// its resident memory per conversation; it stops after the first round whose p95 passes 1.2 times the
// single conversation's, and names the largest N that stayed within it.
//
// --compare runs rounds of N (32 by default) conversations against REFERENCE_SERVER and this build's
// server in turn, R times each (3 by default), and prints each one's p95 gap and CPU, and the ratios of
// their median rounds.
//
// --telephony runs the rounds with phone calls instead: each client is Twilio's side of a call on the
// server's /telephony/twilio (signed, "connected" and "start", the question as 20 ms μ-law "media" at 8 kHz,
// every "mark" answered once the audio before it would have played, the queue dropped on "clear"); the gap
// is from the end of the question to the first "media" of the answer, as the caller hears it.
//
// --hostile measures the two hostile clients' effects: one sending speech at 20 times real time (how much
// audio it got in before it was closed, and the server's memory before, at the peak and after), and 32
// connections that never start (how long a real client then waits to get in, retrying every 200 ms).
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
#include <cmath>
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

#include "cmd/server/telephony_protocol.h"
#include "pkg/audio/mulaw.h"
#include "pkg/platform/websocket.h"
#include "tests/support/child_process.h"
#include "tests/support/espeak_speech.h"
#include "tests/support/standin_services.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRate = 16000;
constexpr int kLoadLineRate = 8000;
constexpr char kLoadTwilioToken[] = "server-load-twilio-token";
constexpr char kLoadStreamSid[] = "MZ00000000000000000000000000000001";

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

// One phone call of `turns` questions (8 kHz), as Twilio's side of the media stream; gaps appended to `out`.
void call(platform::WebSocketClient& ws, int port, const std::vector<int16_t>& question, int turns, std::mutex& mu,
          Result& out) {
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/telephony/twilio";
  auto conn = ws.Dial(platform::Background(), url,
                      {{"X-Twilio-Signature", voiceserver::TwilioSignature(kLoadTwilioToken, url, {})}});
  if (!conn.ok()) {
    std::lock_guard<std::mutex> lock(mu);
    out.failures++;
    return;
  }
  auto c = std::move(conn).value();
  std::atomic<int64_t> speechEndNs{0};
  std::vector<double> gaps;
  // The marks to answer, each when the audio before it has played; guarded by marksMu.
  std::mutex marksMu;
  std::vector<std::pair<Clock::time_point, std::string>> marks;
  Clock::time_point playEnd = Clock::now();
  std::thread reader([&] {
    for (;;) {
      auto m = c->Read(platform::Background());
      if (!m.ok()) return;
      auto j = nlohmann::json::parse(m->Text(), nullptr, false);
      if (!j.is_object()) continue;
      const std::string event = j.value("event", "");
      std::lock_guard<std::mutex> lock(marksMu);
      if (event == "media") {
        const int64_t end = speechEndNs.exchange(0);
        if (end != 0) gaps.push_back(static_cast<double>(Clock::now().time_since_epoch().count() - end) / 1e6);
        const size_t samples = j["media"].value("payload", "").size() * 3 / 4;
        playEnd = std::max(playEnd, Clock::now()) + std::chrono::microseconds(samples * 1000000 / kLoadLineRate);
      } else if (event == "mark") {
        marks.emplace_back(playEnd, j["mark"].value("name", ""));
      } else if (event == "clear") {
        playEnd = Clock::now();
        for (auto& mk : marks) mk.first = playEnd;
      }
    }
  });
  auto send = [&](const std::string& text) { c->WriteText(platform::Background(), text); };
  send(R"({"event":"connected","protocol":"Call","version":"1.0.0"})");
  nlohmann::json start = {{"event", "start"},
                          {"sequenceNumber", "1"},
                          {"start",
                           {{"accountSid", "AC00000000000000000000000000000001"},
                            {"streamSid", kLoadStreamSid},
                            {"callSid", "CA00000000000000000000000000000001"},
                            {"tracks", {"inbound"}},
                            {"mediaFormat", {{"encoding", "audio/x-mulaw"}, {"sampleRate", 8000}, {"channels", 1}}},
                            {"customParameters", {{"firstSpeaker", "user"}}}}},
                          {"streamSid", kLoadStreamSid}};
  send(start.dump());
  const size_t frame = kLoadLineRate / 50;
  std::vector<int16_t> silence(frame, 0);
  auto next = Clock::now();
  int sequence = 1;
  auto sendFrame = [&](const int16_t* s, size_t n) {
    nlohmann::json media = {{"event", "media"},
                            {"sequenceNumber", std::to_string(++sequence)},
                            {"media",
                             {{"track", "inbound"},
                              {"chunk", std::to_string(sequence)},
                              {"timestamp", std::to_string(sequence * 20)},
                              {"payload", voiceserver::EncodeBase64(audio::MulawEncode(s, n))}}},
                            {"streamSid", kLoadStreamSid}};
    send(media.dump());
    std::vector<std::string> due;
    {
      std::lock_guard<std::mutex> lock(marksMu);
      const auto now = Clock::now();
      auto it = std::stable_partition(marks.begin(), marks.end(), [&](const auto& mk) { return mk.first > now; });
      for (auto d = it; d != marks.end(); ++d) due.push_back(d->second);
      marks.erase(it, marks.end());
    }
    for (const auto& name : due) {
      send(nlohmann::json{{"event", "mark"}, {"sequenceNumber", std::to_string(++sequence)},
                          {"streamSid", kLoadStreamSid}, {"mark", {{"name", name}}}}
               .dump());
    }
    next += 20ms;
    std::this_thread::sleep_until(next);
  };
  for (int t = 0; t < turns; ++t) {
    for (size_t off = 0; off < question.size(); off += frame) {
      sendFrame(question.data() + off, std::min(frame, question.size() - off));
    }
    speechEndNs = Clock::now().time_since_epoch().count();
    for (int k = 0; k < 200; ++k) sendFrame(silence.data(), frame);  // 4 s for the reply
  }
  send(nlohmann::json{{"event", "stop"},
                      {"sequenceNumber", std::to_string(++sequence)},
                      {"stop", {{"accountSid", "AC00000000000000000000000000000001"},
                                {"callSid", "CA00000000000000000000000000000001"}}},
                      {"streamSid", kLoadStreamSid}}
           .dump());
  c->Close(platform::Background());
  reader.join();
  std::lock_guard<std::mutex> lock(mu);
  out.clientGapsMs.insert(out.clientGapsMs.end(), gaps.begin(), gaps.end());
  if (static_cast<int>(gaps.size()) < turns) out.failures += turns - static_cast<int>(gaps.size());
}

// A server child on a free port, over the stand-ins; `extraEnv` adds settings.
struct ServerChild {
  std::unique_ptr<testsupport::ChildProcess> process;
  int port = 0;
  pid_t Pid() const { return process->Pid(); }
  void Stop() {
    process->Signal(SIGTERM);
    process->WaitOrKill(10s);
  }
};

platform::Result<ServerChild> startServer(const std::string& binary, standin::StandinServices& services,
                                          const std::vector<std::string>& extraEnv, bool publicURL = false) {
  ServerChild child;
  child.port = freePort();
  std::vector<std::string> more = extraEnv;
  // Twilio's signatures cover the URL it requests: here the server's own loopback address.
  if (publicURL) more.push_back("AGENT_PUBLIC_URL=http://127.0.0.1:" + std::to_string(child.port));
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TEMBRIX_API_KEY=load", "GROQ_API_KEY=load",
                                  "AGENT_GROQ_URL=" + services.HttpURL(), "AGENT_TEMBRIX_URL=" + services.WsURL(),
                                  "AGENT_SERVER_ADDR=127.0.0.1:" + std::to_string(child.port), "AGENT_SAVE_AUDIO=0"};
  env.insert(env.end(), more.begin(), more.end());
  auto process = testsupport::ChildProcess::Start({{binary}, env, "", "", ""});
  if (!process.ok()) return process.error();
  child.process = std::move(process).value();
  // Ready once it answers its health probe.
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(100ms);
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket socket(ioc);
    boost::system::error_code ec;
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(child.port)}, ec);
    if (!ec) return child;
  }
  return platform::NewError("the server " + binary + " did not start");
}

struct RoundFigures {
  double p95 = 0, serverP95 = 0, cpu = 0, rss = 0;
  int failures = 0;
};

// One round of `conversations` at once against the server `pid` listens for on `port`.
RoundFigures runRound(int port, pid_t pid, const std::vector<int16_t>& question, int conversations, int turns,
                      bool telephony = false) {
  platform::WebSocketClient ws;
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
    clients.emplace_back([&, k] {
      if (telephony) {
        call(ws, port, question, k, mu, r);
      } else {
        converse(ws, port, question, k, mu, r);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(4000 / conversations));  // spread the turns
  }
  for (auto& t : clients) t.join();
  running = false;
  sampler.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  RoundFigures f;
  f.cpu = (cpuSeconds(pid) - cpuBefore) / wall / conversations;
  f.rss = (rssPeak - rssBefore) / conversations;
  f.p95 = percentile(r.clientGapsMs, 0.95);
  f.serverP95 = percentile(r.serverGapsMs, 0.95);
  f.failures = r.failures;
  return f;
}

// The client of 20x real time: speech frames of 20 ms, one every millisecond, until the server closes.
void hostileFast(const std::string& binary, standin::StandinServices& services, const std::vector<int16_t>& question) {
  auto server = startServer(binary, services, {});
  if (!server.ok()) {
    std::fprintf(stderr, "server_load: %s\n", server.error().Message().c_str());
    return;
  }
  const pid_t pid = server->Pid();
  platform::WebSocketClient ws;
  auto conn = ws.Dial(platform::Background(), "ws://127.0.0.1:" + std::to_string(server->port) + "/ws");
  if (!conn.ok()) {
    std::fprintf(stderr, "server_load: %s\n", conn.error().Message().c_str());
    server->Stop();
    return;
  }
  auto c = std::move(conn).value();
  std::atomic<bool> closed{false};
  std::string reason;
  std::thread reader([&] {
    for (;;) {
      auto m = c->Read(platform::Background());
      if (!m.ok()) {
        reason = m.error().Message();
        closed = true;
        return;
      }
    }
  });
  const double rssBefore = rssMiB(pid);
  double rssPeak = rssBefore;
  c->WriteText(platform::Background(),
               nlohmann::json{{"type", "start"}, {"sampleRate", kRate}, {"language", "en"}, {"firstSpeaker", "user"}}
                   .dump());
  const size_t frame = kRate / 50;
  size_t sent = 0;
  const auto start = Clock::now();
  auto next = start;
  // Speech without pause: the question over and over, as long as 60 s of audio (3 s of wall time).
  while (!closed && sent < static_cast<size_t>(60 * kRate)) {
    const size_t off = sent % (question.size() - frame);
    if (c->WriteBinary(platform::Background(),
                       std::string_view(reinterpret_cast<const char*>(question.data() + off), 2 * frame))) {
      break;
    }
    sent += frame;
    if (sent % (50 * frame) == 0) rssPeak = std::max(rssPeak, rssMiB(pid));
    next += 1ms;
    std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  for (int i = 0; i < 50 && !closed; ++i) std::this_thread::sleep_for(100ms);
  c->Drop();
  reader.join();
  rssPeak = std::max(rssPeak, rssMiB(pid));
  std::this_thread::sleep_for(1s);
  const double rssAfter = rssMiB(pid);
  std::printf("20x speech: %.2f s of audio sent in %.2f s until the close was seen (%s)\n",
              static_cast<double>(sent) / kRate, wall, reason.c_str());
  std::printf("20x speech: server RSS %.1f MiB before, %.1f MiB at the peak (+%.1f), %.1f MiB after\n", rssBefore,
              rssPeak, rssPeak - rssBefore, rssAfter);
  server->Stop();
}

// 32 connections that upgrade and never start, then a real client retrying every 200 ms.
void hostileSilent(const std::string& binary, standin::StandinServices& services) {
  auto server = startServer(binary, services, {"AGENT_SERVER_MAX_CONVERSATIONS=32"});
  if (!server.ok()) {
    std::fprintf(stderr, "server_load: %s\n", server.error().Message().c_str());
    return;
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(server->port) + "/ws";
  platform::WebSocketClient ws;
  std::vector<std::shared_ptr<platform::WebSocketConn>> silent;
  for (int i = 0; i < 32; ++i) {
    auto conn = ws.Dial(platform::Background(), url);
    if (conn.ok()) silent.push_back(std::move(conn).value());
  }
  const auto start = Clock::now();
  double waited = -1;
  int tries = 0;
  while (Clock::now() - start < 60s && waited < 0) {
    ++tries;
    auto conn = ws.Dial(platform::Background(), url);
    if (conn.ok()) {
      (*conn)->WriteText(platform::Background(), nlohmann::json{{"type", "start"}, {"sampleRate", kRate}}.dump());
      auto m = (*conn)->Read(platform::Background());
      if (m.ok() && !m->binary && m->Text().find("\"started\"") != std::string::npos) {
        waited = std::chrono::duration<double>(Clock::now() - start).count();
      }
      (*conn)->Drop();
    }
    if (waited < 0) std::this_thread::sleep_for(200ms);
  }
  std::printf("32 silent connections (%zu upgraded): a real client got in after %.2f s (%d tries)\n", silent.size(),
              waited, tries);
  for (auto& c : silent) c->Drop();
  server->Stop();
}

}  // namespace

int main(int argc, char** argv) {
  int maxN = 32, turns = 3, compareN = 32, rounds = 3;
  std::string reference;
  bool hostile = false, telephony = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--hostile") hostile = true;
    if (a == "--telephony") telephony = true;
    if (!hasValue) continue;
    if (a == "--max") maxN = std::atoi(argv[++i]);
    if (a == "--turns") turns = std::atoi(argv[++i]);
    if (a == "--compare") reference = argv[++i];
    if (a == "--n") compareN = std::atoi(argv[++i]);
    if (a == "--rounds") rounds = std::atoi(argv[++i]);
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

  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string binary = std::string(self, n > 0 ? static_cast<size_t>(n) : 0);
  binary = binary.substr(0, binary.rfind('/')) + "/server";

  if (hostile) {
    hostileFast(binary, **services, question);
    hostileSilent(binary, **services);
    (*services)->Stop();
    return 0;
  }

  if (!reference.empty()) {
    // Alternating, so that whatever else the machine does falls on both alike.
    std::vector<RoundFigures> figures[2];
    const std::string binaries[2] = {reference, binary};
    for (int round = 0; round < rounds; ++round) {
      for (int side = 0; side < 2; ++side) {
        auto server = startServer(binaries[side], **services, {"AGENT_SERVER_MAX_CONVERSATIONS=1000"});
        if (!server.ok()) {
          std::fprintf(stderr, "server_load: %s\n", server.error().Message().c_str());
          return 1;
        }
        RoundFigures f = runRound(server->port, server->Pid(), question, compareN, turns);
        server->Stop();
        std::printf("%-10s round %d: p95 gap %.0f ms (server %.0f), CPU %.3f core/conv, RSS %.1f MiB/conv, missed %d\n",
                    side == 0 ? "reference" : "this", round + 1, f.p95, f.serverP95, f.cpu, f.rss, f.failures);
        std::fflush(stdout);
        figures[side].push_back(f);
      }
    }
    // The median round of each: one round that met a busy moment of the machine says nothing of the server.
    auto median = [](const std::vector<RoundFigures>& v, double RoundFigures::*field) {
      std::vector<double> x;
      for (const auto& f : v) x.push_back(f.*field);
      return percentile(x, 0.5);
    };
    const double p95Ref = median(figures[0], &RoundFigures::p95), p95New = median(figures[1], &RoundFigures::p95);
    const double cpuRef = median(figures[0], &RoundFigures::cpu), cpuNew = median(figures[1], &RoundFigures::cpu);
    std::printf("%d conversations: p95 gap %.0f ms vs %.0f ms (%.2fx), CPU %.3f vs %.3f core/conv (%.2fx)\n", compareN,
                p95New, p95Ref, p95Ref > 0 ? p95New / p95Ref : 0, cpuNew, cpuRef, cpuRef > 0 ? cpuNew / cpuRef : 0);
    (*services)->Stop();
    return 0;
  }

  std::vector<std::string> env = {"AGENT_SERVER_MAX_CONVERSATIONS=1000"};
  if (telephony) {
    // The calls' question as a phone line carries it: 8 kHz.
    auto line = testaudio::EspeakSpeech("what time is it", "en", kLoadLineRate);
    if (!line.ok()) {
      std::fprintf(stderr, "server_load: %s\n", line.error().Message().c_str());
      return 1;
    }
    question.assign(kLoadLineRate * 3 / 10, 0);
    question.insert(question.end(), line->begin(), line->end());
    env.push_back(std::string("TWILIO_AUTH_TOKEN=") + kLoadTwilioToken);
  }
  auto server = startServer(binary, **services, env, telephony);
  if (!server.ok()) {
    std::fprintf(stderr, "server_load: %s\n", server.error().Message().c_str());
    return 1;
  }
  if (telephony) std::printf("phone calls (Twilio media streams, 8 kHz mu-law)\n");
  std::printf("%5s %14s %14s %8s %16s %16s %8s\n", "N", "p95 gap (ms)", "x single", "server", "CPU/conv (core)",
              "RSS/conv (MiB)", "missed");
  double baseline = 0;
  int best = 0;
  for (int conversations : {1, 2, 4, 6, 8, 12, 16, 24, 32, 48, 64}) {
    if (conversations > maxN) break;
    std::this_thread::sleep_for(1s);  // the previous round's conversations are gone
    RoundFigures f = runRound(server->port, server->Pid(), question, conversations, turns, telephony);
    if (conversations == 1) baseline = f.p95;
    const double ratio = baseline > 0 ? f.p95 / baseline : 0;
    // A call has no LATENCY messages: the server's own figure is the browser protocol's only.
    std::printf("%5d %14.0f %14.2f %8s %16.3f %16.1f %8d\n", conversations, f.p95, ratio,
                telephony ? "-" : std::to_string(std::lround(f.serverP95)).c_str(), f.cpu, f.rss, f.failures);
    std::fflush(stdout);
    if (ratio > 1.2 || f.failures > 0) break;
    best = conversations;
  }
  std::printf("Largest N whose p95 response gap stays within 1.2x the single conversation's: %d\n", best);
  server->Stop();
  (*services)->Stop();
  return 0;
}
