// The chat-completion stand-ins refuse what OpenAI and Groq refuse, the way they refuse it (status and
// error body, fixtures in tests/support/chat_completions_standin.cc with their sources), and the adapters
// pass the refusal on; the agent's stand-in services answer both adapters in streamed form, tool calls and
// the documented stream error event included.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/platform/context.h"
#include "pkg/platform/http_client.h"
#include "pkg/providers/common/warm_up.h"
#include "pkg/providers/llm/chat_completion.h"
#include "pkg/providers/llm/groq.h"
#include "pkg/providers/llm/openai.h"
#include "tests/support/chat_completions_standin.h"
#include "tests/support/model_standins.h"
#include "tests/support/standin_services.h"

namespace strict_standin_test {
namespace {

using orchestrator::Message;
using orchestrator::ToolCallEventData;
using testsupport::HttpTestServer;
using testsupport::ScriptedResponse;
using testsupport::chat::ChatService;

// Only the two enumerators are used, so anything that is not OpenAI takes Groq's value; the Groq
// path differs only by its leading "/openai".
const char* pathOf(ChatService s) { return s == ChatService::OpenAI ? "/v1/chat/completions" : "/openai/v1/chat/completions"; }
// Supplies the model for every row whose model field is empty, so only the model rows test model
// lookup.
const char* modelOf(ChatService s) { return s == ChatService::OpenAI ? "gpt-4o-mini" : "llama-3.3-70b-versatile"; }
const char* nameOf(ChatService s) { return s == ChatService::OpenAI ? "openai" : "groq"; }

// A fixed, non-streamed completion with status 200; the accepted rows expect that status and check
// no body, so this is what answers a request the strict handler lets through.
HttpTestServer::Handler answerOk() {
  return [](const testsupport::RecordedRequest&) {
    return ScriptedResponse::Json(200, R"({"choices":[{"index":0,"message":{"role":"assistant","content":"ok"}}]})");
  };
}

// Status 0 and a null body stand for a transport failure; a body that does not parse is left as a
// discarded JSON value.
struct Reply {
  int status = 0;
  nlohmann::json body;
};

// Sends the body as given, without the adapters, so requests they would never build can be tried.
Reply post(const std::string& url, const platform::HttpHeaders& headers, const std::string& body) {
  platform::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = headers;
  req.body = body;
  auto resp = platform::DefaultHttpClient()->Do(platform::Background(), req);
  // Any transport error gives the default Reply, so the row's status check fails instead of the
  // test crashing.
  if (!resp.ok()) return {};
  auto text = (*resp)->ReadAll();
  Reply r{(*resp)->Status(), nullptr};
  // With exceptions off, malformed text yields a discarded value rather than a throw; is_object is
  // then false and the body assertion below reports the dump.
  if (text.ok()) r.body = nlohmann::json::parse(*text, nullptr, false);
  return r;
}

// One request per row, sent raw so that every malformed shape can be tried; the first rows are what the
// adapters send, the rest what the services refuse.
TEST(StrictChatStandin, RefusesWhatTheServicesRefuseAsTheyDo) {
  // Building blocks for the message rows: the call's id "call_1" is the one the answer's
  // tool_call_id names, so reordering them gives the tool-ordering refusals.
  const std::string user = R"({"role":"user","content":"hi"})";
  const std::string call =
      R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function","function":{"name":"get_time","arguments":"{}"}}]})";
  const std::string answer = R"({"role":"tool","content":"12:00","tool_call_id":"call_1"})";
  struct Row {
    const char* name;
    std::string auth;      // the Authorization header; "-" leaves it out
    std::string model;     // "" takes the service's current model
    std::string messages;  // the "messages" value
    std::string extra;     // more members, with a leading comma
    // Each service has its own expected status and message, since the two refuse some requests
    // differently (a retired model is 404 on one, 400 on the other).
    int openaiStatus;
    std::string openaiMessage;  // "" when accepted
    int groqStatus;
    std::string groqMessage;
  };
  const std::string noKeyOpenAI =
      "You didn't provide an API key. You need to provide your API key in an Authorization header using Bearer auth "
      "(i.e. Authorization: Bearer YOUR_KEY), or as the password field (with blank username) if you're accessing the "
      "API from your browser and are prompted for a username and password. You can obtain an API key from "
      "https://platform.openai.com/account/api-keys.";
  const std::string toolFirst =
      "Invalid parameter: messages with role 'tool' must be a response to a preceeding message with 'tool_calls'.";
  const std::string unanswered =
      "An assistant message with 'tool_calls' must be followed by tool messages responding to each 'tool_call_id'. "
      "The following tool_call_ids did not have response messages: call_1";
  // The first two rows are accepted by both services, with an empty message, so only their status
  // is compared.
  const std::vector<Row> rows = {
      {"a user's message", "Bearer k", "", "[" + user + "]", "", 200, "", 200, ""},
      {"a tool exchange, streamed, with tools", "Bearer k", "", "[" + user + "," + call + "," + answer + "]",
       R"(,"stream":true,"tool_choice":"auto","tools":[{"type":"function","function":{"name":"get_time"}}])", 200, "",
       200, ""},
      {"no Authorization header", "-", "", "[" + user + "]", "", 401, noKeyOpenAI, 401, "Invalid API Key"},
      {"a key without the Bearer scheme", "sk-123", "", "[" + user + "]", "", 401, noKeyOpenAI, 401, "Invalid API Key"},
      {"Bearer and no key", "Bearer ", "", "[" + user + "]", "", 401, noKeyOpenAI, 401, "Invalid API Key"},
      {"an unknown model", "Bearer k", "gpt-9-imaginary", "[" + user + "]", "", 404,
       "The model `gpt-9-imaginary` does not exist or you do not have access to it.", 404,
       "The model `gpt-9-imaginary` does not exist or you do not have access to it."},
      {"a retired model", "Bearer k", "llama3-70b-8192", "[" + user + "]", "", 404,
       "The model `llama3-70b-8192` does not exist or you do not have access to it.", 400,
       "The model `llama3-70b-8192` has been decommissioned and is no longer supported. Please refer to "
       "https://console.groq.com/docs/deprecations for a recommendation on which model to use instead."},
      {"content of the wrong type", "Bearer k", "", R"([{"role":"user","content":7}])", "", 400,
       "Invalid type for 'messages[0].content': expected one of a string or array of objects, but got an integer "
       "instead.",
       400, "'messages[0].content' : value must be one of a string or array of objects"},
      {"stream of the wrong type", "Bearer k", "", "[" + user + "]", R"(,"stream":"yes")", 400,
       "Invalid type for 'stream': expected a boolean, but got a string instead.", 400,
       "'stream' : value must be a boolean"},
      {"messages null", "Bearer k", "", "null", "", 400, "Missing required parameter: 'messages'.", 400,
       "Missing required parameter: 'messages'."},
      {"a tool's answer whose call was trimmed away", "Bearer k", "", "[" + answer + "," + user + "]", "", 400, toolFirst,
       400, toolFirst},
      {"a tool's answer after another message", "Bearer k", "", "[" + call + "," + user + "," + answer + "]", "", 400,
       unanswered, 400, unanswered},
      {"a call never answered", "Bearer k", "", "[" + user + "," + call + "]", "", 400, unanswered, 400, unanswered},
  };
  // Each service gets its own strict server, so the same raw rows are judged by that service's
  // rules.
  for (ChatService service : {ChatService::OpenAI, ChatService::Groq}) {
    HttpTestServer server(testsupport::chat::StrictHandler(service, answerOk()));
    ASSERT_FALSE(server.StartError()) << server.StartError().Message();
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(nameOf(service)) + ": " + row.name);
      platform::HttpHeaders headers = {{"Content-Type", "application/json"}};
      // "-" leaves the header out, whereas "Bearer " sends the scheme with an empty key; both must
      // be refused.
      if (row.auth != "-") headers.push_back({"Authorization", row.auth});
      // For example, the unknown-model row sends "gpt-9-imaginary" to both services, while the
      // first row sends "gpt-4o-mini" to OpenAI and "llama-3.3-70b-versatile" to Groq.
      const std::string model = row.model.empty() ? modelOf(service) : row.model;
      // For the first row on OpenAI the body is
      // {"messages":[{"role":"user","content":"hi"}],"model":"gpt-4o-mini"}; extra is spliced in
      // before the closing brace, and "null" gives "messages":null.
      const Reply got = post(server.BaseURL() + pathOf(service), headers,
                             R"({"messages":)" + row.messages + R"(,"model":")" + model + "\"" + row.extra + "}");
      const bool openai = service == ChatService::OpenAI;
      EXPECT_EQ(got.status, openai ? row.openaiStatus : row.groqStatus);
      const std::string& want = openai ? row.openaiMessage : row.groqMessage;
      // Accepted rows carry answerOk's body, so there is no error object to check.
      if (want.empty()) continue;
      ASSERT_TRUE(got.body.is_object()) << got.body.dump();
      const auto& error = got.body["error"];
      // value() returns "" when "message" is absent, so a missing member fails the comparison
      // instead of throwing.
      EXPECT_EQ(error.value("message", ""), want);
      EXPECT_EQ(error.value("type", ""), "invalid_request_error");
      // OpenAI always names "param" and "code" (null when none); Groq leaves "param" out.
      EXPECT_EQ(error.contains("param"), openai);
    }
  }
  HttpTestServer server(testsupport::chat::StrictHandler(ChatService::OpenAI, answerOk()));
  const Reply notJSON = post(server.BaseURL() + "/v1/chat/completions", {{"Authorization", "Bearer k"}}, "{model:");
  EXPECT_EQ(notJSON.status, 400);
}

// What the adapters make of a refusal: the service's error body in their error text.
TEST(StrictChatStandin, TheAdaptersReportTheRefusal) {
  // A single user message "hi" with the remaining fields left empty.
  const std::vector<Message> hi = {{"user", "hi", "", "", std::nullopt}};
  struct Row {
    const char* name;
    ChatService service;
    std::string key, model;
    // want is a prefix of the adapter's error text: rows may stop early, like the OpenAI no-key
    // row, which ends after the first sentence of the message.
    std::string want;
  } rows[] = {
      {"openai without a key", ChatService::OpenAI, "", "gpt-4o-mini",
       "openai llm error (status 401): map[error:map[code:<nil> message:You didn't provide an API key."},
      {"openai with a retired model", ChatService::OpenAI, "sk-k", "gpt-4-32k",
       "openai llm error (status 404): map[error:map[code:model_not_found message:The model `gpt-4-32k` does not "
       "exist or you do not have access to it. param:<nil> type:invalid_request_error]]"},
      {"groq without a key", ChatService::Groq, "", "llama-3.3-70b-versatile",
       "groq api error: map[error:map[code:invalid_api_key message:Invalid API Key type:invalid_request_error]]"},
      {"groq with a retired model", ChatService::Groq, "gsk-k", "mixtral-8x7b-32768",
       "groq api error: map[error:map[code:model_decommissioned message:The model `mixtral-8x7b-32768` has been "
       "decommissioned"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HttpTestServer server(testsupport::chat::StrictHandler(row.service, answerOk()));
    // Points the adapter at this row's strict server instead of the real service.
    const providers::llm::LLMSettings settings{server.BaseURL(), nullptr};
    std::shared_ptr<orchestrator::StreamingLLMProvider> llm;
    if (row.service == ChatService::OpenAI) {
      llm = providers::llm::NewOpenAILLM(row.key, row.model, settings);
    } else {
      llm = providers::llm::NewGroqLLM(row.key, row.model, settings);
    }
    // The plain and the streamed path must report the same refusal text.
    for (bool streamed : {false, true}) {
      auto got = streamed ? llm->StreamComplete(platform::Background(), hi, {}, nullptr, nullptr)
                          : llm->Complete(platform::Background(), hi, {});
      ASSERT_FALSE(got.ok());
      // substr of a shorter message returns the whole message, so a truncated error fails the
      // comparison rather than throwing.
      EXPECT_EQ(got.error().Message().substr(0, row.want.size()), row.want) << got.error().Message();
    }
  }
}

// OpenAI's reasoning models take function tools on chat completions only with reasoning off: the request
// without "reasoning_effort" is refused as the service refuses it, and the adapter sends "none" for them
// (and nothing for the earlier models, which refuse the parameter).
TEST(StrictChatStandin, ReasoningModelsTakeToolsOnlyWithReasoningOff) {
  // Only these four names are checked: the two reasoning models get "none", and the two earlier
  // models get an empty value.
  EXPECT_EQ(providers::llm::OpenAIReasoningEffort("gpt-6-luna"), "none");
  EXPECT_EQ(providers::llm::OpenAIReasoningEffort("gpt-5.4-mini"), "none");
  EXPECT_EQ(providers::llm::OpenAIReasoningEffort("gpt-4o"), "");
  EXPECT_EQ(providers::llm::OpenAIReasoningEffort("gpt-4.1-mini"), "");

  HttpTestServer server(testsupport::chat::StrictHandler(ChatService::OpenAI, answerOk()));
  const std::vector<Message> hi = {{"user", "hi", "", "", std::nullopt}};
  const std::vector<orchestrator::Tool> tools = {
      {"function", nlohmann::ordered_json::parse(R"({"name":"get_time","parameters":{"type":"object"}})")}};
  // The body is built directly from the builder and posted raw, bypassing the adapter's request
  // path.
  const Reply old = post(server.BaseURL() + "/v1/chat/completions", {{"Authorization", "Bearer k"}},
                         providers::llm::BuildChatCompletionBody("gpt-6-luna", hi, &tools, false));
  EXPECT_EQ(old.status, 400);
  // The refusal must name reasoning_effort as its param, not just fail with 400.
  EXPECT_EQ(old.body["error"]["param"], "reasoning_effort") << old.body.dump();

  // One reasoning model and one earlier model: the streamed request with tools must pass the
  // strict handler for both.
  for (const char* model : {"gpt-6-luna", "gpt-4o"}) {
    SCOPED_TRACE(model);
    HttpTestServer streamed(testsupport::chat::StrictHandler(ChatService::OpenAI, [](const testsupport::RecordedRequest&) {
      // One content delta that also finishes with "stop", then the terminator; reaching "ok" shows
      // the handler let the adapter's request through.
      return ScriptedResponse::Sse(
          "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"ok\"},\"finish_reason\":\"stop\"}]}\n\n"
          "data: [DONE]\n\n");
    }));
    auto llm = providers::llm::NewOpenAILLM("sk-k", model, {streamed.BaseURL(), nullptr});
    auto got = llm->StreamComplete(platform::Background(), hi, tools, nullptr, nullptr);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "ok");
  }
}

// The stand-in services the agent runs against: both adapters stream from them, with a tool call, and the
// documented error event of each service fails the call that meets it.
TEST(StrictChatStandin, TheAgentsStandinStreamsToBothAdapters) {
  // Every scripted entry appears twice, because each loop below makes one call per adapter; the
  // test expects the first loop to meet the answers and the second the stream errors.
  auto scenario = standin::ParseScenario(
      "llm_delay_ms: 0\n"
      "answer: Un momento. | tool get_time {\"tz\":\"UTC\"}\n"
      "answer: Un momento. | tool get_time {\"tz\":\"UTC\"}\n"
      "misbehave: llm none\nmisbehave: llm none\n"
      "misbehave: llm stream-error\nmisbehave: llm stream-error\n");
  ASSERT_TRUE(scenario.ok()) << scenario.error().Message();
  auto services = standin::StandinServices::Start(*scenario, nullptr);
  ASSERT_TRUE(services.ok()) << services.error().Message();
  const providers::llm::LLMSettings settings{(*services)->HttpURL(), nullptr};
  const std::vector<orchestrator::Tool> tools = {
      {"function", nlohmann::ordered_json::parse(R"({"name":"get_time","parameters":{"type":"object"}})")}};
  const std::vector<Message> hi = {{"user", "¿qué hora es?", "", "", std::nullopt}};
  // prefix is the adapter's own lead-in to a stream error, which carries no status, unlike the
  // refusals in the second test.
  struct Adapter {
    ChatService service;
    std::shared_ptr<orchestrator::StreamingLLMProvider> llm;
    std::string prefix;
  } adapters[] = {
      {ChatService::OpenAI, providers::llm::NewOpenAILLM("standin-key", "gpt-4o", settings), "openai llm error: "},
      {ChatService::Groq, providers::llm::NewGroqLLM("standin-key", "llama-3.3-70b-versatile", settings),
       "groq api error: "},
  };
  for (auto& a : adapters) {
    SCOPED_TRACE(nameOf(a.service));
    std::string pieces;
    std::vector<ToolCallEventData> calls;
    // Returning the default Error lets the stream go on; each callback only records what it
    // receives.
    auto onChunk = [&](const std::string& p) {
      pieces += p;
      return platform::Error();
    };
    auto onCall = [&](const ToolCallEventData& c) {
      calls.push_back(c);
      return platform::Error();
    };
    auto got = a.llm->StreamComplete(platform::Background(), hi, tools, onChunk, onCall);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // The returned text and the concatenated chunks must both equal the answer, so the text is
    // neither lost nor delivered twice.
    EXPECT_EQ(*got, "Un momento.");
    EXPECT_EQ(pieces, "Un momento.");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Name, "get_time");
    EXPECT_EQ(calls[0].Arguments, R"({"tz":"UTC"})");
    EXPECT_EQ(calls[0].CallID, "call_1");
  }
  for (auto& a : adapters) {
    SCOPED_TRACE(std::string(nameOf(a.service)) + ", stream error");
    // Null callbacks: this call is checked only for its error, which must be exactly the prefix
    // plus the service's documented stream error message.
    auto got = a.llm->StreamComplete(platform::Background(), hi, tools, nullptr, nullptr);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), a.prefix + testsupport::chat::StreamErrorMessage(a.service));
  }
  // A request the service would refuse is refused before anything is scripted.
  auto refused = providers::llm::NewOpenAILLM("", "gpt-4o", settings)->StreamComplete(platform::Background(), hi, {},
                                                                                      nullptr, nullptr);
  ASSERT_FALSE(refused.ok());
  // Only "status 401" is looked for, not the full error text.
  EXPECT_NE(refused.error().Message().find("status 401"), std::string::npos) << refused.error().Message();
}

// The model lists the agent warms its connections with (providers::WarmUpRequest), as the stand-in
// services answer them: an empty page with a usable key, the service's refusal without one.
TEST(StrictChatStandin, TheWarmUpsModelListsAreRefusedWithoutAUsableKey) {
  // An empty scenario parses, and the services still answer the model lists.
  auto scenario = standin::ParseScenario("");
  ASSERT_TRUE(scenario.ok());
  auto services = standin::StandinServices::Start(*scenario, nullptr);
  ASSERT_TRUE(services.ok()) << services.error().Message();
  struct Case {
    const char* service;
    std::string key;
    int status;
  } cases[] = {
      {"groq", "standin-key", 200},
      {"openai", "standin-key", 200},
      {"anthropic", testsupport::kAnthropicStandinKey, 200},
      {"google", testsupport::kGeminiStandinKey, 200},
      {"groq", "two words", 401},
      {"openai", "two words", 401},
      {"anthropic", "standin-key", 401},
      {"google", "standin-key", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " with " + c.key);
    auto request = providers::WarmUpRequest(c.service, (*services)->HttpURL(), c.key);
    // Every service name used here must have a warm-up request.
    ASSERT_TRUE(request.has_value());
    auto resp = platform::DefaultHttpClient()->Do(platform::Background(), *request);
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    EXPECT_EQ((*resp)->Status(), c.status);
    auto body = (*resp)->ReadAll();
    ASSERT_TRUE(body.ok());
    // Both the empty page and the refusal must be a JSON object.
    EXPECT_TRUE(nlohmann::json::parse(*body, nullptr, false).is_object()) << *body;
  }
}

}  // namespace
}  // namespace strict_standin_test
