// The server's pieces on their own: settings, the checks before a conversation opens, playback reports,
// the resampler and the metrics text.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "cmd/server/metrics.h"
#include "cmd/server/protocol.h"
#include "cmd/server/server_log.h"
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
  EXPECT_EQ(d->startTimeout, std::chrono::seconds(5));
  EXPECT_EQ(d->audioAhead, std::chrono::seconds(5));
  EXPECT_EQ(d->logLevel, ServerSettings::LogLevel::kInfo);
  auto tuned = Read({{"AGENT_SERVER_START_TIMEOUT_S", "3"}, {"AGENT_SERVER_AUDIO_AHEAD_S", "2"}, {"AGENT_SERVER_LOG", "debug"}});
  ASSERT_TRUE(tuned.ok()) << tuned.error().Message();
  EXPECT_EQ(tuned->startTimeout, std::chrono::seconds(3));
  EXPECT_EQ(tuned->audioAhead, std::chrono::seconds(2));
  EXPECT_EQ(tuned->logLevel, ServerSettings::LogLevel::kDebug);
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
      {{{"AGENT_SERVER_START_TIMEOUT_S", "0"}}, "between 1 and"},
      {{{"AGENT_SERVER_AUDIO_AHEAD_S", "61"}}, "between 1 and 60"},
      {{{"AGENT_SERVER_LOG", "verbose"}}, "AGENT_SERVER_LOG must be"},
      {{{"AGENT_SERVER_ADDR", "127.0.0.1.evil.example:8080"}}, "AGENT_SERVER_TOKEN must be set"},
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
  using V = TokenVerdict;
  struct Case {
    std::string target, token;
    V verdict;
  } cases[] = {
      {"/ws", "", V::kAccepted},
      {"/ws?token=x&token=y", "", V::kAccepted},
      {"/ws", "abc", V::kMissing},
      {"/ws?token=abc", "abc", V::kAccepted},
      {"/ws?token=ab", "abc", V::kWrong},
      {"/ws?token=abcd", "abc", V::kWrong},
      {"/ws?a=1&token=abc&b=2", "abc", V::kAccepted},
      {"/ws?xtoken=abc", "abc", V::kMissing},
      {"/ws?token=", "abc", V::kWrong},
      {"/ws?token", "abc", V::kWrong},
      // What the page sends for a token with characters a query reserves (encodeURIComponent).
      {"/ws?token=a%2Fb%3Dc%3Bd%3Fe", "a/b=c;d?e", V::kAccepted},
      {"/ws?token=a%2fb", "a/b", V::kAccepted},
      {"/ws?token=a/b=c;d?e", "a/b=c;d?e", V::kAccepted},
      {"/ws?token=%61bc", "abc", V::kAccepted},
      {"/ws?token=a%2Fb", "a%2Fb", V::kWrong},  // decoded exactly once
      {"/ws?token=abc%", "abc", V::kWrong},
      {"/ws?token=abc%4", "abc", V::kWrong},
      {"/ws?token=ab%zz", "abc", V::kWrong},
      // One request, one try: a second token is refused however it is spelled, right or not.
      {"/ws?token=abc&token=abc", "abc", V::kRepeated},
      {"/ws?token=no&token=abc", "abc", V::kRepeated},
      {"/ws?token=abc&tok%65n=zzz", "abc", V::kRepeated},
      {"/ws?%zz=1&token=abc", "abc", V::kWrong},  // a name that does not decode might be "token"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.token);
    EXPECT_EQ(CheckToken(c.target, c.token), c.verdict);
  }
}

TEST(AdmissionTest, LoopbackHostHeaders) {
  struct Case {
    std::string host;
    bool loopback;
  } cases[] = {
      {"localhost", true},
      {"localhost:8080", true},
      {"LocalHost:8080", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8080", true},
      {"127.255.3.4:1", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      // Names that only begin like a loopback address belong to whoever owns them (DNS rebinding).
      {"127.0.0.1.evil.example", false},
      {"127.0.0.1.evil.example:8080", false},
      {"127.evil.example", false},
      {"127.0.0.1.", false},
      {"localhost.evil.example", false},
      {"localhost.", false},
      {"evil.example", false},
      {"128.0.0.1", false},
      {"127.0.0", false},
      {"127.0.0.256", false},
      {"127.0.0.01", false},
      {"127.1", false},
      {"::1", false},
      {"[::1].evil", false},
      {"[::2]:8080", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:80x", false},
      {"127.0.0.1:99999", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(IsLoopbackHostHeader(c.host), c.loopback);
  }
}

TEST(AudioPacerTest, AudioMayRunAheadOfRealTimeByTheMarginOnly) {
  using namespace std::chrono_literals;
  constexpr int kRate = 16000;
  constexpr size_t kFrame = 2 * kRate / 50;  // 20 ms
  const platform::TimePoint t0 = platform::Now();
  struct Case {
    const char* name;
    double speed;            // audio time sent per unit of real time
    platform::Duration burst;  // sent at once first (a catch-up after a stall)
    platform::Duration lasting;
    bool admitted;           // throughout
  } cases[] = {
      {"real time for an hour", 1.0, 0s, 3600s, true},
      {"a 4.5 s catch-up, then real time", 1.0, 4500ms, 600s, true},
      {"a 5.5 s catch-up", 1.0, 5500ms, 1s, false},
      {"1 % fast for a minute", 1.01, 0s, 60s, true},
      {"1 % fast for ten minutes", 1.01, 0s, 600s, false},
      {"3x", 3.0, 0s, 10s, false},
      {"20x", 20.0, 0s, 1s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AudioPacer pacer(kRate, 5s, t0);
    bool admitted = true;
    double sentSeconds = 0;
    for (platform::Duration b = 0s; b < c.burst && admitted; b += 20ms) {
      admitted = pacer.Admit(kFrame, t0);
      sentSeconds += 0.02;
    }
    const double burstSeconds = sentSeconds;
    for (platform::Duration now = 0s; now < c.lasting && admitted; now += std::chrono::duration_cast<platform::Duration>(20ms / c.speed)) {
      admitted = pacer.Admit(kFrame, t0.Add(now));
      sentSeconds += 0.02;
    }
    EXPECT_EQ(admitted, c.admitted) << sentSeconds << " s sent";
    if (!c.admitted) {
      // Refused at the margin, not before: real time plus 5 s, within a frame.
      const double elapsed = (sentSeconds - burstSeconds) / c.speed;
      EXPECT_NEAR(sentSeconds, elapsed + 5.0, 0.05);
    }
  }
}

TEST(ProtocolTest, ErrorsToClientsKeepOneWordingAndNoKey) {
  const std::vector<std::string> secrets = {"gsk_live_123456", "s3cret"};
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"Streaming LLM error: HTTP 500", "LLM error: HTTP 500"},
      {"LLM error: no reply within 60s", "LLM error: no reply within 60s"},
      {"transcription error: HTTP 429", "transcription error: HTTP 429"},
      {"TTS error: closed", "TTS error: closed"},
      {"something else", "error: something else"},
      {"LLM error: HTTP 401: {\"error\":\"Invalid API Key gsk_live_123456\"} gsk_live_123456",
       "LLM error: HTTP 401: {\"error\":\"Invalid API Key [redacted]\"} [redacted]"},
      {"transcription error: token s3cret", "transcription error: token [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ClientErrorText(c.text, secrets), c.expected);
  }
  // A whole error page is cut, and a key at the cut is still never sent in part.
  const std::string page = "Streaming LLM error: " + std::string(kMaxClientErrorDetailBytes - 5, 'x') + "gsk_live_123456";
  const std::string told = ClientErrorText(page + std::string(5000, 'y'), secrets);
  EXPECT_EQ(told.rfind("LLM error: xxx", 0), 0u) << told;
  EXPECT_LT(told.size(), 400u);
  EXPECT_EQ(told.find("gsk_"), std::string::npos) << told;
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

TEST(MetricsTest, HistogramsAreCumulativeAndErrorsByStage) {
  Metrics m;
  m.ResponseGap(0.2);
  m.ResponseGap(0.9);
  m.ResponseGap(30);
  m.Error(ErrorStage("transcription error: boom"));
  m.Error(ErrorStage("Streaming LLM error: x"));
  m.Error(ErrorStage("TTS error: y"));
  m.Refused("capacity");
  m.TokenFailed();
  m.WaitingForStart(1);
  m.WaitingForStart(1);
  m.WaitingForStart(-1);
  const std::string t = m.Render();
  for (const char* line : {"voice_response_gap_seconds_bucket{le=\"0.1\"} 0\n",
                           "voice_response_gap_seconds_bucket{le=\"0.25\"} 1\n",
                           "voice_response_gap_seconds_bucket{le=\"1\"} 2\n",
                           "voice_response_gap_seconds_bucket{le=\"20\"} 2\n",
                           "voice_response_gap_seconds_bucket{le=\"+Inf\"} 3\n", "voice_response_gap_seconds_count 3\n",
                           "voice_errors_total{stage=\"stt\"} 1\n", "voice_errors_total{stage=\"llm\"} 1\n",
                           "voice_errors_total{stage=\"tts\"} 1\n", "voice_errors_total{stage=\"other\"} 0\n",
                           "voice_conversations_refused_total{reason=\"capacity\"} 1\n",
                           "voice_stage_latency_seconds_count{stage=\"stt\"} 0\n",
                           "voice_token_failures_total 1\n", "voice_connections_waiting_start 1\n",
                           "voice_conversations_refused_total{reason=\"host\"} 0\n"}) {
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
  }
}

// The library's diagnostic lines reach the log only at debug level, and what was said only when asked.
TEST(ServerLogTest, LibraryLinesWithoutWordsUnlessAsked) {
  using L = ServerSettings::LogLevel;
  const orchestrator::LogFields fields = {"transcript", "my card number is 4242", "duration", "1.5s", "speaking",
                                          "false"};
  struct Case {
    L level;
    size_t lines;
    bool words;
  } cases[] = {{L::kInfo, 0, false}, {L::kDebug, 1, false}, {L::kTranscripts, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    std::vector<std::string> lines;
    ServerLog log(c.level, [&](const std::string& l) { lines.push_back(l); });
    log.Library("conv-1-abc", "STT Result", fields);
    ASSERT_EQ(lines.size(), c.lines);
    if (lines.empty()) continue;
    EXPECT_NE(lines[0].find(" debug conv-1-abc STT Result"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("duration=1.5s"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("4242") != std::string::npos, c.words) << lines[0];
  }
  // Text from outside cannot drive the terminal.
  std::vector<std::string> lines;
  ServerLog log(L::kInfo, [&](const std::string& l) { lines.push_back(l); });
  log.Info("conv-2-abc", "ERROR TTS error: \x1b[2J");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find('\x1b'), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace voiceserver
