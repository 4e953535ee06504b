#include "pkg/orchestrator/held_answer.h"

#include <utility>

namespace orchestrator {
namespace {

const Error ErrHeldAnswerCancelled = platform::NewError("preemptive answer cancelled");

}  // namespace

HeldAnswer::HeldAnswer(ContextPtr ctx, platform::CancelFunc cancel, int64_t generation)
    : ctx_(std::move(ctx)), cancel_(std::move(cancel)), generation_(generation) {}

void HeldAnswer::SetTranscript(Result<std::string> transcript) {
  if (!transcript.ok() && !ctx_->IsDone()) {
    platform::MutexLock lock(mu_);
    transcriptionFailure_ = transcript.error();
  }
  if (transcript.ok()) {
    {
      platform::MutexLock lock(mu_);
      transcriptText_ = *transcript;
    }
    (void)transcript_.TrySend(std::move(*transcript));
  }
  transcript_.Close();
}

void HeldAnswer::SetConversation(std::vector<Message> history) {
  platform::MutexLock lock(mu_);
  conversation_ = std::move(history);
}

Error HeldAnswer::AddChunk(std::string chunk) {
  Item item;
  item.text = std::move(chunk);
  return stream_.Send(ctx_, std::move(item));
}

Error HeldAnswer::AddToolCall(const ToolCallEventData& call) {
  Item item;
  item.kind = Item::kToolCall;
  item.call = call;
  return stream_.Send(ctx_, std::move(item));
}

void HeldAnswer::EndStream(Result<std::string> result) {
  {
    platform::MutexLock lock(mu_);
    if (streamEnded_) return;
    streamEnded_ = true;
  }
  Item item;
  item.kind = Item::kEnd;
  if (!result.ok()) item.err = result.error();
  // Fails only once the answer is cancelled; the consumer then sees the queue closed.
  (void)stream_.Send(ctx_, std::move(item));
  stream_.Close();
}

void HeldAnswer::SetFirstPiece(std::string piece) {
  platform::MutexLock lock(mu_);
  firstPiece_ = std::move(piece);
}

Error HeldAnswer::AddAudio(Bytes pcm) { return audio_.Send(ctx_, std::move(pcm)); }

void HeldAnswer::EndAudio(Error err) {
  {
    platform::MutexLock lock(mu_);
    if (audioEnded_) return;
    audioEnded_ = true;
    audioErr_ = std::move(err);
  }
  audio_.Close();
}

void HeldAnswer::Abandon() {
  transcript_.Close();
  EndStream(Result<std::string>(ErrHeldAnswerCancelled));
  bool audioStarted;
  {
    platform::MutexLock lock(mu_);
    audioStarted = !firstPiece_.empty();
  }
  // Audio that was never started has nothing to end; a consumer looks at it only for a matching piece.
  if (!audioStarted) audio_.Close();
}

Result<std::string> HeldAnswer::WaitTranscript(const ContextPtr& waiter) { return transcript_.Recv(waiter); }

void HeldAnswer::SetTimes(const Times& times) {
  platform::MutexLock lock(mu_);
  times_ = times;
}

HeldAnswer::Times HeldAnswer::GetTimes() const {
  platform::MutexLock lock(mu_);
  return times_;
}

std::string HeldAnswer::Transcript() const {
  platform::MutexLock lock(mu_);
  return transcriptText_;
}

Error HeldAnswer::TranscriptionFailure() const {
  platform::MutexLock lock(mu_);
  return transcriptionFailure_;
}

std::vector<Message> HeldAnswer::Conversation() const {
  platform::MutexLock lock(mu_);
  return conversation_;
}

std::string HeldAnswer::FirstPiece() const {
  platform::MutexLock lock(mu_);
  return firstPiece_;
}

Result<Bytes> HeldAnswer::NextAudio(const ContextPtr& waiter) { return audio_.Recv(waiter); }

Error HeldAnswer::AudioError() const {
  platform::MutexLock lock(mu_);
  return audioErr_;
}

Result<std::string> HeldAnswer::Complete(const ContextPtr&, const std::vector<Message>&, const std::vector<Tool>&) {
  return platform::NewError("a held answer is only read as a stream");
}

Result<std::string> HeldAnswer::StreamComplete(const ContextPtr& ctx, const std::vector<Message>&,
                                               const std::vector<Tool>&, ChunkCallback onChunk,
                                               ToolCallCallback onToolCall) {
  std::string full;
  for (;;) {
    auto item = stream_.Recv(ctx);
    if (!item.ok()) {
      if (ctx->IsDone()) return ctx->Err();
      return ErrHeldAnswerCancelled;
    }
    switch (item->kind) {
      case Item::kChunk:
        full += item->text;
        if (Error err = onChunk(item->text)) return err;
        break;
      case Item::kToolCall:
        if (Error err = onToolCall(item->call)) return err;
        break;
      case Item::kEnd:
        if (item->err) return item->err;
        return full;
    }
  }
}

}  // namespace orchestrator
