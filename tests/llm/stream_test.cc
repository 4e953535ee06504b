// GroqLLM's streamed completion end to end on a loopback server: pieces handed over as they arrive, tool
// calls reported after the stream, callbacks' errors, a dropped or stalled stream.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pkg/platform/context.h"
#include "pkg/providers/llm/groq.h"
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

class GroqStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server_.StartError()) << server_.StartError().Message(); }

  platform::Result<std::string> stream(Log& log, const platform::ContextPtr& ctx = platform::Background()) {
    auto llm = providers::llm::NewGroqLLM("gsk-key", "llama", {server_.BaseURL(), nullptr});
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

TEST_F(GroqStream, PiecesInOrderThenToolCallsAscending) {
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

TEST_F(GroqStream, WithoutDoneTheStreamEndsWithTheBody) {
  // The unterminated last line is lost.
  server_.Enqueue(ScriptedResponse::Sse(content("a") + fragment(0, "c", "f", "") + R"(data: {"choices":[{"delta":{"content":"b"}}]})", 5));
  Log log;
  auto got = stream(log);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "a");
  EXPECT_EQ(log.events, (std::vector<std::string>{"chunk a", "call c f "}));
}

TEST_F(GroqStream, AbsentCallbacksStillReturnTheText) {
  server_.Enqueue(ScriptedResponse::Sse(body_, 11));
  auto llm = providers::llm::NewGroqLLM("gsk-key", "llama", {server_.BaseURL(), nullptr});
  auto got = llm->StreamComplete(platform::Background(), {}, {}, nullptr, nullptr);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "Let me check.");
}

TEST_F(GroqStream, ChunkCallbackErrorEndsTheCallAtOnce) {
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

TEST_F(GroqStream, ToolCallErrorStopsTheReport) {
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

TEST_F(GroqStream, DroppedStreamFailsAfterThePiecesAlreadyHanded) {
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

TEST_F(GroqStream, AnEventLineThatNeverEndsFailsTheCallWithItsReason) {
  // 2 MiB without a line feed, sent in pieces as an endless line would arrive; the limit is 1 MiB.
  const std::string endless = "data: " + std::string(2 << 20, 'x');
  server_.Enqueue(ScriptedResponse::Sse(content("Hi ") + endless, 64 << 10));
  Log log;
  auto got = stream(log);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "event stream line longer than 1024 KiB");
  EXPECT_EQ(log.events, (std::vector<std::string>{"chunk Hi "}));
}

TEST_F(GroqStream, CancellingAStalledStreamReturnsPromptly) {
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
  auto llm = providers::llm::NewGroqLLM("gsk-key", "llama", {server_.BaseURL(), nullptr});
  const auto start = std::chrono::steady_clock::now();
  auto got = llm->StreamComplete(ctx, {}, {}, onChunk, nullptr);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(platform::Is(got.error(), platform::ErrCanceled)) << got.error().Message();
  EXPECT_EQ(pieces, (std::vector<std::string>{"Let "}));
  EXPECT_LT(elapsed, std::chrono::seconds(3));
}

}  // namespace
}  // namespace stream_test
