// The conversation core: session history rules, the orchestrator's registry and forwarding, and the
// one-shot reply with its turn-completion token.
#include <gtest/gtest.h>

#include "pkg/orchestrator/layered_turn.h"
#include "pkg/orchestrator/orchestrator.h"
#include "tests/stream/fakes.h"

namespace streamtest {
namespace {

TEST(Session, HistoryTrimAndLastMessages) {
  struct Row {
    const char* name;
    int maxMessages;
    std::vector<std::pair<std::string, std::string>> appends;
    size_t wantSize;
    std::string wantFirstContent;  // "" when empty history
    std::string wantLastUser, wantLastAssistant;
  };
  std::vector<std::pair<std::string, std::string>> twentyOne = {{"system", "prompt"}};
  for (int i = 0; i < 20; ++i) twentyOne.push_back({i % 2 ? "assistant" : "user", "m" + std::to_string(i)});
  const Row rows[] = {
      {"system prompt dropped after 21 messages", 20, twentyOne, 20, "m0", "m18", "m19"},
      {"limit 0 keeps nothing but updates last", 0, {{"user", "u"}, {"assistant", "a"}}, 0, "", "u", "a"},
      {"empty assistant keeps last assistant", 20, {{"assistant", "a"}, {"assistant", ""}}, 2, "a", "", "a"},
      {"empty user clears last user", 20, {{"user", "u"}, {"user", ""}}, 2, "u", "", ""},
      {"roles compare exactly", 20, {{"User", "x"}, {"Assistant", "y"}}, 2, "x", "", ""},
      {"negative limit acts as 0", -3, {{"user", "u"}}, 0, "", "u", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ConversationSession s("id");
    s.SetMaxMessages(row.maxMessages);
    for (const auto& [role, content] : row.appends) s.AddMessage(role, content);
    auto ctx = s.GetContextCopy();
    ASSERT_EQ(ctx.size(), row.wantSize);
    if (!ctx.empty()) {
      EXPECT_EQ(ctx.front().Content, row.wantFirstContent);
    }
    EXPECT_EQ(s.LastUser(), row.wantLastUser);
    EXPECT_EQ(s.LastAssistant(), row.wantLastAssistant);
  }
}

TEST(Session, CopiesAreIndependentAndClearEmpties) {
  ConversationSession s("id");
  s.AddMessage("user", "one");
  auto copy = s.GetContextCopy();
  s.AddMessage("assistant", "two");
  copy[0].Content = "changed";
  EXPECT_EQ(copy.size(), 1u);
  auto now = s.GetContextCopy();
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].Content, "one");
  s.ClearContext();
  EXPECT_TRUE(s.GetContextCopy().empty());
  EXPECT_EQ(s.LastAssistant(), "two");
}

TEST(Orchestrator, DefaultsRegistryAndForwarding) {
  auto tts = std::make_shared<FakeTTS>();
  auto o = NewWithVAD(nullptr, nullptr, tts, nullptr, DefaultConfig());
  auto s = o->NewSessionWithDefaults("u1");
  EXPECT_EQ(s->ID, "u1");
  EXPECT_EQ(s->MaxMessages(), 20);
  EXPECT_EQ(s->GetCurrentVoice(), VoiceF1);
  EXPECT_EQ(s->GetCurrentLanguage(), LanguageEnglish);
  o->SetSystemPrompt(*s, "p1");
  o->SetSystemPrompt(*s, "p2");
  EXPECT_EQ(s->GetContextCopy().size(), 2u);

  o->RegisterTool("t", [](const std::string&) -> Result<std::string> { return std::string("first"); });
  o->RegisterTool("t", [](const std::string&) -> Result<std::string> { return std::string("second"); });
  auto h = o->LookupTool("t");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*(*h)("{}"), "second");
  EXPECT_FALSE(o->LookupTool("T").has_value());

  auto audio = o->Synthesize(platform::Background(), "abc", VoiceF1, LanguageEnglish);
  ASSERT_TRUE(audio.ok());
  EXPECT_EQ(audio->size(), 3u);
  EXPECT_FALSE(o->Transcribe(platform::Background(), Bytes{}, LanguageEnglish).ok());
}

TEST(LayeredTurn, InstructionAndRequestShape) {
  EXPECT_EQ(ErrTurnIncompleteWait.Message(), "Turn incomplete. Response suppressed.");
  EXPECT_EQ(kLayer3Instruction.size(), 878u);
  EXPECT_EQ(std::count(kLayer3Instruction.begin(), kLayer3Instruction.end(), '\n'), 4);
  EXPECT_EQ(StreamingPipelineInstruction().size(), 323u);
  EXPECT_EQ(std::count(StreamingPipelineInstruction().begin(), StreamingPipelineInstruction().end(), '\n'), 4);

  auto llm = std::make_shared<ScriptedLLM>();
  auto o = NewWithVAD(nullptr, llm, nullptr, nullptr, DefaultConfig());
  auto s = o->NewSessionWithDefaults("u");
  o->SetSystemPrompt(*s, "be brief");
  s->AddMessage("user", "hi");
  s->SetTools({Tool{"function", {{"name", "get_time"}}}});
  ASSERT_TRUE(o->GenerateResponse(platform::Background(), *s).ok());
  auto req = llm->Requests().at(0);
  ASSERT_EQ(req.size(), 3u);
  EXPECT_EQ(req[0].Role, "system");
  EXPECT_EQ(req[0].Content, kLayer3Instruction);
  EXPECT_EQ(req[1].Content, "be brief");
  EXPECT_EQ(req[2].Content, "hi");
  EXPECT_EQ(s->GetContextCopy().size(), 2u) << "the analysis does not change the session";
}

TEST(LayeredTurn, GenerateResponseTokens) {
  const Error providerErr = platform::NewError("model down");
  struct Row {
    const char* name;
    Result<std::string> answer;
    std::string wantReply;
    Error wantErr;  // empty: success
    bool wantDebugLine;
    bool wantIncompleteLog;
  };
  const Row rows[] = {
      {"check with text", kCheck + " Hola, ¿qué tal?", "Hola, ¿qué tal?", {}, true, false},
      {"check alone", kCheck, "", {}, true, false},
      {"circle with text is lost", kCircle + " Quiero que", "", ErrTurnIncompleteWait, true, true},
      {"half moon inside white space", " \n\t" + kHalf + " \n", "", ErrTurnIncompleteWait, true, true},
      {"token mid-answer is not a token", "Claro " + kCheck + " listo", "Claro " + kCheck + " listo", {}, true,
       false},
      {"two checks keep the second", kCheck + kCheck + " hi", kCheck + " hi", {}, true, false},
      {"no space after the token", kCheck + "Vale.", "Vale.", {}, true, false},
      {"no token at all", std::string("  plain answer  "), "plain answer", {}, true, false},
      {"shorter than a token", std::string("\xE2\x9C"), "\xE2\x9C", {}, true, false},
      {"provider error passes unchanged", providerErr, "", providerErr, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto llm = std::make_shared<ScriptedLLM>();
    auto logger = std::make_shared<RecordingLogger>();
    auto o = NewWithAllLayers(nullptr, llm, nullptr, nullptr, nullptr, DefaultConfig(), logger);
    auto s = o->NewSessionWithDefaults("sid");
    llm->Push(row.answer);
    auto got = o->GenerateResponse(platform::Background(), *s);
    const std::string out = logger->Printed();
    if (row.wantErr) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error() == row.wantErr) << got.error().Message();
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, row.wantReply);
    }
    if (row.wantDebugLine) {
      EXPECT_EQ(out, "\n[LAYER 3 DEBUG]: " + *row.answer + "\n");
    } else {
      EXPECT_EQ(out, "");
    }
    auto records = logger->Records();
    if (row.wantIncompleteLog) {
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].level, "info");
      EXPECT_EQ(records[0].msg, "LLM determined turn is incomplete");
      const std::string token = ParseTurnAnswer(*row.answer).Turn.str();
      EXPECT_EQ(records[0].fields, (LogFields{"turn", token, "sessionID", "sid"}));
    } else {
      EXPECT_TRUE(records.empty());
    }
  }
}

}  // namespace
}  // namespace streamtest
