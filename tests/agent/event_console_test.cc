#include "cmd/agent/event_console.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cmd/agent/wav_file.h"
#include "tests/agent/fake_stream.h"

namespace agent_test {
namespace {

namespace fs = std::filesystem;
using namespace orchestrator;

class ConsoleTest : public ::testing::Test {
 protected:
  ConsoleTest() {
    char tmpl[] = "/tmp/agent_console_XXXXXX";
    dir = mkdtemp(tmpl);
    agent::EventConsoleOptions o;
    o.dumpDir = dir;
    o.printLine = lines.Sink();
    o.logError = errors.Sink();
    console = std::make_unique<agent::EventConsole>(stream, playback, o);
  }
  ~ConsoleTest() override { fs::remove_all(dir); }

  size_t queued() {
    platform::MutexLock lock(playback.mu);
    return playback.bytes.Size();
  }
  bool paused() {
    platform::MutexLock lock(playback.mu);
    return playback.paused;
  }

  std::string dir;
  FakeStream stream;
  agent::PlaybackState playback;
  Lines lines, errors;
  std::unique_ptr<agent::EventConsole> console;
};

TEST_F(ConsoleTest, EveryEventPrintsItsLine) {
  stream.rms = 0.01234;
  struct Row {
    OrchestratorEvent event;
    int64_t latency;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {Event(EventUserSpeaking), 0, {"🎤 [USER] Speaking... (RMS: 0.0123)"}},
      {Event(EventUserStopped), 0, {"⌛ [STT] Processing..."}},
      {Event(EventTranscriptFinal, std::string("hola")), 0, {"📝 [TRANSCRIPT] hola"}},
      {Event(EventBotThinking), 0, {"🧠 [LLM] Thinking..."}},
      {Event(EventBotResponse, std::string("¿Qué tal?")), 0, {"💬 [AGENT] ¿Qué tal?"}},
      {Event(EventBotResponse), 0, {}},
      {Event(EventBotSpeaking), 0, {"🔊 [TTS] Speaking..."}},
      {Event(EventBotSpeaking), -5, {"🔊 [TTS] Speaking..."}},
      {Event(EventBotSpeaking), 1234, {"🔊 [TTS] Speaking... (latency: 1234ms)"}},
      {Event(EventInterrupted, {}, 7), 0, {"🛑 [INTERRUPTED] User started talking (gen: 7)."}},
      {Event(EventBotResumed), 0, {"▶️ [RESUMED] Noise detected, continuing..."}},
      {Event(EventTurnIncomplete), 0, {"⏳ [TURN] Incomplete thought detected, waiting..."}},
      {Event(EventToolCall, ToolCallEventData{"get_time", "{}", "c1"}), 0, {"🛠️ [TOOL] Calling get_time({})..."}},
      {Event(EventToolCall, std::string("x")), 0, {}},
      {Event(EventError, std::string("groq llm error (status 500): boom")), 0,
       {"❌ [ERROR] groq llm error (status 500): boom"}},
      {Event(EventTranscriptPartial, std::string("ho")), 0, {}},
      {Event(EventAudioChunk, Bytes(10)), 0, {}},
      {Event(EventTranscriptFinal, Bytes(10)), 0, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event.Type.str());
    lines.lines.clear();
    stream.latency = row.latency;
    console->Handle(row.event);
    EXPECT_EQ(lines.Get(), row.want);
  }
  EXPECT_TRUE(errors.Get().empty());
}

TEST_F(ConsoleTest, ServiceTextsCannotDriveTheTerminal) {
  const std::string clear = "\x1b[2J\x1b]0;pwned\x07";  // clear the screen, set the window title
  struct Row {
    OrchestratorEvent event;
    int latency;
    std::vector<std::string> want;
  };
  const Row rows[] = {
      {Event(EventTranscriptFinal, "hola" + clear), 0, {"📝 [TRANSCRIPT] hola\\x1b[2J\\x1b]0;pwned\\a"}},
      {Event(EventBotResponse, std::string("línea\r\notra \"cita\"")), 0, {"💬 [AGENT] línea\\r\\notra \"cita\""}},
      {Event(EventToolCall, ToolCallEventData{"get\x1b[1m", "{\"a\":\"\x08\"}", "c1"}), 0,
       {"🛠️ [TOOL] Calling get\\x1b[1m({\"a\":\"\\b\"})..."}},
      {Event(EventError, "deepgram error (status 500): " + clear), 0,
       {"❌ [ERROR] deepgram error (status 500): \\x1b[2J\\x1b]0;pwned\\a"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event.Type.str());
    lines.lines.clear();
    console->Handle(row.event);
    EXPECT_EQ(lines.Get(), row.want);
  }
}

TEST_F(ConsoleTest, PlaybackQueueIsCappedAndItsStorageFreedAfterTheTurn) {
  const size_t cap = agent::PlaybackState::kMaxQueuedBytes;
  const Bytes second(88200, 1);
  console->Handle(Event(EventBotSpeaking));
  lines.lines.clear();
  for (size_t sent = 0; sent < cap + 10 * second.size(); sent += second.size()) {
    console->Handle(Event(EventAudioChunk, second));
  }
  EXPECT_EQ(queued(), cap);
  EXPECT_EQ(lines.Get(), std::vector<std::string>{"⚠️ [TTS] Audio arrives faster than it plays: 180 s queued, dropping the rest"});

  // Each reply reports its own overflow once.
  console->Handle(Event(EventBotSpeaking));
  console->Handle(Event(EventAudioChunk, second));
  console->Handle(Event(EventAudioChunk, second));
  EXPECT_EQ(lines.Get().size(), 3u);

  console->Handle(Event(EventInterrupted, {}, 1));
  {
    platform::MutexLock lock(playback.mu);
    EXPECT_EQ(playback.bytes.Size(), 0u);
    EXPECT_EQ(playback.bytes.Capacity(), 0u) << "the long reply's storage is not kept for the rest of the run";
  }
  console->Handle(Event(EventAudioChunk, second, 1));
  EXPECT_EQ(queued(), second.size());
}

TEST_F(ConsoleTest, AudioOfAnInterruptedGenerationNeverReachesThePlaybackQueue) {
  console->Handle(Event(EventInterrupted, {}, 4));
  const std::pair<int64_t, size_t> rows[] = {{3, 0}, {4, 100}, {5, 200}};
  for (auto [gen, want] : rows) {
    SCOPED_TRACE(gen);
    console->Handle(Event(EventAudioChunk, Bytes(100, 1), gen));
    EXPECT_EQ(queued(), want);
  }
}

TEST_F(ConsoleTest, AcceptedUserTurnDropsStaleAgentAudioButNoiseResumesIt) {
  console->Handle(Event(EventAudioChunk, Bytes(6000, 1)));
  console->Handle(Event(EventUserSpeaking));
  EXPECT_TRUE(paused());
  console->Handle(Event(EventBotResumed));
  EXPECT_FALSE(paused());
  EXPECT_EQ(queued(), 6000u) << "noise: the queued reply carries on";

  console->Handle(Event(EventUserSpeaking));
  console->Handle(Event(EventUserStopped));
  console->Handle(Event(EventTranscriptFinal, std::string("otra cosa")));
  EXPECT_EQ(queued(), 0u) << "the old reply must not play before the answer to the new utterance";
  console->Handle(Event(EventBotSpeaking));
  EXPECT_FALSE(paused());
}

TEST_F(ConsoleTest, FinalTranscriptWritesBothDumpsWithValidHeaders) {
  stream.audio.raw = Bytes(8820, 3);
  stream.audio.processed = Bytes(8820, 0);
  console->Handle(Event(EventTranscriptFinal, std::string("hola")));
  auto l = lines.Get();
  ASSERT_EQ(l.size(), 2u);
  const std::string prefix = "💾 Saved user audio: " + dir + "/tembrix_user_raw_";
  ASSERT_EQ(l[1].rfind(prefix, 0), 0u) << l[1];
  std::string stamp = l[1].substr(prefix.size(), 15);
  EXPECT_EQ(l[1], prefix + stamp + ".wav (raw), " + dir + "/tembrix_user_processed_" + stamp + ".wav (processed)");
  for (const auto& [name, fill] : {std::pair{agent::EventConsole::RawDumpName(dir, stamp), 3},
                                   std::pair{agent::EventConsole::ProcessedDumpName(dir, stamp), 0}}) {
    SCOPED_TRACE(name);
    auto wav = agent::ReadWavFile(name);
    ASSERT_TRUE(wav.ok()) << wav.error().Message();
    EXPECT_EQ(wav->sampleRate, 44100);
    EXPECT_EQ(wav->channels, 1);
    EXPECT_EQ(wav->samples.size(), 4410u);
    EXPECT_EQ(wav->samples[0], fill == 3 ? 0x0303 : 0);
    struct stat st {};
    ASSERT_EQ(stat(name.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the user's voice is theirs alone";
  }
}

TEST_F(ConsoleTest, DumpReplacesAPlantedLinkInsteadOfWritingThroughIt) {
  stream.audio.raw = Bytes(100, 3);
  stream.audio.processed = Bytes(100, 0);
  const std::string victim = dir + "/victim";
  { std::ofstream(victim) << "precious"; }
  // Plant links for the current second and the next, so the test holds across a second boundary.
  std::vector<std::string> links;
  for (int dt = 0; dt <= 1; dt++) {
    std::time_t t = std::time(nullptr) + dt;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    for (auto name : {agent::EventConsole::RawDumpName(dir, stamp), agent::EventConsole::ProcessedDumpName(dir, stamp)}) {
      fs::create_symlink(victim, name);
      links.push_back(name);
    }
  }
  console->Handle(Event(EventTranscriptFinal, std::string("hola")));
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "precious");
  int replaced = 0;
  for (const auto& l : links) replaced += fs::is_symlink(l) ? 0 : 1;
  EXPECT_EQ(replaced, 2);
}

TEST_F(ConsoleTest, FailedDumpIsReportedAndNoSavedLineIsPrinted) {
  stream.audio.raw = Bytes(100, 3);
  stream.audio.processed = Bytes(100, 0);
  agent::EventConsoleOptions o;
  o.dumpDir = dir + "/missing";
  o.printLine = lines.Sink();
  o.logError = errors.Sink();
  agent::EventConsole c(stream, playback, o);
  c.Handle(Event(EventTranscriptFinal, std::string("hola")));
  EXPECT_EQ(lines.Get(), std::vector<std::string>{"📝 [TRANSCRIPT] hola"});
  ASSERT_EQ(errors.Get().size(), 1u);
  EXPECT_NE(errors.Get()[0].find("No such file or directory"), std::string::npos) << errors.Get()[0];
}

TEST_F(ConsoleTest, ABlockedDumpNameIsReportedAsSuch) {
  stream.audio.raw = Bytes(100, 3);
  stream.audio.processed = Bytes(100, 0);
  // Another user's file cannot be created in a test; a directory at the name blocks it the same way.
  std::vector<std::string> blocked;
  for (int dt = 0; dt <= 1; dt++) {
    std::time_t t = std::time(nullptr) + dt;
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    blocked.push_back(agent::EventConsole::RawDumpName(dir, stamp));
    fs::create_directory(blocked.back());
    fs::create_directory(blocked.back() + "/x");  // not empty: rename cannot replace it
  }
  console->Handle(Event(EventTranscriptFinal, std::string("hola")));
  ASSERT_EQ(errors.Get().size(), 1u);
  const std::string err = errors.Get()[0];
  EXPECT_EQ(err.rfind("failed to save user audio: " + dir + "/tembrix_user_raw_", 0), 0u) << err;
  EXPECT_NE(err.find(".wav is blocked: a directory of that name owned by uid " + std::to_string(::geteuid()) + " is in the way ("),
            std::string::npos)
      << err;
}

TEST_F(ConsoleTest, SavingTurnedOffWritesNothing) {
  stream.audio.raw = Bytes(100, 3);
  stream.audio.processed = Bytes(100, 0);
  agent::EventConsoleOptions o;
  o.dumpDir = dir;
  o.saveUserAudio = false;
  o.printLine = lines.Sink();
  o.logError = errors.Sink();
  agent::EventConsole c(stream, playback, o);
  c.Handle(Event(EventTranscriptFinal, std::string("hola")));
  EXPECT_EQ(lines.Get(), std::vector<std::string>{"📝 [TRANSCRIPT] hola"});
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(ConsoleTest, NoUtteranceAudioMeansTranscriptLineOnly) {
  console->Handle(Event(EventTranscriptFinal, std::string("hola")));
  EXPECT_EQ(lines.Get(), std::vector<std::string>{"📝 [TRANSCRIPT] hola"});
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(ConsoleTest, RunHandlesEventsUntilTheQueueCloses) {
  stream.events.TrySend(Event(EventUserStopped));
  stream.events.TrySend(Event(EventBotThinking));
  stream.Close();
  console->Run();
  EXPECT_EQ(lines.Get(), (std::vector<std::string>{"⌛ [STT] Processing...", "🧠 [LLM] Thinking..."}));
}

}  // namespace
}  // namespace agent_test
