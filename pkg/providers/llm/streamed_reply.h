// What the Anthropic and Gemini adapters share while reading a streamed reply: the body read into an
// event-stream reader, each event's data decoded as a JSON object, the reply's text gathered and handed
// on piece by piece within the size every streamed reply is held to, and the error of a refused request.
//
// One StreamedReply belongs to one call and is used from its thread; it holds no lock.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/error.h"
#include "pkg/platform/http_client.h"
#include "pkg/providers/llm/event_stream.h"

namespace providers::llm {

class StreamedReply {
 public:
  // `service` names the adapter in error texts ("anthropic", "google"); `onChunk` may be empty and must
  // outlive this object.
  StreamedReply(std::string service, const orchestrator::StreamingLLMProvider::ChunkCallback& onChunk);

  // The event's data as a JSON object, or "<service> llm stream: bad event: ...".
  platform::Result<nlohmann::json> Decode(const StreamEvent& event) const;
  // Counts `bytes` more of text or tool-call fragments; fails once the reply would pass
  // kMaxStreamReplyBytes.
  platform::Error Count(size_t bytes);
  // Counts, gathers and hands on a piece of the answer's text (an empty piece is skipped).
  platform::Error AddText(const std::string& piece);
  const std::string& Text() const { return text_; }

 private:
  const std::string service_;
  const orchestrator::StreamingLLMProvider::ChunkCallback& onChunk_;
  std::string text_;
  size_t gatheredBytes_ = 0;
};

// Feeds the body to `reader` until the body ends, `done()` holds or a read or the reader fails.
platform::Error ReadEventStream(platform::HttpResponse& response, EventStreamReader& reader,
                                const std::function<bool()>& done);

// "<service> llm error (status <n>): <the body's text form>", for an answer other than 200.
platform::Error ServiceStatusError(const std::string& service, platform::HttpResponse& response);

}  // namespace providers::llm
