// The managed stream's implementation: its state, its locks and the stages of a turn, behind the public
// ManagedStream (managed_stream.h), which forwards to it. For the stage files and for tests and benchmarks
// that reach inside a stream (ManagedStreamTestPeer); a host includes managed_stream.h only.
//
// Threads, locks and lifetime are those managed_stream.h describes: every task of the stream holds a strong
// reference to its StreamCore, which outlives the tasks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orchestrator/managed_stream.h"
#include "pkg/orchestrator/pcm_pieces.h"
#include "pkg/platform/first_data_timeout.h"
#include "pkg/platform/task_group.h"

namespace orchestrator {

class EchoSuppressor;
class HeldAnswer;
class RMSVAD;

// One tool call with the text handed back to the model.
struct pendingToolResult {
  ToolCallEventData tc;
  std::string result;
};

// Where the words to be spoken start in a streamed answer, past its leading turn tokens; npos while tokens
// may still be arriving, or when a wait token opens it (nothing is then spoken). llm_pipeline.cc.
size_t SpokenTextStart(std::string_view fullText);
// A transcript as the confirmation compares it: lower case, without ASCII punctuation, single spaces.
// preemptive.cc, as the next.
std::string TranscriptKey(std::string_view transcript);
// Whether an answer asked about the conversation `held` answers the session's `current` one: the same
// messages (the session may have dropped its oldest) and a user's last message with the same key.
bool HeldConversationHolds(const std::vector<Message>& current, const std::vector<Message>& held);

class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(const ContextPtr& ctx, OrchestratorPtr o, SessionPtr session,
             std::shared_ptr<const platform::Clock> clock);
  ~StreamCore();
  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  // The operations of ManagedStream, which documents them.
  Error Write(const Bytes& chunk);
  Error Write(const uint8_t* data, size_t n);
  std::shared_ptr<EventChannel> Events() const { return events; }
  void Close();
  void Interrupt();
  bool IsUserSpeaking() const;
  void NotifyAudioPlayed();                       // latency.cc, as the rest of this group
  void RecordPlayedOutput(const Bytes& chunk);
  void SetEchoSampleRates(int playbackRate, int inputRate);
  void SetEchoPathDelay(Duration delay);
  double LastRMS() const;
  int64_t GetLatency() const;
  LatencyBreakdown GetLatencyBreakdown() const;
  int64_t GetEndToEndLatency() const;
  UserAudioExport ExportLastUserAudio() const;
  const SessionPtr& Session() const { return session; }

  // ---- managed_stream.cc
  // Starts the worker (and the greeting); once, right after construction.
  void start();
  void processBackgroundAudio();
  void emit(const EventType& type, EventData data = {});
  // `waitForRoom` false: a control event is dropped rather than wait for room (used by Close, which must
  // not depend on the consumer).
  void emitWithGen(const EventType& type, EventData data, int64_t gen, bool waitForRoom = true);
  // Starts `fn` on a task of the stream's group; the task keeps the stream alive.
  void goTask(std::function<void()> fn);
  void interrupt();

  // ---- ingestion.cc
  Error doWrite(const Bytes& chunk);
  void onSpeechStart();
  void onSpeechEnd();
  void holdThenTranscribe(Bytes audioData);

  // ---- interruption.cc
  // `closing`: called by Close; "INTERRUPTED" is then offered without waiting for room.
  void internalInterrupt(bool closing = false);
  // Removes queued "AUDIO_CHUNK" events older than `generation`.
  void dropAudioBefore(int64_t generation);

  // ---- transcription.cc
  bool isLikelyNoise(const std::string& transcript, Duration duration);
  // The checks of isLikelyNoise, without its debug line.
  bool looksLikeNoise(const std::string& transcript, Duration duration);
  // The agent carries on with what it was saying after an utterance that did not interrupt it (noise, too
  // few words, a failed transcription): unpaused, the user's audio settled, "BOT_RESUMED". Not while the
  // user is speaking again (false then): that utterance decides.
  bool resumeAgent();
  void runBatchPipeline(Bytes audioData);

  // ---- streaming_stt.cc
  void startStreamingSTT(const std::shared_ptr<StreamingSTTProvider>& provider);
  void onStreamingTranscript(const ContextPtr& streamCtx, int64_t generation, const std::string& text,
                             bool isFinal);

  // ---- response.cc
  // `held`: the turn's preemptive answer, confirmed (see runStreamingLLMPipeline).
  void runLLMAndTTS(const ContextPtr& ctx, const std::string& transcript,
                    std::shared_ptr<HeldAnswer> held = nullptr);
  // One answer being spoken, in one piece or several: its synthesis context (a child of the response's),
  // its place among syntheses (see ttsSeq) and the output generation its audio carries, fixed when it
  // starts so that audio arriving after an interruption can never pass for a newer answer's.
  struct Speech {
    ContextPtr ctx;
    platform::CancelFunc cancel;
    uint64_t synthesis = 0;
    int64_t generation = 0;
  };
  // The agent starts speaking: flags and time points of the turn, then "BOT_SPEAKING".
  Speech beginSpeech(const ContextPtr& responseCtx);
  // Synthesizes `text` as (part of) `speech`, passing its audio on as it comes. A failure is reported
  // ("TTS error: ...") unless the speech was cut off on purpose; either way it is returned.
  Error speak(const Speech& speech, const std::string& text);
  // The speech is over (spoken, failed or cut off); clears the speaking state unless a newer one owns it.
  void endSpeech(const Speech& speech);
  // The audio callback handed to the synthesis provider: waits while the agent is paused, drops audio of
  // a cancelled speech, and emits the rest as "AUDIO_CHUNK" events of the speech's generation.
  Error onSynthesizedAudio(const Speech& speech, const Bytes& pcm);
  // What a failed synthesis reports: its error, or the time-out when `limit` cut it off.
  std::string synthesisFailure(const Error& err, const platform::FirstDataTimeout& limit) const;
  void retryAfterIncompleteTurn(const ContextPtr& ctx, int64_t generation);
  void greet();

  // ---- llm_pipeline.cc
  // `held`: an answer started before the turn was confirmed; it is read back instead of asking the model
  // when it was asked about the conversation as it stands, else thrown away. Cancelled when done either way.
  void runStreamingLLMPipeline(const ContextPtr& responseCtx, const std::shared_ptr<StreamingLLMProvider>& llm,
                               std::shared_ptr<HeldAnswer> held = nullptr);
  // The model's request for the conversation `history`: the turn instruction, then the history.
  static std::vector<Message> pipelineMessages(std::vector<Message> history);
  // Speaks an answer piece by piece, on a thread of its own, while the model writes the rest.
  class PieceSpeaker;

  // ---- preemptive.cc
  // Per chunk, on the worker, after ingestion: follows pauses inside the user's utterance (`quiet`: the
  // detector judged the chunk silence), starts a preemptive answer after a long enough one, and throws the
  // held answer away when the user goes on.
  void followPause(bool userSpeaking, bool quiet);
  // Transcribes `audio` (batch) or takes `transcript` (live), then asks the model and holds the answer.
  // `spoken`: the utterance's length up to the pause.
  void runPreemptive(const std::shared_ptr<HeldAnswer>& held, Bytes audio, std::string transcript, Duration spoken,
                     std::shared_ptr<StreamingLLMProvider> llm);
  void synthesizeHeldPiece(const std::shared_ptr<HeldAnswer>& held, std::string piece);
  // Takes the held answer of the utterance `generation` for its confirmation; null when there is none.
  std::shared_ptr<HeldAnswer> takeHeldAnswerLocked(int64_t generation);
  // Takes the held answer to throw it away (cancel it outside `mu`); null when there is none.
  std::shared_ptr<HeldAnswer> dropHeldAnswerLocked();
  // Speaks the held audio of `held`'s first piece as `speech`. False when there was none to speak (its
  // synthesis failed before any audio): the caller synthesizes the piece itself.
  bool speakHeld(const Speech& speech, HeldAnswer& held, Error* err);

  // ---- helpers (managed_stream.cc)
  platform::TimePoint now() const { return clock->Now(); }
  // A configured time limit in seconds as a duration; 0 (no limit) without an orchestrator.
  Duration limitOf(unsigned Config::*field) const;
  // lastUserAudio may grow only up to `cap` bytes while the user is silent; see lastUserAudioCap.
  void settleLastUserAudioLocked();

  // Fixed at creation.
  const OrchestratorPtr orch;                      // may be null
  const SessionPtr session;
  const std::shared_ptr<const platform::Clock> clock;  // every time point and wait of the stream
  ContextPtr ctx;                                  // root context; cancelled by Close
  platform::CancelFunc cancel;
  std::shared_ptr<EventChannel> events;            // capacity 1024; closed under `mu` by Close
  std::shared_ptr<VADProvider> vad;                // the stream's own clone; may be null
  RMSVAD* rmsVad = nullptr;                        // `vad` when it is an RMSVAD
  std::shared_ptr<EchoSuppressor> echoSuppressor;  // locks itself; never called under `mu`
  std::shared_ptr<platform::Channel<Bytes>> writeChan;  // capacity 512; never closed
  // Whole samples written so far: where each chunk sits in the captured audio, which the echo check needs
  // to look at the echo path's delay. The worker's alone.
  int64_t capturedSamples = 0;

  mutable std::mutex mu;
  Bytes audioBuf;                                   // guarded by mu
  ContextPtr pipelineCtx;                           // guarded by mu
  platform::CancelFunc pipelineCancel;              // guarded by mu; empty when absent
  std::shared_ptr<platform::Channel<Bytes>> sttChan;  // guarded by mu; null when absent
  int64_t sttGeneration = 0;                        // guarded by mu
  bool isSpeaking = false;                          // guarded by mu
  bool isThinking = false;                          // guarded by mu
  platform::TimePoint lastAudioSentAt;              // guarded by mu
  platform::TimePoint userSpeechStartTime;          // guarded by mu
  platform::TimePoint userSpeechEndTime;            // guarded by mu
  platform::TimePoint botSpeakStartTime;            // guarded by mu
  // Shared pieces, so the export copies pointers under `mu`, not the utterance.
  PcmPieces lastUserAudio;                          // guarded by mu
  // While the user is silent lastUserAudio grows only up to this many bytes, so a long silence does not
  // make it grow without bound. Unbounded while an utterance is being spoken; at a speech end the tail may
  // take 30 s more (the time for the transcript), once the utterance is judged 2 s more.
  size_t lastUserAudioCap = 0;                      // guarded by mu
  int64_t lastUserAudioEnd = 0;                     // guarded by mu; capturedSamples at lastUserAudio's end
  platform::TimePoint sttStartTime;                 // guarded by mu
  platform::TimePoint sttEndTime;                   // guarded by mu
  platform::TimePoint llmStartTime;                 // guarded by mu
  platform::TimePoint llmFirstTokenTime;            // guarded by mu
  platform::TimePoint llmEndTime;                   // guarded by mu
  // When the first text to be spoken was complete: the model's end, or its first sentence when the answer
  // is spoken while it is written. Unset: llmEndTime.
  platform::TimePoint firstTextTime;                // guarded by mu
  platform::TimePoint ttsStartTime;                 // guarded by mu
  platform::TimePoint ttsFirstChunkTime;            // guarded by mu
  platform::TimePoint ttsEndTime;                   // guarded by mu
  platform::CancelFunc responseCancel;              // guarded by mu; empty when absent
  platform::CancelFunc ttsCancel;                   // guarded by mu; empty when absent
  // Counts syntheses; a synthesis clears isSpeaking and ttsCancel at its end only while it is the latest.
  uint64_t ttsSeq = 0;                              // guarded by mu
  platform::TimePoint lastAudioEmittedAt;           // guarded by mu; always equal to lastAudioSentAt's writes
  // Rounds of tool calls answered since the user's latest final transcript; see kMaxToolRounds.
  int toolRounds = 0;                               // guarded by mu
  std::atomic<bool> closeOnce{false};               // makes Close act once
  // The host's busy factor for the detector (SetBargeInBusyFactor); 0 or less: the configured one.
  std::atomic<double> busyFactorOverride{0};
  int64_t payloadGen = 0;                           // guarded by mu
  bool isClosed = false;                            // guarded by mu
  bool isPaused = false;                            // guarded by mu

  // Preemptive answers (preemptive.cc). Guarded by mu, all of it.
  struct PreemptiveState {
    std::shared_ptr<HeldAnswer> held;  // started at a pause of the utterance in progress; null when none
    platform::TimePoint quietSince;    // the pause in progress began; zero while the user is loud
    bool startedThisPause = false;
    int starts = 0;                    // starts in the turn being spoken
    std::string partial;               // the utterance's latest partial transcript (live transcription)
    int64_t started = 0;               // over the stream's life
    int64_t released = 0;              // of those, confirmed and used
  };
  PreemptiveState preemptive;  // guarded by mu

  platform::TaskGroup tasks;  // every task of the stream; joined by Close and the destructor
};

// Reaches a stream's private state for tests and benchmarks: flags, time points, buffers, the stages.
class ManagedStreamTestPeer {
 public:
  explicit ManagedStreamTestPeer(ManagedStream& s) : s_(*s.core_) {}

  // The stream's fields guarded by `mu`, by reference.
  struct Fields {
    Bytes& audioBuf;
    platform::CancelFunc& pipelineCancel;
    int64_t& sttGeneration;
    bool& isSpeaking;
    bool& isThinking;
    bool& isPaused;
    platform::TimePoint& lastAudioSentAt;
    platform::TimePoint& lastAudioEmittedAt;
    platform::TimePoint& userSpeechStartTime;
    platform::TimePoint& userSpeechEndTime;
    platform::TimePoint& botSpeakStartTime;
    PcmPieces& lastUserAudio;
    platform::TimePoint& sttStartTime;
    platform::TimePoint& sttEndTime;
    platform::TimePoint& llmStartTime;
    platform::TimePoint& llmEndTime;
    platform::TimePoint& ttsStartTime;
    platform::TimePoint& ttsFirstChunkTime;
    platform::TimePoint& ttsEndTime;
    platform::CancelFunc& responseCancel;
    platform::CancelFunc& ttsCancel;
    int64_t& payloadGen;
  };
  // Runs f(Fields&) under the stream's mutex.
  template <typename F>
  auto Locked(F&& f) {
    std::lock_guard<std::mutex> lock(s_.mu);
    Fields fields{s_.audioBuf,       s_.pipelineCancel,    s_.sttGeneration,       s_.isSpeaking,
                  s_.isThinking,     s_.isPaused,          s_.lastAudioSentAt,     s_.lastAudioEmittedAt,
                  s_.userSpeechStartTime, s_.userSpeechEndTime, s_.botSpeakStartTime, s_.lastUserAudio,
                  s_.sttStartTime,   s_.sttEndTime,        s_.llmStartTime,        s_.llmEndTime,
                  s_.ttsStartTime,   s_.ttsFirstChunkTime, s_.ttsEndTime,          s_.responseCancel,
                  s_.ttsCancel,      s_.payloadGen};
    return f(fields);
  }
  Error DoWrite(const Bytes& chunk) { return s_.doWrite(chunk); }
  void Emit(const EventType& t, EventData d = {}) { s_.emit(t, std::move(d)); }
  void EmitWithGen(const EventType& t, EventData d, int64_t g) { s_.emitWithGen(t, std::move(d), g); }
  void InternalInterrupt() { s_.internalInterrupt(); }
  bool IsLikelyNoise(const std::string& text, Duration d) { return s_.isLikelyNoise(text, d); }
  void RunLLMAndTTS(const ContextPtr& ctx) { s_.runLLMAndTTS(ctx, ""); }
  // Preemptive answers started and released so far.
  std::pair<int64_t, int64_t> PreemptiveCounts() const {
    std::lock_guard<std::mutex> lock(s_.mu);
    return {s_.preemptive.started, s_.preemptive.released};
  }
  bool HoldsAnswer() const {
    std::lock_guard<std::mutex> lock(s_.mu);
    return s_.preemptive.held != nullptr;
  }
  void RunBatchPipeline(Bytes audio) { s_.runBatchPipeline(std::move(audio)); }
  void Go(std::function<void()> fn) { s_.goTask(std::move(fn)); }
  ContextPtr RootContext() const { return s_.ctx; }
  RMSVAD* Vad() const { return s_.rmsVad; }
  EchoSuppressor& Echo() const { return *s_.echoSuppressor; }
  size_t RunningTasks() const { return s_.tasks.Running(); }
  // Written chunks the worker has not taken yet.
  size_t PendingChunks() const { return s_.writeChan->Size(); }

 private:
  StreamCore& s_;
};

}  // namespace orchestrator
