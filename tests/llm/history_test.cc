// A long conversation with tools kept in a session of the default 20 messages: every request the model
// gets from it is one the services accept (checked by the strict chat-completion stand-in), while trimming
// blindly from the front, as the history once did, sends a tool's answer without its call.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "pkg/orchestrator/session.h"
#include "pkg/providers/llm/chat_completion.h"
#include "tests/support/chat_completions_standin.h"

namespace history_test {
namespace {

using orchestrator::Message;
using testsupport::chat::ChatService;

Message toolCall(const std::vector<std::string>& ids) {
  nlohmann::ordered_json calls = nlohmann::ordered_json::array();
  for (const auto& id : ids) {
    calls.push_back({{"id", id}, {"type", "function"}, {"function", {{"name", "get_time"}, {"arguments", "{}"}}}});
  }
  return {"assistant", "Un momento...", "", "", calls};
}

// One step of the conversation: the message the stream adds, and whether the model is asked right after it
// (after the user's message and after the last answer of a round of calls).
struct Step {
  Message message;
  bool modelAsked;
};

// Turns as the streaming pipeline records them: plain answers, a call, two calls at once, rounds of calls,
// and one turn longer than the whole history may be.
std::vector<Step> conversation() {
  std::vector<Step> steps = {{{"system", "Eres un asistente.", "", "", std::nullopt}, false}};
  int call = 0;
  auto id = [&] { return "call_" + std::to_string(++call); };
  for (int turn = 0; turn < 30; ++turn) {
    steps.push_back({{"user", "pregunta " + std::to_string(turn), "", "", std::nullopt}, true});
    const int rounds = turn == 20 ? 12 : turn % 4;  // turn 20: 12 rounds, 37 messages
    for (int r = 0; r < rounds; ++r) {
      std::vector<std::string> ids = {id()};
      if (r % 2 == 1) ids.push_back(id());
      steps.push_back({toolCall(ids), false});
      for (size_t i = 0; i < ids.size(); ++i) {
        steps.push_back({{"tool", "15:04", "", ids[i], std::nullopt}, i + 1 == ids.size()});
      }
    }
    steps.push_back({{"assistant", "Son las 15:04.", "", "", std::nullopt}, false});
  }
  return steps;
}

testsupport::RecordedRequest requestFor(ChatService service, const std::vector<Message>& history) {
  testsupport::RecordedRequest r;
  r.method = "POST";
  r.path = service == ChatService::OpenAI ? "/v1/chat/completions" : "/openai/v1/chat/completions";
  r.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}};
  const std::vector<orchestrator::Tool> tools = {
      {"function", nlohmann::ordered_json::parse(R"({"name":"get_time","parameters":{"type":"object"}})")}};
  r.body = providers::llm::BuildChatCompletionBody(service == ChatService::OpenAI ? "gpt-4o" : "openai/gpt-oss-20b",
                                                   history, &tools, true);
  return r;
}

TEST(SessionHistory, ALongConversationWithToolsStaysAcceptable) {
  auto session = orchestrator::NewConversationSession("s");
  std::vector<Message> blind;  // the same messages trimmed from the front whatever they are
  int blindRefusals = 0;
  size_t asked = 0;
  for (const auto& step : conversation()) {
    session->AddMessageRaw(step.message);
    blind.push_back(step.message);
    if (blind.size() > 20) blind.erase(blind.begin(), blind.end() - 20);

    const auto history = session->GetContextCopy();
    ASSERT_LE(history.size(), 20u);
    ASSERT_FALSE(history.empty());
    // The history starts at a turn: a user's message, or, within a turn longer than the limit, never at a
    // tool's answer.
    EXPECT_NE(history.front().Role, "tool");
    if (!step.modelAsked) continue;
    ++asked;
    for (ChatService service : {ChatService::OpenAI, ChatService::Groq}) {
      SCOPED_TRACE("request " + std::to_string(asked) + (service == ChatService::OpenAI ? " to openai" : " to groq"));
      const auto refusal = testsupport::chat::Refusal(service, requestFor(service, history));
      EXPECT_FALSE(refusal) << refusal->body;
      if (testsupport::chat::Refusal(service, requestFor(service, blind))) ++blindRefusals;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_GT(asked, 60u);
  EXPECT_GT(blindRefusals, 0) << "the conversation never put a tool's answer at the front of a blind trim";
}

TEST(SessionHistory, TrimsToTheFirstTurnThatFits) {
  struct Row {
    const char* name;
    int limit;
    std::vector<std::string> roles;  // appended in order
    std::vector<std::string> want;   // roles kept
  } rows[] = {
      {"within the limit nothing goes", 4, {"system", "user", "assistant"}, {"system", "user", "assistant"}},
      {"to the next user's message", 3, {"system", "user", "assistant", "user", "assistant"}, {"user", "assistant"}},
      {"a turn longer than the limit starts at its call", 3, {"user", "assistant", "tool", "assistant", "tool"},
       {"assistant", "tool"}},
      {"nothing that fits: empty, and the rest of the turn's answers are not kept", 2,
       {"user", "assistant", "tool", "tool", "tool", "tool"}, {}},
      {"the next turn starts afresh", 2, {"user", "assistant", "tool", "tool", "tool", "user"}, {"user"}},
      {"a tool's answer never opens the history", 5, {"tool", "user"}, {"user"}},
      {"limit 0", 0, {"user"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    orchestrator::ConversationSession s("s");
    s.SetMaxMessages(row.limit);
    for (const auto& role : row.roles) s.AddMessage(role, "x");
    std::vector<std::string> got;
    for (const auto& m : s.GetContextCopy()) got.push_back(m.Role);
    EXPECT_EQ(got, row.want);
  }
}

// A tool exchange goes in as one step: the user's messages the transcription adds meanwhile, on another
// thread, never come between the call and its answers.
TEST(SessionHistory, AToolExchangeGoesInWhole) {
  auto session = orchestrator::NewConversationSession("s");
  session->SetMaxMessages(1000);
  std::thread user([&] {
    for (int i = 0; i < 300; ++i) session->AddMessage("user", "u");
  });
  for (int i = 0; i < 300; ++i) {
    const std::string id = "call_" + std::to_string(i);
    session->AddMessagesRaw({toolCall({id}), {"tool", "15:04", "", id, std::nullopt}});
  }
  user.join();
  const auto history = session->GetContextCopy();
  ASSERT_EQ(history.size(), 900u);
  for (size_t i = 0; i < history.size(); ++i) {
    if (history[i].Role != "tool") continue;
    ASSERT_GT(i, 0u);
    EXPECT_EQ(history[i - 1].Role, "assistant") << i;
    EXPECT_EQ(history[i - 1].ToolCalls->at(0)["id"], history[i].ToolCallID) << i;
  }
  EXPECT_FALSE(testsupport::chat::Refusal(ChatService::OpenAI, requestFor(ChatService::OpenAI, history)));
}

}  // namespace
}  // namespace history_test
