// The stand-in services' timing model: the scenario's settings, and a streamed model answer that really
// arrives token by token at the model's pace.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/standin_services.h"

namespace {

TEST(StandinTimingTest, ScenarioSetsEachServicesTiming) {
  auto realistic = standin::ParseScenario("timing: realistic\nanswer: ✓ Hola.\n");
  ASSERT_TRUE(realistic.ok()) << realistic.error().Message();
  EXPECT_EQ(realistic->sttDelayMs, 150);
  EXPECT_EQ(realistic->sttMsPerAudioSec, 30);
  EXPECT_EQ(realistic->llmDelayMs, 350);
  EXPECT_EQ(realistic->llmTokensPerSec, 60);
  EXPECT_EQ(realistic->llmTokenChars, 4);
  EXPECT_EQ(realistic->ttsFirstAudioMs, 150);
  EXPECT_EQ(realistic->ttsSpeed, 3);

  auto tuned = standin::ParseScenario("timing: realistic\nllm_tokens_per_s: 20\ntts_first_audio_ms: 0\n");
  ASSERT_TRUE(tuned.ok());
  EXPECT_EQ(tuned->llmTokensPerSec, 20) << "a setting after the model overrides it";
  EXPECT_EQ(tuned->ttsFirstAudioMs, 0);

  auto defaults = standin::ParseScenario("answer: ✓ Hola.\n");
  ASSERT_TRUE(defaults.ok());
  EXPECT_EQ(defaults->llmTokensPerSec, 0) << "without a timing model, answers come at once";
  EXPECT_EQ(defaults->ttsFirstAudioMs, 0);

  auto live = standin::ParseScenario("transcription: deepgram-live\n");
  ASSERT_TRUE(live.ok());
  EXPECT_EQ(live->transcription, "deepgram-live");

  for (const char* bad : {"timing: fast\n", "llm_tokens_per_s: many\n", "transcription: whisper\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(standin::ParseScenario(bad).ok());
  }
}

TEST(StandinTimingTest, AStreamedAnswerComesTokenByTokenAtTheModelsPace) {
  const std::string text = "✓ ¿Qué tal? Son las 10.30 😀";
  auto services = standin::StandinServices::Start(
      *standin::ParseScenario("llm_delay_ms: 0\nllm_tokens_per_s: 50\nllm_token_chars: 4\nanswer: " + text + "\n"),
      nullptr);
  ASSERT_TRUE(services.ok()) << services.error().Message();
  const std::string url = (*services)->HttpURL();  // http://127.0.0.1:PORT
  const std::string port = url.substr(url.rfind(':') + 1);

  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::resolver resolver(ioc);
  beast::tcp_stream stream(ioc);
  stream.connect(resolver.resolve("127.0.0.1", port));
  http::request<http::string_body> req{http::verb::post, "/v1/chat/completions", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::authorization, "Bearer standin-key");
  req.body() = R"({"model":"gpt-4o","stream":true,"messages":[{"role":"user","content":"¿Qué hora es?"}]})";
  req.prepare_payload();
  const auto start = std::chrono::steady_clock::now();
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(res.result_int(), 200);

  std::string joined;
  int tokens = 0;
  std::istringstream events(res.body());
  for (std::string line; std::getline(events, line);) {
    if (line.rfind("data: {", 0) != 0) continue;
    const auto delta = nlohmann::json::parse(line.substr(6))["choices"][0]["delta"];
    const std::string piece = delta.value("content", "");
    EXPECT_LE(std::count_if(piece.begin(), piece.end(), [](char c) { return (c & 0xC0) != 0x80; }), 4) << piece;
    EXPECT_NO_THROW((void)nlohmann::json(piece).dump()) << "a token cut inside a character";
    joined += piece;
    ++tokens;
  }
  EXPECT_EQ(joined, text);
  // 27 characters in tokens of four: seven tokens, each after 20 ms, then the end. Only the lower bound is
  // certain on a busy machine.
  EXPECT_EQ(tokens, 7);
  EXPECT_GE(took, std::chrono::milliseconds(7 * 20));
}

}  // namespace
