// How each language-model adapter reads what the service answers: the reply it returns, every error text of
// its failure table, credentials kept out of errors, cancellation and connection reuse.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/context.h"
#include "pkg/providers/llm/anthropic.h"
#include "pkg/providers/llm/google.h"
#include "pkg/providers/llm/groq.h"
#include "pkg/providers/llm/openai.h"
#include "tests/support/http_server.h"

namespace replies_test {
namespace {

using orchestrator::LLMProvider;
using orchestrator::Message;
using providers::llm::LLMSettings;
using testsupport::HttpTestServer;
using testsupport::ScriptedResponse;

constexpr const char* kKey = "AIzaSy-secret-key-42";

enum class Adapter { OpenAI, Groq, GroqStream, Anthropic, Google };

const char* adapterName(Adapter a) {
  switch (a) {
    case Adapter::OpenAI: return "openai";
    case Adapter::Groq: return "groq";
    case Adapter::GroqStream: return "groq streaming";
    case Adapter::Anthropic: return "anthropic";
    case Adapter::Google: return "google";
  }
  return "";
}

std::vector<Message> conversation() {
  Message m;
  m.Role = "user";
  m.Content = "hi";
  return {m};
}

platform::Result<std::string> call(Adapter adapter, const std::string& baseURL, const platform::ContextPtr& ctx) {
  const LLMSettings settings{baseURL, nullptr};
  switch (adapter) {
    case Adapter::OpenAI:
      return providers::llm::NewOpenAILLM(kKey, "m", settings)->Complete(ctx, conversation(), {});
    case Adapter::Groq:
      return providers::llm::NewGroqLLM(kKey, "m", settings)->Complete(ctx, conversation(), {});
    case Adapter::GroqStream:
      return providers::llm::NewGroqLLM(kKey, "m", settings)->StreamComplete(ctx, conversation(), {}, nullptr, nullptr);
    case Adapter::Anthropic:
      return providers::llm::NewAnthropicLLM(kKey, "m", settings)->Complete(ctx, conversation(), {});
    case Adapter::Google:
      return providers::llm::NewGoogleLLM(kKey, "m", settings)->Complete(ctx, conversation(), {});
  }
  return platform::NewError("unknown adapter");
}

struct Row {
  const char* name;
  Adapter adapter;
  ScriptedResponse response;
  std::optional<std::string> reply;  // set: the call succeeds with this text
  std::string error;                 // else: the exact error text ("*" when any decoding error will do)
};

std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

ScriptedResponse html(int status) {
  return ScriptedResponse::Text(status, "<html><body>Service Unavailable</body></html>", "text/html");
}

ScriptedResponse withStatus(ScriptedResponse r, int status) {
  r.status = status;
  return r;
}

TEST(LLMReplies, RepliesAndErrorTexts) {
  using R = ScriptedResponse;
  const std::string rateLimited = R"({"error":{"message":"rate limited"}})";
  const std::string chatReply = R"({"choices":[{"message":{"content":"first"}},{"message":{"content":"second"}}]})";
  const std::vector<Row> rows = {
      // OpenAI.
      {"only the first choice", Adapter::OpenAI, R::Json(200, chatReply), "first", ""},
      {"tool calls only: empty reply", Adapter::OpenAI,
       R::Json(200, R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c"}]}}]})"), "", ""},
      {"reply text kept unchanged", Adapter::OpenAI,
       R::Json(200, R"({"choices":[{"message":{"content":" ✓ Hola. "}}],"usage":{"total_tokens":3}})"), " ✓ Hola. ", ""},
      {"no choices", Adapter::OpenAI, R::Json(200, R"({"choices":[]})"), std::nullopt, "no choices returned from openai"},
      {"choices missing", Adapter::OpenAI, R::Json(200, "{}"), std::nullopt, "no choices returned from openai"},
      {"429", Adapter::OpenAI, R::Json(429, rateLimited), std::nullopt,
       "openai llm error (status 429): map[error:map[message:rate limited]]"},
      {"201 is a failure", Adapter::OpenAI, R::Json(201, R"({"choices":[{"message":{"content":"x"}}]})"), std::nullopt,
       "openai llm error (status 201): map[choices:[map[message:map[content:x]]]]"},
      {"500 with an empty body", Adapter::OpenAI, R::Text(500, ""), std::nullopt, "openai llm error (status 500): <nil>"},
      {"undecodable 200 body", Adapter::OpenAI, R::Text(200, "<html>"), std::nullopt, "*"},
      {"200 body of the wrong shape", Adapter::OpenAI, R::Json(200, R"({"choices":"many"})"), std::nullopt, "*"},
      // Groq, one-shot.
      {"groq reply", Adapter::Groq, R::Json(200, chatReply), "first", ""},
      {"groq no choices", Adapter::Groq, R::Json(200, R"({"choices":[]})"), std::nullopt, "no response from groq"},
      {"groq 429", Adapter::Groq, R::Json(429, rateLimited), std::nullopt,
       "groq api error: map[error:map[message:rate limited]]"},
      {"groq 503 html", Adapter::Groq, html(503), std::nullopt, "groq api error: <nil>"},
      {"groq error body: numbers, arrays, empty object, trailing bytes", Adapter::Groq,
       R::Json(400, R"({"code":1e6,"list":[1.5,true,null,"a b"],"z":{}} trailing)"), std::nullopt,
       "groq api error: map[code:1e+06 list:[1.5 true <nil> a b] z:map[]]"},
      // Groq, streamed: the same error texts.
      {"groq stream 429", Adapter::GroqStream, R::Json(429, rateLimited), std::nullopt,
       "groq api error: map[error:map[message:rate limited]]"},
      {"groq stream 503 html", Adapter::GroqStream, html(503), std::nullopt, "groq api error: <nil>"},
      {"groq stream 201 is a failure", Adapter::GroqStream, withStatus(R::Sse("data: [DONE]\n"), 201), std::nullopt,
       "groq api error: <nil>"},
      // Anthropic.
      {"anthropic reply", Adapter::Anthropic, R::Json(200, R"({"content":[{"type":"text","text":"hey"},{"text":"no"}]})"),
       "hey", ""},
      {"anthropic first block without text", Adapter::Anthropic,
       R::Json(200, R"({"content":[{"type":"tool_use"},{"text":"no"}]})"), "", ""},
      {"anthropic no content", Adapter::Anthropic, R::Json(200, R"({"content":[]})"), std::nullopt,
       "no content returned from anthropic"},
      {"anthropic content missing", Adapter::Anthropic, R::Json(200, R"({"id":"x"})"), std::nullopt,
       "no content returned from anthropic"},
      {"anthropic 400", Adapter::Anthropic, R::Json(400, R"({"error":{"type":"invalid_request_error"}})"), std::nullopt,
       "anthropic llm error (status 400): map[error:map[type:invalid_request_error]]"},
      {"anthropic 529 html", Adapter::Anthropic, html(529), std::nullopt, "anthropic llm error (status 529): <nil>"},
      // Google.
      {"google reply", Adapter::Google,
       R::Json(200, R"({"candidates":[{"content":{"parts":[{"text":"hola"}]}},{"content":{"parts":[{"text":"x"}]}}]})"),
       "hola", ""},
      {"google first part empty", Adapter::Google,
       R::Json(200, R"({"candidates":[{"content":{"parts":[{"text":""},{"text":"second"}]}}]})"), "", ""},
      {"google no candidates", Adapter::Google, R::Json(200, R"({"candidates":[]})"), std::nullopt,
       "no response from google llm"},
      {"google no parts", Adapter::Google, R::Json(200, R"({"candidates":[{"content":{"parts":[]}}]})"), std::nullopt,
       "no response from google llm"},
      {"google candidate without content", Adapter::Google, R::Json(200, R"({"candidates":[{}]})"), std::nullopt,
       "no response from google llm"},
      {"google 500", Adapter::Google, R::Json(500, R"({"error":{"code":500,"status":"INTERNAL"}})"), std::nullopt,
       "google llm error (status 500): map[error:map[code:500 status:INTERNAL]]"},
      // Hostile bodies: nesting that would exhaust the stack once copied, error bodies too long to print.
      {"deeply nested reply", Adapter::OpenAI, R::Json(200, nested(60000)), std::nullopt,
       "invalid json: nested deeper than 64 levels at byte 65"},
      {"deeply nested error body", Adapter::Anthropic, R::Json(400, nested(60000)), std::nullopt,
       "anthropic llm error (status 400): <nil>"},
      {"huge error body clipped", Adapter::Groq, R::Json(400, "[\"" + std::string(5000, 'x') + "\"]"), std::nullopt,
       "groq api error: [" + std::string(2047, 'x') + "... (5002 bytes)"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(adapterName(row.adapter)) + ": " + row.name);
    HttpTestServer server;
    ASSERT_FALSE(server.StartError()) << server.StartError().Message();
    server.Enqueue(row.response);
    auto got = call(row.adapter, server.BaseURL(), platform::Background());
    if (row.reply) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, *row.reply);
    } else {
      ASSERT_FALSE(got.ok()) << "reply: " << *got;
      if (row.error == "*") {
        EXPECT_FALSE(got.error().Message().empty());
      } else {
        EXPECT_EQ(got.error().Message(), row.error);
      }
    }
  }
}

// Services echo a bad key in their error bodies (Gemini: "Invalid API key: <key>"); no error text may
// carry it.
TEST(LLMReplies, ErrorsNeverContainTheKey) {
  const std::string echo = std::string(R"({"error":{"code":400,"message":"API key not valid.",)") +
                           R"("details":[{"debug":"Invalid API key: )" + kKey + R"("}]}})";
  for (Adapter a : {Adapter::OpenAI, Adapter::Groq, Adapter::GroqStream, Adapter::Anthropic, Adapter::Google}) {
    SCOPED_TRACE(adapterName(a));
    HttpTestServer server;
    server.Enqueue(ScriptedResponse::Json(400, echo));
    server.Enqueue(ScriptedResponse::Text(200, std::string("not json ") + kKey));
    // A stream that is not JSON is read as a stream without events, so only the error status applies there.
    const int calls = a == Adapter::GroqStream ? 1 : 2;
    for (int i = 0; i < calls; ++i) {
      auto got = call(a, server.BaseURL(), platform::Background());
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message().find(kKey), std::string::npos) << got.error().Message();
      for (auto e = got.error(); e; e = e.Cause()) EXPECT_EQ(e.Message().find(kKey), std::string::npos);
      if (i == 0) {
        EXPECT_NE(got.error().Message().find("Invalid API key: [redacted]"), std::string::npos);
      }
    }
  }
}

// A service that never answers is waited for until the caller cancels; then the call returns at once
// with the cancellation.
TEST(LLMReplies, CancellingAStalledRequestReturnsPromptly) {
  for (Adapter a : {Adapter::OpenAI, Adapter::GroqStream, Adapter::Anthropic, Adapter::Google}) {
    SCOPED_TRACE(adapterName(a));
    HttpTestServer server;
    ScriptedResponse stall = ScriptedResponse::Json(200, "{}");
    stall.stallBeforeHeaders = true;
    server.Enqueue(stall);
    auto [ctx, cancel] = platform::WithCancel(platform::Background());
    std::thread canceller([&server, cancel = cancel] {
      server.WaitForRequests(1, std::chrono::seconds(5));
      cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = call(a, server.BaseURL(), ctx);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(platform::Is(got.error(), platform::ErrCanceled)) << got.error().Message();
    EXPECT_LT(elapsed, std::chrono::seconds(3));
  }
}

TEST(LLMReplies, AConversationReusesOneConnection) {
  HttpTestServer server;
  for (int i = 0; i < 3; ++i) server.Enqueue(ScriptedResponse::Json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
  server.Enqueue(ScriptedResponse::Json(429, R"({"error":{"message":"slow down"}})"));
  server.Enqueue(ScriptedResponse::Json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
  auto llm = providers::llm::NewGroqLLM(kKey, "m", {server.BaseURL(), nullptr});
  for (int i = 0; i < 5; ++i) {
    auto got = llm->Complete(platform::Background(), conversation(), {});
    EXPECT_EQ(got.ok(), i != 3) << i;
  }
  EXPECT_EQ(server.ConnectionsAccepted(), 1);
}

}  // namespace
}  // namespace replies_test
