#include "pkg/providers/llm/streamed_reply.h"

#include <utility>

#include "pkg/providers/llm/http_common.h"
#include "pkg/providers/llm/sse.h"

namespace providers::llm {

using nlohmann::json;
using platform::Error;

StreamedReply::StreamedReply(std::string service, const orchestrator::StreamingLLMProvider::ChunkCallback& onChunk)
    : service_(std::move(service)), onChunk_(onChunk) {}

platform::Result<json> StreamedReply::Decode(const StreamEvent& event) const {
  auto parsed = DecodeJSONValue(event.data);
  if (!parsed.ok()) return platform::NewError(service_ + " llm stream: bad event: " + parsed.error().Message());
  if (auto err = CheckKind(*parsed, JSONKind::Object, "")) return err;
  return parsed;
}

Error StreamedReply::Count(size_t bytes) {
  if (bytes > kMaxStreamReplyBytes - gatheredBytes_) {
    return platform::NewError("streamed reply longer than " + std::to_string(kMaxStreamReplyBytes >> 20) + " MiB");
  }
  gatheredBytes_ += bytes;
  return Error();
}

Error StreamedReply::AddText(const std::string& piece) {
  if (piece.empty()) return Error();
  if (auto err = Count(piece.size())) return err;
  text_ += piece;
  return onChunk_ ? onChunk_(piece) : Error();
}

Error ReadEventStream(platform::HttpResponse& response, EventStreamReader& reader, const std::function<bool()>& done) {
  while (!done()) {
    auto piece = response.Read();
    if (!piece.ok()) return piece.error();
    if (piece->empty()) return Error();
    if (auto err = reader.Feed(*piece)) return err;
  }
  return Error();
}

Error ServiceStatusError(const std::string& service, platform::HttpResponse& response) {
  return platform::NewError(service + " llm error (status " + std::to_string(response.Status()) +
                            "): " + FormatErrorBody(response));
}

}  // namespace providers::llm
