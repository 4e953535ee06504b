// The server against hostile and careless clients: audio faster than real time, names pointed at this
// machine by someone else (DNS rebinding), connections that never start, tokens tried many at a time or
// percent-encoded, and what errors and the log may say.
// Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model, and GCC warns about it
// under -fsanitize=thread (at the header that defines it, hence before every include).
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "tests/server/harness.h"

namespace servertest {
namespace hostile_test {

constexpr int kHostileRate = 16000;

class HostileTest : public ServerFixture {
 protected:
  std::unique_ptr<Client> StartedClient(const std::string& target = "/ws") {
    auto c = Client::Dial(Port(), target);
    EXPECT_TRUE(c->Connected()) << c->DialError();
    if (!c->Connected()) return c;
    c->StartReading();
    EXPECT_FALSE(c->SendText(StartMessage(kHostileRate)));
    EXPECT_TRUE(c->WaitEvent("started", 10s).is_object()) << c->Log();
    return c;
  }
  // The client's speech, `seconds` long (espeak-ng's sentence repeated): the detector hears a user who
  // never stops talking.
  static std::vector<int16_t> Speech(double seconds) {
    const std::vector<int16_t> one = Utterance("the quick brown fox jumps over the lazy dog", kHostileRate, 0);
    std::vector<int16_t> out;
    while (!one.empty() && out.size() < seconds * kHostileRate) out.insert(out.end(), one.begin(), one.end());
    out.resize(static_cast<size_t>(seconds * kHostileRate));
    return out;
  }
  // Sends `samples` in 20 ms frames, moving the server's clock on by `step` before each frame; stops at
  // the first failed write.
  static void Send(Client& c, const std::vector<int16_t>& samples, platform::FakeClock& clock, platform::Duration step) {
    const size_t frame = kHostileRate / 50;
    for (size_t off = 0; off < samples.size(); off += frame) {
      clock.Advance(step);
      if (c.SendPCM(samples.data() + off, std::min(frame, samples.size() - off))) return;
    }
  }

  std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
};

// Pacing runs on the server's clock, moved here by the sender itself: 20 ms of speech per 20 ms of time
// is real time, per 1 ms it is 20 times real time.
TEST_F(HostileTest, SpeechFasterThanRealTimeIsClosedAtTheMargin) {
  StartAll("", [&](voiceserver::ServerSettings& s) {
    s.clock = clock;
    s.audioAhead = 5s;
    s.idle = 3600s;
  });
  // A client that catches up 4 s of audio after a stall, then keeps to real time, is served. Its last
  // message breaks the protocol on purpose: the close's reason then says every frame before it was taken.
  {
    auto honest = StartedClient();
    Send(*honest, Speech(4), *clock, 0s);
    Send(*honest, Speech(20), *clock, 20ms);
    ASSERT_FALSE(honest->SendText("{"));
    const std::string closed = honest->WaitClosed(20s);
    EXPECT_NE(closed.find("status 1008: malformed JSON"), std::string::npos) << closed;
  }
  // The same speech at 20x: closed once it is 5 s ahead, about 5.3 s of audio in.
  auto fast = StartedClient();
  Send(*fast, Speech(30), *clock, 1ms);
  const std::string closed = fast->WaitClosed(20s);
  EXPECT_NE(closed.find("status 1008: audio arrives faster than real time"), std::string::npos) << closed;
  EXPECT_TRUE(server->WaitOpenAtMost(0, 20s));
  EXPECT_EQ(Series(Metrics(), "voice_errors_total{stage=\"protocol\"}"), 2);
}

// Without a token only this machine's own names are served, by exact match: a foreign name that merely
// begins like a loopback address is someone else's machine, and its page is refused even with its own
// Origin; so are the page and the metrics under such a name. Probes answer whatever the name.
TEST_F(HostileTest, RebindingHostNamesAreRefused) {
  StartAll("");
  const std::string port = std::to_string(Port());
  struct Case {
    std::string host;
    int page, upgrade;
  } cases[] = {
      {"127.0.0.1.evil.example:" + port, 403, 403},
      {"127.evil.example:" + port, 403, 403},
      {"localhost.evil.example:" + port, 403, 403},
      {"evil.example", 403, 403},
      {"localhost:" + port, 200, 101},
      {"127.0.0.2:" + port, 200, 101},
      {"[::1]:" + port, 200, 101},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::map<std::string, std::string> headers = {{"Host", c.host}, {"Origin", "http://" + c.host}};
    EXPECT_EQ(Get(Port(), "/", headers).status, c.page);
    EXPECT_EQ(Get(Port(), "/metrics", headers).status, c.page);
    EXPECT_EQ(Get(Port(), "/healthz", headers).status, 200);
    EXPECT_EQ(Get(Port(), "/ws", headers, true).status, c.upgrade);
  }
  // Two Host headers: whichever a proxy reads, the request is refused.
  const std::string upgrade =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  for (const std::string& target : {std::string("/"), std::string("/ws")}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(RawStatus(Port(), "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                                    "\r\nHost: evil.example\r\n" + (target == "/ws" ? upgrade : "") + "\r\n"),
              400);
  }
  const std::string m = Metrics();
  EXPECT_EQ(Series(m, "voice_conversations_refused_total{reason=\"host\"}"), 4) << m;
  EXPECT_EQ(Series(m, "voice_conversations_refused_total{reason=\"bad_request\"}"), 1) << m;
}

// With a token the server may be reached under any name (behind a proxy): the token guards it.
TEST_F(HostileTest, WithATokenAnyHostNameIsServed) {
  StartAll("", [](voiceserver::ServerSettings& s) { s.token = "s3cret"; });
  EXPECT_EQ(Get(Port(), "/", {{"Host", "voice.example.org"}}).status, 200);
  EXPECT_EQ(Get(Port(), "/ws?token=s3cret", {{"Host", "voice.example.org"}}, true).status, 101);
}

// Connections that upgrade and never send "start" hold places only for the start time limit: a real
// client waiting behind all 32 of them gets in once it has passed. Meanwhile the metrics say why the
// server is full.
TEST_F(HostileTest, SilentConnectionsHoldPlacesOnlyUntilTheStartTimeLimit) {
  StartAll("", [&](voiceserver::ServerSettings& s) {
    s.clock = clock;
    s.startTimeout = 5s;
  });
  namespace http = boost::beast::http;
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> silent;
  for (int i = 0; i < 31; ++i) {
    auto& socket = silent.emplace_back(ioc);
    boost::beast::error_code ec = ConnectAndUpgrade(socket, Port());
    ASSERT_FALSE(ec) << ec.message();
    boost::beast::flat_buffer buf;
    http::response_parser<http::empty_body> answer;
    http::read_header(socket, buf, answer, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(answer.get().result_int(), 101u);
  }
  // The 32nd reads what it is told.
  auto watcher = Client::Dial(Port());
  ASSERT_TRUE(watcher->Connected()) << watcher->DialError();
  watcher->StartReading();

  EXPECT_EQ(Get(Port(), "/ws", {}, true).status, 503);
  HttpReply ready = Get(Port(), "/readyz");
  EXPECT_EQ(ready.status, 503);
  EXPECT_NE(ready.body.find("full"), std::string::npos);
  std::string m = Metrics();
  EXPECT_EQ(Series(m, "voice_connections_waiting_start"), 32) << m;
  EXPECT_EQ(Series(m, "voice_conversations_open"), 0) << m;

  clock->Advance(5s);
  const std::string closed = watcher->WaitClosed(20s);
  EXPECT_NE(closed.find("status 1008: no start message in time"), std::string::npos) << closed;
  // The others do not answer the close (their sockets are closed a few seconds later), but their places
  // are free from the close on.
  auto real = StartedClient();
  EXPECT_TRUE(real->Connected());
  ASSERT_TRUE(server->WaitOpenAtMost(1, 30s));
  m = Metrics();
  EXPECT_EQ(Series(m, "voice_connections_waiting_start"), 0) << m;
  EXPECT_EQ(Series(m, "voice_conversations_open"), 1) << m;
  EXPECT_EQ(Series(m, "voice_errors_total{stage=\"protocol\"}"), 32) << m;
}

// A token with characters a query reserves works as the page sends it (percent-encoded); a request tries
// one token only; failed tries are counted.
TEST_F(HostileTest, TokensArePercentDecodedAndTriedOncePerRequest) {
  StartAll("", [](voiceserver::ServerSettings& s) { s.token = "a/b=c;d?e"; });
  struct Case {
    const char* name;
    std::string query;
    int status;
  } cases[] = {
      {"encoded, as the page sends it", "?token=a%2Fb%3Dc%3Bd%3Fe", 101},
      {"as typed", "?token=a/b=c;d?e", 101},
      {"doubled, both right", "?token=a/b=c;d?e&token=a/b=c;d?e", 400},
      {"doubled, one right", "?token=guess&token=a%2Fb%3Dc%3Bd%3Fe", 400},
      {"encoded twice", "?token=a%252Fb%253Dc%253Bd%253Fe", 401},
      {"wrong", "?token=a/b=c;d", 401},
      {"missing", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Get(Port(), "/ws" + c.query, {}, true).status, c.status);
  }
  const std::string m = Metrics();
  EXPECT_EQ(Series(m, "voice_token_failures_total"), 4) << m;
  EXPECT_EQ(Series(m, "voice_conversations_refused_total{reason=\"bad_request\"}"), 2) << m;
  EXPECT_EQ(Series(m, "voice_conversations_refused_total{reason=\"token\"}"), 3) << m;
}

// A model error whose body repeats the key: the client gets the documented wording without the key; the
// server's log has a line per event with the conversation's id, and at debug level the library's lines,
// but never what the user said.
TEST_F(HostileTest, ErrorsAndTheLogNeverCarryKeysOrWords) {
  std::mutex logMu;
  std::vector<std::string> log;
  StartAll(R"(
transcript: my secret plan is ready
error: 401 {"error":{"message":"Invalid API Key: test-groq-key"}}
)",
           [&](voiceserver::ServerSettings& s) {
             s.logLevel = voiceserver::ServerSettings::LogLevel::kDebug;
             s.logSink = [&](const std::string& line) {
               std::lock_guard<std::mutex> lock(logMu);
               log.push_back(line);
             };
           });
  // Nothing of anyone's words may reach standard output either (the library writes nowhere itself).
  testing::internal::CaptureStdout();
  auto client = StartedClient();
  const std::string id = client->WaitEvent("started", 1s).value("session_id", "");
  std::atomic<bool> stop{false};
  std::thread sender([&] { client->Stream(Utterance("my secret plan is ready", kHostileRate, 300, 4000), kHostileRate, &stop); });
  const nlohmann::json error = client->WaitEvent("ERROR", 30s);
  stop = true;
  sender.join();
  const std::string text = error.value("data", "");
  EXPECT_EQ(text.rfind("LLM error: ", 0), 0u) << client->Log();
  EXPECT_EQ(text.find("test-groq-key"), std::string::npos) << text;
  EXPECT_NE(text.find("[redacted]"), std::string::npos) << text;
  ASSERT_FALSE(client->Conn().Close(platform::Background()));
  ASSERT_TRUE(server->WaitOpenAtMost(0, 10s));
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed.find("secret plan"), std::string::npos) << printed;

  std::lock_guard<std::mutex> lock(logMu);
  std::string all;
  for (const std::string& line : log) all += line + "\n";
  for (const char* event : {"started", "USER_SPEAKING", "TRANSCRIPT_FINAL", "ERROR LLM error", "STT Result", "ended"}) {
    SCOPED_TRACE(event);
    bool found = false;
    for (const std::string& line : log) found = found || (line.find(id + " " + event) != std::string::npos);
    EXPECT_TRUE(found) << all;
  }
  EXPECT_EQ(all.find("secret plan"), std::string::npos) << all;
  EXPECT_EQ(all.find("test-groq-key"), std::string::npos) << all;
}

}  // namespace hostile_test
}  // namespace servertest
