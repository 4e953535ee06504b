// Test doubles for the stream tests: real PCM (silence, tones, espeak-ng speech), scripted providers, an
// event log that reads a stream's events on its own thread (ManagedStreamTestPeer, in the stream's internal
// header, reaches the stream's fields).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/orchestrator/debug_line.h"
#include "pkg/orchestrator/managed_stream_internal.h"
#include "pkg/orchestrator/orchestrator.h"
#include "pkg/orchestrator/stream_constants.h"
#include "pkg/orchestrator/vad.h"

namespace streamtest {

using namespace orchestrator;
using namespace std::chrono_literals;

inline constexpr int kRate = 44100;
inline constexpr size_t kChunk10ms = 882;

// The turn tokens as a model writes them, spelt out here rather than taken from the library.
inline const std::string kCheck = "\xE2\x9C\x93";   // ✓ respond now
inline const std::string kCircle = "\xE2\x97\x8B";  // ○ wait: stopped mid-sentence
inline const std::string kHalf = "\xE2\x97\x90";    // ◐ wait: asked to wait

// ---- PCM at 44 100 Hz, 16-bit mono.
Bytes Silence(int ms);
// A sine of the given RMS (normalized units) and frequency.
Bytes Tone(int ms, double rms, double freqHz = 440.0);
// `text` spoken by espeak-ng, resampled to 44 100 Hz. Made once per text and cached.
Bytes Speech(const std::string& text);
std::vector<Bytes> Split(const Bytes& pcm, size_t chunkBytes = kChunk10ms);
Bytes Concat(const std::vector<Bytes>& parts);

// ---- Reads a stream's events on its own thread until the queue is closed.
class EventLog {
 public:
  explicit EventLog(std::shared_ptr<EventChannel> events);
  ~EventLog();
  // Waits until `pred` holds for the events so far; false after `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<OrchestratorEvent>&)>& pred,
               std::chrono::milliseconds timeout = 3000ms);
  bool WaitForType(const EventType& type, size_t count = 1, std::chrono::milliseconds timeout = 3000ms);
  // Waits until at least `n` events other than "AUDIO_CHUNK" have arrived.
  bool WaitForControl(size_t n, std::chrono::milliseconds timeout = 3000ms);
  bool WaitClosed(std::chrono::milliseconds timeout = 3000ms);
  std::vector<OrchestratorEvent> Events() const;
  // Types in order, AUDIO_CHUNK events left out.
  std::vector<std::string> ControlTypes() const;
  size_t Count(const EventType& type) const;
  size_t ClosedCount() const { return closed_ ? 1 : 0; }

 private:
  std::shared_ptr<EventChannel> events_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<OrchestratorEvent> got_;
  bool closed_ = false;
  std::thread reader_;
};

// ---- Providers.

// A one-shot gate that a fake can wait on (bounded by the call's context).
class Gate {
 public:
  void Open();
  // True when opened, false when ctx was cancelled first.
  bool Wait(const ContextPtr& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ScriptedSTT : public STTProvider {
 public:
  std::string Name() const override { return "scripted-stt"; }
  Result<std::string> Transcribe(const ContextPtr& ctx, const Bytes& audio, const Language& lang) override;
  // Results in order; when the script is empty the transcript is "hello there friend".
  void Push(Result<std::string> r);
  // Every call waits for this gate first (until its context is cancelled).
  std::shared_ptr<Gate> gate;
  std::vector<Bytes> Calls() const;
  size_t CallCount() const;

 private:
  mutable std::mutex mu_;
  std::deque<Result<std::string>> script_;
  std::vector<Bytes> calls_;
};

class ScriptedLLM : public LLMProvider {
 public:
  std::string Name() const override { return "scripted-llm"; }
  Result<std::string> Complete(const ContextPtr& ctx, const std::vector<Message>& messages,
                               const std::vector<Tool>& tools) override;
  // Answers in order; when empty, the answer is "✓ Fine."
  void Push(Result<std::string> r);
  std::shared_ptr<Gate> gate;
  std::vector<std::vector<Message>> Requests() const;
  size_t CallCount() const;

 private:
  mutable std::mutex mu_;
  std::deque<Result<std::string>> script_;
  std::vector<std::vector<Message>> requests_;
};

// One scripted streamed answer.
struct StreamScript {
  std::vector<std::string> chunks;
  std::vector<ToolCallEventData> toolCalls;
  std::optional<Error> error;  // returned after the chunks
  bool waitForCancel = false;  // after the chunks, block until the context is cancelled
  // Before chunk `gateBefore` is delivered, wait for `gate` (until the context is cancelled).
  size_t gateBefore = SIZE_MAX;
  std::shared_ptr<Gate> gate = nullptr;
};

class ScriptedStreamingLLM : public StreamingLLMProvider {
 public:
  std::string Name() const override { return "scripted-stream-llm"; }
  Result<std::string> Complete(const ContextPtr& ctx, const std::vector<Message>& messages,
                               const std::vector<Tool>& tools) override;
  Result<std::string> StreamComplete(const ContextPtr& ctx, const std::vector<Message>& messages,
                                     const std::vector<Tool>& tools, ChunkCallback onChunk,
                                     ToolCallCallback onToolCall) override;
  void Push(StreamScript s);
  std::vector<std::vector<Message>> Requests() const;
  size_t CallCount() const;
  // Chunks delivered per call (to see where a stream stopped).
  std::vector<size_t> Delivered() const;
  // Tools offered per call.
  std::vector<size_t> ToolsOffered() const;
  // When set, each chunk is delivered `perChunk` after the one before (the first after the request).
  std::shared_ptr<platform::FakeClock> clock;
  Duration perChunk{};

 private:
  mutable std::mutex mu_;
  std::deque<StreamScript> script_;
  std::vector<std::vector<Message>> requests_;
  std::vector<size_t> delivered_;
  std::vector<size_t> toolsOffered_;
};

// Delivers `chunks` pieces of `chunkBytes` bytes of tone, `interval` apart; honours cancellation.
class FakeTTS : public TTSProvider {
 public:
  Error Abort() override;
  std::string Name() const override { return "fake-tts"; }
  Error StreamSynthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice, const Language& lang,
                         AudioCallback onChunk) override;
  Result<Bytes> Synthesize(const ContextPtr& ctx, const std::string& text, const Voice& voice,
                           const Language& lang) override;

  std::atomic<int> chunks{3};
  std::atomic<size_t> chunkBytes{4000};
  std::atomic<int> intervalMs{0};
  // After the chunks, keep the synthesis open until cancelled.
  std::atomic<bool> holdOpen{false};
  std::optional<Error> failWith;  // set before use
  int failAtCall = 0;             // when set (1-based), only that call fails with failWith
  // When set, the first call's audio comes late: after this gate opens, whether or not the call was
  // cancelled meanwhile (a service that ignores the cancellation).
  std::shared_ptr<Gate> lateFirstCall;
  // When set, each call's first audio comes `firstAudioAfter` after the call, and the interval between
  // chunks is waited on this clock.
  std::shared_ptr<platform::FakeClock> clock;
  Duration firstAudioAfter{};
  std::optional<Error> abortError;
  std::atomic<int> aborts{0};
  std::vector<std::string> Texts() const;
  // Errors returned by the callback, in order.
  std::vector<std::string> CallbackErrors() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> texts_;
  std::vector<std::string> callbackErrors_;
};

class FakeStreamingSTT : public StreamingSTTProvider {
 public:
  std::string Name() const override { return "fake-streaming-stt"; }
  Result<std::string> Transcribe(const ContextPtr&, const Bytes&, const Language&) override;
  Result<std::shared_ptr<platform::Channel<Bytes>>> StreamTranscribe(const ContextPtr& ctx, const Language& lang,
                                                                     TranscriptCallback cb) override;
  std::atomic<bool> failOpen{false};
  // The batch fallback answers this.
  std::string batchTranscript = "fallback words here";

  struct Session {
    ContextPtr ctx;
    TranscriptCallback cb;
    std::shared_ptr<platform::Channel<Bytes>> queue;
  };
  std::vector<Session> Sessions() const;
  size_t BatchCalls() const;

 private:
  mutable std::mutex mu_;
  std::vector<Session> sessions_;
  size_t batchCalls_ = 0;
};

// Records the library's messages, and its diagnostic lines as the voice agent would print them.
class RecordingLogger : public Logger, public DebugLineSink {
 public:
  struct Record {
    std::string level, msg;
    LogFields fields;
  };
  void Debug(const std::string& m, const LogFields& f) override { add("debug", m, f); }
  void Error(const std::string& m, const LogFields& f) override { add("error", m, f); }
  void Info(const std::string& m, const LogFields& f) override { add("info", m, f); }
  void Warn(const std::string& m, const LogFields& f) override { add("warn", m, f); }
  void DebugLine(const std::string&, const LogFields&, const std::string& printed) override;
  std::vector<Record> Records() const;
  // The diagnostic lines so far, concatenated; TakePrinted also forgets them.
  std::string Printed() const;
  std::string TakePrinted();

 private:
  void add(const std::string& level, const std::string& m, const LogFields& f);
  mutable std::mutex mu_;
  std::vector<Record> records_;
  std::string printed_;
};

// A stream with scripted providers and an RMS detector like the voice agent's (threshold from the config,
// 250 ms hang-over, 2 confirming chunks) unless the caller changes the parts before Build.
struct Rig {
  Config config = [] {
    Config c = DefaultConfig();
    c.FirstSpeaker = FirstSpeakerUser;
    return c;
  }();
  std::shared_ptr<STTProvider> stt = std::make_shared<ScriptedSTT>();
  std::shared_ptr<LLMProvider> llm = std::make_shared<ScriptedLLM>();
  std::shared_ptr<FakeTTS> tts = std::make_shared<FakeTTS>();
  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  // The detector's and the stream's clock. Feed moves it 10 ms per chunk, so durations follow the audio.
  std::shared_ptr<platform::FakeClock> clock = std::make_shared<platform::FakeClock>();
  bool realClock = false;  // true: both use the system clock (for audio written through Write)
  bool withVAD = true;
  // The template detector's own settings (the stream retunes its clone per chunk and restores these).
  double vadThreshold = -1;  // -1: config.BargeInVADThreshold
  int vadConfirm = 2;
  bool vadAdaptive = true;
  bool withLog = true;  // false: nobody reads the events (tests take them from Events() themselves)

  OrchestratorPtr orch;
  SessionPtr session;
  ManagedStreamPtr stream;
  std::unique_ptr<EventLog> log;

  ScriptedSTT& Stt() { return static_cast<ScriptedSTT&>(*stt); }
  ScriptedLLM& Llm() { return static_cast<ScriptedLLM&>(*llm); }

  void Build();
  ~Rig();
  // Feeds `pcm` in 10 ms chunks through the stream's ingestion on this thread (the worker is idle because
  // nothing is written), advancing the clock by 10 ms per chunk.
  void Feed(const Bytes& pcm);
  void FeedChunk(const Bytes& chunk);
  // Once `waiters` of the stream's tasks wait on the clock (the hold, a delay, paused audio), moves it on by
  // `d`; false when they did not come to wait.
  bool PassTime(Duration d, size_t waiters = 1);
};

}  // namespace streamtest

namespace streamtest {

// Waits, polling every 2 ms, until `pred` holds; false after `timeout`.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 3000ms);
// The stream's tasks, the worker aside, have all ended.
bool settled(orchestrator::ManagedStreamTestPeer& peer);

}  // namespace streamtest
