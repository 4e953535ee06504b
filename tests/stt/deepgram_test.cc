// DeepgramSTT against a loopback stand-in: query, headers, raw body, answers and failure texts.
#include "pkg/providers/stt/deepgram.h"

#include <gtest/gtest.h>

#include "tests/support/http_server.h"

namespace deepgram_test {
namespace {

using orchestrator::Bytes;
using orchestrator::Language;
using platform::Background;
using providers::stt::STTSettings;
using testsupport::HttpTestServer;
using testsupport::ScriptedResponse;

class DeepgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server.StartError()); }
  HttpTestServer server;
  std::shared_ptr<providers::stt::DeepgramSTT> stt =
      providers::stt::NewDeepgramSTT("dg-key", STTSettings{server.BaseURL(), nullptr});
};

TEST_F(DeepgramTest, SendsRawPcmWithItsQueryAndHeaders) {
  struct Case {
    std::string lang, query;
  } cases[] = {
      {"es", "language=es&model=nova-2&smart_format=true"},
      {"", "model=nova-2&smart_format=true"},
      {"pt BR&x", "language=pt+BR%26x&model=nova-2&smart_format=true"},
  };
  Bytes pcm = {0x00, 0x01, 0x0d, 0x0a, 0xff};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    server.Enqueue(ScriptedResponse::Json(200, "{}"));
    ASSERT_TRUE(stt->Transcribe(Background(), pcm, Language(c.lang)).ok());
    auto req = server.Requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/listen");
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.Header("Authorization"), "Token dg-key");
    EXPECT_EQ(req.Header("Content-Type"), "audio/l16; rate=44100; channels=1");
    EXPECT_EQ(req.body, std::string(pcm.begin(), pcm.end()));
  }
}

TEST_F(DeepgramTest, Answers) {
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string text;
  } cases[] = {
      {200, R"({"results":{"channels":[{"alternatives":[{"transcript":"hola mundo","confidence":0.9},)"
            R"({"transcript":"ola"}]},{"alternatives":[{"transcript":"second"}]}]}})",
       true, "hola mundo"},
      {200, R"({"results":{"channels":[]}})", true, ""},
      // One invalid byte costs one character, not the whole transcript.
      {200, "{\"results\":{\"channels\":[{\"alternatives\":[{\"transcript\":\"hola \xff mundo\"}]}]}}", true,
       "hola \xEF\xBF\xBD mundo"},
      {200, R"({"results":{"channels":[{"alternatives":[]}]}})", true, ""},
      {200, R"({"metadata":{}})", true, ""},
      {200, R"({"results":{"channels":"x"}})", false, ""},
      {200, "<html>", false, ""},
      {402, "Payment Required", false, "deepgram error (status 402): Payment Required"},
      {201, R"({"results":{}})", false, R"(deepgram error (status 201): {"results":{}})"},
      {500, "", false, "deepgram error (status 500): "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    server.Enqueue(ScriptedResponse::Text(c.status, c.body, "application/json"));
    auto text = stt->Transcribe(Background(), {1, 2}, Language("en"));
    ASSERT_EQ(text.ok(), c.ok) << (text.ok() ? *text : text.error().Message());
    if (c.ok) {
      EXPECT_EQ(*text, c.text);
    } else if (!c.text.empty()) {
      EXPECT_EQ(text.error().Message(), c.text);
    }
  }
}

TEST_F(DeepgramTest, HostileRepliesFailWithShortErrors) {
  const size_t depth = 60000;  // a 120 KB body; copying the decoded value overflowed the stack
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {"nested results", 200, R"({"results":)" + deep + "}", "invalid json: nested deeper than 64 levels at byte 75"},
      {"nested body", 200, deep, "invalid json: nested deeper than 64 levels at byte 65"},
      {"nested alternatives", 200,
       R"({"results":{"channels":[{"alternatives":)" + deep + "}]}}",
       "invalid json: nested deeper than 64 levels at byte 101"},
      {"nested error body", 500, deep,
       "deepgram error (status 500): " + std::string(2048, '[') + "... (120000 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue(ScriptedResponse::Text(c.status, c.body, "application/json"));
    auto text = stt->Transcribe(Background(), {1, 2}, Language("en"));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().Message(), c.error);
  }
}

TEST_F(DeepgramTest, MalformedEndpointIsAParseError) {
  auto bad = providers::stt::NewDeepgramSTT("k", STTSettings{"http://127.0.0.1:1/%zz", nullptr});
  auto text = bad->Transcribe(Background(), {}, Language());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), R"(parse "http://127.0.0.1:1/%zz/v1/listen": invalid URL escape "%zz")");
}

}  // namespace
}  // namespace deepgram_test
