// The real agent binary against the stand-in services, with WAV files for microphone and speaker.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>

#include "cmd/agent/wav_file.h"
#include "tests/e2e/agent_process.h"
#include "tests/e2e/audio_timeline.h"
#include "tests/e2e/detector_replay.h"
#include "tests/support/standin_services.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<int16_t> Speech(const std::string& text, const std::string& voice = "en") {
  auto pcm = standin::Speak(text, voice);
  EXPECT_TRUE(pcm.ok()) << pcm.error().Message();
  return pcm.ok() ? *pcm : std::vector<int16_t>{};
}

// True when every entry of `want` starts a line of `lines`, in this order.
::testing::AssertionResult InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const auto& l : lines) {
    if (i < want.size() && l.rfind(want[i], 0) == 0) i++;
  }
  if (i == want.size()) return ::testing::AssertionSuccess();
  std::string all;
  for (const auto& l : lines) all += "  " + l + "\n";
  return ::testing::AssertionFailure() << "missing, in order: \"" << want[i] << "\"\nlines:\n" << all;
}

// Lines starting with `prefix` before the shutdown line (closing the stream may still report an interruption
// of work in progress).
int Count(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) {
    if (l.rfind("Shutting down", 0) == 0) break;
    n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return n;
}

class AgentE2E : public ::testing::Test {
 protected:
  AgentE2E() {
    char tmpl[] = "/tmp/agent_e2e_XXXXXX";
    dir = mkdtemp(tmpl);
  }
  ~AgentE2E() override {
    if (services) services->Stop();
    if (!HasFailure()) fs::remove_all(dir);
  }

  void StartServices(const std::string& scenario) {
    auto sc = standin::ParseScenario(scenario);
    ASSERT_TRUE(sc.ok()) << sc.error().Message();
    auto s = standin::StandinServices::Start(std::move(sc).value(), [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(logMu);
      standinLog.push_back(l);
      logGrew.notify_all();
    });
    ASSERT_TRUE(s.ok()) << s.error().Message();
    services = std::move(s).value();
  }

  AgentProcess::Env Env() const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", dir},
            {"TEMBRIX_API_KEY", "test-tembrix-key"},
            {"GROQ_API_KEY", "test-groq-key"},
            {"AGENT_GROQ_URL", services ? services->HttpURL() : ""},
            {"AGENT_TEMBRIX_URL", services ? services->WsURL() : ""},
            {"AGENT_AUDIO_OUTPUT", dir + "/speaker.wav"}};
  }

  std::string WriteInput(const Timeline& t) {
    agent::WavFileWriter w;
    std::string path = dir + "/mic.wav";
    EXPECT_FALSE(w.Open(path, kRate, 1));
    EXPECT_FALSE(w.Append(t.samples.data(), t.samples.size()));
    EXPECT_FALSE(w.Finish());
    return path;
  }

  std::vector<int16_t> Played() {
    auto wav = agent::ReadWavFile(dir + "/speaker.wav");
    EXPECT_TRUE(wav.ok()) << wav.error().Message();
    return wav.ok() ? wav->samples : std::vector<int16_t>{};
  }

  // "what time is it", said in English by the user who speaks first, after `leadMs` of quiet and with
  // `tailMs` after it: the agent's environment, and the sample at which the question ends.
  struct Question {
    AgentProcess::Env env;
    size_t spokenEnd = 0;
  };
  Question AskTheTime(int leadMs, int tailMs) {
    Timeline t;
    t.Silence(leadMs);
    const auto question = Speech("what time is it");
    const size_t start = t.Add(question);
    Question q{Env(), start + question.size()};
    t.Silence(tailMs);
    q.env["AGENT_AUDIO_INPUT"] = WriteInput(t);
    q.env["FIRST_SPEAKER"] = "user";
    q.env["AGENT_LANGUAGE"] = "en";
    return q;
  }

  // Milliseconds from microphone sample `from` to the agent's first audible sample after it (the file
  // device writes the speaker in step with the microphone, period by period); nothing when none played.
  std::optional<double> FirstAudioAfter(size_t from) {
    const auto played = Played();
    size_t first = from;
    while (first < played.size() && std::abs(played[first]) < 1000) ++first;
    if (first >= played.size()) return std::nullopt;
    return ToMs(first - from);
  }

  // Stops the agent with `sig` and checks the shutdown line and the exit status.
  void Shutdown(AgentProcess& agent, int sig, const char* name) {
    agent.Signal(sig);
    EXPECT_EQ(agent.Wait(10s), 0) << agent.Stderr();
    std::string out = agent.Stdout();
    EXPECT_NE(out.find(std::string("\nShutting down (signal=") + name + ")...\n"), std::string::npos) << out;
  }

  // Waits until a line of the stand-ins' log holds `text`; false after `timeout`.
  bool WaitForStandinLog(const std::string& text, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(logMu);
    return logGrew.wait_for(lock, timeout, [&] {
      return std::any_of(standinLog.begin(), standinLog.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
    });
  }

  std::string StandinLog() {
    std::lock_guard<std::mutex> lock(logMu);
    std::string s;
    for (const auto& l : standinLog) s += "  " + l + "\n";
    return s;
  }

  std::string dir;
  std::unique_ptr<standin::StandinServices> services;
  std::mutex logMu;
  std::condition_variable logGrew;
  std::vector<std::string> standinLog;
};

TEST_F(AgentE2E, GreetingTurnsToolCallWaitTokenAndProviderError) {
  StartServices(R"(
tts_speed: 4
answer: ✓ Hola, ¿en qué puedo ayudarte?
transcript: ¿Qué tal estás?
answer: ✓ Muy bien, gracias.
transcript: ¿Qué hora es?
answer: ✓ Un momento. | tool get_time {}
answer: ✓ Son las diez en punto.
transcript: Espera que piense
answer: ◐
transcript: Cuéntame un chiste
error: 503 {"error":{"message":"model overloaded"}}
)");
  Timeline t;
  t.Silence(4000);
  t.Add(Speech("how are you today"));
  t.Silence(3500);
  t.Add(Speech("what time is it"));
  t.Silence(5000);
  t.Add(Speech("wait let me think"));
  t.Silence(2500);
  t.Add(Speech("tell me a joke"));
  t.Silence(3000);
  auto env = Env();
  env["AGENT_AUDIO_INPUT"] = WriteInput(t);
  env["AGENT_LANGUAGE"] = "es";

  AgentProcess agent(dir, env);
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(agent.WaitForLine("❌ [ERROR]", 40s)) << agent.Stdout() << agent.Stderr() << StandinLog();
  Shutdown(agent, SIGTERM, "terminated");

  auto lines = agent.Lines();
  EXPECT_TRUE(InOrder(lines, {
                                 "Configured: STT=groq | LLM=groq | TTS=Tembrix",
                                 "VAD Threshold: 0.007 | Sample Rate: 44100Hz | Language: es",
                                 "Voice Agent Started! Listening to microphone...",
                                 "Press Ctrl+C to exit",
                                 "🧠 [LLM] Thinking...",
                                 "💬 [AGENT] Hola, ¿en qué puedo ayudarte?",
                                 "🔊 [TTS] Speaking...",
                                 "🎤 [USER] Speaking... (RMS: 0.",
                                 "⌛ [STT] Processing...",
                                 "📝 [TRANSCRIPT] ¿Qué tal estás?",
                                 "💾 Saved user audio: /tmp/tembrix_user_raw_",
                                 "🧠 [LLM] Thinking...",
                                 "💬 [AGENT] Muy bien, gracias.",
                                 "🔊 [TTS] Speaking... (latency: ",
                                 "⏱️ [LATENCY] user→stt=",
                                 "📝 [TRANSCRIPT] ¿Qué hora es?",
                                 "🛠️ [TOOL] Calling get_time({})...",
                                 "💬 [AGENT] Son las diez en punto.",
                                 "📝 [TRANSCRIPT] Espera que piense",
                                 "⏳ [TURN] Incomplete thought detected, waiting...",
                                 "📝 [TRANSCRIPT] Cuéntame un chiste",
                                 "❌ [ERROR] ",
                                 "Shutting down (signal=terminated)...",
                             }));
  EXPECT_EQ(Count(lines, "🎤 [USER]"), 4) << "one speech start per utterance";
  EXPECT_EQ(Count(lines, "🛑"), 0);
  EXPECT_EQ(Count(lines, "⏱️ [LATENCY]"), 2) << "one line per answered turn";
  std::string err = lines[std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.rfind("❌", 0) == 0; }) -
                          lines.begin()];
  EXPECT_NE(err.find("model overloaded"), std::string::npos) << err;
  EXPECT_EQ(agent.Stdout().find("test-groq-key"), std::string::npos);
  EXPECT_EQ(agent.Stderr().find("test-groq-key"), std::string::npos);

  // The tool result went back to the model.
  bool sawResult = false;
  for (const auto& r : services->Http().Requests()) {
    sawResult = sawResult || std::regex_search(r.body, std::regex("The current time is [0-2][0-9]:[0-5][0-9]:[0-5][0-9]"));
  }
  EXPECT_TRUE(sawResult) << StandinLog();

  // The dumps: both files of each pair, valid, as long as the utterance give or take the lead-in.
  int pairs = 0;
  for (const auto& l : lines) {
    std::smatch m;
    if (!std::regex_match(l, m, std::regex("💾 Saved user audio: (\\S+) \\(raw\\), (\\S+) \\(processed\\)"))) continue;
    pairs++;
    for (std::string name : {m[1].str(), m[2].str()}) {
      SCOPED_TRACE(name);
      auto wav = agent::ReadWavFile(name);
      ASSERT_TRUE(wav.ok()) << wav.error().Message();
      EXPECT_EQ(wav->sampleRate, kRate);
      EXPECT_EQ(wav->channels, 1);
      EXPECT_GT(wav->samples.size(), Ms(500));
      EXPECT_LT(wav->samples.size(), Ms(5000));
      fs::remove(name);
    }
  }
  EXPECT_EQ(pairs, 4);

  // The greeting and the answers reached the speaker whole.
  auto played = Played();
  EXPECT_GT(played.size(), t.samples.size() / 2);
  for (const auto& text : services->Synthesized()) {
    SCOPED_TRACE(text);
    if (text == "Un momento.") continue;  // the filler may be cut short by the tool follow-up
    Placement p = Place(played, Speech(text, "es"));
    ASSERT_GT(p.windows, 10u);
    EXPECT_GE(p.found, p.windows * 9 / 10);
  }
}

// The user of the barge-in runs speaks with another voice than the agent's: one synthesizer speaking both
// sides makes waveforms so alike that the echo check takes the user's words for the agent's own.
const char* const kUserVoice = "en+f3";

TEST_F(AgentE2E, BargeInStopsTheAgentAndTheOldReplyNeverPlays) {
  const std::string greeting =
      "Hola, soy tu asistente de voz y hoy te voy a contar muchas cosas interesantes sobre el tiempo, la ciudad "
      "y los mejores sitios para comer";
  const std::string first = "Claro, te escucho con atención y te explico todo lo que necesites saber sobre esto";
  StartServices("tts_speed: 2\nanswer: ✓ " + greeting + "\ntranscript: Para un momento\nanswer: ✓ " + first +
                "\ntranscript: Otra pregunta\nanswer: ✓ Dime.\n");
  Timeline t;
  t.Silence(2500);
  size_t barge1 = t.Add(Speech("stop for a moment", kUserVoice));
  t.Silence(3500);
  size_t barge2 = t.Add(Speech("another question", kUserVoice));
  t.Silence(4000);
  auto env = Env();
  env["AGENT_AUDIO_INPUT"] = WriteInput(t);

  AgentProcess agent(dir, env);
  ASSERT_TRUE(agent.WaitForLine("💬 [AGENT] Dime.", 30s)) << agent.Stdout() << agent.Stderr() << StandinLog();
  ASSERT_TRUE(agent.WaitForLine("⏱️ [LATENCY]", 5s, 2)) << agent.Stdout();
  std::this_thread::sleep_for(1500ms);  // let "Dime." play
  Shutdown(agent, SIGINT, "interrupt");

  auto lines = agent.Lines();
  // The greeting runs under the stream's root context: it is still being synthesized when the user's words
  // are judged, so it is interrupted. The first answer's synthesis is cancelled at the speech start.
  EXPECT_TRUE(InOrder(lines, {"💬 [AGENT] Hola", "🎤 [USER]", "🛑 [INTERRUPTED] User started talking (gen: 1).",
                              "📝 [TRANSCRIPT] Para un momento", "💬 [AGENT] Claro", "🎤 [USER]",
                              "📝 [TRANSCRIPT] Otra pregunta", "💬 [AGENT] Dime."}));
  EXPECT_EQ(Count(lines, "🛑"), 1);

  auto played = Played();
  // The echo check takes the first moments of the user's speech over the agent for the agent's own voice
  // (the same synthesizer speaks both sides here), so the detector confirms later than the speech starts.
  const size_t confirm1 = DetectorConfirm(t.samples, played, barge1);
  const size_t confirm2 = DetectorConfirm(t.samples, played, barge2);
  std::cout << "[ measured ] detector confirmed the user " << ToMs(confirm1 - barge1) << " and "
            << ToMs(confirm2 - barge2) << " ms after their speech started\n";
  Placement g = Place(played, Speech(greeting, "es"));
  Placement a1 = Place(played, Speech(first, "es"));
  Placement a2 = Place(played, Speech("Dime.", "es"));
  ASSERT_GT(g.found, 10u) << "the greeting played before the barge-in";
  ASSERT_GT(a1.found, 10u) << "the first answer played before the second barge-in";
  std::cout << "[ measured ] greeting stopped " << ToMs(g.last) - ToMs(confirm1)
            << " ms after the detector confirmed the user; first answer stopped " << ToMs(a1.last) - ToMs(confirm2)
            << " ms after it\n";
  EXPECT_LE(g.last, confirm1 + Ms(150)) << "greeting audio after the barge-in";
  EXPECT_LE(a1.last, confirm2 + Ms(150)) << "stale audio of the first answer after the user's next turn";
  EXPECT_LT(g.found, g.windows / 2) << "the rest of the greeting never plays";
  EXPECT_GT(a1.first, confirm1) << "the answer follows the barge-in";
  EXPECT_GE(a2.found, a2.windows * 9 / 10) << "the new utterance is answered";
  EXPECT_GT(a2.first, confirm2);
}

TEST_F(AgentE2E, NoiseDuringAReplyResumesIt) {
  const std::string greeting = "Hola, hoy hace un día muy bonito para pasear por el parque con los amigos";
  StartServices("tts_speed: 1\nanswer: ✓ " + greeting + "\ntranscript: mhm\n");
  Timeline t;
  t.Silence(2000);
  t.Noise(300, 0.3);
  t.Silence(8000);
  auto env = Env();
  env["AGENT_AUDIO_INPUT"] = WriteInput(t);

  AgentProcess agent(dir, env);
  ASSERT_TRUE(agent.WaitForLine("▶️ [RESUMED] Noise detected, continuing...", 20s)) << agent.Stdout() << StandinLog();
  auto speech = Speech(greeting, "es");
  // Wait until the whole greeting had time to play after the pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(ToMs(speech.size()))));
  Shutdown(agent, SIGTERM, "terminated");

  auto lines = agent.Lines();
  EXPECT_TRUE(InOrder(lines, {"💬 [AGENT] Hola", "🎤 [USER]", "⌛ [STT] Processing...",
                              "▶️ [RESUMED] Noise detected, continuing..."}));
  EXPECT_EQ(Count(lines, "🛑"), 0);
  EXPECT_EQ(Count(lines, "📝"), 0);
  Placement g = Place(Played(), speech);
  EXPECT_GE(g.found, g.windows * 9 / 10) << "the queued reply resumed and played to its end";
}

// A model that writes at a few tokens a second: the agent starts speaking the first sentence while the
// model is still writing the second, and the console announces the whole answer once it is written.
TEST_F(AgentE2E, FirstSentenceIsSpokenWhileTheModelStillWrites) {
  const std::string first = "Hola, buenos días.";
  const std::string second = "Hoy hace un día muy bonito para pasear por el parque.";
  StartServices("llm_delay_ms: 100\nllm_tokens_per_s: 10\nllm_token_chars: 4\nanswer: ✓ " + first + " " + second +
                "\n");
  auto env = Env();
  env["AGENT_LANGUAGE"] = "es";
  AgentProcess agent(dir, env);
  ASSERT_TRUE(agent.WaitForLine("💬 [AGENT] " + first + " " + second, 20s)) << agent.Stdout() << StandinLog();
  ASSERT_TRUE(agent.WaitForLine("🔊 [TTS] Speaking...", 1s)) << agent.Stdout();
  // The stand-in logs a synthesis when it has sent all of its audio.
  EXPECT_TRUE(WaitForStandinLog("tts \"" + second + "\"", 15s)) << StandinLog();
  Shutdown(agent, SIGTERM, "terminated");

  // The speech began before the answer was complete, and each sentence was synthesized on its own, the
  // first while the model's stream (some 2 s at this pace) was still going.
  EXPECT_TRUE(InOrder(agent.Lines(), {"🧠 [LLM] Thinking...", "🔊 [TTS] Speaking...", "💬 [AGENT] " + first}))
      << agent.Stdout();
  const std::string log = StandinLog();
  const size_t firstTTS = log.find("tts \"" + first + "\"");
  EXPECT_NE(firstTTS, std::string::npos) << log;
  EXPECT_NE(log.find("tts \"" + second + "\""), std::string::npos) << log;
}

// Live transcription: the utterance streams to the service while it is spoken and the final text comes
// back from the service's flush; the agent answers it as on the batch path.
TEST_F(AgentE2E, LiveTranscriptionWhileTheUserSpeaks) {
  StartServices("transcript: how are you today\nanswer: ✓ Very well, thank you.\n");
  Timeline t;
  t.Silence(1000);
  t.Add(Speech("how are you today"));
  t.Silence(4000);
  auto env = Env();
  env["AGENT_AUDIO_INPUT"] = WriteInput(t);
  env["FIRST_SPEAKER"] = "user";
  env["STT_PROVIDER"] = "deepgram";
  env["AGENT_STT_STREAMING"] = "1";
  env["DEEPGRAM_API_KEY"] = "test-deepgram-key";
  env["AGENT_DEEPGRAM_LIVE_URL"] = services->WsURL();
  AgentProcess agent(dir, env);
  ASSERT_TRUE(agent.WaitForLine("💬 [AGENT] Very well, thank you.", 20s)) << agent.Stdout() << agent.Stderr();
  Shutdown(agent, SIGTERM, "terminated");
  EXPECT_TRUE(InOrder(agent.Lines(), {"Configured: STT=deepgram", "🎤 [USER] Speaking...", "📝 [TRANSCRIPT] how are you today",
                                      "🧠 [LLM] Thinking...", "💬 [AGENT] Very well, thank you."}))
      << agent.Stdout();
  EXPECT_EQ(StandinLog().find("/audio/transcriptions"), std::string::npos) << "no upload after the utterance";
}

// With the stand-ins as slow as real services, preemptive answers (started at the pause that ends the
// question, during the hang-over and the hold) reach the speaker sooner than answers started after the
// confirmation: the same question, once with the setting off and once on.
TEST_F(AgentE2E, PreemptiveAnswersReachTheSpeakerSooner) {
  const std::string answer = "It is ten in the morning here, and the sun is out. Anything else?";
  double gapMs[2] = {0, 0};
  for (const int on : {0, 1}) {
    SCOPED_TRACE(on ? "preemptive" : "after the confirmation");
    if (services) services->Stop();
    StartServices("timing: realistic\ntranscript: what time is it\nanswer: ✓ " + answer + "\n");
    Question q = AskTheTime(1000, 5000);
    q.env["AGENT_PREEMPTIVE"] = on ? "1" : "0";
    fs::remove(dir + "/speaker.wav");
    AgentProcess agent(dir, q.env);
    ASSERT_TRUE(agent.WaitForLine("💬 [AGENT] " + answer, 20s)) << agent.Stdout() << StandinLog();
    ASSERT_TRUE(WaitForStandinLog("tts \"Anything else?\"", 15s)) << StandinLog();
    // The synthesis runs ahead of real time: the answer's first audio is played a while later, and the
    // latency line follows the playback's report.
    ASSERT_TRUE(agent.WaitForLine("⏱️ [LATENCY]", 20s)) << agent.Stdout();
    Shutdown(agent, SIGTERM, "terminated");
    EXPECT_EQ(Count(agent.Lines(), "📝 [TRANSCRIPT]"), 1) << agent.Stdout();
    const auto gap = FirstAudioAfter(q.spokenEnd);
    ASSERT_TRUE(gap) << "nothing played";
    gapMs[on] = *gap;
  }
  std::cout << "[ measured ] question's end to the answer's first audio, realistic timing: " << gapMs[0]
            << " ms after the confirmation, " << gapMs[1] << " ms preemptive\n";
  RecordProperty("gap_after_confirmation_ms", static_cast<int>(gapMs[0]));
  RecordProperty("gap_preemptive_ms", static_cast<int>(gapMs[1]));
  EXPECT_LT(gapMs[1], gapMs[0]);
}

// A laptop in a small room: the speaker heard at 0.6 of its level 30 ms later, with reverberation, a little
// loudspeaker distortion and background noise. Nobody talks, so the echo canceller and the echo check must
// keep the agent from ever hearing itself.
TEST_F(AgentE2E, EchoInALaptopRoomIsNeverTakenForTheUser) {
  const std::string greeting =
      "Hola, soy tu asistente de voz. Hoy te voy a contar muchas cosas interesantes sobre el tiempo, la ciudad, "
      "los museos y los mejores sitios para comer y cenar con tus amigos";
  StartServices("tts_speed: 2\nanswer: ✓ " + greeting + "\ntranscript: sí, claro\nanswer: ✓ Vale.\n");
  auto env = Env();  // no input file: the microphone hears only the room
  // The greeting's recording as one synthesis is the reference for what played: spoken whole.
  env["AGENT_SPEAK_WHILE_WRITING"] = "0";
  env["AGENT_AUDIO_ECHO_GAIN"] = "0.6";
  env["AGENT_AUDIO_ECHO_DELAY_MS"] = "30";
  AgentProcess agent(dir, env);
  auto speech = Speech(greeting, "es");
  ASSERT_TRUE(agent.WaitForLine("🔊 [TTS] Speaking...", 15s)) << agent.Stdout() << StandinLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(ToMs(speech.size())) + 1500));
  Shutdown(agent, SIGTERM, "terminated");

  auto lines = agent.Lines();
  int starts = Count(lines, "🎤 [USER]"), interruptions = Count(lines, "🛑");
  Placement g = Place(Played(), speech);
  double speechSeconds = ToMs(g.found * kPeriod) / 1000;
  std::cout << "[ measured ] echo gain 0.6, delay 30 ms, RT60 300 ms: " << starts << " false speech starts and "
            << interruptions << " false interruptions over " << speechSeconds << " s of agent speech\n";
  RecordProperty("false_speech_starts", starts);
  RecordProperty("false_interruptions", interruptions);
  EXPECT_EQ(starts, 0) << agent.Stdout();
  EXPECT_EQ(interruptions, 0);
  EXPECT_GE(g.found, g.windows * 9 / 10) << "the greeting played to its end";
  const std::string out = agent.Stdout();
  EXPECT_TRUE(std::regex_search(out, std::regex("\nEcho cancellation: [a-z]+ \\(initial delay 30 ms\\)\n"))) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\nEcho cancellation \\([a-z]+\\): ERLE [0-9.]+ dB, echo delay [0-9]+ ms")))
      << out;
}

// The same laptop room with a user who talks over the agent: the canceller must keep the user's voice while
// it removes the agent's, so the barge-in stops the agent and is answered, and the answer's own echo is not
// taken for a new utterance.
TEST_F(AgentE2E, BargeInOverALaptopRoomsEchoStopsTheAgentAndIsAnswered) {
  const std::string greeting =
      "Hola, soy tu asistente de voz y hoy te voy a contar muchas cosas interesantes sobre el tiempo, la ciudad "
      "y los mejores sitios para comer";
  const std::string answer = "Claro, te escucho con atención y te explico todo lo que necesites saber sobre esto";
  StartServices("tts_speed: 2\nanswer: ✓ " + greeting + "\ntranscript: Para un momento\nanswer: ✓ " + answer +
                "\ntranscript: sí, claro\nanswer: ✓ Vale.\n");
  Timeline t;
  t.Silence(3000);
  const size_t barge = t.Add(Speech("stop for a moment", kUserVoice));
  const auto answerSpeech = Speech(answer, "es");
  t.Silence(static_cast<int>(ToMs(answerSpeech.size())) + 3000);
  auto env = Env();
  env["AGENT_AUDIO_INPUT"] = WriteInput(t);
  env["AGENT_AUDIO_ECHO_GAIN"] = "0.6";
  env["AGENT_AUDIO_ECHO_DELAY_MS"] = "30";

  AgentProcess agent(dir, env);
  ASSERT_TRUE(agent.WaitForLine("💬 [AGENT] Claro", 30s)) << agent.Stdout() << agent.Stderr() << StandinLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(ToMs(answerSpeech.size())) + 2500));
  Shutdown(agent, SIGINT, "interrupt");

  auto lines = agent.Lines();
  EXPECT_TRUE(InOrder(lines, {"💬 [AGENT] Hola", "🎤 [USER]", "🛑 [INTERRUPTED] User started talking (gen: 1).",
                              "📝 [TRANSCRIPT] Para un momento", "💬 [AGENT] Claro"}));
  EXPECT_EQ(Count(lines, "🎤 [USER]"), 1) << "neither split nor followed by the answer's echo\n" << agent.Stdout();
  EXPECT_EQ(Count(lines, "🛑"), 1);

  auto played = Played();
  Placement g = Place(played, Speech(greeting, "es"));
  Placement a = Place(played, answerSpeech);
  ASSERT_GT(g.found, 10u) << "the greeting played before the barge-in";
  const double stopMs = ToMs(g.last) - ToMs(barge);
  std::cout << "[ measured ] the greeting stopped " << stopMs << " ms after the user started talking over it\n";
  RecordProperty("barge_in_stop_ms", static_cast<int>(stopMs));
  // Four loud periods to confirm, the worker and the playback path: well under a second on a loaded machine.
  EXPECT_LT(stopMs, 1000);
  EXPECT_GE(a.found, a.windows * 9 / 10) << "the answer played to its end";
}

TEST_F(AgentE2E, MissingKeysEndStartUpWithTheirMessage) {
  struct Row {
    AgentProcess::Env env;
    const char* message;
  };
  const Row rows[] = {
      {{}, "Error: TEMBRIX_API_KEY must be set."},
      {{{"TEMBRIX_API_KEY", "t"}}, "Error: GROQ_API_KEY must be set for groq STT"},
      {{{"TEMBRIX_API_KEY", "t"}, {"STT_PROVIDER", "deepgram"}, {"DEEPGRAM_API_KEY", "d"}, {"LLM_PROVIDER", "anthropic"}},
       "Error: ANTHROPIC_API_KEY must be set for anthropic LLM"},
      {{{"TEMBRIX_API_KEY", "t"}, {"GROQ_API_KEY", "g"}, {"AGENT_GROQ_URL", "https://api.groq.com/openai/v1"}},
       "Error: AGENT_GROQ_URL must be scheme://host[:port] with no path"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    auto env = row.env;
    env["PATH"] = "/usr/bin:/bin";
    AgentProcess agent(dir, env);
    EXPECT_EQ(agent.Wait(10s), 1);
    std::string err = agent.Stderr();
    const std::string stamp = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
    EXPECT_TRUE(std::regex_search(err, std::regex("^" + stamp + "Note: No \\.env file found, using system environment "
                                                  "variables\n" + stamp)))
        << err;
    EXPECT_NE(err.find(row.message), std::string::npos) << err;
    EXPECT_EQ(agent.Stdout(), "") << "nothing starts before the keys are checked";
  }
}

TEST_F(AgentE2E, DotEnvFillsOnlyWhatTheEnvironmentLacks) {
  {
    std::ofstream(dir + "/.env") << "# keys\nTEMBRIX_API_KEY=from-file\nexport GROQ_API_KEY = 'g'\n"
                                    "STT_PROVIDER=openai\nLLM_PROVIDER=\"anthropic\"\n";
  }
  AgentProcess::Env env = {{"PATH", "/usr/bin:/bin"}, {"STT_PROVIDER", "groq"}};
  AgentProcess agent(dir, env);
  EXPECT_EQ(agent.Wait(10s), 1);
  std::string err = agent.Stderr();
  EXPECT_EQ(err.find("Note:"), std::string::npos) << err;
  // STT stays groq (the environment wins, and its key came from the file); the model is anthropic.
  EXPECT_NE(err.find("Error: ANTHROPIC_API_KEY must be set for anthropic LLM"), std::string::npos) << err;

  std::ofstream(dir + "/.env") << "TEMBRIX_API_KEY=from-file\nthis line is not an assignment\n";
  AgentProcess malformed(dir, env);
  EXPECT_EQ(malformed.Wait(10s), 1);
  err = malformed.Stderr();
  // Says what is wrong and where, instead of claiming there is no file.
  EXPECT_NE(err.find("Warning: .env not used (.env: malformed .env line 2), using system environment variables"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Error: TEMBRIX_API_KEY must be set."), std::string::npos) << "nothing of a malformed file applies";
}

TEST_F(AgentE2E, BadAudioInputEndsStartUpAfterTheStartupLines) {
  StartServices("answer: ✓ Hola\n");
  { std::ofstream(dir + "/mic.wav") << "not a wav file at all, just text"; }
  auto env = Env();
  env["AGENT_AUDIO_INPUT"] = dir + "/mic.wav";
  AgentProcess agent(dir, env);
  EXPECT_EQ(agent.Wait(10s), 1);
  EXPECT_NE(agent.Stderr().find("AGENT_AUDIO_INPUT: "), std::string::npos) << agent.Stderr();
  EXPECT_NE(agent.Stdout().find("Press Ctrl+C to exit\n"), std::string::npos);
}

// A machine whose sound card cannot be opened: the sound libraries' own chatter stays off the screen and
// the agent says in one line what to do instead.
TEST_F(AgentE2E, NoSoundDeviceSaysWhatToDo) {
  { std::ofstream(dir + "/.asoundrc") << "pcm.!default { type hw card 99 }\n"; }
  auto env = Env();
  env.erase("AGENT_AUDIO_OUTPUT");
  AgentProcess agent(dir, env);
  EXPECT_EQ(agent.Wait(10s), 1) << agent.Stderr();
  const std::string err = agent.Stderr();
  EXPECT_NE(err.find("No sound device could be opened. Without one, set AGENT_AUDIO_INPUT and AGENT_AUDIO_OUTPUT"),
            std::string::npos)
      << err;
  for (const char* chatter : {"ALSA lib", "Cannot connect to server", "jack server"}) {
    EXPECT_EQ(err.find(chatter), std::string::npos) << chatter << " in:\n" << err;
  }
}

TEST_F(AgentE2E, PortAudioOnANullDeviceStartsAndShutsDownOnSigint) {
  StartServices("answer: ✓ Hola\n");
  { std::ofstream(dir + "/.asoundrc") << "pcm.!default { type null }\n"; }
  auto env = Env();
  env.erase("AGENT_AUDIO_OUTPUT");
  AgentProcess agent(dir, env);
  ASSERT_TRUE(agent.WaitForLine("Press Ctrl+C to exit", 10s)) << agent.Stderr();
  // The device runs: the greeting is produced and synthesized while the null device plays.
  EXPECT_TRUE(agent.WaitForLine("🔊 [TTS] Speaking...", 15s)) << agent.Stdout() << agent.Stderr();
  EXPECT_EQ(agent.Stderr().find("portaudio:"), std::string::npos) << agent.Stderr();
  Shutdown(agent, SIGINT, "interrupt");
}

// Services that charge each new connection 150 ms (DNS, TCP and TLS to a distant host): with warm
// connections the first turn's requests go out on the connection opened at start-up, without them the
// turn opens its own. The two gaps of one run are printed for the record; the assertion is on where the
// requests went, since one handshake's worth is within a loaded machine's noise.
TEST_F(AgentE2E, WarmConnectionsSpareTheFirstTurnItsHandshake) {
  const std::string answer = "It is ten in the morning.";
  double gapMs[2] = {0, 0};
  for (const int warm : {0, 1}) {
    SCOPED_TRACE(warm ? "warm connections" : "connections made by the turn");
    if (services) services->Stop();
    StartServices("timing: realistic\nhandshake_ms: 150\ntranscript: what time is it\nanswer: ✓ " + answer + "\n");
    Question q = AskTheTime(1500, 4000);
    if (!warm) q.env["AGENT_WARM_CONNECTIONS"] = "0";  // on by default
    fs::remove(dir + "/speaker.wav");
    AgentProcess agent(dir, q.env);
    ASSERT_TRUE(agent.WaitForLine("💬 [AGENT] " + answer, 20s)) << agent.Stdout() << StandinLog();
    ASSERT_TRUE(agent.WaitForLine("⏱️ [LATENCY]", 20s)) << agent.Stdout();
    Shutdown(agent, SIGTERM, "terminated");

    std::vector<std::string> seen;  // "<method> <path> #<connection>"
    for (const auto& r : services->Http().Requests()) {
      seen.push_back(r.method + " " + r.path + " #" + std::to_string(r.connection));
    }
    const std::vector<std::string> want =
        warm ? std::vector<std::string>{"GET /openai/v1/models #1", "POST /openai/v1/audio/transcriptions #1",
                                        "POST /openai/v1/chat/completions #1"}
             : std::vector<std::string>{"POST /openai/v1/audio/transcriptions #1",
                                        "POST /openai/v1/chat/completions #1"};
    EXPECT_EQ(seen, want) << StandinLog();

    const auto gap = FirstAudioAfter(q.spokenEnd);
    ASSERT_TRUE(gap) << "nothing played";
    gapMs[warm] = *gap;
  }
  std::cout << "[ measured ] question's end to the answer's first audio, realistic timing and 150 ms handshakes: "
            << gapMs[0] << " ms connecting in the turn, " << gapMs[1] << " ms on warm connections\n";
  RecordProperty("gap_cold_ms", static_cast<int>(gapMs[0]));
  RecordProperty("gap_warm_ms", static_cast<int>(gapMs[1]));
}

// A key the model service refuses shows at start-up, in the warm-up's line, before a turn meets it.
TEST_F(AgentE2E, AKeyTheServiceRefusesShowsAtStartUp) {
  StartServices("answer: ✓ Hola\n");
  Timeline t;
  t.Silence(3000);
  auto env = Env();
  env["GROQ_API_KEY"] = "test groq key";  // not one token: refused
  env["AGENT_AUDIO_INPUT"] = WriteInput(t);
  env["FIRST_SPEAKER"] = "user";
  AgentProcess agent(dir, env);
  const std::string line = "[DEBUG] connection warm-up for " + services->HttpURL();
  ASSERT_TRUE(agent.WaitForLine(line, 10s)) << agent.Stdout();
  Shutdown(agent, SIGTERM, "terminated");
  for (const auto& l : agent.Lines()) {
    if (l.rfind(line, 0) == 0) {
      EXPECT_NE(l.find(": HTTP 401"), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace e2e
