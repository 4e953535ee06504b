// Reader of a streamed chat completion: server-sent events whose data lines carry JSON deltas.
//
// The parser is fed the response body in pieces exactly as they arrive, split anywhere (inside a line, a
// UTF-8 sequence or a CRLF pair), and produces the same text pieces and tool calls whatever the split.
// Each line runs up to and including a line feed and may be up to kMaxStreamLineBytes long (a longer one
// fails the stream: no real event comes near it, and a line that never ends would otherwise grow without
// bound); a last line without a line feed is never looked at. Lines are trimmed; only lines beginning with
// "data: " (one space) carry events; "[DONE]" ends the stream; a data line that is not a decodable event, or
// has no choices, is skipped.
//
// The services report a failure in the middle of a stream as an event of its own: a data object holding
// "error" (OpenAI, Groq), announced or not by an "event: error" line (Groq's tool_use_failed). Such an event
// fails the stream with the service's message, and so does any data line of an "error" event. A reply is
// complete once "[DONE]" or a choice's "finish_reason" has arrived; Finish tells a body that ended before.
//
// Text pieces are handed to the callback the moment their line is complete. Tool-call fragments are
// gathered by their "index" and reported after the stream, in ascending index order; negative indices are
// kept out of the report, and only indices that occurred are visited.
//
// One parser belongs to one call and is used from one thread; it holds no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/error.h"

namespace providers::llm {

// One tool-call fragment of a delta.
struct ToolCallFragment {
  int64_t index = 0;
  std::string id;
  std::string name;
  std::string arguments;
};

// What one trimmed data line holds once decoded: the first choice's delta.
struct StreamDelta {
  std::string content;
  std::vector<ToolCallFragment> toolCalls;
  bool finished = false;  // the first choice carries a finish reason
  std::string error;      // StreamLineKind::Error: the service's message
};

// The longest event-stream line the parser buffers.
inline constexpr size_t kMaxStreamLineBytes = size_t{1} << 20;
// The most text and tool-call fragments one streamed reply may gather: far beyond any spoken answer, and a
// service that streams events without end fails the reply here instead of growing it without bound.
inline constexpr size_t kMaxStreamReplyBytes = size_t{4} << 20;

// Splits a piece of an event stream into lines for `handleLine` (without their line feed), keeping an
// unfinished line in `pending` for the next piece. A line over kMaxStreamLineBytes, or an error from
// `handleLine`, sets `stopped` and is returned; once stopped, input is ignored. Shared by the readers of
// every model service's stream, so all split and bound lines alike.
platform::Error FeedStreamLines(std::string_view piece, std::string& pending, bool& stopped,
                                const std::function<platform::Error(std::string_view)>& handleLine);

enum class StreamLineKind { Skip, Done, Delta, Error };

// Classifies one line (with or without its line end) and decodes its event. A data object holding a
// non-empty "error" is an Error line, its message in `delta->error`.
StreamLineKind ParseStreamLine(std::string_view line, StreamDelta* delta);

// Removes white space (ASCII and the Unicode space characters) from both ends.
std::string_view TrimSpace(std::string_view s);

class ChatStreamParser {
 public:
  using ChunkCallback = std::function<platform::Error(const std::string& piece)>;

  // `onChunk` may be empty.
  explicit ChatStreamParser(ChunkCallback onChunk);

  // Consumes the next piece of the body. Returns the callback's error, or an error for a line longer than
  // kMaxStreamLineBytes or a reply over kMaxStreamReplyBytes, any of which ends the stream; after an error or "[DONE]" further input is
  // ignored.
  platform::Error Feed(std::string_view piece);

  // True once "[DONE]" has been read (or the callback failed): the rest of the body does not matter.
  bool Stopped() const { return stopped_; }

  // To be called when the body has ended: an error unless "[DONE]" or a finish reason has arrived (a
  // stream cut short by the service or a proxy is not a whole reply).
  platform::Error Finish() const;

  // True when the error Feed returned is the service's own (an error event), not the callback's or a limit's.
  bool ServiceFailed() const { return serviceFailed_; }

  // Every non-empty text piece so far, concatenated.
  const std::string& Content() const { return content_; }

  // The gathered calls with a non-negative index, in ascending index order.
  std::vector<orchestrator::ToolCallEventData> ToolCalls() const;

 private:
  struct toolCallState {
    std::string id;
    std::string name;
    std::string arguments;
  };

  platform::Error handleLine(std::string_view line);

  ChunkCallback onChunk_;
  std::string pending_;  // the current line so far, without its line feed
  std::string content_;
  std::map<int64_t, toolCallState> calls_;
  size_t gatheredBytes_ = 0;  // content_ and every call's fragments
  std::string eventName_;     // the "event:" field of the event being read; reset by a blank line
  bool stopped_ = false;
  bool done_ = false;          // "[DONE]" read
  bool finished_ = false;      // a finish reason read
  bool serviceFailed_ = false;
};

}  // namespace providers::llm
