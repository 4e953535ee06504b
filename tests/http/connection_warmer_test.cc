// Connections opened ahead of the requests that use them (ConnectionWarmer), against loopback servers that
// count their connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/platform/http_client.h"
#include "tests/support/http_server.h"

namespace {

using platform::Background;
using platform::HttpRequest;
using testsupport::HttpTestServer;
using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;
using namespace std::chrono_literals;

constexpr auto kPatience = 20s;  // only an upper bound on waits for the warmer's thread

HttpRequest WarmUpOf(const HttpTestServer& server) { return {"GET", server.BaseURL() + "/v1/models", {}, ""}; }
HttpRequest TurnOf(const HttpTestServer& server) { return {"POST", server.BaseURL() + "/v1/chat", {}, "{}"}; }

std::vector<int> ConnectionsOf(const HttpTestServer& server) {
  std::vector<int> out;
  for (const auto& r : server.Requests()) out.push_back(r.connection);
  return out;
}

platform::Error Fetch(platform::HttpClient& client, const HttpRequest& request) {
  auto resp = client.Do(Background(), request);
  if (!resp.ok()) return resp.error();
  auto body = (*resp)->ReadAll();
  return body.ok() ? platform::Error() : body.error();
}

// The warm connection is the one each service's next request takes, also when requests to another
// service come in between.
TEST(ConnectionWarmerTest, EachServiceRequestUsesTheConnectionWarmedForIt) {
  auto ok = [](const RecordedRequest&) { return ScriptedResponse::Json(200, "{}"); };
  HttpTestServer stt(ok), llm(ok);
  auto client = platform::NewHttpClient({});
  platform::ConnectionWarmer warmer(client);
  ASSERT_FALSE(warmer.Add(WarmUpOf(stt)));
  ASSERT_FALSE(warmer.Add(WarmUpOf(llm)));
  ASSERT_TRUE(warmer.WaitIdle(kPatience));
  EXPECT_EQ(warmer.Completed(), 2);

  for (int turn = 0; turn < 2; ++turn) {
    ASSERT_FALSE(Fetch(*client, TurnOf(stt)));
    ASSERT_FALSE(Fetch(*client, TurnOf(llm)));
  }
  EXPECT_EQ(ConnectionsOf(stt), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(ConnectionsOf(llm), (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(warmer.Completed(), 2) << "nothing was dropped, nothing warmed again";
}

// One provider's transcription and model live at one origin: the second service's warm-up, added while the
// first one's is on its way, is merged into it.
TEST(ConnectionWarmerTest, TwoServicesAtOneOriginShareOneWarmUp) {
  std::promise<void> arrived, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> warmUps{0};
  HttpTestServer server([&](const RecordedRequest&) {
    if (warmUps++ == 0) {
      arrived.set_value();
      released.wait();  // the first warm-up is held until the second service has been added
    }
    return ScriptedResponse::Json(200, R"({"data":[]})");
  });
  auto client = platform::NewHttpClient({});
  platform::ConnectionWarmer warmer(client);
  ASSERT_FALSE(warmer.Add(WarmUpOf(server)));
  arrived.get_future().wait();
  ASSERT_FALSE(warmer.Add({"GET", server.BaseURL() + "/v1/audio/models", {}, ""}));
  release.set_value();
  ASSERT_TRUE(warmer.WaitIdle(kPatience));
  EXPECT_EQ(warmUps.load(), 1);
  EXPECT_EQ(warmer.Completed(), 1);
}

// A request thrown away mid-answer closes its connection, and only its own: the warmer opens the next one
// in the background and the following request finds it, while another service's warm connection stays.
TEST(ConnectionWarmerTest, AfterACancelledTransferAFreshConnectionIsWarmed) {
  HttpTestServer other([](const RecordedRequest&) { return ScriptedResponse::Json(200, "{}"); });
  std::atomic<int> chats{0};
  HttpTestServer server([&](const RecordedRequest& r) {
    if (r.path == "/v1/models") return ScriptedResponse::Json(200, R"({"data":[]})");
    ScriptedResponse answer = ScriptedResponse::Sse("data: {\"a\":1}\n\n");
    if (chats++ == 0) answer.stallAfter = 3;  // the first answer starts, then waits: it is thrown away
    return answer;
  });
  auto client = platform::NewHttpClient({});
  platform::ConnectionWarmer warmer(client);
  ASSERT_FALSE(warmer.Add(WarmUpOf(server)));
  ASSERT_FALSE(warmer.Add(WarmUpOf(other)));
  ASSERT_TRUE(warmer.WaitIdle(kPatience));

  {
    auto [ctx, cancel] = platform::WithCancel(Background());
    auto resp = client->Do(ctx, TurnOf(server));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto piece = (*resp)->Read();
    ASSERT_TRUE(piece.ok());
    cancel();
  }  // the response goes: its connection is closed
  ASSERT_TRUE(warmer.WaitIdle(kPatience));
  EXPECT_EQ(warmer.Completed(), 3);
  EXPECT_EQ(server.ConnectionsAccepted(), 2);

  ASSERT_FALSE(Fetch(*client, TurnOf(server)));
  // warm-up, thrown-away request, warm-up again, the next request on the fresh warm connection
  EXPECT_EQ(ConnectionsOf(server), (std::vector<int>{1, 1, 2, 2}));
  ASSERT_FALSE(Fetch(*client, TurnOf(other)));
  EXPECT_EQ(ConnectionsOf(other), (std::vector<int>{1, 1}));
}

// A kept connection the server has closed does not fail the request that next wants it: whether the
// server closed it while it was idle or just as the request went out, the request goes out again on a new
// connection and gets its answer.
TEST(ConnectionWarmerTest, AConnectionTheServerClosedDoesNotFailTheNextRequest) {
  struct Case {
    const char* name;
    bool closedWhileIdle;  // else: closed on the request's arrival, without an answer
  };
  for (const Case& c : {Case{"closed while idle", true}, Case{"closed as the request arrived", false}}) {
    SCOPED_TRACE(c.name);
    HttpTestServer server;
    ScriptedResponse warm = ScriptedResponse::Json(200, "{}");
    warm.closeSilentlyAfter = c.closedWhileIdle;
    server.Enqueue(warm);
    if (!c.closedWhileIdle) {
      ScriptedResponse gone;
      gone.dropBeforeHeaders = true;
      server.Enqueue(gone);
    }
    server.Enqueue(ScriptedResponse::Json(200, R"({"answer":"hola"})"));
    auto client = platform::NewHttpClient({});
    platform::ConnectionWarmer warmer(client);
    ASSERT_FALSE(warmer.Add(WarmUpOf(server)));
    ASSERT_TRUE(warmer.WaitIdle(kPatience));
    // A close while idle may reach the client before the request goes out or after: both must work.

    auto resp = client->Do(Background(), TurnOf(server));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    auto body = (*resp)->ReadAll();
    ASSERT_TRUE(body.ok()) << body.error().Message();
    EXPECT_EQ(*body, R"({"answer":"hola"})");
    EXPECT_EQ(server.ConnectionsAccepted(), 2);
    const auto requests = server.Requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().connection, 2);
    EXPECT_EQ(requests.back().body, "{}");
  }
}

// A warm-up that fails is a debug line and nothing more: no error, no retry loop against a service that
// is down, and a warm-up that hangs does not hold up the warmer's destruction.
TEST(ConnectionWarmerTest, AFailedWarmUpIsOneDebugLineAndNoRetry) {
  HttpTestServer closed;
  const HttpRequest refused = WarmUpOf(closed);
  closed.Stop();  // nothing listens there any more

  std::mutex mu;
  std::vector<std::string> lines;
  auto client = platform::NewHttpClient({});
  {
    platform::ConnectionWarmer warmer(client, [&](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(line);
    });
    EXPECT_TRUE(warmer.Add(HttpRequest{"GET", "not a url", {}, ""}));
    ASSERT_FALSE(warmer.Add(refused));
    ASSERT_TRUE(warmer.WaitIdle(kPatience));
    EXPECT_EQ(warmer.Completed(), 0);
    EXPECT_FALSE(Fetch(*client, refused).ok()) << "the request itself fails as before";
    ASSERT_TRUE(warmer.WaitIdle(kPatience));  // the failed request's drop warms once more, and only once
  }
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("warm-up"), std::string::npos) << lines[0];

  HttpTestServer stalled;
  ScriptedResponse never;
  never.stallBeforeHeaders = true;
  stalled.Enqueue(never);
  platform::ConnectionWarmer warmer(client);
  ASSERT_FALSE(warmer.Add(WarmUpOf(stalled)));
  ASSERT_TRUE(stalled.WaitForRequests(1, kPatience));
  // The warmer's destructor at the end of the test cancels the stalled warm-up; a hang here fails the test
  // by its time-out.
}

}  // namespace
