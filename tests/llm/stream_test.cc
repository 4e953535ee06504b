// The streamed chat completion of GroqLLM and OpenAILLM end to end on a loopback server: pieces handed over
// as they arrive, tool calls reported after the stream, callbacks' errors, the service's error events, a
// stream cut short, dropped or stalled.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/context.h"
#include "pkg/providers/llm/groq.h"
#include "pkg/providers/llm/openai.h"
#include "tests/support/chat_completions_standin.h"
#include "tests/support/http_server.h"

namespace stream_test {
namespace {

using orchestrator::Message;
using orchestrator::ToolCallEventData;
using testsupport::Framing;
using testsupport::HttpTestServer;
using testsupport::ScriptedResponse;

std::string content(const std::string& text) {
  return R"(data: {"choices":[{"delta":{"content":")" + text + R"("}}]})" "\r\n\r\n";
}

std::string fragment(int index, const std::string& id, const std::string& name, const std::string& args) {
  return R"(data: {"choices":[{"delta":{"tool_calls":[{"index":)" + std::to_string(index) + R"(,"id":")" + id +
         R"(","function":{"name":")" + name + R"(","arguments":")" + args + R"("}}]}}]})" "\r\n\r\n";
}

// Records the callbacks in the order they ran.
struct Log {
  std::vector<std::string> events;
  platform::Error failChunk;  // returned by onChunk for the piece numbered failChunkAt (1-based)
  int failChunkAt = 0;
  platform::Error failCall;
  int failCallAt = 0;
  int chunks = 0;
  int calls = 0;

  orchestrator::StreamingLLMProvider::ChunkCallback onChunk() {
    return [this](const std::string& piece) {
      events.push_back("chunk " + piece);
      return ++chunks == failChunkAt ? failChunk : platform::Error();
    };
  }
  orchestrator::StreamingLLMProvider::ToolCallCallback onToolCall() {
    return [this](const ToolCallEventData& c) {
      events.push_back("call " + c.CallID + " " + c.Name + " " + c.Arguments);
      return ++calls == failCallAt ? failCall : platform::Error();
    };
  }
};

enum class Service { Groq, OpenAI };

std::string serviceName(const ::testing::TestParamInfo<Service>& info) {
  return info.param == Service::Groq ? "Groq" : "OpenAI";
}

// Both adapters speak the same streamed protocol; each is checked on every case.
class ChatStream : public ::testing::TestWithParam<Service> {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.StartError()) << server_.StartError().Message(); }

  std::shared_ptr<orchestrator::StreamingLLMProvider> llm() {
    const providers::llm::LLMSettings settings{server_.BaseURL(), nullptr};
    if (GetParam() == Service::Groq) return providers::llm::NewGroqLLM("gsk-key", "llama", settings);
    return providers::llm::NewOpenAILLM("sk-key", "gpt-4o-mini", settings);
  }
  std::string errorPrefix() const { return GetParam() == Service::Groq ? "groq api error: " : "openai llm error: "; }

  platform::Result<std::string> stream(Log& log, const platform::ContextPtr& ctx = platform::Background()) {
    auto llm = this->llm();
    Message m;
    m.Role = "user";
    m.Content = "hi";
    return llm->StreamComplete(ctx, {m}, {}, log.onChunk(), log.onToolCall());
  }

  HttpTestServer server_;
  const std::string body_ = content("Let ") + ": keep-alive\r\n" + fragment(1, "call_b", "second", "{}") +
                            content("me ") + fragment(0, "call_a", "get_time", "{") + content("check.") +
                            fragment(0, "", "", "}") + "data: [DONE]\r\n\r\n";
};

TEST_P(ChatStream, PiecesInOrderThenToolCallsAscending) {
  for (Framing framing : {Framing::Chunked, Framing::CloseDelimited, Framing::ContentLength}) {
    SCOPED_TRACE(static_cast<int>(framing));
    ScriptedResponse r = ScriptedResponse::Sse(body_, 7);  // pieces cut inside lines, CRLF pairs and keys
    r.framing = framing;
    server_.Enqueue(r);
    Log log;
    auto got = stream(log);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, "Let me check.");
    EXPECT_EQ(log.events, (std::vector<std::string>{"chunk Let ", "chunk me ", "chunk check.",
                                                    "call call_a get_time {}", "call call_b second {}"}));
  }
}

// A reply is whole once "[DONE]" or a finish reason has come; a body that ends before either was cut short
// (the service or a proxy gave up), and its text must not pass for a whole answer.
TEST_P(ChatStream, AStreamMustEndWithDoneOrAFinishReason) {
  const std::string finish = R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})" "\n\n";
  const std::string unterminated = R"(data: {"choices":[{"delta":{"content":"b"}}]})";
  struct Row {
    const char* name;
    std::string body;
    bool ok;
    std::vector<std::string> events;
  } rows[] = {
      {"finish reason without [DONE]", content("a") + fragment(0, "c", "f", "") + finish, true,
       {"chunk a", "call c f "}},
      // The unterminated last line is lost either way.
      {"finish reason, then an unterminated line", content("a") + finish + unterminated, true, {"chunk a"}},
      {"neither: the pieces already handed stand, no tool call is reported",
       content("a") + fragment(0, "c", "f", "") + unterminated, false, {"chunk a"}},
      {"a finish reason of null does not count", content("a") + R"(data: {"choices":[{"delta":{},"finish_reason":null}]})" "\n",
       false, {"chunk a"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.Enqueue(ScriptedResponse::Sse(row.body, 5));
    Log log;
    auto got = stream(log);
    if (row.ok) {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(*got, "a");
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), "event stream ended without [DONE] or a finish reason");
    }
    EXPECT_EQ(log.events, row.events);
  }
}

// A failure the service reports mid-stream used to be skipped and the turn ended in silence as if the
// reply were whole; now the call fails with the service's message. Each service's documented event, and
// the other's, since either adapter may meet either form behind a compatible endpoint.
TEST_P(ChatStream, TheServicesErrorEventFailsTheCallWithItsMessage) {
  using testsupport::chat::ChatService;
  for (ChatService service : {ChatService::OpenAI, ChatService::Groq}) {
    SCOPED_TRACE(service == ChatService::OpenAI ? "OpenAI's event" : "Groq's event");
    // The service ends the stream after the event; [DONE] never comes.
    const std::string body = content("Un ") + fragment(0, "call_a", "get_time", "{}") +
                             testsupport::chat::StreamErrorEvent(service);
    server_.Enqueue(ScriptedResponse::Sse(body, 9));
    Log log;
    auto got = stream(log);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), errorPrefix() + testsupport::chat::StreamErrorMessage(service));
    EXPECT_EQ(log.events, (std::vector<std::string>{"chunk Un "}));  // no tool call reported
  }
}

TEST_P(ChatStream, AbsentCallbacksStillReturnTheText) {
  server_.Enqueue(ScriptedResponse::Sse(body_, 11));
  auto llm = this->llm();
  auto got = llm->StreamComplete(platform::Background(), {}, {}, nullptr, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "Let me check.");
}

TEST_P(ChatStream, ChunkCallbackErrorEndsTheCallAtOnce) {
  // The server then stalls: the call must not wait for the rest of the stream.
  ScriptedResponse r = ScriptedResponse::Sse(body_);
  r.stallAfter = body_.find("check.");
  server_.Enqueue(r);
  Log log;
  log.failChunk = platform::NewError("turn token says wait");
  log.failChunkAt = 2;
  auto got = stream(log);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), log.failChunk);
  EXPECT_EQ(log.events, (std::vector<std::string>{"chunk Let ", "chunk me "}));  // no tool call reported
}

TEST_P(ChatStream, ToolCallErrorStopsTheReport) {
  server_.Enqueue(ScriptedResponse::Sse(body_));
  Log log;
  log.failCall = platform::NewError("handler refused");
  log.failCallAt = 1;
  auto got = stream(log);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), log.failCall);
  ASSERT_EQ(log.events.size(), 4u);
  EXPECT_EQ(log.events.back(), "call call_a get_time {}");
}

TEST_P(ChatStream, DroppedStreamFailsAfterThePiecesAlreadyHanded) {
  ScriptedResponse r = ScriptedResponse::Sse(body_);
  r.framing = Framing::ContentLength;  // the client can tell the body was cut short
  r.dropAfter = body_.find("check.");
  server_.Enqueue(r);
  Log log;
  auto got = stream(log);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().Message().empty());
  EXPECT_EQ(log.events, (std::vector<std::string>{"chunk Let ", "chunk me "}));
}

TEST_P(ChatStream, AnEventLineThatNeverEndsFailsTheCallWithItsReason) {
  // 2 MiB without a line feed, sent in pieces as an endless line would arrive; the limit is 1 MiB.
  const std::string endless = "data: " + std::string(2 << 20, 'x');
  server_.Enqueue(ScriptedResponse::Sse(content("Hi ") + endless, 64 << 10));
  Log log;
  auto got = stream(log);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "event stream line longer than 1024 KiB");
  EXPECT_EQ(log.events, (std::vector<std::string>{"chunk Hi "}));
}

TEST_P(ChatStream, CancellingAStalledStreamReturnsPromptly) {
  ScriptedResponse r = ScriptedResponse::Sse(body_);
  r.stallAfter = body_.find(": keep-alive");
  server_.Enqueue(r);
  auto [ctx, cancel] = platform::WithCancel(platform::Background());
  // Cancel once the first piece has arrived and the server has gone quiet, as the stream does when the
  // user starts speaking.
  std::promise<void> firstPiece;
  std::thread canceller([&, cancel = cancel] {
    firstPiece.get_future().wait();
    cancel();
  });
  std::vector<std::string> pieces;
  auto onChunk = [&](const std::string& piece) {
    pieces.push_back(piece);
    if (pieces.size() == 1) firstPiece.set_value();
    return platform::Error();
  };
  auto llm = this->llm();
  const auto start = std::chrono::steady_clock::now();
  auto got = llm->StreamComplete(ctx, {}, {}, onChunk, nullptr);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(platform::Is(got.error(), platform::ErrCanceled)) << got.error().Message();
  EXPECT_EQ(pieces, (std::vector<std::string>{"Let "}));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

INSTANTIATE_TEST_SUITE_P(Services, ChatStream, ::testing::Values(Service::Groq, Service::OpenAI), serviceName);

}  // namespace
}  // namespace stream_test
