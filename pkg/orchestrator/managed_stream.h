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
// session locks and the leaf locks of the event queue and of contexts (a TrySend, a Close or an IsDone under
// `mu`). The echo suppressor's lock is never taken under `mu`. No provider, handler, callback or
// blocking queue operation runs while `mu` is held. The state it guards and the functions that take it, and
// the state behind each of those other locks, are annotated for Clang's thread-safety analysis
// (`make check-thread-safety`).
//
// Lifetime: the stream is always owned by a std::shared_ptr. Its state lives in an object of its own
// (managed_stream_internal.h, for the stream's own files and for tests) to which each task holds a strong
// reference, so that state outlives the tasks. Every task belongs to the stream's task group and is joined
// by Close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "pkg/orchestrator/orchestrator.h"
#include "pkg/orchestrator/session.h"
#include "pkg/orchestrator/types.h"
#include "pkg/platform/channel.h"
#include "pkg/platform/clock.h"
#include "pkg/platform/context.h"

namespace orchestrator {

class StreamCore;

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
  std::shared_ptr<EventChannel> Events() const;
  void Close();
  // Cuts the agent off now (the interruption of the barge-in rule).
  void Interrupt();
  // Whether the stream's detector is in speech; false without an RMSVAD.
  bool IsUserSpeaking() const;
  // A key the caller pressed (telephone hosts): emits a "DTMF" event with the key; no turn begins or ends.
  void NotifyDTMF(char key);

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
  // The detector's busy factor from now on (Config::BargeInBusyFactor), for a host whose echo canceller now
  // takes the echo out of what it writes; 0 or less goes back to the configured one. Any task.
  void SetBargeInBusyFactor(double factor);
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

  const SessionPtr& Session() const;

 private:
  friend class ManagedStreamTestPeer;
  friend std::shared_ptr<ManagedStream> NewManagedStream(const ContextPtr&, OrchestratorPtr, SessionPtr,
                                                         std::shared_ptr<const platform::Clock>);
  // The stream itself (managed_stream_internal.h); its tasks keep it alive.
  std::shared_ptr<StreamCore> core_;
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
