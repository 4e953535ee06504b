#include "pkg/app/agent_settings.h"

#include <gtest/gtest.h>

#include <map>

namespace agent_test {
namespace {

using Env = std::map<std::string, std::string>;

platform::Result<agent::AgentSettings> read(const Env& env) {
  return agent::ReadSettings([&](const std::string& name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
}

TEST(AgentSettings, MissingKeysStopWithTheMessageOfTheFirstFailingStep) {
  struct Row {
    Env env;
    const char* want;
  };
  const Row rows[] = {
      {{}, "Error: TEMBRIX_API_KEY must be set."},
      {{{"GROQ_API_KEY", "g"}}, "Error: TEMBRIX_API_KEY must be set."},
      {{{"TEMBRIX_API_KEY", "t"}}, "Error: GROQ_API_KEY must be set for groq STT"},
      {{{"TEMBRIX_API_KEY", "t"}, {"STT_PROVIDER", "openai"}}, "Error: OPENAI_API_KEY must be set for openai STT"},
      {{{"TEMBRIX_API_KEY", "t"}, {"STT_PROVIDER", "deepgram"}}, "Error: DEEPGRAM_API_KEY must be set for deepgram STT"},
      {{{"TEMBRIX_API_KEY", "t"}, {"STT_PROVIDER", "assemblyai"}},
       "Error: ASSEMBLYAI_API_KEY must be set for assemblyai STT"},
      {{{"TEMBRIX_API_KEY", "t"}, {"STT_PROVIDER", "deepgram"}, {"DEEPGRAM_API_KEY", "d"}},
       "Error: GROQ_API_KEY must be set for groq LLM"},
      {{{"TEMBRIX_API_KEY", "t"}, {"GROQ_API_KEY", "g"}, {"LLM_PROVIDER", "google"}},
       "Error: GOOGLE_API_KEY must be set for google LLM"},
      {{{"TEMBRIX_API_KEY", "t"}, {"GROQ_API_KEY", "g"}, {"LLM_PROVIDER", "openai"}},
       "Error: OPENAI_API_KEY must be set for openai LLM"},
      {{{"TEMBRIX_API_KEY", "t"}, {"GROQ_API_KEY", "g"}, {"LLM_PROVIDER", "anthropic"}},
       "Error: ANTHROPIC_API_KEY must be set for anthropic LLM"},
      // Provider names are compared exactly: these choose Groq, which needs its key.
      {{{"TEMBRIX_API_KEY", "t"}, {"OPENAI_API_KEY", "o"}, {"STT_PROVIDER", "OpenAI"}},
       "Error: GROQ_API_KEY must be set for groq STT"},
      {{{"TEMBRIX_API_KEY", "t"}, {"OPENAI_API_KEY", "o"}, {"STT_PROVIDER", "openai"}, {"LLM_PROVIDER", "openai "}},
       "Error: GROQ_API_KEY must be set for groq LLM"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.env));
    auto s = read(row.env);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), row.want);
  }
}

// Only the chosen voice's key is required, checked first; the offline voice needs none, and the start-up
// line names the voice.
TEST(AgentSettings, VoiceChoiceAndItsKey) {
  struct Row {
    Env env;
    const char* want;  // the error, or with a leading '=' the TTS name on the start-up line
  };
  const Env groq = {{"GROQ_API_KEY", "g"}};
  auto with = [&](Env more) {
    more.insert(groq.begin(), groq.end());
    return more;
  };
  const Row rows[] = {
      {with({{"TTS_PROVIDER", "espeak"}}), "=espeak"},
      {with({{"TTS_PROVIDER", "openai"}}), "Error: OPENAI_API_KEY must be set for openai TTS"},
      {with({{"TTS_PROVIDER", "openai"}, {"OPENAI_API_KEY", "o"}}), "=OpenAI"},
      {with({{"TTS_PROVIDER", "tembrix"}}), "Error: TEMBRIX_API_KEY must be set."},
      {with({{"TTS_PROVIDER", "tembrix"}, {"TEMBRIX_API_KEY", "t"}}), "=Tembrix"},
      {with({{"TTS_PROVIDER", "deepgram"}}), "Error: DEEPGRAM_API_KEY must be set for deepgram TTS"},
      {with({{"TTS_PROVIDER", "deepgram"}, {"DEEPGRAM_API_KEY", "d"}}), "=Deepgram"},
      {with({{"TTS_PROVIDER", "cartesia"}}), "Error: CARTESIA_API_KEY must be set for cartesia TTS"},
      {with({{"TTS_PROVIDER", "cartesia"}, {"CARTESIA_API_KEY", "c"}}), "=Cartesia"},
      {with({{"TTS_PROVIDER", "Espeak"}}),
       "Error: TTS_PROVIDER must be tembrix, openai, deepgram, cartesia or espeak, got \"Espeak\""},
      // The voice's key comes before the transcription's and the model's.
      {{{"TTS_PROVIDER", "openai"}, {"STT_PROVIDER", "deepgram"}}, "Error: OPENAI_API_KEY must be set for openai TTS"},
      {{{"TTS_PROVIDER", "espeak"}}, "Error: GROQ_API_KEY must be set for groq STT"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.env));
    auto s = read(row.env);
    if (row.want[0] != '=') {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), row.want);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(agent::StartupLines(*s).substr(0, agent::StartupLines(*s).find('\n')),
              std::string("Configured: STT=groq | LLM=groq | TTS=") + (row.want + 1));
  }
  auto s = read(with({{"TTS_PROVIDER", "openai"}, {"OPENAI_API_KEY", "o"}, {"AGENT_TTS_VOICE", "nova"}}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->ttsVoice, "nova");
}

TEST(AgentSettings, ChoicesLanguageAndFirstSpeaker) {
  auto s = read({{"TEMBRIX_API_KEY", "t"}, {"GROQ_API_KEY", "g"}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->sttProvider, "groq");
  EXPECT_EQ(s->llmProvider, "groq");
  EXPECT_EQ(agent::TranscriptionModel(*s, "groq"), "whisper-large-v3-turbo");
  EXPECT_EQ(s->config.Language.str(), "es");
  EXPECT_EQ(s->config.FirstSpeaker.str(), "bot");
  EXPECT_EQ(s->config.SampleRate, 44100);
  EXPECT_EQ(agent::StartupLines(*s),
            "Configured: STT=groq | LLM=groq | TTS=Tembrix\n"
            "Models: STT=whisper-large-v3-turbo | LLM=openai/gpt-oss-120b\n"
            "VAD Threshold: 0.007 | Sample Rate: 44100Hz | Language: es\n"
            "Voice Agent Started! Listening to microphone...\n"
            "Press Ctrl+C to exit\n");

  s = read({{"TEMBRIX_API_KEY", "t"}, {"GROQ_API_KEY", "g"}, {"STT_PROVIDER", "whisper"}, {"AGENT_LANGUAGE", "fr"},
            {"FIRST_SPEAKER", "BOT"}, {"GROQ_STT_MODEL", "distil"}});
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(agent::StartupLines(*s).substr(0, 46), "Configured: STT=whisper | LLM=groq | TTS=Tembr");
  EXPECT_EQ(agent::TranscriptionModel(*s, "groq"), "distil");
  EXPECT_EQ(s->config.Language.str(), "fr");
  EXPECT_EQ(s->config.FirstSpeaker.str(), "bot");

  s = read({{"TEMBRIX_API_KEY", "t"}, {"STT_PROVIDER", "deepgram"}, {"DEEPGRAM_API_KEY", "d"},
            {"LLM_PROVIDER", "anthropic"}, {"ANTHROPIC_API_KEY", "a"}, {"FIRST_SPEAKER", "user"}});
  ASSERT_TRUE(s.ok()) << "neither Groq nor OpenAI keys are needed";
  EXPECT_EQ(s->config.FirstSpeaker.str(), "user");
  EXPECT_EQ(s->sttModel, "");
}

// Every service's model has a current default and can be set; the start-up's second line names the models
// in use. A model name goes into request paths and queries, so only model-name characters are taken.
TEST(AgentSettings, ModelsDefaultsSettingsAndTheStartupLine) {
  struct Row {
    Env env;
    const char* want;  // the "Models:" line, or the error
  };
  const Env keys = {{"TEMBRIX_API_KEY", "t"}, {"GROQ_API_KEY", "g"},     {"OPENAI_API_KEY", "o"},
                    {"DEEPGRAM_API_KEY", "d"}, {"ANTHROPIC_API_KEY", "a"}, {"GOOGLE_API_KEY", "k"},
                    {"ASSEMBLYAI_API_KEY", "y"}, {"CARTESIA_API_KEY", "c"}};
  auto with = [&](Env more) {
    more.insert(keys.begin(), keys.end());
    return more;
  };
  const Row rows[] = {
      {with({}), "Models: STT=whisper-large-v3-turbo | LLM=openai/gpt-oss-120b"},
      {with({{"STT_PROVIDER", "openai"}, {"LLM_PROVIDER", "openai"}, {"TTS_PROVIDER", "openai"}}),
       "Models: STT=gpt-transcribe | LLM=gpt-6-luna | TTS=gpt-4o-mini-tts"},
      {with({{"STT_PROVIDER", "deepgram"}, {"LLM_PROVIDER", "anthropic"}, {"TTS_PROVIDER", "deepgram"}}),
       "Models: STT=nova-3 | LLM=claude-haiku-4-5 | TTS=aura-2-celeste-es"},
      {with({{"STT_PROVIDER", "assemblyai"}, {"LLM_PROVIDER", "google"}, {"TTS_PROVIDER", "cartesia"}}),
       "Models: STT=universal-3-pro, universal-2 | LLM=gemini-3.5-flash | TTS=sonic-3.5"},
      {with({{"STT_PROVIDER", "assemblyai"}, {"AGENT_STT_STREAMING", "1"}, {"AGENT_LANGUAGE", "en"},
             {"TTS_PROVIDER", "deepgram"}}),
       "Models: STT=universal-streaming-english | LLM=openai/gpt-oss-120b | TTS=aura-2-thalia-en"},
      {with({{"STT_PROVIDER", "assemblyai"}, {"AGENT_STT_STREAMING", "1"}}),
       "Models: STT=universal-streaming-multilingual | LLM=openai/gpt-oss-120b"},
      // The chosen services' settings; AGENT_STT_MODEL wins over its older Groq-only name.
      {with({{"AGENT_STT_MODEL", "whisper-large-v3"}, {"GROQ_STT_MODEL", "distil"},
             {"AGENT_LLM_MODEL", "qwen/qwen3.6-27b"}}),
       "Models: STT=whisper-large-v3 | LLM=qwen/qwen3.6-27b"},
      {with({{"STT_PROVIDER", "deepgram"}, {"GROQ_STT_MODEL", "distil"}}),
       "Models: STT=nova-3 | LLM=openai/gpt-oss-120b"},
      {with({{"STT_PROVIDER", "deepgram"}, {"AGENT_STT_MODEL", "nova-2"}, {"LLM_PROVIDER", "google"},
             {"AGENT_LLM_MODEL", "gemini-3.8-flash"}, {"TTS_PROVIDER", "cartesia"}, {"AGENT_TTS_MODEL", "sonic-3"}}),
       "Models: STT=nova-2 | LLM=gemini-3.8-flash | TTS=sonic-3"},
      // Deepgram's voices are its models: either setting names one, the model setting first.
      {with({{"TTS_PROVIDER", "deepgram"}, {"AGENT_TTS_VOICE", "aura-2-nestor-es"}}),
       "Models: STT=whisper-large-v3-turbo | LLM=openai/gpt-oss-120b | TTS=aura-2-nestor-es"},
      {with({{"TTS_PROVIDER", "deepgram"}, {"AGENT_TTS_VOICE", "aura-2-nestor-es"},
             {"AGENT_TTS_MODEL", "aura-2-estrella-es"}}),
       "Models: STT=whisper-large-v3-turbo | LLM=openai/gpt-oss-120b | TTS=aura-2-estrella-es"},
      {with({{"AGENT_LLM_MODEL", "gpt 6"}}),
       "Error: AGENT_LLM_MODEL must be a model name (letters, digits and . _ - / :), got \"gpt 6\""},
      {with({{"STT_PROVIDER", "deepgram"}, {"AGENT_STT_MODEL", "nova-3&callback=x"}}),
       "Error: AGENT_STT_MODEL must be a model name (letters, digits and . _ - / :), got \"nova-3&callback=x\""},
      {with({{"GROQ_STT_MODEL", "w\nX-Injected: 1"}}),
       "Error: GROQ_STT_MODEL must be a model name (letters, digits and . _ - / :), got \"w\\nX-Injected: 1\""},
      {with({{"AGENT_TTS_MODEL", "sonic-3"}}),
       "Error: AGENT_TTS_MODEL is set but TTS_PROVIDER tembrix has no models to choose from"},
      {with({{"TTS_PROVIDER", "espeak"}, {"AGENT_TTS_MODEL", "x"}}),
       "Error: AGENT_TTS_MODEL is set but TTS_PROVIDER espeak has no models to choose from"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.env));
    auto s = read(row.env);
    if (std::string(row.want).rfind("Error:", 0) == 0) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), row.want);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    const std::string lines = agent::StartupLines(*s);
    const size_t second = lines.find('\n') + 1;
    EXPECT_EQ(lines.substr(second, lines.find('\n', second) - second), row.want);
  }
}

// Checking the services needs no key at all, but refuses what the agent refuses.
TEST(AgentSettings, ReadWithoutKeysForTheServiceCheck) {
  auto s = agent::ReadSettingsWithoutKeys([](const std::string&) { return std::string(); });
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(agent::TranscriptionService(*s), "groq");
  EXPECT_EQ(agent::ModelService(*s), "groq");
  s = agent::ReadSettingsWithoutKeys(
      [](const std::string& name) { return name == "AGENT_OPENAI_URL" ? std::string("ftp://x") : std::string(); });
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().Message().find("AGENT_OPENAI_URL"), std::string::npos);
}

TEST(AgentSettings, ServiceURLsAreSchemeHostAndPortOnly) {
  struct Row {
    const char* variable;
    const char* value;
    const char* want;  // null: rejected
  };
  const Row rows[] = {
      {"AGENT_GROQ_URL", "http://127.0.0.1:18080", "http://127.0.0.1:18080"},
      {"AGENT_OPENAI_URL", "https://api.example.com/", "https://api.example.com"},
      {"AGENT_TEMBRIX_URL", "ws://127.0.0.1:9000", "ws://127.0.0.1:9000"},
      {"AGENT_DEEPGRAM_TTS_URL", "wss://speech.example.com", "wss://speech.example.com"},
      {"AGENT_DEEPGRAM_TTS_URL", "https://speech.example.com", nullptr},
      {"AGENT_GROQ_URL", "https://api.groq.com/openai/v1", nullptr},
      {"AGENT_GROQ_URL", "127.0.0.1:18080", nullptr},
      {"AGENT_GROQ_URL", "ftp://127.0.0.1", nullptr},
      {"AGENT_GROQ_URL", "http://127.0.0.1:99999", nullptr},
      {"AGENT_GROQ_URL", "http://user:pw@127.0.0.1", nullptr},
      {"AGENT_TEMBRIX_URL", "https://127.0.0.1:9000", nullptr},
      {"AGENT_GEMINI_URL", "http://127.0.0.1:1?x=1", nullptr},
      {"AGENT_GROQ_URL", "http://[::1]:8080", "http://[::1]:8080"},
      {"AGENT_GROQ_URL", "http://[::1]", "http://[::1]"},
      {"AGENT_GROQ_URL", "http://[::1]:99999", nullptr},
      {"AGENT_GROQ_URL", "http://[::1]x", nullptr},
      {"AGENT_GROQ_URL", "http://[]:80", nullptr},
      {"AGENT_GROQ_URL", "http://127.0.0.1\r\nX-Injected: 1", nullptr},
      {"AGENT_TEMBRIX_URL", "ws://127.0.0.1:9000\n", nullptr},
      {"AGENT_GROQ_URL", "http://127.0.0.1 x", nullptr},
      {"AGENT_GROQ_URL", "http://\x1b]0;title\x07", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.variable) + "=" + row.value);
    auto s = read({{"TEMBRIX_API_KEY", "t"}, {"GROQ_API_KEY", "g"}, {row.variable, row.value}});
    if (row.want == nullptr) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message().rfind(std::string("Error: ") + row.variable + " must be", 0), 0u)
          << s.error().Message();
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    std::string got = std::string(row.variable) == "AGENT_TEMBRIX_URL"        ? s->urls.tembrix
                      : std::string(row.variable) == "AGENT_DEEPGRAM_TTS_URL" ? s->urls.deepgramTTS
                      : std::string(row.variable) == "AGENT_GROQ_URL"         ? s->urls.groq
                                                                              : s->urls.openai;
    EXPECT_EQ(got, row.want);
  }
}

TEST(AgentSettings, EchoCancellerChoice) {
  struct Row {
    const char* value;  // AGENT_AEC; empty: unset
    const char* want;   // null: rejected
  };
  const Row rows[] = {
      {"", "webrtc"}, {"on", "webrtc"}, {"webrtc", "webrtc"}, {"speex", "speex"}, {"off", "off"},
      {"OFF", nullptr}, {"1", nullptr}, {"webrtc ", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("AGENT_AEC=") + row.value);
    auto s = read({{"TEMBRIX_API_KEY", "t"}, {"GROQ_API_KEY", "g"}, {"AGENT_AEC", row.value}});
    if (row.want == nullptr) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), std::string("Error: AGENT_AEC must be webrtc, speex or off, got \"") +
                                         row.value + "\"");
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->aec, row.want);
  }
}

TEST(AgentSettings, KeysWithControlCharactersAreRefusedWithoutBeingPrinted) {
  struct Row {
    const char* variable;
    std::string key;
    std::string want;
  } rows[] = {
      {"GROQ_API_KEY", "gsk-secret\r\nX-Injected: 1", "Error: GROQ_API_KEY contains a control character (0x0d at position 11)"},
      {"TEMBRIX_API_KEY", "secret\n", "Error: TEMBRIX_API_KEY contains a control character (0x0a at position 7)"},
      {"OPENAI_API_KEY", std::string("sk-\0secret", 10), "Error: OPENAI_API_KEY contains a control character (0x00 at position 4)"},
      {"DEEPGRAM_API_KEY", "dg\x7f" "secret", "Error: DEEPGRAM_API_KEY contains a control character (0x7f at position 3)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variable);
    Env env = {{"TEMBRIX_API_KEY", "t"}, {"GROQ_API_KEY", "g"}};
    env[row.variable] = row.key;  // a key not in use is refused too: it still came from outside
    auto s = read(env);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Message(), row.want);
    EXPECT_EQ(s.error().Message().find("secret"), std::string::npos);
  }
}

TEST(AgentSettings, SavedAudioAndTimeLimits) {
  struct Row {
    const char* value;  // AGENT_SAVE_AUDIO; empty: unset
    int want;           // 1 saved, 0 not, -1 refused
  } rows[] = {{"", 1}, {"1", 1}, {"true", 1}, {"on", 1}, {"0", 0}, {"false", 0}, {"off", 0}, {"no\x1b[2J", -1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    auto s = read({{"TEMBRIX_API_KEY", "t"}, {"GROQ_API_KEY", "g"}, {"AGENT_SAVE_AUDIO", row.value}});
    if (row.want < 0) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), "Error: AGENT_SAVE_AUDIO must be 1 or 0, got \"no\\x1b[2J\"");
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->saveUserAudio, row.want == 1);
    EXPECT_EQ(s->config.STTTimeout, 10u);
    EXPECT_EQ(s->config.LLMTimeout, 20u);
    EXPECT_EQ(s->config.TTSTimeout, 10u);
  }
}

// A stalled service is reported after the time limit; a limit of 0 or a fraction would never report it or
// read as something else, and a control character in the value is not echoed raw.
TEST(AgentSettings, TimeLimitsFromTheEnvironment) {
  struct Row {
    const char* variable;
    const char* value;
    unsigned want;  // 0: refused
  } rows[] = {
      {"AGENT_STT_TIMEOUT", "1", 1},     {"AGENT_LLM_TIMEOUT", "3", 3},    {"AGENT_TTS_TIMEOUT", "3600", 3600},
      {"AGENT_STT_TIMEOUT", "0", 0},     {"AGENT_LLM_TIMEOUT", "1.5", 0},  {"AGENT_TTS_TIMEOUT", "-2", 0},
      {"AGENT_TTS_TIMEOUT", "3601", 0},  {"AGENT_LLM_TIMEOUT", "99999999999999999999", 0},
      {"AGENT_STT_TIMEOUT", "5\x1b", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.variable) + "=" + row.value);
    auto s = read({{"TEMBRIX_API_KEY", "t"}, {"GROQ_API_KEY", "g"}, {row.variable, row.value}});
    if (row.want == 0) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message().rfind(std::string("Error: ") + row.variable + " must be a whole number", 0), 0u)
          << s.error().Message();
      EXPECT_EQ(s.error().Message().find('\x1b'), std::string::npos);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    const std::string v = row.variable;
    EXPECT_EQ(s->config.STTTimeout, v == "AGENT_STT_TIMEOUT" ? row.want : 10u);
    EXPECT_EQ(s->config.LLMTimeout, v == "AGENT_LLM_TIMEOUT" ? row.want : 20u);
    EXPECT_EQ(s->config.TTSTimeout, v == "AGENT_TTS_TIMEOUT" ? row.want : 10u);
  }
}

// Speaking while the model writes and preemptive answers are on unless turned off; live transcription needs
// a service that has it.
TEST(AgentSettings, SpeakWhileWritingAndLiveTranscription) {
  struct Row {
    Env env;
    std::string error;  // empty: accepted
    bool whileWriting;
    bool live;
    bool preemptive;
  } rows[] = {
      {{}, "", true, false, true},
      {{{"AGENT_SPEAK_WHILE_WRITING", "0"}}, "", false, false, true},
      {{{"AGENT_SPEAK_WHILE_WRITING", "yes"}}, "Error: AGENT_SPEAK_WHILE_WRITING must be 1 or 0, got \"yes\"", false, false,
       true},
      {{{"AGENT_STT_STREAMING", "1"}, {"STT_PROVIDER", "deepgram"}, {"DEEPGRAM_API_KEY", "d"}}, "", true, true, true},
      {{{"AGENT_STT_STREAMING", "1"}, {"STT_PROVIDER", "assemblyai"}, {"ASSEMBLYAI_API_KEY", "a"}}, "", true, true, true},
      {{{"AGENT_STT_STREAMING", "1"}},
       "Error: AGENT_STT_STREAMING=1 needs STT_PROVIDER deepgram or assemblyai, got \"groq\"", false, false, true},
      {{{"AGENT_PREEMPTIVE", "0"}}, "", true, false, false},
      {{{"AGENT_PREEMPTIVE", "off"}}, "", true, false, false},
      {{{"AGENT_PREEMPTIVE", "2"}}, "Error: AGENT_PREEMPTIVE must be 1 or 0, got \"2\"", false, false, false},
  };
  for (const Row& row : rows) {
    Env env = row.env;
    env["TEMBRIX_API_KEY"] = "t";
    env["GROQ_API_KEY"] = "g";
    SCOPED_TRACE(testing::PrintToString(row.env));
    auto s = read(env);
    if (!row.error.empty()) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().Message(), row.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_EQ(s->config.SpeakWhileWriting, row.whileWriting);
    EXPECT_EQ(s->sttStreaming, row.live);
    EXPECT_EQ(s->config.Preemptive.Enabled, row.preemptive);
  }
  EXPECT_FALSE(orchestrator::DefaultConfig().SpeakWhileWriting) << "the library keeps speaking answers whole";
  EXPECT_FALSE(orchestrator::DefaultConfig().Preemptive.Enabled) << "the library answers only confirmed turns";
}

TEST(AgentSettings, PromptsToolAndTimeAnswer) {
  EXPECT_EQ(agent::SystemPrompt("es").rfind("Eres un asistente de voz útil y conciso. Esta is una llamada", 0), 0u);
  EXPECT_EQ(agent::SystemPrompt("en").rfind("You are a helpful and concise voice assistant.", 0), 0u);
  EXPECT_EQ(agent::SystemPrompt("fr"), agent::SystemPrompt("en"));
  orchestrator::Tool t = agent::GetTimeTool();
  EXPECT_EQ(t.Type, "function");
  EXPECT_EQ(t.Function.dump(),
            R"({"description":"Get the current time in the user's timezone","name":"get_time",)"
            R"("parameters":{"properties":{},"type":"object"}})");
  std::tm tm{};
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  EXPECT_EQ(agent::GetTimeAnswer(tm), "The current time is 09:05:03");
}

}  // namespace
}  // namespace agent_test
