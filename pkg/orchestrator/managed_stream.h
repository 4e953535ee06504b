// ManagedStream: the real-time turn-taking engine of one conversation.
//
// The host writes captured 16-bit mono PCM with Write and reads OrchestratorEvent records from Events():
// the user started or stopped speaking, transcripts, the agent's reply, synthesized audio chunks,
// interruptions, errors. One worker task runs ingestion on every written chunk, in order; each finished
// utterance is held for 150 ms and then transcribed and answered on a task of its own; the greeting, the
// retry after an incomplete turn and tool follow-ups run on tasks of their own as well.
//
// The stages of a turn live in separate files, one per stage:
//   managed_stream.cc  creation, worker, Write, events (emit), Close
//   ingestion.cc       doWrite: detector tuning, echo check, speech start/end, hold task
//   interruption.cc    internalInterrupt and dropAudioBefore
//   transcription.cc   runBatchPipeline, the noise filter, the barge-in rule
//   streaming_stt.cc   startStreamingSTT and the transcript callback
//   response.cc        runLLMAndTTS, the audio callback, retry and greeting
//   llm_pipeline.cc    runStreamingLLMPipeline and tool calls
//   latency.cc         playback feedback, latency figures, audio export
//
// Host interface and threads:
//   - Write: from one capture task. Copies the chunk; waits while the write queue (512 chunks) is full;
//     after Close the chunk is dropped and Write returns at once.
//   - Events: the event queue (1024). Read it on one consumer task until it is closed (Close closes it).
//     A consumer that plays audio keeps the Generation of the latest "INTERRUPTED" and discards every
//     "AUDIO_CHUNK" with a lower one.
//   - NotifyAudioPlayed: from the playback path, also the audio device's thread; takes `mu` briefly, never
//     waits for the event queue (so a consumer stuck on a full queue cannot stall the device).
//   - RecordPlayedOutput, SetEchoSampleRates, SetEchoPathDelay: any task; they take only the echo
//     suppressor's lock.
//   - GetLatency, GetLatencyBreakdown, GetEndToEndLatency, ExportLastUserAudio, LastRMS, IsUserSpeaking,
//     Interrupt: any task, also the event consumer while the queue is full.
//   - Close: any task; only the first call acts. It cancels everything, closes the event queue and then
//     waits for the stream's tasks to end (they end promptly once cancelled). Do not call it from inside a
//     provider callback or a tool handler: the task running that provider call would be waited for.
//
// Locks: `mu` is the stream's only lock. Order: (host's playback lock) -> `mu` -> detector / orchestrator /
// session locks. The echo suppressor's lock is never taken under `mu`. No provider, handler, callback or
// blocking queue operation runs while `mu` is held.
//
// Lifetime: the stream is always owned by a std::shared_ptr; each task holds a strong reference, so the
// stream outlives its tasks. Every task belongs to the stream's task group and is joined by Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pkg/orchestrator/orchestrator.h"
#include "pkg/orchestrator/pcm_pieces.h"
#include "pkg/orchestrator/session.h"
#include "pkg/orchestrator/types.h"
#include "pkg/platform/channel.h"
#include "pkg/platform/clock.h"
#include "pkg/platform/context.h"
#include "pkg/platform/first_data_timeout.h"
#include "pkg/platform/task_group.h"

namespace orchestrator {

class EchoSuppressor;
class RMSVAD;

// Latency figures of the latest turn, whole milliseconds (truncated toward zero). A figure is 0 when one of
// its time points is unset; it may be negative when its later time point belongs to an earlier turn.
struct LatencyBreakdown {
  int64_t UserToSTT = 0;
  int64_t STT = 0;
  int64_t UserToLLM = 0;
  int64_t LLM = 0;
  int64_t UserToTTSFirstByte = 0;
  int64_t LLMToTTSFirstByte = 0;
  int64_t TTSTotal = 0;
  int64_t BotStartLatency = 0;
  int64_t UserToPlay = 0;
  // The model's time to its first streamed text (the whole reply's time when it does not stream).
  int64_t LLMFirstToken = 0;
};

// The user's last utterance: as captured, and with echo frames silenced. Both null when nothing is held;
// without an echo suppressor both point to the same array.
struct UserAudioExport {
  std::shared_ptr<const Bytes> raw;
  std::shared_ptr<const Bytes> processed;
};

// One tool call with the text handed back to the model.
struct pendingToolResult {
  ToolCallEventData tc;
  std::string result;
};

using EventChannel = platform::Channel<OrchestratorEvent>;

class ManagedStream : public std::enable_shared_from_this<ManagedStream> {
 public:
  struct Private {};
  ManagedStream(Private, const ContextPtr& ctx, OrchestratorPtr o, SessionPtr session,
                std::shared_ptr<const platform::Clock> clock);
  ~ManagedStream();
  ManagedStream(const ManagedStream&) = delete;
  ManagedStream& operator=(const ManagedStream&) = delete;

  // ---- Lifecycle and events (managed_stream.cc)
  // Queues a copy of `chunk` for the worker. Always returns no error.
  Error Write(const Bytes& chunk);
  Error Write(const uint8_t* data, size_t n);
  // The receiving side of the event queue; closed by Close.
  std::shared_ptr<EventChannel> Events() const { return events; }
  void Close();
  // Cuts the agent off now (the interruption of the barge-in rule).
  void Interrupt();
  // Whether the stream's detector is in speech; false without an RMSVAD.
  bool IsUserSpeaking() const;

  // ---- Playback feedback, latency and export (latency.cc)
  // The host played agent audio now.
  void NotifyAudioPlayed();
  // PCM the host has just played, for the echo suppressor. An empty chunk changes nothing.
  void RecordPlayedOutput(const Bytes& chunk);
  void SetEchoSampleRates(int playbackRate, int inputRate);
  // The echo path's delay as the host knows it (its echo canceller's estimate, or the devices' reported
  // latencies): the time from audio given to RecordPlayedOutput to its echo in the audio given to Write,
  // both counted from their first sample. The echo check then looks only near it at once, instead of
  // learning it from the echo first; it keeps following the audio from there. Call again whenever the
  // estimate changes; a value within 10 ms of the delay the check follows changes nothing.
  void SetEchoPathDelay(Duration delay);
  // RMS of the last chunk the detector processed; 0 without an RMSVAD.
  double LastRMS() const;
  // End of the user's latest utterance to the start of the agent's reply; 0 when unset or when the reply
  // belongs to an earlier turn.
  int64_t GetLatency() const;
  LatencyBreakdown GetLatencyBreakdown() const;
  // End of the user's latest utterance to the latest played or emitted agent audio, under the rules of
  // GetLatency.
  int64_t GetEndToEndLatency() const;
  UserAudioExport ExportLastUserAudio() const;

  const SessionPtr& Session() const { return session; }

 private:
  friend class ManagedStreamTestPeer;
  friend std::shared_ptr<ManagedStream> NewManagedStream(const ContextPtr&, OrchestratorPtr, SessionPtr,
                                                         std::shared_ptr<const platform::Clock>);

  // ---- managed_stream.cc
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
  void runLLMAndTTS(const ContextPtr& ctx, const std::string& transcript);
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
  void runStreamingLLMPipeline(const ContextPtr& responseCtx, const std::shared_ptr<StreamingLLMProvider>& llm);
  // Speaks an answer piece by piece, on a thread of its own, while the model writes the rest.
  class PieceSpeaker;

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
  int64_t payloadGen = 0;                           // guarded by mu
  bool isClosed = false;                            // guarded by mu
  bool isPaused = false;                            // guarded by mu

  platform::TaskGroup tasks;  // every task of the stream; joined by Close and the destructor
};

using ManagedStreamPtr = std::shared_ptr<ManagedStream>;

// A running stream: its root context is a child of `ctx`; its detector is a clone of the orchestrator's
// template (none without one); it greets first when the orchestrator's FirstSpeaker is "bot". Every timing
// rule of the stream reads and waits on `clock`: the time points of the turn (latency figures, detector
// tuning, the interruption window), the 150 ms hold, the greeting and retry delays, the paused audio's
// polling, a control event's wait for room and the services' time limits. The detector's hang-over runs on
// the detector's own clock (give both the same one).
ManagedStreamPtr NewManagedStream(const ContextPtr& ctx, OrchestratorPtr o, SessionPtr session,
                                  std::shared_ptr<const platform::Clock> clock = platform::SystemClock());

// Number of words: runs of non-white-space characters.
int countWords(const std::string& text);

// The system message that opens every streaming model request (323 bytes).
const std::string& StreamingPipelineInstruction();

}  // namespace orchestrator
