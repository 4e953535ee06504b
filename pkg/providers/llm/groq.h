// GroqLLM: the language-model adapter for Groq's OpenAI-compatible chat-completion endpoint, one-shot
// (Complete) and streamed (StreamComplete). Tools, when given, are offered with "tool_choice" "auto".
//
// StreamComplete hands each piece of reply text to onChunk as soon as its event line has arrived, gathers
// the tool-call fragments and reports the whole calls through onToolCall after the stream, in ascending
// index order. Both callbacks run on the caller's thread; an error from either ends the call with that
// error and an empty text. An error event in the stream fails the call with the service's message, and so
// does a stream that ends before "[DONE]" or a finish reason.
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

inline constexpr const char* kGroqBaseURL = "https://api.groq.com";

class GroqLLM final : public orchestrator::StreamingLLMProvider {
 public:
  GroqLLM(std::string apiKey, std::string model, const LLMSettings& settings = {});

  platform::Result<std::string> Complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages,
                                         const std::vector<orchestrator::Tool>& tools) override;
  std::string Name() const override { return "groq-llm"; }
  // Either callback may be empty.
  platform::Result<std::string> StreamComplete(const platform::ContextPtr& ctx,
                                               const std::vector<orchestrator::Message>& messages,
                                               const std::vector<orchestrator::Tool>& tools, ChunkCallback onChunk,
                                               ToolCallCallback onToolCall) override;

  const std::string& URL() const { return url_; }

 private:
  platform::Result<std::string> complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages,
                                         const std::vector<orchestrator::Tool>& tools);
  platform::Result<std::string> streamComplete(const platform::ContextPtr& ctx,
                                               const std::vector<orchestrator::Message>& messages,
                                               const std::vector<orchestrator::Tool>& tools,
                                               const ChunkCallback& onChunk, const ToolCallCallback& onToolCall);

  const std::string apiKey_;
  const std::string url_;
  const std::string model_;
  const std::shared_ptr<platform::HttpClient> client_;
};

std::shared_ptr<GroqLLM> NewGroqLLM(std::string apiKey, std::string model, const LLMSettings& settings = {});

}  // namespace providers::llm
