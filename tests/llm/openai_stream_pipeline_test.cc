// The managed stream answering with the real OpenAI adapter over a strict loopback stand-in of the chat
// endpoint: a turn that calls a tool and then answers, in both speaking modes (each sentence spoken while
// the model writes, or the whole answer once written).
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pkg/orchestrator/managed_stream_internal.h"
#include "pkg/orchestrator/orchestrator.h"
#include "pkg/providers/llm/openai.h"
#include "tests/llm/model_service_rig.h"
#include "tests/support/chat_completions_standin.h"
#include "tests/support/http_server.h"

namespace openai_stream_pipeline_test {
namespace {

using namespace orchestrator;
using namespace std::chrono_literals;
using testsupport::ScriptedResponse;

class UnusedSTT : public STTProvider {
 public:
  std::string Name() const override { return "unused-stt"; }
  Result<std::string> Transcribe(const ContextPtr&, const Bytes&, const Language&) override {
    return platform::NewError("not used");
  }
};

std::string sse(const nlohmann::json& delta) {
  return "data: " + nlohmann::json{{"choices", {{{"index", 0}, {"delta", delta}}}}}.dump() + "\n\n";
}

// The two answers in the documented streamed form (https://platform.openai.com/docs/api-reference/chat-streaming;
// tool-call fragments as in https://platform.openai.com/docs/guides/function-calling, "Streaming"): the
// call's name and id first, its arguments in pieces, a finish reason, [DONE]. Each event is a piece of
// its own on the wire.
ScriptedResponse pieces(const std::vector<std::string>& events) {
  std::string body;
  std::vector<size_t> cuts;
  for (const auto& e : events) {
    body += e;
    cuts.push_back(body.size());
  }
  ScriptedResponse r = ScriptedResponse::Sse(body);
  r.splitAt = cuts;
  r.pieceDelay = 20ms;
  return r;
}

ScriptedResponse callAnswer() {
  return pieces({sse({{"role", "assistant"}, {"content", nullptr}}),
                 sse({{"tool_calls",
                       {{{"index", 0}, {"id", "call_7"}, {"type", "function"},
                         {"function", {{"name", "get_time"}, {"arguments", ""}}}}}}}),
                 sse({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "{\"tz\":"}}}}}}}),
                 sse({{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "\"UTC\"}"}}}}}}}),
                 testsupport::chat::FinishEvent("tool_calls"), "data: [DONE]\n\n"});
}

ScriptedResponse textAnswer() {
  return pieces({sse({{"role", "assistant"}, {"content", ""}}), sse({{"content", "\xE2\x9C\x93 Son"}}),
                 sse({{"content", " las 15:04."}}), sse({{"content", " ¿Algo"}}), sse({{"content", " más?"}}),
                 testsupport::chat::FinishEvent("stop"), "data: [DONE]\n\n"});
}

TEST(OpenAIStreamPipeline, AToolCallThenTheAnswerInBothSpeakingModes) {
  for (const bool whileWriting : {false, true}) {
    SCOPED_TRACE(whileWriting ? "spoken while written" : "spoken whole");
    std::mutex mu;
    std::deque<ScriptedResponse> answers = {callAnswer(), textAnswer()};
    testsupport::HttpTestServer server(testsupport::chat::StrictHandler(
        testsupport::chat::ChatService::OpenAI, [&](const testsupport::RecordedRequest&) {
          std::lock_guard<std::mutex> lock(mu);
          if (answers.empty()) return ScriptedResponse::Json(500, R"({"error":{"message":"no more answers"}})");
          ScriptedResponse r = answers.front();
          answers.pop_front();
          return r;
        }));
    ASSERT_FALSE(server.StartError()) << server.StartError().Message();

    Config config = DefaultConfig();
    config.FirstSpeaker = FirstSpeakerUser;
    config.SpeakWhileWriting = whileWriting;
    auto tts = std::make_shared<model_service_rig::RecordingTTS>();
    auto llm = providers::llm::NewOpenAILLM("sk-test", "gpt-4o-mini", {server.BaseURL(), nullptr});
    auto orch = NewWithAllLayers(std::make_shared<UnusedSTT>(), llm, tts, nullptr, NewMockProsodyAnalyzer(0.5), config,
                                 std::make_shared<NoOpLogger>());
    orch->RegisterTool("get_time", [](const std::string& args) -> Result<std::string> {
      return args == R"({"tz":"UTC"})" ? std::string("15:04") : std::string("bad arguments");
    });
    auto session = orch->NewSessionWithDefaults("s");
    session->SetTools({Tool{"function", nlohmann::ordered_json::parse(
                                            R"({"name":"get_time","parameters":{"type":"object","properties":{"tz":{"type":"string"}}}})")}});
    session->AddMessage("user", "what time is it");
    auto stream = NewManagedStream(platform::Background(), orch, session, platform::SystemClock());
    ManagedStreamTestPeer peer(*stream);
    peer.Go([peer]() mutable { peer.RunLLMAndTTS(peer.RootContext()); });

    // The answer enters the history before it is announced; its last piece may be spoken after that.
    auto events = stream->Events();
    auto [wait, stopWaiting] = platform::WithTimeout(platform::Background(), 10s);
    bool announced = false;
    while (!announced) {
      auto e = events->Recv(wait);
      ASSERT_TRUE(e.ok()) << "no answer announced";
      announced = e->Type == EventBotResponse && e->Text() != nullptr && e->Text()->find("más?") != std::string::npos;
    }
    stopWaiting();
    ASSERT_TRUE(tts->WaitForTexts(
        [](const std::vector<std::string>& texts) {
          return !texts.empty() && texts.back().find("más?") != std::string::npos;
        },
        10s))
        << ::testing::PrintToString(tts->Texts());

    // The filler while the tool runs, then the answer: sentence by sentence, or whole.
    const std::vector<std::string> texts = tts->Texts();
    const std::vector<std::string> want =
        whileWriting ? std::vector<std::string>{"One moment...", "Son las 15:04.", "¿Algo más?"}
                     : std::vector<std::string>{"One moment...", "Son las 15:04. ¿Algo más?"};
    EXPECT_EQ(texts, want);

    // Both requests were accepted by the strict stand-in; the second carries the exchange and the tools.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& r : requests) {
      const auto body = nlohmann::json::parse(r.body);
      EXPECT_EQ(body.value("stream", false), true);
      EXPECT_EQ(body.value("tool_choice", ""), "auto");
      EXPECT_EQ(body["tools"][0]["function"]["name"], "get_time");
    }
    const auto follow = nlohmann::json::parse(requests[1].body)["messages"];
    ASSERT_GE(follow.size(), 3u);
    const auto& call = follow[follow.size() - 2];
    EXPECT_EQ(call["role"], "assistant");
    EXPECT_EQ(call["tool_calls"][0]["id"], "call_7");
    EXPECT_EQ(call["tool_calls"][0]["function"]["arguments"], R"({"tz":"UTC"})");
    EXPECT_EQ(follow.back(), nlohmann::json::parse(R"({"role":"tool","content":"15:04","tool_call_id":"call_7"})"));

    const auto history = session->GetContextCopy();
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history.back().Role, "assistant");
    EXPECT_EQ(history.back().Content, "Son las 15:04. ¿Algo más?");
    stream->Close();
  }
}

}  // namespace
}  // namespace openai_stream_pipeline_test
