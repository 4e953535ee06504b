// What each language-model adapter puts on the wire, checked on a loopback server: endpoint, headers and
// the exact request body for the shapes of conversation that matter.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/providers/llm/anthropic.h"
#include "pkg/providers/llm/google.h"
#include "pkg/providers/llm/groq.h"
#include "pkg/providers/llm/openai.h"
#include "tests/support/http_server.h"

namespace requests_test {
namespace {

using orchestrator::Message;
using orchestrator::Tool;
using providers::llm::LLMSettings;
using testsupport::HttpTestServer;
using testsupport::ScriptedResponse;

constexpr const char* kKey = "sk-test-123";

const std::vector<Tool> kTools = {
    {"function", nlohmann::ordered_json::parse(
                     R"({"name":"get_time","description":"Current time","parameters":{"type":"object","properties":{}}})")}};

Message M(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

const std::vector<Message> kChat = {
    {"system", "Be <brief> & kind", "", "", std::nullopt},
    {"user", "hi", "", "", std::nullopt},
};

// The assistant's tool request and the tool's answer, as the streaming pipeline records them.
const std::vector<Message> kToolTurn = {
    {"user", "time?", "ana", "", std::nullopt},
    {"assistant", "", "", "",
     nlohmann::ordered_json::parse(
         R"([{"id":"call_1","type":"function","function":{"name":"get_time","arguments":"{}"}}])")},
    {"tool", "12:00", "", "call_1", std::nullopt},
};

enum class Adapter { OpenAI, Groq, GroqStream, Anthropic, Google };

struct Row {
  const char* name;
  Adapter adapter;
  std::vector<Message> messages;
  std::vector<Tool> tools;
  std::string path;
  std::string body;
};

// Sends one request through the adapter to `server`, which answers with a minimal valid reply.
void send(Adapter adapter, HttpTestServer& server, const std::vector<Message>& messages,
          const std::vector<Tool>& tools) {
  const LLMSettings settings{server.BaseURL(), nullptr};
  auto ctx = platform::Background();
  platform::Result<std::string> got = std::string();
  switch (adapter) {
    case Adapter::OpenAI:
      server.Enqueue(ScriptedResponse::Json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
      got = providers::llm::NewOpenAILLM(kKey, "gpt-4o-mini", settings)->Complete(ctx, messages, tools);
      break;
    case Adapter::Groq:
      server.Enqueue(ScriptedResponse::Json(200, R"({"choices":[{"message":{"content":"ok"}}]})"));
      got = providers::llm::NewGroqLLM(kKey, "llama", settings)->Complete(ctx, messages, tools);
      break;
    case Adapter::GroqStream:
      server.Enqueue(ScriptedResponse::Sse("data: {\"choices\":[{\"delta\":{\"content\":\"ok\"}}]}\n\ndata: [DONE]\n\n"));
      got = providers::llm::NewGroqLLM(kKey, "llama", settings)->StreamComplete(ctx, messages, tools, nullptr, nullptr);
      break;
    case Adapter::Anthropic:
      server.Enqueue(ScriptedResponse::Json(200, R"({"content":[{"type":"text","text":"ok"}]})"));
      got = providers::llm::NewAnthropicLLM(kKey, "claude", settings)->Complete(ctx, messages, tools);
      break;
    case Adapter::Google:
      server.Enqueue(ScriptedResponse::Json(200, R"({"candidates":[{"content":{"parts":[{"text":"ok"}]}}]})"));
      got = providers::llm::NewGoogleLLM(kKey, "gemini-2.0-flash", settings)->Complete(ctx, messages, tools);
      break;
  }
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "ok");
}

TEST(LLMRequests, BodiesPathsAndHeaders) {
  const std::string chatMessages =
      R"([{"role":"system","content":"Be \u003cbrief\u003e \u0026 kind"},{"role":"user","content":"hi"}])";
  const std::string toolMessages =
      R"([{"role":"user","content":"time?","name":"ana"},)"
      R"({"role":"assistant","content":"","tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_time","arguments":"{}"}}]},)"
      R"({"role":"tool","content":"12:00","tool_call_id":"call_1"}])";
  const std::string tools =
      R"([{"type":"function","function":{"name":"get_time","description":"Current time","parameters":{"type":"object","properties":{}}}}])";
  const std::string chatPath = "/v1/chat/completions";
  const std::string groqPath = "/openai/v1/chat/completions";
  const std::string geminiPath = "/v1beta/models/gemini-2.0-flash:generateContent";

  const std::vector<Row> rows = {
      {"openai", Adapter::OpenAI, kChat, {}, chatPath,
       R"({"messages":)" + chatMessages + R"(,"model":"gpt-4o-mini"})"},
      {"openai never offers tools", Adapter::OpenAI, kChat, kTools, chatPath,
       R"({"messages":)" + chatMessages + R"(,"model":"gpt-4o-mini"})"},
      {"openai sends tool requests and answers in the record form", Adapter::OpenAI, kToolTurn, {}, chatPath,
       R"({"messages":)" + toolMessages + R"(,"model":"gpt-4o-mini"})"},
      {"openai without messages", Adapter::OpenAI, {}, {}, chatPath, R"({"messages":null,"model":"gpt-4o-mini"})"},
      {"groq without tools", Adapter::Groq, kChat, {}, groqPath, R"({"messages":)" + chatMessages + R"(,"model":"llama"})"},
      {"groq with a tool", Adapter::Groq, kChat, kTools, groqPath,
       R"({"messages":)" + chatMessages + R"(,"model":"llama","tool_choice":"auto","tools":)" + tools + "}"},
      {"groq streaming without tools", Adapter::GroqStream, kToolTurn, {}, groqPath,
       R"({"messages":)" + toolMessages + R"(,"model":"llama","stream":true})"},
      {"groq streaming with a tool", Adapter::GroqStream, kChat, kTools, groqPath,
       R"({"messages":)" + chatMessages + R"(,"model":"llama","stream":true,"tool_choice":"auto","tools":)" + tools +
           "}"},
      {"anthropic joins every system text", Adapter::Anthropic,
       {M("system", "A"), M("user", "hi"), M("system", "B")}, kTools, "/v1/messages",
       R"({"max_tokens":1024,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],"model":"claude",)"
       R"("system":"A\n\nB"})"},
      {"anthropic drops empty texts, merges neighbours and ends with the user's turn", Adapter::Anthropic,
       {M("system", "A"), M("user", "hi"), M("assistant", ""), M("user", "more"), M("assistant", "yo"),
        M("system", "")},
       {}, "/v1/messages",
       R"({"max_tokens":1024,"messages":[{"content":[{"text":"hi","type":"text"},{"text":"more","type":"text"}],)"
       R"("role":"user"},{"content":[{"text":"yo","type":"text"}],"role":"assistant"},)"
       R"j({"content":[{"text":"(The user has not said anything yet.)","type":"text"}],"role":"user"}],)j"
       R"("model":"claude","system":"A"})"},
      {"anthropic with only a system message", Adapter::Anthropic, {M("system", "S")}, {}, "/v1/messages",
       R"j({"max_tokens":1024,"messages":[{"content":[{"text":"(The conversation starts.)","type":"text"}],)j"
       R"("role":"user"}],"model":"claude","system":"S"})"},
      {"anthropic sends tool use and result blocks", Adapter::Anthropic, kToolTurn, {}, "/v1/messages",
       R"({"max_tokens":1024,"messages":[{"content":[{"text":"time?","type":"text"}],"role":"user"},)"
       R"({"content":[{"id":"call_1","input":{},"name":"get_time","type":"tool_use"}],"role":"assistant"},)"
       R"({"content":[{"content":"12:00","tool_use_id":"call_1","type":"tool_result"}],"role":"user"}],)"
       R"("model":"claude"})"},
      {"google: system instruction, the greeting between user turns", Adapter::Google,
       {M("system", "Be brief"), M("system", "Spanish"), M("assistant", "yo <3")}, kTools, geminiPath,
       R"j({"contents":[{"parts":[{"text":"(The conversation starts.)"}],"role":"user"},)j"
       R"({"parts":[{"text":"yo \u003c3"}],"role":"model"},)"
       R"j({"parts":[{"text":"(The user has not said anything yet.)"}],"role":"user"}],)j"
       R"("systemInstruction":{"parts":[{"text":"Be brief\n\nSpanish"}]}})"},
      {"google sends function calls and responses", Adapter::Google, kToolTurn, {}, geminiPath,
       R"({"contents":[{"parts":[{"text":"time?"}],"role":"user"},)"
       R"({"parts":[{"functionCall":{"args":{},"name":"get_time"},"thoughtSignature":"skip_thought_signature_validator"}],"role":"model"},)"
       R"({"parts":[{"functionResponse":{"name":"get_time","response":{"result":"12:00"}}}],"role":"user"}]})"},
      {"google without messages", Adapter::Google, {}, {}, geminiPath,
       R"j({"contents":[{"parts":[{"text":"(The conversation starts.)"}],"role":"user"}]})j"},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpTestServer server;
    ASSERT_FALSE(server.StartError()) << server.StartError().Message();
    send(row.adapter, server, row.messages, row.tools);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, row.path);
    EXPECT_EQ(r.query, "");  // the key never travels in the URL
    EXPECT_EQ(r.body, row.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    switch (row.adapter) {
      case Adapter::OpenAI:
      case Adapter::Groq:
      case Adapter::GroqStream:
        EXPECT_EQ(r.Header("Authorization"), std::string("Bearer ") + kKey);
        break;
      case Adapter::Anthropic:
        EXPECT_EQ(r.Header("x-api-key"), kKey);
        EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
        EXPECT_FALSE(r.HasHeader("Authorization"));
        break;
      case Adapter::Google:
        EXPECT_EQ(r.Header("x-goog-api-key"), kKey);
        EXPECT_FALSE(r.HasHeader("Authorization"));
        break;
    }
  }
}

TEST(LLMRequests, DefaultHostsAndBaseURLs) {
  EXPECT_EQ(providers::llm::NewOpenAILLM("k", "m")->URL(), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(providers::llm::NewGroqLLM("k", "m")->URL(), "https://api.groq.com/openai/v1/chat/completions");
  EXPECT_EQ(providers::llm::NewAnthropicLLM("k", "m")->URL(), "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(providers::llm::NewGoogleLLM("k", "gemini-x")->URL(),
            "https://generativelanguage.googleapis.com/v1beta/models/gemini-x:generateContent");
  EXPECT_EQ(providers::llm::NewGroqLLM("k", "m", {"http://127.0.0.1:18080/", nullptr})->URL(),
            "http://127.0.0.1:18080/openai/v1/chat/completions");
}

}  // namespace
}  // namespace requests_test
