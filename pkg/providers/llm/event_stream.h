// Reader of a server-sent event stream in its general form: "event:" and "data:" fields, an event ended
// by a blank line, several data lines of one event joined by a line feed, comment lines (":") ignored.
// The Anthropic and Gemini adapters read their streamed replies with it; the OpenAI-style reader in sse.h
// knows only that family's data lines.
//
// Fed the body in pieces exactly as they arrive, split anywhere (inside a line, a UTF-8 sequence or a CRLF
// pair), it hands over the same events whatever the split. A line may be up to kMaxStreamLineBytes long
// and one event's data up to the same size; beyond, the stream fails (a line that never ends would
// otherwise grow without bound). An event not closed by a blank line before the body ends is never handed
// over.
//
// One reader belongs to one call and is used from one thread; it holds no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "pkg/platform/error.h"

namespace providers::llm {

struct StreamEvent {
  std::string name;  // the "event:" field; "" when the event had none
  std::string data;  // the "data:" lines, joined by "\n"
};

class EventStreamReader {
 public:
  // Called for each complete event that has data; its error ends the stream.
  using EventCallback = std::function<platform::Error(const StreamEvent& event)>;

  explicit EventStreamReader(EventCallback onEvent);

  // Consumes the next piece of the body. Returns the callback's error or the error of an oversized line or
  // event; after an error, or after Stop(), further input is ignored.
  platform::Error Feed(std::string_view piece);

  // Ignore the rest of the body (the stream's documented end has been read).
  void Stop() { stopped_ = true; }
  bool Stopped() const { return stopped_; }

 private:
  platform::Error handleLine(std::string_view line);

  EventCallback onEvent_;
  std::string pending_;  // the current line so far, without its line feed
  StreamEvent event_;    // the event being gathered
  bool hasData_ = false;
  bool stopped_ = false;
};

}  // namespace providers::llm
