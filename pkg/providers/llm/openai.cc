#include "pkg/providers/llm/openai.h"

#include <utility>

#include "pkg/providers/llm/chat_completion.h"
#include "pkg/providers/llm/http_common.h"

namespace providers::llm {

namespace {

platform::Error openaiStatusError(platform::HttpResponse& resp) {
  return platform::NewError("openai llm error (status " + std::to_string(resp.Status()) +
                            "): " + FormatErrorBody(resp));
}

}  // namespace

std::string OpenAIReasoningEffort(const std::string& model) {
  const bool reasoningFamily = model.rfind("gpt-5.", 0) == 0 || model.rfind("gpt-6", 0) == 0;
  // GPT-6 Astra has no "none" level: it cannot take tools on chat completions at all.
  if (!reasoningFamily || model.find("astra") != std::string::npos) return "";
  return "none";
}

OpenAILLM::OpenAILLM(std::string apiKey, std::string model, const LLMSettings& settings)
    : apiKey_(std::move(apiKey)),
      url_(EndpointURL(settings.baseURL, kOpenAIBaseURL, "/v1/chat/completions")),
      model_(std::move(model)),
      reasoningEffort_(OpenAIReasoningEffort(model_)),
      client_(ClientFor(settings)) {}

platform::Result<std::string> OpenAILLM::Complete(const platform::ContextPtr& ctx,
                                                  const std::vector<orchestrator::Message>& messages,
                                                  const std::vector<orchestrator::Tool>& /*tools*/) {
  return Redacted(complete(ctx, messages), apiKey_);
}

platform::Result<std::string> OpenAILLM::complete(const platform::ContextPtr& ctx,
                                                  const std::vector<orchestrator::Message>& messages) {
  auto response = PostChatCompletion(*client_, ctx, url_, apiKey_, model_, messages, nullptr, false,
                                     reasoningEffort_);
  if (!response.ok()) return response.error();
  platform::HttpResponse& resp = **response;
  if (resp.Status() != 200) return openaiStatusError(resp);
  auto body = ReadJSONBody(resp);
  if (!body.ok()) return body.error();
  bool hasChoice = false;
  auto reply = ReadChatCompletionReply(*body, &hasChoice);
  if (reply.ok() && !hasChoice) return platform::NewError("no choices returned from openai");
  return reply;
}

platform::Result<std::string> OpenAILLM::StreamComplete(const platform::ContextPtr& ctx,
                                                        const std::vector<orchestrator::Message>& messages,
                                                        const std::vector<orchestrator::Tool>& tools,
                                                        ChunkCallback onChunk, ToolCallCallback onToolCall) {
  return Redacted(streamComplete(ctx, messages, tools, onChunk, onToolCall), apiKey_);
}

platform::Result<std::string> OpenAILLM::streamComplete(const platform::ContextPtr& ctx,
                                                        const std::vector<orchestrator::Message>& messages,
                                                        const std::vector<orchestrator::Tool>& tools,
                                                        const ChunkCallback& onChunk,
                                                        const ToolCallCallback& onToolCall) {
  auto response = PostChatCompletion(*client_, ctx, url_, apiKey_, model_, messages, &tools, true, reasoningEffort_);
  if (!response.ok()) return response.error();
  platform::HttpResponse& resp = **response;
  if (resp.Status() != 200) return openaiStatusError(resp);
  return ReadChatCompletionStream(resp, onChunk, onToolCall, "openai llm error: ");
}

std::shared_ptr<OpenAILLM> NewOpenAILLM(std::string apiKey, std::string model, const LLMSettings& settings) {
  return std::make_shared<OpenAILLM>(std::move(apiKey), std::move(model), settings);
}

}  // namespace providers::llm
