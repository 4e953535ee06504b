#include "pkg/providers/llm/groq.h"

#include <utility>

#include "pkg/providers/llm/chat_completion.h"
#include "pkg/providers/llm/http_common.h"

namespace providers::llm {

using platform::Error;
using platform::Result;

namespace {

Error groqAPIError(platform::HttpResponse& resp) { return platform::NewError("groq api error: " + FormatErrorBody(resp)); }

}  // namespace

GroqLLM::GroqLLM(std::string apiKey, std::string model, const LLMSettings& settings)
    : apiKey_(std::move(apiKey)),
      url_(EndpointURL(settings.baseURL, kGroqBaseURL, "/openai/v1/chat/completions")),
      model_(std::move(model)),
      client_(ClientFor(settings)) {}

Result<std::string> GroqLLM::Complete(const platform::ContextPtr& ctx,
                                      const std::vector<orchestrator::Message>& messages,
                                      const std::vector<orchestrator::Tool>& tools) {
  return Redacted(complete(ctx, messages, tools), apiKey_);
}

Result<std::string> GroqLLM::complete(const platform::ContextPtr& ctx,
                                      const std::vector<orchestrator::Message>& messages,
                                      const std::vector<orchestrator::Tool>& tools) {
  auto response = PostChatCompletion(*client_, ctx, url_, apiKey_, model_, messages, &tools, false);
  if (!response.ok()) return response.error();
  platform::HttpResponse& resp = **response;
  if (resp.Status() != 200) return groqAPIError(resp);
  auto body = ReadJSONBody(resp);
  if (!body.ok()) return body.error();
  bool hasChoice = false;
  auto reply = ReadChatCompletionReply(*body, &hasChoice);
  if (reply.ok() && !hasChoice) return platform::NewError("no response from groq");
  return reply;
}

Result<std::string> GroqLLM::StreamComplete(const platform::ContextPtr& ctx,
                                            const std::vector<orchestrator::Message>& messages,
                                            const std::vector<orchestrator::Tool>& tools, ChunkCallback onChunk,
                                            ToolCallCallback onToolCall) {
  return Redacted(streamComplete(ctx, messages, tools, onChunk, onToolCall), apiKey_);
}

Result<std::string> GroqLLM::streamComplete(const platform::ContextPtr& ctx,
                                            const std::vector<orchestrator::Message>& messages,
                                            const std::vector<orchestrator::Tool>& tools,
                                            const ChunkCallback& onChunk, const ToolCallCallback& onToolCall) {
  auto response = PostChatCompletion(*client_, ctx, url_, apiKey_, model_, messages, &tools, true);
  if (!response.ok()) return response.error();
  platform::HttpResponse& resp = **response;
  if (resp.Status() != 200) return groqAPIError(resp);
  return ReadChatCompletionStream(resp, onChunk, onToolCall, "groq api error: ");
}

std::shared_ptr<GroqLLM> NewGroqLLM(std::string apiKey, std::string model, const LLMSettings& settings) {
  return std::make_shared<GroqLLM>(std::move(apiKey), std::move(model), settings);
}

}  // namespace providers::llm
