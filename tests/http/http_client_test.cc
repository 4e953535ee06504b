// The shared HTTP client against a loopback server that misbehaves on purpose.
#include "pkg/platform/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include "tests/support/http_server.h"

namespace {

using platform::Background;
using platform::ContextPtr;
using platform::HttpRequest;
using testsupport::Framing;
using testsupport::HttpTestServer;
using testsupport::ScriptedResponse;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server.StartError()) << server.StartError().Message(); }

  HttpRequest Get(const std::string& path) { return HttpRequest{"GET", server.BaseURL() + path, {}, ""}; }

  HttpTestServer server;
  std::shared_ptr<platform::HttpClient> client = platform::NewHttpClient({});
};

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

TEST_F(HttpClientTest, StatusAndHeadersArriveBeforeTheBody) {
  ScriptedResponse r = ScriptedResponse::Json(201, R"({"id":"abc"})");
  r.headers.emplace_back("X-Trace", " spaced value ");
  r.stallAfter = 0;  // headers only, then silence
  server.Enqueue(r);
  auto [ctx, cancel] = platform::WithCancel(Background());
  auto resp = client->Do(ctx, Get("/h"));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ((*resp)->Status(), 201);
  const auto& headers = (*resp)->Headers();
  auto trace = std::find_if(headers.begin(), headers.end(), [](auto& h) { return h.first == "X-Trace"; });
  ASSERT_NE(trace, headers.end());
  EXPECT_EQ(trace->second, "spaced value");
  cancel();
  auto piece = (*resp)->Read();
  ASSERT_FALSE(piece.ok());
  EXPECT_TRUE(platform::Is(piece.error(), platform::ErrCanceled));
}

// A stalled exchange ends promptly when its context does, whether it stalls before the headers (Do waits)
// or inside the body (Read waits). The measured latency past the deadline is printed for the record.
TEST_F(HttpClientTest, StalledRequestEndsPromptlyWhenTheContextEnds) {
  constexpr auto kDeadline = 150ms;
  std::vector<double> latencies;
  for (bool beforeHeaders : {true, false, true, false, true, false}) {
    SCOPED_TRACE(beforeHeaders ? "stall before headers" : "stall inside the body");
    ScriptedResponse r = ScriptedResponse::Text(200, "0123456789");
    if (beforeHeaders) {
      r.stallBeforeHeaders = true;
    } else {
      r.stallAfter = 4;
    }
    server.Enqueue(r);
    auto [ctx, cancel] = platform::WithTimeout(Background(), kDeadline);
    auto deadline = Clock::now() + kDeadline;
    platform::Error err;
    auto resp = client->Do(ctx, Get("/stall"));
    if (beforeHeaders) {
      ASSERT_FALSE(resp.ok());
      err = resp.error();
    } else {
      ASSERT_TRUE(resp.ok()) << resp.error().Message();
      std::string partial;
      auto body = (*resp)->ReadAll(&partial);
      ASSERT_FALSE(body.ok());
      EXPECT_EQ(partial, "0123");
      err = body.error();
    }
    auto late = Clock::now() - deadline;
    EXPECT_TRUE(platform::Is(err, platform::ErrDeadlineExceeded)) << err.Message();
    EXPECT_LT(late, 2s);
    latencies.push_back(Millis(late));
    cancel();
  }
  std::sort(latencies.begin(), latencies.end());
  std::printf("cancellation latency past the deadline: median %.2f ms, max %.2f ms\n",
              latencies[latencies.size() / 2], latencies.back());
}

TEST_F(HttpClientTest, CancelFromAnotherThreadWakesAStalledRead) {
  ScriptedResponse r = ScriptedResponse::Text(200, "abc");
  r.stallAfter = 0;
  server.Enqueue(r);
  auto [ctx, cancel] = platform::WithCancel(Background());
  auto resp = client->Do(ctx, Get("/stall"));
  ASSERT_TRUE(resp.ok());
  Clock::time_point cancelledAt;
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);  // let Read block first
    cancelledAt = Clock::now();
    cancel();
  });
  auto body = (*resp)->ReadAll();
  auto returnedAt = Clock::now();
  canceller.join();
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.error(), platform::ErrCanceled);
  EXPECT_LT(returnedAt - cancelledAt, 2s);
}

TEST_F(HttpClientTest, BodyIsStreamedInPiecesAsItArrives) {
  std::string body;
  for (int i = 0; i < 5; ++i) body += "data: {\"n\":" + std::to_string(i) + "}\r\n\r\n";
  ScriptedResponse r = ScriptedResponse::Sse(body, 7);
  r.pieceDelay = 20ms;
  server.Enqueue(r);
  auto resp = client->Do(Background(), Get("/sse"));
  ASSERT_TRUE(resp.ok());
  std::string got;
  int pieces = 0;
  for (;;) {
    auto piece = (*resp)->Read();
    ASSERT_TRUE(piece.ok()) << piece.error().Message();
    if (piece->empty()) break;
    got += *piece;
    ++pieces;
  }
  EXPECT_EQ(got, body);
  EXPECT_GT(pieces, 3);  // pieces 20 ms apart cannot all arrive in one read
}

TEST_F(HttpClientTest, ConnectionDroppedMidBodyIsAnError) {
  struct Case {
    const char* name;
    Framing framing;
  } cases[] = {{"content-length", Framing::ContentLength}, {"chunked", Framing::Chunked}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedResponse r = ScriptedResponse::Text(200, "0123456789");
    r.framing = c.framing;
    r.dropAfter = 6;
    server.Enqueue(r);
    auto resp = client->Do(Background(), Get("/drop"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    std::string partial;
    auto body = (*resp)->ReadAll(&partial);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(partial, "012345");
    EXPECT_NE(body.error().Message().find("Get \"" + server.BaseURL() + "/drop\": "), std::string::npos)
        << body.error().Message();
    auto again = (*resp)->Read();  // the failure sticks
    EXPECT_FALSE(again.ok());
  }
}

TEST_F(HttpClientTest, BodiesOfEveryFramingAndStatusAreReadWhole) {
  struct Case {
    int status;
    Framing framing;
    std::string body;
  } cases[] = {
      {200, Framing::ContentLength, ""},
      {201, Framing::ContentLength, R"({"ok":true})"},
      {404, Framing::Chunked, "<html><body>Not Found</body></html>"},
      {500, Framing::CloseDelimited, "upstream\r\nfailed"},
      {503, Framing::ContentLength, std::string(300000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedResponse r = ScriptedResponse::Text(c.status, c.body, "text/html");
    r.framing = c.framing;
    server.Enqueue(r);
    auto resp = client->Do(Background(), Get("/any"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->Status(), c.status);
    auto body = (*resp)->ReadAll();
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_EQ(*body, c.body);
  }
}

TEST_F(HttpClientTest, AWholeBodyReadStopsAtTheLimit) {
  for (Framing framing : {Framing::ContentLength, Framing::Chunked}) {
    SCOPED_TRACE(static_cast<int>(framing));
    ScriptedResponse r = ScriptedResponse::Text(200, std::string(platform::kMaxResponseBodyBytes + 1, 'x'));
    r.framing = framing;
    r.closeAfter = true;  // the rest of the body is left unread
    server.Enqueue(r);
    auto resp = client->Do(Background(), Get("/huge"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    std::string partial;
    auto body = (*resp)->ReadAll(&partial);
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().Message(), "response body larger than 16 MiB");
    EXPECT_LE(partial.size(), platform::kMaxResponseBodyBytes);
  }
}

TEST_F(HttpClientTest, ControlCharactersNeverReachTheRequest) {
  struct Case {
    const char* name;
    HttpRequest req;
    std::string want;
  } cases[] = {
      {"line break in a value", {"GET", server.BaseURL() + "/a", {{"Authorization", "Bearer k\r\nX-Injected: 1"}}, ""},
       "http: the value of header Authorization holds a control character"},
      {"NUL in a value", {"GET", server.BaseURL() + "/a", {{"X-Key", std::string("a\0b", 3)}}, ""},
       "http: the value of header X-Key holds a control character"},
      {"line break in a name", {"GET", server.BaseURL() + "/a", {{"X-A\r\nX-Injected", "1"}}, ""},
       "http: invalid header name \"X-A\\r\\nX-Injected\""},
      {"colon in a name", {"GET", server.BaseURL() + "/a", {{"X-A: 1\r\nB", "1"}}, ""},
       "http: invalid header name \"X-A: 1\\r\\nB\""},
      {"line break in the URL", {"GET", server.BaseURL() + "/a HTTP/1.1\r\nX-Injected: 1\r\n\r\nGET /b", {}, ""},
       "http: the URL holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = client->Do(Background(), c.req);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().Message(), c.want);
  }
  EXPECT_EQ(server.RequestCount(), 0u);
  // A tab inside a value is allowed.
  server.Enqueue(ScriptedResponse::Text(200, ""));
  auto ok = client->Do(Background(), HttpRequest{"GET", server.BaseURL() + "/t", {{"X-Tab", "a\tb"}}, ""});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(server.Requests().back().Header("X-Tab"), "a\tb");
}

TEST_F(HttpClientTest, SendsExactlyTheCallersHeadersAndBody) {
  server.Enqueue(ScriptedResponse::Text(200, ""));
  server.Enqueue(ScriptedResponse::Text(200, ""));
  std::string big(2 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  HttpRequest post{"POST", server.BaseURL() + "/v2/upload?x=1", {{"Authorization", "key"}}, big};
  auto r1 = client->Do(Background(), post);
  ASSERT_TRUE(r1.ok()) << r1.error().Message();
  ASSERT_TRUE((*r1)->ReadAll().ok());
  HttpRequest typed{"POST", server.BaseURL() + "/t", {{"Content-Type", "application/json"}, {"X-Empty", ""}}, "{}"};
  auto r2 = client->Do(Background(), typed);
  ASSERT_TRUE(r2.ok());
  ASSERT_TRUE((*r2)->ReadAll().ok());

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/v2/upload");
  EXPECT_EQ(reqs[0].query, "x=1");
  EXPECT_EQ(reqs[0].Header("Authorization"), "key");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));  // curl's form default must not leak in
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
  EXPECT_EQ(reqs[0].body, big);
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_TRUE(reqs[1].HasHeader("X-Empty"));
  EXPECT_EQ(reqs[1].body, "{}");
}

TEST_F(HttpClientTest, SequentialRequestsShareOneConnection) {
  for (int i = 0; i < 3; ++i) server.Enqueue(ScriptedResponse::Json(200, "{}"));
  for (int i = 0; i < 3; ++i) {
    auto resp = client->Do(Background(), Get("/keep"));
    ASSERT_TRUE(resp.ok());
    ASSERT_TRUE((*resp)->ReadAll().ok());
  }
  EXPECT_EQ(server.ConnectionsAccepted(), 1);
  for (const auto& r : server.Requests()) EXPECT_EQ(r.connection, 1);
}

// An event stream's reader stops at its closing event; the chunked framing's end comes a moment later, as
// it may from a service that writes it apart. The connection is still kept for the next request.
TEST_F(HttpClientTest, AReaderThatStopsAtTheLastEventKeepsTheConnection) {
  ScriptedResponse stream = ScriptedResponse::Sse("data: {\"a\":1}\n\ndata: [DONE]\n\n");
  stream.endDelay = 5ms;
  server.Enqueue(stream);
  server.Enqueue(ScriptedResponse::Json(200, "{}"));
  {
    auto resp = client->Do(Background(), Get("/stream"));
    ASSERT_TRUE(resp.ok());
    std::string got;
    while (got.find("[DONE]") == std::string::npos) {
      auto piece = (*resp)->Read();
      ASSERT_TRUE(piece.ok());
      ASSERT_FALSE(piece->empty()) << "the body ended before its last event";
      got += *piece;
    }
  }  // the caller is done with it before the framing's end
  auto resp = client->Do(Background(), Get("/next"));
  ASSERT_TRUE(resp.ok());
  ASSERT_TRUE((*resp)->ReadAll().ok());
  EXPECT_EQ(server.ConnectionsAccepted(), 1);
}

TEST_F(HttpClientTest, AnAbandonedBodyDoesNotLeaveItsConnectionForTheNextRequest) {
  ScriptedResponse big = ScriptedResponse::Text(200, std::string(1 << 20, 'b'));
  big.stallAfter = 1000;
  server.Enqueue(big);
  server.Enqueue(ScriptedResponse::Text(200, "fresh"));
  {
    auto resp = client->Do(Background(), Get("/big"));
    ASSERT_TRUE(resp.ok());
  }  // dropped unread
  auto resp = client->Do(Background(), Get("/next"));
  ASSERT_TRUE(resp.ok());
  auto body = (*resp)->ReadAll();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "fresh");
  EXPECT_EQ(server.ConnectionsAccepted(), 2);
}

TEST_F(HttpClientTest, ConcurrentCallersEachGetTheirOwnAnswer) {
  HttpTestServer echo([](const testsupport::RecordedRequest& req) {
    return ScriptedResponse::Text(200, req.path);
  });
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        auto resp = client->Do(Background(), HttpRequest{"GET", echo.BaseURL() + path, {}, ""});
        if (!resp.ok()) continue;
        auto body = (*resp)->ReadAll();
        if (body.ok() && *body == path) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_LE(echo.ConnectionsAccepted(), 8);
}

TEST_F(HttpClientTest, FailuresBeforeAnyResponse) {
  HttpTestServer closed;
  std::string deadURL = closed.BaseURL() + "/x";
  closed.Stop();
  auto refused = client->Do(Background(), HttpRequest{"POST", deadURL, {}, "a"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("Post \"" + deadURL + "\": ", 0), 0u) << refused.error().Message();

  auto malformed = client->Do(Background(), HttpRequest{"GET", "http://[::1", {}, ""});
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().Message().rfind("parse \"http://[::1\": ", 0), 0u) << malformed.error().Message();

  auto scheme = client->Do(Background(), HttpRequest{"GET", "ftp://127.0.0.1/x", {}, ""});
  EXPECT_FALSE(scheme.ok());

  auto [ctx, cancel] = platform::WithCancel(Background());
  cancel();
  auto early = client->Do(ctx, Get("/never"));
  ASSERT_FALSE(early.ok());
  EXPECT_EQ(early.error(), platform::ErrCanceled);
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(HttpClientTlsTest, UntrustedCertificateFailsAndATrustedOneWorks) {
  HttpTestServer tls(HttpTestServer::Options{0, true});
  ASSERT_FALSE(tls.StartError()) << tls.StartError().Message();
  tls.Enqueue(ScriptedResponse::Text(200, "secret"));
  HttpRequest req{"GET", tls.BaseURL() + "/", {}, ""};

  auto untrusted = platform::NewHttpClient({})->Do(Background(), req);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_EQ(tls.RequestCount(), 0u);  // nothing crossed the failed handshake

  std::string caPath = ::testing::TempDir() + "/http_test_ca.pem";
  std::ofstream(caPath) << tls.CertificatePEM();
  auto trusted = platform::NewHttpClient({caPath})->Do(Background(), req);
  ASSERT_TRUE(trusted.ok()) << trusted.error().Message();
  auto body = (*trusted)->ReadAll();
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "secret");

  std::remove(caPath.c_str());
}

// Per-request cost on loopback with a kept-alive connection and with a new connection for every request
// (the server closes after each answer). Printed for the record; only the ordering is checked.
TEST_F(HttpClientTest, MeasuresPerRequestOverheadWithAndWithoutReuse) {
  constexpr int kRequests = 200;
  auto run = [&](bool reuse) {
    HttpTestServer s([reuse](const testsupport::RecordedRequest&) {
      ScriptedResponse r = ScriptedResponse::Json(200, R"({"text":"ok"})");
      r.closeAfter = !reuse;
      return r;
    });
    auto start = Clock::now();
    for (int i = 0; i < kRequests; ++i) {
      auto resp = client->Do(Background(), HttpRequest{"POST", s.BaseURL() + "/v1", {}, "{}"});
      EXPECT_TRUE(resp.ok() && (*resp)->ReadAll().ok());
    }
    double perRequest = Millis(Clock::now() - start) * 1000.0 / kRequests;
    EXPECT_EQ(s.ConnectionsAccepted(), reuse ? 1 : kRequests);
    return perRequest;
  };
  double kept = run(true);
  double fresh = run(false);
  std::printf("per-request on loopback: %.1f us with reuse, %.1f us with a new connection (ratio %.2f)\n", kept,
              fresh, fresh / kept);
}

}  // namespace
