// A loopback HTTP/1.1 server for tests and rehearsals: it records every request it receives and answers
// with scripted responses, including deliberate misbehaviour (stalls, drops, bodies split at chosen byte
// offsets, chunked framing, close-delimited bodies).
//
// Two ways to script it:
//   - a Handler called for each request (request in, scripted response out): used by stand-in services
//     that serve several endpoints, and by tests whose answer depends on the request;
//   - without a handler, responses queued with Enqueue are played in order, one per request; a request
//     that finds the queue empty gets 500 with the body "no scripted response".
//
// Typical test:
//   testsupport::HttpTestServer server;
//   server.Enqueue(testsupport::ScriptedResponse::Json(200, R"({"text":"hi"})"));
//   ... point the adapter at server.BaseURL() ("http://127.0.0.1:<port>") ...
//   auto reqs = server.Requests();  // method, path, query, headers, body of each request
//
// Threads: one accept thread and one thread per connection, all owned by the server and joined by Stop()
// (called by the destructor). A stalled response holds its connection thread until Stop(). The handler
// runs on connection threads, possibly several at once, and must be thread-safe; it is called with no
// lock of the server held. Every public member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/clock.h"
#include "pkg/platform/error.h"
#include "pkg/platform/http_client.h"

namespace testsupport {

struct RecordedRequest {
  std::string method;          // "GET", "POST", ...
  std::string target;          // as sent: path and query
  std::string path;            // target before '?'
  std::string query;           // raw text after '?', empty when none
  platform::HttpHeaders headers;  // in arrival order, names as sent
  std::string body;
  int connection = 0;          // 1-based index of the TCP connection that carried it
  std::chrono::steady_clock::time_point received;  // when the whole request had been read

  // The first value of a header (name compared case-insensitively), or "" when absent.
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// How the body is framed on the wire.
enum class Framing {
  ContentLength,   // Content-Length header with the full body size
  Chunked,         // Transfer-Encoding: chunked, one chunk per piece
  CloseDelimited,  // neither header; the body ends when the server closes the connection
};

struct ScriptedResponse {
  int status = 200;
  std::string reason;             // empty: the standard phrase for `status`
  platform::HttpHeaders headers;  // written as given; framing headers are added by the server
  std::string body;
  Framing framing = Framing::ContentLength;

  // Byte offsets (ascending) at which the body is cut into pieces; each piece is written and flushed on its
  // own (for chunked framing, one chunk each), `pieceDelay` apart.
  std::vector<size_t> splitAt;
  platform::Duration pieceDelay{0};
  // Time between the body's last piece and the chunked framing's end, as a reply whose end is written
  // apart from its last event.
  platform::Duration endDelay{0};
  // Time before the status line goes out (a service thinking), cut short when the client closes the
  // connection meanwhile.
  platform::Duration headDelay{0};
  // Called, on the connection's thread, when the client closed the connection before the whole response had
  // been written to it: the client gave the request up.
  std::function<void()> onCutOff;

  // Misbehaviour.
  bool stallBeforeHeaders = false;     // read the request, then send nothing until the server stops
  std::optional<size_t> stallAfter;    // send headers and this many body bytes, then nothing until stop
  std::optional<size_t> dropAfter;     // send headers and this many body bytes, then close the connection
  bool closeAfter = false;             // close the connection after this response (sends Connection: close)
  // Close the connection after this response without announcing it (no Connection: close), as a server
  // whose idle time-out ends a kept-alive connection.
  bool closeSilentlyAfter = false;
  // Read the request, then close the connection without answering, as a kept-alive connection the server
  // timed out just as the request went out. The request is recorded.
  bool dropBeforeHeaders = false;

  // Shorthands.
  static ScriptedResponse Json(int status, std::string body);
  static ScriptedResponse Text(int status, std::string body, std::string contentType = "text/plain");
  // text/event-stream, chunked, cut every `pieceBytes` bytes (0: one piece).
  static ScriptedResponse Sse(std::string body, size_t pieceBytes = 0);
  // Cut points every `n` bytes of a body of `size` bytes.
  static std::vector<size_t> Every(size_t n, size_t size);
};

struct HttpTestServerOptions {
  uint16_t port = 0;  // 0: any free port on 127.0.0.1
  bool tls = false;   // serve HTTPS with a freshly made self-signed certificate for 127.0.0.1
  // Each new connection waits this long before its first request is read, as the TCP and TLS set-up of a
  // real service would make it; later requests on a kept connection do not.
  platform::Duration handshakeDelay{0};
};

class HttpTestServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  using Options = HttpTestServerOptions;

  // Plays the queued responses.
  HttpTestServer() : HttpTestServer(nullptr, Options{}) {}
  explicit HttpTestServer(Options options) : HttpTestServer(nullptr, options) {}
  // Starts listening at once. A failure to listen is kept in StartError(); the server then serves nothing.
  explicit HttpTestServer(Handler handler, Options options = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  const platform::Error& StartError() const { return startError_; }
  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string BaseURL() const;
  // PEM text of the self-signed certificate in TLS mode, "" otherwise.
  const std::string& CertificatePEM() const { return certPem_; }

  void Enqueue(ScriptedResponse response);
  std::vector<RecordedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `n` requests have been received; false on time-out.
  bool WaitForRequests(size_t n, platform::Duration timeout) const;
  // TCP connections accepted so far.
  int ConnectionsAccepted() const;

  // Stops accepting, ends stalls and open connections, joins every thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  struct Conn;

  void acceptLoop();
  void serve(const std::shared_ptr<Conn>& conn);
  ScriptedResponse respond(const RecordedRequest& request);
  void record(const RecordedRequest& request);
  // Waits until Stop() (stalls) or `d` elapses; true when stopping.
  bool waitStop(platform::Duration d);
  bool waitStopForever();
  bool stopping() const;

  Handler handler_;
  Options options_;
  std::unique_ptr<Impl> impl_;
  platform::Error startError_;
  uint16_t port_ = 0;
  std::string certPem_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;                      // guarded by mu_
  std::list<ScriptedResponse> queue_;          // guarded by mu_
  std::vector<RecordedRequest> requests_;      // guarded by mu_
  int connections_ = 0;                        // guarded by mu_
  std::list<std::shared_ptr<Conn>> conns_;     // guarded by mu_
  std::thread acceptThread_;
  std::mutex stopMu_;                          // serializes Stop()
};

}  // namespace testsupport
