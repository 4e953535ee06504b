// Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model, and GCC warns about it
// under -fsanitize=thread. This server uses blocking socket calls only (the io_context never runs), so no
// handler crosses threads through those fences.
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "tests/support/http_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>

namespace testsupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// ---- RecordedRequest / ScriptedResponse

std::string RecordedRequest::Header(const std::string& name) const {
  // Returns the first match in arrival order, so later values of a repeated header are not
  // reachable here.
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  // An absent header and one sent with an empty value both give ""; HasHeader tells them apart.
  return "";
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

ScriptedResponse ScriptedResponse::Json(int status, std::string body) {
  return Text(status, std::move(body), "application/json");
}

ScriptedResponse ScriptedResponse::Text(int status, std::string body, std::string contentType) {
  ScriptedResponse r;
  r.status = status;
  r.headers = {{"Content-Type", std::move(contentType)}};
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::Sse(std::string body, size_t pieceBytes) {
  ScriptedResponse r = Text(200, std::move(body), "text/event-stream");
  r.framing = Framing::Chunked;
  // With pieceBytes 0, splitAt stays empty and the body goes out as a single chunk.
  if (pieceBytes > 0) r.splitAt = Every(pieceBytes, r.body.size());
  return r;
}

std::vector<size_t> ScriptedResponse::Every(size_t n, size_t size) {
  std::vector<size_t> cuts;
  if (n == 0) return cuts;
  // Cuts fall strictly inside the body. Example: n 4 and size 10 give {4, 8}, while size 8 gives
  // only {4}, since a cut at the end would make an empty piece.
  for (size_t at = n; at < size; at += n) cuts.push_back(at);
  return cuts;
}

// ---- Self-signed certificate for TLS mode

namespace {

struct Pem {
  std::string cert, key;
};

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory BIO's contents carry no terminating NUL, so the returned length bounds the copy.
  return std::string(data, static_cast<size_t>(n));
}

bool addExt(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as the self-signed extension context needs.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// An EC P-256 key and a one-day certificate for 127.0.0.1 / localhost, signed by itself.
std::optional<Pem> makeSelfSigned() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return std::nullopt;
  // Version value 2 means X.509 v3, which the extensions added below require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // notBefore is set an hour back so small clock differences do not make the certificate not yet
  // valid; it expires a day after creation.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!addExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !addExt(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return std::nullopt;
  }
  std::unique_ptr<BIO, decltype(&BIO_free)> certBio(BIO_new(BIO_s_mem()), BIO_free);
  std::unique_ptr<BIO, decltype(&BIO_free)> keyBio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(certBio.get(), cert.get());
  PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return Pem{bioText(certBio.get()), bioText(keyBio.get())};
}

std::string reasonFor(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  // Beast gives the placeholder "<unknown-status>" for codes it does not know; the status line
  // then uses "Status" instead.
  if (text == "<unknown-status>") return "Status";
  return std::string(text);
}

}  // namespace

// ---- Server

struct HttpTestServer::Impl {
  asio::io_context io;  // only hosts the blocking sockets; never run
  tcp::acceptor acceptor{io};
  std::optional<asio::ssl::context> ssl;
};

struct HttpTestServer::Conn {
  explicit Conn(asio::io_context& io) : socket(io) {}
  tcp::socket socket;
  int fd = -1;
  int index = 0;
  bool done = false;  // guarded by the server's mu_; set before the socket closes
  std::thread thread;
};

HttpTestServer::HttpTestServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(options), impl_(std::make_unique<Impl>()) {
  // In TLS mode the certificate is made and loaded first. Any failure stores startError_ and
  // returns before listening, so no thread starts and port_ stays 0.
  if (options_.tls) {
    auto pem = makeSelfSigned();
    if (!pem) {
      startError_ = platform::NewError("test server: cannot make a certificate");
      return;
    }
    certPem_ = pem->cert;
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    impl_->ssl->use_certificate_chain(asio::buffer(pem->cert), ec);
    if (!ec) impl_->ssl->use_private_key(asio::buffer(pem->key), asio::ssl::context::pem, ec);
    if (ec) {
      startError_ = platform::NewError("test server: " + ec.message());
      return;
    }
  }
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), options_.port);
  impl_->acceptor.open(ep.protocol(), ec);
  // Each step runs only if the previous one succeeded. reuse_address lets a fixed port be rebound
  // while earlier sockets linger.
  if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    startError_ = platform::NewError("test server: listen: " + ec.message());
    return;
  }
  // Read back so that port 0 reports the port the system chose.
  port_ = impl_->acceptor.local_endpoint().port();
  // The accept thread starts last, once the acceptor listens; Stop joins it.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() { Stop(); }

std::string HttpTestServer::BaseURL() const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HttpTestServer::Enqueue(ScriptedResponse response) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(response));
}

std::vector<RecordedRequest> HttpTestServer::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t HttpTestServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

bool HttpTestServer::WaitForRequests(size_t n, platform::Duration timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  // record and Stop wake this wait through cv_, and the predicate also absorbs spurious wakeups.
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

int HttpTestServer::ConnectionsAccepted() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connections_;
}

void HttpTestServer::Stop() {
  // stopMu_ makes a concurrent second Stop wait until the first has joined every thread, instead
  // of returning while they still run.
  std::lock_guard<std::mutex> stopLock(stopMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  // Wakes connection threads waiting in waitStop or waitStopForever (stalls and delays) as well as
  // WaitForRequests callers.
  cv_.notify_all();
  if (acceptThread_.joinable()) {
    // Shutting the listening socket down wakes the blocked accept.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    // Once this join returns, no Conn can be added to conns_, so the set swapped out below is
    // final.
    acceptThread_.join();
  }
  std::list<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& c : conns_) {
      // Only connections still serving are shut down. A done one may already have closed its
      // socket, and its descriptor number could by then name another file.
      if (!c->done) ::shutdown(c->fd, SHUT_RDWR);  // wakes a blocked read or write
    }
    // Swapping under the lock and joining outside it lets serve take mu_ to set done while it
    // finishes.
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c->thread.joinable()) c->thread.join();
  }
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

void HttpTestServer::acceptLoop() {
  for (;;) {
    auto conn = std::make_shared<Conn>(impl_->io);
    boost::system::error_code ec;
    // Blocks until a client connects or until Stop shuts the listening socket, which makes accept
    // fail.
    impl_->acceptor.accept(conn->socket, ec);
    std::list<std::shared_ptr<Conn>> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked under mu_ so a connection accepted after Stop set the flag is never registered or
      // given a thread.
      if (stopping_) return;  // the accepted socket, if any, closes with conn
      // A failed accept while still running is retried with a fresh Conn.
      if (ec) continue;
      // Disables Nagle's algorithm so small scripted pieces reach the client as they are written.
      conn->socket.set_option(tcp::no_delay(true), ec);
      conn->fd = conn->socket.native_handle();
      // connections_ counts from 1 and becomes the connection index of every request on this Conn.
      conn->index = ++connections_;
      // Reap finished connections so a long-running stand-in does not collect threads.
      for (auto it = conns_.begin(); it != conns_.end();) {
        if ((*it)->done) {
          finished.push_back(*it);
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      conns_.push_back(conn);
      // The thread holds its own shared_ptr copy, so the Conn outlives its removal from conns_.
      conn->thread = std::thread([this, conn] { serve(conn); });
    }
    // Joined after mu_ is released, since a thread marked done only closes its socket before
    // returning.
    for (auto& f : finished) f->thread.join();  // they have returned or are about to
  }
}

bool HttpTestServer::waitStop(platform::Duration d) {
  std::unique_lock<std::mutex> lock(mu_);
  // True as soon as Stop sets stopping_, otherwise false once d elapses.
  return cv_.wait_for(lock, d, [&] { return stopping_; });
}

bool HttpTestServer::waitStopForever() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stopping_; });
  return true;
}

void HttpTestServer::record(const RecordedRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(request);
  }
  // Notifies after releasing mu_ so woken WaitForRequests callers can take the lock at once.
  cv_.notify_all();
}

ScriptedResponse HttpTestServer::respond(const RecordedRequest& request) {
  // A handler takes precedence over the queue and is called without mu_. Without one, the queue
  // front is taken under mu_.
  if (handler_) return handler_(request);
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_.empty()) return ScriptedResponse::Text(500, "no scripted response");
  ScriptedResponse r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

bool HttpTestServer::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

namespace {

// True when the client has closed its end of `fd` (what is left to read ends there), or it broke.
bool httpTestPeerClosed(int fd, int timeoutMs) {
  // POLLRDHUP reports the peer's half-close, and a timeout of 0 makes this a non-blocking check.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  // Nothing reported within the timeout, or a failed poll, counts as still open.
  if (::poll(&p, 1, timeoutMs) <= 0) return false;
  if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  char c;
  // Readable without a hangup flag: a peeked read of 0 bytes means end of stream, while pending
  // bytes such as a pipelined request count as open.
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Writes one response to `stream` following its script. Returns false when the connection must end.
template <typename Stream, typename WaitFn, typename WaitForeverFn, typename StoppingFn>
bool writeResponse(Stream& stream, int fd, const ScriptedResponse& r, bool keepAlive, WaitFn&& waitStop,
                   WaitForeverFn&& waitStopForever, StoppingFn&& stopping) {
  boost::system::error_code ec;
  // A response given up by its client: the script hears of it (not when the server itself stops).
  auto cutOff = [&] {
    // onCutOff stays silent while stopping, since then the server itself ends the response.
    if (r.onCutOff && !stopping()) r.onCutOff();
    return false;
  };
  auto send = [&](const std::string& bytes) {
    // Only scripts with onCutOff pay for the check; a closed peer then fails the send so cutOff
    // can report it.
    if (r.onCutOff && httpTestPeerClosed(fd, 0)) return false;
    if (!bytes.empty()) asio::write(stream, asio::buffer(bytes), ec);
    return !ec;
  };
  // The request is already recorded; the thread now waits until Stop.
  if (r.stallBeforeHeaders) {
    waitStopForever();
    return false;
  }
  if (r.dropBeforeHeaders) return false;
  if (r.headDelay.count() > 0) {
    // Watches the connection while it waits, in short slices so a stop is seen too.
    const auto until = std::chrono::steady_clock::now() + r.headDelay;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      if (stopping()) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
      // Polls in slices of 1 to 20 ms, checking stopping between them. Example: 55 ms left polls
      // about 20, 20 and then the remaining 15.
      if (httpTestPeerClosed(fd, static_cast<int>(std::clamp<int64_t>(left, 1, 20)))) return cutOff();
    }
  }
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                     (r.reason.empty() ? reasonFor(r.status) : r.reason) + "\r\n";
  for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
  switch (r.framing) {
    case Framing::ContentLength:
      head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      break;
    case Framing::Chunked:
      head += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::CloseDelimited:
      break;
  }
  // Close-delimited bodies end only when the connection closes, so they get Connection: close too,
  // as does a request that asked not to keep the connection alive.
  bool close = r.closeAfter || !keepAlive || r.framing == Framing::CloseDelimited;
  if (close) head += "Connection: close\r\n";
  head += "\r\n";
  if (!send(head)) return cutOff();

  // Body pieces, cut at the script's offsets and at the stall/drop point.
  std::vector<size_t> cuts = r.splitAt;
  size_t limit = r.body.size();
  if (r.stallAfter) limit = std::min(limit, *r.stallAfter);
  if (r.dropAfter) limit = std::min(limit, *r.dropAfter);
  // The limit joins the cuts so the last piece ends exactly at the stall or drop point or at the
  // body end. Example: a 100-byte body with splitAt {30, 70} and dropAfter 50 sorts to {30, 50,
  // 70}. That sends [0,30) and [30,50), and 70 is clamped to 50 and skipped.
  cuts.push_back(limit);
  std::sort(cuts.begin(), cuts.end());
  size_t pos = 0;
  bool first = true;
  for (size_t cut : cuts) {
    cut = std::min(cut, limit);
    // Duplicate cuts, or cuts clamped down to the limit, would make empty pieces, so they are
    // skipped.
    if (cut <= pos) continue;
    // The delay precedes every piece but the first, and a stop during it ends the connection.
    if (!first && r.pieceDelay.count() > 0 && waitStop(r.pieceDelay)) return false;
    first = false;
    std::string piece = r.body.substr(pos, cut - pos);
    if (r.framing == Framing::Chunked) {
      char size[32];
      // The chunk size is in hex, e.g. a 26-byte piece gets the prefix "1a\r\n".
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      piece = size + piece + "\r\n";
    }
    // A failed send under a stall or drop script is not reported as a cut-off.
    if (!send(piece)) return r.stallAfter || r.dropAfter ? false : cutOff();
    pos = cut;
  }
  // The stall is honoured only if all its bytes went out and it comes no later than any drop
  // point. A stallAfter beyond the body is never reached, and the response then ends as usual.
  if (r.stallAfter && pos >= *r.stallAfter && (!r.dropAfter || *r.stallAfter <= *r.dropAfter)) {
    waitStopForever();
    return false;
  }
  // dropAfter ends the connection after its bytes, without the chunked terminator.
  if (r.dropAfter) return false;
  // The whole body is out: a client that closes now, not waiting for the chunked framing's end, had it all.
  if (r.framing == Framing::Chunked) {
    if (r.endDelay.count() > 0 && waitStop(r.endDelay)) return false;
    // A failed terminator ends the connection without calling onCutOff, since the client already
    // has the whole body.
    if (!send("0\r\n\r\n")) return false;
  }
  // Returning false ends serve's loop; closeSilentlyAfter closes without having sent Connection:
  // close.
  return !close && !r.closeSilentlyAfter;
}

template <typename Stream>
bool readRequest(Stream& stream, boost::beast::flat_buffer& buffer, RecordedRequest& out, bool& keepAlive) {
  http::request_parser<http::string_body> parser;
  // Bodies up to 256 MiB and headers up to 1 MiB are accepted; anything larger fails the read and
  // ends the connection.
  parser.body_limit(256u << 20);
  parser.header_limit(1u << 20);
  boost::system::error_code ec;
  // serve keeps the buffer across requests, so bytes read past one request feed the next.
  http::read(stream, buffer, parser, ec);
  if (ec) return false;
  auto& msg = parser.get();
  out.method = std::string(msg.method_string());
  out.target = std::string(msg.target());
  auto q = out.target.find('?');
  out.path = out.target.substr(0, q);
  out.query = q == std::string::npos ? "" : out.target.substr(q + 1);
  for (const auto& field : msg) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(msg.body());
  // keep_alive follows the HTTP version and the Connection header. False makes writeResponse add
  // Connection: close and end the connection.
  keepAlive = msg.keep_alive();
  return true;
}

}  // namespace

void HttpTestServer::serve(const std::shared_ptr<Conn>& conn) {
  auto waitFor = [this](platform::Duration d) { return waitStop(d); };
  auto waitForever = [this] { return waitStopForever(); };
  auto isStopping = [this] { return stopping(); };
  auto loop = [&](auto& stream) {
    // The delay runs after any TLS handshake and before the first read; a stop during it ends the
    // connection unread.
    if (options_.handshakeDelay.count() > 0 && waitStop(options_.handshakeDelay)) return;
    boost::beast::flat_buffer buffer;
    for (;;) {
      RecordedRequest req;
      bool keepAlive = true;
      if (!readRequest(stream, buffer, req, keepAlive)) return;
      req.connection = conn->index;
      req.received = std::chrono::steady_clock::now();
      // Recorded before the response is chosen, so WaitForRequests sees a request even when its
      // response stalls or drops.
      record(req);
      ScriptedResponse r = respond(req);
      if (!writeResponse(stream, conn->fd, r, keepAlive, waitFor, waitForever, isStopping)) return;
    }
  };
  if (impl_->ssl) {
    // The TLS stream wraps a reference to the Conn's socket, so Stop's shutdown of conn->fd also
    // wakes it.
    asio::ssl::stream<tcp::socket&> tls(conn->socket, *impl_->ssl);
    boost::system::error_code ec;
    tls.handshake(asio::ssl::stream_base::server, ec);
    // A failed handshake ends the connection without reading any request.
    if (!ec) loop(tls);
  } else {
    loop(conn->socket);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    // done is set before the socket closes, so Stop never shuts down a descriptor this thread has
    // closed; acceptLoop later reaps and joins threads marked done.
    conn->done = true;
  }
  boost::system::error_code ec;
  conn->socket.shutdown(tcp::socket::shutdown_both, ec);
  conn->socket.close(ec);
}

}  // namespace testsupport
