// DeepgramSTT against a loopback stand-in: query, headers, raw body, answers and failure texts.
#include "pkg/providers/stt/deepgram.h"

#include <gtest/gtest.h>

#include <set>

#include "pkg/platform/http_client.h"
#include "tests/support/http_server.h"

namespace deepgram_test {
namespace {

using orchestrator::Bytes;
using orchestrator::Language;
using platform::Background;
using providers::stt::STTSettings;
using testsupport::HttpTestServer;
using testsupport::ScriptedResponse;

using testsupport::RecordedRequest;

// A stand-in as strict as Deepgram's pre-recorded endpoint. Sources:
// - https://developers.deepgram.com/docs/encoding and /docs/sample-rate: raw, headerless audio must be
//   declared with encoding and sample_rate; without them it cannot be decoded.
// - https://developers.deepgram.com/reference/errors: 400 {"err_code":"Bad Request","err_msg":"Bad Request:
//   failed to process audio: corrupt or unsupported data","request_id":...}; 401 {"err_code":"INVALID_AUTH",
//   "err_msg":"Invalid credentials.","request_id":...} for a missing or wrong key ("Token <key>",
//   https://developers.deepgram.com/docs/authenticating).
// - an unknown model: 400 with err_msg "No such model/language/tier combination found." (the body shape of
//   the errors page; the text as the service answers it, reported by its users).
// - https://developers.deepgram.com/docs/models-languages-overview: nova-3, nova-2.
struct StrictDeepgram {
  static constexpr const char* kKey = "dg-key";
  ScriptedResponse operator()(const RecordedRequest& req) const {
    if (req.Header("Authorization") != std::string("Token ") + kKey) {
      return ScriptedResponse::Json(
          401, R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials.","request_id":"standin"})");
    }
    const std::string query = "&" + req.query + "&";
    auto has = [&](const std::string& pair) { return query.find("&" + pair + "&") != std::string::npos; };
    auto value = [&](const std::string& key) {
      const size_t at = query.find("&" + key + "=");
      if (at == std::string::npos) return std::string();
      const size_t from = at + key.size() + 2;
      return query.substr(from, query.find('&', from) - from);
    };
    static const std::set<std::string> kModels = {"nova-3", "nova-3-general", "nova-2", "nova-2-general"};
    if (!kModels.count(value("model"))) {
      return ScriptedResponse::Json(400, R"({"err_code":"Bad Request","err_msg":"No such model/language/tier )"
                                         R"(combination found.","request_id":"standin"})");
    }
    const bool container = req.body.rfind("RIFF", 0) == 0;
    if (!container && (!has("encoding=linear16") || value("sample_rate").empty())) {
      return ScriptedResponse::Json(400, R"({"err_code":"Bad Request","err_msg":"Bad Request: failed to process )"
                                         R"(audio: corrupt or unsupported data","request_id":"standin"})");
    }
    return ScriptedResponse::Json(200, R"({"metadata":{"request_id":"standin","channels":1},"results":{"channels":)"
                                       R"([{"alternatives":[{"transcript":"hola mundo","confidence":0.99}]}]}})");
  }
};

class DeepgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(server.StartError()); }
  HttpTestServer server;
  std::shared_ptr<providers::stt::DeepgramSTT> stt =
      providers::stt::NewDeepgramSTT("dg-key", STTSettings{server.BaseURL(), nullptr, ""});
};

TEST_F(DeepgramTest, SendsRawPcmWithItsQueryAndHeaders) {
  struct Case {
    std::string lang, model;
    int rate;  // 0: not set
    std::string query;
  } cases[] = {
      {"es", "", 0, "channels=1&encoding=linear16&language=es&model=nova-3&sample_rate=44100&smart_format=true"},
      {"", "", 16000, "channels=1&encoding=linear16&model=nova-3&sample_rate=16000&smart_format=true"},
      {"pt BR&x", "nova-2", 48000,
       "channels=1&encoding=linear16&language=pt+BR%26x&model=nova-2&sample_rate=48000&smart_format=true"},
  };
  Bytes pcm = {0x00, 0x01, 0x0d, 0x0a, 0xff};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang);
    auto adapter = providers::stt::NewDeepgramSTT("dg-key", STTSettings{server.BaseURL(), nullptr, c.model});
    if (c.rate != 0) adapter->SetSampleRate(c.rate);
    server.Enqueue(ScriptedResponse::Json(200, "{}"));
    ASSERT_TRUE(adapter->Transcribe(Background(), pcm, Language(c.lang)).ok());
    auto req = server.Requests().back();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/v1/listen");
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.Header("Authorization"), "Token dg-key");
    EXPECT_EQ(req.Header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(req.body, std::string(pcm.begin(), pcm.end()));
  }
}

// The old request (raw PCM declared only by a Content-Type, no encoding or sample_rate) is refused; the
// adapter's request is taken. A wrong key header or an unknown model is refused with the service's body.
TEST(DeepgramStrictTest, TheServiceRefusesUndeclaredRawAudioAndTakesTheAdaptersRequest) {
  HttpTestServer server{[](const RecordedRequest& r) { return StrictDeepgram{}(r); }};
  ASSERT_FALSE(server.StartError());
  const Bytes pcm(3200, 1);

  platform::HttpRequest old;
  old.method = "POST";
  old.url = server.BaseURL() + "/v1/listen?model=nova-2&smart_format=true";
  old.headers = {{"Authorization", "Token dg-key"}, {"Content-Type", "audio/l16; rate=44100; channels=1"}};
  old.body.assign(pcm.begin(), pcm.end());
  auto refused = platform::DefaultHttpClient()->Do(Background(), old);
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ((*refused)->Status(), 400);
  ASSERT_TRUE((*refused)->ReadAll().ok());

  struct Case {
    const char* name;
    std::string key, model;
    std::string want;  // the transcript, or the failure
  } cases[] = {
      {"the adapter's request", "dg-key", "", "hola mundo"},
      {"a model set", "dg-key", "nova-2", "hola mundo"},
      {"unknown model", "dg-key", "nova-9",
       R"(deepgram error (status 400): {"err_code":"Bad Request","err_msg":"No such model/language/tier )"
       R"(combination found.","request_id":"standin"})"},
      {"wrong key", "other", "",
       R"(deepgram error (status 401): {"err_code":"INVALID_AUTH","err_msg":"Invalid credentials.",)"
       R"("request_id":"standin"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto stt = providers::stt::NewDeepgramSTT(c.key, STTSettings{server.BaseURL(), nullptr, c.model});
    stt->SetSampleRate(16000);
    auto text = stt->Transcribe(Background(), pcm, Language("es"));
    EXPECT_EQ(text.ok() ? *text : text.error().Message(), c.want);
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
  auto bad = providers::stt::NewDeepgramSTT("k", STTSettings{"http://127.0.0.1:1/%zz", nullptr, ""});
  auto text = bad->Transcribe(Background(), {}, Language());
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Message(), R"(parse "http://127.0.0.1:1/%zz/v1/listen": invalid URL escape "%zz")");
}

}  // namespace
}  // namespace deepgram_test
