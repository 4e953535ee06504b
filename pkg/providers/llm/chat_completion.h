// The OpenAI-style chat-completion exchange shared by OpenAILLM and GroqLLM: the request, the reading of a
// one-shot reply and of a streamed one.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/error.h"
#include "pkg/platform/http_client.h"

namespace providers::llm {

// The request body, keys ascending: "messages" (null when there are none), "model", "reasoning_effort" when
// `reasoningEffort` is not empty, "stream" when `stream` is set, and "tool_choice" "auto" with "tools" when
// `tools` is given and not empty.
std::string BuildChatCompletionBody(const std::string& model, const std::vector<orchestrator::Message>& messages,
                                   const std::vector<orchestrator::Tool>* tools, bool stream,
                                   const std::string& reasoningEffort = {});

// Reads the first choice's message content from a decoded status-200 body. `hasChoice` tells whether
// there was a choice at all; a null or missing content is an empty reply. Fails when the body does not
// have the expected shape.
platform::Result<std::string> ReadChatCompletionReply(const nlohmann::json& body, bool* hasChoice);

// POSTs the body of BuildChatCompletionBody with the bearer key; returns once the status and headers are in.
platform::Result<std::unique_ptr<platform::HttpResponse>> PostChatCompletion(
    platform::HttpClient& client, const platform::ContextPtr& ctx, const std::string& url, const std::string& apiKey,
    const std::string& model, const std::vector<orchestrator::Message>& messages,
    const std::vector<orchestrator::Tool>* tools, bool stream, const std::string& reasoningEffort = {});

// Reads a status-200 streamed reply to its end on the caller's thread: text pieces to `onChunk` as they
// arrive, then the gathered tool calls to `onToolCall` in ascending index order (either may be empty).
// Returns the whole text. An error event of the service fails with `servicePrefix` followed by the
// service's message; a body that ends before "[DONE]" or a finish reason fails; a callback's error is
// returned unchanged, and then no further callback runs.
platform::Result<std::string> ReadChatCompletionStream(
    platform::HttpResponse& response, const orchestrator::StreamingLLMProvider::ChunkCallback& onChunk,
    const orchestrator::StreamingLLMProvider::ToolCallCallback& onToolCall, const std::string& servicePrefix);

}  // namespace providers::llm
