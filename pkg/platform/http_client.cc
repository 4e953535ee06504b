// libcurl behind HttpClient.
//
// Each request checks a transfer handle (one multi handle holding one easy handle) out of the client's
// pool and drives it on the caller's thread with curl_multi_perform / curl_multi_poll. The multi handle
// keeps the connection cache, so checking the same handle out again (the pool is last-in, first-out)
// reuses a kept-alive connection. A handle whose transfer did not run to its end is discarded, which closes
// its connection. Cancellation: a context callback calls curl_multi_wakeup, the one libcurl call that may
// come from another thread, and the woken loop sees the context done. DNS results and TLS sessions are
// shared between the pooled handles.
//
// Each pooled handle remembers the origin of the request it last finished, and a request checks out the
// most recent idle handle of its own origin (a new one when there is none), so the connection kept for a
// service is found by that service's next request even when requests to other hosts came in between.
// Connections are not shared through the share handle (CURL_LOCK_DATA_CONNECT): libcurl does not support
// using a shared connection cache from several threads at once, and requests here run on many threads.
//
// A kept connection the server has closed meanwhile does not fail the next request: libcurl notices the
// closed socket when it checks the connection out, and a request sent on a reused connection that ends
// before any answer byte is sent again on a new one.
#include "pkg/platform/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>

#include "pkg/platform/format.h"

namespace platform {

Result<std::string> HttpResponse::ReadAll(std::string* partial) {
  std::string all;
  for (;;) {
    auto piece = Read();
    if (!piece.ok()) {
      if (partial != nullptr) *partial = std::move(all);
      return piece.error();
    }
    if (piece->empty()) return all;
    if (piece->size() > kMaxResponseBodyBytes - all.size()) {
      if (partial != nullptr) *partial = std::move(all);
      return NewError("response body larger than " + std::to_string(kMaxResponseBodyBytes >> 20) + " MiB");
    }
    all += *piece;
  }
}

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  Transfer() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  CURLM* multi;
  CURL* easy;
  std::string origin;  // of the last request it finished, whose connection its multi handle may keep
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string methodWord(const std::string& method) {
  // As in "Post \"url\": ...".
  std::string word;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    word += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                     : std::tolower(static_cast<unsigned char>(c)));
  }
  return word;
}

bool hasControl(std::string_view text, bool tabAllowed) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && !(tabAllowed && c == '\t')) || b == 0x7F) return true;
  }
  return false;
}

// A line break in a header or the URL would let the text after it become a header (or a request) of its
// own; refuse it rather than rely on every caller having checked. Values may hold secrets: never print them.
Error checkRequestLine(const HttpRequest& req) {
  if (hasControl(req.url, false)) return NewError("http: the URL holds a control character");
  for (const auto& [name, value] : req.headers) {
    if (name.empty() || hasControl(name, false) || name.find_first_of(" :") != std::string::npos) {
      return NewError("http: invalid header name " + Quote(name));
    }
    if (hasControl(value, true)) return NewError("http: the value of header " + name + " holds a control character");
  }
  return Error();
}

bool hasHeader(const HttpHeaders& headers, const char* name) {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name) == 0) return true;
  }
  return false;
}

class CurlClient;

class CurlResponse final : public HttpResponse {
 public:
  CurlResponse(std::shared_ptr<CurlClient> client, std::unique_ptr<Transfer> t, ContextPtr ctx,
               const HttpRequest& req, std::string origin);
  ~CurlResponse() override;

  // Sets the transfer up and runs it until the headers are in. Returns an empty error on success.
  Error start();

  int Status() const override { return status_; }
  const HttpHeaders& Headers() const override { return headers_; }
  Result<std::string> Read() override;

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onBody(char* data, size_t size, size_t n, void* self);
  // Runs the transfer until `ready()` holds, it ends, or the context is done.
  template <typename Pred>
  Error drive(Pred ready);
  Error transportError(const std::string& detail) const;
  // Lets a transfer whose caller stopped reading at the last thing it needed (an event stream's closing
  // event) reach its end, so that its connection can be kept: usually only the framing's end is still on
  // its way. Bounded: anything more than a little data or a short wait, and the connection is closed.
  void finishUnread();

  std::shared_ptr<CurlClient> client_;
  std::unique_ptr<Transfer> t_;
  ContextPtr ctx_;
  std::string method_, url_, requestBody_;
  const std::string origin_;
  std::unique_ptr<curl_slist, SlistDeleter> requestHeaders_;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  bool attached_ = false;  // the easy handle is in the multi handle

  int status_ = 0;
  HttpHeaders headers_;
  bool headersDone_ = false;
  std::string pending_;  // body bytes received and not yet read
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error failed_;  // a failure already reported; every later Read repeats it
};

class CurlClient final : public HttpClient, public std::enable_shared_from_this<CurlClient> {
 public:
  explicit CurlClient(HttpClientOptions options) : options_(std::move(options)) {
    globalInit();
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlClient::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlClient::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlClient() override {
    idle_.clear();  // easy handles go before the share they use
    curl_share_cleanup(share_);
  }

  Result<std::unique_ptr<HttpResponse>> Do(const ContextPtr& ctx, const HttpRequest& request) override {
    if (ctx->IsDone()) return ctx->Err();
    if (Error err = checkRequestLine(request)) return err;
    std::string origin = URLOrigin(request.url);
    auto t = acquire(origin);
    if (t->multi == nullptr || t->easy == nullptr) return NewError("http: cannot create a transfer");
    auto resp = std::make_unique<CurlResponse>(shared_from_this(), std::move(t), ctx, request, std::move(origin));
    if (Error err = resp->start()) return err;
    return std::unique_ptr<HttpResponse>(std::move(resp));
  }

  const HttpClientOptions& options() const { return options_; }
  CURLSH* share() const { return share_; }

  // The most recently released idle handle of `origin`, else a new one: a handle of another origin would
  // leave the connection it keeps unused and open a second one beside it.
  std::unique_ptr<Transfer> acquire(const std::string& origin) {
    if (!origin.empty()) {
      MutexLock lock(mu_);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin == origin) {
          auto t = std::move(*it);
          idle_.erase(std::next(it).base());
          return t;
        }
      }
    }
    return std::make_unique<Transfer>();
  }

  void release(std::unique_ptr<Transfer> t, const std::string& origin) {
    curl_easy_reset(t->easy);  // keeps the multi handle's connections
    t->origin = origin;
    MutexLock lock(mu_);
    if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());  // the one idle longest
    idle_.push_back(std::move(t));
  }

  int AddDropWatcher(DropWatcher watcher) override {
    MutexLock lock(watchMu_);
    watchers_.emplace(++lastWatcher_, std::move(watcher));
    return lastWatcher_;
  }

  void RemoveDropWatcher(int id) override {
    MutexLock lock(watchMu_);
    watchers_.erase(id);
  }

  void dropped(const std::string& origin) {
    MutexLock lock(watchMu_);
    for (const auto& [id, watcher] : watchers_) watcher(origin);
  }

 private:
  static constexpr size_t kMaxIdle = 16;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlClient*>(self)->shareMu_[data % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlClient*>(self)->shareMu_[data % kLocks].unlock();
  }

  static constexpr int kLocks = CURL_LOCK_DATA_LAST;
  const HttpClientOptions options_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> shareMu_;
  Mutex mu_;
  std::vector<std::unique_ptr<Transfer>> idle_ GUARDED_BY(mu_);  // oldest first
  // Held while a watcher runs; a watcher may take its owner's lock (ConnectionWarmer's) under it.
  Mutex watchMu_;
  std::map<int, DropWatcher> watchers_ GUARDED_BY(watchMu_);
  int lastWatcher_ GUARDED_BY(watchMu_) = 0;
};

CurlResponse::CurlResponse(std::shared_ptr<CurlClient> client, std::unique_ptr<Transfer> t, ContextPtr ctx,
                           const HttpRequest& req, std::string origin)
    : client_(std::move(client)),
      t_(std::move(t)),
      ctx_(std::move(ctx)),
      method_(req.method),
      url_(req.url),
      requestBody_(req.body),
      origin_(std::move(origin)) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : req.headers) {
    // "Name:" would remove a header; "Name;" is curl's spelling of a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    list = curl_slist_append(list, line.c_str());
  }
  // Only the caller's headers: no 100-continue round trip, no default Accept or form Content-Type.
  list = curl_slist_append(list, "Expect:");
  if (!hasHeader(req.headers, "Accept")) list = curl_slist_append(list, "Accept:");
  if (!hasHeader(req.headers, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
  requestHeaders_.reset(list);
}

CurlResponse::~CurlResponse() {
  const bool started = attached_;
  if (attached_ && !done_ && !failed_ && !ctx_->IsDone()) finishUnread();
  if (attached_) curl_multi_remove_handle(t_->multi, t_->easy);
  // Only a transfer that ran to its end leaves a connection fit for the next request.
  if (done_ && result_ == CURLE_OK) {
    client_->release(std::move(t_), origin_);
    return;
  }
  t_.reset();  // before the header list and error buffer it points at; closes its connection
  if (started && !origin_.empty()) client_->dropped(origin_);
}

Error CurlResponse::transportError(const std::string& detail) const {
  return NewError(methodWord(method_) + " \"" + url_ + "\": " + detail);
}

Error CurlResponse::start() {
  CURLU* u = curl_url();
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url_.c_str(), 0);
  curl_url_cleanup(u);
  if (uc != CURLUE_OK) return NewError("parse \"" + url_ + "\": " + curl_url_strerror(uc));

  CURL* e = t_->easy;
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client_->options().caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, client_->options().caFile.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, client_->share());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_.data());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &CurlResponse::onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &CurlResponse::onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, requestHeaders_.get());
  if (method_ == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (method_ != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
    if (method_ == "POST" || !requestBody_.empty()) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, requestBody_.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(requestBody_.size()));
    }
  }
  if (curl_multi_add_handle(t_->multi, e) != CURLM_OK) return NewError("http: cannot start the transfer");
  attached_ = true;

  if (Error err = drive([this] { return headersDone_; })) return err;
  if (!headersDone_) {
    if (done_ && result_ != CURLE_OK) {
      return transportError(errbuf_[0] != '\0' ? errbuf_.data() : curl_easy_strerror(result_));
    }
    return transportError("no response");
  }
  // A transfer that failed after the headers reports its error from Read, after the bytes that arrived.
  return Error();
}

template <typename Pred>
Error CurlResponse::drive(Pred ready) {
  CURLM* multi = t_->multi;
  ScopedOnCancel wake(ctx_, [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (ctx_->IsDone()) return ctx_->Err();
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) return transportError(curl_multi_strerror(mc));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    if (ready() || done_) return Error();
    // Sleeps until a socket is ready, curl's own timer fires, or the cancel callback wakes it. The
    // time-out is only an upper bound on one wait; no decision depends on it.
    mc = curl_multi_poll(multi, nullptr, 0, 60 * 1000, nullptr);
    if (mc != CURLM_OK) return transportError(curl_multi_strerror(mc));
  }
}

void CurlResponse::finishUnread() {
  // A service writes the framing's end right behind its last event; a wait longer than this is a response
  // still going on, which the caller no longer wants.
  constexpr auto kGrace = std::chrono::milliseconds(50);
  constexpr size_t kMaxUnreadBytes = 16 << 10;
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  size_t unread = 0;
  CURLM* multi = t_->multi;
  for (;;) {
    unread += pending_.size();
    pending_.clear();
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
    unread += pending_.size();
    pending_.clear();
    if (done_ || unread > kMaxUnreadBytes) return;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (curl_multi_poll(multi, nullptr, 0, static_cast<int>(left.count()) + 1, nullptr) != CURLM_OK) return;
  }
}

Result<std::string> CurlResponse::Read() {
  if (failed_) return failed_;
  if (ctx_->IsDone()) return failed_ = ctx_->Err();
  if (pending_.empty() && !done_) {
    if (Error err = drive([this] { return !pending_.empty(); })) return failed_ = err;
  }
  if (!pending_.empty()) return std::exchange(pending_, std::string());
  if (result_ != CURLE_OK) {
    return failed_ = transportError(errbuf_[0] != '\0' ? errbuf_.data() : curl_easy_strerror(result_));
  }
  return std::string();
}

size_t CurlResponse::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* r = static_cast<CurlResponse*>(self);
  size_t len = size * n;
  if (r->headersDone_) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after an interim 1xx answer too) starts the header list afresh.
    r->headers_.clear();
    auto sp = line.find(' ');
    r->status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (r->status_ >= 200) r->headersDone_ = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    r->headers_.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

size_t CurlResponse::onBody(char* data, size_t size, size_t n, void* self) {
  auto* r = static_cast<CurlResponse*>(self);
  r->headersDone_ = true;
  r->pending_.append(data, size * n);
  return size * n;
}

}  // namespace

std::shared_ptr<HttpClient> DefaultHttpClient() {
  static const std::shared_ptr<HttpClient> client = std::make_shared<CurlClient>(HttpClientOptions{});
  return client;
}

std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options) {
  return std::make_shared<CurlClient>(options);
}

std::string URLOrigin(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return "";
  std::string origin;
  char* scheme = nullptr;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    origin = std::string(scheme) + "://" + host + ":" + port;
    std::transform(origin.begin(), origin.end(), origin.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return origin;
}

// ---- ConnectionWarmer

ConnectionWarmer::ConnectionWarmer(std::shared_ptr<HttpClient> client, DebugSink debug, Duration timeout)
    : client_(std::move(client)), debug_(std::move(debug)), timeout_(timeout) {
  std::tie(ctx_, cancel_) = WithCancel(Background());
  watcherId_ = client_->AddDropWatcher([this](const std::string& origin) { onDropped(origin); });
  thread_ = std::thread([this] { run(); });
}

ConnectionWarmer::~ConnectionWarmer() {
  client_->RemoveDropWatcher(watcherId_);  // no call of onDropped is running after this
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  cancel_();  // ends a warm-up in progress
  thread_.join();
}

Error ConnectionWarmer::Add(HttpRequest warmUp) {
  const std::string origin = URLOrigin(warmUp.url);
  if (origin.empty()) return NewError("connection warm-up: the URL does not parse");
  {
    MutexLock lock(mu_);
    auto same = std::find_if(requests_.begin(), requests_.end(),
                             [&](const HttpRequest& r) { return URLOrigin(r.url) == origin; });
    if (same != requests_.end()) {
      *same = std::move(warmUp);
    } else {
      requests_.push_back(std::move(warmUp));
    }
    // Two services at one origin (one provider's transcription and model) share one warm-up, also when
    // the first one's is already on its way.
    const bool warming = (running_ && runningOrigin_ == origin) ||
                         std::find(queue_.begin(), queue_.end(), origin) != queue_.end();
    if (!warming) queue_.push_back(origin);
  }
  cv_.notify_all();
  return Error();
}

void ConnectionWarmer::onDropped(const std::string& origin) {
  {
    MutexLock lock(mu_);
    if (stopping_) return;
    // A drop while this origin's warm-up runs is most likely the warm-up's own failure: warming again at
    // once would only repeat it (and would keep a service that is down busy).
    if (running_ && runningOrigin_ == origin) return;
    const bool known = std::any_of(requests_.begin(), requests_.end(),
                                   [&](const HttpRequest& r) { return URLOrigin(r.url) == origin; });
    if (!known || std::find(queue_.begin(), queue_.end(), origin) != queue_.end()) return;
    queue_.push_back(origin);
  }
  cv_.notify_all();
}

bool ConnectionWarmer::WaitIdle(Duration timeout) {
  MutexLock lock(mu_);
  return cv_.wait_for(lock.Native(), timeout, [&]() REQUIRES(mu_) { return queue_.empty() && !running_; });
}

int ConnectionWarmer::Completed() const {
  MutexLock lock(mu_);
  return completed_;
}

void ConnectionWarmer::run() {
  for (;;) {
    HttpRequest request;
    {
      MutexLock lock(mu_);
      cv_.wait(lock.Native(), [&]() REQUIRES(mu_) { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      runningOrigin_ = std::move(queue_.front());
      queue_.pop_front();
      for (const auto& r : requests_) {
        if (URLOrigin(r.url) == runningOrigin_) request = r;
      }
      running_ = true;
    }
    std::string problem;
    int status = 0;
    {
      auto [ctx, stop] = WithTimeout(ctx_, timeout_);
      auto response = client_->Do(ctx, request);
      if (!response.ok()) {
        problem = response.error().Message();
      } else {
        status = (*response)->Status();
        // Read to the end, so that the connection goes back to the pool.
        if (auto body = (*response)->ReadAll(); !body.ok()) problem = body.error().Message();
      }
      stop();
    }
    std::string origin;
    {
      MutexLock lock(mu_);
      running_ = false;
      origin = std::exchange(runningOrigin_, std::string());
      if (problem.empty()) completed_++;
    }
    cv_.notify_all();
    if (!debug_) continue;
    if (!problem.empty()) {
      debug_("connection warm-up for " + origin + " failed (the next request connects itself): " + problem);
    } else if (status < 200 || status > 299) {
      debug_("connection warm-up for " + origin + ": HTTP " + std::to_string(status) + " (connection kept)");
    }
  }
}

}  // namespace platform
