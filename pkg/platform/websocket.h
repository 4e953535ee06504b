// WebSocket client connections (ws and wss) whose blocking-looking operations can be cancelled.
//
// A blocking socket read cannot be interrupted from another thread, so every socket operation runs on one
// I/O thread owned by the WebSocketClient (an io_context of its own). Callers start an operation there and
// wait for its result together with their Context; when the context ends first, the connection is dropped
// (the socket is closed on the I/O thread) and the call returns ctx->Err(). Drop can be called from any
// thread at any moment and makes an operation in progress on that connection fail with
// ErrWebSocketDropped.
//
// TLS (wss): SNI is sent for host names, the peer's certificate is verified against the system's default
// trust store plus an optional CA file, and its name or address must match the host of the URL.
//
// Error texts never contain the URL: its query may carry a credential.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/context.h"
#include "pkg/platform/error.h"

namespace platform {

// An operation failed because the connection had been dropped on this side.
extern const Error ErrWebSocketDropped;  // "websocket connection dropped"

struct WebSocketMessage {
  bool binary = false;
  std::vector<uint8_t> data;

  std::string_view Text() const { return {reinterpret_cast<const char*>(data.data()), data.size()}; }
};

// Further fields of the upgrade request, in order, e.g. {"Authorization", "Token ..."} for a service that
// takes its credential in a header rather than in the query.
using WebSocketHeaders = std::vector<std::pair<std::string, std::string>>;

struct WebSocketClientOptions {
  // PEM file with further trusted certificates, added to the system's default verify paths. Empty: none.
  std::string caFile;
};

class WebSocketConn;

// Owns the I/O thread shared by the connections it dials. Thread-safe. Connections keep the I/O thread
// alive, so they may outlive the client; the thread is joined when the client and its last connection
// are gone.
class WebSocketClient {
 public:
  explicit WebSocketClient(WebSocketClientOptions options = {});
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Opens a connection: "ws://" or "wss://", host (name, IPv4, or [IPv6]), optional ":port", then the
  // request target ("/path?query", sent verbatim), with `headers` added to the upgrade request (no
  // subprotocol). A header whose name is not an HTTP token, or whose value holds a control character, is
  // refused before anything is sent; error texts name the header, never its value. Bounded by ctx.
  Result<std::shared_ptr<WebSocketConn>> Dial(const ContextPtr& ctx, const std::string& url,
                                              const WebSocketHeaders& headers = {});

  struct Runtime;

 private:
  std::shared_ptr<Runtime> rt_;
};

// One open connection. At most one Read and one write (WriteText, WriteBinary or Close) may be in progress
// at a time; Drop may be called from any thread at any time. Destroying the handle drops the connection.
class WebSocketConn {
 public:
  ~WebSocketConn();
  WebSocketConn(const WebSocketConn&) = delete;
  WebSocketConn& operator=(const WebSocketConn&) = delete;

  // Largest message Read accepts; a larger one fails the read and the connection is closed with status
  // 1009 (message too big). Applies to reads started after this call.
  void SetReadLimit(size_t bytes);

  // Sends one message. When ctx ends first the connection is dropped and ctx->Err() returned.
  Error WriteText(const ContextPtr& ctx, std::string_view text);
  Error WriteBinary(const ContextPtr& ctx, std::string_view bytes);

  // Waits for the next whole message. Nothing is read from the socket before this is called. When ctx
  // ends first the connection is dropped and ctx->Err() returned.
  Result<WebSocketMessage> Read(const ContextPtr& ctx);

  // Closes the socket at once, without a close frame (the peer sees an abnormal closure). Idempotent.
  // Returns the socket's close error, if any.
  Error Drop();

  // Normal closing handshake (status 1000, empty reason), bounded by ctx; the connection is dropped when
  // ctx ends first. The connection is unusable afterwards.
  Error Close(const ContextPtr& ctx);

  class Session;

 private:
  friend class WebSocketClient;
  WebSocketConn(std::shared_ptr<WebSocketClient::Runtime> rt, std::shared_ptr<Session> session);

  // Declared first so that it is destroyed last: the session's socket belongs to the runtime.
  std::shared_ptr<WebSocketClient::Runtime> rt_;
  std::shared_ptr<Session> session_;
};

}  // namespace platform
