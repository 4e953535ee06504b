// One phone call: Twilio's bidirectional Media Stream (docs/telephony.md) carrying the caller's μ-law audio
// in and the agent's voice out, with a conversation of its own configured as a browser's is.
//
// Lifecycle: Run accepts the upgrade (the signature was checked before); Twilio's "connected" and then its
// "start" must arrive within the start time limit, or the socket is closed with the reason. From "start" a
// ManagedStream runs with two tasks beside the socket, as a browser's conversation has: the pump (the
// stream's events: the agent's audio as "media" messages, each followed by a "mark" named after it, and a
// "clear" on barge-in) and the ingest (the caller's audio, decoded, resampled from 8 kHz to the stream's
// rate and cut into 10 ms chunks). A "mark" coming back says the caller has heard the audio before it: the
// latency figures count that as playback. Marks that come back because of a "clear" describe audio the
// caller never heard, and are taken as such. When the caller starts speaking over the agent, the queue is
// cleared at once and its audio kept: sent again if the stream resumes the agent (a cough, a "thanks"),
// dropped if the caller interrupts. There is no echo on a line (the network cancels its own), so
// the echo check is given no reference here: fed with the agent's voice it took a caller speaking over the
// agent for echo and the barge-in went unheard. A "dtmf"
// becomes the stream's DTMF event; it is logged and is no turn.
//
// The call ends on "stop", the socket's close, a protocol fault (closed with 1008 and the reason), idle or
// length limits, audio faster than real time, a provider that does not take what it is sent, or the
// server's shutdown. The caller's audio is paced against real time as a browser's is; all that is kept is
// bounded (the pacing margin, the marks out, the send backlog).
//
// Threads: as Conversation's (conversation.h): the socket on its strand, the tasks post to it.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cmd/server/conversation.h"
#include "cmd/server/protocol.h"
#include "cmd/server/telephony_protocol.h"
#include "pkg/audio/resampler.h"
#include "pkg/orchestrator/managed_stream.h"
#include "pkg/platform/channel.h"

namespace voiceserver {

class TelephonyCall : public LiveConnection, public std::enable_shared_from_this<TelephonyCall> {
 public:
  TelephonyCall(ServerShared& shared, uint64_t id, beast::tcp_stream stream);
  ~TelephonyCall() override;

  // Strand: completes the WebSocket handshake for `req` and starts reading.
  void Run(http::request<http::string_body> req);
  // Any thread: closes the call's stream with 1001 "server shutting down".
  void CloseForShutdown() override;

 private:
  // A mark sent after a piece of the agent's speech, and how much speech (bytes at the stream's rate).
  struct PendingMark {
    std::string name;
    size_t bytes = 0;
    bool cleared = false;  // a "clear" went out after it: its audio was dropped unheard
    std::string mulaw;     // the piece itself, sent again if a hold dropped it unheard and the agent resumes
  };
  // A piece of the agent's speech kept while the caller may be cutting in: μ-law, and its bytes at the
  // stream's rate.
  struct HeldPiece {
    std::string mulaw;
    size_t bytes = 0;
  };

  // ---- strand
  void onAccept(beast::error_code ec);
  void readNext();
  void onRead(beast::error_code ec);
  // Takes one message; false when reading pauses until the ingest task has caught up.
  bool onMessage(const std::string& text);
  void onStart(const TwilioMessage& m);
  bool onMedia(const TwilioMessage& m);
  void onMark(const std::string& name);
  void send(std::string payload);
  void writeNext();
  void onWrite(beast::error_code ec);
  void tick();
  void finish(websocket::close_code code, const std::string& reason);
  void startClose();
  void drop();
  void stopTasks();
  void releasePlace();
  void fail(const std::string& reason);  // a protocol fault: 1008 with the reason

  // ---- tasks
  void pump();
  void ingest();
  void onEvent(const orchestrator::OrchestratorEvent& e);
  // Drops every pending mark's audio from the echo record and tells the provider to drop its queue.
  void clearPlayback();
  // The caller started speaking: what the provider has queued and not played is taken back ("clear") and
  // kept, as is what the agent says meanwhile, until the stream resumes the agent (sent again) or the caller
  // interrupts it (dropped). A line's queue cannot be paused as a browser's player is.
  void holdPlayback();
  void releaseHeld();
  // Sends a piece of the agent's speech and the mark after it.
  void sendPiece(std::string mulaw, size_t bytes);
  void postText(std::string text);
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
  std::deque<std::string> out_;
  size_t backlogBytes_ = 0;
  bool writing_ = false;
  platform::TimePoint writeStarted_;
  platform::TimePoint opened_;
  platform::TimePoint lastMessage_;
  std::optional<AudioPacer> pacer_;
  platform::TimePoint speakingSince_;
  bool waiting_ = true;
  bool placeReleased_ = false;
  bool accepted_ = false;
  bool connected_ = false;  // "connected" arrived
  bool started_ = false;
  bool ending_ = false;
  bool closeStarted_ = false;
  websocket::close_reason closeReason_;

  // Set on the strand by onStart before the tasks start; fixed afterwards.
  std::string streamSid_;
  orchestrator::ManagedStreamPtr stream_;
  std::shared_ptr<platform::Channel<orchestrator::Bytes>> ingestQueue_;
  size_t maxQueuedBytes_ = 0;
  std::atomic<size_t> queuedBytes_{0};
  std::atomic<bool> readPaused_{false};
  platform::ContextPtr ctx_;
  platform::CancelFunc cancel_;
  std::unique_ptr<audio::Resampler> upsampler_;    // ingest task only
  std::unique_ptr<audio::Resampler> downsampler_;  // pump task only
  bool counted_ = false;

  // The marks sent and not yet back, oldest first. Pump appends and clears, strand consumes.
  std::mutex marksMu_;
  std::deque<PendingMark> marks_;  // guarded by marksMu_
  std::atomic<int64_t> generation_{0};

  // Pump only.
  bool holding_ = false;
  std::deque<HeldPiece> held_;
  uint64_t nextMark_ = 1;
  uint64_t reply_ = 0;  // "BOT_SPEAKING" events so far: the replies begun
  bool latencyReported_ = true;
};

}  // namespace voiceserver
