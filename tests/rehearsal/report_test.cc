// The rehearsal's measurements on small synthetic recordings whose answers are known to the sample.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "tools/report/rehearsal_report.h"
#include "tools/report/report_format.h"
#include "tools/report/room.h"
#include "tools/report/room_figures.h"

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

// A console line stamped at `sec`. (Built in a function of its own: GCC 12 warns of a bounds overflow,
// wrongly, when the braced temporary is inlined into push_back.)
[[gnu::noinline]] TimedLine LineAt(double sec, const char* text) {
  TimedLine l;
  l.sec = sec;
  l.text = text;
  return l;
}
TimedLine SpeechEndAt(double sec) { return LineAt(sec, "⌛ [STT] Processing..."); }
TimedLine SpeechStartAt(double sec) { return LineAt(sec, "🎤 [USER] Speaking... (RMS: 0.0500)"); }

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

  Report r;
  r.conversation = c;
  std::string table = FormatReport(r);
  EXPECT_NE(table.find("median 800 ms, worst 900 ms"), std::string::npos) << table;
  EXPECT_NE(table.find("worst 280 ms (limit 80 ms: OVER)"), std::string::npos) << table;

  // The same count of transcriptions, but the first came from an echo before anyone spoke (and the last
  // utterance's was lost): the order no longer says whose times are whose.
  for (double t : {0.8, 2.3, 4.7}) in.timedConsole.push_back(SpeechEndAt(t));
  auto shifted = MeasureConversation(in);
  EXPECT_FALSE(shifted.engine);
  EXPECT_FALSE(shifted.turns[0].standinMs);
  EXPECT_EQ(shifted.inStep, false);
  EXPECT_TRUE(shifted.gap);  // the recordings alone still give the gaps
}

// Spoken while written: the first sentence goes to synthesis while the model still writes, so the model's
// part of the gap ends where that synthesis starts, not at the model's end.
TEST_F(ConversationFixture, ModelsPartEndsAtTheFirstSynthesisWhenSpokenWhileWritten) {
  in.standinLog =
      "standin: [102.500] POST /openai/v1/audio/transcriptions -> transcript \"¿Qué tal?\" (52 ms)\n"
      "standin: [103.100] POST /openai/v1/chat/completions (stream) -> \"✓ Bien. ¿Y tú?\", streamed over 550 ms (600 ms)\n"
      "standin: [103.300] tts \"Bien.\" -> 30000 bytes, first audio 120 ms (600 ms)\n"
      "standin: [103.900] tts \"¿Y tú?\" -> 30000 bytes, first audio 110 ms (500 ms)\n"
      "standin: [104.800] POST /openai/v1/audio/transcriptions -> transcript \"Espera\" (60 ms)\n"
      "standin: [104.870] POST /openai/v1/chat/completions (stream) -> \"✓ Vale\" (55 ms)\n"
      "standin: [106.000] tts \"Vale\" -> 40000 bytes, first audio 100 ms (1000 ms)\n"
      "standin: [107.300] POST /openai/v1/audio/transcriptions -> transcript \"mhm\" (40 ms)\n";
  auto c = MeasureConversation(in);
  ASSERT_TRUE(c.turns[0].modelMs);
  EXPECT_NEAR(*c.turns[0].modelMs, 200, 0.1);
  EXPECT_NEAR(*c.turns[0].standinMs, 52 + 200 + 120, 0.1);
  ASSERT_TRUE(c.turns[1].modelMs);
  EXPECT_NEAR(*c.turns[1].modelMs, 55, 0.1) << "spoken once written: the model's whole time";
  ASSERT_TRUE(c.model);
  EXPECT_EQ(c.model->count, 2u);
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

TEST_F(ConversationFixture, StaysInStepOnlyWithOneSpeechEndPerUtteranceInItsOwnTime) {
  struct Row {
    const char* name;
    std::vector<double> speechEnds;
    bool inStep;
    const char* problem;
  };
  Row rows[] = {
      {"each after its utterance", {2.3, 4.7, 7.1}, true, nullptr},
      {"an echo heard as a turn", {2.3, 3.2, 4.7, 7.1}, false,
       "out of step: the engine heard 4 utterances where 3 were spoken"},
      {"the noise word never heard", {2.3, 4.7}, false, "out of step: the engine heard 2 utterances where 3 were spoken"},
      {"a speech end before its utterance", {0.8, 4.7, 7.1}, false,
       "out of step: speech end 1 came at 0.80 s, but \"¿Qué tal?\" spans 1.00 s to 3.50 s (the next utterance)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    in.timedConsole.clear();
    for (double t : row.speechEnds) in.timedConsole.push_back(SpeechEndAt(t));
    auto c = MeasureConversation(in);
    ASSERT_TRUE(c.inStep);
    EXPECT_EQ(*c.inStep, row.inStep);
    if (row.problem != nullptr) {
      bool said = false;
      for (const auto& p : c.problems) said = said || p == row.problem;
      EXPECT_TRUE(said) << c.problems.back();
    }
  }
  in.timedConsole.clear();
  EXPECT_FALSE(MeasureConversation(in).inStep);  // no stamped console: not judged
}

// Answers started at the user's pauses: the first question is said with a hesitation, at which a preemptive
// start is thrown away (its transcription of the first part and its model request, cut off); its answer is
// then released from the pause at its end. The barge-in's answer is made once the turn was judged.
TEST_F(ConversationFixture, PreemptiveAnswersCountTheirCriticalPathAndWhatWasThrownAway) {
  Recording mic(10);
  mic.Tone(1.0, 1.3);    // "¿Qué..."
  mic.Tone(1.63, 1.8);   // "...tal?" after a 330 ms hesitation
  mic.Tone(3.5, 4.2);
  mic.Tone(6.5, 6.8);
  in.microphone = mic.s;
  in.preemptivePauseMs = 150;
  in.standinLog =
      "standin: [102.000] POST /openai/v1/audio/transcriptions -> transcript \"¿Qué\", 1 of its parts heard, "
      "connection 1 (200 ms)\n"
      "standin: [102.400] POST /openai/v1/chat/completions (stream) -> \"✓ Mal\", connection 2 (350 ms)\n"
      "standin: [102.060] connection 2 cut off by the client: its answer given back\n"
      "standin: [102.500] POST /openai/v1/audio/transcriptions -> transcript \"¿Qué tal?\", connection 3 (210 ms)\n"
      "standin: [102.900] POST /openai/v1/chat/completions (stream) -> \"✓ Bien\", connection 4 (400 ms)\n"
      "standin: [103.400] tts \"Bien\" -> 30000 bytes, first audio 150 ms (800 ms)\n"
      "standin: [104.800] POST /openai/v1/audio/transcriptions -> transcript \"Espera\", connection 5 (60 ms)\n"
      "standin: [104.870] POST /openai/v1/chat/completions (stream) -> \"✓ Vale\", connection 6 (55 ms)\n"
      "standin: [106.000] tts \"Vale\" -> 40000 bytes, first audio 100 ms (1000 ms)\n"
      "standin: [107.300] POST /openai/v1/audio/transcriptions -> transcript \"mhm\", connection 7 (40 ms)\n";
  in.console =
      "\r\x1b[K[DEBUG] Preemptive answer thrown away\n"
      "\r\x1b[K📝 [TRANSCRIPT] ¿Qué tal?\n"
      "\r\x1b[K⏱️ [LATENCY] user→stt=110ms stt=210ms user→llm=110ms llm=400ms user→tts_first=210ms "
      "llm→tts_first=100ms tts_total=0ms user→play=640ms\n"
      "\r\x1b[K📝 [TRANSCRIPT] Espera\n"
      "\r\x1b[K⏱️ [LATENCY] user→stt=151ms stt=61ms user→llm=215ms llm=55ms user→tts_first=320ms "
      "llm→tts_first=100ms tts_total=0ms user→play=440ms\n";
  // The hesitation's speech end is followed by a speech start within the hold: one utterance.
  for (const TimedLine& l : {SpeechStartAt(1.0), SpeechEndAt(1.55), SpeechStartAt(1.66), SpeechEndAt(2.3),
                             SpeechStartAt(3.5), SpeechEndAt(4.7), SpeechStartAt(6.5), SpeechEndAt(7.1)}) {
    in.timedConsole.push_back(l);
  }
  auto c = MeasureConversation(in);
  EXPECT_TRUE(c.problems.empty()) << c.problems.front();
  EXPECT_EQ(c.inStep, true);
  const TurnFigures& q = c.turns[0];
  ASSERT_TRUE(q.speech);
  EXPECT_EQ(q.speech->begin, At(1.0)) << "both parts are the utterance";
  EXPECT_NEAR(*q.gapMs, 900, 0.1);
  EXPECT_TRUE(q.released);
  EXPECT_NEAR(*q.standinMs, 210 + 100 + 150, 0.1);  // the thrown-away requests left out
  EXPECT_NEAR(*q.synthesisMs, 150, 0.1);
  // The pause and the stand-ins (610 ms) were longer than the hang-over and hold (400 ms).
  EXPECT_NEAR(*q.engineMs, 900 - 610, 0.1);
  const TurnFigures& barge = c.turns[1];
  EXPECT_FALSE(barge.released);
  EXPECT_NEAR(*barge.engineMs, 700 - 400 - 215, 0.1);
  ASSERT_TRUE(c.thrownAwayPerTurn);
  EXPECT_DOUBLE_EQ(*c.thrownAwayPerTurn, 0.5);

  Report r;
  r.writing.emplace();
  r.writing->preemptive = c;
  const std::string table = FormatReport(r);
  EXPECT_NE(table.find("0.50"), std::string::npos) << table;
  const auto j = nlohmann::json::parse(ReportJSON(r));
  EXPECT_DOUBLE_EQ(j["speak_while_writing"]["preemptive"]["thrown_away_per_turn"].get<double>(), 0.5);
  EXPECT_DOUBLE_EQ(j["speak_while_writing"]["preemptive"]["synthesis"]["median_ms"].get<double>(), 125);

  // Without preemptive answers nothing is counted as thrown away, and the path is the classic one.
  in.preemptivePauseMs.reset();
  auto classic = MeasureConversation(in);
  EXPECT_FALSE(classic.thrownAwayPerTurn);
  EXPECT_FALSE(classic.turns[0].released);
  EXPECT_NEAR(*classic.turns[0].engineMs, 900 - 400 - 460, 0.1);
}

// Transcribed live: the preemptive request starts from the partial text before the final; the confirmation
// is the hang-over and the service's flush, with no hold.
TEST_F(ConversationFixture, LivePreemptiveAnswersStartBeforeTheFinal) {
  in.preemptivePauseMs = 150;
  in.liveTranscription = true;
  in.standinLog =
      "standin: [102.300] live transcription -> transcript \"¿Qué\", 1 of its parts heard, connection 1 (150 ms)\n"
      "standin: [102.700] POST /openai/v1/chat/completions (stream) -> \"✓ Bien\", connection 2 (600 ms)\n"
      "standin: [102.500] live transcription -> transcript \"¿Qué tal?\", connection 3 (150 ms)\n"
      "standin: [103.000] tts \"Bien\" -> 30000 bytes, first audio 150 ms (800 ms)\n"
      "standin: [104.800] live transcription -> transcript \"Espera\", connection 4 (150 ms)\n"
      "standin: [104.870] POST /openai/v1/chat/completions (stream) -> \"✓ Vale\", connection 5 (55 ms)\n"
      "standin: [106.000] tts \"Vale\" -> 40000 bytes, first audio 100 ms (1000 ms)\n"
      "standin: [107.300] live transcription -> transcript \"mhm\", connection 6 (150 ms)\n";
  auto c = MeasureConversation(in);
  EXPECT_TRUE(c.problems.empty()) << c.problems.front();
  const TurnFigures& q = c.turns[0];
  EXPECT_TRUE(q.released);
  EXPECT_NEAR(*q.modelMs, 100, 0.1);
  // Both paths take 400 ms: 250 ms of hang-over and the 150 ms flush; the pause, the model and the synthesis.
  EXPECT_NEAR(*q.engineMs, 900 - 400, 0.1);
  const TurnFigures& barge = c.turns[1];
  EXPECT_FALSE(barge.released);
  EXPECT_NEAR(*barge.engineMs, 700 - 250 - (150 + 55 + 100), 0.1);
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

TEST(StandinLogTest, MarksWhatTheAgentCutOff) {
  const std::string text =
      "standin: [1.000] POST /openai/v1/audio/transcriptions -> transcript \"a\", 1 of its parts heard, "
      "connection 3 (5 ms)\n"
      "standin: [2.000] POST /openai/v1/chat/completions (stream) -> \"✓ x, connection 9 (1 ms)\", "
      "connection 4 (5 ms)\n"
      "standin: [3.000] POST /openai/v1/chat/completions (stream) -> \"✓ y\", connection 4 (5 ms)\n"
      "standin: [3.100] connection 4 cut off by the client: its answer given back\n"
      "standin: [3.200] connection 5 ended by the client after some of its answer was spoken: not given back\n"
      "standin: [4.000] tts \"y\" -> cut off by the client, first audio 9 ms (20 ms)\n";
  const auto got = ParseStandinLog(text);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_TRUE(got[0].partial);
  EXPECT_EQ(got[0].connection, 3);
  EXPECT_FALSE(got[1].cutOff) << "only the last request of the connection";
  EXPECT_EQ(got[1].connection, 4) << "read from the end, not from the quoted answer";
  EXPECT_TRUE(got[2].cutOff);
  EXPECT_FALSE(got[2].partial);
  EXPECT_TRUE(got[3].cutOff);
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
  std::vector<TimedLine> timed = {{2.2, "🎤 [USER] Speaking... (RMS: 0.0100)"},
                                  {9.75, "🎤 [USER] Speaking... (RMS: 0.0200)"},
                                  {31, "Shutting down (signal=interrupt)..."},
                                  {31, "🎤 [USER] Speaking... (RMS: 0.0300)"}};
  Room room;
  room.echoGain = 0.5;
  room.rt60Ms = 300;
  auto e = MeasureEcho(room, spk.s, console, timed);
  EXPECT_NEAR(e.agentSpeechMs, 30000, 1);
  EXPECT_EQ(e.falseStarts, 2);
  EXPECT_EQ(e.falseInterruptions, 1);
  EXPECT_EQ(e.interruptedLines, 1);  // the interruption of the shutdown is not counted
  EXPECT_NEAR(e.StartsPerMinute(), 4, 0.001);
  EXPECT_NEAR(e.InterruptionsPerMinute(), 2, 0.001);
  ASSERT_EQ(e.starts.size(), 2u);
  EXPECT_DOUBLE_EQ(e.starts[1].sec, 9.75);
  EXPECT_EQ(e.earlyStarts, 1);  // 2.2 s is within 2 s of the agent's first audio at 0.5 s; 9.75 s is not
  EXPECT_EQ(MeasureEcho(room, Recording(1).s, console).StartsPerMinute(), 0);  // no agent speech: no rate
}

TEST(EchoTest, TableShowsEachRoomWithAndWithoutTheCancellerAndTheirTotals) {
  auto figures = [](double gain, const std::string& aec, int starts, int interruptions, std::optional<double> erle) {
    EchoFigures e;
    e.room.echoGain = gain;
    e.room.rt60Ms = 300;
    e.room.noiseDbfs = -60;
    e.aec = aec;
    e.agentSpeechMs = 20000;
    e.falseStarts = starts;
    e.falseInterruptions = interruptions;
    if (starts > 0) e.starts.push_back({4.5, "🎤 [USER] Speaking... (RMS: 0.0123)"});
    e.earlyStarts = starts > 0 ? 1 : 0;
    if (aec != "off") {
      e.canceller.mode = "webrtc";  // the agent's start-up line names the default
      e.canceller.healthLine = true;
      e.canceller.erleDb = erle;
      e.canceller.delayMs = 31;
    }
    return e;
  };
  Report r;
  r.echo = {figures(0.3, "off", 2, 1, {}), figures(0.3, "", 0, 0, 23.4), figures(1.0, "off", 4, 3, {}),
            figures(1.0, "", 1, 0, std::nullopt)};
  const std::string t = FormatReport(r);
  SCOPED_TRACE(t);
  for (const char* want : {"0.3, 300 ms  off        20.0 s   2 (6.0/min)      1             1 (3.0/min)          -         -\n",
                           "             webrtc     20.0 s   0 (0.0/min)      0             0 (0.0/min)          23.4 dB   31 ms\n",
                           "1.0, 300 ms  off        20.0 s   4 (12.0/min)     1             3 (9.0/min)",
                           "             webrtc     20.0 s   1 (3.0/min)      1             0 (0.0/min)          -         31 ms\n",
                           "All rooms, canceller off: 6 (9.0/min) false starts, 4 (6.0/min) false interruptions in 40.0 s",
                           "All rooms, canceller webrtc: 1 (1.5/min) false starts, 0 (0.0/min) false interruptions",
                           "every room: noise -60 dBFS", "1.0, 300 ms, webrtc: 4.50 s (RMS: 0.0123)"}) {
    EXPECT_NE(t.find(want), std::string::npos) << want;
  }
  auto j = nlohmann::json::parse(ReportJSON(r));
  ASSERT_EQ(j["echo"].size(), 4u);
  EXPECT_EQ(j["echo"][0]["canceller"]["requested"], "off");
  EXPECT_TRUE(j["echo"][0]["canceller"]["mode"].is_null());
  EXPECT_EQ(j["echo"][1]["canceller"]["mode"], "webrtc");
  EXPECT_DOUBLE_EQ(j["echo"][1]["canceller"]["erle_db"].get<double>(), 23.4);
  EXPECT_DOUBLE_EQ(j["echo"][2]["room"]["rt60_ms"].get<double>(), 300);
  EXPECT_DOUBLE_EQ(j["echo"][2]["false_starts_per_min"].get<double>(), 12);
}

TEST(RoomTest, EnvironmentNamesOnlyWhatIsSet) {
  struct Row {
    const char* name;
    Room room;
    std::string aec;
    std::vector<std::string> want;
  };
  Room full;
  full.echoGain = 0.6;
  full.delayMs = 40;
  full.rt60Ms = 0;  // set to zero is not unset: the direct path alone
  full.noiseDbfs = -60;
  full.distortion = 0.1;
  full.driftPpm = 25;
  Room gainOnly;
  gainOnly.echoGain = 1.0;
  Row rows[] = {
      {"no echo, the agent's canceller", Room{}, "", {"AGENT_AUDIO_ECHO_GAIN=0"}},
      {"a gain alone leaves the room to the device", gainOnly, "off", {"AGENT_AUDIO_ECHO_GAIN=1", "AGENT_AEC=off"}},
      {"every setting",
       full,
       "speex",
       {"AGENT_AUDIO_ECHO_GAIN=0.6", "AGENT_AUDIO_ECHO_DELAY_MS=40", "AGENT_AUDIO_ECHO_RT60_MS=0",
        "AGENT_AUDIO_NOISE_DBFS=-60", "AGENT_AUDIO_ECHO_DISTORTION=0.1", "AGENT_AUDIO_DRIFT_PPM=25", "AGENT_AEC=speex"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RoomEnvironment(row.room, row.aec), row.want);
  }
  EXPECT_EQ(full.Describe(), "gain 0.6, delay 40 ms, RT60 0 ms, noise -60 dBFS, distortion 0.1, drift 25 ppm");
  EXPECT_EQ(full.DirName(), "g0.6-rt0");
  EXPECT_EQ(gainOnly.DirName(), "g1.0");
}

TEST(CancellerLineTest, ReadsStartAndHealthLinesWhereverTheyAre) {
  struct Row {
    const char* text;
    std::string mode;
    std::optional<double> initialDelayMs;
    bool healthLine;
    std::optional<double> erleDb, delayMs;
  };
  Row rows[] = {
      {"Echo cancellation: webrtc (initial delay 30 ms)\nShutting down (signal=interrupt)...\n"
       "Echo cancellation (webrtc): ERLE 23.4 dB, echo delay 31 ms\n",
       "webrtc", 30, true, 23.4, 31},
      {"2024/05/01 10:00:00 Echo cancellation: speex (initial delay 40 ms)\n"
       "2024/05/01 10:00:09 Echo cancellation (speex): ERLE unknown, echo delay unknown\n",
       "speex", 40, true, std::nullopt, std::nullopt},
      {"\r\x1b[KEcho cancellation: off\n", "off", std::nullopt, false, std::nullopt, std::nullopt},
      {"Echo cancellation (webrtc): ERLE -1.5 dB, echo delay 0 ms\n", "", std::nullopt, true, -1.5, 0},
      {"🎤 [USER] Speaking... (RMS: 0.0100)\n", "", std::nullopt, false, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    CancellerReport c = ReadCanceller(row.text);
    EXPECT_EQ(c.mode, row.mode);
    EXPECT_EQ(c.initialDelayMs, row.initialDelayMs);
    EXPECT_EQ(c.healthLine, row.healthLine);
    EXPECT_EQ(c.erleDb, row.erleDb);
    EXPECT_EQ(c.delayMs, row.delayMs);
    EXPECT_EQ(CancellerName("", c), row.mode.empty() ? "default" : row.mode);
  }
  EXPECT_EQ(CancellerName("off", CancellerReport{}), "off");  // an agent that says nothing: what was asked
}

const std::string kStart = "🎤 [USER] Speaking... (RMS: 0.0500)";
const std::string kEnd = "⌛ [STT] Processing...";

// One barge-in: the user speaks from 2.0 s to 3.0 s over the agent, which started at 1.0 s. Each row says
// when the agent's audio stopped and what the console said when.
TEST(BargeInTest, CaughtSplitAndStopTimeOfOneUtterance) {
  struct Row {
    const char* name;
    double agentFrom, agentTo;  // the agent's audio
    std::vector<TimedLine> console;
    bool overAgent, caught, split;
    std::optional<double> stopMs;
    size_t falseStarts = 0;
  };
  Row rows[] = {
      {"caught", 1.0, 2.15, {{2.06, kStart}, {3.28, kEnd}}, true, true, false, 150},
      {"a start stamped just before the speech is its own", 1.0, 2.15, {{1.95, kStart}}, true, true, false, 150},
      {"the agent stopping by itself is not a catch", 1.0, 2.15, {}, true, false, false, 150},
      {"a start the agent plays on past", 1.0, 3.4, {{2.06, kStart}}, true, false, false, 1400},
      {"stopped within the hang-over after the speech", 1.0, 3.2, {{2.9, kStart}}, true, true, false, 1200},
      {"two starts split it", 1.0, 2.15, {{2.06, kStart}, {2.7, kStart}}, true, true, true, 150},
      {"a speech end before its end splits it", 1.0, 2.15, {{2.06, kStart}, {2.8, kEnd}}, true, true, true, 150},
      {"a start from a capture task running behind", 1.0, 2.15, {{2.06, kStart}, {3.3, kStart}}, true, true, true, 150},
      {"a start after the speech is false", 1.0, 2.15, {{2.06, kStart}, {3.5, kStart}}, true, true, false, 150, 1},
      {"the agent silent when the user began", 0.5, 1.5, {{2.06, kStart}}, false, false, false, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BargeInInput in;
    in.microphone = Recording(6).Tone(2.0, 3.0).s;
    in.speaker = Recording(6).Tone(row.agentFrom, row.agentTo).Tone(4.0, 5.0).s;
    in.placed = {{At(1.9), At(3.1)}};
    in.labels = {"¿Qué tal?"};
    in.console = row.console;
    BargeInFigures b = MeasureBargeIns(in);
    ASSERT_EQ(b.turns.size(), 1u);
    const BargeInTurn& t = b.turns[0];
    EXPECT_EQ(t.overAgent, row.overAgent);
    EXPECT_EQ(t.caught, row.caught);
    EXPECT_EQ(t.split, row.split);
    ASSERT_EQ(t.stopMs.has_value(), row.stopMs.has_value());
    if (row.stopMs) {
      EXPECT_NEAR(*t.stopMs, *row.stopMs, 0.1);
    }
    EXPECT_EQ(b.falseStarts.size(), row.falseStarts);
    EXPECT_EQ(b.overAgent, row.overAgent ? 1 : 0);
    EXPECT_EQ(b.problems.empty(), row.overAgent);
    ASSERT_TRUE(t.answerMs);
    EXPECT_NEAR(*t.answerMs, 1000, 0.1);  // the agent's next audio, at 4.0 s
  }
}

TEST(BargeInTest, SummaryOverARunAndItsRow) {
  // Three barge-ins over three replies: caught after 120 ms, missed, caught after 240 ms and split; the echo of
  // the last answer is taken for speech once.
  BargeInInput in;
  in.microphone = Recording(14).Tone(2.0, 3.0).Tone(6.0, 7.0).Tone(10.0, 11.0).s;
  in.speaker = Recording(14).Tone(1.0, 2.12).Tone(4.0, 8.0).Tone(8.6, 10.24).Tone(12.0, 13.0).s;
  in.placed = {{At(1.9), At(3.1)}, {At(5.9), At(7.1)}, {At(9.9), At(11.1)}};
  in.labels = {"uno", "dos", "tres"};
  in.console = {{2.05, kStart},  {3.28, kEnd}, {10.05, kStart}, {10.6, kStart},
                {11.28, kEnd}, {12.5, kStart},  {13.5, "Shutting down (signal=interrupt)..."},
                {13.5, kStart}};
  BargeInFigures b = MeasureBargeIns(in);
  b.room.echoGain = 0.6;
  b.room.rt60Ms = 300;
  b.canceller.mode = "webrtc";
  b.canceller.erleDb = 20.5;
  b.canceller.delayMs = 32;
  b.voice = "recorded";
  EXPECT_EQ(b.overAgent, 3);
  EXPECT_EQ(b.caught, 2);
  EXPECT_EQ(b.split, 1);
  ASSERT_TRUE(b.stop);
  EXPECT_NEAR(b.stop->median, 180, 0.1);
  EXPECT_NEAR(b.stop->worst, 240, 0.1);
  ASSERT_EQ(b.falseStarts.size(), 1u);  // the shutdown's start does not count
  EXPECT_DOUBLE_EQ(b.falseStarts[0].sec, 12.5);
  EXPECT_FALSE(b.turns[1].caught);
  EXPECT_NEAR(*b.turns[1].stopMs, 2000, 0.1);  // played on to the end of its reply
  EXPECT_NEAR(*b.turns[1].answerMs, 1600, 0.1);

  Report r;
  r.bargeIns = {b};
  const std::string t = FormatReport(r);
  SCOPED_TRACE(t);
  for (const char* want :
       {"0.6, 300 ms  recorded   webrtc     3           2/3 (67 %)    1      180 ms       240 ms    240 ms      3         1             20.5 dB   32 ms\n",
       "all rooms    recorded              3           2/3 (67 %)    1      180 ms       240 ms    240 ms      3         1\n",
        "\"dos\" at 6.00-7.00 s: not caught (0 speech starts inside it; the agent's audio stopped 2000 ms after its start)",
        "\"tres\" at 10.00-11.00 s: split (2 speech starts, 0 speech ends before its end)",
        "false starts at 12.50 s (RMS: 0.0500)"}) {
    EXPECT_NE(t.find(want), std::string::npos) << want;
  }
  auto j = nlohmann::json::parse(ReportJSON(r));
  ASSERT_EQ(j["barge_in"].size(), 1u);
  EXPECT_EQ(j["barge_in"][0]["caught"], 2);
  EXPECT_DOUBLE_EQ(j["barge_in"][0]["stop"]["median_ms"].get<double>(), 180);
  EXPECT_DOUBLE_EQ(j["barge_in"][0]["stop"]["p90_ms"].get<double>(), 240);
  EXPECT_EQ(j["barge_in"][0]["voices"], "recorded");
  EXPECT_EQ(j["barge_in"][0]["turns"][2]["speech_starts"], 2);
}

TEST(SummarizeTest, MedianNinetiethPercentileAndWorst) {
  EXPECT_FALSE(Summarize({}));
  auto odd = Summarize({300, 100, 200});
  EXPECT_EQ(odd->median, 200);
  EXPECT_EQ(odd->p90, 300);
  EXPECT_EQ(odd->worst, 300);
  auto even = Summarize({100, 400, 200, 300});
  EXPECT_EQ(even->median, 250);
  EXPECT_EQ(even->count, 4u);
  // Nearest rank: of ten values the ninth, of eleven the tenth; one value is all three.
  EXPECT_EQ(Summarize({10, 20, 30, 40, 50, 60, 70, 80, 90, 1000})->p90, 90);
  EXPECT_EQ(Summarize({10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 1000})->p90, 100);
  EXPECT_EQ(Summarize({42})->p90, 42);
}

TEST(BargeInTest, ShortThanksOverTheAgentIsNoBargeInAndMustBeCarriedOn) {
  // A question caught over the first reply, then a thanks over the second: dismissed once (the agent carries
  // on), cut off the second time (the console says INTERRUPTED).
  for (const bool dismissed : {true, false}) {
    SCOPED_TRACE(dismissed ? "dismissed" : "taken for a turn");
    BargeInInput in;
    in.microphone = Recording(10).Tone(2.0, 3.0).Tone(6.0, 6.5).s;
    in.speaker = Recording(10).Tone(1.0, 2.1).Tone(4.0, 6.1).Tone(7.0, 9.0).s;
    in.placed = {{At(1.9), At(3.1)}, {At(5.9), At(6.6)}};
    in.labels = {"uno", "(noise) gracias"};
    in.noise = {false, true};
    in.console = {{2.05, kStart}, {3.28, kEnd}, {6.05, kStart}, {6.78, kEnd},
                  {6.95, dismissed ? "▶️ [RESUMED] Noise detected, continuing..." : "🛑 [INTERRUPTED] User started talking (gen: 2)."}};
    const BargeInFigures b = MeasureBargeIns(in);
    EXPECT_EQ(b.overAgent, 1);  // the thanks is not a barge-in
    EXPECT_EQ(b.caught, 1);
    EXPECT_TRUE(b.falseStarts.empty());
    EXPECT_EQ(b.noises, 1);
    EXPECT_EQ(b.noiseResumed, dismissed ? 1 : 0);
    ASSERT_EQ(b.turns.size(), 2u);
    EXPECT_TRUE(b.turns[1].noise);
    EXPECT_EQ(b.turns[1].resumed, dismissed);
    Report r;
    r.bargeIns = {b};
    const std::string t = FormatReport(r);
    EXPECT_NE(t.find(std::string("a short \"thanks\" over the agent: ") + (dismissed ? "1" : "0") + " of 1 judged noise"),
              std::string::npos)
        << t;
    EXPECT_EQ(t.find("the agent did not carry on over it") != std::string::npos, !dismissed) << t;
  }
}

}  // namespace
}  // namespace report
