// Preemptive answers: started at a pause inside the user's utterance, held, and released at the turn's
// confirmation or thrown away without a trace.
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/orchestrator/stream_constants.h"
#include "tests/stream/fakes.h"

namespace streamtest {
namespace {

using Peer = ManagedStreamTestPeer;
using Types = std::vector<std::string>;

std::vector<std::string> heldRoles(const SessionPtr& s) {
  std::vector<std::string> out;
  for (const auto& m : s->GetContextCopy()) out.push_back(m.Role + ":" + m.Content);
  return out;
}

// A stream that answers preemptively: a streaming model, answers spoken while written, batch transcription
// unless the test sets another.
struct PreRig {
  Rig rig;
  std::shared_ptr<ScriptedStreamingLLM> llm = std::make_shared<ScriptedStreamingLLM>();
  PreRig() {
    rig.llm = llm;
    rig.config.SpeakWhileWriting = true;
    rig.config.Preemptive.Enabled = true;
  }
  Peer peer() { return Peer(*rig.stream); }
  void talk(int ms) { rig.Feed(Tone(ms, 0.1)); }
  void quiet(int ms) { rig.Feed(Silence(ms)); }
  // The rest of the hang-over after `pausedMs` of quiet, then the hold: the turn is confirmed.
  void endTurn(int pausedMs) {
    for (int t = pausedMs; t < 260; t += 10) rig.FeedChunk(Silence(10));
    ASSERT_TRUE(rig.PassTime(kHoldTime));
  }
  // Bytes of agent audio the host was given.
  size_t audioBytes() const {
    size_t n = 0;
    for (const auto& e : rig.log->Events()) {
      if (e.Type == EventAudioChunk) n += e.Audio()->size();
    }
    return n;
  }
  std::string lastUserAsked(size_t request) const {
    const auto req = llm->Requests().at(request);
    return req.back().Role + ":" + req.back().Content;
  }
};

// The user pauses, the answer is started and held, then the user goes on: nothing of it reaches the host
// or the session; the turn's own answer, started at the next pause, is the one spoken, once.
TEST(Preemptive, PauseThenUserGoesOnThrowsTheAnswerAway) {
  PreRig r;
  r.rig.Stt().Push(std::string("hello there"));
  r.rig.Stt().Push(std::string("hello there friend how are you"));
  r.llm->Push(StreamScript{{kCheck + " Not this one.", " Never heard."}, {}, std::nullopt, false});
  r.llm->Push(StreamScript{{kCheck + " Fine, thanks.", " And you?"}, {}, std::nullopt, false});
  r.rig.Build();
  auto peer = r.peer();

  r.quiet(100);
  r.talk(400);
  r.quiet(200);  // a hesitation: an answer is started and its first piece synthesized
  ASSERT_TRUE(eventually([&] { return r.rig.tts->Texts().size() == 1 && r.llm->Delivered().size() == 1 &&
                                      r.llm->Delivered()[0] == 2; }));
  EXPECT_EQ(r.lastUserAsked(0), "user:hello there");
  EXPECT_TRUE(peer.HoldsAnswer());
  r.talk(300);  // the user goes on
  EXPECT_FALSE(peer.HoldsAnswer());
  ASSERT_TRUE(r.rig.log->WaitForType(EventUserSpeaking));
  EXPECT_EQ(r.rig.log->ControlTypes(), (Types{"USER_SPEAKING"}));
  EXPECT_EQ(r.audioBytes(), 0u);
  EXPECT_TRUE(heldRoles(r.rig.session).empty());

  r.quiet(200);  // a second pause, which is the end of the turn
  r.endTurn(200);
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotResponse));
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(r.rig.log->ControlTypes(), (Types{"USER_SPEAKING", "USER_STOPPED", "TRANSCRIPT_FINAL", "BOT_THINKING",
                                               "BOT_SPEAKING", "BOT_RESPONSE"}));
  EXPECT_EQ(heldRoles(r.rig.session),
            (std::vector<std::string>{"user:hello there friend how are you", "assistant:Fine, thanks. And you?"}));
  EXPECT_EQ(r.rig.Stt().CallCount(), 2u) << "the confirmation took the second start's transcript";
  EXPECT_EQ(r.llm->CallCount(), 2u);
  EXPECT_EQ(r.rig.tts->Texts(), (std::vector<std::string>{"Not this one.", "Fine, thanks.", "And you?"}));
  ASSERT_TRUE(r.rig.log->WaitForType(EventAudioChunk, 2 * 3 * 3));
  EXPECT_EQ(r.audioBytes(), 2 * 3 * 4000u) << "only the spoken answer's two pieces";
  EXPECT_EQ(peer.PreemptiveCounts(), (std::pair<int64_t, int64_t>{2, 1}));
}

// The pause is the end of the turn: the model and the first piece's synthesis run during the hang-over and
// the hold, and the held audio goes out at the confirmation, without the clock moving on.
TEST(Preemptive, HeldAudioReleasedAtConfirmation) {
  PreRig r;
  r.llm->Push(StreamScript{{kCheck + " It is three.", " Anything else?"}, {}, std::nullopt, false});
  r.rig.Build();
  auto peer = r.peer();
  r.quiet(100);
  r.talk(400);
  r.quiet(160);
  ASSERT_TRUE(eventually([&] { return r.rig.tts->Texts().size() == 1; }));
  r.endTurn(160);  // stops at the hold's end
  const platform::TimePoint confirmed = r.rig.clock->Now();
  ASSERT_TRUE(r.rig.log->WaitForType(EventAudioChunk, 3));
  EXPECT_EQ(r.rig.clock->Now().Sub(confirmed), Duration(0));
  peer.Locked([&](Peer::Fields& s) { EXPECT_EQ(s.turn.ttsFirstChunk.Sub(confirmed), Duration(0)); });
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotResponse));
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(r.rig.Stt().CallCount(), 1u);
  EXPECT_EQ(r.llm->CallCount(), 1u);
  EXPECT_EQ(r.rig.tts->Texts(), (std::vector<std::string>{"It is three.", "Anything else?"}));
  EXPECT_EQ(heldRoles(r.rig.session),
            (std::vector<std::string>{"user:hello there friend", "assistant:It is three. Anything else?"}));
  EXPECT_EQ(r.rig.log->Count(EventBotSpeaking), 1u);
  EXPECT_EQ(peer.PreemptiveCounts(), (std::pair<int64_t, int64_t>{1, 1}));
}

// Live transcription: the answer starts from the partial text at the pause; a final text that says the
// same (case and punctuation aside) releases it, another one throws it away and asks the model anew.
TEST(Preemptive, LiveTranscriptDecides) {
  struct Row {
    const char* name;
    std::string final;
    size_t wantRequests;
    std::string wantAnswer;
    std::pair<int64_t, int64_t> wantCounts;
  } rows[] = {
      {"same words", "What time is it?", 1, "It is three.", {1, 1}},
      {"the final text goes on", "What time is it in Tokyo?", 2, "Nine in Tokyo.", {1, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PreRig r;
    auto live = std::make_shared<FakeStreamingSTT>();
    r.rig.stt = live;
    r.llm->Push(StreamScript{{kCheck + " It is three."}, {}, std::nullopt, false});
    r.llm->Push(StreamScript{{kCheck + " Nine in Tokyo."}, {}, std::nullopt, false});
    r.rig.Build();
    auto peer = r.peer();
    r.quiet(100);
    r.talk(400);
    ASSERT_EQ(live->Sessions().size(), 1u);
    (void)live->Sessions()[0].cb("what time is it", false);
    r.quiet(160);
    ASSERT_TRUE(eventually([&] { return r.llm->CallCount() == 1; }));
    EXPECT_EQ(r.lastUserAsked(0), "user:what time is it");
    for (int t = 160; t < 260; t += 10) r.rig.FeedChunk(Silence(10));
    ASSERT_TRUE(r.rig.log->WaitForType(EventUserStopped));
    EXPECT_EQ(r.rig.log->Count(EventBotThinking), 0u);
    (void)live->Sessions()[0].cb(row.final, true);
    ASSERT_TRUE(r.rig.log->WaitForType(EventBotResponse));
    ASSERT_TRUE(r.rig.log->WaitForType(EventBotSpeaking));
    ASSERT_TRUE(settled(peer));
    EXPECT_EQ(r.llm->CallCount(), row.wantRequests);
    EXPECT_EQ(heldRoles(r.rig.session), (std::vector<std::string>{"user:" + row.final, "assistant:" + row.wantAnswer}));
    EXPECT_EQ(r.rig.log->Count(EventBotSpeaking), 1u);
    EXPECT_EQ(r.rig.tts->Texts(), (std::vector<std::string>{row.wantAnswer}));
    EXPECT_EQ(peer.PreemptiveCounts(), row.wantCounts);
  }
}

// A barge-in on the agent's answer pauses: the next answer is held (its synthesis waits, the service is busy
// with the answer being cut off); at the confirmation the agent is cut off once and the held answer is the
// next one spoken, in the new output generation.
TEST(Preemptive, BargeInWhileAnswerHeld) {
  PreRig r;
  r.llm->Push(StreamScript{{kCheck + " It is three o'clock in the afternoon here."}, {}, std::nullopt, false});
  r.llm->Push(StreamScript{{kCheck + " Sure, stopping."}, {}, std::nullopt, false});
  r.rig.Stt().Push(std::string("stop please"));
  r.rig.tts->holdOpen = true;
  r.rig.Build();
  r.rig.session->AddMessage("user", "what time is it");
  auto peer = r.peer();
  peer.Go([peer]() mutable { peer.RunLLMAndTTS(peer.RootContext()); });
  // All of its audio is out (none is left to wait on the clock while the user speaks); its synthesis stays open.
  ASSERT_TRUE(r.rig.log->WaitForType(EventAudioChunk, 9));
  r.rig.tts->holdOpen = false;

  r.quiet(100);
  r.talk(400);
  ASSERT_TRUE(r.rig.log->WaitForType(EventUserSpeaking));
  r.quiet(200);
  ASSERT_TRUE(eventually([&] { return r.llm->CallCount() == 2; }));
  EXPECT_EQ(r.rig.tts->Texts().size(), 1u) << "nothing synthesized while the agent speaks";
  EXPECT_EQ(r.rig.log->Count(EventInterrupted), 0u);
  r.endTurn(200);
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotSpeaking, 2));
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotResponse, 2));
  ASSERT_TRUE(r.rig.log->WaitForType(EventAudioChunk, 2 * 9));
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(r.rig.log->Count(EventInterrupted), 1u);
  EXPECT_EQ(r.llm->CallCount(), 2u);
  EXPECT_EQ(r.rig.tts->Texts(), (std::vector<std::string>{"It is three o'clock in the afternoon here.", "Sure, stopping."}));
  int64_t cut = -1;
  size_t after = 0;
  for (const auto& e : r.rig.log->Events()) {
    if (e.Type == EventInterrupted) cut = e.Generation;
    if (e.Type == EventAudioChunk && cut >= 0) {
      EXPECT_EQ(e.Generation, cut);
      after += e.Audio()->size();
    }
  }
  EXPECT_EQ(after, 3 * 4000u) << "the held answer's audio, once";
  EXPECT_EQ(r.rig.log->Count(EventAudioChunk), 2 * 9u);
  const auto h = heldRoles(r.rig.session);
  EXPECT_EQ(std::vector<std::string>(h.end() - 2, h.end()),
            (std::vector<std::string>{"user:stop please", "assistant:Sure, stopping."}));
}

// A held answer that calls a tool: the call waits for the confirmation, then runs once.
TEST(Preemptive, ToolCallWaitsForConfirmation) {
  PreRig r;
  r.llm->Push(StreamScript{{}, {{"get_time", "{}", "call_1"}}, std::nullopt, false});
  r.llm->Push(StreamScript{{kCheck + " It is 15:04."}, {}, std::nullopt, false});
  r.rig.Build();
  r.rig.session->SetTools({Tool{"function", nlohmann::ordered_json{{"name", "get_time"}}}});
  std::atomic<int> handled{0};
  r.rig.orch->RegisterTool("get_time", [&](const std::string&) -> Result<std::string> {
    ++handled;
    return std::string("15:04");
  });
  auto peer = r.peer();
  r.quiet(100);
  r.talk(400);
  r.quiet(200);
  // The held request has ended with its call; nothing has run it.
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(r.llm->CallCount(), 1u);
  EXPECT_TRUE(peer.HoldsAnswer());
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(r.rig.log->Count(EventToolCall), 0u);
  r.endTurn(200);
  ASSERT_TRUE(eventually([&] { return r.llm->CallCount() == 2; }));
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotResponse, 2));
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(handled.load(), 1);
  EXPECT_EQ(r.rig.log->Count(EventToolCall), 1u);
  const auto follow = r.llm->Requests().at(1);
  EXPECT_EQ(follow.back().Role, "tool");
  EXPECT_EQ(follow.back().Content, "15:04");
}

// A pause after what the confirmation will dismiss as noise asks the model nothing; the transcription made
// at the pause serves the confirmation, which resumes the agent.
TEST(Preemptive, NoiseAsksTheModelNothing) {
  PreRig r;
  r.rig.Stt().Push(std::string("Gracias."));
  r.rig.Build();
  auto peer = r.peer();
  r.quiet(100);
  r.talk(400);
  r.quiet(200);
  ASSERT_TRUE(settled(peer));
  r.endTurn(200);
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotResumed));
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(r.llm->CallCount(), 0u);
  EXPECT_EQ(r.rig.Stt().CallCount(), 1u);
  EXPECT_EQ(r.rig.log->ControlTypes(), (Types{"USER_SPEAKING", "USER_STOPPED", "BOT_RESUMED"}));
  EXPECT_TRUE(heldRoles(r.rig.session).empty());
}

// The transcription made at the pause fails: the confirmation reports it as the turn's, as the batch path
// reports its own, and does not transcribe again.
TEST(Preemptive, FailedTranscriptionIsTheTurns) {
  PreRig r;
  r.rig.Stt().Push(platform::NewError("stt down"));
  r.rig.Build();
  auto peer = r.peer();
  r.quiet(100);
  r.talk(400);
  r.quiet(200);
  ASSERT_TRUE(settled(peer));
  r.endTurn(200);
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotResumed));
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(r.rig.log->ControlTypes(), (Types{"USER_SPEAKING", "USER_STOPPED", "ERROR", "BOT_RESUMED"}));
  for (const auto& e : r.rig.log->Events()) {
    if (e.Type == EventError) {
      EXPECT_EQ(*e.Text(), "transcription error: stt down");
    }
  }
  EXPECT_EQ(r.rig.Stt().CallCount(), 1u);
  EXPECT_EQ(r.llm->CallCount(), 0u);
}

// Starts are bounded per turn and by the time the user has spoken; off, nothing starts. The turn's last
// pause is a pause too: its answer, when it starts one, is the one released.
TEST(Preemptive, StartsAreBounded) {
  struct Row {
    const char* name;
    bool enabled;
    int maxStarts;
    Duration maxSpeech;
    int hesitations;  // of 200 ms, between stretches of 300 ms of speech
    std::pair<int64_t, int64_t> want;  // started, released
  } rows[] = {
      {"every pause starts one", true, 3, 15s, 2, {3, 1}},
      {"at most MaxStarts", true, 2, 15s, 3, {2, 0}},
      {"none after MaxSpeech", true, 5, 700ms, 3, {1, 0}},
      {"off", false, 2, 15s, 3, {0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PreRig r;
    r.rig.config.Preemptive.Enabled = row.enabled;
    r.rig.config.Preemptive.MaxStarts = row.maxStarts;
    r.rig.config.Preemptive.MaxSpeech = row.maxSpeech;
    r.rig.Build();
    auto peer = r.peer();
    r.quiet(100);
    for (int i = 0; i < row.hesitations; ++i) {
      r.talk(300);
      r.quiet(200);
      // Each start's request is made before the user goes on, so every start reaches the model.
      ASSERT_TRUE(settled(peer));
    }
    r.talk(300);
    r.quiet(200);
    ASSERT_TRUE(settled(peer));
    r.endTurn(200);
    ASSERT_TRUE(r.rig.log->WaitForType(EventBotResponse));
    ASSERT_TRUE(r.rig.log->WaitForType(EventBotSpeaking));
    ASSERT_TRUE(settled(peer));
    EXPECT_EQ(peer.PreemptiveCounts(), row.want);
    EXPECT_EQ(r.llm->CallCount(), static_cast<size_t>(row.want.first + 1 - row.want.second));
    EXPECT_EQ(r.rig.log->Count(EventBotSpeaking), 1u);
    EXPECT_EQ(r.rig.Stt().CallCount(), static_cast<size_t>(row.want.first + 1 - row.want.second));
  }
}

}  // namespace
}  // namespace streamtest
