// OpenAILLM: the language-model adapter for OpenAI's chat-completion endpoint, one-shot (Complete) and
// streamed (StreamComplete).
//
// Complete sends one POST and returns the text of the first choice; it never offers tools (the one-shot
// path serves replies and turn judgements that need none). StreamComplete asks for a streamed reply
// ("stream": true) and offers the given tools with "tool_choice" "auto": each piece of text goes to onChunk
// as soon as its event has arrived, the gathered tool calls go to onToolCall after the stream in ascending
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

inline constexpr const char* kOpenAIBaseURL = "https://api.openai.com";

class OpenAILLM final : public orchestrator::StreamingLLMProvider {
 public:
  OpenAILLM(std::string apiKey, std::string model, const LLMSettings& settings = {});

  // Ignores `tools`.
  platform::Result<std::string> Complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages,
                                         const std::vector<orchestrator::Tool>& tools) override;
  std::string Name() const override { return "openai-llm"; }
  // Either callback may be empty.
  platform::Result<std::string> StreamComplete(const platform::ContextPtr& ctx,
                                               const std::vector<orchestrator::Message>& messages,
                                               const std::vector<orchestrator::Tool>& tools, ChunkCallback onChunk,
                                               ToolCallCallback onToolCall) override;

  const std::string& URL() const { return url_; }

 private:
  platform::Result<std::string> complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages);
  platform::Result<std::string> streamComplete(const platform::ContextPtr& ctx,
                                               const std::vector<orchestrator::Message>& messages,
                                               const std::vector<orchestrator::Tool>& tools,
                                               const ChunkCallback& onChunk, const ToolCallCallback& onToolCall);

  const std::string apiKey_;
  const std::string url_;
  const std::string model_;
  const std::string reasoningEffort_;
  const std::shared_ptr<platform::HttpClient> client_;
};

// The "reasoning_effort" sent with `model`: "none" for OpenAI's reasoning models from GPT-5.1 on, which
// refuse function tools on chat completions with any other level ("Function tools with reasoning_effort are
// not supported for ... set reasoning_effort to 'none'") and would spend a voice turn's time thinking;
// empty (not sent) for the earlier models, which refuse the parameter.
std::string OpenAIReasoningEffort(const std::string& model);

std::shared_ptr<OpenAILLM> NewOpenAILLM(std::string apiKey, std::string model, const LLMSettings& settings = {});

}  // namespace providers::llm
