// How the client ends a connection: its close frame must reach a peer that is still sending when the client
// gives up, so the peer learns why (1009 for a message over the limit, 1000 for a normal close).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pkg/platform/websocket.h"
#include "tests/support/ws_server.h"

namespace websocket_close_test {
namespace {

using namespace std::chrono_literals;
using platform::Background;
using platform::WebSocketClient;
using testsupport::WsServer;
using testsupport::WsServerConn;

constexpr size_t kReadLimit = 1 << 20;

// On the client's first message: a message header announcing more than the client's limit, then plenty
// more data (a service streaming audio does not stop at once); then it reads on to see how the client
// closed. A client that drops the socket with this data unread makes the kernel reset the connection, and
// the server's next write fails before it has read the close frame.
void StreamPastTheLimit(WsServerConn& conn) {
  if (!conn.Read()) return;
  conn.SendOversizedHeader(kReadLimit + 1);
  const std::string piece(32 * 1024, 'a');
  for (int i = 0; i < 512; ++i) {  // 16 MiB: more than the socket buffers hold
    if (!conn.SendBinary(piece)) break;
  }
  while (conn.Read()) {
  }
}

TEST(WebSocketCloseTest, TheCloseFrameForAnOversizedMessageReachesAPeerStillSending) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto server = WsServer::Start(StreamPastTheLimit);
    ASSERT_TRUE(server.ok());
    WebSocketClient client;
    auto conn = client.Dial(Background(), (*server)->URL() + "/");
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    (*conn)->SetReadLimit(kReadLimit);
    ASSERT_FALSE((*conn)->WriteText(Background(), "go"));
    auto [ctx, cancel] = platform::WithTimeout(Background(), 20s);
    auto msg = (*conn)->Read(ctx);
    cancel();
    ASSERT_FALSE(msg.ok());
    EXPECT_EQ(msg.error().Message(), "websocket: message too big");
    ASSERT_TRUE((*server)->WaitCloseCode(0, 20s));
    EXPECT_EQ((*server)->CloseCode(0), 1009);
  }
}

// A peer that neither reads nor closes after the oversized message: the closing gives up after a bounded
// wait, and the read ends with its own error, not with the caller's deadline.
TEST(WebSocketCloseTest, TheClosingWaitsForASilentPeerOnlySoLong) {
  auto server = WsServer::Start([](WsServerConn& conn) {
    if (!conn.Read()) return;
    conn.SendOversizedHeader(kReadLimit + 1);
    conn.Pause(60s);
  });
  ASSERT_TRUE(server.ok());
  WebSocketClient client;
  auto conn = client.Dial(Background(), (*server)->URL() + "/");
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  (*conn)->SetReadLimit(kReadLimit);
  ASSERT_FALSE((*conn)->WriteText(Background(), "go"));
  auto [ctx, cancel] = platform::WithTimeout(Background(), 30s);
  const auto start = std::chrono::steady_clock::now();
  auto msg = (*conn)->Read(ctx);
  cancel();
  ASSERT_FALSE(msg.ok());
  EXPECT_EQ(msg.error().Message(), "websocket: message too big");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

}  // namespace
}  // namespace websocket_close_test
