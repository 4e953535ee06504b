#include "cmd/agent/check_services.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/http_server.h"

namespace check_services_test {
namespace {

using testsupport::RecordedRequest;
using testsupport::ScriptedResponse;

constexpr const char* kGroqKey = "gsk_check_test_key";
constexpr const char* kOpenAIKey = "sk-check-test-secret";

// Groq's and OpenAI's endpoints on one loopback server. Groq takes its key and answers as documented;
// OpenAI refuses the key the way it refuses a wrong one.
ScriptedResponse serveCheckedServices(const RecordedRequest& r) {
  if (r.path.rfind("/openai/v1/", 0) == 0) {
    if (r.Header("Authorization") != std::string("Bearer ") + kGroqKey) {
      // https://console.groq.com/docs/errors: 401 with the OpenAI-style error object.
      return ScriptedResponse::Json(
          401, R"({"error":{"message":"Invalid API Key","type":"invalid_request_error","code":"invalid_api_key"}})");
    }
    if (r.path == "/openai/v1/audio/transcriptions") {
      // https://console.groq.com/docs/api-reference#audio-transcription: the JSON answer is {"text": ...};
      // silence transcribes to nothing.
      return ScriptedResponse::Json(200, R"({"text":"","x_groq":{"id":"req_check"}})");
    }
    if (r.path == "/openai/v1/chat/completions") {
      // https://console.groq.com/docs/api-reference#chat-create (stream: true): chat.completion.chunk events
      // in OpenAI's form, the last with a finish reason, then [DONE].
      return ScriptedResponse::Sse(
          "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
          "\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"ok\"},\"finish_reason\":null}]}\n\n"
          "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\","
          "\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n"
          "data: [DONE]\n\n");
    }
  }
  if (r.path.rfind("/v1/", 0) == 0) {
    // https://platform.openai.com/docs/guides/error-codes (401 "Incorrect API key provided"): the service
    // quotes the key with its middle starred; this stand-in quotes it whole, so a key that reached the
    // console would show.
    return ScriptedResponse::Json(
        401, std::string(R"({"error":{"message":"Incorrect API key provided: )") + kOpenAIKey +
                 R"(. You can find your API key at https://platform.openai.com/account/api-keys.",)"
                 R"("type":"invalid_request_error","param":null,"code":"invalid_api_key"}})");
  }
  return ScriptedResponse::Json(404, R"({"error":{"message":"not found"}})");
}

agent::AgentSettings checkSettings(const std::map<std::string, std::string>& env) {
  auto s = agent::ReadSettingsWithoutKeys([&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return *s;
}

TEST(CheckServices, PassingRefusingAndKeylessServicesEachGetTheirLine) {
  testsupport::HttpTestServer server(serveCheckedServices);
  ASSERT_FALSE(server.StartError());
  const agent::AgentSettings s = checkSettings({
      {"GROQ_API_KEY", kGroqKey},
      {"OPENAI_API_KEY", kOpenAIKey},
      {"AGENT_GROQ_URL", server.BaseURL()},
      {"AGENT_OPENAI_URL", server.BaseURL()},
      {"AGENT_STT_MODEL", "whisper-large-v3"},
      {"AGENT_LLM_MODEL", "openai/gpt-oss-20b"},
  });

  std::vector<std::string> lines;
  agent::CheckOptions options;
  options.clock = std::make_shared<platform::FakeClock>();  // every check takes "0 ms"
  const agent::CheckCounts counts =
      agent::CheckServices(s, [&](const std::string& line) { lines.push_back(line); }, options);

  const std::string refused =
      "FAILED after 0 ms: ";  // each OpenAI line goes on with the adapter's text of the 401 and its body
  const std::vector<std::string> want = {
      "transcription groq (whisper-large-v3): ok, 0 ms, transcript \"\"",
      "transcription openai (gpt-transcribe): " + refused,
      "transcription deepgram (nova-3): skipped, DEEPGRAM_API_KEY is not set",
      "transcription assemblyai: skipped, ASSEMBLYAI_API_KEY is not set",
      "model groq (openai/gpt-oss-20b): ok, 0 ms, reply \"ok\"",
      "model openai (gpt-6-luna): " + refused,
      "model anthropic (claude-haiku-4-5): skipped, ANTHROPIC_API_KEY is not set",
      "model google (gemini-3.5-flash): skipped, GOOGLE_API_KEY is not set",
      "voice tembrix: skipped, TEMBRIX_API_KEY is not set",
      "voice openai (gpt-4o-mini-tts): " + refused,
      "voice deepgram (aura-2-celeste-es): skipped, DEEPGRAM_API_KEY is not set",
      "voice cartesia (sonic-3.5): skipped, CARTESIA_API_KEY is not set",
  };
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].substr(0, want[i].size()), want[i]);
    if (lines[i].find("FAILED") != std::string::npos) {
      EXPECT_NE(lines[i].find("401"), std::string::npos) << "the service's status";
      EXPECT_NE(lines[i].find("Incorrect API key provided"), std::string::npos) << "the service's own words";
    }
    EXPECT_EQ(lines[i].find(kOpenAIKey), std::string::npos) << "a key on the console";
    EXPECT_EQ(lines[i].find(kGroqKey), std::string::npos) << "a key on the console";
  }
  EXPECT_EQ(counts.checked, 5);
  EXPECT_EQ(counts.failed, 3);

  // The checks ask as the agent does: the chosen models, the agent's tool, the device's audio.
  bool sawTranscription = false, sawChat = false;
  for (const RecordedRequest& r : server.Requests()) {
    if (r.path == "/openai/v1/audio/transcriptions") {
      sawTranscription = true;
      EXPECT_NE(r.body.find("whisper-large-v3"), std::string::npos);
      EXPECT_NE(r.body.find("RIFF"), std::string::npos) << "the silence goes out as a WAV file";
    }
    if (r.path == "/openai/v1/chat/completions") {
      sawChat = true;
      EXPECT_NE(r.body.find(R"("model":"openai/gpt-oss-20b")"), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("get_time"), std::string::npos) << r.body;
    }
  }
  EXPECT_TRUE(sawTranscription);
  EXPECT_TRUE(sawChat);
}

// A service that does not answer in time is a failed check, reported with what the adapter says, and the
// checks after it still run.
TEST(CheckServices, AStalledServiceFailsItsCheckAtTheTimeLimit) {
  testsupport::HttpTestServer server([](const RecordedRequest&) {
    ScriptedResponse stall;
    stall.stallBeforeHeaders = true;
    return stall;
  });
  ASSERT_FALSE(server.StartError());
  const agent::AgentSettings s =
      checkSettings({{"GROQ_API_KEY", kGroqKey}, {"AGENT_GROQ_URL", server.BaseURL()}});
  std::vector<std::string> lines;
  agent::CheckOptions options;
  options.timeout = std::chrono::milliseconds(200);
  const agent::CheckCounts counts =
      agent::CheckServices(s, [&](const std::string& line) { lines.push_back(line); }, options);
  EXPECT_EQ(counts.checked, 2);
  EXPECT_EQ(counts.failed, 2);
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0].rfind("transcription groq (whisper-large-v3-turbo): FAILED after ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[4].rfind("model groq (openai/gpt-oss-120b): FAILED after ", 0), 0u) << lines[4];
  server.Stop();
}

}  // namespace
}  // namespace check_services_test
