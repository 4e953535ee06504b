// What the server refuses and how: tokens, origins, capacity, malformed or oversized messages, idle and
// over-long conversations, clients that stop reading, shutting down.
// Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model, and GCC warns about it
// under -fsanitize=thread (at the header that defines it, hence before every include).
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "tests/server/harness.h"

namespace servertest {
namespace {

class AccessTest : public ServerFixture {
 protected:
  // A client that has sent its start message and seen the server's answer.
  std::unique_ptr<Client> Started(int rate = 16000, const std::string& first = "user") {
    auto c = Client::Dial(Port());
    EXPECT_TRUE(c->Connected()) << c->DialError();
    if (!c->Connected()) return c;
    c->StartReading();
    EXPECT_FALSE(c->SendText(StartMessage(rate, first)));
    EXPECT_TRUE(c->WaitEvent("started", 10s).is_object()) << c->Log();
    return c;
  }
};

TEST_F(AccessTest, PageHealthAndMetricsEndpoints) {
  StartAll("");
  struct Case {
    std::string target;
    int status;
    std::string bodyHas;
  } cases[] = {
      {"/", 200, "<title>"},
      {"/healthz", 200, "ok"},
      {"/readyz", 200, "ready"},
      {"/metrics", 200, "# TYPE voice_response_gap_seconds histogram"},
      {"/ws", 426, "WebSocket"},
      {"/nothing-here", 404, ""},
      {"/../CMakeLists.txt", 404, ""},
      {"/index.html?x=1", 200, "<title>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpReply r = Get(Port(), c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.bodyHas), std::string::npos) << r.body;
  }
}

TEST_F(AccessTest, TokenAndOriginDecideWhoMayOpenAConversation) {
  StartAll("", [](voiceserver::ServerSettings& s) {
    s.token = "s3cret";
    s.origins = {"https://app.example"};
  });
  const std::string self = "http://127.0.0.1:" + std::to_string(Port());
  struct Case {
    const char* name;
    std::string target;
    std::string origin;
    int status;
  } cases[] = {
      {"no token", "/ws", "", 401},
      {"wrong token", "/ws?token=s3cre", "", 401},
      {"longer token", "/ws?token=s3cret2", "", 401},
      {"token, no origin (not a browser)", "/ws?token=s3cret", "", 101},
      {"token among other parameters", "/ws?x=1&token=s3cret", "", 101},
      {"own page", "/ws?token=s3cret", self, 101},
      {"listed origin", "/ws?token=s3cret", "https://app.example", 101},
      {"foreign origin", "/ws?token=s3cret", "https://evil.example", 403},
      {"foreign origin without token", "/ws", "https://evil.example", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> headers;
    if (!c.origin.empty()) headers["Origin"] = c.origin;
    EXPECT_EQ(Get(Port(), c.target, headers, true).status, c.status);
  }
  const std::string m = Metrics();
  EXPECT_EQ(Series(m, "voice_conversations_refused_total{reason=\"token\"}"), 4) << m;
  EXPECT_EQ(Series(m, "voice_conversations_refused_total{reason=\"origin\"}"), 1) << m;
}

// Without a token only this machine's own names are served: a foreign name pointed at 127.0.0.1 (DNS
// rebinding) is refused even when the page claims to come from it.
TEST_F(AccessTest, WithoutTokenOnlyLoopbackHostNames) {
  StartAll("");
  const std::string port = std::to_string(Port());
  EXPECT_EQ(Get(Port(), "/ws", {{"Host", "evil.example:" + port}, {"Origin", "http://evil.example:" + port}}, true)
                .status,
            403);
  EXPECT_EQ(Get(Port(), "/ws", {{"Host", "localhost:" + port}, {"Origin", "http://localhost:" + port}}, true).status,
            101);
}

TEST_F(AccessTest, BadFirstMessagesAreRefusedWithTheReason) {
  StartAll("");
  struct Case {
    const char* name;
    bool binary;
    std::string message;
    std::string reason;
  } cases[] = {
      {"audio first", true, std::string(640, '\0'), "first message must be"},
      {"not JSON", false, "hello", "malformed JSON"},
      {"not an object", false, "[1,2]", "not a JSON object"},
      {"another type", false, R"({"type":"played","generation":0,"audio":0,"silence":0})", "first message must be"},
      {"no rate", false, R"({"type":"start"})", "\"sampleRate\" is missing"},
      {"rate as text", false, R"({"type":"start","sampleRate":"16000"})", "whole number"},
      {"rate too low", false, R"({"type":"start","sampleRate":4000})", "between 8000 and 96000"},
      {"bad language", false, R"({"type":"start","sampleRate":16000,"language":"e n"})", "language code"},
      {"bad first speaker", false, R"({"type":"start","sampleRate":16000,"firstSpeaker":"robot"})", "\"bot\" or"},
      {"deep nesting", false, std::string(5000, '[') + std::string(5000, ']'), "malformed JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Client::Dial(Port());
    ASSERT_TRUE(client->Connected()) << client->DialError();
    client->StartReading();
    if (c.binary) {
      ASSERT_FALSE(client->Conn().WriteBinary(platform::Background(), c.message));
    } else {
      ASSERT_FALSE(client->SendText(c.message));
    }
    const std::string closed = client->WaitClosed(10s);
    EXPECT_NE(closed.find("status 1008"), std::string::npos) << closed;
    EXPECT_NE(closed.find(c.reason), std::string::npos) << closed;
  }
  EXPECT_EQ(Series(Metrics(), "voice_errors_total{stage=\"protocol\"}"), std::size(cases));
}

TEST_F(AccessTest, OversizedAndMalformedMessagesEndOnlyTheirConversation) {
  StartAll("", [](voiceserver::ServerSettings& s) { s.maxMessageBytes = 4096; });
  auto bystander = Started();
  struct Case {
    const char* name;
    bool binary;
    std::string message;
    std::string closedWith;
  } cases[] = {
      {"audio over the size limit", true, std::string(8192, '\x01'), "status 1009"},
      {"text over the size limit", false, std::string(5000, ' '), "status 1009"},
      {"malformed report", false, "{\"type\":", "malformed JSON"},
      {"unknown message", false, R"({"type":"dance"})", "unknown message type"},
      {"report with a negative count", false, R"({"type":"played","generation":0,"audio":-5,"silence":0})",
       "\"audio\" must be between"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Started();
    if (c.binary) {
      ASSERT_FALSE(client->Conn().WriteBinary(platform::Background(), c.message));
    } else {
      ASSERT_FALSE(client->SendText(c.message));
    }
    const std::string closed = client->WaitClosed(10s);
    // Over the limit the server closes with 1009 at once, while the client may still be sending the rest
    // of its message: the client's answer to the close frame can then meet a closed socket, and it reports
    // that instead of the status. The server's count of protocol errors below says it refused the message.
    const bool tooBig = c.closedWith == "status 1009" &&
                        (closed.find("Broken pipe") != std::string::npos || closed.find("not connected") != std::string::npos ||
                         closed.find("reset by peer") != std::string::npos);
    EXPECT_TRUE(closed.find(c.closedWith) != std::string::npos || tooBig) << closed;
  }
  EXPECT_EQ(Series(Metrics(), "voice_errors_total{stage=\"protocol\"}"), std::size(cases));
  // The other conversation never noticed.
  std::vector<int16_t> frame(320, 0);
  EXPECT_FALSE(bystander->SendPCM(frame.data(), frame.size()));
  EXPECT_FALSE(bystander->SendText(R"({"type":"played","generation":0,"audio":0,"silence":320})"));
  // The refused conversations end; the bystander's stays.
  EXPECT_TRUE(server->WaitOpenAtMost(1, 10s));
  EXPECT_EQ(server->Open(), 1u);
}

TEST_F(AccessTest, CapacityRefusesWithServiceUnavailable) {
  StartAll("", [](voiceserver::ServerSettings& s) { s.maxConversations = 1; });
  auto first = Started();
  HttpReply refused = Get(Port(), "/ws", {}, true);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("full"), std::string::npos) << refused.body;
  EXPECT_EQ(Get(Port(), "/readyz").status, 503);
  ASSERT_FALSE(first->Conn().Close(platform::Background()));
  EXPECT_TRUE(server->WaitOpenAtMost(0, 10s));
  EXPECT_EQ(Get(Port(), "/readyz").status, 200);
  EXPECT_EQ(Get(Port(), "/ws", {}, true).status, 101);
  EXPECT_EQ(Series(Metrics(), "voice_conversations_refused_total{reason=\"capacity\"}"), 1);
}

TEST_F(AccessTest, IdleAndOverlongConversationsAreClosed) {
  StartAll("", [](voiceserver::ServerSettings& s) {
    s.idle = 1s;
    s.maxConversation = 3s;
  });
  auto idle = Started();
  auto talker = Started();
  std::atomic<bool> stop{false};
  std::thread sender([&] { talker->Stream(std::vector<int16_t>(16000 * 20, 0), 16000, &stop); });
  const std::string idleClosed = idle->WaitClosed(10s);
  EXPECT_NE(idleClosed.find("status 1000: idle"), std::string::npos) << idleClosed;
  const std::string longClosed = talker->WaitClosed(15s);
  EXPECT_NE(longClosed.find("status 1000: conversation time limit"), std::string::npos) << longClosed;
  stop = true;
  sender.join();
}

// A client that stops reading while the agent speaks is dropped once its backlog passes the limit; the
// server goes on serving everyone else.
TEST_F(AccessTest, ClientThatStopsReadingIsDropped) {
  StartAll(R"(
tts_speed: 0
answer: Once upon a time there was a small robot who lived in a quiet town and loved to count the stars every night of the year, one by one, until the sun came up again, and then it slept all day long and dreamed of numbers.
)",
           [](voiceserver::ServerSettings& s) { s.maxSendBacklogBytes = 64 * 1024; });
  // The greeting at 48 kHz is several megabytes; the client takes none of it.
  auto stuck = Client::Dial(Port());
  ASSERT_TRUE(stuck->Connected());
  ASSERT_FALSE(stuck->SendText(StartMessage(48000, "bot")));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (Series(Metrics(), "voice_slow_clients_dropped_total") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(Series(Metrics(), "voice_slow_clients_dropped_total"), 1);
  EXPECT_EQ(Get(Port(), "/healthz").status, 200);
  auto next = Started();
  EXPECT_TRUE(next->Connected());
}

TEST_F(AccessTest, DrainRefusesNewConversationsAndShutdownClosesTheRest) {
  StartAll("");
  auto open = Started();
  server->Drain();
  EXPECT_EQ(Get(Port(), "/readyz").status, 503);
  EXPECT_EQ(Get(Port(), "/healthz").status, 200);
  EXPECT_EQ(Get(Port(), "/ws", {}, true).status, 503);
  // The open conversation may go on: it is still served.
  std::vector<int16_t> frame(320, 0);
  EXPECT_FALSE(open->SendPCM(frame.data(), frame.size()));
  std::thread stopper([&] { server->Shutdown(500ms); });
  const std::string closed = open->WaitClosed(15s);
  stopper.join();
  EXPECT_NE(closed.find("status 1001: server shutting down"), std::string::npos) << closed;
  EXPECT_EQ(server->Open(), 0u);
  EXPECT_EQ(Series(server->GetMetrics().Render(), "voice_conversations_refused_total{reason=\"draining\"}"), 1);
}

// A shutdown that comes while handshakes are being answered: a close may not start before the handshake's
// own answer is written (two writes at once on one socket), and every conversation still ends.
TEST_F(AccessTest, ShutdownWhileHandshakesAreAnswered) {
  StartAll("");
  boost::asio::io_context ioc;
  std::vector<boost::asio::ip::tcp::socket> sockets;
  for (int i = 0; i < 40; ++i) {
    auto& socket = sockets.emplace_back(ioc);
    const boost::beast::error_code ec = ConnectAndUpgrade(socket, Port());
    ASSERT_FALSE(ec) << ec.message();
  }
  server->Shutdown(0s);
  EXPECT_EQ(server->Open(), 0u);
}

}  // namespace
}  // namespace servertest
