// Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model, and GCC warns about it
// under -fsanitize=thread (at the header that defines it, hence before every include).
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "tests/support/ws_server.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace testsupport {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

// Everything the accept thread, the connection threads and the test share. Sockets are only ever used by
// the thread that owns them; Stop wakes blocked ones with shutdown(2) on their descriptors, which are
// unregistered (under mu) before the socket is closed, so a reused descriptor is never shut down.
class WsServerState {
 public:
  explicit WsServerState(WsConnHandler h) : handler(std::move(h)), acceptor(ioc) {
    auto [ctx, cancel] = platform::WithCancel(platform::Background());
    stopCtx = ctx;
    stopCancel = cancel;
  }

  void acceptLoop();
  void serve(tcp::socket socket, int serial);
  void stop();

  void forgetSocket(int serial) {
    std::lock_guard<std::mutex> lock(mu);
    liveFds.erase(serial);
  }
  bool stopping() const {
    std::lock_guard<std::mutex> lock(mu);
    return stopRequested;
  }

  const WsConnHandler handler;
  net::io_context ioc;  // never run: every socket operation here is synchronous
  tcp::acceptor acceptor;
  int listenFd = -1;
  std::unique_ptr<ssl::context> tls;
  platform::ContextPtr stopCtx;  // cancelled by stop(): cuts pauses short
  platform::CancelFunc stopCancel;
  std::thread acceptThread;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool stopRequested = false;           // guarded by mu
  int nextSerial = 0;                   // guarded by mu
  std::map<int, int> liveFds;           // guarded by mu: serial -> descriptor
  std::vector<std::thread> threads;     // guarded by mu
  std::vector<std::string> targets;     // guarded by mu
  std::vector<WsHeaders> upgradeHeaders;  // guarded by mu; one per entry of targets
  std::vector<std::optional<int>> closeCodes;  // guarded by mu
  std::vector<std::string> requests;    // guarded by mu
  int refusals = 0;                     // guarded by mu
  WsUpgradeCheck checkUpgrade;          // set before the accept thread starts
};

class WsServerConn::Transport {
 public:
  virtual ~Transport() = default;
  // TLS handshake (wss) and WebSocket upgrade; the request target on success, and the request's header
  // fields in `headers`. An upgrade `check` refuses is answered with its refusal (`refused` set).
  virtual std::optional<std::string> accept(WsHeaders& headers, const WsUpgradeCheck& check, bool& refused) = 0;
  // False when the connection ended; `closeCode` is then the client's close status or 1006.
  virtual bool read(WsReceived& out, int& closeCode) = 0;
  virtual bool write(bool binary, std::string_view bytes) = 0;
  // Bypasses the WebSocket layer: a message header the layer itself would never write.
  virtual bool writeOversizedHeader(uint64_t bytes) = 0;
  virtual void drop() = 0;
  virtual bool close(uint16_t code, std::string_view reason) = 0;
};

namespace {

template <typename NextLayer>
class TransportImpl final : public WsServerConn::Transport {
  static constexpr bool kTLS = !std::is_same_v<NextLayer, tcp::socket>;

 public:
  TransportImpl(tcp::socket socket, ssl::context* tls) : ws_(makeStream(std::move(socket), tls)) {}

  std::optional<std::string> accept(WsHeaders& headers, const WsUpgradeCheck& check, bool& refused) override {
    beast::error_code ec;
    if constexpr (kTLS) {
      ws_.next_layer().handshake(ssl::stream_base::server, ec);
      if (ec) return std::nullopt;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(ws_.next_layer(), buffer, req, ec);
    if (ec || !websocket::is_upgrade(req)) return std::nullopt;
    WsHeaders fields;
    for (const auto& field : req) fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (check) {
      if (auto refusal = check(std::string(req.target()), fields)) {
        refused = true;
        http::response<http::string_body> res{static_cast<http::status>(refusal->status), req.version()};
        res.set(http::field::content_type, refusal->contentType);
        res.body() = refusal->body;
        res.keep_alive(false);
        res.prepare_payload();
        http::write(ws_.next_layer(), res, ec);
        return std::nullopt;
      }
    }
    // Large test messages go out as one frame, so a client's size limit trips on the header.
    ws_.auto_fragment(false);
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.accept(req, ec);
    if (ec) return std::nullopt;
    headers = std::move(fields);
    return std::string(req.target());
  }

  bool read(WsReceived& out, int& closeCode) override {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      // A close frame may have arrived even when answering it failed (the client already hung up).
      closeCode = ws_.reason().code != websocket::close_code::none ? ws_.reason().code : 1006;
      return false;
    }
    out.binary = ws_.got_binary();
    out.data = beast::buffers_to_string(buffer.data());
    return true;
  }

  bool write(bool binary, std::string_view bytes) override {
    beast::error_code ec;
    ws_.binary(binary);
    ws_.write(net::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  bool writeOversizedHeader(uint64_t bytes) override {
    // Binary, final, unmasked, 64-bit length; then the first 64 KiB of the announced payload only.
    std::string frame(10, '\0');
    frame[0] = static_cast<char>(0x82);
    frame[1] = 127;
    for (int i = 0; i < 8; ++i) frame[2 + i] = static_cast<char>((bytes >> (56 - 8 * i)) & 0xff);
    frame.append(std::min<uint64_t>(bytes, 64 * 1024), 'x');
    beast::error_code ec;
    net::write(ws_.next_layer(), net::buffer(frame), ec);
    return !ec;
  }

  void drop() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
  }

  bool close(uint16_t code, std::string_view reason) override {
    beast::error_code ec;
    websocket::close_reason why(code);
    why.reason.assign(reason.data(), reason.size());
    ws_.close(why, ec);
    return !ec;
  }

 private:
  // Compression is never negotiated with the clients under test, so the stream is built without it.
  using Stream = websocket::stream<NextLayer, false>;
  static Stream makeStream(tcp::socket socket, ssl::context* tls) {
    if constexpr (kTLS) {
      return Stream(std::move(socket), *tls);
    } else {
      (void)tls;
      return Stream(std::move(socket));
    }
  }

  Stream ws_;
};

}  // namespace

void WsServerState::acceptLoop() {
  for (;;) {
    tcp::socket socket(ioc);
    beast::error_code ec;
    acceptor.accept(socket, ec);
    std::lock_guard<std::mutex> lock(mu);
    if (stopRequested) return;  // the socket closes with its destructor
    if (ec) continue;
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    int serial = nextSerial++;
    liveFds[serial] = socket.native_handle();
    threads.emplace_back([this, s = std::move(socket), serial]() mutable { serve(std::move(s), serial); });
  }
}

void WsServerState::serve(tcp::socket socket, int serial) {
  std::unique_ptr<WsServerConn::Transport> transport;
  if (tls) {
    transport = std::make_unique<TransportImpl<beast::ssl_stream<tcp::socket>>>(std::move(socket), tls.get());
  } else {
    transport = std::make_unique<TransportImpl<tcp::socket>>(std::move(socket), nullptr);
  }
  std::optional<std::string> target;
  WsHeaders headers;
  bool refused = false;
  try {
    target = transport->accept(headers, checkUpgrade, refused);
  } catch (const std::exception&) {
  }
  if (!target) {
    if (refused) {
      std::lock_guard<std::mutex> lock(mu);
      refusals++;
      cv.notify_all();
    }
    forgetSocket(serial);
    return;
  }
  int index;
  {
    std::lock_guard<std::mutex> lock(mu);
    index = static_cast<int>(targets.size());
    targets.push_back(*target);
    upgradeHeaders.push_back(std::move(headers));
    closeCodes.emplace_back();
    cv.notify_all();
  }
  WsServerConn conn(index, serial, *target, std::move(transport), this);
  try {
    handler(conn);
  } catch (const std::exception&) {
  }
}

void WsServerState::stop() {
  std::vector<std::thread> joining;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (stopRequested) return;
    stopRequested = true;
    for (const auto& [serial, fd] : liveFds) ::shutdown(fd, SHUT_RDWR);
  }
  stopCancel();
  // Wakes the blocked accept (Linux returns EINVAL from it).
  ::shutdown(listenFd, SHUT_RDWR);
  if (acceptThread.joinable()) acceptThread.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    joining.swap(threads);
  }
  for (auto& t : joining) t.join();
  beast::error_code ec;
  acceptor.close(ec);
}

WsServerConn::WsServerConn(int index, int serial, std::string target, std::unique_ptr<Transport> transport,
                           WsServerState* state)
    : index_(index), serial_(serial), target_(std::move(target)), transport_(std::move(transport)), state_(state) {}

WsServerConn::~WsServerConn() {
  state_->forgetSocket(serial_);
  transport_.reset();
}

std::optional<WsReceived> WsServerConn::Read() {
  if (gone_) return std::nullopt;
  WsReceived msg;
  int closeCode = 0;
  if (transport_->read(msg, closeCode)) {
    if (!msg.binary) {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->requests.push_back(msg.data);
      state_->cv.notify_all();
    }
    return msg;
  }
  gone_ = true;
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->stopRequested) {
    state_->closeCodes[index_] = closeCode;
    state_->cv.notify_all();
  }
  return std::nullopt;
}

bool WsServerConn::SendText(std::string_view text) { return !gone_ && transport_->write(false, text); }

bool WsServerConn::SendBinary(std::string_view bytes) { return !gone_ && transport_->write(true, bytes); }

bool WsServerConn::Pause(Duration d) { return !platform::SleepFor(state_->stopCtx, d); }

bool WsServerConn::SendOversizedHeader(uint64_t bytes) { return !gone_ && transport_->writeOversizedHeader(bytes); }

void WsServerConn::Drop() {
  if (gone_) return;
  gone_ = true;
  state_->forgetSocket(serial_);
  transport_->drop();
}

bool WsServerConn::Close(uint16_t code, std::string_view reason) {
  if (gone_) return false;
  gone_ = true;
  return transport_->close(code, reason);
}

WsConnHandler ServeRequests(WsRequestHandler handler) {
  return [handler = std::move(handler)](WsServerConn& conn) {
    while (auto msg = conn.Read()) {
      if (!msg->binary) handler(conn, msg->data);
    }
  };
}

WsStep WsStep::Audio(size_t bytes, uint8_t fill) {
  WsStep s;
  s.kind = Kind::kBinary;
  s.payload.assign(bytes, static_cast<char>(fill));
  return s;
}

WsStep WsStep::Text(std::string text) {
  WsStep s;
  s.kind = Kind::kText;
  s.payload = std::move(text);
  return s;
}

WsStep WsStep::Pause(Duration d) {
  WsStep s;
  s.kind = Kind::kPause;
  s.pause = d;
  return s;
}

WsStep WsStep::OversizedHeader(uint64_t bytes) {
  WsStep s;
  s.kind = Kind::kOversizedHeader;
  s.announcedBytes = bytes;
  return s;
}

WsStep WsStep::Drop() {
  WsStep s;
  s.kind = Kind::kDrop;
  return s;
}

WsRequestHandler ScriptedReplies(std::vector<WsScript> scripts) {
  auto shared = std::make_shared<const std::vector<WsScript>>(std::move(scripts));
  auto next = std::make_shared<std::atomic<size_t>>(0);
  return [shared, next](WsServerConn& conn, const std::string&) {
    size_t n = next->fetch_add(1);
    if (n >= shared->size()) return;
    for (const WsStep& step : (*shared)[n]) {
      bool ok = true;
      switch (step.kind) {
        case WsStep::Kind::kBinary: ok = conn.SendBinary(step.payload); break;
        case WsStep::Kind::kText: ok = conn.SendText(step.payload); break;
        case WsStep::Kind::kPause: ok = conn.Pause(step.pause); break;
        case WsStep::Kind::kOversizedHeader: ok = conn.SendOversizedHeader(step.announcedBytes); break;
        case WsStep::Kind::kDrop: conn.Drop(); return;
      }
      if (!ok) return;
    }
  };
}

platform::Result<std::unique_ptr<WsServer>> WsServer::Start(WsConnHandler handler, WsServerOptions options) {
  auto state = std::make_unique<WsServerState>(std::move(handler));
  const bool tls = !options.certPem.empty();
  uint16_t port = 0;
  try {
    if (tls) {
      state->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
      state->tls->use_certificate_chain(net::buffer(options.certPem));
      state->tls->use_private_key(net::buffer(options.keyPem), ssl::context::pem);
    }
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    state->acceptor.open(endpoint.protocol());
    state->acceptor.bind(endpoint);
    state->acceptor.listen();
    port = state->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return platform::NewError(std::string("ws server: ") + e.what());
  }
  state->listenFd = state->acceptor.native_handle();
  state->checkUpgrade = std::move(options.checkUpgrade);
  WsServerState* raw = state.get();
  state->acceptThread = std::thread([raw] { raw->acceptLoop(); });
  return std::make_unique<WsServer>(std::move(state), port, tls);
}

WsServer::WsServer(std::unique_ptr<WsServerState> state, uint16_t port, bool tls)
    : state_(std::move(state)), port_(port), tls_(tls) {}

WsServer::~WsServer() { Stop(); }

void WsServer::Stop() { state_->stop(); }

std::string WsServer::URL() const {
  return std::string(tls_ ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_);
}

int WsServer::Connections() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<int>(state_->targets.size());
}

std::vector<std::string> WsServer::Targets() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->targets;
}

int WsServer::Refusals() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->refusals;
}

std::optional<std::string> FindWsHeader(const WsHeaders& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (beast::iequals(field, beast::string_view(name.data(), name.size()))) return value;
  }
  return std::nullopt;
}

std::optional<std::string> WsServer::UpgradeHeader(int index, std::string_view name) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (index < 0 || index >= static_cast<int>(state_->upgradeHeaders.size())) return std::nullopt;
  return FindWsHeader(state_->upgradeHeaders[index], name);
}

std::vector<std::string> WsServer::Requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

std::optional<int> WsServer::CloseCode(int index) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (index < 0 || index >= static_cast<int>(state_->closeCodes.size())) return std::nullopt;
  return state_->closeCodes[index];
}

bool WsServer::WaitRequests(size_t count, Duration timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

bool WsServer::WaitCloseCode(int index, Duration timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] {
    return index < static_cast<int>(state_->closeCodes.size()) && state_->closeCodes[index].has_value();
  });
}

}  // namespace testsupport
