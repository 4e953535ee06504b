#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/platform/websocket.h"
#include "tests/support/ws_server.h"

namespace {

using namespace std::chrono_literals;
using platform::Background;
using platform::WebSocketClient;
using platform::WebSocketHeaders;
using testsupport::WsServer;

TEST(WebSocketHeadersTest, ExtraHeadersReachTheServer) {
  auto server = WsServer::Start(testsupport::ServeRequests([](testsupport::WsServerConn&, const std::string&) {}));
  ASSERT_TRUE(server.ok());
  WebSocketClient client;
  auto conn = client.Dial(Background(), (*server)->URL() + "/listen?x=1",
                          {{"Authorization", "Token k:1 2"}, {"X-Trace", ""}});
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // The server has registered the connection once it has seen a message on it.
  ASSERT_FALSE((*conn)->WriteText(Background(), "hello"));
  ASSERT_TRUE((*server)->WaitRequests(1, 10s));
  EXPECT_EQ((*server)->UpgradeHeader(0, "Authorization"), "Token k:1 2");
  EXPECT_EQ((*server)->UpgradeHeader(0, "x-trace"), "");
  EXPECT_EQ((*server)->UpgradeHeader(0, "Cookie"), std::nullopt);
  EXPECT_EQ((*server)->Targets(), std::vector<std::string>{"/listen?x=1"});
}

// Refused before any connection: a value with a line break would end the request's header early and
// smuggle in one of its own; the error never quotes the value (a credential).
TEST(WebSocketHeadersTest, UnsafeHeadersAreRefusedBeforeDialling) {
  auto server = WsServer::Start([](testsupport::WsServerConn& conn) { (void)conn.Read(); });
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* name;
    WebSocketHeaders headers;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"line break in value", {{"Authorization", "Token secret\r\nX-Evil: 1"}}, "invalid websocket header \"Authorization\""},
      {"NUL in value", {{"Authorization", std::string("Token se\0cret", 12)}}, "control character"},
      {"space in name", {{"Bad Name", "secret"}}, "invalid websocket header name"},
      {"colon in name", {{"X-A:", "secret"}}, "invalid websocket header name"},
      {"empty name", {{"", "secret"}}, "invalid websocket header name"},
  };
  WebSocketClient client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = client.Dial(Background(), (*server)->URL(), c.headers);
    ASSERT_FALSE(conn.ok());
    EXPECT_NE(conn.error().Message().find(c.want), std::string::npos) << conn.error().Message();
    EXPECT_EQ(conn.error().Message().find("secret"), std::string::npos) << conn.error().Message();
  }
  EXPECT_EQ((*server)->Connections(), 0);
}

}  // namespace
