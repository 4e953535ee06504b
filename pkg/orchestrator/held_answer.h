// HeldAnswer: an answer started while the user paused, before the turn was confirmed (preemptive.cc).
//
// The task that starts it fills it in: the transcript it was started from, the conversation the model was
// asked about, the model's stream as it arrives (text, tool calls, its end) and the audio of the answer's
// first piece. Nothing of it reaches the host or the session until the turn is confirmed; then the
// streaming pipeline reads the held stream back through the StreamingLLMProvider interface (StreamComplete
// replays what arrived and goes on with what is still arriving), so wait tokens, tool calls (run only now),
// the history and the events follow the same path as an answer asked for after the confirmation.
//
// Threads: one producer (the preemptive task and its synthesis task), one consumer (the confirmation, then
// the pipeline). Every member is safe from any thread. Cancel ends the request and the synthesis; the
// queues are closed once the producer has stopped, so a consumer never waits for a cancelled answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/channel.h"
#include "pkg/platform/clock.h"
#include "pkg/platform/context.h"
#include "pkg/platform/thread_annotations.h"

namespace orchestrator {

class HeldAnswer final : public StreamingLLMProvider {
 public:
  // `ctx` is the answer's own context (a child of the stream's root); `cancel` ends it.
  HeldAnswer(ContextPtr ctx, platform::CancelFunc cancel, int64_t generation);

  const ContextPtr& Context() const { return ctx_; }
  // The utterance (utterance.generation) it was started in.
  int64_t Generation() const { return generation_; }
  void Cancel() { cancel_(); }

  // ---- The producer's side.
  // The transcript the answer starts from, or the transcription's failure (reported by the confirmation as
  // the turn's own, as a transcription made then would be).
  void SetTranscript(Result<std::string> transcript);
  // The history the model was asked about, ending with the user's message.
  void SetConversation(std::vector<Message> history);
  // The model's stream, in order. Each waits while the consumer is far behind, until the answer is cancelled.
  Error AddChunk(std::string chunk);
  Error AddToolCall(const ToolCallEventData& call);
  void EndStream(Result<std::string> result);
  // The first piece to be spoken, set before its synthesis starts and before the chunk that completes it is
  // added; its audio, then its end.
  void SetFirstPiece(std::string piece);
  Error AddAudio(Bytes pcm);
  void EndAudio(Error err);
  // The producer has stopped: whatever was not ended is ended as cancelled.
  void Abandon();

  // When the transcription ran (unset with a live transcript) and when the model was asked and began to
  // answer: the turn's latency figures take them over when the answer is released.
  struct Times {
    platform::TimePoint sttStart, sttEnd, llmStart, llmFirstToken;
  };
  void SetTimes(const Times& times);
  Times GetTimes() const;

  // ---- The consumer's side.
  // Waits for the transcript, until `waiter` is done or the answer has none.
  Result<std::string> WaitTranscript(const ContextPtr& waiter);
  // The transcript once set; empty before, or when there is none.
  std::string Transcript() const;
  // The transcription's failure; none while it runs, after a success, or when it was cut off.
  Error TranscriptionFailure() const;
  // Empty when the model was not asked (the transcript looked like noise).
  std::vector<Message> Conversation() const;
  std::string FirstPiece() const;
  // The first piece's next audio; ErrChannelClosed once it is all taken (then AudioError says how it ended).
  Result<Bytes> NextAudio(const ContextPtr& waiter);
  Error AudioError() const;

  // StreamingLLMProvider: replays the held stream into the callbacks (`messages` and `tools` were decided
  // when the request was made). Complete is not used.
  std::string Name() const override { return "held-answer"; }
  Result<std::string> Complete(const ContextPtr& ctx, const std::vector<Message>& messages,
                               const std::vector<Tool>& tools) override;
  Result<std::string> StreamComplete(const ContextPtr& ctx, const std::vector<Message>& messages,
                                     const std::vector<Tool>& tools, ChunkCallback onChunk,
                                     ToolCallCallback onToolCall) override;

 private:
  struct Item {
    enum Kind { kChunk, kToolCall, kEnd } kind = kChunk;
    std::string text;
    ToolCallEventData call;
    Error err;  // kEnd: the model's failure, if any
  };

  const ContextPtr ctx_;
  const platform::CancelFunc cancel_;
  const int64_t generation_;
  platform::Channel<std::string> transcript_{1};
  platform::Channel<Item> stream_{1024};
  platform::Channel<Bytes> audio_{4096};

  mutable platform::Mutex mu_;
  std::vector<Message> conversation_ GUARDED_BY(mu_);
  std::string transcriptText_ GUARDED_BY(mu_);
  Times times_ GUARDED_BY(mu_);
  Error transcriptionFailure_ GUARDED_BY(mu_);
  std::string firstPiece_ GUARDED_BY(mu_);
  Error audioErr_ GUARDED_BY(mu_);
  bool streamEnded_ GUARDED_BY(mu_) = false;
  bool audioEnded_ GUARDED_BY(mu_) = false;
};

}  // namespace orchestrator
