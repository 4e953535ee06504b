// The part shared by the live transcription adapters: one WebSocket connection per utterance, opened when
// the stream calls StreamTranscribe at speech start, fed with the captured PCM as binary messages while the
// user speaks, told when the utterance is over, and closed once the service has sent its last words back.
// Each service's adapter supplies its protocol: the URL and header, its keep-alive and end messages, and
// how to read its replies.
//
// Threads: StreamTranscribe returns at once; the connection is dialled and served by a session thread
// owned by the adapter (the writer: queue to socket, keep-alives, the end of the utterance), which runs a
// reader thread of its own (socket to callbacks). Callbacks run on the reader thread, or on the session
// thread for a failure; they must not call back into the adapter. Destroying the adapter cancels every
// session and joins its threads, so it must not be destroyed from a callback.
//
// Transcript: a service finalises an utterance in segments (several per utterance when the user pauses
// inside it). Every change is reported as a partial text (isFinal false): the finished segments and the
// segment in progress, joined by single spaces. The final text (isFinal true, exactly once) is every
// finished segment joined the same way, sent when the service confirms it has flushed the utterance; a
// segment still unfinished when the service closes normally is kept rather than lost. Empty texts are
// final too, so a caller is never left waiting.
//
// Failures (reported through StreamTranscribeReporting's onFailure, or as an empty final for callers of
// StreamTranscribe): no connection within connectTimeout; the service's error message or close status; a
// close before the utterance ended; a message over readLimitBytes or one that does not parse; an audio
// message not taken within writeTimeout; no flush and close within finalTimeout of the utterance's end.
// Cancelling the context drops the connection at once and nothing more is reported.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/orchestrator/streaming_stt.h"
#include "pkg/orchestrator/types.h"
#include "pkg/platform/clock.h"
#include "pkg/platform/task_group.h"
#include "pkg/platform/websocket.h"
#include "pkg/providers/stt/live_replies.h"
#include "pkg/providers/stt/settings.h"

namespace providers::stt {

using platform::Duration;

struct LiveSTTSettings {
  // Scheme, host and optional port ("ws://127.0.0.1:18080"; http and https are read as ws and wss); empty
  // means the service's real host.
  std::string baseURL;
  // PEM file of further trusted certificates for wss (a test's own CA); empty: the system's only.
  std::string caFile;
  // Rate of the PCM the caller sends; SetSampleRate changes it.
  int sampleRate = 44100;
  Duration connectTimeout = std::chrono::seconds(10);
  // Between the utterance's end and the service's flushed final text.
  Duration finalTimeout = std::chrono::seconds(5);
  // For one message the service does not take (it stopped reading).
  Duration writeTimeout = std::chrono::seconds(5);
  // Quiet time after which a keep-alive goes out, read on `clock`. Services close idle connections after
  // about ten seconds.
  Duration keepAliveInterval = std::chrono::seconds(4);
  // Results are small JSON texts; anything near this size is not one.
  size_t readLimitBytes = 1024 * 1024;
  // Paces keep-alives; null: the system clock.
  std::shared_ptr<const platform::Clock> clock;
  // The service's model; empty means the adapter's default.
  std::string model;
};

class LiveSTT : public orchestrator::StreamingSTTProvider,
                public orchestrator::StreamingSTTFailureReporter,
                public SampleRateSetter {
 public:
  using Bytes = orchestrator::Bytes;
  using Language = orchestrator::Language;
  using AudioQueue = platform::Channel<Bytes>;

  // The queue holds this many chunks (seconds of audio at the stream's chunk sizes) while the connection
  // is being dialled; a chunk offered to a full queue is the caller's to drop.
  static constexpr size_t kQueueChunks = 1024;

  ~LiveSTT() override;

  platform::Result<std::shared_ptr<AudioQueue>> StreamTranscribe(const platform::ContextPtr& ctx, const Language& lang,
                                                                 TranscriptCallback onTranscript) override;
  platform::Result<std::shared_ptr<AudioQueue>> StreamTranscribeReporting(const platform::ContextPtr& ctx,
                                                                          const Language& lang,
                                                                          TranscriptCallback onTranscript,
                                                                          FailureCallback onFailure) override;
  // A whole recording through the live connection: streamed at once, then finalised. Blocks the caller.
  platform::Result<std::string> Transcribe(const platform::ContextPtr& ctx, const Bytes& audio,
                                           const Language& lang) override;
  // Applies to utterances started afterwards.
  void SetSampleRate(int hz) override;

 protected:
  using Reply = LiveReply;

  // `service` names the service in error texts ("deepgram"); `apiKey` is masked in every error text.
  LiveSTT(std::string service, std::string apiKey, LiveSTTSettings settings, std::string defaultBaseURL);

  // The connection URL for one utterance, from the base ("wss://host[:port]", no trailing slash).
  virtual std::string URL(const std::string& base, const Language& lang, int sampleRate) const = 0;
  virtual platform::WebSocketHeaders Headers() const = 0;
  // Sent after keepAliveInterval without audio; empty: the service needs none.
  virtual std::string KeepAliveMessage() const = 0;
  // Sent once the utterance is over; the service answers with its last results, then a kFlushed reply
  // or a normal close.
  virtual std::string EndMessage() const = 0;
  // Reads one text message; an error when it does not parse.
  virtual platform::Result<Reply> Read(std::string_view message) const = 0;

  // Cancels every session and joins its threads. Sessions call the protocol functions above, so an
  // adapter's own destructor calls this before its part of the object is gone. Idempotent.
  void Stop();

  const std::string& apiKey() const { return apiKey_; }

 private:
  struct Session;
  void run(const std::shared_ptr<Session>& s);
  void read(const std::shared_ptr<Session>& s);
  platform::Error serve(const std::shared_ptr<Session>& s);

  const std::string service_;
  const std::string apiKey_;
  const LiveSTTSettings settings_;
  const std::string base_;  // ws or wss, host and port
  std::shared_ptr<const platform::Clock> clock_;
  std::atomic<int> sampleRate_;
  platform::WebSocketClient client_;
  // Cancelled by the destructor, before the tasks are joined: ends every session's waits.
  platform::ContextPtr life_;
  platform::CancelFunc endLife_;
  platform::TaskGroup sessions_;
};

}  // namespace providers::stt
