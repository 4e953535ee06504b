// The voice server in the test process, over the stand-in services, and a protocol client for it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/server/server.h"
#include "pkg/platform/websocket.h"
#include "tests/support/espeak_speech.h"
#include "tests/support/standin_services.h"

namespace servertest {

using namespace std::chrono_literals;

// Speech said by espeak-ng at `rate`, with `leadMs` of silence before and `tailMs` after.
inline std::vector<int16_t> Utterance(const std::string& text, int rate, int leadMs = 300, int tailMs = 0) {
  auto speech = testaudio::EspeakSpeech(text, "en", rate);
  EXPECT_TRUE(speech.ok()) << speech.error().Message();
  std::vector<int16_t> out(static_cast<size_t>(rate) * leadMs / 1000, 0);
  if (speech.ok()) out.insert(out.end(), speech->begin(), speech->end());
  out.resize(out.size() + static_cast<size_t>(rate) * tailMs / 1000, 0);
  return out;
}

inline std::string StartMessage(int rate, const std::string& firstSpeaker = "user") {
  return nlohmann::json{{"type", "start"}, {"sampleRate", rate}, {"language", "en"}, {"firstSpeaker", firstSpeaker}}
      .dump();
}

// A conversation's client: a task reads every message into a list the test waits on.
class Client {
 public:
  static std::unique_ptr<Client> Dial(uint16_t port, const std::string& target = "/ws") {
    auto c = std::unique_ptr<Client>(new Client());
    auto conn = c->ws_.Dial(platform::Background(), "ws://127.0.0.1:" + std::to_string(port) + target);
    if (!conn.ok()) {
      c->dialError_ = conn.error().Message();
      return c;
    }
    c->conn_ = std::move(conn).value();
    return c;
  }
  ~Client() {
    if (conn_) conn_->Drop();
    if (reader_.joinable()) reader_.join();
  }

  const std::string& DialError() const { return dialError_; }
  bool Connected() const { return conn_ != nullptr; }

  void StartReading() {
    reader_ = std::thread([this] {
      for (;;) {
        auto m = conn_->Read(platform::Background());
        std::lock_guard<std::mutex> lock(mu_);
        if (!m.ok()) {
          closed_ = m.error().Message();
          cv_.notify_all();
          return;
        }
        if (m->binary) {
          audioBytes_ += m->data.size();
        } else {
          auto j = nlohmann::json::parse(m->Text(), nullptr, false);
          events_.push_back(j);
          arrivals_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - dialed_)
                                  .count());
          audioAt_.push_back(audioBytes_);
        }
        cv_.notify_all();
      }
    });
  }

  platform::Error SendText(const std::string& text) { return conn_->WriteText(platform::Background(), text); }
  platform::Error SendPCM(const int16_t* s, size_t n) {
    return conn_->WriteBinary(platform::Background(), std::string_view(reinterpret_cast<const char*>(s), 2 * n));
  }
  // `samples` at `rate` in 20 ms frames at real-time pace; stops early when `stop` turns true.
  void Stream(const std::vector<int16_t>& samples, int rate, const std::atomic<bool>* stop = nullptr) {
    const size_t frame = static_cast<size_t>(rate) / 50;
    auto next = std::chrono::steady_clock::now();
    for (size_t off = 0; off < samples.size(); off += frame) {
      if (stop != nullptr && stop->load()) return;
      if (SendPCM(samples.data() + off, std::min(frame, samples.size() - off))) return;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  }

  // Waits until an event of `type` has arrived (the `nth`, counting from 1); returns it, or null JSON.
  nlohmann::json WaitEvent(const std::string& type, platform::Duration timeout, int nth = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    nlohmann::json found;
    cv_.wait_for(lock, timeout, [&] {
      int seen = 0;
      for (const auto& e : events_) {
        if (e.is_object() && e.value("type", "") == type && ++seen == nth) {
          found = e;
          return true;
        }
      }
      return !closed_.empty();
    });
    return found;
  }
  // Waits until the connection ends; its error text ("websocket closed by peer (status 1008: ...)").
  std::string WaitClosed(platform::Duration timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !closed_.empty(); });
    return closed_;
  }
  // The audio bytes received when the `nth` event of `type` arrived; -1 when it has not.
  int64_t AudioAt(const std::string& type, int nth = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    int seen = 0;
    for (size_t i = 0; i < events_.size(); ++i) {
      if (events_[i].is_object() && events_[i].value("type", "") == type && ++seen == nth) {
        return static_cast<int64_t>(audioAt_[i]);
      }
    }
    return -1;
  }
  size_t AudioBytes() {
    std::lock_guard<std::mutex> lock(mu_);
    return audioBytes_;
  }
  std::vector<std::string> Types() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.is_object() ? e.value("type", "?") : "<not JSON>");
    return out;
  }
  // Each event's type, arrival (ms after dialing) and the audio bytes received by then.
  std::string Log() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string s;
    for (size_t i = 0; i < events_.size(); ++i) {
      s += (events_[i].is_object() ? events_[i].value("type", "?") : "<not JSON>") + "@" +
           std::to_string(arrivals_[i]) + "ms/" + std::to_string(audioAt_[i]) + "B ";
    }
    return s;
  }

  platform::WebSocketConn& Conn() { return *conn_; }

 private:
  Client() = default;
  platform::WebSocketClient ws_;
  std::shared_ptr<platform::WebSocketConn> conn_;
  std::string dialError_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  const std::chrono::steady_clock::time_point dialed_ = std::chrono::steady_clock::now();
  std::vector<nlohmann::json> events_;  // guarded by mu_
  std::vector<int64_t> arrivals_;       // guarded by mu_
  std::vector<size_t> audioAt_;         // guarded by mu_
  size_t audioBytes_ = 0;               // guarded by mu_
  std::string closed_;                  // guarded by mu_
};

// A plain HTTP request to the server (also an upgrade request with chosen headers): status and body.
struct HttpReply {
  int status = 0;
  std::string body;
};
inline HttpReply Get(uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers = {},
                     bool upgrade = false) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (upgrade) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  }
  for (const auto& [k, v] : headers) req.set(k, v);
  http::write(socket, req, ec);
  if (ec) return {};
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.skip(false);
  http::read_header(socket, buf, parser, ec);
  if (ec) return {};
  HttpReply r;
  r.status = static_cast<int>(parser.get().result_int());
  if (r.status != 101) {
    http::read(socket, buf, parser, ec);
    r.body = parser.get().body();
  }
  return r;
}

// Connects `socket` to the server and writes an upgrade request for /ws, without reading the answer.
inline boost::beast::error_code ConnectAndUpgrade(boost::asio::ip::tcp::socket& socket, uint16_t port) {
  namespace http = boost::beast::http;
  boost::beast::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return ec;
  http::request<http::empty_body> req{http::verb::get, "/ws", 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  http::write(socket, req, ec);
  return ec;
}

// A request written as is (so it may break the rules a client library keeps, e.g. two Host headers); the
// status of the answer, 0 when none came.
inline int RawStatus(uint16_t port, const std::string& request) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return 0;
  boost::asio::write(socket, boost::asio::buffer(request), ec);
  if (ec) return 0;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  http::read_header(socket, buf, parser, ec);
  return ec ? 0 : static_cast<int>(parser.get().result_int());
}

// The stand-ins and a server over them.
class ServerFixture : public ::testing::Test {
 protected:
  void StartAll(const std::string& scenario, const std::function<void(voiceserver::ServerSettings&)>& tune = {}) {
    auto sc = standin::ParseScenario(scenario);
    ASSERT_TRUE(sc.ok()) << sc.error().Message();
    auto s = standin::StandinServices::Start(std::move(sc).value(), [](const std::string& l) { if (getenv("SERVER_TEST_LOG")) fprintf(stderr, "standin: %s\n", l.c_str()); });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    services = std::move(s).value();
    std::map<std::string, std::string> env = {{"TEMBRIX_API_KEY", "test-tembrix-key"},
                                              {"GROQ_API_KEY", "test-groq-key"},
                                              {"AGENT_GROQ_URL", services->HttpURL()},
                                              {"AGENT_TEMBRIX_URL", services->WsURL()},
                                              {"AGENT_LANGUAGE", "en"},
                                              {"FIRST_SPEAKER", "user"}};
    auto agentSettings = agent::ReadSettings([&](const std::string& k) { return env.count(k) ? env[k] : ""; });
    ASSERT_TRUE(agentSettings.ok()) << agentSettings.error().Message();
    voiceserver::ServerSettings settings;
    settings.port = 0;
    if (tune) tune(settings);
    auto srv = voiceserver::VoiceServer::Start(settings, std::make_shared<voiceserver::Backend>(*agentSettings),
                                               std::string(SOURCE_DIR) + "/web");
    ASSERT_TRUE(srv.ok()) << srv.error().Message();
    server = std::move(srv).value();
  }
  void TearDown() override {
    if (server) server->Shutdown(0s);
    if (services) services->Stop();
  }
  uint16_t Port() const { return server->Port(); }
  std::string Metrics() { return Get(Port(), "/metrics").body; }

  std::unique_ptr<standin::StandinServices> services;
  std::unique_ptr<voiceserver::VoiceServer> server;
};

// The value of one series in the metrics text ("voice_turns_total", "voice_errors_total{stage=\"llm\"}").
inline double Series(const std::string& metrics, const std::string& name) {
  const size_t at = metrics.find("\n" + name + " ");
  if (at == std::string::npos) return -1;
  return std::stod(metrics.substr(at + name.size() + 2));
}

}  // namespace servertest
