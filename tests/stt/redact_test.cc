// No error text carries the adapter's key, even when the service echoes it back.
#include "pkg/providers/common/redact.h"

#include <gtest/gtest.h>

#include "pkg/providers/stt/assemblyai.h"
#include "pkg/providers/stt/deepgram.h"
#include "pkg/providers/stt/groq.h"
#include "pkg/providers/stt/openai.h"
#include "tests/support/http_server.h"

namespace redact_test {
namespace {

using orchestrator::Language;
using platform::Background;
using providers::stt::STTSettings;
using testsupport::HttpTestServer;
using testsupport::ScriptedResponse;

const std::string kKey = "sk-live-7f3a9c";

TEST(RedactTest, ReplacesEveryOccurrenceAndKeepsSentinels) {
  EXPECT_EQ(providers::RedactSecret("a sk-live-7f3a9c b sk-live-7f3a9csk-live-7f3a9c", kKey),
            "a [redacted] b [redacted][redacted]");
  EXPECT_EQ(providers::RedactSecret("nothing here", ""), "nothing here");

  EXPECT_EQ(providers::RedactError(platform::ErrCanceled, kKey), platform::ErrCanceled);
  platform::Error leaky = platform::WrapPrefix("outer: ", platform::NewError("Invalid API key: " + kKey));
  platform::Error clean = providers::RedactError(leaky, kKey);
  EXPECT_EQ(clean.Message(), "outer: Invalid API key: [redacted]");
  EXPECT_EQ(clean.Cause().Message(), "Invalid API key: [redacted]");
  platform::Error wrappedSentinel = platform::WrapPrefix("key " + kKey + ": ", platform::ErrCanceled);
  EXPECT_TRUE(providers::RedactError(wrappedSentinel, kKey).Is(platform::ErrCanceled));
}

TEST(RedactTest, AdaptersMaskAnEchoedKey) {
  HttpTestServer server([](const testsupport::RecordedRequest&) {
    return ScriptedResponse::Json(
        400, R"({"error":{"message":"Invalid API key: )" + kKey + R"(","debug":")" + kKey + R"("}})");
  });
  STTSettings settings{server.BaseURL(), nullptr, ""};
  struct Case {
    const char* name;
    std::shared_ptr<orchestrator::STTProvider> stt;
  } cases[] = {
      {"openai", providers::stt::NewOpenAISTT(kKey, "whisper-1", settings)},
      {"groq", providers::stt::NewGroqSTT(kKey, "", settings)},
      {"deepgram", providers::stt::NewDeepgramSTT(kKey, settings)},
      {"assemblyai", providers::stt::NewAssemblyAISTT(kKey, settings)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = c.stt->Transcribe(Background(), {1, 2}, Language("en"));
    ASSERT_FALSE(text.ok());
    const std::string& msg = text.error().Message();
    EXPECT_EQ(msg.find(kKey), std::string::npos) << msg;
    EXPECT_NE(msg.find("Invalid API key: [redacted]"), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace redact_test
