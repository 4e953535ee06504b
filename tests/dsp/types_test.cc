#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/json.h"

namespace orchestrator {
namespace {

TEST(DefaultConfigTest, HoldsTheDocumentedDefaults) {
  const Config c = DefaultConfig();
  EXPECT_EQ(c.SampleRate, 44100);
  EXPECT_EQ(c.Channels, 1);
  EXPECT_EQ(c.BytesPerSamp, 2);
  EXPECT_EQ(c.MaxContextMessages, 20);
  EXPECT_EQ(c.VoiceStyle, Voice("F1"));
  EXPECT_EQ(c.MinWordsToInterrupt, 1);
  EXPECT_EQ(c.Language, Language("en"));
  EXPECT_EQ(c.STTTimeout, 30u);
  EXPECT_EQ(c.LLMTimeout, 60u);
  EXPECT_EQ(c.TTSTimeout, 30u);
  EXPECT_DOUBLE_EQ(c.BargeInVADThreshold, 0.007);
  EXPECT_EQ(c.BargeInVADTrailWindow.count(), 1'500'000'000);
  EXPECT_DOUBLE_EQ(c.EchoSuppressionThreshold, 0.35);
  EXPECT_EQ(c.FirstSpeaker, FirstSpeaker("bot"));
}

TEST(TextTypeTest, ComparesBytesCaseSensitively) {
  EXPECT_EQ(Language("es"), LanguageSpanish);
  EXPECT_NE(Language("ES"), LanguageSpanish);
  EXPECT_NE(Language("es "), LanguageSpanish);
}

TEST(RecordJSONTest, KeysInFieldOrderAndOmittedWhenEmpty) {
  Message full{"assistant", "", "bob", "call_1", nlohmann::ordered_json::array({{{"id", "call_1"}}})};
  OrchestratorEvent textEvent{EventTranscriptFinal, "s1", std::string("hi <you> & me"), 3};
  OrchestratorEvent audioEvent{EventAudioChunk, "s1", Bytes{0x00, 0x80, 0xff}, 0};
  OrchestratorEvent callEvent{EventToolCall, "s1", ToolCallEventData{"get_time", "{}", "c9"}, 0};
  OrchestratorEvent emptyText{EventError, "s1", std::string(), 0};
  nlohmann::ordered_json fn = nlohmann::ordered_json::object();
  fn["name"] = "get_time";
  fn["description"] = "Time";
  fn["parameters"] = nlohmann::ordered_json::object({{"type", "object"}});

  struct Case {
    const char* name;
    nlohmann::ordered_json json;
    const char* want;
  } cases[] = {
      {"user message, empty content", ToJSON(Message{"user", "", "", "", std::nullopt}),
       R"({"role":"user","content":""})"},
      {"tool answer", ToJSON(Message{"tool", "12:00", "", "call_1", std::nullopt}),
       R"({"role":"tool","content":"12:00","tool_call_id":"call_1"})"},
      {"every field", ToJSON(full),
       R"({"role":"assistant","content":"","name":"bob","tool_call_id":"call_1","tool_calls":[{"id":"call_1"}]})"},
      {"tool", ToJSON(Tool{"function", fn}),
       R"({"type":"function","function":{"name":"get_time","description":"Time","parameters":{"type":"object"}}})"},
      {"tool call", ToJSON(ToolCallEventData{"get_time", R"({"tz":"UTC"})", "c1"}),
       R"({"name":"get_time","arguments":"{\"tz\":\"UTC\"}","call_id":"c1"})"},
      {"event without data, generation 0", ToJSON(OrchestratorEvent{EventUserSpeaking, "s1", {}, 0}),
       R"({"type":"USER_SPEAKING","session_id":"s1"})"},
      {"event with text and generation", ToJSON(textEvent),
       R"({"type":"TRANSCRIPT_FINAL","session_id":"s1","data":"hi \u003cyou\u003e \u0026 me","generation":3})"},
      {"event with empty text keeps data", ToJSON(emptyText), R"({"type":"ERROR","session_id":"s1","data":""})"},
      {"audio as base64", ToJSON(audioEvent), R"({"type":"AUDIO_CHUNK","session_id":"s1","data":"AID/"})"},
      {"tool call event", ToJSON(callEvent),
       R"({"type":"TOOL_CALL","session_id":"s1","data":{"name":"get_time","arguments":"{}","call_id":"c9"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::EncodeJSON(c.json), c.want);
  }
}

TEST(EventPayloadTest, AccessorsMatchTheVariant) {
  OrchestratorEvent e{EventBotResponse, "s", std::string("hello"), 0};
  ASSERT_NE(e.Text(), nullptr);
  EXPECT_EQ(*e.Text(), "hello");
  EXPECT_EQ(e.Audio(), nullptr);
  EXPECT_EQ(e.ToolCall(), nullptr);
  OrchestratorEvent none{EventUserStopped, "s", {}, 0};
  EXPECT_EQ(none.Text(), nullptr);
}

TEST(MockProsodyAnalyzerTest, HoldsItsThreshold) {
  auto a = NewMockProsodyAnalyzer(0.5);
  EXPECT_DOUBLE_EQ(a->threshold(), 0.5);
}

}  // namespace
}  // namespace orchestrator
