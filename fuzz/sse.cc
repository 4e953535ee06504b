// The event-stream reader of streamed model replies: whatever the body and however it is split into
// pieces, the reader gives the same text, the same tool calls and the same verdict as when fed the body in
// one piece, and never gathers more than its limits allow.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "pkg/providers/llm/sse.h"

namespace {

using providers::llm::ChatStreamParser;

struct Outcome {
  std::string content;
  std::vector<std::string> pieces;
  std::vector<orchestrator::ToolCallEventData> calls;
  bool failed = false;
};

// Feeds `body` in pieces of `pieceBytes` (the whole body when 0), stopping where a client would.
Outcome feed(std::string_view body, size_t pieceBytes) {
  Outcome out;
  ChatStreamParser parser([&out](const std::string& piece) {
    out.pieces.push_back(piece);
    return platform::Error();
  });
  if (pieceBytes == 0) pieceBytes = body.size() + 1;
  while (!body.empty() && !parser.Stopped()) {
    const size_t n = std::min(pieceBytes, body.size());
    if (parser.Feed(body.substr(0, n))) {
      out.failed = true;
      break;
    }
    body.remove_prefix(n);
  }
  out.content = parser.Content();
  out.calls = parser.ToolCalls();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t pieceBytes = 1 + in.Byte() % 16;
  const std::string_view body = in.Rest();

  const Outcome whole = feed(body, 0);
  const Outcome split = feed(body, pieceBytes);
  FUZZ_CHECK(whole.failed == split.failed);
  FUZZ_CHECK(whole.content == split.content);
  FUZZ_CHECK(whole.pieces == split.pieces);
  FUZZ_CHECK(whole.calls.size() == split.calls.size());
  for (size_t i = 0; i < whole.calls.size(); ++i) {
    FUZZ_CHECK(whole.calls[i].Name == split.calls[i].Name);
    FUZZ_CHECK(whole.calls[i].Arguments == split.calls[i].Arguments);
    FUZZ_CHECK(whole.calls[i].CallID == split.calls[i].CallID);
  }
  FUZZ_CHECK(whole.content.size() <= providers::llm::kMaxStreamReplyBytes);

  // Each line on its own, as the reader classifies it.
  for (std::string_view line : fuzz::Split(body, "\n")) {
    providers::llm::StreamDelta delta;
    (void)providers::llm::ParseStreamLine(line, &delta);
    const std::string_view trimmed = providers::llm::TrimSpace(line);
    FUZZ_CHECK(trimmed.size() <= line.size());
  }
  return 0;
}
