// Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model, and GCC warns about it
// under -fsanitize=thread (at the header that defines it, hence before every include). Handlers reach
// the I/O thread through Asio's locked queues, which ThreadSanitizer does see.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "pkg/platform/websocket.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace platform {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
// Every socket lives on the runtime's io_context. Naming its executor type, rather than Beast's tcp_stream
// with the type-erased any_io_executor (and timeouts this client does not use), keeps the composed
// operations instantiated below much smaller: this file was the slowest of the whole build to compile,
// above all under the sanitizers.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Resolver = net::ip::basic_resolver<tcp, Executor>;
using Timer = net::basic_waitable_timer<std::chrono::steady_clock, net::wait_traits<std::chrono::steady_clock>, Executor>;

const Error ErrWebSocketDropped = NewError("websocket connection dropped");

namespace {

struct ParsedURL {
  bool tls = false;
  std::string host;       // without brackets
  std::string port;       // decimal
  std::string authority;  // as written in the URL: the Host header
  std::string target;     // "/path?query", verbatim
};

// Error texts here must not quote the URL: its query may carry a credential.
Result<ParsedURL> parseURL(const std::string& url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return NewError("invalid websocket url: control character or space");
  }
  ParsedURL out;
  size_t sep = url.find("://");
  if (sep == std::string::npos) return NewError("invalid websocket url: missing scheme");
  std::string scheme = url.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "wss") {
    out.tls = true;
  } else if (scheme != "ws") {
    return NewError("unsupported websocket scheme \"" + scheme + "\"");
  }
  size_t rest = sep + 3;
  size_t end = url.find_first_of("/?", rest);
  if (end == std::string::npos) end = url.size();
  out.authority = url.substr(rest, end - rest);
  out.target = url.substr(end);
  if (out.target.empty()) out.target = "/";
  if (out.target[0] == '?') out.target.insert(0, "/");

  std::string portText;
  const std::string& a = out.authority;
  if (!a.empty() && a[0] == '[') {
    size_t close = a.find(']');
    if (close == std::string::npos) return NewError("invalid websocket url: unterminated IPv6 address");
    out.host = a.substr(1, close - 1);
    if (close + 1 < a.size()) {
      if (a[close + 1] != ':') return NewError("invalid websocket url: bad authority");
      portText = a.substr(close + 2);
    }
  } else {
    size_t colon = a.find(':');
    out.host = a.substr(0, colon);
    if (colon != std::string::npos) {
      portText = a.substr(colon + 1);
      if (portText.find(':') != std::string::npos) return NewError("invalid websocket url: bad authority");
    }
  }
  if (out.host.empty()) return NewError("invalid websocket url: missing host");
  if (portText.empty()) {
    out.port = out.tls ? "443" : "80";
  } else {
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(portText) < 1 || std::stoi(portText) > 65535) {
      return NewError("invalid websocket url: bad port");
    }
    out.port = portText;
  }
  return out;
}

// RFC 9110 token characters for names; values may hold visible characters, spaces and tabs only, so nothing
// can end the header early or smuggle in another one.
Error checkHeaders(const WebSocketHeaders& headers) {
  static constexpr std::string_view kTokenPunctuation = "!#$%&'*+-.^_`|~";
  for (const auto& [name, value] : headers) {
    bool nameOK = !name.empty();
    for (unsigned char c : name) {
      if (!std::isalnum(c) && kTokenPunctuation.find(static_cast<char>(c)) == std::string_view::npos) nameOK = false;
    }
    if (!nameOK) return NewError("invalid websocket header name");
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) {
        return NewError("invalid websocket header \"" + name + "\": control character in its value");
      }
    }
  }
  return Error();
}

bool isIPLiteral(const std::string& host) {
  beast::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

Error dialError(const char* stage, const beast::error_code& ec) {
  return NewError(std::string("websocket ") + stage + ": " + ec.message());
}

// One operation's result, handed from the I/O thread to the waiting caller.
template <typename T>
class Pending {
 public:
  void Complete(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    if (value_) return;
    value_.emplace(std::move(value));
    cv_.notify_all();
  }

  // The result, or nullopt when ctx ended first.
  std::optional<T> Await(const ContextPtr& ctx) {
    ScopedOnCancel hook(ctx, [this] {
      std::lock_guard<std::mutex> lock(mu_);
      cancelled_ = true;
      cv_.notify_all();
    });
    // Released before `hook` unregisters, so a callback running right now can finish.
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value() || cancelled_; });
    if (value_) return std::move(value_);
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;  // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
};

using ErrorDone = std::shared_ptr<Pending<Error>>;
using ReadDone = std::shared_ptr<Pending<Result<WebSocketMessage>>>;

// How long the closing of a plain connection waits for the peer to close its side after our close frame.
constexpr std::chrono::seconds kCloseDrainLimit{2};

// The plain TCP socket under a client WebSocket stream: reads and writes go straight to the socket, and
// the closing (which Beast runs once a close frame has gone out, ours or the answer to the peer's) is this
// file's own. It reads and discards whatever the peer still sends until the peer closes its side, at most
// kCloseDrainLimit, and only then closes the socket. Beast's own closing in 1.74 stops draining after the
// first read that returns data and closes a socket that may still hold unread data; the kernel then resets
// the connection, and a peer still writing (a service in the middle of a long audio message) fails that
// write and never reads our close frame: it sees an abnormal closure (1006) instead of the status we sent.
class TcpLayer {
 public:
  using executor_type = Executor;
  using next_layer_type = Socket;

  explicit TcpLayer(net::io_context& ioc) : socket_(ioc) {}

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  Socket& next_layer() noexcept { return socket_; }
  const Socket& next_layer() const noexcept { return socket_; }

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }

 private:
  Socket socket_;
};

// One closing drain. `finished` tells the time limit's handler, which may already be queued when the
// drain ends, that the socket is no longer its business.
struct DrainState {
  explicit DrainState(const Executor& executor) : timer(executor) {}
  Timer timer;
  std::array<char, 4096> buffer{};
  bool finished = false;
};

struct DrainOp {
  Socket& socket;
  std::shared_ptr<DrainState> state;

  template <typename Self>
  void operator()(Self& self, beast::error_code ec = {}, size_t /*bytes*/ = 0) {
    if (!ec) {
      socket.async_read_some(net::buffer(state->buffer), std::move(self));
      return;
    }
    // The peer closed its side (eof), the time limit passed, the connection was reset or dropped here:
    // the end of the closing in every case, and nothing the caller needs to hear about.
    state->finished = true;
    state->timer.cancel();
    beast::error_code ignored;
    socket.shutdown(net::socket_base::shutdown_send, ignored);
    socket.close(ignored);
    self.complete(beast::error_code{});
  }
};

// Found by argument-dependent lookup from Beast's composed operations.
template <typename Handler>
void async_teardown(beast::role_type /*role*/, TcpLayer& layer, Handler&& handler) {
  Socket& socket = layer.next_layer();
  auto state = std::make_shared<DrainState>(socket.get_executor());
  state->timer.expires_after(kCloseDrainLimit);
  state->timer.async_wait([state, &socket](beast::error_code ec) {
    // While the drain runs, the operation waiting for it keeps the socket's session alive.
    if (ec || state->finished) return;
    beast::error_code ignored;
    socket.cancel(ignored);
  });
  net::async_compose<Handler, void(beast::error_code)>(DrainOp{socket, std::move(state)}, handler, socket);
}

// Beast's synchronous operations, which this client does not use, would close this way.
inline void teardown(beast::role_type role, TcpLayer& layer, beast::error_code& ec) {
  websocket::teardown(role, layer.next_layer(), ec);
}

}  // namespace

struct WebSocketClient::Runtime {
  explicit Runtime(WebSocketClientOptions opts) : options(std::move(opts)), guard(net::make_work_guard(ioc)) {
    thread = std::thread([this] {
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception&) {
          // A handler that throws is a bug in this file; keep serving the other connections.
        }
      }
    });
  }

  // Runs once every connection is gone: dropped sockets have no operations left, so run() returns.
  ~Runtime() {
    guard.reset();
    thread.join();
  }

  Result<std::shared_ptr<ssl::context>> tlsContext() {
    std::lock_guard<std::mutex> lock(mu);
    if (tls) return tls;
    try {
      auto c = std::make_shared<ssl::context>(ssl::context::tls_client);
      beast::error_code ec;
      c->set_default_verify_paths(ec);
      if (ec) return NewError("tls: cannot load the default trust store: " + ec.message());
      if (!options.caFile.empty()) {
        c->load_verify_file(options.caFile, ec);
        if (ec) return NewError("tls: cannot load CA file " + options.caFile + ": " + ec.message());
      }
      c->set_verify_mode(ssl::verify_peer);
      tls = c;
      return c;
    } catch (const std::exception& e) {
      return NewError(std::string("tls: ") + e.what());
    }
  }

  const WebSocketClientOptions options;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> guard;
  std::mutex mu;
  std::shared_ptr<ssl::context> tls;  // guarded by mu; built on the first wss dial
  std::thread thread;
};

// The socket side of one connection. Every member function runs on the I/O thread, so the members need
// no lock. Completion handlers hold the session strongly; the session never holds its runtime.
class WebSocketConn::Session : public std::enable_shared_from_this<Session> {
 public:
  virtual ~Session() = default;
  virtual void dial(ErrorDone done) = 0;
  virtual void read(ReadDone done) = 0;
  virtual void write(bool binary, std::shared_ptr<const std::string> data, ErrorDone done) = 0;
  virtual void close(ErrorDone done) = 0;
  virtual Error drop() = 0;
  virtual void setReadLimit(size_t bytes) = 0;
};

namespace {

template <typename NextLayer>
class SessionImpl final : public WebSocketConn::Session {
  static constexpr bool kTLS = !std::is_same_v<NextLayer, TcpLayer>;

 public:
  SessionImpl(net::io_context& ioc, ParsedURL url, const std::shared_ptr<ssl::context>& tls,
              WebSocketHeaders headers)
      : url_(std::move(url)), tls_(tls), resolver_(ioc), ws_(makeStream(ioc, tls)) {
    if (!headers.empty()) {
      ws_.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
        for (const auto& [name, value] : headers) req.insert(name, value);
      }));
    }
  }

  void dial(ErrorDone done) override {
    auto self = shared();
    resolver_.async_resolve(
        url_.host, url_.port, [self, done](beast::error_code ec, Resolver::results_type results) {
          if (self->dropped_) return done->Complete(ErrWebSocketDropped);
          if (ec) return done->Complete(dialError("resolve", ec));
          net::async_connect(
              beast::get_lowest_layer(self->ws_), results,
              [self, done](beast::error_code ec, const tcp::endpoint&) {
                if (self->dropped_) return done->Complete(ErrWebSocketDropped);
                if (ec) return done->Complete(dialError("connect", ec));
                // Requests and audio are small messages that must not wait for the peer's ACK.
                beast::error_code ignored;
                beast::get_lowest_layer(self->ws_).set_option(tcp::no_delay(true), ignored);
                self->secure(done);
              });
        });
  }

  void read(ReadDone done) override {
    if (dropped_) return done->Complete(ErrWebSocketDropped);
    auto self = shared();
    ws_.async_read(buffer_, [self, done](beast::error_code ec, size_t) {
      if (self->dropped_) return done->Complete(ErrWebSocketDropped);
      if (ec) return done->Complete(self->readError(ec));
      WebSocketMessage msg;
      msg.binary = self->ws_.got_binary();
      auto bytes = self->buffer_.cdata();
      const auto* p = static_cast<const uint8_t*>(bytes.data());
      msg.data.assign(p, p + bytes.size());
      self->buffer_.clear();
      done->Complete(std::move(msg));
    });
  }

  void write(bool binary, std::shared_ptr<const std::string> data, ErrorDone done) override {
    if (dropped_) return done->Complete(ErrWebSocketDropped);
    auto self = shared();
    ws_.binary(binary);
    ws_.async_write(net::buffer(*data), [self, data, done](beast::error_code ec, size_t) {
      if (self->dropped_) return done->Complete(ErrWebSocketDropped);
      if (ec) return done->Complete(NewError("websocket: " + ec.message()));
      done->Complete(Error());
    });
  }

  void close(ErrorDone done) override {
    if (dropped_) return done->Complete(ErrWebSocketDropped);
    auto self = shared();
    ws_.async_close(websocket::close_code::normal, [self, done](beast::error_code ec) {
      if (self->dropped_) return done->Complete(ErrWebSocketDropped);
      // Nothing may use the connection after a close, successful or not.
      Error err = ec ? NewError("websocket close: " + ec.message()) : Error();
      self->drop();
      done->Complete(err);
    });
  }

  Error drop() override {
    if (dropped_) return Error();
    dropped_ = true;
    resolver_.cancel();
    auto& socket = beast::get_lowest_layer(ws_);
    if (!socket.is_open()) return Error();
    beast::error_code ec;
    socket.close(ec);
    if (ec) return NewError("websocket close: " + ec.message());
    return Error();
  }

  void setReadLimit(size_t bytes) override { ws_.read_message_max(bytes); }

 private:
  // permessage-deflate is never offered, so the stream is built without it: the same bytes on the wire,
  // much less code to compile.
  using Stream = websocket::stream<NextLayer, false>;

  static Stream makeStream(net::io_context& ioc, const std::shared_ptr<ssl::context>& tls) {
    if constexpr (kTLS) {
      return Stream(ioc, *tls);
    } else {
      (void)tls;
      return Stream(ioc);
    }
  }

  std::shared_ptr<SessionImpl> shared() {
    return std::static_pointer_cast<SessionImpl>(shared_from_this());
  }

  void secure(const ErrorDone& done) {
    if constexpr (kTLS) {
      auto& tlsStream = ws_.next_layer();
      // SNI carries host names only; an address literal is not allowed there.
      if (!isIPLiteral(url_.host) && !SSL_set_tlsext_host_name(tlsStream.native_handle(), url_.host.c_str())) {
        return done->Complete(NewError("websocket tls: cannot set the server name"));
      }
      tlsStream.set_verify_mode(ssl::verify_peer);
      tlsStream.set_verify_callback(ssl::host_name_verification(url_.host));
      auto self = shared();
      tlsStream.async_handshake(ssl::stream_base::client, [self, done](beast::error_code ec) {
        if (self->dropped_) return done->Complete(ErrWebSocketDropped);
        if (ec) return done->Complete(dialError("tls handshake", ec));
        self->upgrade(done);
      });
    } else {
      upgrade(done);
    }
  }

  void upgrade(const ErrorDone& done) {
    auto self = shared();
    ws_.async_handshake(response_, url_.authority, url_.target, [self, done](beast::error_code ec) {
      if (self->dropped_) return done->Complete(ErrWebSocketDropped);
      if (ec == websocket::error::upgrade_declined) {
        return done->Complete(NewError("websocket handshake declined (status " +
                                       std::to_string(self->response_.result_int()) + ")"));
      }
      if (ec) return done->Complete(dialError("handshake", ec));
      done->Complete(Error());
    });
  }

  Error readError(const beast::error_code& ec) const {
    if (ec == websocket::error::closed) {
      std::string text = "websocket closed by peer (status " + std::to_string(ws_.reason().code);
      if (!ws_.reason().reason.empty()) text += ": " + std::string(ws_.reason().reason.c_str());
      return NewError(text + ")");
    }
    if (ec == websocket::error::message_too_big) return NewError("websocket: message too big");
    return NewError("websocket: " + ec.message());
  }

  const ParsedURL url_;
  const std::shared_ptr<ssl::context> tls_;  // outlives the stream that refers to it
  Resolver resolver_;
  Stream ws_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  bool dropped_ = false;
};

}  // namespace

WebSocketClient::WebSocketClient(WebSocketClientOptions options)
    : rt_(std::make_shared<Runtime>(std::move(options))) {}

WebSocketClient::~WebSocketClient() = default;

Result<std::shared_ptr<WebSocketConn>> WebSocketClient::Dial(const ContextPtr& ctx, const std::string& url,
                                                             const WebSocketHeaders& headers) {
  auto parsed = parseURL(url);
  if (!parsed) return parsed.error();
  if (Error err = checkHeaders(headers)) return err;
  if (ctx->IsDone()) return ctx->Err();
  std::shared_ptr<WebSocketConn::Session> session;
  try {
    if (parsed->tls) {
      auto tls = rt_->tlsContext();
      if (!tls) return tls.error();
      session = std::make_shared<SessionImpl<beast::ssl_stream<Socket>>>(rt_->ioc, *parsed, *tls, headers);
    } else {
      session = std::make_shared<SessionImpl<TcpLayer>>(rt_->ioc, *parsed, nullptr, headers);
    }
  } catch (const std::exception& e) {
    return NewError(std::string("websocket: ") + e.what());
  }
  auto done = std::make_shared<Pending<Error>>();
  net::post(rt_->ioc, [session, done] { session->dial(done); });
  auto result = done->Await(ctx);
  if (!result || *result) {
    net::post(rt_->ioc, [session] { session->drop(); });
    return result ? *result : ctx->Err();
  }
  return std::shared_ptr<WebSocketConn>(new WebSocketConn(rt_, std::move(session)));
}

WebSocketConn::WebSocketConn(std::shared_ptr<WebSocketClient::Runtime> rt, std::shared_ptr<Session> session)
    : rt_(std::move(rt)), session_(std::move(session)) {}

WebSocketConn::~WebSocketConn() {
  net::post(rt_->ioc, [session = std::move(session_)] { session->drop(); });
}

void WebSocketConn::SetReadLimit(size_t bytes) {
  net::post(rt_->ioc, [session = session_, bytes] { session->setReadLimit(bytes); });
}

namespace {

// Starts `op` on the I/O thread and waits for it; when ctx ends first the session is dropped, which
// also ends the operation.
template <typename T, typename Op>
std::optional<T> runOp(net::io_context& ioc, const std::shared_ptr<WebSocketConn::Session>& session,
                       const ContextPtr& ctx, Op op) {
  if (!ctx->IsDone()) {
    auto done = std::make_shared<Pending<T>>();
    net::post(ioc, [session, done, op = std::move(op)] { op(*session, done); });
    if (auto result = done->Await(ctx)) return result;
  }
  net::post(ioc, [session] { session->drop(); });
  return std::nullopt;
}

}  // namespace

Error WebSocketConn::WriteText(const ContextPtr& ctx, std::string_view text) {
  auto data = std::make_shared<const std::string>(text);
  auto r = runOp<Error>(rt_->ioc, session_, ctx,
                        [data](Session& s, const ErrorDone& done) { s.write(false, data, done); });
  return r ? *r : ctx->Err();
}

Error WebSocketConn::WriteBinary(const ContextPtr& ctx, std::string_view bytes) {
  auto data = std::make_shared<const std::string>(bytes);
  auto r = runOp<Error>(rt_->ioc, session_, ctx,
                        [data](Session& s, const ErrorDone& done) { s.write(true, data, done); });
  return r ? *r : ctx->Err();
}

Result<WebSocketMessage> WebSocketConn::Read(const ContextPtr& ctx) {
  auto r = runOp<Result<WebSocketMessage>>(rt_->ioc, session_, ctx,
                                           [](Session& s, const ReadDone& done) { s.read(done); });
  if (!r) return ctx->Err();
  return std::move(*r);
}

Error WebSocketConn::Close(const ContextPtr& ctx) {
  auto r = runOp<Error>(rt_->ioc, session_, ctx, [](Session& s, const ErrorDone& done) { s.close(done); });
  return r ? *r : ctx->Err();
}

Error WebSocketConn::Drop() {
  auto done = std::make_shared<Pending<Error>>();
  net::post(rt_->ioc, [session = session_, done] { done->Complete(session->drop()); });
  return *done->Await(Background());
}

}  // namespace platform
