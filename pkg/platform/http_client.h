// The process-wide HTTP client (libcurl, OpenSSL build).
//
// Every request is bound to a Context: cancelling it ends the call promptly, also while a transfer is
// stalled (the multi poll is woken, no polling loop). The client has no time-out of its own. Connections
// are kept alive and reused between requests to the same host. Certificate and host verification stay on.
// Each request runs on the caller's thread; the client is safe to use from many threads at once.
//
// A request takes a pooled connection to its own origin when one is idle, so a connection opened ahead of
// time (ConnectionWarmer below) is the one the next request to that service uses.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/platform/clock.h"
#include "pkg/platform/context.h"
#include "pkg/platform/error.h"
#include "pkg/platform/thread_annotations.h"

namespace platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // scheme, host, optional port, path and query
  HttpHeaders headers;         // sent one value per name, in this order
  std::string body;
};

// The most a whole-body read keeps in memory; no service reply the system reads whole comes near it.
inline constexpr size_t kMaxResponseBodyBytes = size_t{16} << 20;

// A response whose status and headers have arrived; the body is read in pieces as it arrives. Destroying
// it closes the body (the connection goes back to the pool only when the body was read to the end).
class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int Status() const = 0;
  virtual const HttpHeaders& Headers() const = 0;
  // The next piece of the body, in arrival order; an empty string at the end of the body. Fails with the
  // context's error when it is cancelled, or a transport error when the connection drops.
  virtual Result<std::string> Read() = 0;
  // Reads the rest of the body, at most kMaxResponseBodyBytes of it. On a read error, or a body over the
  // limit, the error is returned and `partial`, when given, holds what was read before it.
  Result<std::string> ReadAll(std::string* partial = nullptr);
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and returns once the status line and headers have arrived. A URL or header name
  // with a control character, or a header value with one other than tab, fails before anything is sent.
  virtual Result<std::unique_ptr<HttpResponse>> Do(const ContextPtr& ctx, const HttpRequest& request) = 0;

  // Watchers of dropped connections: each is called with the origin (URLOrigin) of a request whose
  // connection was closed before its response's end (cancelled, failed, or destroyed before the body was
  // read to the end), so that its owner can open a fresh one ahead of the next request. A watcher runs on
  // the thread that dropped the connection with a lock of the client held: it must return promptly and
  // must not call the client. Once RemoveDropWatcher has returned, that watcher is not running and is
  // never called again. A client without connections of its own (a test's fake) keeps the default, which
  // never calls a watcher.
  using DropWatcher = std::function<void(const std::string& origin)>;
  virtual int AddDropWatcher(DropWatcher) { return 0; }
  virtual void RemoveDropWatcher(int) {}
};

// "scheme://host:port" of a URL, scheme and host in lower case and the scheme's default port filled in;
// "" when the URL does not parse.
std::string URLOrigin(const std::string& url);

struct HttpClientOptions {
  std::string caFile;  // extra CA bundle to trust (tests); empty means the system's default paths
};

// The shared client used by every adapter. Created on first use.
std::shared_ptr<HttpClient> DefaultHttpClient();
// A separate client (own connection pool), e.g. for tests that need a private CA.
std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options);

// Keeps a connection to each of a few services open ahead of their requests, so that a request finds DNS,
// TCP and TLS done. Each service has a warm-up request: one its documentation lists and that costs nothing
// (a model list, say); its answer is read to the end and thrown away, which leaves the connection idle in
// the client's pool, where the next request to that origin takes it. A warm-up runs when it is added, and
// again in the background whenever the client drops a connection to its origin (a request cancelled
// mid-transfer, a thrown-away answer, a failure), so the next request does not pay for the handshake.
//
// A failed warm-up is no error for anyone: it goes to the debug sink, if any, and the next request
// connects by itself. Warm-ups run one at a time on the warmer's own thread, each within `timeout`;
// requests for the same origin that arrive while one is queued or running are merged into it.
// Destroying the warmer cancels the warm-up in progress and joins the thread. Thread-safe.
class ConnectionWarmer {
 public:
  using DebugSink = std::function<void(const std::string& line)>;

  explicit ConnectionWarmer(std::shared_ptr<HttpClient> client, DebugSink debug = nullptr,
                            Duration timeout = std::chrono::seconds(10));
  ~ConnectionWarmer();
  ConnectionWarmer(const ConnectionWarmer&) = delete;
  ConnectionWarmer& operator=(const ConnectionWarmer&) = delete;

  // Warms the request's origin now and after each drop. A second request for an origin replaces the first.
  // A request whose URL does not parse is refused.
  Error Add(HttpRequest warmUp);
  // Waits until no warm-up is queued or running; false when `timeout` passes first. For tests and
  // benchmarks, which must know the connection is there before they measure.
  bool WaitIdle(Duration timeout);
  // Warm-ups that ran to the end of their answer so far (a non-2xx answer counts: the connection stays).
  int Completed() const;

 private:
  void onDropped(const std::string& origin);
  void run();

  const std::shared_ptr<HttpClient> client_;
  const DebugSink debug_;
  const Duration timeout_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  int watcherId_ = 0;

  mutable Mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_ GUARDED_BY(mu_);  // one per origin
  std::deque<std::string> queue_ GUARDED_BY(mu_);      // origins to warm, each at most once
  bool running_ GUARDED_BY(mu_) = false;               // a warm-up is in progress
  std::string runningOrigin_ GUARDED_BY(mu_);          // its origin
  bool stopping_ GUARDED_BY(mu_) = false;
  int completed_ GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace platform
