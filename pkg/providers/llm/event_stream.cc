#include "pkg/providers/llm/event_stream.h"

#include <utility>

#include "pkg/providers/llm/sse.h"

namespace providers::llm {

using platform::Error;

EventStreamReader::EventStreamReader(EventCallback onEvent) : onEvent_(std::move(onEvent)) {}

Error EventStreamReader::Feed(std::string_view piece) {
  return FeedStreamLines(piece, pending_, stopped_, [this](std::string_view line) { return handleLine(line); });
}

Error EventStreamReader::handleLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    // The blank line ends the event.
    StreamEvent event = std::exchange(event_, StreamEvent{});
    const bool hasData = std::exchange(hasData_, false);
    if (!hasData) return Error();
    return onEvent_ ? onEvent_(event) : Error();
  }
  if (line[0] == ':') return Error();  // a comment, often a keep-alive
  const size_t colon = line.find(':');
  std::string_view field = line.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  if (field == "event") {
    event_.name = std::string(value);
  } else if (field == "data") {
    if (event_.data.size() + value.size() + 1 > kMaxStreamLineBytes) {
      return platform::NewError("event stream event longer than " + std::to_string(kMaxStreamLineBytes >> 10) +
                                " KiB");
    }
    if (hasData_) event_.data += '\n';
    event_.data.append(value);
    hasData_ = true;
  }
  return Error();  // "id", "retry" and unknown fields do not matter here
}

}  // namespace providers::llm
