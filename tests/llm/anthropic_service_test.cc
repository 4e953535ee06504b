// AnthropicLLM against a stand-in as strict as the Messages API: each request the adapter used to send is
// refused the way the service refuses it, and what it sends now is accepted; the streamed events with
// text and tool_use input; a stream error event and a stream cut before message_stop; a greeting that
// calls a tool, spoken while written and spoken whole.
//
// Fixtures: request and event shapes from https://docs.anthropic.com/en/api/messages and
// https://docs.anthropic.com/en/docs/build-with-claude/streaming; error bodies from
// https://docs.anthropic.com/en/api/errors (see tests/support/model_standins.cc for each refusal's source).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/providers/llm/anthropic.h"
#include "pkg/providers/llm/google.h"
#include "tests/support/standin_services.h"
#include "tests/llm/model_service_rig.h"

namespace anthropic_service_test {
namespace {

using model_service_rig::Msg;
using model_service_rig::RawPost;
using model_service_rig::Service;
using model_service_rig::StrictModelServer;
using orchestrator::Message;
using testsupport::ModelAnswer;

constexpr const char* kModel = "claude-sonnet-4-5";

const std::vector<Message> kToolExchange = {
    Msg("user", "time?"),
    {"assistant", "", "", "",
     nlohmann::ordered_json::parse(
         R"([{"id":"toolu_1","type":"function","function":{"name":"get_time","arguments":"{\"tz\":\"UTC\"}"}}])")},
    {"tool", "12:00", "", "toolu_1", std::nullopt},
};

TEST(AnthropicService, OldRequestsAreRefusedAndTheNewOnesAccepted) {
  const platform::HttpHeaders goodHeaders = {{"Content-Type", "application/json"},
                                             {"x-api-key", testsupport::kAnthropicStandinKey},
                                             {"anthropic-version", "2023-06-01"}};
  const std::string hi = R"({"content":"hi","role":"user"})";
  auto body = [](const std::string& messages, const std::string& extra = "") {
    return R"({"max_tokens":1024,"messages":[)" + messages + R"(],"model":"claude-sonnet-4-5")" + extra + "}";
  };
  struct Row {
    const char* name;
    platform::HttpHeaders headers;   // of the old request
    std::string oldBody;             // as the adapter used to send it
    int status;
    std::string message;
    std::vector<Message> history;    // the same conversation, sent by the adapter now
  };
  const std::vector<Row> rows = {
      {"retired model", goodHeaders,
       R"({"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"claude-3-5-sonnet-20241022"})", 404,
       "model: claude-3-5-sonnet-20241022", {Msg("user", "hi")}},
      {"unknown model", goodHeaders, body(hi).replace(body(hi).find("claude-sonnet-4-5"), 17, "claude-nonesuch"), 404,
       "model: claude-nonesuch", {Msg("user", "hi")}},
      {"missing key", {{"Content-Type", "application/json"}, {"anthropic-version", "2023-06-01"}}, body(hi), 401,
       "x-api-key header is required", {Msg("user", "hi")}},
      {"malformed key", {{"x-api-key", "Bearer sk-ant-x"}, {"anthropic-version", "2023-06-01"}}, body(hi), 401,
       "invalid x-api-key", {Msg("user", "hi")}},
      {"missing anthropic-version", {{"x-api-key", testsupport::kAnthropicStandinKey}}, body(hi), 400,
       "anthropic-version: header is required", {Msg("user", "hi")}},
      {"max_tokens of the wrong type", goodHeaders,
       R"({"max_tokens":"1024","messages":[{"content":"hi","role":"user"}],"model":"claude-sonnet-4-5"})", 400,
       "max_tokens: Input should be a valid integer", {Msg("user", "hi")}},
      {"an empty assistant text", goodHeaders,
       body(hi + R"(,{"content":"","role":"assistant"},{"content":"again","role":"user"})"), 400,
       "messages.1: all messages must have non-empty content except for the optional final assistant message",
       {Msg("user", "hi"), Msg("assistant", ""), Msg("user", "again")}},
      {"an empty text block", goodHeaders,
       body(hi + R"(,{"content":[{"type":"text","text":""}],"role":"assistant"},{"content":"again","role":"user"})"),
       400, "messages: text content blocks must be non-empty",
       {Msg("user", "hi"), Msg("assistant", ""), Msg("user", "again")}},
      {"a system role among the messages", goodHeaders, body(hi + R"(,{"content":"Be brief","role":"system"})"), 400,
       "messages: Unexpected role \"system\". The Messages API accepts a top-level `system` parameter, not \"system\" "
       "as an input message role.",
       {Msg("system", "Be brief"), Msg("user", "hi"), Msg("system", "Speak Spanish")}},
      {"a tool role among the messages", goodHeaders,
       body(R"({"content":"time?","role":"user"},{"content":"","role":"assistant"},{"content":"12:00","role":"tool"})"),
       400, "messages.2.role: Input should be 'user' or 'assistant'", kToolExchange},
      {"the greeting: history starting with the assistant", goodHeaders, body(R"({"content":"Hello!","role":"assistant"})"),
       400, "messages: first message must use the \"user\" role", {Msg("system", "S"), Msg("assistant", "Hello!")}},
      {"history ending with the assistant (prefill)", goodHeaders, body(hi + R"(,{"content":"yo","role":"assistant"})"),
       400,
       "This model does not support assistant message prefill. The conversation must end with a user message.",
       {Msg("user", "hi"), Msg("assistant", "yo")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StrictModelServer server(Service::Anthropic);
    ASSERT_FALSE(server.Server().StartError());
    const auto [status, message] = RawPost(server.BaseURL() + "/v1/messages", row.headers, row.oldBody);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(message, row.message);

    auto llm = providers::llm::NewAnthropicLLM(testsupport::kAnthropicStandinKey, kModel, {server.BaseURL(), nullptr});
    model_service_rig::ExpectAccepted(server, *llm, row.history);
  }
}

TEST(AnthropicService, StreamsTextThenToolUseInput) {
  for (const size_t split : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE("pieces of " + std::to_string(split) + " bytes");
    StrictModelServer server(Service::Anthropic);
    server.SplitEvery(split);
    server.Push(ModelAnswer{{"Let me ", "check."}, "get_time", R"({"tz":"UTC"})", false, false});
    auto llm = providers::llm::NewAnthropicLLM(testsupport::kAnthropicStandinKey, kModel, {server.BaseURL(), nullptr});
    const std::vector<orchestrator::Tool> tools = {
        {"function", nlohmann::ordered_json::parse(R"({"name":"get_time","parameters":{"type":"object"}})")}};
    const auto got = model_service_rig::StreamWithLog(*llm, {Msg("user", "time?")}, tools);
    ASSERT_TRUE(got.result.ok()) << got.result.error().Message();
    EXPECT_EQ(*got.result, "Let me check.");
    EXPECT_EQ(got.log, (std::vector<std::string>{"chunk Let me ", "chunk check.", R"(call toolu_standin_1 get_time {"tz":"UTC"})"}));
    const auto sent = nlohmann::json::parse(server.Server().Requests().at(0).body);
    EXPECT_EQ(sent["stream"], true);
    EXPECT_EQ(sent["tools"].dump(), R"([{"input_schema":{"type":"object"},"name":"get_time"}])");
  }
}

TEST(AnthropicService, StreamFailures) {
  model_service_rig::ExpectStreamFailures(Service::Anthropic, [](const std::string& url) {
    return providers::llm::NewAnthropicLLM(testsupport::kAnthropicStandinKey, kModel, {url, nullptr});
  }, {
      {"error event", {{"Hel", "lo"}, "", "{}", true, false}, "anthropic llm stream error: overloaded_error: Overloaded",
       {"chunk Hel"}},
      {"cut before message_stop", {{"Hel", "lo"}, "", "{}", false, true},
       "anthropic llm stream ended before message_stop", {"chunk Hel", "chunk lo"}},
  });
}

TEST(AnthropicService, GreetingWithAToolCallInBothSpeakingModes) {
  for (const bool whileWriting : {false, true}) {
    SCOPED_TRACE(whileWriting ? "spoken while written" : "spoken whole");
    StrictModelServer server(Service::Anthropic);
    auto llm = providers::llm::NewAnthropicLLM(testsupport::kAnthropicStandinKey, kModel, {server.BaseURL(), nullptr});
    model_service_rig::ExpectGreetingWithTool(server, llm, whileWriting);
    // The follow-up carried the call and its result as blocks of their own.
    const auto follow = nlohmann::json::parse(server.Server().Requests().at(1).body);
    const auto& messages = follow["messages"];
    EXPECT_EQ(messages.back()["content"][0].dump(),
              R"({"content":"15:04","tool_use_id":"toolu_standin_1","type":"tool_result"})");
  }
}

// The agent's stand-in services (tests/support/standin_services.h) serve both model services the same way:
// the scenario's answers streamed with their tool call, a retired model refused without taking an answer.
TEST(AgentStandins, AnthropicAndGeminiRoutes) {
  struct Row {
    const char* model;
    std::function<std::shared_ptr<orchestrator::StreamingLLMProvider>(const std::string& baseURL, const std::string& model)>
        make;
    std::string current, retired, retiredError;
  };
  const Row rows[] = {
      {"anthropic",
       [](const std::string& url, const std::string& m) {
         return providers::llm::NewAnthropicLLM(testsupport::kAnthropicStandinKey, m, {url, nullptr});
       },
       kModel, "claude-3-5-sonnet-20241022",
       "anthropic llm error (status 404): map[error:map[message:model: claude-3-5-sonnet-20241022 "
       "type:not_found_error] type:error]"},
      {"google",
       [](const std::string& url, const std::string& m) {
         return providers::llm::NewGoogleLLM(testsupport::kGeminiStandinKey, m, {url, nullptr});
       },
       "gemini-2.5-flash", "gemini-1.5-flash", "google llm error (status 404): "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.model);
    auto scenario = standin::ParseScenario(std::string("model: ") + row.model +
                                           "\nllm_delay_ms: 0\nanswer: Son las tres. | tool get_time {\"tz\":\"UTC\"}\n");
    ASSERT_TRUE(scenario.ok()) << scenario.error().Message();
    auto services = standin::StandinServices::Start(std::move(scenario).value(), nullptr);
    ASSERT_TRUE(services.ok()) << services.error().Message();
    EXPECT_NE((*services)->AgentSettings().find(std::string("LLM_PROVIDER=") + row.model), std::string::npos);
    auto refused = model_service_rig::StreamWithLog(*row.make((*services)->HttpURL(), row.retired), {Msg("user", "hi")});
    ASSERT_FALSE(refused.result.ok());
    EXPECT_EQ(refused.result.error().Message().rfind(row.retiredError, 0), 0u) << refused.result.error().Message();
    auto got = model_service_rig::StreamWithLog(*row.make((*services)->HttpURL(), row.current), {Msg("user", "hi")});
    ASSERT_TRUE(got.result.ok()) << got.result.error().Message();
    EXPECT_EQ(*got.result, "Son las tres.");
    ASSERT_EQ(got.log.size(), 4u);
    EXPECT_EQ(got.log[0], "chunk Son");
    EXPECT_EQ(got.log[3].substr(got.log[3].size() - 21), R"(get_time {"tz":"UTC"})");
  }
}

}  // namespace
}  // namespace anthropic_service_test
