// AnthropicLLM: the language-model adapter for Anthropic's messages endpoint. The last non-empty system
// message becomes the "system" text; every other message is sent as a role/content pair. One POST per
// call; the text of the first content block is the reply. Tools are never offered.
//
// Immutable after construction: any number of Complete calls may run at once from any threads. Errors
// never contain the API key.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/http_client.h"
#include "pkg/providers/llm/settings.h"

namespace providers::llm {

inline constexpr const char* kAnthropicBaseURL = "https://api.anthropic.com";

// The request body, keys ascending: "max_tokens", "messages" (null when only system messages were given),
// "model", and "system" when the last system message has text.
std::string BuildAnthropicBody(const std::string& model, const std::vector<orchestrator::Message>& messages);

class AnthropicLLM final : public orchestrator::LLMProvider {
 public:
  AnthropicLLM(std::string apiKey, std::string model, const LLMSettings& settings = {});

  // Ignores `tools`.
  platform::Result<std::string> Complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages,
                                         const std::vector<orchestrator::Tool>& tools) override;
  std::string Name() const override { return "anthropic-llm"; }

  const std::string& URL() const { return url_; }

 private:
  platform::Result<std::string> complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages);

  const std::string apiKey_;
  const std::string url_;
  const std::string model_;
  const std::shared_ptr<platform::HttpClient> client_;
};

std::shared_ptr<AnthropicLLM> NewAnthropicLLM(std::string apiKey, std::string model,
                                              const LLMSettings& settings = {});

}  // namespace providers::llm
