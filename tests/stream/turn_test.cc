// Whole turns through a real stream: real PCM in, scripted transcription, model and synthesis; the exact
// event sequence, the session and the flags afterwards.
#include <gtest/gtest.h>

#include "pkg/orchestrator/layered_turn.h"
#include "pkg/orchestrator/stream_constants.h"
#include "tests/stream/fakes.h"

// Rows leave trailing expectations out when they are the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace streamtest {
namespace {

using Peer = ManagedStreamTestPeer;
using Types = std::vector<std::string>;

// One spoken utterance: a short lead-in, `ms` of loud tone, then the hang-over that ends it and the hold
// before its transcription.
void speak(Rig& rig, int ms = 400) {
  rig.Feed(Silence(100));
  rig.Feed(Tone(ms, 0.1));
  for (int i = 0; i < 26; ++i) rig.FeedChunk(Silence(10));
  ASSERT_TRUE(rig.PassTime(kHoldTime));
}

std::vector<std::string> roles(const SessionPtr& s) {
  std::vector<std::string> out;
  for (const auto& m : s->GetContextCopy()) out.push_back(m.Role + ":" + m.Content);
  return out;
}

TEST(Turn, BatchTurns) {
  struct Row {
    const char* name;
    std::optional<Result<std::string>> transcript;  // none: default "hello there friend"
    std::optional<Result<std::string>> answer;       // none: default "✓ Fine."
    std::optional<Error> ttsError;
    Types want;
    std::vector<std::string> wantSession;
    bool wantThinking = false;
    std::string wantError;
  };
  const Row rows[] = {
      {"normal turn", {}, {}, {},
       {"USER_SPEAKING", "USER_STOPPED", "TRANSCRIPT_FINAL", "BOT_THINKING", "BOT_RESPONSE", "BOT_SPEAKING"},
       {"user:hello there friend", "assistant:Fine."}},
      {"empty transcript", std::string(""), {}, {}, {"USER_SPEAKING", "USER_STOPPED", "BOT_RESUMED"}, {}},
      {"noise phrase", std::string("Gracias."), {}, {}, {"USER_SPEAKING", "USER_STOPPED", "BOT_RESUMED"}, {}},
      {"transcription fails", platform::NewError("stt down"), {}, {},
       {"USER_SPEAKING", "USER_STOPPED", "ERROR", "BOT_RESUMED"}, {}, false, "transcription error: stt down"},
      {"wait token, circle", {}, kCircle + " Quiero", {},
       {"USER_SPEAKING", "USER_STOPPED", "TRANSCRIPT_FINAL", "BOT_THINKING", "TURN_INCOMPLETE"},
       {"user:hello there friend"}},
      {"wait token, half moon", {}, "\n" + kHalf, {},
       {"USER_SPEAKING", "USER_STOPPED", "TRANSCRIPT_FINAL", "BOT_THINKING", "TURN_INCOMPLETE"},
       {"user:hello there friend"}},
      {"no token", {}, std::string("Sure thing."), {},
       {"USER_SPEAKING", "USER_STOPPED", "TRANSCRIPT_FINAL", "BOT_THINKING", "BOT_RESPONSE", "BOT_SPEAKING"},
       {"user:hello there friend", "assistant:Sure thing."}},
      {"check alone speaks an empty reply", {}, kCheck, {},
       {"USER_SPEAKING", "USER_STOPPED", "TRANSCRIPT_FINAL", "BOT_THINKING", "BOT_RESPONSE", "BOT_SPEAKING"},
       {"user:hello there friend", "assistant:"}},
      {"model error leaves thinking set", {}, platform::NewError("llm down"), {},
       {"USER_SPEAKING", "USER_STOPPED", "TRANSCRIPT_FINAL", "BOT_THINKING", "ERROR"},
       {"user:hello there friend"}, true, "LLM error: llm down"},
      {"synthesis error", {}, {}, platform::NewError("tts down"),
       {"USER_SPEAKING", "USER_STOPPED", "TRANSCRIPT_FINAL", "BOT_THINKING", "BOT_RESPONSE", "BOT_SPEAKING",
        "ERROR"},
       {"user:hello there friend", "assistant:Fine."}, false, "TTS error: tts down"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    if (row.transcript) rig.Stt().Push(*row.transcript);
    if (row.answer) rig.Llm().Push(*row.answer);
    if (row.ttsError) rig.tts->failWith = *row.ttsError;
    rig.Build();
    Peer peer(*rig.stream);
    speak(rig);
    ASSERT_TRUE(rig.log->WaitForControl(row.want.size()));
    ASSERT_TRUE(settled(peer));
    EXPECT_EQ(rig.log->ControlTypes(), row.want);
    EXPECT_EQ(roles(rig.session), row.wantSession);
    peer.Locked([&](Peer::Fields& s) {
      EXPECT_EQ(s.agent.thinking, row.wantThinking);
      EXPECT_FALSE(s.agent.speaking);
      EXPECT_FALSE(s.agent.paused);
    });
    if (!row.wantError.empty()) {
      for (const auto& e : rig.log->Events()) {
        if (e.Type == EventError) {
          EXPECT_EQ(*e.Text(), row.wantError);
        }
      }
    }
    if (rig.log->Count(EventBotSpeaking) && !row.ttsError) {
      // 3 synthesized chunks of 4000 bytes: pieces of 1764, 1764 and 472 bytes each. The log's reader may
      // still be taking them off the channel.
      rig.log->WaitForType(EventAudioChunk, 9);
      std::vector<size_t> sizes;
      for (const auto& e : rig.log->Events()) {
        if (e.Type == EventAudioChunk) sizes.push_back(e.Audio()->size());
      }
      EXPECT_EQ(sizes, (std::vector<size_t>{1764, 1764, 472, 1764, 1764, 472, 1764, 1764, 472}));
    }
    if (row.answer && !row.answer->ok()) {
      EXPECT_EQ(rig.Llm().CallCount(), 1u);
    }
  }
}

TEST(Turn, IncompleteTurnFromBatchDoesNotRetry) {
  Rig rig;
  rig.Llm().Push(kCircle);
  rig.Build();
  Peer peer(*rig.stream);
  speak(rig);
  ASSERT_TRUE(rig.log->WaitForType(EventTurnIncomplete));
  // The retry waits on the utterance's pipeline context, which ends with the batch transcription: it ends
  // without the clock moving.
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(rig.clock->Waiters(), 0u);
  EXPECT_EQ(rig.Llm().CallCount(), 1u);
}

TEST(Turn, NoiseFilterRules) {
  Rig rig;
  rig.Build();
  Peer peer(*rig.stream);
  struct Row {
    const char* name;
    std::string lastReply;
    std::string text;
    Duration duration;
    bool wantNoise;
  };
  const std::string reply20 = "abcdefghij klmnopqrs";  // 20 bytes: limit 14
  const std::string reply17 = "abcdefghij klmnop";     // 17 bytes: limit 11
  const Row rows[] = {
      {"blank", "", "   \t", 1s, true},
      {"exactly 150 ms is speech", "", "hello world there", 150ms, false},
      {"149.999999 ms is noise", "", "hello world there", 149999999ns, true},
      {"gracias with a full stop, any case", "", "GRACIAS.", 1s, true},
      {"gracias between exclamation marks is judged later", "", "\xC2\xA1Gracias!", 1s, false},
      {"accented phrase lower-cased", "", "Est\xC3\x81 bien", 1s, true},
      {"echo: 14 of a 20-byte reply is speech", reply20, "defghij klmnop", 1s, false},
      {"echo: 15 of a 20-byte reply is noise", reply20, "cdefghij klmnop", 1s, true},
      {"echo: 12 of a 17-byte reply is noise", reply17, "efghij klmnop", 1s, true},
      {"echo: 10 bytes never count", "abcdefghij", "abcdefghij", 1s, false},
      {"one word for exactly 3 s", "", "hello", 3s, false},
      {"one word for 3 s and 1 ns", "", "hello", 3s + 1ns, true},
      {"two words for exactly 6 s", "", "hello there", 6s, false},
      {"two words for 6 s and 1 ns", "", "hello there", 6s + 1ns, true},
      {"three words never by length", "", "hello there friend", 100s, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    rig.session->AddMessage("assistant", row.lastReply.empty() ? "x" : row.lastReply);
    EXPECT_EQ(peer.IsLikelyNoise(row.text, row.duration), row.wantNoise);
  }
  for (const char* phrase : {"gracias", "muchas gracias", "thank you", "thanks", "transcribed by", "aj\xC3\xA1",
                             "bueno", "mhm", "umm", "ehh", "subtitles by", "the end", "ciao", "bye",
                             "adi\xC3\xB3s", "disculpa", "perdona", "est\xC3\xA1 bien", "vale"}) {
    SCOPED_TRACE(phrase);
    EXPECT_TRUE(peer.IsLikelyNoise(std::string(" ") + phrase + "?", 1s));
  }
  peer.Locked([](Peer::Fields& s) { s.agent.thinking = true; });
  rig.logger->TakePrinted();
  peer.IsLikelyNoise("Hi \"you\"", 1500ms);
  EXPECT_EQ(rig.logger->TakePrinted(),
            "\r\33[K[DEBUG] STT Result: \"Hi \\\"you\\\"\" | Duration: 1.5s | Speaking: false | Thinking: true\n");
}

// The agent is speaking a reply that runs outside any utterance's pipeline (so a speech start only holds
// its audio); the user's new utterance is then judged by the barge-in rule.
TEST(Turn, BargeInWhileSpeaking) {
  struct Row {
    const char* name;
    int minWords;
    std::string transcript;
    Types wantAfterStop;
  };
  const Row rows[] = {
      {"one word is enough by default", 1, "stop",
       {"INTERRUPTED", "TRANSCRIPT_FINAL", "BOT_THINKING", "BOT_RESPONSE", "BOT_SPEAKING"}},
      {"three words needed, two said", 3, "stop now", {"BOT_RESUMED"}},
      {"three words needed, three said", 3, "please stop now",
       {"INTERRUPTED", "TRANSCRIPT_FINAL", "BOT_THINKING", "BOT_RESPONSE", "BOT_SPEAKING"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.config.MinWordsToInterrupt = row.minWords;
    rig.tts->holdOpen = true;
    rig.Stt().Push(std::string(row.transcript));
    rig.Build();
    Peer peer(*rig.stream);
    peer.Go([&] { peer.RunLLMAndTTS(peer.RootContext()); });
    ASSERT_TRUE(rig.log->WaitForType(EventBotSpeaking));
    ASSERT_TRUE(rig.log->WaitForType(EventAudioChunk, 9)) << "the reply's audio is out: nothing is held";
    const size_t before = rig.log->ControlTypes().size();
    speak(rig);
    Types want = {"USER_SPEAKING", "USER_STOPPED"};
    want.insert(want.end(), row.wantAfterStop.begin(), row.wantAfterStop.end());
    ASSERT_TRUE(rig.log->WaitForControl(before + want.size()));
    auto types = rig.log->ControlTypes();
    EXPECT_EQ(Types(types.begin() + static_cast<std::ptrdiff_t>(before), types.end()), want);
    const bool interrupted = row.wantAfterStop.front() == "INTERRUPTED";
    EXPECT_EQ(rig.session->LastUser(), interrupted ? row.transcript : "");
    if (!interrupted) {
      EXPECT_FALSE(peer.Locked([](Peer::Fields& s) { return s.agent.paused; }));
      EXPECT_TRUE(peer.Locked([](Peer::Fields& s) { return s.agent.speaking; })) << "the reply goes on";
    }
  }
}

TEST(Turn, BargeInWhileThinkingInterruptsWhateverTheWordCount) {
  Rig rig;
  rig.config.MinWordsToInterrupt = 3;
  rig.Llm().gate = std::make_shared<Gate>();
  rig.Stt().Push(std::string("wait"));
  rig.Build();
  Peer peer(*rig.stream);
  peer.Go([&] { peer.RunLLMAndTTS(peer.RootContext()); });
  ASSERT_TRUE(rig.log->WaitForType(EventBotThinking));
  speak(rig);
  ASSERT_TRUE(rig.log->WaitForType(EventTranscriptFinal));
  rig.Llm().gate->Open();
  ASSERT_TRUE(rig.log->WaitForType(EventBotSpeaking));
  EXPECT_EQ(rig.log->ControlTypes(),
            (Types{"BOT_THINKING", "USER_SPEAKING", "USER_STOPPED", "INTERRUPTED", "TRANSCRIPT_FINAL",
                   "BOT_THINKING", "BOT_RESPONSE", "BOT_SPEAKING"}));
  EXPECT_EQ(rig.log->Count(EventError), 0u) << "the cancelled request reports nothing";
}

// The abandoned transcription reports nothing and leaves the agent as it is: the utterance in progress
// decides whether the agent resumes (resuming now would play it over the user).
TEST(Turn, TranscriptionCancelledByANewUtteranceLeavesItToTheNewOne) {
  Rig rig;
  rig.Stt().gate = std::make_shared<Gate>();
  rig.Build();
  Peer peer(*rig.stream);
  speak(rig);
  ASSERT_TRUE(eventually([&] { return rig.Stt().CallCount() == 1; }));
  peer.Locked([](Peer::Fields& s) { s.agent.paused = true; });  // as over a speaking agent
  rig.Feed(Tone(100, 0.1));  // a new utterance starts: the first transcription is abandoned
  ASSERT_TRUE(settled(peer));
  ASSERT_TRUE(rig.log->WaitForType(EventUserSpeaking, 2));  // read on the log's own thread
  EXPECT_EQ(rig.log->Count(EventError), 0u);
  EXPECT_EQ(rig.log->ControlTypes(), (Types{"USER_SPEAKING", "USER_STOPPED", "USER_SPEAKING"}));
  EXPECT_TRUE(peer.Locked([](Peer::Fields& s) { return s.agent.paused; }));
  rig.Stt().gate->Open();
}

TEST(Turn, PausedAudioIsHeldThenReleasedOrDropped) {
  for (bool release : {true, false}) {
    SCOPED_TRACE(release ? "released" : "cancelled");
    Rig rig;
    rig.tts->chunks = 1;
    rig.Build();
    Peer peer(*rig.stream);
    peer.Locked([](Peer::Fields& s) { s.agent.paused = true; });
    peer.Go([&] { peer.RunLLMAndTTS(peer.RootContext()); });
    ASSERT_TRUE(rig.log->WaitForType(EventBotSpeaking));
    // The callback holds the first chunk, looking again every kPausePoll on the stream's clock.
    ASSERT_TRUE(rig.clock->AwaitWaiters(1));
    rig.clock->Advance(kPausePoll);
    ASSERT_TRUE(rig.clock->AwaitWaiters(1)) << "still paused: still held";
    EXPECT_EQ(rig.log->Count(EventAudioChunk), 0u) << "held while paused";
    if (release) {
      peer.Locked([](Peer::Fields& s) { s.agent.paused = false; });
      rig.clock->Advance(kPausePoll);
      EXPECT_TRUE(rig.log->WaitForType(EventAudioChunk, 3));
    } else {
      peer.InternalInterrupt();
      ASSERT_TRUE(settled(peer));
      EXPECT_EQ(rig.log->Count(EventAudioChunk), 0u);
      EXPECT_EQ(rig.tts->CallbackErrors(), std::vector<std::string>{"context canceled"}) << "refused in the callback";
    }
  }
}

TEST(Turn, GreetingOpensTheConversation) {
  for (const auto& [lang, greeting] : {std::pair<Language, std::string>{LanguageSpanish, "\xC2\xA1Hola!"},
                                       {Language("ES"), "Hello!"}}) {
    SCOPED_TRACE(lang.str());
    Rig rig;
    rig.config.FirstSpeaker = FirstSpeakerBot;
    rig.config.Language = lang;
    rig.Llm().Push(kCheck + " Buenos d\xC3\xAD" "as.");
    rig.Build();
    ASSERT_TRUE(rig.PassTime(kGreetingDelay - 1ns));
    // Still waiting just short of the delay: the greeting waits it on the stream's clock.
    ASSERT_TRUE(rig.PassTime(1ns));
    ASSERT_TRUE(rig.log->WaitForType(EventBotSpeaking));
    // "BOT_SPEAKING" comes just before the synthesis is asked for.
    ASSERT_TRUE(eventually([&] { return !rig.tts->Texts().empty(); }));
    EXPECT_EQ(roles(rig.session), (std::vector<std::string>{"assistant:" + greeting,
                                                            "assistant:Buenos d\xC3\xAD" "as."}));
    EXPECT_EQ(rig.tts->Texts(), (std::vector<std::string>{"Buenos d\xC3\xAD" "as."}));
  }
}

}  // namespace
}  // namespace streamtest
