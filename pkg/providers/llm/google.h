// GoogleLLM: the language-model adapter for Google Gemini's generateContent endpoint. Every message is
// sent as one content with a single text part ("system" is sent as "user", "assistant" as "model"). One
// POST per call; the text of the first part of the first candidate is the reply. Tools are never offered.
//
// The key travels in the x-goog-api-key header, never in the URL, so that it cannot end up in access or
// proxy logs; Gemini echoes a bad key in its error body, so error texts mask it.
//
// Immutable after construction: any number of Complete calls may run at once from any threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/http_client.h"
#include "pkg/providers/llm/settings.h"

namespace providers::llm {

inline constexpr const char* kGoogleBaseURL = "https://generativelanguage.googleapis.com";

// One content of a request, written with its fields in this order.
struct GoogleMessage {
  std::string Role;
  std::vector<std::string> Parts;  // texts; each becomes {"text": ...}
};

GoogleMessage ToGoogleMessage(const orchestrator::Message& m);

// The request body: {"contents": [...]}, or "contents" null when there are no messages.
std::string BuildGoogleBody(const std::vector<orchestrator::Message>& messages);

class GoogleLLM final : public orchestrator::LLMProvider {
 public:
  // The model is part of the endpoint URL.
  GoogleLLM(std::string apiKey, std::string model, const LLMSettings& settings = {});

  // Ignores `tools`.
  platform::Result<std::string> Complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages,
                                         const std::vector<orchestrator::Tool>& tools) override;
  std::string Name() const override { return "google-llm"; }

  const std::string& URL() const { return url_; }

 private:
  platform::Result<std::string> complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages);

  const std::string apiKey_;
  const std::string url_;
  const std::string model_;
  const std::shared_ptr<platform::HttpClient> client_;
};

std::shared_ptr<GoogleLLM> NewGoogleLLM(std::string apiKey, std::string model, const LLMSettings& settings = {});

}  // namespace providers::llm
