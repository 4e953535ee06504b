// The server's pieces on their own: settings, the checks before a conversation opens, playback reports,
// the resampler and the metrics text.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "cmd/server/metrics.h"
#include "cmd/server/pcm_resampler.h"
#include "cmd/server/protocol.h"
#include "cmd/server/server_settings.h"

namespace voiceserver {
namespace {

platform::Result<ServerSettings> Read(std::map<std::string, std::string> env) {
  return ReadServerSettings([&](const std::string& k) { return env.count(k) ? env[k] : ""; });
}

TEST(ServerSettingsTest, DefaultsAndValues) {
  auto d = Read({});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->host, "127.0.0.1");
  EXPECT_EQ(d->port, 8080);
  EXPECT_TRUE(d->token.empty());

  auto s = Read({{"AGENT_SERVER_ADDR", "0.0.0.0:9000"},
                 {"AGENT_SERVER_TOKEN", "abc"},
                 {"AGENT_SERVER_ORIGINS", "https://a.example/, http://b.example:8000"},
                 {"AGENT_SERVER_MAX_CONVERSATIONS", "5"},
                 {"AGENT_SERVER_IDLE_S", "7"}});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->host, "0.0.0.0");
  EXPECT_EQ(s->port, 9000);
  EXPECT_EQ(s->origins, (std::vector<std::string>{"https://a.example", "http://b.example:8000"}));
  EXPECT_EQ(s->maxConversations, 5u);
  EXPECT_EQ(s->idle, std::chrono::seconds(7));
  auto v6 = Read({{"AGENT_SERVER_ADDR", "[::1]:8081"}});
  ASSERT_TRUE(v6.ok()) << v6.error().Message();
  EXPECT_EQ(v6->host, "::1");
}

TEST(ServerSettingsTest, Refusals) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      {{{"AGENT_SERVER_ADDR", "0.0.0.0:8080"}}, "AGENT_SERVER_TOKEN must be set"},
      {{{"AGENT_SERVER_ADDR", "8080"}}, "host:port"},
      {{{"AGENT_SERVER_ADDR", "127.0.0.1:99999"}}, "host:port"},
      {{{"AGENT_SERVER_TOKEN", "two words"}}, "AGENT_SERVER_TOKEN may hold"},
      {{{"AGENT_SERVER_ORIGINS", "example.org"}}, "AGENT_SERVER_ORIGINS"},
      {{{"AGENT_SERVER_MAX_CONVERSATIONS", "0"}}, "between 1 and"},
      {{{"AGENT_SERVER_IDLE_S", "ten"}}, "positive whole number"},
      {{{"AGENT_SERVER_MAX_MESSAGE_BYTES", "100"}}, "at least 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto s = Read(c.env);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().Message().find(c.error), std::string::npos) << s.error().Message();
  }
  // The token never appears in an error.
  auto s = Read({{"AGENT_SERVER_TOKEN", "sec ret"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().find("sec ret"), std::string::npos);
}

TEST(AdmissionTest, TokenInTheQuery) {
  struct Case {
    std::string target, token;
    bool ok;
  } cases[] = {
      {"/ws", "", true},           {"/ws?token=x", "", true},       {"/ws", "abc", false},
      {"/ws?token=abc", "abc", true}, {"/ws?token=ab", "abc", false}, {"/ws?token=abcd", "abc", false},
      {"/ws?a=1&token=abc&b=2", "abc", true}, {"/ws?xtoken=abc", "abc", false}, {"/ws?token=", "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.token);
    EXPECT_EQ(TokenAccepted(c.target, c.token), c.ok);
  }
}

TEST(AdmissionTest, Origins) {
  const std::vector<std::string> listed = {"https://app.example"};
  struct Case {
    std::string origin, host;
    std::vector<std::string> allowed;
    bool ok;
  } cases[] = {
      {"", "127.0.0.1:8080", {}, true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", {}, true},
      {"http://127.0.0.1:8081", "127.0.0.1:8080", {}, false},
      {"https://app.example", "10.0.0.1:8080", listed, true},
      {"https://app.example.evil", "10.0.0.1:8080", listed, false},
      {"null", "127.0.0.1:8080", {}, false},
      {"https://anything", "x", {"*"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin + " / " + c.host);
    EXPECT_EQ(OriginAllowed(c.origin, c.host, c.allowed), c.ok);
  }
}

TEST(ProtocolTest, StartAndPlayed) {
  auto s = ParseStart(R"({"type":"start","sampleRate":48000,"language":"es","firstSpeaker":"bot","extra":1})");
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(s->sampleRate, 48000);
  EXPECT_EQ(s->language, "es");
  EXPECT_EQ(s->firstSpeaker, "bot");
  auto bare = ParseStart(R"({"type":"start","sampleRate":16000})");
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->language.empty());
  EXPECT_TRUE(bare->firstSpeaker.empty());

  auto p = ParsePlayed(R"({"type":"played","generation":3,"audio":480,"silence":1440})");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->generation, 3);
  EXPECT_EQ(p->audio, 480);
  EXPECT_EQ(p->silence, 1440);
  for (const char* bad : {R"({"type":"played","audio":1,"silence":1})", R"({"type":"played","generation":0,"audio":1.5,"silence":1})",
                          R"({"type":"played","generation":0,"audio":1,"silence":99999999})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePlayed(bad).ok());
  }
}

std::vector<uint8_t> Tone(int rate, double hz, double seconds) {
  std::vector<uint8_t> out;
  const size_t n = static_cast<size_t>(rate * seconds);
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<int16_t>(std::lround(8000 * std::sin(2 * M_PI * hz * i / rate)));
    out.push_back(static_cast<uint8_t>(v & 0xff));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xff));
  }
  return out;
}

// Network messages cut the audio anywhere, even inside a sample: the output must not depend on where.
TEST(PcmResamplerTest, SameOutputWhateverTheCutsAndTheRightLength) {
  for (auto [from, to] : {std::pair{48000, 44100}, {16000, 44100}, {44100, 24000}, {44100, 44100}}) {
    SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
    const std::vector<uint8_t> in = Tone(from, 440, 1.0);
    auto whole = PcmResampler::Create(from, to);
    auto cut = PcmResampler::Create(from, to);
    ASSERT_TRUE(whole.ok() && cut.ok());
    std::vector<uint8_t> a = (*whole)->Process(in.data(), in.size());
    std::vector<uint8_t> b;
    for (size_t off = 0, step = 1; off < in.size(); off += step, step = step % 997 + 331) {
      const size_t n = std::min(step, in.size() - off);
      auto part = (*cut)->Process(in.data() + off, n);
      b.insert(b.end(), part.begin(), part.end());
    }
    const size_t common = std::min(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(common), b.begin()));
    // One second in, about one second out (less the filter's tail still held).
    EXPECT_NEAR(static_cast<double>(a.size()) / 2, to, to * 0.01);
  }
  EXPECT_FALSE(PcmResampler::Create(4000, 44100).ok());
}

TEST(MetricsTest, HistogramsAreCumulativeAndErrorsByStage) {
  Metrics m;
  m.ResponseGap(0.2);
  m.ResponseGap(0.9);
  m.ResponseGap(30);
  m.Error(ErrorStage("transcription error: boom"));
  m.Error(ErrorStage("Streaming LLM error: x"));
  m.Error(ErrorStage("TTS error: y"));
  m.Refused("capacity");
  const std::string t = m.Render();
  for (const char* line : {"voice_response_gap_seconds_bucket{le=\"0.1\"} 0\n",
                           "voice_response_gap_seconds_bucket{le=\"0.25\"} 1\n",
                           "voice_response_gap_seconds_bucket{le=\"1\"} 2\n",
                           "voice_response_gap_seconds_bucket{le=\"20\"} 2\n",
                           "voice_response_gap_seconds_bucket{le=\"+Inf\"} 3\n", "voice_response_gap_seconds_count 3\n",
                           "voice_errors_total{stage=\"stt\"} 1\n", "voice_errors_total{stage=\"llm\"} 1\n",
                           "voice_errors_total{stage=\"tts\"} 1\n", "voice_errors_total{stage=\"other\"} 0\n",
                           "voice_conversations_refused_total{reason=\"capacity\"} 1\n",
                           "voice_stage_latency_seconds_count{stage=\"stt\"} 0\n"}) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  }
}

}  // namespace
}  // namespace voiceserver
