// A WebSocket server on 127.0.0.1 for tests and loopback stand-ins, speaking the real protocol (RFC 6455,
// optionally over TLS) and able to misbehave on purpose.
//
// Every accepted connection runs a handler on a thread of its own, with blocking reads and writes on a
// WsServerConn; the handler may take as long as it likes (synthesize speech, pace its replies). Most users
// plug in a per-request handler through ServeRequests, which reads text messages and calls the handler
// for each; ScriptedReplies builds such a handler from per-request scripts for tests.
//
// The server records what it saw: the request target of each upgrade, every text message received (over
// all connections, in order) and how each connection was closed by the client (its close status, or 1006
// when it went away without a close frame). All accessors are thread-safe.
//
// Stop (or the destructor) closes the listening socket and every connection, cuts short pauses, and joins
// every thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/platform/clock.h"
#include "pkg/platform/context.h"
#include "pkg/platform/error.h"

namespace testsupport {

using platform::Duration;

// Header fields of an upgrade request, in order, names as the client spelled them.
using WsHeaders = std::vector<std::pair<std::string, std::string>>;

struct WsReceived {
  bool binary = false;
  std::string data;
};

class WsServerState;

// One accepted connection, used by its handler on the connection's own thread only.
class WsServerConn {
 public:
  class Transport;
  WsServerConn(int index, int serial, std::string target, std::unique_ptr<Transport> transport,
               WsServerState* state);
  ~WsServerConn();
  WsServerConn(const WsServerConn&) = delete;
  WsServerConn& operator=(const WsServerConn&) = delete;

  int Index() const { return index_; }                      // 0 for the first connection
  const std::string& Target() const { return target_; }     // of the upgrade request, e.g. "/ws?api_key=k"

  // The next message; nullopt once the client closed or dropped the connection or the server stops.
  std::optional<WsReceived> Read();
  // False once the connection is gone.
  bool SendText(std::string_view text);
  bool SendBinary(std::string_view bytes);
  // Announces a binary message of `bytes` bytes but sends only its first 64 KiB: a client whose size
  // limit is smaller fails on the header (and should close with 1009); one without a limit waits forever.
  bool SendOversizedHeader(uint64_t bytes);
  // Waits, cut short (false) when the server stops.
  bool Pause(Duration d);
  // Closes the TCP connection without a close frame.
  void Drop();
  // Closing handshake from the server's side, with an optional reason (at most 123 bytes).
  bool Close(uint16_t code = 1000, std::string_view reason = {});

 private:
  const int index_;
  const int serial_;  // the server's key for this socket, also before the upgrade completes
  const std::string target_;
  std::unique_ptr<Transport> transport_;
  WsServerState* const state_;
  bool gone_ = false;  // dropped or closed from this side
};

using WsConnHandler = std::function<void(WsServerConn& conn)>;
// Called for each text message received; replies through `conn`.
using WsRequestHandler = std::function<void(WsServerConn& conn, const std::string& request)>;

// A connection handler that reads until the client goes away and passes every text message on.
WsConnHandler ServeRequests(WsRequestHandler handler);

// One step of a scripted reply.
struct WsStep {
  enum class Kind { kBinary, kText, kPause, kOversizedHeader, kDrop };
  Kind kind = Kind::kText;
  std::string payload;          // kBinary, kText
  Duration pause{};             // kPause
  uint64_t announcedBytes = 0;  // kOversizedHeader

  static WsStep Audio(size_t bytes, uint8_t fill = 0x11);
  static WsStep Text(std::string text);
  static WsStep Eos() { return Text("EOS"); }
  static WsStep Pause(Duration d);
  static WsStep OversizedHeader(uint64_t bytes);
  static WsStep Drop();
};
using WsScript = std::vector<WsStep>;

// Replies to the n-th request received (counted over all connections) with scripts[n]; requests beyond
// the list get no reply at all (a service that never answers).
WsRequestHandler ScriptedReplies(std::vector<WsScript> scripts);

// An HTTP answer in place of the upgrade, as a service refuses a missing key or an unknown parameter before
// any WebSocket exists.
struct WsRefusal {
  int status = 400;
  std::string body;
  std::string contentType = "application/json";
};
// Looks at an upgrade request (its target and header fields); a refusal is sent instead of accepting it.
using WsUpgradeCheck = std::function<std::optional<WsRefusal>(const std::string& target, const WsHeaders& headers)>;

struct WsServerOptions {
  // PEM certificate chain and private key: serve wss. Empty: plain ws.
  std::string certPem;
  std::string keyPem;
  // Empty: every upgrade is accepted.
  WsUpgradeCheck checkUpgrade = nullptr;
};

// The value of header field `name` (any case) among `headers`; nullopt when it is not there.
std::optional<std::string> FindWsHeader(const WsHeaders& headers, std::string_view name);

class WsServer {
 public:
  static platform::Result<std::unique_ptr<WsServer>> Start(WsConnHandler handler, WsServerOptions options = {});
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  void Stop();

  uint16_t Port() const { return port_; }
  // "ws://127.0.0.1:PORT" (or wss).
  std::string URL() const;

  // Upgrades completed so far.
  int Connections() const;
  // Upgrade requests refused by the options' checkUpgrade so far.
  int Refusals() const;
  std::vector<std::string> Targets() const;
  // The value of header field `name` (any case) in the upgrade request of connection `index`; nullopt when
  // it was not sent or there is no such connection.
  std::optional<std::string> UpgradeHeader(int index, std::string_view name) const;
  std::vector<std::string> Requests() const;
  // How the client ended connection `index`: its close status, 1006 without a close frame; nullopt while
  // it is open or when the server itself ended it.
  std::optional<int> CloseCode(int index) const;

  // Wait until the condition holds; false after `timeout`.
  bool WaitRequests(size_t count, Duration timeout) const;
  bool WaitCloseCode(int index, Duration timeout) const;

  WsServer(std::unique_ptr<WsServerState> state, uint16_t port, bool tls);

 private:
  std::unique_ptr<WsServerState> state_;
  const uint16_t port_;
  const bool tls_;
};

}  // namespace testsupport
