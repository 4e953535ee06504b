// AnthropicLLM: the language-model adapter for Anthropic's Messages endpoint, one-shot (Complete) and
// streamed (StreamComplete, with tools). The history is shaped as turns.h describes: every system text in
// the top-level "system", no empty text block, tool calls and results as "tool_use" and "tool_result"
// blocks, the first and last message the user's.
//
// StreamComplete reads the documented event stream (message_start, content_block_start/delta/stop,
// message_delta, message_stop, ping, error): each "text_delta" goes to onChunk as soon as its event has
// arrived; the "input_json_delta" pieces of each "tool_use" block are gathered and the whole calls reported
// through onToolCall after the stream, in block order. An "error" event fails the call with the service's
// message, and so does a stream that ends before "message_stop". Both callbacks run on the caller's
// thread; an error from either ends the call with that error.
//
// Immutable after construction: any number of calls may run at once from any threads. Errors never
// contain the API key.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/http_client.h"
#include "pkg/providers/llm/settings.h"

namespace providers::llm {

inline constexpr const char* kAnthropicBaseURL = "https://api.anthropic.com";
// The API version every request names in its "anthropic-version" header.
inline constexpr const char* kAnthropicVersion = "2023-06-01";

// The request body, keys ascending: "max_tokens", "messages", "model", "stream" when `stream` is set,
// "system" when there is system text, and "tools" when `tools` is given and not empty.
std::string BuildAnthropicBody(const std::string& model, const std::vector<orchestrator::Message>& messages,
                               const std::vector<orchestrator::Tool>* tools = nullptr, bool stream = false);

class AnthropicLLM final : public orchestrator::StreamingLLMProvider {
 public:
  AnthropicLLM(std::string apiKey, std::string model, const LLMSettings& settings = {});

  // Offers no tools; the reply is the text of the first content block.
  platform::Result<std::string> Complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages,
                                         const std::vector<orchestrator::Tool>& tools) override;
  std::string Name() const override { return "anthropic-llm"; }
  // Either callback may be empty.
  platform::Result<std::string> StreamComplete(const platform::ContextPtr& ctx,
                                               const std::vector<orchestrator::Message>& messages,
                                               const std::vector<orchestrator::Tool>& tools, ChunkCallback onChunk,
                                               ToolCallCallback onToolCall) override;

  const std::string& URL() const { return url_; }

 private:
  platform::Result<std::unique_ptr<platform::HttpResponse>> send(const platform::ContextPtr& ctx,
                                                                 const std::string& body);
  platform::Result<std::string> complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages);
  platform::Result<std::string> streamComplete(const platform::ContextPtr& ctx,
                                               const std::vector<orchestrator::Message>& messages,
                                               const std::vector<orchestrator::Tool>& tools,
                                               const ChunkCallback& onChunk, const ToolCallCallback& onToolCall);

  const std::string apiKey_;
  const std::string url_;
  const std::string model_;
  const std::shared_ptr<platform::HttpClient> client_;
};

std::shared_ptr<AnthropicLLM> NewAnthropicLLM(std::string apiKey, std::string model,
                                              const LLMSettings& settings = {});

}  // namespace providers::llm
