// The streamed chat-completion reader: line handling, event decoding and tool-call gathering, each case
// checked with the body fed whole, byte by byte, and split in two at every offset.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/providers/llm/sse.h"
#include "tests/support/chat_completions_standin.h"

namespace sse_test {
namespace {

using orchestrator::ToolCallEventData;
using providers::llm::ChatStreamParser;

struct Outcome {
  std::vector<std::string> chunks;
  std::string content;
  std::vector<ToolCallEventData> calls;
  bool stopped = false;
};

Outcome feedPieces(const std::vector<std::string>& pieces) {
  Outcome out;
  ChatStreamParser parser([&](const std::string& piece) {
    out.chunks.push_back(piece);
    return platform::Error();
  });
  for (const auto& p : pieces) EXPECT_FALSE(parser.Feed(p));
  out.content = parser.Content();
  out.calls = parser.ToolCalls();
  out.stopped = parser.Stopped();
  return out;
}

// Every way of feeding `body` must give `want`.
void expectSameAtEverySplit(const std::string& body, const Outcome& want) {
  auto check = [&](const Outcome& got, const std::string& how) {
    SCOPED_TRACE(how);
    EXPECT_EQ(got.chunks, want.chunks);
    EXPECT_EQ(got.content, want.content);
    ASSERT_EQ(got.calls.size(), want.calls.size());
    for (size_t i = 0; i < want.calls.size(); ++i) {
      EXPECT_EQ(got.calls[i].CallID, want.calls[i].CallID) << i;
      EXPECT_EQ(got.calls[i].Name, want.calls[i].Name) << i;
      EXPECT_EQ(got.calls[i].Arguments, want.calls[i].Arguments) << i;
    }
    EXPECT_EQ(got.stopped, want.stopped);
  };
  check(feedPieces({body}), "whole");
  std::vector<std::string> bytes;
  for (char c : body) bytes.emplace_back(1, c);
  check(feedPieces(bytes), "byte by byte");
  for (size_t k = 0; k <= body.size(); ++k) {
    if (::testing::Test::HasFailure()) return;  // one failing split is enough to read
    check(feedPieces({body.substr(0, k), "", body.substr(k)}), "split at " + std::to_string(k));
  }
}

std::string content(const std::string& text) {
  return R"(data: {"choices":[{"delta":{"content":")" + text + R"("}}]})" "\n";
}

std::string fragment(const std::string& index, const std::string& id, const std::string& name,
                     const std::string& args) {
  std::string f = "{";
  if (!index.empty()) f += R"("index":)" + index + ",";
  f += R"("id":")" + id + R"(","function":{"name":")" + name + R"(","arguments":")" + args + R"("}})";
  return R"(data: {"choices":[{"delta":{"tool_calls":[)" + f + "]}}]}\n";
}

struct Case {
  const char* name;
  std::string body;
  Outcome want;
};

TEST(ChatStreamParser, SameEventsWhateverTheChunkBoundaries) {
  const std::string done = "data: [DONE]\n";
  const std::vector<Case> cases = {
      {"text pieces then done", content("Hel") + content("lo") + done, {{"Hel", "lo"}, "Hello", {}, true}},
      {"no done: ends with the body, unterminated last line lost",
       content("Hel") + R"(data: {"choices":[{"delta":{"content":"lo"}}]})",
       {{"Hel"}, "Hel", {}, false}},
      {"data:[DONE] without the space is skipped", content("a") + "data:[DONE]\n" + content("b"),
       {{"a", "b"}, "ab", {}, false}},
      {"nothing after done is read", content("a") + done + content("b"), {{"a"}, "a", {}, true}},
      {"CRLF line ends, blank lines, event and comment lines",
       "event: message\r\n: keep-alive\r\n\r\n" + std::string(R"(data: {"choices":[{"delta":{"content":"x"}}]})") +
           "\r\n\r\ndata: [DONE]\r\n",
       {{"x"}, "x", {}, true}},
      {"white space around a line is trimmed", "  \t" + content("x").substr(0, content("x").size() - 1) + " \n",
       {{"x"}, "x", {}, false}},
      {"undecodable lines and empty choices are skipped",
       "data: {not json\n" + std::string(R"(data: {"choices":[]})") + "\n" + R"(data: {"choices":null})" +
           "\ndata: null\ndata: [1,2]\n" + R"(data: {"choices":[{"delta":{"content":7}}]})" + "\n" + content("ok"),
       {{"ok"}, "ok", {}, false}},
      {"null or missing content gives no piece",
       std::string(R"(data: {"choices":[{"delta":{"content":null}}]})") + "\n" + R"(data: {"choices":[{}]})" +
           "\n" + R"(data: {"choices":[{"delta":{"role":"assistant","content":""}}]})" + "\n",
       {{}, "", {}, false}},
      {"only the first choice counts",
       std::string(R"(data: {"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})") + "\n",
       {{"a"}, "a", {}, false}},
      {"multi-byte text and escapes", content("¿Qué tal? \\u00e9\\n") + done,
       {{"¿Qué tal? é\n"}, "¿Qué tal? é\n", {}, true}},
      {"invalid UTF-8 inside a string reads as U+FFFD", content("a\xff" "b"),
       {{"a\xEF\xBF\xBD" "b"}, "a\xEF\xBF\xBD" "b", {}, false}},
      {"fragments gathered into one call",
       fragment("0", "call_1", "get_time", "") + fragment("0", "", "", "{") + fragment("0", "", "", "}") + done,
       {{}, "", {{"get_time", "{}", "call_1"}}, true}},
      {"indices out of order are reported ascending",
       fragment("1", "call_b", "second", "{}") + fragment("0", "call_a", "first", "{}") + done,
       {{}, "", {{"first", "{}", "call_a"}, {"second", "{}", "call_b"}}, true}},
      {"gaps between indices are passed over",
       fragment("2", "call_c", "third", "") + fragment("0", "call_a", "first", "") + done,
       {{}, "", {{"first", "", "call_a"}, {"third", "", "call_c"}}, true}},
      {"a missing index counts as 0; a nameless call is still reported",
       fragment("", "call_x", "", R"({\"a\":1})") + done, {{}, "", {{"", R"({"a":1})", "call_x"}}, true}},
      {"negative indices are never reported; a huge index is reported without walking up to it",
       fragment("-1", "neg", "n", "") + fragment("9000000000000000000", "big", "b", "") + done,
       {{}, "", {{"b", "", "big"}}, true}},
      {"a non-integer index makes the whole line undecodable",
       R"(data: {"choices":[{"delta":{"content":"lost","tool_calls":[{"index":1.5,"id":"f"}]}}]})" +
           std::string("\n") + fragment("9e18", "e", "e", "") + fragment(R"("1")", "s", "s", "") +
           fragment("18446744073709551615", "o", "o", "") + content("kept"),
       {{"kept"}, "kept", {}, false}},
      {"text and tool calls together", content("Let me check. ") + fragment("0", "c1", "get_time", "{}") + done,
       {{"Let me check. "}, "Let me check. ", {{"get_time", "{}", "c1"}}, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameAtEverySplit(c.body, c.want);
  }
}

// The services' error events fail the stream with their message, however the body is split; the text
// and tool calls before them stay what they were. Documented events: tests/support/chat_completions_standin.cc.
TEST(ChatStreamParser, ErrorEventsFailTheStreamWithTheServicesMessage) {
  using testsupport::chat::ChatService;
  const std::string unnamed = "An error occurred during streaming";  // the SDKs' words for an error without one
  struct Row {
    const char* name;
    std::string body;
    std::string want;
  } rows[] = {
      {"OpenAI: a data object holding error", testsupport::chat::StreamErrorEvent(ChatService::OpenAI),
       testsupport::chat::StreamErrorMessage(ChatService::OpenAI)},
      {"Groq: an error event (tool_use_failed)", testsupport::chat::StreamErrorEvent(ChatService::Groq),
       testsupport::chat::StreamErrorMessage(ChatService::Groq)},
      {"the event name without a space, CRLF line ends",
       "event:error\r\n" + std::string(R"(data: {"error":{"message":"busy","code":"overloaded"}})") + "\r\n",
       "busy (overloaded)"},
      {"an error without a message", std::string(R"(data: {"error":{"code":500}})") + "\n", unnamed},
      {"an error that is only a text", std::string(R"(data: {"error":"boom"})") + "\n", unnamed},
      {"a data line of an error event without an error member", "event: error\ndata: {\"message\":\"x\"}\n",
       unnamed},
      {"an error event whose data is not JSON", "event: error\ndata: overloaded\n", unnamed},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string body = content("Hel") + fragment("0", "c1", "get_time", "{}") + row.body + content("lo");
    for (size_t k = 0; k <= body.size(); ++k) {
      std::vector<std::string> seen;
      ChatStreamParser parser([&](const std::string& piece) {
        seen.push_back(piece);
        return platform::Error();
      });
      platform::Error err = parser.Feed(body.substr(0, k));
      if (!err) err = parser.Feed(body.substr(k));
      ASSERT_TRUE(err) << "split at " << k;
      EXPECT_EQ(err.Message(), row.want) << "split at " << k;
      EXPECT_TRUE(parser.ServiceFailed());
      EXPECT_TRUE(parser.Stopped());
      EXPECT_EQ(seen, std::vector<std::string>{"Hel"});
      if (::testing::Test::HasFailure()) break;
    }
  }
  // Not errors: a falsy "error" member, an event of another name, an "error" event name that a blank line
  // has already closed.
  ChatStreamParser parser(nullptr);
  EXPECT_FALSE(parser.Feed(std::string(R"(data: {"error":null,"choices":[{"delta":{"content":"a"}}]})") + "\n" +
                           R"(data: {"error":{},"choices":[{"delta":{"content":"b"}}]})" + "\n" +
                           "event: message\n" + content("c") + "event: error\n\n" + content("d")));
  EXPECT_EQ(parser.Content(), "abcd");
  EXPECT_FALSE(parser.ServiceFailed());
}

TEST(ChatStreamParser, AReplyIsWholeOnlyWithDoneOrAFinishReason) {
  const std::string finish = R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n";
  struct Row {
    const char* name;
    std::string body;
    bool whole;
  } rows[] = {
      {"[DONE]", content("a") + "data: [DONE]\n", true},
      {"a finish reason", content("a") + finish, true},
      {"a finish reason beside the last text",
       std::string(R"(data: {"choices":[{"delta":{"content":"a"},"finish_reason":"length"}]})") + "\n", true},
      {"neither", content("a"), false},
      {"[DONE] in the unterminated last line", content("a") + "data: [DONE]", false},
      {"data:[DONE] without the space", content("a") + "data:[DONE]\n", false},
      {"an empty finish reason", std::string(R"(data: {"choices":[{"delta":{},"finish_reason":""}]})") + "\n", false},
      {"nothing at all", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChatStreamParser parser(nullptr);
    ASSERT_FALSE(parser.Feed(row.body));
    const platform::Error err = parser.Finish();
    EXPECT_EQ(!err, row.whole);
    if (err) {
      EXPECT_EQ(err.Message(), "event stream ended without [DONE] or a finish reason");
    }
  }
}

TEST(ChatStreamParser, LongLinesAreReadWhole) {
  const std::string big(300000, 'x');
  const std::string body = content(big) + "data: [DONE]\n";
  Outcome got = feedPieces({body.substr(0, 1000), body.substr(1000, 150000), body.substr(151000)});
  ASSERT_EQ(got.chunks.size(), 1u);
  EXPECT_EQ(got.chunks[0], big);
  EXPECT_TRUE(got.stopped);
}

TEST(ChatStreamParser, ALineThatNeverEndsFailsAtTheLimit) {
  using providers::llm::kMaxStreamLineBytes;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // fed in order; the last one must fail
  } cases[] = {
      {"one huge piece", {std::string(kMaxStreamLineBytes + 1, 'x')}},
      {"small pieces", std::vector<std::string>(kMaxStreamLineBytes / 4096 + 1, std::string(4096, 'x'))},
      {"a whole line first, then the endless one", {content("ok") + std::string(kMaxStreamLineBytes + 1, 'y')}},
      {"the limit reached with the line feed still to come", {std::string(kMaxStreamLineBytes, 'x'), "z\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatStreamParser parser(nullptr);
    platform::Error err;
    for (const auto& p : c.pieces) {
      ASSERT_FALSE(err) << err.Message();
      err = parser.Feed(p);
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "event stream line longer than 1024 KiB");
    EXPECT_TRUE(parser.Stopped());
  }
  // A line exactly at the limit still counts.
  ChatStreamParser parser(nullptr);
  const std::string line = content(std::string(kMaxStreamLineBytes - 100, 'a'));
  std::string atLimit = line.substr(0, line.size() - 1);  // without its line feed
  atLimit.resize(kMaxStreamLineBytes, ' ');
  atLimit += '\n';
  EXPECT_FALSE(parser.Feed(atLimit));
  EXPECT_EQ(parser.Content().size(), kMaxStreamLineBytes - 100);
}

TEST(ChatStreamParser, AReplyThatNeverEndsFailsAtTheLimit) {
  using providers::llm::kMaxStreamReplyBytes;
  const std::string piece(64 << 10, 'a');
  struct Case {
    const char* name;
    std::string event;  // repeated until the limit is passed
  } cases[] = {
      {"text", content(piece)},
      {"tool-call arguments", fragment("0", "", "", piece)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChatStreamParser parser(nullptr);
    platform::Error err;
    size_t events = 0;
    while (!err && events <= kMaxStreamReplyBytes / piece.size()) {
      err = parser.Feed(c.event);
      ++events;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(events, kMaxStreamReplyBytes / piece.size() + 1);
    EXPECT_EQ(err.Message(), "streamed reply longer than 4 MiB");
    EXPECT_TRUE(parser.Stopped());
  }
}

TEST(ChatStreamParser, CallbackErrorStopsTheStream) {
  const platform::Error boom = platform::NewError("boom");
  std::vector<std::string> seen;
  ChatStreamParser parser([&](const std::string& piece) {
    seen.push_back(piece);
    return seen.size() == 2 ? boom : platform::Error();
  });
  const std::string body = fragment("0", "c1", "get_time", "{}") + content("a") + content("b") + content("c");
  platform::Error err = parser.Feed(body);
  EXPECT_EQ(err, boom);
  EXPECT_TRUE(parser.Stopped());
  EXPECT_FALSE(parser.Feed(content("d")));
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
}

TEST(ChatStreamParser, AbsentCallbackStillGathersText) {
  ChatStreamParser parser(nullptr);
  EXPECT_FALSE(parser.Feed(content("Hel") + content("lo")));
  EXPECT_EQ(parser.Content(), "Hello");
}

}  // namespace
}  // namespace sse_test
