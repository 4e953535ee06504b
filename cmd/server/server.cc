// Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model, and GCC warns about it
// under -fsanitize=thread (at the header that defines it, hence before every include).
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "cmd/server/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "cmd/server/conversation.h"
#include "cmd/server/protocol.h"
#include "cmd/server/telephony_call.h"
#include "cmd/server/telephony_http.h"

namespace voiceserver {

using tcp = boost::asio::ip::tcp;

// One of the page's files, as served.
struct WebFile {
  std::string contentType;
  std::string body;
};

namespace {

std::string contentTypeOf(const std::string& name) {
  auto ends = [&](const char* ext) {
    const size_t n = std::strlen(ext);
    return name.size() >= n && name.compare(name.size() - n, n, ext) == 0;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  return "application/octet-stream";
}

// The page's files, read once at start-up: a request can only name one of them, so no path from a client
// ever reaches the file system.
platform::Result<std::map<std::string, WebFile>> loadWebFiles(const std::string& dir) {
  std::map<std::string, WebFile> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    files["/" + name] = WebFile{contentTypeOf(name), ss.str()};
  }
  if (ec) return platform::NewError("cannot read the page's directory " + dir + ": " + ec.message());
  if (files.count("/index.html") == 0) return platform::NewError("no index.html in " + dir);
  files["/"] = files["/index.html"];
  return files;
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

struct VoiceServer::Impl {
  // Declared first, destroyed last: conversations still owned by pending handlers refer to it while the
  // io_context destroys those handlers.
  ServerShared shared;
  std::map<std::string, WebFile> web;
  net::io_context ioc;
  // On a strand of its own: the accept loop's handlers and the shutdown's close run on different threads of
  // the pool otherwise.
  tcp::acceptor acceptor{net::make_strand(ioc)};
  uint16_t port = 0;
  std::vector<std::thread> threads;
  std::mutex shutdownMu;  // serializes Shutdown
  bool shutDown = false;  // guarded by shutdownMu

  void accept();
  void shutdown(platform::Duration bound);
};

namespace {

// One HTTP connection: requests in turn until it is upgraded to a conversation or closed.
class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(VoiceServer::Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

  void Run() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(8 * 1024);
    parser_->body_limit(4 * 1024);
    // A client that opens a connection and says nothing, or trickles its request, is cut off.
    stream_.expires_after(std::chrono::seconds(15));
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&HttpSession::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, size_t) {
    if (ec) return;
    http::request<http::string_body> req = parser_->release();
    // Which Host counts would depend on who reads the request: a proxy may take the last, this the first.
    if (req.count(http::field::host) > 1) {
      if (websocket::is_upgrade(req)) server_.shared.metrics.Refused("bad_request");
      respond(text(req, http::status::bad_request, "one Host header per request\n"), false);
      return;
    }
    if (websocket::is_upgrade(req) && TargetPath(sv(req.target())) == "/ws") {
      upgrade(std::move(req));
      return;
    }
    if (websocket::is_upgrade(req) && TargetPath(sv(req.target())) == kTwilioStreamPath) {
      upgradeTelephony(std::move(req));
      return;
    }
    respond(route(req), req.keep_alive());
  }

  http::response<http::string_body> text(const http::request<http::string_body>& req, http::status status,
                                         std::string body, std::string type = "text/plain; charset=utf-8") {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::server, "voice-server");
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    return res;
  }

  http::response<http::string_body> route(const http::request<http::string_body>& req) {
    ServerShared& s = server_.shared;
    // Twilio's requests: the signature, not the token or the Host, says who may use these.
    if (IsTelephonyPath(TargetPath(sv(req.target())))) return telephonyRoute(req);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      auto res = text(req, http::status::method_not_allowed, "method not allowed\n");
      res.set(http::field::allow, "GET, HEAD");
      return res;
    }
    const std::string path(TargetPath(sv(req.target())));
    if (path == "/healthz") return text(req, http::status::ok, "ok\n");
    if (path == "/readyz") {
      bool draining, full;
      {
        platform::MutexLock lock(s.mu);
        draining = s.draining;
        full = s.live.size() - s.closing >= s.settings.maxConversations;
      }
      if (draining) return text(req, http::status::service_unavailable, "draining\n");
      if (full) return text(req, http::status::service_unavailable, "full\n");
      return text(req, http::status::ok, "ready\n");
    }
    // Without a token only this machine may use the server: a page whose name was made to point at
    // 127.0.0.1 (DNS rebinding) still names its own host in Host. Probes are answered whatever the name.
    if (s.settings.token.empty() && !IsLoopbackHostHeader(sv(req[http::field::host]))) {
      return text(req, http::status::forbidden, "this host name is not served\n");
    }
    if (path == "/metrics") return text(req, http::status::ok, s.metrics.Render(), "text/plain; version=0.0.4");
    if (path == "/ws") return text(req, http::status::upgrade_required, "a conversation is a WebSocket\n");
    auto it = server_.web.find(path);
    if (it == server_.web.end()) return text(req, http::status::not_found, "not found\n");
    auto res = text(req, http::status::ok, it->second.body, it->second.contentType);
    res.set(http::field::cache_control, "no-cache");
    // The page loads only its own files and talks only to this server.
    res.set("Content-Security-Policy",
            "default-src 'self'; connect-src 'self' ws: wss:; img-src 'self' data:; object-src 'none'; "
            "base-uri 'none'; frame-ancestors 'none'");
    res.set("X-Content-Type-Options", "nosniff");
    return res;
  }

  http::response<http::string_body> telephonyAnswer(const http::request<http::string_body>& req,
                                                    const TelephonyAnswer& a) {
    auto res = text(req, static_cast<http::status>(a.status), a.body, a.contentType);
    if (!a.allow.empty()) res.set(http::field::allow, a.allow);
    return res;
  }

  http::response<http::string_body> telephonyRoute(const http::request<http::string_body>& req) {
    const ServerSettings& settings = server_.shared.settings;
    if (TargetPath(sv(req.target())) == kTwilioStreamPath) {
      return telephonyAnswer(req, AnswerTwilioStreamWithoutUpgrade(settings));
    }
    return telephonyAnswer(req, AnswerTwilioVoice(settings, sv(req.method_string()), sv(req.target()),
                                                  sv(req[http::field::content_type]), sv(req["X-Twilio-Signature"]),
                                                  req.body()));
  }

  // The media stream's upgrade: the signature, then the places, as for a browser's conversation.
  void upgradeTelephony(http::request<http::string_body> req) {
    ServerShared& s = server_.shared;
    TelephonyAnswer refusal = CheckTwilioStreamUpgrade(s.settings, sv(req.target()), sv(req["X-Twilio-Signature"]));
    std::shared_ptr<TelephonyCall> call;
    if (refusal.status == 0) {
      platform::MutexLock lock(s.mu);
      if (s.draining) {
        refusal = TelephonyAnswer{503, "the server is shutting down\n", "text/plain; charset=utf-8", "", "draining"};
      } else if (s.live.size() - s.closing >= s.settings.maxConversations) {
        refusal = TelephonyAnswer{503, "the server is full; try another\n", "text/plain; charset=utf-8", "", "capacity"};
      } else {
        const uint64_t id = s.nextID++;
        call = std::make_shared<TelephonyCall>(s, id, std::move(stream_));
        s.live[id] = call;
      }
    }
    if (refusal.status != 0) {
      // With telephony off the path does not exist: nothing to count.
      if (!refusal.refusal.empty()) {
        s.metrics.Refused(refusal.refusal);
        s.log->Info("", "refused a call's media stream: " + refusal.refusal);
      }
      auto res = telephonyAnswer(req, refusal);
      if (refusal.status == 503) res.set(http::field::retry_after, "5");
      respond(std::move(res), false);
      return;
    }
    call->Run(std::move(req));
  }

  void respond(http::response<http::string_body> res, bool keepAlive) {
    res.keep_alive(keepAlive);
    res.prepare_payload();
    auto sp = std::make_shared<http::response<http::string_body>>(std::move(res));
    http::async_write(stream_, *sp, [self = shared_from_this(), sp](beast::error_code ec, size_t) {
      if (ec || !sp->keep_alive()) {
        beast::error_code ignored;
        self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }

  // Checks run before the handshake, so a refusal is a plain HTTP answer a browser reports as a failed
  // connection and any client can read.
  void upgrade(http::request<http::string_body> req) {
    ServerShared& s = server_.shared;
    const std::string_view origin = sv(req[http::field::origin]);
    const std::string_view host = sv(req[http::field::host]);
    const char* refusal = nullptr;
    http::status status = http::status::ok;
    const TokenVerdict token = CheckToken(sv(req.target()), s.settings.token);
    if (token == TokenVerdict::kWrong || token == TokenVerdict::kRepeated) s.metrics.TokenFailed();
    if (token == TokenVerdict::kRepeated) {
      refusal = "bad_request";
      status = http::status::bad_request;
    } else if (token != TokenVerdict::kAccepted) {
      refusal = "token";
      status = http::status::unauthorized;
    } else if (s.settings.token.empty() && !IsLoopbackHostHeader(host)) {
      // Without a token only this machine may talk to the server (see route).
      refusal = "host";
      status = http::status::forbidden;
    } else if (!OriginAllowed(origin, host, s.settings.origins)) {
      refusal = "origin";
      status = http::status::forbidden;
    }
    std::shared_ptr<Conversation> conv;
    if (refusal == nullptr) {
      platform::MutexLock lock(s.mu);
      if (s.draining) {
        refusal = "draining";
      } else if (s.live.size() - s.closing >= s.settings.maxConversations) {
        refusal = "capacity";
      } else {
        const uint64_t id = s.nextID++;
        conv = std::make_shared<Conversation>(s, id, std::move(stream_));
        s.live[id] = conv;
      }
      if (refusal != nullptr) status = http::status::service_unavailable;
    }
    if (refusal != nullptr) {
      s.metrics.Refused(refusal);
      s.log->Info("", std::string("refused a conversation: ") + refusal);
      const std::string r = refusal;
      std::string why = r == "token"         ? "a valid token is required\n"
                        : r == "bad_request" ? "one token per request\n"
                        : r == "host"        ? "this host name is not served\n"
                        : r == "origin"      ? "this origin may not open conversations\n"
                        : r == "draining"    ? "the server is shutting down\n"
                                             : "the server is full; try another\n";
      auto res = text(req, status, why);
      if (status == http::status::service_unavailable) res.set(http::field::retry_after, "5");
      respond(std::move(res), false);
      return;
    }
    conv->Run(std::move(req));
  }

  VoiceServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void VoiceServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // A fixed send buffer instead of the kernel's growth to megabytes: what a client has not taken stays
      // in the conversation's own queue, where the backlog limit sees it.
      socket.set_option(net::socket_base::send_buffer_size(256 * 1024), ignored);
      std::make_shared<HttpSession>(*this, std::move(socket))->Run();
    }
    accept();
  });
}

platform::Result<std::unique_ptr<VoiceServer>> VoiceServer::Start(const ServerSettings& settings,
                                                                  std::shared_ptr<const Backend> backend,
                                                                  const std::string& webDir) {
  auto impl = std::make_unique<Impl>();
  impl->shared.settings = settings;
  impl->shared.backend = std::move(backend);
  impl->shared.log = std::make_unique<ServerLog>(settings.logLevel, settings.logSink);
  impl->shared.secrets = impl->shared.backend->Secrets();
  if (!settings.token.empty()) impl->shared.secrets.push_back(settings.token);
  if (!settings.twilioAuthToken.empty()) impl->shared.secrets.push_back(settings.twilioAuthToken);
  auto web = loadWebFiles(webDir);
  if (!web.ok()) return web.error();
  impl->web = std::move(web).value();

  beast::error_code ec;
  const auto address = net::ip::make_address(settings.host == "localhost" ? "127.0.0.1" : settings.host, ec);
  if (ec) return platform::NewError("cannot listen on " + settings.host + ": not an IP address");
  const tcp::endpoint endpoint(address, settings.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return platform::NewError("cannot listen on " + settings.host + ":" + std::to_string(settings.port) + ": " +
                              ec.message());
  }
  impl->port = impl->acceptor.local_endpoint().port();
  impl->accept();
  for (int i = 0; i < std::max(1, settings.ioThreads); ++i) {
    impl->threads.emplace_back([p = impl.get()] { p->ioc.run(); });
  }
  return std::unique_ptr<VoiceServer>(new VoiceServer(std::move(impl)));
}

VoiceServer::VoiceServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

VoiceServer::~VoiceServer() { Shutdown(platform::Duration::zero()); }

uint16_t VoiceServer::Port() const { return impl_->port; }

void VoiceServer::Drain() {
  platform::MutexLock lock(impl_->shared.mu);
  impl_->shared.draining = true;
}

size_t VoiceServer::Open() const {
  platform::MutexLock lock(impl_->shared.mu);
  return impl_->shared.live.size();
}

bool VoiceServer::WaitOpenAtMost(size_t n, platform::Duration timeout) const {
  ServerShared& s = impl_->shared;
  platform::MutexLock lock(s.mu);
  return s.ended.wait_for(lock.Native(), timeout, [&]() REQUIRES(s.mu) { return s.live.size() <= n; });
}

const Metrics& VoiceServer::GetMetrics() const { return impl_->shared.metrics; }

void VoiceServer::Shutdown(platform::Duration bound) { impl_->shutdown(bound); }

void VoiceServer::Impl::shutdown(platform::Duration bound) {
  std::lock_guard<std::mutex> once(shutdownMu);
  if (shutDown) return;
  shutDown = true;
  {
    platform::MutexLock lock(shared.mu);
    shared.draining = true;
  }
  {
    platform::MutexLock lock(shared.mu);
    shared.ended.wait_for(lock.Native(), bound, [this]() REQUIRES(shared.mu) { return shared.live.empty(); });
  }
  std::vector<std::shared_ptr<LiveConnection>> rest;
  {
    platform::MutexLock lock(shared.mu);
    for (auto& [id, weak] : shared.live) {
      if (auto c = weak.lock()) rest.push_back(std::move(c));
    }
  }
  for (auto& c : rest) c->CloseForShutdown();
  rest.clear();
  // Closing handshakes are bounded (the socket is closed after a few seconds); give them that long.
  {
    platform::MutexLock lock(shared.mu);
    shared.ended.wait_for(lock.Native(), std::chrono::seconds(5),
                          [this]() REQUIRES(shared.mu) { return shared.live.empty(); });
  }
  net::post(acceptor.get_executor(), [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
  });
  shared.tasks.Wait();
  ioc.stop();
  for (auto& t : threads) t.join();
  threads.clear();
}

std::string DefaultWebDir() {
#ifdef VOICE_SERVER_WEB_DIR
  return VOICE_SERVER_WEB_DIR;
#else
  return "web";
#endif
}

}  // namespace voiceserver
