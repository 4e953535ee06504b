// The process-wide HTTP client (libcurl, OpenSSL build).
//
// Every request is bound to a Context: cancelling it ends the call promptly, also while a transfer is
// stalled (the multi poll is woken, no polling loop). The client has no time-out of its own. Connections
// are kept alive and reused between requests to the same host. Certificate and host verification stay on.
// Each request runs on the caller's thread; the client is safe to use from many threads at once.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/platform/context.h"
#include "pkg/platform/error.h"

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
};

struct HttpClientOptions {
  std::string caFile;  // extra CA bundle to trust (tests); empty means the system's default paths
};

// The shared client used by every adapter. Created on first use.
std::shared_ptr<HttpClient> DefaultHttpClient();
// A separate client (own connection pool), e.g. for tests that need a private CA.
std::shared_ptr<HttpClient> NewHttpClient(const HttpClientOptions& options);

}  // namespace platform
