// The language-model adapters reading a service's answer: any status and body (success or error, whole or
// streamed in pieces) ends in a reply or an error, never a crash; an error text never holds the key and
// stays short enough for one console line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fake_http.h"
#include "fuzz/fuzz_input.h"
#include "pkg/platform/context.h"
#include "pkg/providers/llm/anthropic.h"
#include "pkg/providers/llm/google.h"
#include "pkg/providers/llm/groq.h"
#include "pkg/providers/llm/openai.h"

namespace {

constexpr const char* kKey = "sk-fuzz-secret-key";

std::vector<orchestrator::Message> conversation() {
  orchestrator::Message m;
  m.Role = "user";
  m.Content = "hi";
  return {m};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const int adapter = in.Byte() % 5;
  auto client = std::make_shared<fuzz::FakeClient>();
  client->Add(fuzz::ReplyFrom(in.Rest()));
  const providers::llm::LLMSettings settings{"http://127.0.0.1:9", client};
  const platform::ContextPtr ctx = platform::Background();

  platform::Result<std::string> reply = std::string();
  size_t streamed = 0;
  switch (adapter) {
    case 0: reply = providers::llm::NewOpenAILLM(kKey, "m", settings)->Complete(ctx, conversation(), {}); break;
    case 1: reply = providers::llm::NewGroqLLM(kKey, "m", settings)->Complete(ctx, conversation(), {}); break;
    case 2:
      reply = providers::llm::NewGroqLLM(kKey, "m", settings)
                  ->StreamComplete(
                      ctx, conversation(), {},
                      [&](const std::string& piece) {
                        streamed += piece.size();
                        return platform::Error();
                      },
                      [](const orchestrator::ToolCallEventData&) { return platform::Error(); });
      break;
    case 3: reply = providers::llm::NewAnthropicLLM(kKey, "m", settings)->Complete(ctx, conversation(), {}); break;
    default: reply = providers::llm::NewGoogleLLM(kKey, "m", settings)->Complete(ctx, conversation(), {}); break;
  }
  if (!reply.ok()) {
    const std::string& text = reply.error().Message();
    FUZZ_CHECK(text.find(kKey) == std::string::npos);
    FUZZ_CHECK(text.size() <= 8192);
  } else if (adapter == 2) {
    FUZZ_CHECK(reply->size() == streamed);
  }
  return 0;
}
