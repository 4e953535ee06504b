// The rehearsal's measurements on small synthetic recordings whose answers are known to the sample.
#include <gtest/gtest.h>

#include <cmath>

#include "tools/report/rehearsal_report.h"

namespace report {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Builds a recording: silence with tones (speech stand-ins) at chosen times.
struct Recording {
  std::vector<int16_t> s;
  explicit Recording(double seconds) : s(static_cast<size_t>(seconds * kRate), 0) {}
  Recording& Tone(double fromSec, double toSec, double amplitude = 0.3) {
    size_t a = static_cast<size_t>(fromSec * kRate + 0.5), b = static_cast<size_t>(toSec * kRate + 0.5);
    for (size_t i = a; i < b && i < s.size(); i++) {
      s[i] = static_cast<int16_t>(amplitude * 32767 * std::sin(2 * kPi * 220 * static_cast<double>(i) / kRate));
    }
    return *this;
  }
};

size_t At(double sec) { return static_cast<size_t>(sec * kRate + 0.5); }

TEST(SpeechSegmentsTest, FollowsTheDetectorsNotionOfSpeech) {
  struct Row {
    const char* name;
    Recording rec;
    std::vector<Span> want;
  };
  // Tone RMS is amplitude / sqrt(2): 0.3 is loud, 0.012 (RMS 0.0085) is below the 0.01 threshold.
  std::vector<Row> rows = {
      {"one utterance", Recording(2).Tone(0.5, 1.0), {{At(0.5), At(1.0)}}},
      {"a quiet tail is not speech", Recording(2).Tone(0.5, 1.0).Tone(1.0, 1.5, 0.012), {{At(0.5), At(1.0)}}},
      {"a pause under the hang-over joins", Recording(2).Tone(0.2, 0.5).Tone(0.74, 1.0), {{At(0.2), At(1.0)}}},
      {"a pause of the hang-over splits", Recording(2).Tone(0.2, 0.5).Tone(0.75, 1.0),
       {{At(0.2), At(0.5)}, {At(0.75), At(1.0)}}},
      {"a lone loud period is a click", Recording(2).Tone(0.5, 0.51), {}},
      {"two loud periods are speech", Recording(2).Tone(0.5, 0.52), {{At(0.5), At(0.52)}}},
      {"silence", Recording(1), {}},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = SpeechSegments(row.rec.s);
    ASSERT_EQ(got.size(), row.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].begin, row.want[i].begin);
      EXPECT_EQ(got[i].end, row.want[i].end);
    }
  }
}

TEST(AudibleRunsTest, StartsAtTheFirstAudibleSample) {
  Recording r(2);
  r.s[At(0.3)] = 301;  // one sample over the line starts a run
  r.s[At(0.3) + 10] = -2000;
  r.Tone(0.4, 0.6).Tone(1.0, 1.2);
  auto runs = AudibleRuns(r.s);
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].begin, At(0.3));  // the 100 ms pause to the tone is bridged
  EXPECT_NEAR(SamplesToMs(static_cast<double>(runs[0].end)), 600, 1);
  EXPECT_NEAR(SamplesToMs(static_cast<double>(runs[1].begin)), 1000, 1);
  EXPECT_NEAR(TotalMs(runs), 500, 2);
}

// A conversation of three utterances: a question in silence, a barge-in over the answer, and a noise word
// over the second answer, which then resumes.
struct ConversationFixture : ::testing::Test {
  ConversationInput in;
  void SetUp() override {
    Recording mic(10), spk(10);
    mic.Tone(1.0, 1.8);   // question: ends on a period boundary (sample 79380)
    mic.Tone(3.5, 4.2);   // barge-in while the agent answers
    mic.Tone(6.5, 6.8);   // noise word while the agent answers again
    spk.Tone(2.7, 3.57);  // answer 1: 900 ms after the question, stops 70 ms into the barge-in
    spk.Tone(4.9, 6.55);  // answer 2: 700 ms after the barge-in, stops 50 ms into the noise word
    spk.Tone(7.4, 8.0);   // answer 2 resumes 600 ms after the noise word
    in.microphone = mic.s;
    in.speaker = spk.s;
    in.plan = {{"¿Qué tal?", UtteranceKind::kQuestion, {At(0.9), At(1.9)}},
               {"Espera", UtteranceKind::kQuestion, {At(3.4), At(4.3)}},
               {"mmm", UtteranceKind::kNoise, {At(6.4), At(6.9)}}};
  }
};

TEST_F(ConversationFixture, GapsAndStopTimes) {
  auto c = MeasureConversation(in);
  ASSERT_EQ(c.turns.size(), 3u);
  const auto& q = c.turns[0];
  ASSERT_TRUE(q.speech);
  EXPECT_EQ(q.speech->end, At(1.8));
  EXPECT_FALSE(q.overAgent);
  EXPECT_FALSE(q.stopMs);
  ASSERT_TRUE(q.gapMs);
  EXPECT_NEAR(*q.gapMs, 900, 0.1);

  const auto& barge = c.turns[1];
  EXPECT_TRUE(barge.overAgent);
  ASSERT_TRUE(barge.stopMs);
  EXPECT_NEAR(*barge.stopMs, 70, 0.1);
  EXPECT_NEAR(*barge.gapMs, 700, 0.1);

  const auto& noise = c.turns[2];
  EXPECT_NEAR(*noise.stopMs, 50, 0.1);
  EXPECT_NEAR(*noise.gapMs, 600, 0.1);  // the resume, not an answer

  // Summaries cover answered questions only; stops every utterance over the agent.
  ASSERT_TRUE(c.gap);
  EXPECT_EQ(c.gap->count, 2u);
  EXPECT_NEAR(c.gap->median, 800, 0.1);
  EXPECT_NEAR(c.gap->worst, 900, 0.1);
  ASSERT_TRUE(c.stop);
  EXPECT_EQ(c.stop->count, 2u);
  EXPECT_NEAR(c.stop->worst, 70, 0.1);
  // No log: no stand-in times, said so.
  EXPECT_FALSE(c.engine);
  EXPECT_FALSE(c.problems.empty());
}

TEST_F(ConversationFixture, StandinTimesAndLatencyLinesAreAttributedToTheirTurns) {
  in.standinLog =
      // The greeting: a model answer and its synthesis before anyone spoke.
      "standin: [100.100] POST /openai/v1/chat/completions (stream) -> \"✓ Hola\" (50 ms)\n"
      "standin: [101.000] tts \"Hola\" -> 30000 bytes, first audio 90 ms (800 ms)\n"
      "standin: [102.500] POST /openai/v1/audio/transcriptions -> transcript \"¿Qué tal?\" (52 ms)\n"
      "standin: [102.560] POST /openai/v1/chat/completions (stream) -> \"✓ Bien (1 ms)\" (48 ms)\n"
      "standin: [103.400] tts \"Bien (1 ms)\" -> cut off by the client, first audio 120 ms (830 ms)\n"
      "standin: [104.800] POST /openai/v1/audio/transcriptions -> transcript \"Espera\" (60 ms)\n"
      "standin: [104.870] POST /openai/v1/chat/completions (stream) -> \"✓ Vale\" (55 ms)\n"
      "standin: [106.000] tts \"Vale\" -> 40000 bytes, first audio 100 ms (1000 ms)\n"
      "standin: [107.300] POST /openai/v1/audio/transcriptions -> transcript \"mhm\" (40 ms)\n";
  in.console =
      "\r\x1b[K📝 [TRANSCRIPT] ¿Qué tal?\n"
      "\r\x1b[K⏱️ [LATENCY] user→stt=150ms stt=53ms user→llm=210ms llm=50ms user→tts_first=330ms "
      "llm→tts_first=120ms tts_total=0ms user→play=640ms\n"
      "\r\x1b[K🎤 [USER] Speaking... (RMS: 0.2000)\n"
      "\r\x1b[K📝 [TRANSCRIPT] Espera\n"
      "\r\x1b[K⏱️ [LATENCY] user→stt=151ms stt=61ms user→llm=215ms llm=55ms user→tts_first=320ms "
      "llm→tts_first=100ms tts_total=0ms user→play=440ms\n";
  auto c = MeasureConversation(in);
  EXPECT_TRUE(c.problems.empty()) << c.problems.front();
  ASSERT_TRUE(c.turns[0].standinMs);
  EXPECT_DOUBLE_EQ(*c.turns[0].standinMs, 52 + 48 + 120);
  EXPECT_NEAR(*c.turns[0].engineMs, 900 - 400 - 220, 0.1);
  EXPECT_DOUBLE_EQ(*c.turns[1].standinMs, 60 + 55 + 100);
  EXPECT_NEAR(*c.turns[1].engineMs, 700 - 400 - 215, 0.1);
  EXPECT_DOUBLE_EQ(*c.turns[2].standinMs, 40);  // a resume waits for the transcription only
  ASSERT_TRUE(c.engine);
  EXPECT_NEAR(c.engine->worst, 280, 0.1);

  ASSERT_TRUE(c.turns[0].latency);
  EXPECT_EQ(c.turns[0].latency->at("user→play"), 640);
  ASSERT_TRUE(c.turns[1].latency);
  EXPECT_EQ(c.turns[1].latency->at("user→play"), 440);
  EXPECT_FALSE(c.turns[2].latency);

  std::string table = FormatReport(c, {});
  EXPECT_NE(table.find("median 800 ms, worst 900 ms"), std::string::npos) << table;
  EXPECT_NE(table.find("worst 280 ms (limit 80 ms: OVER)"), std::string::npos) << table;
}

TEST_F(ConversationFixture, ExtraTranscriptionsAreNotGuessedAt) {
  // An echo the engine took for speech adds a transcription no utterance of the plan explains.
  in.standinLog =
      "standin: [102.000] POST /openai/v1/audio/transcriptions -> transcript \"\" (50 ms)\n"
      "standin: [102.500] POST /openai/v1/audio/transcriptions -> transcript \"¿Qué tal?\" (52 ms)\n"
      "standin: [104.800] POST /openai/v1/audio/transcriptions -> transcript \"Espera\" (60 ms)\n"
      "standin: [107.300] POST /openai/v1/audio/transcriptions -> transcript \"mhm\" (40 ms)\n";
  auto c = MeasureConversation(in);
  EXPECT_FALSE(c.engine);
  EXPECT_NE(c.problems.back().find("4 transcriptions for 3 utterances"), std::string::npos);
  EXPECT_TRUE(c.gap);  // the recordings alone still give the gaps
}

TEST_F(ConversationFixture, AnUnansweredQuestionIsReported) {
  Recording spk(10);
  spk.Tone(2.7, 3.57);  // the barge-in is never answered
  in.speaker = spk.s;
  auto c = MeasureConversation(in);
  EXPECT_FALSE(c.turns[1].gapMs);
  EXPECT_FALSE(c.turns[2].gapMs);
  ASSERT_TRUE(c.gap);
  EXPECT_EQ(c.gap->count, 1u);
  bool said = false;
  for (const auto& p : c.problems) said = said || p.find("\"Espera\": the agent did not answer") == 0;
  EXPECT_TRUE(said);
}

TEST(StandinLogTest, ReadsEachKindOfRequest) {
  struct Row {
    const char* line;
    ServiceRequest::Kind kind;
    double endSec, durationMs;
    std::optional<double> firstAudioMs;
  };
  using K = ServiceRequest::Kind;
  Row rows[] = {
      {"standin: [41234.567] POST /openai/v1/audio/transcriptions -> transcript \"hola\" (52 ms)", K::kTranscription,
       41234.567, 52, {}},
      {"standin: [5.000] POST /v1/chat/completions (stream) -> \"✓ Hola\" + tool get_time (0 ms)", K::kChat, 5, 0, {}},
      {"standin: [7.250] tts \"a (3 ms), first audio 1 ms\" -> 100 bytes, first audio 184 ms (1020 ms)", K::kSynthesis,
       7.25, 1020, 184},
      {"standin: [7.250] tts \"x\" -> ERR (3 ms)", K::kSynthesis, 7.25, 3, {}},
      {"standin: [8.000] GET /nothing -> 404 (1 ms)", K::kOther, 8, 1, {}},
  };
  std::string text;
  for (const auto& r : rows) text += std::string(r.line) + "\n";
  text += "standin: listening\nnot a log line (5 ms\n";
  auto got = ParseStandinLog(text);
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE(rows[i].line);
    EXPECT_EQ(got[i].kind, rows[i].kind);
    EXPECT_DOUBLE_EQ(got[i].endSec, rows[i].endSec);
    EXPECT_DOUBLE_EQ(got[i].durationMs, rows[i].durationMs);
    EXPECT_EQ(got[i].firstAudioMs, rows[i].firstAudioMs);
  }
  EXPECT_NEAR(got[2].StartSec(), 6.23, 1e-9);
}

TEST(LatencyLineTest, ReadsEveryFigureAndRejectsOtherLines) {
  auto l = ParseLatencyLine(
      "⏱️ [LATENCY] user→stt=150ms stt=53ms user→llm=210ms llm=50ms user→tts_first=330ms llm→tts_first=120ms "
      "tts_total=0ms user→play=-5ms");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->size(), 8u);
  EXPECT_EQ(l->at("user→stt"), 150);
  EXPECT_EQ(l->at("user→play"), -5);
  EXPECT_FALSE(ParseLatencyLine("🔊 [TTS] Speaking... (latency: 5ms)"));
  EXPECT_FALSE(ParseLatencyLine("⏱️ [LATENCY] user→stt=abcms"));
  EXPECT_FALSE(ParseLatencyLine("⏱️ [LATENCY] user→stt=15"));
}

TEST(EchoTest, CountsPerMinuteOfAgentSpeech) {
  Recording spk(31);
  spk.Tone(0.5, 30.5);  // 30 s of agent speech
  std::string console =
      "\r\x1b[K🔊 [TTS] Speaking...\n"
      "\r\x1b[K🎤 [USER] Speaking... (RMS: 0.0100)\n"
      "\r\x1b[K▶️ [RESUMED] Noise detected, continuing...\n"
      "\r\x1b[K🎤 [USER] Speaking... (RMS: 0.0200)\n"
      "\r\x1b[K🛑 [INTERRUPTED] User started talking (gen: 1).\n"
      "\r\x1b[K📝 [TRANSCRIPT] sí, claro\n"
      "\nShutting down (signal=interrupt)...\n"
      "\r\x1b[K🛑 [INTERRUPTED] User started talking (gen: 2).\n";
  auto e = MeasureEcho(0.5, spk.s, console);
  EXPECT_NEAR(e.agentSpeechMs, 30000, 1);
  EXPECT_EQ(e.falseStarts, 2);
  EXPECT_EQ(e.falseInterruptions, 1);
  EXPECT_EQ(e.interruptedLines, 1);  // the interruption of the shutdown is not counted
  EXPECT_NEAR(e.StartsPerMinute(), 4, 0.001);
  EXPECT_NEAR(e.InterruptionsPerMinute(), 2, 0.001);
  EXPECT_EQ(MeasureEcho(0.2, Recording(1).s, console).StartsPerMinute(), 0);  // no agent speech: no rate
  std::string table = FormatReport({}, {e});
  EXPECT_NE(table.find("0.5   30.0 s        2             4.0      1                    2.0"), std::string::npos) << table;
}

TEST(SummarizeTest, MedianAndWorst) {
  EXPECT_FALSE(Summarize({}));
  auto odd = Summarize({300, 100, 200});
  EXPECT_EQ(odd->median, 200);
  EXPECT_EQ(odd->worst, 300);
  auto even = Summarize({100, 400, 200, 300});
  EXPECT_EQ(even->median, 250);
  EXPECT_EQ(even->count, 4u);
}

}  // namespace
}  // namespace report
