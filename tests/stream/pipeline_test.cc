// The streaming model pipeline with tool calls, and streaming transcription.
#include <gtest/gtest.h>

#include <algorithm>

#include "pkg/orchestrator/stream_constants.h"
#include "tests/stream/fakes.h"

namespace streamtest {
namespace {

using Peer = ManagedStreamTestPeer;
using Types = std::vector<std::string>;

// Renders the session context as role:content lines. Tool results get their call id in brackets,
// and messages that carry tool calls get the dumped JSON, so whole histories can be compared as
// strings.
std::vector<std::string> history(const SessionPtr& s) {
  std::vector<std::string> out;
  for (const auto& m : s->GetContextCopy()) {
    std::string line = m.Role + ":" + m.Content;
    if (!m.ToolCallID.empty()) line += " [" + m.ToolCallID + "]";
    if (m.ToolCalls) line += " " + m.ToolCalls->dump();
    out.push_back(line);
  }
  return out;
}

struct StreamRig {
  Rig rig;
  std::shared_ptr<ScriptedStreamingLLM> llm = std::make_shared<ScriptedStreamingLLM>();
  // The scripted model replaces the rig's model before Build. SpeakWhileWriting chooses between
  // synthesizing sentences as the model writes them and synthesizing them once the text is
  // written.
  explicit StreamRig(bool speakWhileWriting = false) {
    rig.llm = llm;
    rig.config.SpeakWhileWriting = speakWhileWriting;
  }
  // Adds the user's question after Build, so every history starts with that one entry and the
  // first model request holds the instruction plus this question.
  void Build() {
    rig.Build();
    rig.session->AddMessage("user", "what time is it");
  }
  Peer peer() { return Peer(*rig.stream); }
  // Starts the model-and-synthesis pipeline on the stream's root context as a stream task and
  // returns at once; tests then wait for events and for settled.
  void Respond() {
    auto p = peer();
    p.Go([p]() mutable { p.RunLLMAndTTS(p.RootContext()); });
  }
};

// Each row runs in both speaking modes. chunks are the model's text, want the control events, and
// wantDelivered the number of chunks handed over before the stream ended. A reply that is only the
// leading token says and adds nothing. A wait token after white space ends the turn as incomplete
// after 2 of its 4 chunks.
TEST(StreamingPipeline, Answers) {
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    Types want;
    std::vector<std::string> wantSpoken;
    std::vector<std::string> wantAdded;  // session after the user message
    size_t wantDelivered;
  };
  const Row rows[] = {
      {"token split across chunks", {"\xE2\x9C", "\x93 Son las tres."},
       {"BOT_THINKING", "BOT_RESPONSE", "BOT_SPEAKING"}, {"Son las tres."}, {"assistant:Son las tres."}, 2},
      {"two leading tokens", {kCheck + " " + kCheck, " Hola"}, {"BOT_THINKING", "BOT_RESPONSE", "BOT_SPEAKING"},
       {"Hola"}, {"assistant:Hola"}, 2},
      {"only the token", {kCheck}, {"BOT_THINKING"}, {}, {}, 1},
      {"no token is spoken in full", {"It is ", "three."}, {"BOT_THINKING", "BOT_RESPONSE", "BOT_SPEAKING"},
       {"It is three."}, {"assistant:It is three."}, 2},
      {"wait token after white space stops the stream", {"  ", kCircle, " pero", " nada"},
       {"BOT_THINKING", "TURN_INCOMPLETE"}, {}, {}, 2},
  };
  for (const bool whileWriting : {false, true})
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (whileWriting ? ", spoken while written" : ""));
    StreamRig r(whileWriting);
    r.llm->Push(StreamScript{row.chunks, {}, std::nullopt, false});
    r.Build();
    auto peer = r.peer();
    // Paused before the reply, so the speaking rows must wait for the pause to lift, and the
    // wait-token row can show that the pause is cleared.
    peer.Locked([](Peer::Fields& s) { s.agent.paused = true; });  // a wait token clears it
    r.Respond();
    // One sentence each: spoken while written, it is still announced before it is spoken.
    const Types& want = row.want;
    ASSERT_TRUE(r.rig.log->WaitForControl(want.size()));
    if (row.want.back() == "BOT_SPEAKING") {
      // The held audio polls the pause on the fake clock. Once one waiter is seen, lifting the
      // pause and advancing one kPausePoll lets the audio go on.
      ASSERT_TRUE(r.rig.clock->AwaitWaiters(1)) << "the audio is held while paused";
      peer.Locked([](Peer::Fields& s) { s.agent.paused = false; });
      r.rig.clock->Advance(kPausePoll);
    }
    ASSERT_TRUE(settled(peer));
    EXPECT_EQ(r.rig.log->ControlTypes(), want);
    EXPECT_EQ(r.rig.tts->Texts(), row.wantSpoken);
    auto h = history(r.rig.session);
    EXPECT_EQ(std::vector<std::string>(h.begin() + 1, h.end()), row.wantAdded);
    EXPECT_EQ(r.llm->Delivered().at(0), row.wantDelivered);
    EXPECT_EQ(r.llm->CallCount(), 1u) << "no retry after a wait token";
    peer.Locked([&](Peer::Fields& s) {
      EXPECT_FALSE(s.agent.thinking);
      EXPECT_FALSE(s.agent.speaking);
      if (row.want.back() == "TURN_INCOMPLETE") {
        EXPECT_FALSE(s.agent.paused);
      }
    });
    // The first request is the pipeline instruction followed by the user's question.
    const auto req = r.llm->Requests().at(0);
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0].Content, StreamingPipelineInstruction());
  }
}

// A stream error after the first token is reported with its prefix, and on this path the agent is
// left marked as thinking.
TEST(StreamingPipeline, StreamErrorKeepsThinking) {
  StreamRig r;
  r.llm->Push(StreamScript{{kCheck}, {}, platform::NewError("reset by peer"), false});
  r.Build();
  auto peer = r.peer();
  r.Respond();
  ASSERT_TRUE(r.rig.log->WaitForType(EventError));
  EXPECT_EQ(*r.rig.log->Events().back().Text(), "Streaming LLM error: reset by peer");
  ASSERT_TRUE(settled(peer));
  EXPECT_TRUE(peer.Locked([](Peer::Fields& s) { return s.agent.thinking; }));
}

// Each row's first script asks only for a tool, and the second one answers. Before the tool runs,
// the reply may speak a filler in the session's language, but not when the last assistant message
// already is one. The tool result joins the context as a tool message with the call id; failures
// appear as Error: followed by the message.
TEST(StreamingPipeline, ToolCalls) {
  const ToolCallEventData call{"get_time", "{\"tz\":\"UTC\"}", "call_1"};
  // The expected tool-call JSON as the history helper dumps it, with keys in alphabetical order.
  const std::string callList =
      "[{\"function\":{\"arguments\":\"{\\\"tz\\\":\\\"UTC\\\"}\",\"name\":\"get_time\"},\"id\":\"call_1\","
      "\"type\":\"function\"}]";
  const std::string unknownCallList =
      "[{\"function\":{\"arguments\":\"{\\\"tz\\\":\\\"UTC\\\"}\",\"name\":\"no_such_tool\"},\"id\":\"call_1\","
      "\"type\":\"function\"}]";
  struct Row {
    const char* name;
    Language lang;
    std::string lastMessage;  // appended after the user's question when not empty
    std::string toolName;
    bool handlerFails;
    std::vector<std::string> wantSpoken;  // the first response only
    std::vector<std::string> wantAdded;   // session entries added by the first response
  };
  const Row rows[] = {
      {"filler in Spanish", LanguageSpanish, "", "get_time", false, {"Un momento..."},
       {"assistant:Un momento...", "assistant:Un momento... " + callList, "tool:15:04 [call_1]"}},
      {"filler already said", LanguageEnglish, "One moment please", "get_time", false, {},
       {"assistant: " + callList, "tool:15:04 [call_1]"}},
      {"unknown tool", LanguageEnglish, "", "no_such_tool", false, {"One moment..."},
       {"assistant:One moment...", "assistant:One moment... " + unknownCallList, "tool:Error: tool not found [call_1]"}},
      {"failing handler", LanguageEnglish, "", "get_time", true, {"One moment..."},
       {"assistant:One moment...", "assistant:One moment... " + callList, "tool:Error: clock broken [call_1]"}},
  };
  for (const bool whileWriting : {false, true})
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (whileWriting ? ", spoken while written" : ""));
    StreamRig r(whileWriting);
    // Only the name changes per row, so the unknown tool arrives with the same arguments and id.
    ToolCallEventData c = call;
    c.Name = row.toolName;
    r.llm->Push(StreamScript{{}, {c}, std::nullopt, false});
    r.llm->Push(StreamScript{{kCheck + " Son las 15:04."}, {}, std::nullopt, false});
    r.Build();
    r.rig.session->SetCurrentLanguage(row.lang);
    if (!row.lastMessage.empty()) r.rig.session->AddMessage("assistant", row.lastMessage);
    const bool fails = row.handlerFails;
    // The reply depends on the exact arguments, so 15:04 in the tool message shows they were
    // passed through unchanged.
    r.rig.orch->RegisterTool("get_time", [fails](const std::string& args) -> Result<std::string> {
      if (fails) return platform::NewError("clock broken");
      return args == "{\"tz\":\"UTC\"}" ? std::string("15:04") : std::string("bad args");
    });
    auto peer = r.peer();
    // One entry, or two when the row adds an earlier assistant message.
    const size_t before = r.rig.session->ContextSize();
    r.Respond();
    ASSERT_TRUE(eventually([&] { return r.llm->CallCount() == 2; }));
    // Each filler and the final answer gets its own synthesis call and its own BOT_SPEAKING event.
    ASSERT_TRUE(eventually([&] {
      return r.rig.tts->Texts().size() == row.wantSpoken.size() + 1 &&
             r.rig.log->Count(EventBotSpeaking) == row.wantSpoken.size() + 1;
    }));
    ASSERT_TRUE(settled(peer));
    auto texts = r.rig.tts->Texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.end() - 1), row.wantSpoken);
    EXPECT_EQ(texts.back(), "Son las 15:04.");
    auto h = history(r.rig.session);
    ASSERT_EQ(h.size(), before + row.wantAdded.size() + 1);
    EXPECT_EQ(std::vector<std::string>(h.begin() + static_cast<std::ptrdiff_t>(before), h.end() - 1), row.wantAdded);
    EXPECT_EQ(h.back(), "assistant:Son las 15:04.");
    // The follow-up request carries the exchange.
    const auto follow = r.llm->Requests().at(1);
    // The instruction plus the whole context up to the tool result. In the Spanish row that is 1 +
    // 1 + 3 = 5 messages.
    EXPECT_EQ(follow.size(), 1 + before + row.wantAdded.size());
    EXPECT_EQ(follow.back().Role, "tool");
    EXPECT_EQ(follow.back().ToolCallID, "call_1");
    EXPECT_EQ(r.rig.log->Count(EventToolCall), 1u);
    for (const auto& e : r.rig.log->Events()) {
      if (e.Type == EventToolCall) {
        EXPECT_EQ(e.ToolCall()->Name, row.toolName);
      }
    }
  }
}

// The model asks for the tool in all six requests. Five calls are run; the sixth request is sent
// with no tools offered, and its tool call ends the turn with an error instead of a sixth run.
TEST(StreamingPipeline, ToolRoundsAreBoundedPerUserTurn) {
  StreamRig r;
  // A model that asks for the tool every time, also when no tool is offered.
  for (int i = 0; i < 6; ++i) r.llm->Push(StreamScript{{}, {{"get_time", "{}", "c" + std::to_string(i)}}, {}, false});
  r.Build();
  r.rig.session->SetTools({Tool{"function", nlohmann::ordered_json{{"name", "get_time"}}}});
  std::atomic<int> handled{0};
  r.rig.orch->RegisterTool("get_time", [&](const std::string&) -> Result<std::string> {
    ++handled;
    return std::string("15:04");
  });
  auto peer = r.peer();
  r.Respond();
  ASSERT_TRUE(r.rig.log->WaitForType(EventError, 1, 5000ms));
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(*r.rig.log->Events().back().Text(), "Streaming LLM error: no answer after 5 rounds of tool calls in this turn");
  EXPECT_EQ(r.llm->ToolsOffered(), (std::vector<size_t>{1, 1, 1, 1, 1, 0}));
  EXPECT_EQ(handled.load(), 5);
  EXPECT_EQ(r.rig.log->Count(EventToolCall), 5u);
  // The error path clears thinking.
  EXPECT_FALSE(peer.Locked([](Peer::Fields& s) { return s.agent.thinking; }));

  // A new user turn has its own rounds.
  r.llm->Push(StreamScript{{kCheck + " Son las 15:04."}, {}, {}, false});
  // A new user turn through the batch pipeline gets a fresh round count, so its request, the
  // seventh, offers the tool again.
  peer.RunBatchPipeline(Bytes(8820, 0));
  EXPECT_EQ(r.llm->CallCount(), 7u);
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(r.llm->ToolsOffered().at(6), 1u);
}

// A synthesis error after BOT_SPEAKING is reported with the TTS error: prefix, and the speaking
// flag is cleared.
TEST(StreamingPipeline, SynthesisFailureIsReported) {
  StreamRig r;
  r.rig.tts->failWith = platform::NewError("tembrix error: ERR: busy");
  r.Build();
  auto peer = r.peer();
  r.Respond();
  ASSERT_TRUE(r.rig.log->WaitForType(EventError));
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(r.rig.log->ControlTypes(), (Types{"BOT_THINKING", "BOT_RESPONSE", "BOT_SPEAKING", "ERROR"}));
  EXPECT_EQ(*r.rig.log->Events().back().Text(), "TTS error: tembrix error: ERR: busy");
  EXPECT_FALSE(peer.Locked([](Peer::Fields& s) { return s.agent.speaking; }));
}

// Once both text chunks are delivered, the interruption ends the turn before anything is spoken
// and before the scripted tool call runs. The result is only BOT_THINKING and INTERRUPTED, one
// request, and a context that still holds only the question.
TEST(StreamingPipeline, CancelledDuringTheStream) {
  StreamRig r;
  r.llm->Push(StreamScript{{kCheck, " Son"}, {{"get_time", "{}", "c1"}}, std::nullopt, true});
  r.Build();
  auto peer = r.peer();
  r.Respond();
  ASSERT_TRUE(eventually([&] { return r.llm->Delivered().size() == 1 && r.llm->Delivered()[0] == 2; }));
  peer.InternalInterrupt();
  ASSERT_TRUE(settled(peer));
  ASSERT_TRUE(r.rig.log->WaitForControl(2));
  EXPECT_EQ(r.rig.log->ControlTypes(), (Types{"BOT_THINKING", "INTERRUPTED"}));
  EXPECT_EQ(r.rig.session->ContextSize(), 1u);
  EXPECT_EQ(r.llm->CallCount(), 1u);
}

// ---- Spoken while written

// Audio chunks by generation, and the control events' generations.
std::vector<int64_t> audioGenerations(const EventLog& log) {
  std::vector<int64_t> out;
  for (const auto& e : log.Events()) {
    if (e.Type == EventAudioChunk) out.push_back(e.Generation);
  }
  return out;
}

// The model fake waits on the gate before its second chunk. Like the synthesis fake, it spends
// time on the shared fake clock: 100 ms per chunk, and 40 ms to first audio. With chunkBytes at
// kAudioPieceBytes each synthesized chunk is one event, so each sentence gives three audio events.
TEST(SpeakWhileWriting, PiecesAreSpokenInOrderWhileTheModelWrites) {
  StreamRig r(/*speakWhileWriting=*/true);
  auto gate = std::make_shared<Gate>();
  StreamScript script{{kCheck + " The first sentence is here. ", "And the sec", "ond one."}, {}, std::nullopt, false};
  script.gateBefore = 1;
  script.gate = gate;
  r.llm->Push(script);
  r.llm->clock = r.rig.clock;
  r.llm->perChunk = 100ms;
  r.rig.tts->clock = r.rig.clock;
  r.rig.tts->firstAudioAfter = 40ms;
  r.rig.tts->chunkBytes = kAudioPieceBytes;  // one event per chunk
  r.Build();
  auto peer = r.peer();
  const platform::TimePoint userEnd = r.rig.clock->Now();
  // The user's speech end at the current fake time is the origin of every figure below.
  peer.Locked([&](Peer::Fields& s) { s.turn.userSpeechEnd = userEnd; });
  r.Respond();

  // The first sentence is heard while the model is held before its next words.
  ASSERT_TRUE(r.rig.log->WaitForType(EventAudioChunk, 3));
  EXPECT_EQ(r.rig.tts->Texts(), std::vector<std::string>{"The first sentence is here."});
  // Only the first chunk has been handed over, so the first sentence was synthesized and heard
  // before the model wrote any more.
  EXPECT_EQ(r.llm->Delivered().at(0), 1u);
  // Spoken while written, BOT_RESPONSE waits for the whole answer and so comes after BOT_SPEAKING.
  EXPECT_EQ(r.rig.log->ControlTypes(), (Types{"BOT_THINKING", "BOT_SPEAKING"}));
  gate->Open();
  // The events are read on the log's own thread: wait for the last ones, not only for the tasks.
  ASSERT_TRUE(r.rig.log->WaitForType(EventAudioChunk, 6));
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotResponse));
  ASSERT_TRUE(settled(peer));

  EXPECT_EQ(r.rig.tts->Texts(), (std::vector<std::string>{"The first sentence is here.", "And the second one."}));
  EXPECT_EQ(r.rig.log->ControlTypes(), (Types{"BOT_THINKING", "BOT_SPEAKING", "BOT_RESPONSE"}));
  const auto events = r.rig.log->Events();
  const auto response = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.Type == EventBotResponse; });
  EXPECT_EQ(*response->Text(), "The first sentence is here. And the second one.") << "one event with the whole answer";
  EXPECT_EQ(history(r.rig.session).back(), "assistant:The first sentence is here. And the second one.");
  EXPECT_EQ(audioGenerations(*r.rig.log), std::vector<int64_t>(6, 0));

  // One clock: the model's first text at 100 ms completes the first sentence, heard 40 ms later (140 ms);
  // the model's next texts at 240 and 340 ms; the second sentence's synthesis from 340 to 380 ms.
  const auto b = r.rig.stream->GetLatencyBreakdown();
  EXPECT_EQ(b.LLMFirstToken, 100);
  EXPECT_EQ(b.LLM, 340);
  // 140 minus 100: first audio counted from the model's first text, not from its last at 340 ms.
  EXPECT_EQ(b.LLMToTTSFirstByte, 40);
  EXPECT_EQ(b.UserToTTSFirstByte, 140);
  // From the first sentence's synthesis start at 100 ms to the second's end at 380 ms: 280.
  EXPECT_EQ(b.TTSTotal, 280);
  EXPECT_FALSE(peer.Locked([](Peer::Fields& s) { return s.agent.speaking || s.agent.thinking; }));
}

TEST(SpeakWhileWriting, InterruptionStopsTheRestOfTheAnswer) {
  StreamRig r(/*speakWhileWriting=*/true);
  auto gate = std::make_shared<Gate>();
  StreamScript script{{kCheck + " One sentence here. ", "Two. ", "Three."}, {}, std::nullopt, false};
  script.gateBefore = 1;
  script.gate = gate;
  r.llm->Push(script);
  // Keeps the first sentence's synthesis open, so the agent is still speaking when it is
  // interrupted.
  r.rig.tts->holdOpen = true;  // the first sentence is still being spoken
  r.rig.tts->chunkBytes = kAudioPieceBytes;  // one event per chunk
  r.Build();
  auto peer = r.peer();
  r.Respond();
  ASSERT_TRUE(r.rig.log->WaitForType(EventAudioChunk, 3));
  peer.InternalInterrupt();
  // Opened only after the interruption, so the cancelled stream hands over nothing more and
  // Delivered stays at 1.
  gate->Open();
  ASSERT_TRUE(r.rig.log->WaitForType(EventInterrupted));
  ASSERT_TRUE(settled(peer));

  EXPECT_EQ(r.rig.tts->Texts(), std::vector<std::string>{"One sentence here."});
  EXPECT_EQ(r.llm->Delivered().at(0), 1u) << "the model's stream was cancelled";
  EXPECT_EQ(r.rig.log->ControlTypes(), (Types{"BOT_THINKING", "BOT_SPEAKING", "INTERRUPTED"}));
  // Only the first sentence's three chunks, all generation 0; generation 1, started by the
  // interruption, produced no audio.
  EXPECT_EQ(audioGenerations(*r.rig.log), std::vector<int64_t>(3, 0)) << "nothing of the new generation";
  // An answer cut off while written is not recorded (as a cut-off stream without sentences).
  EXPECT_EQ(r.rig.session->ContextSize(), 1u);
  EXPECT_FALSE(peer.Locked([](Peer::Fields& s) { return s.agent.speaking || s.agent.thinking; }));
}

// The second synthesis call fails. One. is spoken as three audio events, Two. fails with one
// ERROR, and Three. is never sent, while BOT_RESPONSE and the history still hold the whole written
// answer.
TEST(SpeakWhileWriting, SynthesisFailureMidAnswer) {
  StreamRig r(/*speakWhileWriting=*/true);
  r.llm->Push(StreamScript{{kCheck + " One. ", "Two. ", "Three."}, {}, std::nullopt, false});
  r.rig.tts->failWith = platform::NewError("tembrix error: ERR: busy");
  r.rig.tts->failAtCall = 2;
  r.rig.tts->chunkBytes = kAudioPieceBytes;  // one event per chunk
  r.Build();
  auto peer = r.peer();
  r.Respond();
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotResponse));
  ASSERT_TRUE(r.rig.log->WaitForType(EventError));
  ASSERT_TRUE(r.rig.log->WaitForType(EventAudioChunk, 3));
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(r.rig.tts->Texts(), (std::vector<std::string>{"One.", "Two."})) << "the rest is dropped, not retried";
  EXPECT_EQ(r.rig.log->Count(EventError), 1u);
  EXPECT_EQ(r.rig.log->Count(EventAudioChunk), 3u);
  for (const auto& e : r.rig.log->Events()) {
    if (e.Type == EventError) {
      EXPECT_EQ(*e.Text(), "TTS error: tembrix error: ERR: busy");
    }
    if (e.Type == EventBotResponse) {
      EXPECT_EQ(*e.Text(), "One. Two. Three.");
    }
  }
  EXPECT_EQ(history(r.rig.session).back(), "assistant:One. Two. Three.");
  EXPECT_FALSE(peer.Locked([](Peer::Fields& s) { return s.agent.speaking; }));
}

// A synthesis service that ignores the cancellation and delivers audio after a newer reply has started:
// that audio must neither play nor pass for the newer reply's.
TEST(StreamingPipeline, LateAudioOfACancelledSynthesisIsDropped) {
  // In each mode the first reply's synthesis holds its audio behind the gate until the second
  // reply's three generation-1 chunks are logged. When the gate opens, that late audio must not
  // appear, and the fake records a context canceled error for it.
  for (const bool whileWriting : {false, true}) {
    SCOPED_TRACE(whileWriting ? "spoken while written" : "spoken once written");
    StreamRig r(whileWriting);
    r.llm->Push(StreamScript{{kCheck + " First answer."}, {}, std::nullopt, false});
    r.llm->Push(StreamScript{{kCheck + " Second answer."}, {}, std::nullopt, false});
    auto late = std::make_shared<Gate>();
    r.rig.tts->lateFirstCall = late;
    r.rig.tts->chunkBytes = kAudioPieceBytes;  // one event per chunk
    r.Build();
    auto peer = r.peer();
    r.Respond();
    ASSERT_TRUE(eventually([&] { return r.rig.tts->Texts().size() == 1; }));
    peer.InternalInterrupt();
    r.Respond();
    ASSERT_TRUE(r.rig.log->WaitForType(EventAudioChunk, 3));
    late->Open();
    ASSERT_TRUE(settled(peer));
    EXPECT_EQ(audioGenerations(*r.rig.log), std::vector<int64_t>(3, 1)) << "only the second answer's audio";
    EXPECT_EQ(r.rig.tts->CallbackErrors(), std::vector<std::string>{"context canceled"});
  }
}

// ---- Streaming transcription

struct SttRig {
  Rig rig;
  std::shared_ptr<FakeStreamingSTT> stt = std::make_shared<FakeStreamingSTT>();
  // Installs the streaming transcription fake before Build.
  SttRig() { rig.stt = stt; }
  Peer peer() { return Peer(*rig.stream); }
  // 100 ms of silence, then 300 ms of tone: enough for a confirmed start.
  void StartSpeaking() {
    rig.Feed(Silence(100));
    rig.Feed(Tone(300, 0.1));
  }
  // 26 silent 10 ms chunks; the 26th ends the speech.
  void StopSpeaking() {
    for (int i = 0; i < 26; ++i) rig.FeedChunk(Silence(10));
  }
};

TEST(StreamingTranscription, PartialsFinalsAndTheAudioQueue) {
  SttRig r;
  r.rig.Build();
  auto peer = r.peer();
  // At idle the second loud chunk confirms the start and opens the stream session.
  r.rig.Feed(Silence(100));
  const Bytes loud = Tone(10, 0.1);
  r.rig.FeedChunk(loud);
  r.rig.FeedChunk(loud);  // speech start
  ASSERT_EQ(r.stt->Sessions().size(), 1u);
  auto s = r.stt->Sessions()[0];
  // An odd-length chunk, which the queue receives without its last byte.
  r.rig.FeedChunk(Bytes(1001, 0));
  // The queue got the lead-in, then the speech-start chunk, then the odd chunk without its last byte.
  auto q = s.queue->Drain();
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0], Concat({Silence(100), loud}));
  EXPECT_EQ(q[1], loud);
  EXPECT_EQ(q[2].size(), 1000u);
  // 8820 bytes of lead-in silence, two 882-byte loud chunks and the 1000 kept bytes make 11584.
  EXPECT_EQ(peer.Locked([](Peer::Fields& m) { return m.captured.lastUserAudio.size(); }), 8820u + 2 * 882 + 1000);

  // A partial before the speech end; the final after it starts the reply with that text.
  s.cb("what", false);
  r.StopSpeaking();
  EXPECT_TRUE(s.queue->Closed()) << "speech end closes the audio queue";
  s.cb("what time is it", true);
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotSpeaking));
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(r.rig.log->ControlTypes(), (Types{"USER_SPEAKING", "TRANSCRIPT_PARTIAL", "USER_STOPPED",
                                              "TRANSCRIPT_FINAL", "BOT_THINKING", "BOT_RESPONSE", "BOT_SPEAKING"}));
  EXPECT_EQ(r.rig.session->LastUser(), "what time is it");
  EXPECT_FALSE(peer.Locked([](Peer::Fields& m) { return m.agent.paused; }));
  EXPECT_EQ(r.stt->BatchCalls(), 0u);

  // A callback of the finished utterance arriving after the next speech start changes nothing.
  r.StartSpeaking();
  ASSERT_TRUE(r.rig.log->WaitForType(EventUserSpeaking, 2));
  ASSERT_TRUE(settled(peer));
  const size_t n = r.rig.log->ControlTypes().size();
  // The old session's callbacks arrive after the second speech start, and neither the final nor
  // the partial may emit.
  s.cb("late words here", true);
  s.cb("late", false);
  // Events keep their order: whatever the late callbacks emitted would come before this one.
  peer.Emit(EventError, std::string("marker"));
  ASSERT_TRUE(r.rig.log->WaitForType(EventError));
  EXPECT_EQ(r.rig.log->ControlTypes().size(), n + 1) << "the late callbacks emitted something";
  EXPECT_TRUE(s.ctx->IsDone()) << "the next speech start cancels the old stream";
}

// The user pauses past the hang-over and goes on before the service gave the final text: one utterance,
// transcribed from its beginning by the next stream, so the words before the pause are not lost.
TEST(StreamingTranscription, SpeechAgainBeforeTheFinalTextContinuesTheUtterance) {
  SttRig r;
  r.rig.Build();
  auto peer = r.peer();
  r.StartSpeaking();
  r.StopSpeaking();
  ASSERT_EQ(r.stt->Sessions().size(), 1u);
  auto first = r.stt->Sessions()[0];
  ASSERT_TRUE(first.queue->Closed());
  // Everything the first stream was sent, joined into one buffer.
  const auto firstQueue = first.queue->Drain();
  const Bytes firstHeard = Concat({firstQueue.begin(), firstQueue.end()});

  r.StartSpeaking();
  ASSERT_EQ(r.stt->Sessions().size(), 2u);
  auto second = r.stt->Sessions()[1];
  auto q = second.queue->Drain();
  ASSERT_FALSE(q.empty());
  ASSERT_GT(q[0].size(), firstHeard.size());
  EXPECT_TRUE(std::equal(firstHeard.begin(), firstHeard.end(), q[0].begin()))
      << "the second stream starts with all the first one heard";
  EXPECT_TRUE(first.ctx->IsDone());
  // The first stream's late final is dropped, so the second stream's text becomes the only
  // TRANSCRIPT_FINAL.
  first.cb("what time", true);  // late, and part of the utterance the second stream transcribes
  r.StopSpeaking();
  second.cb("what time is it in Madrid", true);
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotSpeaking));
  ASSERT_TRUE(settled(peer));
  EXPECT_EQ(r.rig.log->Count(EventTranscriptFinal), 1u);
  EXPECT_EQ(r.rig.session->LastUser(), "what time is it in Madrid");
  // The export holds the whole utterance, pause included.
  const auto exported = r.rig.stream->ExportLastUserAudio();
  ASSERT_NE(exported.raw, nullptr);
  EXPECT_GE(exported.raw->size(), q[0].size());

  // Once the final text has come and the answer started, speech is a new utterance: its stream's lead-in
  // reaches back no further than the last utterance's end, so none of its words is heard twice.
  r.StartSpeaking();
  ASSERT_EQ(r.stt->Sessions().size(), 3u);
  auto third = r.stt->Sessions()[2].queue->Drain();
  ASSERT_FALSE(third.empty());
  // The bound is the 260 ms of silence since the last utterance ended, plus the new 100 ms of
  // silence and 300 ms of tone.
  EXPECT_LE(third[0].size(), Concat({Silence(260), Silence(100), Tone(300, 0.1)}).size());
}

// The final text has come and the agent is still thinking when the user speaks again: a new utterance,
// whose stream is not sent the words of the last one again (its lead-in reaches back to that one's end).
TEST(StreamingTranscription, SpeechWhileTheAgentThinksHearsNoWordTwice) {
  SttRig r;
  auto model = std::make_shared<Gate>();
  // The model is held, so the agent is still thinking when the user speaks again.
  r.rig.Llm().gate = model;
  r.rig.Build();
  auto peer = r.peer();
  r.StartSpeaking();
  r.StopSpeaking();
  r.stt->Sessions()[0].cb("what time is it", true);
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotThinking));

  r.StartSpeaking();
  ASSERT_EQ(r.stt->Sessions().size(), 2u);
  auto q = r.stt->Sessions()[1].queue->Drain();
  ASSERT_FALSE(q.empty());
  EXPECT_LE(q[0].size(), Concat({Silence(260), Silence(100), Tone(300, 0.1)}).size());
  model->Open();
  ASSERT_TRUE(settled(peer));
}

TEST(StreamingTranscription, FailingStreamFallsBackToBatch) {
  SttRig r;
  // The stream refuses to open. A warning is printed, and after the hold the utterance goes once
  // to batch transcription; the third event, TRANSCRIPT_FINAL, carries the batch text.
  r.stt->failOpen = true;
  r.rig.Build();
  r.StartSpeaking();
  const std::string out = r.rig.logger->TakePrinted();
  EXPECT_EQ(out, "Warning: could not start streaming STT (falling back to batch): stream refused\n");
  r.StopSpeaking();
  ASSERT_TRUE(r.rig.PassTime(kHoldTime));
  ASSERT_TRUE(r.rig.log->WaitForType(EventTranscriptFinal));
  EXPECT_EQ(r.stt->BatchCalls(), 1u);
  EXPECT_EQ(*r.rig.log->Events()[2].Text(), "fallback words here");
}

// While the agent speaks, the words in the transcript text are counted against
// MinWordsToInterrupt. A partial with enough words interrupts before it is reported. A final with
// too few words leaves the agent paused while the user talks, and resumes it once they have
// stopped.
TEST(StreamingTranscription, BargeInOnPartialText) {
  struct Row {
    const char* name;
    int minWords;
    std::vector<std::pair<std::string, bool>> texts;
    bool stopFirst;  // the user has stopped speaking when the texts arrive
    Types want;      // after USER_SPEAKING (and USER_STOPPED)
  };
  const Row rows[] = {
      {"partial text interrupts while the user talks", 1, {{"stop talking", false}}, false,
       {"INTERRUPTED", "TRANSCRIPT_PARTIAL"}},
      {"too few words: partial only", 3, {{"stop it", false}}, false, {"TRANSCRIPT_PARTIAL"}},
      {"too few words in the final text, user still talking: stays paused", 3, {{"stop it", true}}, false, {}},
      {"too few words in the final text: the agent resumes", 3, {{"stop it", true}}, true, {"BOT_RESUMED"}},
      {"enough words", 3, {{"please stop it", false}}, false, {"INTERRUPTED", "TRANSCRIPT_PARTIAL"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SttRig r;
    r.rig.config.MinWordsToInterrupt = row.minWords;
    // Keeps the synthesis open, so the agent is still speaking when the texts arrive.
    r.rig.tts->holdOpen = true;
    r.rig.Build();
    auto peer = r.peer();
    peer.Go([peer]() mutable { peer.RunLLMAndTTS(peer.RootContext()); });
    ASSERT_TRUE(r.rig.log->WaitForType(EventBotSpeaking));
    r.StartSpeaking();
    ASSERT_TRUE(r.rig.log->WaitForType(EventUserSpeaking));
    if (row.stopFirst) {
      r.StopSpeaking();
      ASSERT_TRUE(r.rig.log->WaitForType(EventUserStopped));
    }
    // Only the control events after this point are compared with want.
    const size_t base = r.rig.log->ControlTypes().size();
    auto s = r.stt->Sessions().at(0);
    // Output printed while the callbacks run is captured and discarded.
    testing::internal::CaptureStdout();
    for (const auto& [text, final] : row.texts) s.cb(text, final);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.rig.log->WaitForControl(base + row.want.size()));
    auto types = r.rig.log->ControlTypes();
    EXPECT_EQ(Types(types.begin() + static_cast<std::ptrdiff_t>(base), types.end()), row.want);
    const bool interrupted = !row.want.empty() && row.want.front() == "INTERRUPTED";
    // Without an interruption the pause holds while the user speaks, and is lifted when they stopped.
    if (!interrupted) {
      // The pause set at speech start remains exactly when the user has not stopped.
      EXPECT_EQ(peer.Locked([](Peer::Fields& m) { return m.agent.paused; }), !row.stopFirst);
    }
  }
}

// The first request returns the wait token, giving TURN_INCOMPLETE. No new request is sent until a
// full kRetryDelay has passed on the fake clock, and then the second request answers, so
// BOT_THINKING appears twice.
TEST(StreamingTranscription, IncompleteTurnRetriesAfterASecond) {
  SttRig r;
  r.rig.Llm().Push(kCircle);
  r.rig.Build();
  auto peer = r.peer();
  r.StartSpeaking();
  r.StopSpeaking();
  r.stt->Sessions().at(0).cb("I want to", true);
  ASSERT_TRUE(r.rig.log->WaitForType(EventTurnIncomplete));
  ASSERT_TRUE(r.rig.PassTime(kRetryDelay - 1ns));
  // Still waiting just short of the delay: no second request yet.
  ASSERT_TRUE(r.rig.PassTime(1ns));
  ASSERT_TRUE(r.rig.log->WaitForType(EventBotSpeaking));
  EXPECT_EQ(r.rig.Llm().CallCount(), 2u);
  EXPECT_EQ(r.rig.log->ControlTypes(),
            (Types{"USER_SPEAKING", "USER_STOPPED", "TRANSCRIPT_FINAL", "BOT_THINKING", "TURN_INCOMPLETE",
                   "BOT_THINKING", "BOT_RESPONSE", "BOT_SPEAKING"}));
  ASSERT_TRUE(settled(peer));
}

}  // namespace
}  // namespace streamtest
