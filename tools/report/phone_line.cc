#include "tools/report/phone_line.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/audio/mulaw.h"
#include "pkg/platform/websocket.h"
#include "tests/support/child_process.h"
#include "tools/report/rehearsal_logs.h"

namespace report {

namespace {

using PhoneClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kPhoneRate = 8000;
constexpr size_t kPhoneFrame = kPhoneRate / 50;  // 20 ms
constexpr char kPhoneToken[] = "rehearsal-twilio-token";
constexpr char kPhoneStreamSid[] = "MZ00000000000000000000000000000009";

std::string phoneBase64(const std::string& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (i + 1 < data.size()) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    if (i + 2 < data.size()) v |= uint8_t(data[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Twilio's signature of a request to `url` without form parameters: HMAC-SHA1 of the URL, base64.
std::string phoneSignature(const std::string& url) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), kPhoneToken, static_cast<int>(sizeof kPhoneToken - 1),
       reinterpret_cast<const unsigned char*>(url.data()), url.size(), mac, &n);
  return phoneBase64(std::string(reinterpret_cast<const char*>(mac), n));
}

// A second-order section (the audio EQ cookbook's high- and low-pass, Q = 1/sqrt(2)).
struct PhoneBiquad {
  double b0, b1, b2, a1, a2, x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  static PhoneBiquad Make(bool highPass, double f0) {
    const double w = 2 * M_PI * f0 / kPhoneRate, alpha = std::sin(w) / (2 * M_SQRT1_2), c = std::cos(w);
    const double a0 = 1 + alpha;
    PhoneBiquad q{};
    if (highPass) {
      q.b0 = (1 + c) / 2 / a0, q.b1 = -(1 + c) / a0, q.b2 = (1 + c) / 2 / a0;
    } else {
      q.b0 = (1 - c) / 2 / a0, q.b1 = (1 - c) / a0, q.b2 = (1 - c) / 2 / a0;
    }
    q.a1 = -2 * c / a0, q.a2 = (1 - alpha) / a0;
    return q;
  }
  double Step(double x) {
    const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1, x1 = x, y2 = y1, y1 = y;
    return y;
  }
};

// The caller's speech as the telephone network carries it: 300-3400 Hz at 8 kHz.
std::vector<int16_t> phoneBandLimit(const std::vector<int16_t>& in) {
  PhoneBiquad hp1 = PhoneBiquad::Make(true, 300), hp2 = PhoneBiquad::Make(true, 300);
  PhoneBiquad lp1 = PhoneBiquad::Make(false, 3400), lp2 = PhoneBiquad::Make(false, 3400);
  std::vector<int16_t> out(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    const double y = lp2.Step(lp1.Step(hp2.Step(hp1.Step(in[i]))));
    out[i] = static_cast<int16_t>(std::clamp(std::lround(y), -32768L, 32767L));
  }
  return out;
}

int phoneFreePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

std::vector<std::string> phoneBaseEnv() {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "TZ", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  env.push_back("LANG=C.UTF-8");
  return env;
}

int phoneMarkReply(const std::string& name) {
  return name.rfind("reply", 0) == 0 ? std::atoi(name.c_str() + 5) : -1;
}

}  // namespace

platform::Result<PhoneLineFigures> RehearsePhoneLine(const PhoneLineSetup& setup) {
  std::error_code mkdirError;
  std::filesystem::create_directories(setup.dir, mkdirError);
  PhoneLineFigures f;
  f.delayMs = setup.delayMs;
  const std::string scenarioPath = setup.dir + "/scenario.txt";
  {
    FILE* s = std::fopen(scenarioPath.c_str(), "w");
    if (s == nullptr) return platform::NewError("cannot write " + scenarioPath);
    std::fputs(
        "tts_speed: 3\n"
        "transcript: what time is it\nanswer: It is ten o'clock.\n"
        "transcript: tell me a story\n"
        "answer: Once upon a time there was a small robot who lived in a quiet town and loved to count the stars "
        "every night of the year, one by one, until the sun came up again.\n"
        "transcript: stop please\nanswer: Okay.\n",
        s);
    std::fclose(s);
  }
  auto standin = testsupport::ChildProcess::Start(
      {{setup.binDir + "/standin", scenarioPath}, phoneBaseEnv(), setup.dir, setup.dir + "/standin.out", setup.dir + "/standin.log"});
  if (!standin.ok()) return standin.error();
  std::map<std::string, std::string> settings;
  for (int i = 0; i < 1000 && !(settings.count("AGENT_GROQ_URL") && settings.count("AGENT_TEMBRIX_URL")); ++i) {
    std::this_thread::sleep_for(20ms);
    const std::string text = ReadFileText(setup.dir + "/standin.out");
    size_t pos = 0;
    for (size_t nl; (nl = text.find('\n', pos)) != std::string::npos; pos = nl + 1) {
      const std::string line = text.substr(pos, nl - pos);
      if (size_t eq = line.find('='); eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  if (!settings.count("AGENT_TEMBRIX_URL")) return platform::NewError("the stand-ins did not start");
  const int port = phoneFreePort();
  const std::string publicURL = "http://127.0.0.1:" + std::to_string(port);
  std::vector<std::string> env = phoneBaseEnv();
  for (const auto& [k, v] : settings) env.push_back(k + "=" + v);
  for (const char* kv : {"TEMBRIX_API_KEY=rehearsal", "GROQ_API_KEY=rehearsal", "AGENT_LANGUAGE=en", "FIRST_SPEAKER=user",
                         "AGENT_SAVE_AUDIO=0"}) {
    env.push_back(kv);
  }
  env.push_back("AGENT_SERVER_ADDR=127.0.0.1:" + std::to_string(port));
  env.push_back(std::string("TWILIO_AUTH_TOKEN=") + kPhoneToken);
  env.push_back("AGENT_PUBLIC_URL=" + publicURL);
  auto server = testsupport::ChildProcess::Start(
      {{setup.binDir + "/server"}, env, setup.dir, setup.dir + "/server.log", setup.dir + "/server.log"});
  if (!server.ok()) return server.error();
  auto stopAll = [&] {
    (*server)->Signal(SIGTERM);
    (*server)->Wait(std::chrono::seconds(10));
    (*standin)->Signal(SIGINT);
    (*standin)->Wait(std::chrono::seconds(10));
  };
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/telephony/twilio";
  platform::WebSocketClient ws;
  std::shared_ptr<platform::WebSocketConn> conn;
  for (int i = 0; i < 100 && !conn; ++i) {
    std::this_thread::sleep_for(100ms);
    auto c = ws.Dial(platform::Background(), url, {{"X-Twilio-Signature", phoneSignature(url)}});
    if (c.ok()) conn = std::move(c).value();
  }
  if (!conn) {
    stopAll();
    return platform::NewError("the server's media stream did not open: " + ReadFileText(setup.dir + "/server.log"));
  }

  // The server's messages, each due at the line one network delay after it arrived.
  const auto delay = std::chrono::milliseconds(setup.delayMs);
  std::mutex downMu;
  std::deque<std::pair<PhoneClock::time_point, nlohmann::json>> down;
  std::thread reader([&] {
    for (;;) {
      auto m = conn->Read(platform::Background());
      if (!m.ok()) return;
      auto j = nlohmann::json::parse(m->Text(), nullptr, false);
      std::lock_guard<std::mutex> lock(downMu);
      down.emplace_back(PhoneClock::now() + delay, std::move(j));
    }
  });
  // The line's messages to the server, each sent one network delay after the line made it.
  std::deque<std::pair<PhoneClock::time_point, std::string>> up;
  auto toServer = [&](std::string text) { up.emplace_back(PhoneClock::now() + delay, std::move(text)); };
  toServer(R"({"event":"connected","protocol":"Call","version":"1.0.0"})");
  toServer(nlohmann::json{{"event", "start"},
                          {"sequenceNumber", "1"},
                          {"start",
                           {{"accountSid", "AC00000000000000000000000000000009"},
                            {"streamSid", kPhoneStreamSid},
                            {"callSid", "CA00000000000000000000000000000009"},
                            {"tracks", {"inbound"}},
                            {"mediaFormat", {{"encoding", "audio/x-mulaw"}, {"sampleRate", 8000}, {"channels", 1}}},
                            {"customParameters", nlohmann::json::object()}}},
                          {"streamSid", kPhoneStreamSid}}
               .dump());

  // The line's playback: the agent's audio in 20 ms steps; a mark goes back once the audio before it played.
  struct Piece {
    size_t samples = 0;
    std::string mark;
  };
  std::deque<Piece> playing;
  int maxReply = 0;
  // The caller's script: each entry is speech, or a wait for something heard.
  const std::vector<int16_t> q1 = phoneBandLimit(setup.ask1), q2 = phoneBandLimit(setup.ask2),
                             q3 = phoneBandLimit(setup.barge);
  if (q1.empty() || q2.empty() || q3.empty()) f.problems.push_back("no speech for the caller");
  enum class Step { kLead, kAsk1, kWait1, kAsk2, kWait2, kBarge, kWait3, kDone };
  Step step = Step::kLead;
  size_t spoken = 0;
  auto stepStarted = PhoneClock::now();
  PhoneClock::time_point speechEnd{}, bargeStart{}, lastHeard{};
  bool waitingForAnswer = false, bargeCut = false;
  double heardMs = 0;  // of the current answer
  int sequence = 1;
  const auto began = PhoneClock::now();
  auto next = began;
  while (step != Step::kDone && PhoneClock::now() - began < 90s) {
    const auto now = PhoneClock::now();
    // The server's messages that have reached the line.
    {
      std::lock_guard<std::mutex> lock(downMu);
      while (!down.empty() && down.front().first <= now) {
        const nlohmann::json j = std::move(down.front().second);
        down.pop_front();
        if (!j.is_object()) continue;
        const std::string event = j.value("event", "");
        if (event == "media") {
          playing.push_back({j["media"].value("payload", "").size() * 3 / 4, ""});
        } else if (event == "mark") {
          const std::string name = j["mark"].value("name", "");
          maxReply = std::max(maxReply, phoneMarkReply(name));
          playing.push_back({0, name});
        } else if (event == "clear") {
          const bool duringBarge = step == Step::kBarge || step == Step::kWait3;
          if (duringBarge) {
            f.bargeClears++;
          } else {
            f.falseStarts++;
          }
          for (const auto& p : playing) {
            if (!p.mark.empty()) toServer(nlohmann::json{{"event", "mark"}, {"sequenceNumber", std::to_string(++sequence)},
                                                         {"streamSid", kPhoneStreamSid}, {"mark", {{"name", p.mark}}}}
                                              .dump());
          }
          playing.clear();
        }
      }
    }
    // 20 ms of playback.
    size_t budget = kPhoneFrame;
    bool heard = false;
    while (!playing.empty()) {
      Piece& p = playing.front();
      if (!p.mark.empty()) {
        toServer(nlohmann::json{{"event", "mark"}, {"sequenceNumber", std::to_string(++sequence)},
                                {"streamSid", kPhoneStreamSid}, {"mark", {{"name", p.mark}}}}
                     .dump());
        playing.pop_front();
        continue;
      }
      if (budget == 0) break;
      const size_t take = std::min(budget, p.samples);
      p.samples -= take;
      budget -= take;
      heard = heard || take > 0;
      if (p.samples == 0) playing.pop_front();
    }
    // The agent's voice stops at the line: the clear took effect, or what was queued ran out.
    if (!heard && !bargeCut && bargeStart != PhoneClock::time_point{}) {
      bargeCut = true;
      f.bargeStopMs.push_back(std::chrono::duration<double, std::milli>(now - bargeStart).count());
    }
    if (heard) {
      // Until the barge-in has cut the old answer off, what plays is the old answer.
      if (waitingForAnswer && (step != Step::kWait3 || bargeCut)) {
        f.gapsMs.push_back(std::chrono::duration<double, std::milli>(now - speechEnd).count());
        waitingForAnswer = false;
        heardMs = 0;
      }
      heardMs += 20;
      lastHeard = now;
    }
    // The caller's next 20 ms.
    const std::vector<int16_t>* saying = step == Step::kAsk1 ? &q1 : step == Step::kAsk2 ? &q2 : step == Step::kBarge ? &q3 : nullptr;
    std::vector<int16_t> frame(kPhoneFrame, 0);
    if (saying != nullptr) {
      if (spoken == 0 && step == Step::kBarge) bargeStart = now;
      const size_t n = std::min(kPhoneFrame, saying->size() - spoken);
      std::copy(saying->begin() + static_cast<std::ptrdiff_t>(spoken), saying->begin() + static_cast<std::ptrdiff_t>(spoken + n), frame.begin());
      spoken += n;
      if (spoken >= saying->size()) {
        spoken = 0;
        speechEnd = now + 20ms;
        waitingForAnswer = true;
        step = step == Step::kAsk1 ? Step::kWait1 : step == Step::kAsk2 ? Step::kWait2 : Step::kWait3;
        stepStarted = now;
      }
    }
    toServer(nlohmann::json{{"event", "media"},
                            {"sequenceNumber", std::to_string(++sequence)},
                            {"media",
                             {{"track", "inbound"},
                              {"chunk", std::to_string(sequence)},
                              {"timestamp", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count())},
                              {"payload", phoneBase64(audio::MulawEncode(frame.data(), frame.size()))}}},
                            {"streamSid", kPhoneStreamSid}}
                 .dump());
    // What the caller does next.
    const auto inStep = now - stepStarted;
    const bool answerOver = !waitingForAnswer && playing.empty() && now - lastHeard > 800ms;
    if (step == Step::kLead && inStep > 1s) {
      step = Step::kAsk1, stepStarted = now;
    } else if (step == Step::kWait1 && (answerOver || inStep > 15s)) {
      step = Step::kAsk2, stepStarted = now;
    } else if (step == Step::kWait2 && ((!waitingForAnswer && heardMs >= 2000) || inStep > 15s)) {
      f.bargeIns++;
      step = Step::kBarge, stepStarted = now;
    } else if (step == Step::kWait3 && (answerOver || inStep > 15s)) {
      step = Step::kDone;
    }
    // What has crossed the network to the server by now.
    while (!up.empty() && up.front().first <= now) {
      conn->WriteText(platform::Background(), up.front().second);
      up.pop_front();
    }
    next += 20ms;
    std::this_thread::sleep_until(next);
  }
  if (step != Step::kDone) f.problems.push_back("the call did not reach its end within 90 s");
  if (f.bargeIns > 0 && !bargeCut) f.problems.push_back("the agent's voice did not stop after the barge-in");
  // The script asks for three answers; more are replies to something the caller never said.
  f.falseStarts += std::max(0, maxReply - 3);
  conn->WriteText(platform::Background(),
                  nlohmann::json{{"event", "stop"}, {"sequenceNumber", std::to_string(++sequence)},
                                 {"stop", {{"accountSid", "AC00000000000000000000000000000009"},
                                           {"callSid", "CA00000000000000000000000000000009"}}},
                                 {"streamSid", kPhoneStreamSid}}
                      .dump());
  std::this_thread::sleep_for(300ms);
  conn->Drop();
  reader.join();
  stopAll();
  return f;
}

std::string FormatPhoneLine(const PhoneLineFigures& f) {
  char line[256];
  std::string out = "Phone line (Twilio media stream; 300-3400 Hz, mu-law both ways, " + std::to_string(f.delayMs) +
                    " ms network delay each way)\n";
  std::string gaps;
  for (double g : f.gapsMs) {
    std::snprintf(line, sizeof line, "%s%.0f", gaps.empty() ? "" : ", ", g);
    gaps += line;
  }
  out += "  voice-to-voice gap as the caller hears it (ms): " + (gaps.empty() ? std::string("none measured") : gaps) + "\n";
  std::string stops;
  for (double s : f.bargeStopMs) {
    std::snprintf(line, sizeof line, "%s%.0f", stops.empty() ? "" : ", ", s);
    stops += line;
  }
  std::snprintf(line, sizeof line,
                "  barge-ins: %d; stop time until the agent's voice stopped at the line (ms): %s; clears: %d\n",
                f.bargeIns, stops.empty() ? "none" : stops.c_str(), f.bargeClears);
  out += line;
  std::snprintf(line, sizeof line, "  false starts: %d\n", f.falseStarts);
  out += line;
  for (const auto& p : f.problems) out += "  problem: " + p + "\n";
  return out;
}

}  // namespace report
