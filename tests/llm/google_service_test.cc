// GoogleLLM against a stand-in as strict as the Gemini API: each request the adapter used to send is
// refused the way the service refuses it, and what it sends now is accepted; streamGenerateContent with
// alt=sse, text and a function call; an error chunk mid-stream and a stream without a finish reason; a
// greeting that calls a tool, spoken while written and spoken whole.
//
// Fixtures: request and chunk shapes from https://ai.google.dev/api/generate-content and
// https://ai.google.dev/gemini-api/docs/function-calling; error bodies from
// https://ai.google.dev/gemini-api/docs/troubleshooting (see tests/support/model_standins.cc for each
// refusal's source).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/providers/llm/google.h"
#include "tests/llm/model_service_rig.h"

namespace google_service_test {
namespace {

using model_service_rig::Msg;
using model_service_rig::RawPost;
using model_service_rig::Service;
using model_service_rig::StrictModelServer;
using orchestrator::Message;
using testsupport::ModelAnswer;

constexpr const char* kModel = "gemini-2.5-flash";

const std::vector<Message> kToolExchange = {
    Msg("user", "time?"),
    {"assistant", "One moment", "", "",
     nlohmann::ordered_json::parse(
         R"([{"id":"call_1","type":"function","function":{"name":"get_time","arguments":"{\"tz\":\"UTC\"}"}}])")},
    {"tool", "12:00", "", "call_1", std::nullopt},
};

std::string contents(const std::string& list) { return R"({"contents":[)" + list + "]}"; }
std::string content(const std::string& role, const std::string& text) {
  return R"({"role":")" + role + R"(","parts":[{"text":")" + text + R"("}]})";
}

TEST(GoogleService, OldRequestsAreRefusedAndTheNewOnesAccepted) {
  const platform::HttpHeaders goodHeaders = {{"Content-Type", "application/json"},
                                             {"x-goog-api-key", testsupport::kGeminiStandinKey}};
  const std::string hi = content("user", "hi");
  struct Row {
    const char* name;
    std::string model;               // of the old request
    platform::HttpHeaders headers;
    std::string oldBody;             // as the adapter used to send it
    int status;
    std::string message;
    std::vector<Message> history;    // the same conversation, sent by the adapter now
  };
  const std::vector<Row> rows = {
      {"retired model", "gemini-1.5-flash", goodHeaders, contents(hi), 404,
       "models/gemini-1.5-flash is not found for API version v1beta, or is not supported for generateContent. Call "
       "ListModels to see the list of available models and their supported methods.",
       {Msg("user", "hi")}},
      {"missing key", kModel, {{"Content-Type", "application/json"}}, contents(hi), 403,
       "Method doesn't allow unregistered callers (callers without established identity). Please use API Key or "
       "other form of API consumer identity to call this API.",
       {Msg("user", "hi")}},
      {"malformed key", kModel, {{"x-goog-api-key", "Bearer sk-123"}}, contents(hi), 400,
       "API key not valid. Please pass a valid API key.", {Msg("user", "hi")}},
      {"contents of the wrong type", kModel, goodHeaders, R"({"contents":"hi"})", 400,
       "Invalid JSON payload received. Invalid value at 'contents' "
       "(type.googleapis.com/google.ai.generativelanguage.v1beta.Content), \"hi\"",
       {Msg("user", "hi")}},
      {"system text as a user content before the user's", kModel, goodHeaders,
       contents(content("user", "Be brief") + "," + hi), 400,
       "Please ensure that multiturn requests alternate between user and model.",
       {Msg("system", "Be brief"), Msg("user", "hi")}},
      {"an empty model text", kModel, goodHeaders, contents(hi + "," + content("model", "") + "," + content("user", "again")),
       400, "* GenerateContentRequest.contents[1].parts[0].data: required oneof field 'data' must have one "
            "initialized field\n",
       {Msg("user", "hi"), Msg("assistant", ""), Msg("user", "again")}},
      {"a tool role", kModel, goodHeaders,
       contents(content("user", "time?") + "," + content("model", "One moment") + "," + content("tool", "12:00")), 400,
       "Please use a valid role: user, model.", kToolExchange},
      {"a system role", kModel, goodHeaders, contents(content("system", "Be brief") + "," + hi), 400,
       "Please use a valid role: user, model.", {Msg("system", "Be brief"), Msg("user", "hi")}},
      {"the greeting: history ending with the model", kModel, goodHeaders,
       contents(content("user", "S") + "," + content("model", "Hello!")), 400,
       "Please ensure that multiturn requests ends with a user role or a function response.",
       {Msg("system", "S"), Msg("assistant", "Hello!")}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    StrictModelServer server(Service::Gemini);
    ASSERT_FALSE(server.Server().StartError());
    const auto [status, message] =
        RawPost(server.BaseURL() + "/v1beta/models/" + row.model + ":generateContent", row.headers, row.oldBody);
    EXPECT_EQ(status, row.status);
    EXPECT_EQ(message, row.message);

    auto llm = providers::llm::NewGoogleLLM(testsupport::kGeminiStandinKey, kModel, {server.BaseURL(), nullptr});
    model_service_rig::ExpectAccepted(server, *llm, row.history);
  }
}

// Gemini 3 refuses a replayed function call without its thought signature; the history keeps none, so the
// adapter sends the service's documented sentinel with each call.
TEST(GoogleService, Gemini3TakesReplayedCallsWithTheUnsignedSentinel) {
  const std::string model = "gemini-3.5-flash";
  StrictModelServer server(Service::Gemini);
  ASSERT_FALSE(server.Server().StartError());
  const std::string unsigned_ = contents(
      content("user", "time?") +
      R"(,{"role":"model","parts":[{"functionCall":{"name":"get_time","args":{"tz":"UTC"}}}]},)"
      R"({"role":"user","parts":[{"functionResponse":{"name":"get_time","response":{"result":"12:00"}}}]})");
  const auto [status, message] = RawPost(server.BaseURL() + "/v1beta/models/" + model + ":generateContent",
                                         {{"Content-Type", "application/json"},
                                          {"x-goog-api-key", testsupport::kGeminiStandinKey}},
                                         unsigned_);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(message.rfind("Function call is missing a thought_signature in functionCall parts.", 0), 0u) << message;

  auto llm = providers::llm::NewGoogleLLM(testsupport::kGeminiStandinKey, model, {server.BaseURL(), nullptr});
  model_service_rig::ExpectAccepted(server, *llm, kToolExchange);
}

TEST(GoogleService, StreamsTextThenAFunctionCall) {
  for (const size_t split : {size_t{0}, size_t{1}, size_t{7}}) {
    SCOPED_TRACE("pieces of " + std::to_string(split) + " bytes");
    StrictModelServer server(Service::Gemini);
    server.SplitEvery(split);
    server.Push(ModelAnswer{{"Let me ", "check."}, "get_time", R"({"tz":"UTC"})", false, false});
    auto llm = providers::llm::NewGoogleLLM(testsupport::kGeminiStandinKey, kModel, {server.BaseURL(), nullptr});
    const std::vector<orchestrator::Tool> tools = {
        {"function", nlohmann::ordered_json::parse(
                         R"({"name":"get_time","description":"Now","parameters":{"type":"object","additionalProperties":false}})")}};
    const auto got = model_service_rig::StreamWithLog(*llm, {Msg("user", "time?")}, tools);
    ASSERT_TRUE(got.result.ok()) << got.result.error().Message();
    EXPECT_EQ(*got.result, "Let me check.");
    EXPECT_EQ(got.log, (std::vector<std::string>{"chunk Let me ", "chunk check.", R"(call call_1 get_time {"tz":"UTC"})"}));
    const auto r = server.Server().Requests().at(0);
    EXPECT_EQ(r.path, "/v1beta/models/gemini-2.5-flash:streamGenerateContent");
    EXPECT_EQ(r.query, "alt=sse");  // the key travels in its header, never in the URL
    EXPECT_EQ(nlohmann::json::parse(r.body)["tools"].dump(),
              R"([{"functionDeclarations":[{"description":"Now","name":"get_time",)"
              R"("parametersJsonSchema":{"additionalProperties":false,"type":"object"}}]}])");
  }
}

TEST(GoogleService, StreamFailures) {
  model_service_rig::ExpectStreamFailures(Service::Gemini, [](const std::string& url) {
    return providers::llm::NewGoogleLLM(testsupport::kGeminiStandinKey, kModel, {url, nullptr});
  }, {
      {"error chunk", {{"Hel", "lo"}, "", "{}", true, false},
       "google llm stream error: UNAVAILABLE: The model is overloaded. Please try again later.", {"chunk Hel"}},
      {"no finish reason", {{"Hel", "lo"}, "", "{}", false, true}, "google llm stream ended without a finish reason",
       {"chunk Hel", "chunk lo"}},
      {"a function call without a finish reason", {{}, "get_time", "{}", false, true},
       "google llm stream ended without a finish reason", {}},
  });
}

TEST(GoogleService, GreetingWithAToolCallInBothSpeakingModes) {
  for (const bool whileWriting : {false, true}) {
    SCOPED_TRACE(whileWriting ? "spoken while written" : "spoken whole");
    StrictModelServer server(Service::Gemini);
    auto llm = providers::llm::NewGoogleLLM(testsupport::kGeminiStandinKey, kModel, {server.BaseURL(), nullptr});
    model_service_rig::ExpectGreetingWithTool(server, llm, whileWriting);
    // The follow-up carried the call in the model's content and its result in the user's.
    const auto follow = nlohmann::json::parse(server.Server().Requests().at(1).body);
    const auto& list = follow["contents"];
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list[list.size() - 2]["parts"].back().dump(), R"({"functionCall":{"args":{"tz":"UTC"},"name":"get_time"},"thoughtSignature":"skip_thought_signature_validator"})");
    EXPECT_EQ(list.back().dump(),
              R"({"parts":[{"functionResponse":{"name":"get_time","response":{"result":"15:04"}}}],"role":"user"})");
  }
}

}  // namespace
}  // namespace google_service_test
