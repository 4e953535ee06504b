#include "pkg/providers/stt/live_stt.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/platform/format.h"
#include "pkg/providers/common/redact.h"

namespace providers::stt {

using platform::ContextPtr;
using platform::Error;
using platform::NewError;
using platform::Result;
using platform::WrapPrefix;

namespace {

// How often the writer looks at the keep-alive clock and at the reader while no audio comes. Audio itself
// is sent the moment it is queued.
constexpr Duration kPoll = std::chrono::milliseconds(20);
// For the closing handshake once the final text is out; nobody waits on it.
constexpr Duration kCloseTimeout = std::chrono::seconds(1);
// A write that fails on a connection the service is closing usually fails first; its reader then gets the
// service's close status, which says much more than the write's "operation canceled".
constexpr Duration kCauseGrace = std::chrono::milliseconds(500);

std::string wsBase(const std::string& baseURL, const std::string& defaultBase) {
  std::string base = baseURL.empty() ? defaultBase : baseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.rfind("https://", 0) == 0) return "wss://" + base.substr(8);
  if (base.rfind("http://", 0) == 0) return "ws://" + base.substr(7);
  return base;
}

// Beast reports the peer's closing handshake with this text (see platform/websocket.cc).
bool isNormalClose(const Error& err) {
  return err.Message().rfind("websocket closed by peer (status 1000", 0) == 0;
}

// The bytes of 16-bit mono PCM at `hz` that last `d`: whole samples, rounded up when `up`, else down.
size_t pcmBytes(Duration d, int hz, bool up) {
  const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  const int64_t scaled = us * static_cast<int64_t>(hz);
  int64_t samples = scaled / 1000000;
  if (up && samples * 1000000 < scaled) ++samples;
  return static_cast<size_t>(std::max<int64_t>(samples, 0)) * 2;
}

std::string joinSegments(const std::vector<std::string>& segments, const std::string& current) {
  std::string out;
  for (const std::string& s : segments) {
    if (s.empty()) continue;
    if (!out.empty()) out += ' ';
    out += s;
  }
  if (!current.empty()) {
    if (!out.empty()) out += ' ';
    out += current;
  }
  return out;
}

}  // namespace

struct LiveSTT::Session {
  ContextPtr ctx;  // the caller's: cancelled when a new utterance starts
  ContextPtr io;   // child of ctx; cancelling it drops the connection
  platform::CancelFunc dropIO;
  std::shared_ptr<AudioQueue> queue;
  Language lang;
  int sampleRate = 0;
  TranscriptCallback onTranscript;
  FailureCallback onFailure;  // may be empty
  std::shared_ptr<platform::WebSocketConn> conn;  // set before the reader starts, then read-only

  std::mutex mu;
  std::condition_variable cv;
  bool endSent = false;     // guarded by mu
  bool readerDone = false;  // guarded by mu
  bool flushed = false;     // guarded by mu: the final text went out
  Error failure;            // guarded by mu: the reader's

  // Reader thread only.
  std::vector<std::string> segments;
  std::string current;
  std::string lastPartial;
};

LiveSTT::LiveSTT(std::string service, std::string apiKey, LiveSTTSettings settings, std::string defaultBaseURL)
    : service_(std::move(service)),
      apiKey_(std::move(apiKey)),
      settings_(std::move(settings)),
      base_(wsBase(settings_.baseURL, defaultBaseURL)),
      clock_(settings_.clock ? settings_.clock : platform::SystemClock()),
      sampleRate_(settings_.sampleRate),
      client_(platform::WebSocketClientOptions{settings_.caFile}) {
  std::tie(life_, endLife_) = platform::WithCancel(platform::Background());
}

LiveSTT::~LiveSTT() { Stop(); }

void LiveSTT::Stop() {
  endLife_();
  sessions_.Wait();
}

void LiveSTT::SetSampleRate(int hz) { sampleRate_.store(hz); }

Result<std::shared_ptr<LiveSTT::AudioQueue>> LiveSTT::StreamTranscribe(const ContextPtr& ctx, const Language& lang,
                                                                       TranscriptCallback onTranscript) {
  return StreamTranscribeReporting(ctx, lang, std::move(onTranscript), nullptr);
}

Result<std::shared_ptr<LiveSTT::AudioQueue>> LiveSTT::StreamTranscribeReporting(const ContextPtr& ctx,
                                                                                const Language& lang,
                                                                                TranscriptCallback onTranscript,
                                                                                FailureCallback onFailure) {
  if (!onTranscript) return NewError(service_ + ": a transcript callback is required");
  if (ctx->IsDone()) return ctx->Err();
  auto s = std::make_shared<Session>();
  s->ctx = ctx;
  std::tie(s->io, s->dropIO) = platform::WithCancel(ctx);
  s->queue = std::make_shared<AudioQueue>(kQueueChunks);
  s->lang = lang;
  s->sampleRate = sampleRate_.load();
  s->onTranscript = std::move(onTranscript);
  s->onFailure = std::move(onFailure);
  sessions_.Go([this, s] { run(s); });
  return s->queue;
}

void LiveSTT::run(const std::shared_ptr<Session>& s) {
  platform::ScopedOnCancel life(life_, s->dropIO);
  Error err = serve(s);
  if (!err || s->ctx->IsDone() || life_->IsDone()) return;
  // The caller learns of the failure when the utterance is over, as it would learn of its final text.
  while (!s->queue->Closed()) {
    (void)s->queue->Drain();
    if (s->ctx->WaitFor(kPoll) || life_->IsDone()) return;
  }
  err = RedactError(err, apiKey_);
  if (s->onFailure) {
    s->onFailure(err);
  } else {
    (void)s->onTranscript("", true);
  }
}

Error LiveSTT::serve(const std::shared_ptr<Session>& s) {
  {
    auto [dialCtx, stopDial] = platform::WithTimeout(s->io, settings_.connectTimeout);
    auto dialed = client_.Dial(dialCtx, URL(base_, s->lang, s->sampleRate), Headers());
    const bool late = !s->io->IsDone() && dialCtx->IsDone();
    stopDial();
    if (!dialed) {
      if (late) return NewError(service_ + ": no connection within " + platform::FormatDuration(settings_.connectTimeout));
      return WrapPrefix(service_ + ": cannot connect: ", dialed.error());
    }
    s->conn = *dialed;
  }
  s->conn->SetReadLimit(settings_.readLimitBytes);
  std::thread reader([this, s] { read(s); });

  // One message out; the service taking none of it for writeTimeout is a stall.
  auto send = [&](bool binary, std::string_view data) -> Error {
    auto [wctx, stopWrite] = platform::WithTimeout(s->io, settings_.writeTimeout);
    Error e = binary ? s->conn->WriteBinary(wctx, data) : s->conn->WriteText(wctx, data);
    const bool late = e && !s->io->IsDone() && wctx->IsDone();
    stopWrite();
    if (!e) return Error();
    if (late) {
      return NewError(service_ + ": the service took no data for " + platform::FormatDuration(settings_.writeTimeout));
    }
    return WrapPrefix(service_ + ": sending: ", e);
  };
  auto readerDone = [&] {
    std::lock_guard<std::mutex> lock(s->mu);
    return s->readerDone;
  };

  Error err;
  bool ended = false;
  const std::string keepAlive = KeepAliveMessage();
  platform::TimePoint lastSent = clock_->Now();
  auto sendAudio = [&](const uint8_t* data, size_t n) {
    err = send(true, std::string_view(reinterpret_cast<const char*>(data), n));
    lastSent = clock_->Now();
  };
  // Audio waiting for a message of the service's least duration (bounded services only).
  const AudioMessageBounds bounds = AudioBounds();
  const size_t minBytes = pcmBytes(bounds.min, s->sampleRate, true);
  const size_t maxBytes = std::max(minBytes, pcmBytes(bounds.max, s->sampleRate, false));
  Bytes pending;
  while (!err && !s->io->IsDone() && !readerDone()) {
    if (auto chunk = s->queue->RecvFor(kPoll)) {
      if (chunk->empty()) continue;
      if (maxBytes == 0) {
        sendAudio(chunk->data(), chunk->size());
        continue;
      }
      pending.insert(pending.end(), chunk->begin(), chunk->end());
      size_t at = 0;
      while (!err && pending.size() - at >= std::max<size_t>(minBytes, 1)) {
        const size_t n = std::min(pending.size() - at, maxBytes);
        sendAudio(pending.data() + at, n);
        at += n;
      }
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
      continue;
    }
    if (s->queue->Closed() && s->queue->Size() == 0) {
      if (!pending.empty()) {
        pending.resize(std::max(pending.size(), minBytes), 0);  // silence up to the least duration
        sendAudio(pending.data(), pending.size());
        pending.clear();
        if (err) break;
      }
      ended = true;
      break;
    }
    if (!keepAlive.empty() && clock_->Now().Sub(lastSent) >= settings_.keepAliveInterval) {
      err = send(false, keepAlive);
      lastSent = clock_->Now();
    }
  }

  if (!err && ended) {
    {
      std::lock_guard<std::mutex> lock(s->mu);
      s->endSent = true;  // before the message: the answer may come back at once
    }
    err = send(false, EndMessage());
    if (!err) {
      // Registered before the lock is taken: the callback runs at once when io is already done.
      platform::ScopedOnCancel wake(s->io, [s] {
        std::lock_guard<std::mutex> lock(s->mu);
        s->cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(s->mu);
      if (!s->cv.wait_for(lock, settings_.finalTimeout, [&] { return s->readerDone || s->io->IsDone(); })) {
        err = NewError(service_ + ": no final transcript within " + platform::FormatDuration(settings_.finalTimeout) +
                       " of the utterance's end");
      }
    }
  }

  if (err && !s->io->IsDone()) {
    std::unique_lock<std::mutex> lock(s->mu);
    s->cv.wait_for(lock, kCauseGrace, [&] { return s->readerDone; });
  }
  bool flushed;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    flushed = s->flushed;
  }
  if (flushed) {
    // The reader is finished and every write returned: the closing handshake has the connection to itself.
    auto [closeCtx, stopClose] = platform::WithTimeout(s->io, kCloseTimeout);
    (void)s->conn->Close(closeCtx);
    stopClose();
  }
  s->dropIO();
  reader.join();
  if (flushed) return Error();
  Error readError;
  {
    std::lock_guard<std::mutex> lock(s->mu);
    readError = s->failure;
  }
  // The reader saw the cause; the writer only its consequence (a dropped connection).
  if (readError) return readError;
  if (err) return err;
  return NewError(service_ + ": the transcription ended without a final transcript");
}

void LiveSTT::read(const std::shared_ptr<Session>& s) {
  auto finish = [&](Error failure) {
    {
      std::lock_guard<std::mutex> lock(s->mu);
      if (failure) {
        s->failure = failure;
      } else {
        s->flushed = true;
      }
      s->readerDone = true;
      s->cv.notify_all();
    }
    if (failure) s->dropIO();  // a writer blocked on the dead connection returns now
  };
  auto deliver = [&](const std::string& text, bool isFinal) -> Error {
    if (s->ctx->IsDone()) return Error();
    return s->onTranscript(text, isFinal);
  };
  for (;;) {
    auto msg = s->conn->Read(s->io);
    bool endSent;
    {
      std::lock_guard<std::mutex> lock(s->mu);
      endSent = s->endSent;
    }
    if (!msg) {
      if (s->io->IsDone()) return finish(Error());  // dropped on this side; the writer knows why
      if (endSent && isNormalClose(msg.error())) {
        // A service may close without a flush message once it has answered everything.
        Error err = deliver(joinSegments(s->segments, s->current), true);
        return finish(err);
      }
      const std::string when = endSent ? "before its final transcript" : "during the utterance";
      return finish(WrapPrefix(service_ + ": connection lost " + when + ": ", msg.error()));
    }
    if (msg->binary) continue;  // no service here sends audio back
    auto reply = Read(msg->Text());
    if (!reply) return finish(WrapPrefix(service_ + ": unreadable message: ", reply.error()));
    switch (reply->kind) {
      case Reply::Kind::kIgnore:
        break;
      case Reply::Kind::kPartial:
      case Reply::Kind::kSegment: {
        if (reply->kind == Reply::Kind::kSegment) {
          s->segments.push_back(std::move(reply->text));
          s->current.clear();
        } else {
          s->current = std::move(reply->text);
        }
        std::string partial = joinSegments(s->segments, s->current);
        if (partial.empty() || partial == s->lastPartial) break;
        s->lastPartial = partial;
        if (Error err = deliver(partial, false)) return finish(err);
        break;
      }
      case Reply::Kind::kFlushed:
        if (!endSent) break;
        return finish(deliver(joinSegments(s->segments, s->current), true));
      case Reply::Kind::kError:
        return finish(NewError(service_ + " error: " + platform::ClipText(reply->text)));
    }
  }
}

Result<std::string> LiveSTT::Transcribe(const ContextPtr& ctx, const Bytes& audio, const Language& lang) {
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<std::string>> result;  // guarded by mu
    void set(Result<std::string> r) {
      std::lock_guard<std::mutex> lock(mu);
      if (!result) result.emplace(std::move(r));
      cv.notify_all();
    }
  };
  auto outcome = std::make_shared<Outcome>();
  // Named, not a structured binding: the condition's lambda below captures it (clang 14 cannot capture a
  // binding, and the thread-safety check compiles this file with it).
  auto call = platform::WithCancel(ctx);
  const platform::ContextPtr& callCtx = call.first;
  platform::CancelFunc& endCall = call.second;
  struct EndOnExit {
    platform::CancelFunc fn;
    ~EndOnExit() { fn(); }
  } endOnExit{endCall};
  auto queue = StreamTranscribeReporting(
      callCtx, lang,
      [outcome](const std::string& text, bool isFinal) {
        if (isFinal) outcome->set(text);
        return Error();
      },
      [outcome](const Error& err) { outcome->set(err); });
  if (!queue) return queue.error();
  // Tenth-second messages, as a microphone would send them.
  const size_t step = static_cast<size_t>(std::max(2, sampleRate_.load() / 10 * 2));
  for (size_t at = 0; at < audio.size(); at += step) {
    const size_t end = std::min(audio.size(), at + step);
    if (Error err = (*queue)->Send(callCtx, Bytes(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                                  audio.begin() + static_cast<std::ptrdiff_t>(end)))) {
      return err;
    }
  }
  (*queue)->Close();
  platform::ScopedOnCancel wake(callCtx, [outcome] {
    std::lock_guard<std::mutex> lock(outcome->mu);
    outcome->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(outcome->mu);
  outcome->cv.wait(lock, [&] { return outcome->result.has_value() || callCtx->IsDone(); });
  if (outcome->result) return std::move(*outcome->result);
  return ctx->IsDone() ? ctx->Err() : callCtx->Err();
}

}  // namespace providers::stt
