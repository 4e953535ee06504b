#include "tests/stream/fakes.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <utility>

#include "pkg/audio/wav.h"

namespace streamtest {

namespace {

void putSample(Bytes& out, double v) {
  long s = std::lround(v * 32768.0);
  s = std::max(-32768L, std::min(32767L, s));
  const auto u = static_cast<uint16_t>(static_cast<int16_t>(s));
  out.push_back(static_cast<uint8_t>(u & 0xFF));
  out.push_back(static_cast<uint8_t>(u >> 8));
}

double sampleAt(const Bytes& pcm, size_t i) {
  const auto v = static_cast<int16_t>(static_cast<uint16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8)));
  return v / 32768.0;
}

}  // namespace

Bytes Silence(int ms) { return Bytes(static_cast<size_t>(kRate) * ms / 1000 * 2, 0); }

Bytes Tone(int ms, double rms, double freqHz) {
  const size_t n = static_cast<size_t>(kRate) * ms / 1000;
  const double amp = rms * std::sqrt(2.0);
  Bytes out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) putSample(out, amp * std::sin(2 * M_PI * freqHz * static_cast<double>(i) / kRate));
  return out;
}

Bytes Speech(const std::string& text) {
  static std::mutex mu;
  static std::map<std::string, Bytes> cache;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = cache.find(text); it != cache.end()) return it->second;
  char path[] = "/tmp/stream_test_speechXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return {};
  close(fd);
  const std::string cmd = "espeak-ng -w '" + std::string(path) + "' '" + text + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    unlink(path);
    ADD_FAILURE() << "espeak-ng failed";
    return {};
  }
  auto wav = audio::ReadWavFile(path);
  unlink(path);
  if (!wav.ok()) {
    ADD_FAILURE() << wav.error().Message();
    return {};
  }
  // Linear interpolation to 44 100 Hz.
  const Bytes& in = wav->PCM;
  const size_t n = in.size() / 2;
  const double ratio = static_cast<double>(kRate) / wav->SampleRate;
  const auto outLen = static_cast<size_t>(static_cast<double>(n) * ratio);
  Bytes out;
  out.reserve(outLen * 2);
  for (size_t i = 0; i < outLen; ++i) {
    const double p = static_cast<double>(i) / ratio;
    const auto k = static_cast<size_t>(p);
    const double f = p - static_cast<double>(k);
    const double v = k + 1 < n ? sampleAt(in, k) * (1 - f) + sampleAt(in, k + 1) * f : sampleAt(in, k);
    putSample(out, v);
  }
  cache[text] = out;
  return out;
}

std::vector<Bytes> Split(const Bytes& pcm, size_t chunkBytes) {
  std::vector<Bytes> out;
  for (size_t off = 0; off < pcm.size(); off += chunkBytes) {
    out.emplace_back(pcm.begin() + static_cast<std::ptrdiff_t>(off),
                     pcm.begin() + static_cast<std::ptrdiff_t>(std::min(pcm.size(), off + chunkBytes)));
  }
  return out;
}

Bytes Concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- EventLog

EventLog::EventLog(std::shared_ptr<EventChannel> events) : events_(std::move(events)) {
  reader_ = std::thread([this] {
    for (;;) {
      auto ev = events_->Recv(platform::Background());
      std::lock_guard<std::mutex> lock(mu_);
      if (!ev.ok()) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      got_.push_back(std::move(*ev));
      cv_.notify_all();
    }
  });
}

EventLog::~EventLog() {
  events_->Close();
  reader_.join();
}

bool EventLog::WaitFor(const std::function<bool(const std::vector<OrchestratorEvent>&)>& pred,
                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(got_); });
}

bool EventLog::WaitForType(const EventType& type, size_t count, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const std::vector<OrchestratorEvent>& evs) {
        size_t n = 0;
        for (const auto& e : evs) n += e.Type == type;
        return n >= count;
      },
      timeout);
}

bool EventLog::WaitForControl(size_t n, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const std::vector<OrchestratorEvent>& evs) {
        size_t k = 0;
        for (const auto& e : evs) k += e.Type != EventAudioChunk;
        return k >= n;
      },
      timeout);
}

bool EventLog::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_; });
}

std::vector<OrchestratorEvent> EventLog::Events() const {
  std::lock_guard<std::mutex> lock(mu_);
  return got_;
}

std::vector<std::string> EventLog::ControlTypes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : got_) {
    if (e.Type != EventAudioChunk) out.push_back(e.Type.str());
  }
  return out;
}

size_t EventLog::Count(const EventType& type) const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  for (const auto& e : got_) n += e.Type == type;
  return n;
}

// ---- Gate

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::Wait(const ContextPtr& ctx) {
  platform::ScopedOnCancel wake(ctx, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return open_ || ctx->IsDone(); });
  return open_;
}

// ---- ScriptedSTT

Result<std::string> ScriptedSTT::Transcribe(const ContextPtr& ctx, const Bytes& audio, const Language&) {
  Result<std::string> r = std::string("hello there friend");
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(audio);
    if (!script_.empty()) {
      r = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (gate && !gate->Wait(ctx)) return ctx->Err();
  if (ctx->IsDone()) return ctx->Err();
  return r;
}

void ScriptedSTT::Push(Result<std::string> r) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(std::move(r));
}

std::vector<Bytes> ScriptedSTT::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

size_t ScriptedSTT::CallCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_.size();
}

// ---- ScriptedLLM

Result<std::string> ScriptedLLM::Complete(const ContextPtr& ctx, const std::vector<Message>& messages,
                                          const std::vector<Tool>&) {
  Result<std::string> r = std::string("\xE2\x9C\x93 Fine.");
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(messages);
    if (!script_.empty()) {
      r = std::move(script_.front());
      script_.pop_front();
    }
  }
  if (gate && !gate->Wait(ctx)) return ctx->Err();
  if (ctx->IsDone()) return ctx->Err();
  return r;
}

void ScriptedLLM::Push(Result<std::string> r) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(std::move(r));
}

std::vector<std::vector<Message>> ScriptedLLM::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t ScriptedLLM::CallCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

// ---- ScriptedStreamingLLM

Result<std::string> ScriptedStreamingLLM::Complete(const ContextPtr&, const std::vector<Message>&,
                                                   const std::vector<Tool>&) {
  return platform::NewError("Complete is not used on the streaming path");
}

Result<std::string> ScriptedStreamingLLM::StreamComplete(const ContextPtr& ctx, const std::vector<Message>& messages,
                                                         const std::vector<Tool>& tools, ChunkCallback onChunk,
                                                         ToolCallCallback onToolCall) {
  StreamScript s;
  size_t index;
  {
    std::lock_guard<std::mutex> lock(mu_);
    requests_.push_back(messages);
    toolsOffered_.push_back(tools.size());
    delivered_.push_back(0);
    index = delivered_.size() - 1;
    if (!script_.empty()) {
      s = std::move(script_.front());
      script_.pop_front();
    } else {
      s.chunks = {"\xE2\x9C\x93", " Fine."};
    }
  }
  std::string full;
  for (size_t i = 0; i < s.chunks.size(); ++i) {
    const std::string& c = s.chunks[i];
    if (i == s.gateBefore && s.gate && !s.gate->Wait(ctx)) return ctx->Err();
    if (clock) clock->Advance(perChunk);
    if (ctx->IsDone()) return ctx->Err();
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++delivered_[index];
    }
    full += c;
    if (Error err = onChunk(c)) return err;
  }
  if (s.waitForCancel) {
    ctx->Wait();
    return ctx->Err();
  }
  if (s.error) return *s.error;
  for (const auto& tc : s.toolCalls) {
    if (Error err = onToolCall(tc)) return err;
  }
  if (ctx->IsDone()) return ctx->Err();
  return full;
}

std::vector<size_t> ScriptedStreamingLLM::ToolsOffered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return toolsOffered_;
}

void ScriptedStreamingLLM::Push(StreamScript s) {
  std::lock_guard<std::mutex> lock(mu_);
  script_.push_back(std::move(s));
}

std::vector<std::vector<Message>> ScriptedStreamingLLM::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t ScriptedStreamingLLM::CallCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

std::vector<size_t> ScriptedStreamingLLM::Delivered() const {
  std::lock_guard<std::mutex> lock(mu_);
  return delivered_;
}

// ---- FakeTTS

Error FakeTTS::Abort() {
  ++aborts;
  return abortError ? *abortError : Error();
}

Error FakeTTS::StreamSynthesize(const ContextPtr& ctx, const std::string& text, const Voice&, const Language&,
                                AudioCallback onChunk) {
  size_t call;
  {
    std::lock_guard<std::mutex> lock(mu_);
    texts_.push_back(text);
    call = texts_.size();
  }
  if (failWith && (failAtCall == 0 || static_cast<size_t>(failAtCall) == call)) return *failWith;
  const bool ignoresCancel = lateFirstCall && call == 1;
  if (ignoresCancel) {
    lateFirstCall->Wait(platform::Background());
  } else if (clock) {
    clock->Advance(firstAudioAfter);
  }
  const Bytes piece = Tone(static_cast<int>(chunkBytes.load() / 88), 0.1, 300);
  Bytes sized(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(std::min(piece.size(), chunkBytes.load())));
  sized.resize(chunkBytes.load(), 0);
  for (int i = 0; i < chunks.load(); ++i) {
    if (i > 0 && intervalMs.load() > 0) {
      const Duration interval = std::chrono::milliseconds(intervalMs.load());
      if (clock ? clock->SleepFor(ctx, interval) : platform::SleepFor(ctx, interval)) return ctx->Err();
    }
    if (ctx->IsDone() && !ignoresCancel) return ctx->Err();
    if (Error err = onChunk(sized)) {
      std::lock_guard<std::mutex> lock(mu_);
      callbackErrors_.push_back(err.Message());
      return err;
    }
  }
  if (holdOpen.load()) {
    ctx->Wait();
    return ctx->Err();
  }
  return Error();
}

Result<Bytes> FakeTTS::Synthesize(const ContextPtr&, const std::string& text, const Voice&, const Language&) {
  return Bytes(text.size(), 1);
}

std::vector<std::string> FakeTTS::Texts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return texts_;
}

std::vector<std::string> FakeTTS::CallbackErrors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return callbackErrors_;
}

// ---- FakeStreamingSTT

Result<std::string> FakeStreamingSTT::Transcribe(const ContextPtr& ctx, const Bytes&, const Language&) {
  std::lock_guard<std::mutex> lock(mu_);
  ++batchCalls_;
  if (ctx->IsDone()) return ctx->Err();
  return batchTranscript;
}

Result<std::shared_ptr<platform::Channel<Bytes>>> FakeStreamingSTT::StreamTranscribe(const ContextPtr& ctx,
                                                                                     const Language&,
                                                                                     TranscriptCallback cb) {
  if (failOpen.load()) return platform::NewError("stream refused");
  auto q = std::make_shared<platform::Channel<Bytes>>(1024);
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.push_back(Session{ctx, std::move(cb), q});
  return q;
}

std::vector<FakeStreamingSTT::Session> FakeStreamingSTT::Sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return sessions_;
}

size_t FakeStreamingSTT::BatchCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return batchCalls_;
}

// ---- RecordingLogger

void RecordingLogger::add(const std::string& level, const std::string& m, const LogFields& f) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.push_back({level, m, f});
}

std::vector<RecordingLogger::Record> RecordingLogger::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

void RecordingLogger::DebugLine(const std::string&, const LogFields&, const std::string& printed) {
  std::lock_guard<std::mutex> lock(mu_);
  printed_ += printed;
}

std::string RecordingLogger::Printed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return printed_;
}

std::string RecordingLogger::TakePrinted() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(printed_, std::string());
}

// ---- Rig

void Rig::Build() {
  std::shared_ptr<VADProvider> vad;
  if (withVAD) {
    std::shared_ptr<const platform::Clock> vadClock = clock;
    if (realClock) vadClock = platform::SystemClock();
    auto v = NewRMSVAD(vadThreshold < 0 ? config.BargeInVADThreshold : vadThreshold, 250ms, vadClock);
    v->SetMinConfirmed(vadConfirm);
    v->SetAdaptiveMode(vadAdaptive);
    vad = v;
  }
  orch = NewWithAllLayers(stt, llm, tts, vad, NewMockProsodyAnalyzer(0.5), config, logger);
  session = orch->NewSessionWithDefaults("session-1");
  std::shared_ptr<const platform::Clock> streamClock = clock;
  if (realClock) streamClock = platform::SystemClock();
  stream = NewManagedStream(platform::Background(), orch, session, streamClock);
  if (withLog) log = std::make_unique<EventLog>(stream->Events());
}

Rig::~Rig() {
  if (stream) stream->Close();
  log.reset();
}

void Rig::FeedChunk(const Bytes& chunk) {
  (void)ManagedStreamTestPeer(*stream).DoWrite(chunk);
  clock->Advance(10ms);
}

void Rig::Feed(const Bytes& pcm) {
  for (const auto& c : Split(pcm)) FeedChunk(c);
}

bool Rig::PassTime(Duration d, size_t waiters) {
  if (!clock->AwaitWaiters(waiters)) return false;
  clock->Advance(d);
  return true;
}

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

bool settled(orchestrator::ManagedStreamTestPeer& peer) {
  return eventually([&] { return peer.RunningTasks() <= 1; });
}

}  // namespace streamtest
