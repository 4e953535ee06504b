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
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/orchestrator/managed_stream.h"
#include "pkg/orchestrator/pcm_pieces.h"
#include "pkg/platform/first_data_timeout.h"
#include "pkg/platform/task_group.h"
#include "pkg/platform/thread_annotations.h"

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
  void Close() EXCLUDES(mu);
  void Interrupt() EXCLUDES(mu);
  bool IsUserSpeaking() const;
  void NotifyAudioPlayed() EXCLUDES(mu);  // latency.cc, as the rest of this group
  void RecordPlayedOutput(const Bytes& chunk);
  void SetEchoSampleRates(int playbackRate, int inputRate);
  void SetEchoPathDelay(Duration delay);
  double LastRMS() const;
  int64_t GetLatency() const EXCLUDES(mu);
  LatencyBreakdown GetLatencyBreakdown() const EXCLUDES(mu);
  int64_t GetEndToEndLatency() const EXCLUDES(mu);
  UserAudioExport ExportLastUserAudio() const EXCLUDES(mu);
  const SessionPtr& Session() const { return session; }

  // ---- managed_stream.cc
  // Starts the worker (and the greeting); once, right after construction.
  void start();
  void processBackgroundAudio() EXCLUDES(mu);
  void emit(const EventType& type, EventData data = {}) EXCLUDES(mu);
  // `waitForRoom` false: a control event is dropped rather than wait for room (used by Close, which must
  // not depend on the consumer).
  void emitWithGen(const EventType& type, EventData data, int64_t gen, bool waitForRoom = true) EXCLUDES(mu);
  // Starts `fn` on a task of the stream's group; the task keeps the stream alive.
  void goTask(std::function<void()> fn);
  void interrupt() EXCLUDES(mu);

  // ---- ingestion.cc
  Error doWrite(const Bytes& chunk) EXCLUDES(mu);
  void onSpeechStart() EXCLUDES(mu);
  void onSpeechEnd() EXCLUDES(mu);
  void holdThenTranscribe(Bytes audioData) EXCLUDES(mu);

  // ---- interruption.cc
  // `closing`: called by Close; "INTERRUPTED" is then offered without waiting for room.
  void internalInterrupt(bool closing = false) EXCLUDES(mu);
  // Removes queued "AUDIO_CHUNK" events older than `generation`.
  void dropAudioBefore(int64_t generation);

  // ---- transcription.cc
  bool isLikelyNoise(const std::string& transcript, Duration duration) EXCLUDES(mu);
  // The checks of isLikelyNoise, without its debug line.
  bool looksLikeNoise(const std::string& transcript, Duration duration) EXCLUDES(mu);
  // The agent carries on with what it was saying after an utterance that did not interrupt it (noise, too
  // few words, a failed transcription): unpaused, the user's audio settled, "BOT_RESUMED". Not while the
  // user is speaking again (false then): that utterance decides.
  bool resumeAgent() EXCLUDES(mu);
  void runBatchPipeline(Bytes audioData) EXCLUDES(mu);

  // ---- streaming_stt.cc
  void startStreamingSTT(const std::shared_ptr<StreamingSTTProvider>& provider) EXCLUDES(mu);
  void onStreamingTranscript(const ContextPtr& streamCtx, int64_t generation, const std::string& text,
                             bool isFinal) EXCLUDES(mu);

  // ---- response.cc
  // `held`: the turn's preemptive answer, confirmed (see runStreamingLLMPipeline).
  void runLLMAndTTS(const ContextPtr& ctx, const std::string& transcript,
                    std::shared_ptr<HeldAnswer> held = nullptr) EXCLUDES(mu);
  // One answer being spoken, in one piece or several: its synthesis context (a child of the response's),
  // its place among syntheses (see AgentState::ttsSeq) and the output generation its audio carries, fixed
  // when it starts so that audio arriving after an interruption can never pass for a newer answer's.
  struct Speech {
    ContextPtr ctx;
    platform::CancelFunc cancel;
    uint64_t synthesis = 0;
    int64_t generation = 0;
  };
  // The agent starts speaking: flags and time points of the turn, then "BOT_SPEAKING".
  Speech beginSpeech(const ContextPtr& responseCtx) EXCLUDES(mu);
  // Synthesizes `text` as (part of) `speech`, passing its audio on as it comes. A failure is reported
  // ("TTS error: ...") unless the speech was cut off on purpose; either way it is returned.
  Error speak(const Speech& speech, const std::string& text) EXCLUDES(mu);
  // The speech is over (spoken, failed or cut off); clears the speaking state unless a newer one owns it.
  void endSpeech(const Speech& speech) EXCLUDES(mu);
  // The audio callback handed to the synthesis provider: waits while the agent is paused, drops audio of
  // a cancelled speech, and emits the rest as "AUDIO_CHUNK" events of the speech's generation.
  Error onSynthesizedAudio(const Speech& speech, const Bytes& pcm) EXCLUDES(mu);
  // What a failed synthesis reports: its error, or the time-out when `limit` cut it off.
  std::string synthesisFailure(const Error& err, const platform::FirstDataTimeout& limit) const;
  void retryAfterIncompleteTurn(const ContextPtr& ctx, int64_t generation) EXCLUDES(mu);
  void greet() EXCLUDES(mu);

  // ---- llm_pipeline.cc
  // `held`: an answer started before the turn was confirmed; it is read back instead of asking the model
  // when it was asked about the conversation as it stands, else thrown away. Cancelled when done either way.
  void runStreamingLLMPipeline(const ContextPtr& responseCtx, const std::shared_ptr<StreamingLLMProvider>& llm,
                               std::shared_ptr<HeldAnswer> held = nullptr) EXCLUDES(mu);
  // The model's request for the conversation `history`: the turn instruction, then the history.
  static std::vector<Message> pipelineMessages(std::vector<Message> history);
  // Speaks an answer piece by piece, on a thread of its own, while the model writes the rest.
  class PieceSpeaker;

  // ---- preemptive.cc
  // Per chunk, on the worker, after ingestion: follows pauses inside the user's utterance (`quiet`: the
  // detector judged the chunk silence), starts a preemptive answer after a long enough one, and throws the
  // held answer away when the user goes on.
  void followPause(bool userSpeaking, bool quiet) EXCLUDES(mu);
  // Transcribes `audio` (batch) or takes `transcript` (live), then asks the model and holds the answer.
  // `spoken`: the utterance's length up to the pause.
  void runPreemptive(const std::shared_ptr<HeldAnswer>& held, Bytes audio, std::string transcript, Duration spoken,
                     std::shared_ptr<StreamingLLMProvider> llm) EXCLUDES(mu);
  void synthesizeHeldPiece(const std::shared_ptr<HeldAnswer>& held, std::string piece);
  // Takes the held answer of the utterance `generation` for its confirmation; null when there is none.
  std::shared_ptr<HeldAnswer> takeHeldAnswerLocked(int64_t generation) REQUIRES(mu);
  // Takes the held answer to throw it away (cancel it outside `mu`); null when there is none.
  std::shared_ptr<HeldAnswer> dropHeldAnswerLocked() REQUIRES(mu);
  // Speaks the held audio of `held`'s first piece as `speech`. False when there was none to speak (its
  // synthesis failed before any audio): the caller synthesizes the piece itself.
  bool speakHeld(const Speech& speech, HeldAnswer& held, Error* err) EXCLUDES(mu);

  // ---- helpers (managed_stream.cc)
  platform::TimePoint now() const { return clock->Now(); }
  // A configured time limit in seconds as a duration; 0 (no limit) without an orchestrator.
  Duration limitOf(unsigned Config::*field) const;
  // From now on the user's last audio grows by at most the idle tail while the user is silent; see
  // CapturedAudio::lastUserAudioCap.
  void settleLastUserAudioLocked() REQUIRES(mu);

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

  // The stream's lock: it guards the turn state below. Taken briefly, never around a provider call, a
  // callback or a blocking queue operation (managed_stream.h gives the order against the other locks).
  mutable platform::Mutex mu;

  // What the agent is doing: idle, thinking (a response is on its way) or speaking (a speech is being
  // synthesized), paused while the user may be barging in; the response and synthesis an interruption
  // cuts off; the output generation its audio carries.
  struct AgentState {
    bool speaking = false;
    bool thinking = false;
    bool paused = false;                  // synthesized audio is held until the utterance is judged
    platform::CancelFunc responseCancel;  // empty when absent
    platform::CancelFunc ttsCancel;       // the speech being synthesized; empty when absent
    // Counts syntheses; a synthesis clears `speaking` and ttsCancel at its end only while it is the latest.
    uint64_t ttsSeq = 0;
    int64_t outputGen = 0;  // raised by each interruption; stamped on every event
    // Rounds of tool calls answered since the user's latest final transcript; see kMaxToolRounds.
    int toolRounds = 0;
    // The agent's audio last went out (written with TurnTimes::audioSent): the detector stays strict for a
    // while after it, against the echo of the agent's voice.
    platform::TimePoint lastAudioAt;
  };
  AgentState agent GUARDED_BY(mu);

  // The user's utterance being transcribed: its generation (raised at each speech start, so that late
  // results of an earlier one are recognised) and its transcription.
  struct UtteranceState {
    int64_t generation = 0;
    platform::CancelFunc pipelineCancel;                // empty when absent
    std::shared_ptr<platform::Channel<Bytes>> sttChan;  // the live transcription's input; null when absent
    // The utterance has ended and its transcript has not come yet (the live service's final text, or the
    // batch transcription's answer). Speech starting again meanwhile continues the utterance (see
    // onSpeechStart): the pause was inside it.
    bool transcriptPending = false;
  };
  UtteranceState utterance GUARDED_BY(mu);

  // The turn's time points, from the user's speech to the agent's audio: the latency figures (latency.cc).
  // Unset (zero) until reached in the turn.
  struct TurnTimes {
    platform::TimePoint userSpeechStart;
    platform::TimePoint userSpeechEnd;
    platform::TimePoint sttStart;
    platform::TimePoint sttEnd;
    platform::TimePoint llmStart;
    platform::TimePoint llmFirstToken;
    platform::TimePoint llmEnd;
    // When the first text to be spoken was complete: the model's end, or its first sentence when the
    // answer is spoken while it is written. Unset: llmEnd.
    platform::TimePoint firstText;
    platform::TimePoint ttsStart;
    platform::TimePoint ttsFirstChunk;
    platform::TimePoint ttsEnd;
    platform::TimePoint botSpeakStart;
    platform::TimePoint audioSent;  // the agent's audio last went out (or the host reported it played)
  };
  TurnTimes turn GUARDED_BY(mu);

  // The captured audio the stream keeps: the recent audio (the lead-in, then the utterance the batch path
  // transcribes; the echo check looks back on its end) and the user's last utterance for the export, with
  // its place in the captured audio, which the echo removal needs.
  struct CapturedAudio {
    Bytes recent;
    // Shared pieces, so the export copies pointers under `mu`, not the utterance.
    PcmPieces lastUserAudio;
    // While the user is silent lastUserAudio grows only up to this many bytes, so a long silence does not
    // make it grow without bound. Unbounded while an utterance is being spoken; at a speech end the tail
    // may take 30 s more (the time for the transcript), once the utterance is judged 2 s more.
    size_t lastUserAudioCap = 0;
    int64_t lastUserAudioEnd = 0;  // capturedSamples at lastUserAudio's end
  };
  CapturedAudio captured GUARDED_BY(mu);

  bool isClosed GUARDED_BY(mu) = false;
  std::atomic<bool> closeOnce{false};  // makes Close act once
  // The host's busy factor for the detector (SetBargeInBusyFactor); 0 or less: the configured one.
  std::atomic<double> busyFactorOverride{0};

  // Preemptive answers (preemptive.cc).
  struct PreemptiveState {
    std::shared_ptr<HeldAnswer> held;  // started at a pause of the utterance in progress; null when none
    platform::TimePoint quietSince;    // the pause in progress began; zero while the user is loud
    bool startedThisPause = false;
    int starts = 0;                    // starts in the turn being spoken
    std::string partial;               // the utterance's latest partial transcript (live transcription)
    int64_t started = 0;               // over the stream's life
    int64_t released = 0;              // of those, confirmed and used
  };
  PreemptiveState preemptive GUARDED_BY(mu);

  platform::TaskGroup tasks;  // every task of the stream; joined by Close and the destructor
};

// Reaches a stream's private state for tests and benchmarks: flags, time points, buffers, the stages.
class ManagedStreamTestPeer {
 public:
  explicit ManagedStreamTestPeer(ManagedStream& s) : s_(*s.core_) {}

  // The stream's state guarded by `mu`, by reference.
  struct Fields {
    StreamCore::AgentState& agent;
    StreamCore::UtteranceState& utterance;
    StreamCore::TurnTimes& turn;
    StreamCore::CapturedAudio& captured;
  };
  // Runs f(Fields&) under the stream's mutex.
  template <typename F>
  auto Locked(F&& f) {
    platform::MutexLock lock(s_.mu);
    Fields fields{s_.agent, s_.utterance, s_.turn, s_.captured};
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
    platform::MutexLock lock(s_.mu);
    return {s_.preemptive.started, s_.preemptive.released};
  }
  bool HoldsAnswer() const {
    platform::MutexLock lock(s_.mu);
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
