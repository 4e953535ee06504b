// OpenAILLM: the language-model adapter for OpenAI's chat-completion endpoint. One POST per call; the text
// of the first choice is the reply. Tools are never offered to the model.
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

inline constexpr const char* kOpenAIBaseURL = "https://api.openai.com";

class OpenAILLM final : public orchestrator::LLMProvider {
 public:
  OpenAILLM(std::string apiKey, std::string model, const LLMSettings& settings = {});

  // Ignores `tools`.
  platform::Result<std::string> Complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages,
                                         const std::vector<orchestrator::Tool>& tools) override;
  std::string Name() const override { return "openai-llm"; }

  const std::string& URL() const { return url_; }

 private:
  platform::Result<std::string> complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages);

  const std::string apiKey_;
  const std::string url_;
  const std::string model_;
  const std::shared_ptr<platform::HttpClient> client_;
};

std::shared_ptr<OpenAILLM> NewOpenAILLM(std::string apiKey, std::string model, const LLMSettings& settings = {});

}  // namespace providers::llm
