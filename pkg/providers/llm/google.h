// GoogleLLM: the language-model adapter for Google Gemini, one-shot (generateContent) and streamed with
// function calls (streamGenerateContent with alt=sse). The history is shaped as turns.h describes: the
// system texts in "systemInstruction", roles "user" and "model" alternating, the last content the user's;
// tool calls become "functionCall" parts of the model's content and their results "functionResponse"
// parts ({"result": <text>}) of a user content.
//
// StreamComplete hands the text of each streamed chunk to onChunk as soon as its event has arrived
// (thought parts are not spoken), gathers the "functionCall" parts and reports them through onToolCall after
// the stream, in order of arrival; a call without an id from the service gets "call_<n>" (n from 1), so
// that its result can be matched to it. A chunk holding "error" fails the call with the service's
// message, a prompt blocked without candidates fails it with the block reason, and so does a stream that
// ends without any candidate's "finishReason". Both callbacks run on the caller's thread; an error from
// either ends the call with that error.
//
// The key travels in the x-goog-api-key header, never in the URL, so that it cannot end up in access or
// proxy logs; Gemini echoes a bad key in its error body, so error texts mask it.
//
// Immutable after construction: any number of calls may run at once from any threads.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/http_client.h"
#include "pkg/providers/llm/settings.h"

namespace providers::llm {

inline constexpr const char* kGoogleBaseURL = "https://generativelanguage.googleapis.com";

// The request body, keys ascending: "contents", "systemInstruction" when there is system text, and
// "tools" ({"functionDeclarations": [...]}, each with its JSON schema in "parametersJsonSchema") when
// `tools` is given and not empty.
std::string BuildGoogleBody(const std::vector<orchestrator::Message>& messages,
                            const std::vector<orchestrator::Tool>* tools = nullptr);

class GoogleLLM final : public orchestrator::StreamingLLMProvider {
 public:
  // The model is part of the endpoint URL.
  GoogleLLM(std::string apiKey, std::string model, const LLMSettings& settings = {});

  // Offers no tools; the reply is the text of the first part of the first candidate.
  platform::Result<std::string> Complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages,
                                         const std::vector<orchestrator::Tool>& tools) override;
  std::string Name() const override { return "google-llm"; }
  // Either callback may be empty.
  platform::Result<std::string> StreamComplete(const platform::ContextPtr& ctx,
                                               const std::vector<orchestrator::Message>& messages,
                                               const std::vector<orchestrator::Tool>& tools, ChunkCallback onChunk,
                                               ToolCallCallback onToolCall) override;

  // The one-shot endpoint; the streamed one is StreamURL().
  const std::string& URL() const { return url_; }
  const std::string& StreamURL() const { return streamURL_; }

 private:
  platform::Result<std::unique_ptr<platform::HttpResponse>> send(const platform::ContextPtr& ctx,
                                                                 const std::string& url, std::string body);
  platform::Result<std::string> complete(const platform::ContextPtr& ctx,
                                         const std::vector<orchestrator::Message>& messages);
  platform::Result<std::string> streamComplete(const platform::ContextPtr& ctx,
                                               const std::vector<orchestrator::Message>& messages,
                                               const std::vector<orchestrator::Tool>& tools,
                                               const ChunkCallback& onChunk, const ToolCallCallback& onToolCall);

  const std::string apiKey_;
  const std::string url_;
  const std::string streamURL_;
  const std::string model_;
  const std::shared_ptr<platform::HttpClient> client_;
};

std::shared_ptr<GoogleLLM> NewGoogleLLM(std::string apiKey, std::string model, const LLMSettings& settings = {});

}  // namespace providers::llm
