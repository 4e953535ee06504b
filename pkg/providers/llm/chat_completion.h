// The OpenAI-style chat-completion exchange shared by OpenAILLM and GroqLLM: the request body and the
// reading of a one-shot reply.
#pragma once

#include <string>
#include <vector>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/error.h"

namespace providers::llm {

// The request body, keys ascending: "messages" (null when there are none), "model", "stream" when
// `stream` is set, and "tool_choice" "auto" with "tools" when `tools` is given and not empty.
std::string BuildChatCompletionBody(const std::string& model, const std::vector<orchestrator::Message>& messages,
                                   const std::vector<orchestrator::Tool>* tools, bool stream);

// Reads the first choice's message content from a decoded status-200 body. `hasChoice` tells whether
// there was a choice at all; a null or missing content is an empty reply. Fails when the body does not
// have the expected shape.
platform::Result<std::string> ReadChatCompletionReply(const nlohmann::json& body, bool* hasChoice);

}  // namespace providers::llm
