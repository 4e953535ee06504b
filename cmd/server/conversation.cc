// Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model, and GCC warns about it
// under -fsanitize=thread (at the header that defines it, hence before every include).
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "cmd/server/conversation.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cmd/server/protocol.h"
#include "cmd/server/server.h"
#include "pkg/platform/json.h"

namespace voiceserver {

namespace {

// 10 ms at the stream's rate: the period the voice agent writes, which the detector is tuned for.
constexpr size_t kChunkBytes = 2 * kStreamSampleRate / 100;
// Client audio messages waiting for the ingest task. Pacing bounds their bytes (below); this only bounds the
// count, for a client that sends its margin in tiny messages.
constexpr size_t kIngestQueueMessages = 8192;
// Client audio the ingest task may have waiting (at the client's rate) before the socket is no longer read
// until it has taken half: a stream that falls behind real time (a loaded machine) slows its client down
// through the network's flow control instead of piling audio up here.
constexpr auto kIngestBacklog = std::chrono::seconds(2);
// The most agent audio kept for the echo check while waiting for playback reports (three minutes).
constexpr size_t kMaxUnplayedBytes = 180 * 2 * kStreamSampleRate;
// How long a closing handshake may take before the socket is simply closed.
constexpr auto kCloseBound = std::chrono::seconds(3);

std::string hexID(uint64_t id) {
  thread_local uint64_t state = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                reinterpret_cast<uintptr_t>(&state);
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  char buf[48];
  std::snprintf(buf, sizeof buf, "conv-%llu-%08llx", static_cast<unsigned long long>(id),
                static_cast<unsigned long long>(state & 0xffffffffu));
  return buf;
}

}  // namespace

Conversation::Conversation(ServerShared& shared, uint64_t id, beast::tcp_stream stream)
    : shared_(shared),
      id_(id),
      sessionID_(hexID(id)),
      ws_(std::move(stream)),
      ticker_(ws_.get_executor()),
      closeDeadline_(ws_.get_executor()),
      clock_(shared.settings.clock),
      upgraded_(clock_->Now()) {
  shared_.metrics.WaitingForStart(1);
}

Conversation::~Conversation() {
  if (waiting_) shared_.metrics.WaitingForStart(-1);
  shared_.log->Info(sessionID_, started_ ? "ended" : "ended before start");
  // The stream's buffers go now rather than with the members, so that the heap can be given back below.
  stream_.reset();
  ingestQueue_.reset();
  {
    platform::MutexLock lock(shared_.mu);
    shared_.live.erase(id_);
    if (placeReleased_) shared_.closing--;
    shared_.ended.notify_all();
  }
#if defined(__GLIBC__)
  // A conversation's audio is many small blocks; without this the allocator keeps the pages of a finished
  // conversation for the process's life.
  if (started_) malloc_trim(0);
#endif
}

void Conversation::Run(http::request<http::string_body> req) {
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts{};
  // The handshake is part of the time a connection has to start.
  timeouts.handshake_timeout = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(10),
                                                                             shared_.settings.startTimeout);
  timeouts.idle_timeout = websocket::stream_base::none();  // the ticker applies the idle limit
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "voice-server"); }));
  ws_.read_message_max(shared_.settings.maxMessageBytes);
  ws_.async_accept(req, beast::bind_front_handler(&Conversation::onAccept, shared_from_this()));
}

void Conversation::CloseForShutdown() {
  net::post(ws_.get_executor(),
            [self = shared_from_this()] { self->finish(websocket::close_code::going_away, "server shutting down"); });
}

void Conversation::onAccept(beast::error_code ec) {
  if (ec) {
    closeDeadline_.cancel();
    return;  // the socket goes with the last reference
  }
  accepted_ = true;
  if (ending_) {
    // Closed (e.g. by a shutdown) while the handshake was under way: the close could not start before the
    // handshake's own write had finished.
    startClose();
    return;
  }
  opened_ = lastMessage_ = clock_->Now();
  shared_.log->Info(sessionID_, "connected");
  tick();
  readNext();
}

void Conversation::readNext() {
  ws_.async_read(buffer_, beast::bind_front_handler(
                              [](std::shared_ptr<Conversation> self, beast::error_code ec, size_t) { self->onRead(ec); },
                              shared_from_this()));
}

void Conversation::onRead(beast::error_code ec) {
  if (ec) {
    // The client closed, vanished, or broke a frame rule (Beast has then answered with the close status,
    // e.g. 1009 for a message over the size limit); or this side closed the socket.
    if (ec == websocket::error::message_too_big) shared_.metrics.Error("protocol");
    ending_ = true;
    releasePlace();
    stopTasks();
    ticker_.cancel();
    closeDeadline_.cancel();
    return;
  }
  lastMessage_ = clock_->Now();
  const bool binary = ws_.got_binary();
  if (ending_) {
    buffer_.consume(buffer_.size());
    readNext();
    return;
  }
  if (!started_) {
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    if (binary) {
      shared_.metrics.Error("protocol");
      finish(websocket::close_code::policy_error, "the first message must be {\"type\":\"start\"}");
    } else {
      onStart(text);
    }
  } else if (binary) {
    if (!onAudio()) return;  // reading resumes once the ingest task has caught up
  } else {
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    onPlayed(text);
  }
  readNext();
}

bool Conversation::onAudio() {
  const auto data = buffer_.data();
  orchestrator::Bytes chunk(static_cast<const uint8_t*>(data.data()),
                            static_cast<const uint8_t*>(data.data()) + data.size());
  buffer_.consume(buffer_.size());
  if (chunk.empty()) return true;
  // Real time since "start" plus the margin is all the audio a client may have sent by now, whatever the
  // pattern (one burst, or steadily a little fast): more is either a client that is not a microphone or
  // one whose audio would only pile up here.
  const size_t size = chunk.size();
  if (!pacer_->Admit(size, clock_->Now())) {
    shared_.metrics.Error("protocol");
    finish(websocket::close_code::policy_error, "audio arrives faster than real time");
    return true;
  }
  const size_t queued = queuedBytes_.fetch_add(size) + size;
  if (!ingestQueue_->TrySend(std::move(chunk))) {
    // Thousands of tiny messages: not a microphone's frames.
    queuedBytes_.fetch_sub(size);
    shared_.metrics.Error("protocol");
    finish(websocket::close_code::policy_error, "audio arrives faster than real time");
    return true;
  }
  if (queued < maxQueuedBytes_) return true;
  // Whichever of this and the ingest task sees both the pause and the drained queue resumes reading.
  readPaused_.store(true);
  return queuedBytes_.load() <= maxQueuedBytes_ / 2 && readPaused_.exchange(false);
}

void Conversation::onStart(const std::string& text) {
  auto start = ParseStart(text);
  if (!start.ok()) {
    shared_.metrics.Error("protocol");
    finish(websocket::close_code::policy_error, start.error().Message());
    return;
  }
  auto up = audio::Resampler::New(start->sampleRate, kStreamSampleRate);
  auto down = audio::Resampler::New(kStreamSampleRate, start->sampleRate);
  if (!up.ok() || !down.ok()) {
    finish(websocket::close_code::policy_error, (up.ok() ? down.error() : up.error()).Message());
    return;
  }
  upsampler_ = std::move(up).value();
  downsampler_ = std::move(down).value();
  clientRate_ = start->sampleRate;
  started_ = true;
  waiting_ = false;
  shared_.metrics.WaitingForStart(-1);
  pacer_.emplace(clientRate_, shared_.settings.audioAhead, clock_->Now());
  maxQueuedBytes_ = static_cast<size_t>(2 * clientRate_) * static_cast<size_t>(kIngestBacklog.count());

  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  ingestQueue_ = std::make_shared<platform::Channel<orchestrator::Bytes>>(kIngestQueueMessages);
  ConversationParts parts = shared_.backend->NewConversation(
      *start, sessionID_, std::make_shared<ConversationLogger>(*shared_.log, sessionID_));
  stream_ = orchestrator::NewManagedStream(ctx_, parts.orch, parts.session, clock_);
  stream_->SetEchoSampleRates(kStreamSampleRate, kStreamSampleRate);
  shared_.metrics.Opened();
  counted_ = true;

  nlohmann::ordered_json ready = nlohmann::ordered_json::object();
  ready["type"] = "started";
  ready["session_id"] = sessionID_;
  ready["sampleRate"] = clientRate_;
  ready["language"] = parts.orch->config().Language.str();
  ready["firstSpeaker"] = parts.orch->config().FirstSpeaker.str();
  send(false, platform::EncodeJSON(ready));
  shared_.log->Info(sessionID_, "started: " + std::to_string(clientRate_) + " Hz, language " +
                                    parts.orch->config().Language.str() + ", first speaker " +
                                    parts.orch->config().FirstSpeaker.str());

  auto self = shared_from_this();
  shared_.tasks.Go([self] { self->pump(); });
  shared_.tasks.Go([self] { self->ingest(); });
}

void Conversation::onPlayed(const std::string& text) {
  auto report = ParsePlayed(text);
  if (!report.ok()) {
    shared_.metrics.Error("protocol");
    finish(websocket::close_code::policy_error, report.error().Message());
    return;
  }
  // Counts at the client's rate become samples at the stream's; the fractions carry over to the next report.
  const double ratio = static_cast<double>(kStreamSampleRate) / clientRate_;
  audioCarry_ += report->audio * ratio;
  silenceCarry_ += report->silence * ratio;
  const size_t audio = static_cast<size_t>(audioCarry_), silence = static_cast<size_t>(silenceCarry_);
  audioCarry_ -= static_cast<double>(audio);
  silenceCarry_ -= static_cast<double>(silence);

  orchestrator::Bytes played;
  played.reserve(2 * (audio + silence));
  if (audio > 0) {
    platform::MutexLock lock(playedMu_);
    // A report about audio of an earlier generation describes audio already thrown away here.
    if (report->generation >= generation_.load()) {
      const size_t n = std::min(unplayed_.size(), 2 * audio);
      played.insert(played.end(), unplayed_.begin(), unplayed_.begin() + static_cast<std::ptrdiff_t>(n));
      unplayed_.erase(unplayed_.begin(), unplayed_.begin() + static_cast<std::ptrdiff_t>(n));
    }
  }
  const bool playedAudio = !played.empty();
  played.resize(played.size() + 2 * silence, 0);
  if (!played.empty()) stream_->RecordPlayedOutput(played);
  if (playedAudio) stream_->NotifyAudioPlayed();
}

void Conversation::send(bool binary, std::string payload) {
  if (ending_) return;
  backlogBytes_ += payload.size();
  out_.push_back({binary, std::move(payload)});
  if (backlogBytes_ > shared_.settings.maxSendBacklogBytes) {
    // The client does not take what it is sent as fast as it comes: it would only hear the agent later
    // and later, and its queue would hold memory every other conversation needs.
    shared_.metrics.SlowClientDropped();
    drop();
    return;
  }
  if (!writing_) writeNext();
}

void Conversation::writeNext() {
  writing_ = true;
  writeStarted_ = clock_->Now();
  ws_.binary(out_.front().binary);
  ws_.async_write(net::buffer(out_.front().payload),
                  beast::bind_front_handler(
                      [](std::shared_ptr<Conversation> self, beast::error_code ec, size_t) { self->onWrite(ec); },
                      shared_from_this()));
}

void Conversation::onWrite(beast::error_code ec) {
  writing_ = false;
  backlogBytes_ -= out_.front().payload.size();
  out_.pop_front();
  if (ec) {
    drop();
    return;
  }
  if (ending_) {
    startClose();
    return;
  }
  if (!out_.empty()) writeNext();
}

void Conversation::startClose() {
  if (closeStarted_) return;
  closeStarted_ = true;
  ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code) {
    // The read in progress completes once the client's close frame arrives; it ends the conversation.
  });
}

void Conversation::tick() {
  if (ending_) return;
  const platform::TimePoint now = clock_->Now();
  const ServerSettings& s = shared_.settings;
  // Counted from the upgrade: a connection holds a place among the conversations from then on.
  if (!started_ && now.Sub(upgraded_) >= s.startTimeout) {
    shared_.metrics.Error("protocol");
    finish(websocket::close_code::policy_error, "no start message in time");
    return;
  }
  if (now.Sub(lastMessage_) > s.idle) {
    finish(websocket::close_code::normal, "idle");
    return;
  }
  if (started_ && stream_->IsUserSpeaking()) {
    if (speakingSince_.IsZero()) speakingSince_ = now;
    if (now.Sub(speakingSince_) > s.maxUtterance) {
      shared_.metrics.Error("protocol");
      finish(websocket::close_code::policy_error, "speech without a pause for too long");
      return;
    }
  } else {
    speakingSince_ = {};
  }
  if (now.Sub(opened_) > s.maxConversation) {
    finish(websocket::close_code::normal, "conversation time limit");
    return;
  }
  // A write that makes no progress for this long: the client has stopped reading (or vanished) while its
  // queue is still under the backlog limit.
  if (writing_ && now.Sub(writeStarted_) > std::max<platform::Duration>(s.idle, std::chrono::seconds(10))) {
    shared_.metrics.SlowClientDropped();
    drop();
    return;
  }
  ticker_.expires_after(std::chrono::milliseconds(250));
  ticker_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->tick();
  });
}

void Conversation::finish(websocket::close_code code, const std::string& reason) {
  if (ending_) return;
  ending_ = true;
  releasePlace();
  shared_.log->Info(sessionID_, "closing: " + std::to_string(static_cast<int>(code)) + " " + reason);
  stopTasks();
  ticker_.cancel();
  // A close reason is at most 123 bytes on the wire.
  closeReason_ = websocket::close_reason(code, reason.substr(0, 120));
  // Queued audio and events are not worth delaying the close for; the write in progress completes first.
  while (out_.size() > (writing_ ? 1u : 0u)) {
    backlogBytes_ -= out_.back().payload.size();
    out_.pop_back();
  }
  closeDeadline_.expires_after(kCloseBound);
  closeDeadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->drop();
  });
  // Two writes may not be under way at once: the close frame waits for the write in progress, or for the
  // handshake's answer (onAccept starts it then).
  if (accepted_ && !writing_) startClose();
  // The client's answer to the close frame comes by a read.
  if (readPaused_.exchange(false)) readNext();
}

void Conversation::drop() {
  if (!ending_) shared_.log->Info(sessionID_, "dropped: the client does not take what it is sent");
  ending_ = true;
  releasePlace();
  stopTasks();
  ticker_.cancel();
  closeDeadline_.cancel();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

void Conversation::releasePlace() {
  if (placeReleased_) return;
  placeReleased_ = true;
  platform::MutexLock lock(shared_.mu);
  shared_.closing++;
}

void Conversation::stopTasks() {
  if (cancel_) cancel_();
  if (ingestQueue_) ingestQueue_->Close();
}

// ---- tasks

void Conversation::ingest() {
  orchestrator::Bytes pending;
  for (;;) {
    auto chunk = ingestQueue_->Recv(ctx_);
    if (!chunk.ok()) break;
    if (queuedBytes_.fetch_sub(chunk->size()) - chunk->size() <= maxQueuedBytes_ / 2 && readPaused_.load() &&
        readPaused_.exchange(false)) {
      net::post(ws_.get_executor(), [self = shared_from_this()] { self->readNext(); });
    }
    std::vector<uint8_t> pcm = upsampler_->ProcessBytes(*chunk);
    pending.insert(pending.end(), pcm.begin(), pcm.end());
    size_t off = 0;
    for (; pending.size() - off >= kChunkBytes; off += kChunkBytes) stream_->Write(pending.data() + off, kChunkBytes);
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(off));
  }
}

void Conversation::pump() {
  auto events = stream_->Events();
  for (;;) {
    auto e = events->Recv(ctx_);
    if (!e.ok()) break;
    onEvent(*e);
  }
  // Ending cancelled ctx_, which is the stream's parent: Close now only waits for its tasks to finish.
  stream_->Close();
  if (counted_) shared_.metrics.Closed();
}

void Conversation::postText(std::string text) {
  net::post(ws_.get_executor(),
            [self = shared_from_this(), text = std::move(text)]() mutable { self->send(false, std::move(text)); });
}

void Conversation::onEvent(const orchestrator::OrchestratorEvent& e) {
  namespace ev = orchestrator;
  if (e.Type == ev::EventAudioChunk) {
    const ev::Bytes* audio = e.Audio();
    if (audio == nullptr || e.Generation < generation_.load()) return;
    {
      platform::MutexLock lock(playedMu_);
      if (unplayed_.size() + audio->size() <= kMaxUnplayedBytes) unplayed_.insert(unplayed_.end(), audio->begin(), audio->end());
    }
    std::vector<uint8_t> pcm = downsampler_->ProcessBytes(*audio);
    if (!pcm.empty()) {
      net::post(ws_.get_executor(), [self = shared_from_this(), pcm = std::move(pcm)]() mutable {
        self->send(true, std::string(reinterpret_cast<const char*>(pcm.data()), pcm.size()));
      });
    }
    if (!latencyReported_) reportLatency();
    return;
  }
  if (e.Type == ev::EventInterrupted || e.Type == ev::EventTranscriptFinal) {
    // The client throws its queued audio away on both (a reply that finished synthesizing before the
    // barge-in could cut it may still be queued when the new turn is accepted); so does the echo record.
    if (e.Type == ev::EventInterrupted) generation_.store(std::max(generation_.load(), e.Generation));
    {
      platform::MutexLock lock(playedMu_);
      unplayed_.clear();
    }
    downsampler_->Reset();
    if (e.Type == ev::EventTranscriptFinal) latencyReported_ = false;
  }
  if (e.Type == ev::EventError) {
    const std::string* text = e.Text();
    const std::string clientText = ClientErrorText(text != nullptr ? *text : "", shared_.secrets);
    shared_.metrics.Error(ErrorStage(clientText));
    shared_.log->Info(sessionID_, "ERROR " + clientText);
    ev::OrchestratorEvent told = e;
    told.Data = clientText;
    postText(platform::EncodeJSON(ev::ToJSON(told)));
    return;
  }
  logEvent(e);
  postText(platform::EncodeJSON(ev::ToJSON(e)));
  if (e.Type == ev::EventBotSpeaking && !latencyReported_) reportLatency();
}

void Conversation::logEvent(const orchestrator::OrchestratorEvent& e) {
  // What happened, never what was said: texts are the user's words or the agent's answer.
  std::string line = e.Type.str();
  if (e.Generation != 0) line += " generation " + std::to_string(e.Generation);
  if (const auto* call = e.ToolCall()) line += " " + call->Name;
  // Live transcription sends many of these a second.
  if (e.Type == orchestrator::EventTranscriptPartial) {
    shared_.log->Debug(sessionID_, line);
  } else {
    shared_.log->Info(sessionID_, line);
  }
}

void Conversation::reportLatency() {
  const orchestrator::LatencyBreakdown b = stream_->GetLatencyBreakdown();
  // Ready once this turn's first synthesized audio has arrived; until then the figures mix turns.
  if (b.UserToTTSFirstByte <= 0) return;
  latencyReported_ = true;
  const int64_t gap = stream_->GetLatency();
  Metrics& m = shared_.metrics;
  m.Turn();
  shared_.log->Info(sessionID_, "turn answered: response gap " + std::to_string(gap) + " ms");
  if (gap > 0) m.ResponseGap(gap / 1000.0);
  if (b.STT > 0) m.StageLatency("stt", b.STT / 1000.0);
  if (b.LLM > 0) m.StageLatency("llm", b.LLM / 1000.0);
  if (b.LLMToTTSFirstByte > 0) m.StageLatency("tts_first_audio", b.LLMToTTSFirstByte / 1000.0);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = "LATENCY";
  j["session_id"] = sessionID_;
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["response_gap_ms"] = gap;
  d["user_to_stt_ms"] = b.UserToSTT;
  d["stt_ms"] = b.STT;
  d["user_to_llm_ms"] = b.UserToLLM;
  d["llm_ms"] = b.LLM;
  d["user_to_tts_first_ms"] = b.UserToTTSFirstByte;
  d["llm_to_tts_first_ms"] = b.LLMToTTSFirstByte;
  j["data"] = d;
  postText(platform::EncodeJSON(j));
}

}  // namespace voiceserver
