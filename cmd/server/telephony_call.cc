// Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model, and GCC warns about it
// under -fsanitize=thread (at the header that defines it, hence before every include).
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "cmd/server/telephony_call.h"

#include <boost/asio/post.hpp>
#include <cstring>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "cmd/server/server.h"
#include "pkg/audio/mulaw.h"

#include <nlohmann/json.hpp>

namespace voiceserver {

namespace {

// 10 ms at the stream's rate, as a browser's conversation writes.
constexpr size_t kCallChunkBytes = 2 * kStreamSampleRate / 100;
// Caller audio messages waiting for the ingest task: Twilio sends one per 20 ms, so this is minutes.
constexpr size_t kCallIngestQueueMessages = 8192;
// Caller audio (PCM at 8 kHz) the ingest task may have waiting before the socket is not read until it has
// taken half.
constexpr auto kCallIngestBacklog = std::chrono::seconds(2);
// Marks out at once; beyond it the audio goes without one (its mark would only tell of audio long gone).
constexpr size_t kCallMaxMarks = 20000;
constexpr auto kCallCloseBound = std::chrono::seconds(3);

std::string telephonyCallID(uint64_t id) {
  thread_local uint64_t state = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                                reinterpret_cast<uintptr_t>(&state);
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  char buf[48];
  std::snprintf(buf, sizeof buf, "call-%llu-%08llx", static_cast<unsigned long long>(id),
                static_cast<unsigned long long>(state & 0xffffffffu));
  return buf;
}

}  // namespace

TelephonyCall::TelephonyCall(ServerShared& shared, uint64_t id, beast::tcp_stream stream)
    : shared_(shared),
      id_(id),
      sessionID_(telephonyCallID(id)),
      ws_(std::move(stream)),
      ticker_(ws_.get_executor()),
      closeDeadline_(ws_.get_executor()),
      clock_(shared.settings.clock),
      upgraded_(clock_->Now()) {
  shared_.metrics.WaitingForStart(1);
}

TelephonyCall::~TelephonyCall() {
  if (waiting_) shared_.metrics.WaitingForStart(-1);
  shared_.log->Info(sessionID_, started_ ? "call ended" : "call ended before start");
  stream_.reset();
  ingestQueue_.reset();
  {
    platform::MutexLock lock(shared_.mu);
    shared_.live.erase(id_);
    if (placeReleased_) shared_.closing--;
    shared_.ended.notify_all();
  }
#if defined(__GLIBC__)
  if (started_) malloc_trim(0);
#endif
}

void TelephonyCall::Run(http::request<http::string_body> req) {
  beast::get_lowest_layer(ws_).expires_never();
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(10),
                                                                             shared_.settings.startTimeout);
  timeouts.idle_timeout = websocket::stream_base::none();  // the ticker applies the idle limit
  timeouts.keep_alive_pings = false;
  ws_.set_option(timeouts);
  ws_.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "voice-server"); }));
  ws_.read_message_max(shared_.settings.maxMessageBytes);
  ws_.text(true);
  ws_.async_accept(req, beast::bind_front_handler(&TelephonyCall::onAccept, shared_from_this()));
}

void TelephonyCall::CloseForShutdown() {
  net::post(ws_.get_executor(),
            [self = shared_from_this()] { self->finish(websocket::close_code::going_away, "server shutting down"); });
}

void TelephonyCall::onAccept(beast::error_code ec) {
  if (ec) {
    closeDeadline_.cancel();
    return;
  }
  accepted_ = true;
  if (ending_) {
    startClose();
    return;
  }
  opened_ = lastMessage_ = clock_->Now();
  shared_.log->Info(sessionID_, "media stream connected");
  tick();
  readNext();
}

void TelephonyCall::readNext() {
  ws_.async_read(buffer_, beast::bind_front_handler(
                              [](std::shared_ptr<TelephonyCall> self, beast::error_code ec, size_t) { self->onRead(ec); },
                              shared_from_this()));
}

void TelephonyCall::onRead(beast::error_code ec) {
  if (ec) {
    // Twilio closed, vanished, or broke a frame rule (Beast has then answered with the close status, e.g.
    // 1009 for a message over the size limit); or this side closed the socket.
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
  std::string text = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  if (ending_) {
    readNext();
    return;
  }
  if (binary) {
    fail("binary messages are not part of the media stream protocol");
  } else if (!onMessage(text)) {
    return;  // reading resumes once the ingest task has caught up
  }
  readNext();
}

void TelephonyCall::fail(const std::string& reason) {
  shared_.metrics.Error("protocol");
  finish(websocket::close_code::policy_error, reason);
}

bool TelephonyCall::onMessage(const std::string& text) {
  auto m = ParseTwilioMessage(text);
  if (!m.ok()) {
    fail(m.error().Message());
    return true;
  }
  using Kind = TwilioMessage::Kind;
  if (!started_) {
    if (m->kind == Kind::kConnected && !connected_) {
      connected_ = true;
    } else if (m->kind == Kind::kStart && connected_) {
      onStart(*m);
    } else {
      fail("the stream must open with \"connected\" and then \"start\"");
    }
    return true;
  }
  // After "start" every message names the call's stream.
  if (m->kind != Kind::kOther && m->streamSid != streamSid_) {
    fail("a message for another stream");
    return true;
  }
  switch (m->kind) {
    case Kind::kMedia:
      return onMedia(*m);
    case Kind::kMark:
      onMark(m->markName);
      return true;
    case Kind::kDtmf:
      stream_->NotifyDTMF(m->digit);
      return true;
    case Kind::kStop:
      finish(websocket::close_code::normal, "call ended");
      return true;
    case Kind::kConnected:
    case Kind::kStart:
      fail("\"" + m->event + "\" may come only once, at the start");
      return true;
    case Kind::kOther:
      return true;  // an event this server has no use for
  }
  return true;
}

void TelephonyCall::onStart(const TwilioMessage& m) {
  // Configured as a browser's conversation: the server's language and first speaker, or those the
  // stream's custom parameters name (<Parameter name="language" .../> in the TwiML), checked as a
  // browser's "start" is.
  nlohmann::json startJSON = {{"type", "start"}, {"sampleRate", kTelephonySampleRate}};
  for (const char* key : {"language", "firstSpeaker"}) {
    if (auto it = m.customParameters.find(key); it != m.customParameters.end()) startJSON[key] = it->second;
  }
  auto request = ParseStart(startJSON.dump());
  if (!request.ok()) {
    fail(request.error().Message());
    return;
  }
  auto up = audio::Resampler::New(kTelephonySampleRate, kStreamSampleRate);
  auto down = audio::Resampler::New(kStreamSampleRate, kTelephonySampleRate);
  if (!up.ok() || !down.ok()) {
    finish(websocket::close_code::internal_error, "no resampler");
    return;
  }
  upsampler_ = std::move(up).value();
  downsampler_ = std::move(down).value();
  streamSid_ = m.streamSid;
  started_ = true;
  waiting_ = false;
  shared_.metrics.WaitingForStart(-1);
  pacer_.emplace(kTelephonySampleRate, shared_.settings.audioAhead, clock_->Now());
  maxQueuedBytes_ = static_cast<size_t>(2 * kTelephonySampleRate) * static_cast<size_t>(kCallIngestBacklog.count());

  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  ctx_ = ctx;
  cancel_ = cancel;
  ingestQueue_ = std::make_shared<platform::Channel<orchestrator::Bytes>>(kCallIngestQueueMessages);
  ConversationParts parts = shared_.backend->NewConversation(
      *request, sessionID_, std::make_shared<ConversationLogger>(*shared_.log, sessionID_));
  stream_ = orchestrator::NewManagedStream(ctx_, parts.orch, parts.session, clock_);
  stream_->SetEchoSampleRates(kStreamSampleRate, kStreamSampleRate);
  shared_.metrics.Opened();
  counted_ = true;
  // The call's ids are Twilio's, not the caller's number: they may be logged.
  shared_.log->Info(sessionID_, "call started: stream " + streamSid_ + ", call " + m.callSid + ", language " +
                                    parts.orch->config().Language.str() + ", first speaker " +
                                    parts.orch->config().FirstSpeaker.str());
  auto self = shared_from_this();
  shared_.tasks.Go([self] { self->pump(); });
  shared_.tasks.Go([self] { self->ingest(); });
}

bool TelephonyCall::onMedia(const TwilioMessage& m) {
  // A bidirectional stream carries the caller's track only; anything else is not the caller.
  if (!m.track.empty() && m.track != "inbound") return true;
  if (m.audio.empty()) return true;
  const size_t samples = m.audio.size();
  if (!pacer_->Admit(2 * samples, clock_->Now())) {
    fail("audio arrives faster than real time");
    return true;
  }
  std::vector<int16_t> pcm = audio::MulawDecode(reinterpret_cast<const uint8_t*>(m.audio.data()), samples);
  orchestrator::Bytes chunk = audio::SamplesToBytes(pcm.data(), pcm.size());
  const size_t size = chunk.size();
  const size_t queued = queuedBytes_.fetch_add(size) + size;
  if (!ingestQueue_->TrySend(std::move(chunk))) {
    queuedBytes_.fetch_sub(size);
    fail("audio arrives faster than real time");
    return true;
  }
  if (queued < maxQueuedBytes_) return true;
  readPaused_.store(true);
  return queuedBytes_.load() <= maxQueuedBytes_ / 2 && readPaused_.exchange(false);
}

void TelephonyCall::onMark(const std::string& name) {
  bool heard = false;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(marksMu_);
    for (const auto& pm : marks_) {
      if (pm.name == name) {
        found = true;
        break;
      }
    }
    // Twilio returns marks in the order they were sent: the audio before this one has been played too (or
    // was dropped by a "clear").
    while (found && !marks_.empty()) {
      PendingMark pm = std::move(marks_.front());
      marks_.pop_front();
      heard = heard || (!pm.cleared && pm.bytes > 0);
      if (pm.name == name) break;
    }
  }
  // A name not sent (or already answered), or only unheard audio, changes nothing.
  if (!heard) return;
  // The playback the latency figures count. The echo check is not told what was played: a telephone line
  // returns no echo of the agent (the network cancels its own), and with the agent's voice as its reference
  // the check took the caller's words over it for echo, so a barge-in went unheard (the rehearsal's
  // phone-line run: the agent talked on for seconds).
  stream_->NotifyAudioPlayed();
}

void TelephonyCall::send(std::string payload) {
  if (ending_) return;
  backlogBytes_ += payload.size();
  out_.push_back(std::move(payload));
  if (backlogBytes_ > shared_.settings.maxSendBacklogBytes) {
    shared_.metrics.SlowClientDropped();
    drop();
    return;
  }
  if (!writing_) writeNext();
}

void TelephonyCall::writeNext() {
  writing_ = true;
  writeStarted_ = clock_->Now();
  ws_.async_write(net::buffer(out_.front()),
                  beast::bind_front_handler(
                      [](std::shared_ptr<TelephonyCall> self, beast::error_code ec, size_t) { self->onWrite(ec); },
                      shared_from_this()));
}

void TelephonyCall::onWrite(beast::error_code ec) {
  writing_ = false;
  backlogBytes_ -= out_.front().size();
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

void TelephonyCall::startClose() {
  if (closeStarted_) return;
  closeStarted_ = true;
  ws_.async_close(closeReason_, [self = shared_from_this()](beast::error_code) {});
}

void TelephonyCall::tick() {
  if (ending_) return;
  const platform::TimePoint now = clock_->Now();
  const ServerSettings& s = shared_.settings;
  if (!started_ && now.Sub(upgraded_) >= s.startTimeout) {
    fail("no start message in time");
    return;
  }
  if (now.Sub(lastMessage_) > s.idle) {
    finish(websocket::close_code::normal, "idle");
    return;
  }
  if (started_ && stream_->IsUserSpeaking()) {
    if (speakingSince_.IsZero()) speakingSince_ = now;
    if (now.Sub(speakingSince_) > s.maxUtterance) {
      fail("speech without a pause for too long");
      return;
    }
  } else {
    speakingSince_ = {};
  }
  if (now.Sub(opened_) > s.maxConversation) {
    finish(websocket::close_code::normal, "conversation time limit");
    return;
  }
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

void TelephonyCall::finish(websocket::close_code code, const std::string& reason) {
  if (ending_) return;
  ending_ = true;
  releasePlace();
  shared_.log->Info(sessionID_, "closing: " + std::to_string(static_cast<int>(code)) + " " + reason);
  stopTasks();
  ticker_.cancel();
  closeReason_ = websocket::close_reason(code, reason.substr(0, 120));
  while (out_.size() > (writing_ ? 1u : 0u)) {
    backlogBytes_ -= out_.back().size();
    out_.pop_back();
  }
  closeDeadline_.expires_after(kCallCloseBound);
  closeDeadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->drop();
  });
  if (accepted_ && !writing_) startClose();
  if (readPaused_.exchange(false)) readNext();
}

void TelephonyCall::drop() {
  if (!ending_) shared_.log->Info(sessionID_, "dropped: the provider does not take what it is sent");
  ending_ = true;
  releasePlace();
  stopTasks();
  ticker_.cancel();
  closeDeadline_.cancel();
  beast::error_code ec;
  beast::get_lowest_layer(ws_).socket().close(ec);
}

void TelephonyCall::releasePlace() {
  if (placeReleased_) return;
  placeReleased_ = true;
  platform::MutexLock lock(shared_.mu);
  shared_.closing++;
}

void TelephonyCall::stopTasks() {
  if (cancel_) cancel_();
  if (ingestQueue_) ingestQueue_->Close();
}

// ---- tasks

void TelephonyCall::ingest() {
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
    for (; pending.size() - off >= kCallChunkBytes; off += kCallChunkBytes) {
      stream_->Write(pending.data() + off, kCallChunkBytes);
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(off));
  }
}

void TelephonyCall::pump() {
  auto events = stream_->Events();
  for (;;) {
    auto e = events->Recv(ctx_);
    if (!e.ok()) break;
    onEvent(*e);
  }
  stream_->Close();
  if (counted_) shared_.metrics.Closed();
}

void TelephonyCall::postText(std::string text) {
  net::post(ws_.get_executor(),
            [self = shared_from_this(), text = std::move(text)]() mutable { self->send(std::move(text)); });
}

void TelephonyCall::clearPlayback() {
  holding_ = false;
  held_.clear();
  bool any = false;
  {
    std::lock_guard<std::mutex> lock(marksMu_);
    for (auto& pm : marks_) {
      any = any || !pm.cleared;
      pm.cleared = true;
      pm.mulaw.clear();
    }
  }
  downsampler_->Reset();
  // Nothing of the agent's is queued at the provider: nothing to clear.
  if (any) postText(TwilioClearMessage(streamSid_));
}

void TelephonyCall::holdPlayback() {
  if (holding_) return;
  holding_ = true;
  {
    std::lock_guard<std::mutex> lock(marksMu_);
    for (auto& pm : marks_) {
      if (pm.cleared) continue;
      pm.cleared = true;
      held_.push_back(HeldPiece{std::move(pm.mulaw), pm.bytes});
    }
  }
  // Some of it may have played while the "clear" travelled: a resumed agent repeats at most that much.
  if (!held_.empty()) postText(TwilioClearMessage(streamSid_));
}

void TelephonyCall::releaseHeld() {
  if (!holding_) return;
  holding_ = false;
  std::deque<HeldPiece> pieces = std::move(held_);
  held_.clear();
  for (auto& p : pieces) sendPiece(std::move(p.mulaw), p.bytes);
}

void TelephonyCall::sendPiece(std::string mulaw, size_t bytes) {
  std::string media = TwilioMediaMessage(streamSid_, mulaw);
  // The mark names this piece of speech: the reply it belongs to (counted from 1 by the replies' starts)
  // and the piece's number in the call.
  std::string name = "reply" + std::to_string(reply_) + "-" + std::to_string(nextMark_++);
  bool marked = false;
  {
    std::lock_guard<std::mutex> lock(marksMu_);
    if (marks_.size() < kCallMaxMarks) {
      PendingMark pm;
      pm.name = name;
      pm.bytes = bytes;
      pm.mulaw = std::move(mulaw);
      marks_.push_back(std::move(pm));
      marked = true;
    }
  }
  net::post(ws_.get_executor(), [self = shared_from_this(), media = std::move(media),
                                 mark = marked ? TwilioMarkMessage(streamSid_, name) : std::string()]() mutable {
    self->send(std::move(media));
    if (!mark.empty()) self->send(std::move(mark));
  });
}

void TelephonyCall::onEvent(const orchestrator::OrchestratorEvent& e) {
  namespace ev = orchestrator;
  if (e.Type == ev::EventAudioChunk) {
    const ev::Bytes* audio = e.Audio();
    if (audio == nullptr || e.Generation < generation_.load()) return;
    std::vector<uint8_t> pcm = downsampler_->ProcessBytes(*audio);
    if (pcm.size() >= 2) {
      std::string mulaw = audio::MulawEncode(reinterpret_cast<const int16_t*>(pcm.data()), pcm.size() / 2);
      if (holding_) {
        if (held_.size() < kCallMaxMarks) held_.push_back(HeldPiece{std::move(mulaw), audio->size()});
        return;
      }
      sendPiece(std::move(mulaw), audio->size());
    }
    if (!latencyReported_) reportLatency();
    return;
  }
  if (e.Type == ev::EventUserSpeaking) holdPlayback();
  if (e.Type == ev::EventBotResumed || e.Type == ev::EventTurnIncomplete || e.Type == ev::EventBotSpeaking) {
    releaseHeld();
  }
  if (e.Type == ev::EventInterrupted || e.Type == ev::EventTranscriptFinal) {
    // The caller's line drops what it has queued on both, as a browser's player does (a reply that finished
    // synthesizing before the barge-in could cut it may still be queued when the new turn is accepted).
    if (e.Type == ev::EventInterrupted) generation_.store(std::max(generation_.load(), e.Generation));
    clearPlayback();
    if (e.Type == ev::EventTranscriptFinal) latencyReported_ = false;
  }
  if (e.Type == ev::EventError) {
    const std::string* text = e.Text();
    const std::string clientText = ClientErrorText(text != nullptr ? *text : "", shared_.secrets);
    shared_.metrics.Error(ErrorStage(clientText));
    shared_.log->Info(sessionID_, "ERROR " + clientText);
    return;
  }
  if (e.Type == ev::EventDTMF) {
    const std::string* key = e.Text();
    shared_.log->Info(sessionID_, "DTMF " + (key != nullptr ? *key : std::string()));
    return;
  }
  if (e.Type != ev::EventTranscriptPartial) {
    std::string line = e.Type.str();
    if (e.Generation != 0) line += " generation " + std::to_string(e.Generation);
    if (const auto* call = e.ToolCall()) line += " " + call->Name;
    shared_.log->Info(sessionID_, line);
  }
  if (e.Type == ev::EventBotSpeaking) {
    reply_++;
    if (!latencyReported_) reportLatency();
  }
}

void TelephonyCall::reportLatency() {
  const orchestrator::LatencyBreakdown b = stream_->GetLatencyBreakdown();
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
}

}  // namespace voiceserver
