// Time limits on the services: a service that accepts a request and then says nothing ends the turn with
// an error naming the limit, instead of leaving the agent processing, thinking or speaking for ever.
#include <gtest/gtest.h>

#include "tests/stream/fakes.h"

namespace streamtest {
namespace {

using Peer = ManagedStreamTestPeer;

TEST(ServiceTimeouts, AStalledServiceEndsTheTurnWithItsLimit) {
  enum class Stage { Transcription, Reply, StreamedReply, Synthesis, StreamedSynthesis };
  struct Row {
    const char* name;
    Stage stage;
    std::string want;
  } rows[] = {
      {"transcription", Stage::Transcription, "transcription error: no transcript within 1s"},
      {"one-shot reply", Stage::Reply, "LLM error: no reply within 1s"},
      {"streamed reply", Stage::StreamedReply, "Streaming LLM error: no reply within 1s"},
      {"synthesis after a one-shot reply", Stage::Synthesis, "TTS error: no audio within 1s"},
      {"synthesis after a streamed reply", Stage::StreamedSynthesis, "TTS error: no audio within 1s"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    rig.config.STTTimeout = 1;
    rig.config.LLMTimeout = 1;
    rig.config.TTSTimeout = 1;
    auto streaming = std::make_shared<ScriptedStreamingLLM>();
    if (row.stage == Stage::StreamedReply || row.stage == Stage::StreamedSynthesis) rig.llm = streaming;
    if (row.stage == Stage::StreamedReply) streaming->Push(StreamScript{{}, {}, std::nullopt, true});
    // A gate nobody opens: the service never answers.
    if (row.stage == Stage::Transcription) rig.Stt().gate = std::make_shared<Gate>();
    if (row.stage == Stage::Reply) rig.Llm().gate = std::make_shared<Gate>();
    if (row.stage == Stage::Synthesis || row.stage == Stage::StreamedSynthesis) {
      rig.tts->chunks = 0;
      rig.tts->holdOpen = true;
    }
    rig.Build();
    rig.session->AddMessage("user", "what time is it");
    Peer peer(*rig.stream);
    if (row.stage == Stage::Transcription) {
      peer.Go([peer, audio = Bytes(8820, 0)]() mutable { peer.RunBatchPipeline(audio); });
    } else {
      peer.Go([peer]() mutable { peer.RunLLMAndTTS(peer.RootContext()); });
    }
    // The stalled service has been called (its limit is set before the call), then the limit passes on the
    // stream's clock.
    ASSERT_TRUE(eventually([&] {
      switch (row.stage) {
        case Stage::Transcription: return rig.Stt().CallCount() == 1;
        case Stage::Reply: return rig.Llm().CallCount() == 1;
        case Stage::StreamedReply: return streaming->CallCount() == 1;
        default: return rig.tts->Texts().size() == 1;
      }
    }));
    rig.clock->Advance(1s);
    ASSERT_TRUE(rig.log->WaitForType(EventError));
    ASSERT_TRUE(settled(peer));
    ASSERT_EQ(rig.log->Count(EventError), 1u);
    for (const auto& e : rig.log->Events()) {
      if (e.Type == EventError) {
        EXPECT_EQ(*e.Text(), row.want);
      }
    }
    EXPECT_FALSE(peer.Locked([](Peer::Fields& s) { return s.agent.speaking; }));
  }
}

TEST(ServiceTimeouts, NoLimitWhenTheServiceAnswers) {
  // The limits cover the wait for the first data only: a synthesis that keeps streaming past them is fine.
  Rig rig;
  rig.config.TTSTimeout = 1;
  rig.tts->chunks = 4;
  rig.tts->intervalMs = 400;
  rig.tts->clock = rig.clock;
  rig.Build();
  rig.session->AddMessage("user", "what time is it");
  Peer peer(*rig.stream);
  peer.Go([peer]() mutable { peer.RunLLMAndTTS(peer.RootContext()); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.PassTime(400ms)) << "between chunks " << i << " and " << i + 1;
  ASSERT_TRUE(settled(peer));
  ASSERT_TRUE(rig.log->WaitForType(EventAudioChunk, 12)) << "four chunks of three pieces, the last 1.2 s in";
  EXPECT_EQ(rig.log->Count(EventError), 0u);
}

}  // namespace
}  // namespace streamtest
