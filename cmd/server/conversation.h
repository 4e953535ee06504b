// One conversation: a WebSocket carrying the client's audio in and the stream's events and audio out.
//
// Lifecycle: Run accepts the upgrade; the first message must be "start", within the start time limit (or
// the socket is closed with the reason); then a ManagedStream is opened and two tasks run beside the socket: the pump (the stream's
// events to the client, playback bookkeeping) and the ingest (the client's audio, resampled and cut into
// 10 ms chunks, into the stream). The conversation ends when the client closes or vanishes, breaks the
// protocol, falls too far behind, goes idle, reaches the length limit, or the server closes it; ending
// cancels both tasks, and the pump closes the stream. The client's audio is paced against the conversation's
// clock: it may run ahead of real time by the settings' margin and no further, so what a conversation holds
// of it is bounded whatever the client does.
//
// Threads: everything touching the socket runs on the connection's strand (the I/O pool); the tasks post
// to it and never touch the socket. The object is owned by shared pointers held by pending socket
// operations and by the tasks; it is destroyed once all are done.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/server/backend.h"
#include "cmd/server/metrics.h"
#include "cmd/server/protocol.h"
#include "cmd/server/server_log.h"
#include "cmd/server/server_settings.h"
#include "pkg/audio/resampler.h"
#include "pkg/orchestrator/managed_stream.h"
#include "pkg/platform/channel.h"
#include "pkg/platform/task_group.h"
#include "pkg/platform/thread_annotations.h"

namespace voiceserver {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace net = boost::asio;

class Conversation;

// What the server asks of every connection it counts among its conversations (a browser's conversation, a
// phone call): to close when the server shuts down. Any thread.
class LiveConnection {
 public:
  virtual ~LiveConnection() = default;
  virtual void CloseForShutdown() = 0;
};

// What the server and its conversations share. Owned by the server; conversations hold a reference to it
// (the server joins every task and drops every socket before it goes).
struct ServerShared {
  ServerSettings settings;
  std::shared_ptr<const Backend> backend;
  Metrics metrics;
  std::unique_ptr<ServerLog> log;     // set at start, before any connection
  std::vector<std::string> secrets;   // the service keys and the token: never sent to a client
  platform::TaskGroup tasks;  // the conversations' pump and ingest tasks

  platform::Mutex mu;
  bool draining GUARDED_BY(mu) = false;
  uint64_t nextID GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::weak_ptr<LiveConnection>> live GUARDED_BY(mu);
  // Of `live`, those closing: their place is free for a new conversation while their closing handshake
  // (a few seconds at most, for a client that does not answer) runs out.
  size_t closing GUARDED_BY(mu) = 0;
  std::condition_variable ended;  // notified under mu when one leaves `live`
};

class Conversation : public LiveConnection, public std::enable_shared_from_this<Conversation> {
 public:
  Conversation(ServerShared& shared, uint64_t id, beast::tcp_stream stream);
  ~Conversation();  // leaves the server's list of live conversations

  // Strand: completes the WebSocket handshake for `req` and starts reading.
  void Run(http::request<http::string_body> req);
  // Any thread: closes the conversation with 1001 "server shutting down".
  void CloseForShutdown() override;

 private:
  struct Outgoing {
    bool binary;
    std::string payload;
  };

  // ---- strand
  void onAccept(beast::error_code ec);
  void readNext();
  void onRead(beast::error_code ec);
  void onStart(const std::string& text);
  // Takes a binary message; false when reading pauses until the ingest task has caught up.
  bool onAudio();
  void onPlayed(const std::string& text);
  void send(bool binary, std::string payload);
  void writeNext();
  void onWrite(beast::error_code ec);
  void tick();
  // Ends with a closing handshake carrying `code` and `reason` (the pending write goes first; the rest of
  // the outgoing queue is dropped). Bounded: the socket is closed after a few seconds regardless.
  void finish(websocket::close_code code, const std::string& reason);
  // Starts the closing handshake with closeReason_ once no write is under way.
  void startClose();
  // Ends at once: the socket is closed without a closing handshake.
  void drop();
  // Stops the tasks (the pump then closes the stream). Idempotent.
  void stopTasks();
  // Gives up the conversation's place among those the server admits. Idempotent.
  void releasePlace();

  // ---- tasks
  void pump();
  void ingest();
  void onEvent(const orchestrator::OrchestratorEvent& e);
  void postText(std::string text);
  void logEvent(const orchestrator::OrchestratorEvent& e);
  void reportLatency();

  ServerShared& shared_;
  const uint64_t id_;
  const std::string sessionID_;
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  net::steady_timer ticker_;
  net::steady_timer closeDeadline_;
  const std::shared_ptr<const platform::Clock> clock_;
  const platform::TimePoint upgraded_;

  // Strand only.
  std::deque<Outgoing> out_;
  size_t backlogBytes_ = 0;
  bool writing_ = false;
  platform::TimePoint writeStarted_;
  platform::TimePoint opened_;
  platform::TimePoint lastMessage_;
  std::optional<AudioPacer> pacer_;  // from "start" on
  platform::TimePoint speakingSince_;  // unset while the user is not speaking
  bool waiting_ = true;            // counted as waiting for "start" in the metrics
  bool placeReleased_ = false;     // counted in shared_.closing
  bool accepted_ = false;  // the handshake is done: the socket may be read and closed
  bool started_ = false;
  bool ending_ = false;
  bool closeStarted_ = false;
  websocket::close_reason closeReason_;
  double silenceCarry_ = 0, audioCarry_ = 0;  // fractions of a stream sample owed by playback reports

  // Set on the strand by onStart before the tasks start; fixed afterwards.
  int clientRate_ = 0;
  orchestrator::ManagedStreamPtr stream_;
  std::shared_ptr<platform::Channel<orchestrator::Bytes>> ingestQueue_;
  size_t maxQueuedBytes_ = 0;
  std::atomic<size_t> queuedBytes_{0};  // client audio in ingestQueue_: strand adds, ingest subtracts
  std::atomic<bool> readPaused_{false};  // no read under way until the ingest task has caught up
  platform::ContextPtr ctx_;
  platform::CancelFunc cancel_;
  std::unique_ptr<audio::Resampler> upsampler_;    // ingest task only
  std::unique_ptr<audio::Resampler> downsampler_;  // pump task only
  bool counted_ = false;                       // opened in the metrics; read by the pump after start

  // The agent audio sent to the client and not yet reported played, at the stream's rate: what the echo
  // check hears as played when the client reports it. Pump appends and clears, strand consumes.
  platform::Mutex playedMu_;
  std::deque<uint8_t> unplayed_ GUARDED_BY(playedMu_);
  std::atomic<int64_t> generation_{0};  // of the latest "INTERRUPTED" sent to the client

  // Pump only.
  bool latencyReported_ = true;
};

}  // namespace voiceserver
