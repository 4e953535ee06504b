// Whole conversations through the server: real speech in, the stream's events and the reply's audio out.
// Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model, and GCC warns about it
// under -fsanitize=thread (at the header that defines it, hence before every include).
#if defined(__SANITIZE_THREAD__) && defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include "tests/server/harness.h"

namespace servertest {
namespace {

constexpr int kRate = 16000;

class ConversationTest : public ServerFixture {};

// A question with a tool call, answered in audio at the client's rate; the client's playback reports reach
// the stream (so the turn's figures are complete) and the turn shows in the metrics.
TEST_F(ConversationTest, QuestionToolCallAndSpokenReply) {
  StartAll(R"(
transcript: what time is it
answer: One moment. | tool get_time {}
answer: It is ten o'clock.
)");
  auto client = Client::Dial(Port());
  ASSERT_TRUE(client->Connected()) << client->DialError();
  client->StartReading();
  ASSERT_FALSE(client->SendText(StartMessage(kRate)));
  auto started = client->WaitEvent("started", 10s);
  ASSERT_TRUE(started.is_object()) << client->Log();
  EXPECT_EQ(started["sampleRate"], kRate);
  EXPECT_EQ(started["firstSpeaker"], "user");

  std::vector<int16_t> mic = Utterance("what time is it", kRate, 300, 6000);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    // A well-behaved client: microphone frames at real-time pace, and every 100 ms a report of what it
    // played (all the audio it received so far, the rest of the period as silence).
    const size_t frame = kRate / 50;
    size_t reported = 0;
    auto next = std::chrono::steady_clock::now();
    for (size_t off = 0, i = 0; off < mic.size() && !done; off += frame, ++i) {
      if (client->SendPCM(mic.data() + off, std::min(frame, mic.size() - off))) return;
      if (i % 5 == 4) {
        const size_t received = client->AudioBytes() / 2;
        const size_t audio = std::min<size_t>(received - reported, 5 * frame);
        reported += audio;
        client->SendText(nlohmann::json{{"type", "played"}, {"generation", 0}, {"audio", audio},
                                        {"silence", 5 * frame - audio}}
                             .dump());
      }
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
  });

  auto transcript = client->WaitEvent("TRANSCRIPT_FINAL", 20s);
  EXPECT_EQ(transcript.value("data", ""), "what time is it") << client->Log();
  auto tool = client->WaitEvent("TOOL_CALL", 20s);
  EXPECT_EQ(tool["data"].value("name", ""), "get_time") << client->Log();
  auto reply = client->WaitEvent("BOT_RESPONSE", 20s, 2);
  EXPECT_NE(reply.value("data", "").find("ten o'clock"), std::string::npos) << client->Log();
  auto latency = client->WaitEvent("LATENCY", 20s);
  ASSERT_TRUE(latency.is_object()) << client->Log();
  EXPECT_GT(latency["data"].value("response_gap_ms", 0), 0);
  EXPECT_GT(latency["data"].value("stt_ms", 0), 0);
  sender.join();
  // Both sentences, at the client's rate: well over a second of 16-bit audio at 16 kHz.
  EXPECT_GT(client->AudioBytes(), size_t{2 * kRate});
  EXPECT_TRUE(transcript.contains("session_id"));

  const std::string m = Metrics();
  EXPECT_EQ(Series(m, "voice_conversations_open"), 1) << m;
  EXPECT_GE(Series(m, "voice_turns_total"), 1) << m;
  EXPECT_GE(Series(m, "voice_response_gap_seconds_count"), 1) << m;
  EXPECT_GE(Series(m, "voice_stage_latency_seconds_count{stage=\"stt\"}"), 1) << m;

  ASSERT_FALSE(client->Conn().Close(platform::Background()));
  EXPECT_TRUE(server->WaitOpenAtMost(0, 10s));
  EXPECT_EQ(server->Open(), 0u);
  EXPECT_EQ(Series(Metrics(), "voice_conversations_open"), 0);
}

// Speaking over the agent's reply stops it: no more of its audio reaches the client, its synthesis is cut
// off, and the new utterance is answered. When the stream reports the interruption, the client learns the
// new generation.
TEST_F(ConversationTest, BargeInInterruptsTheReply) {
  StartAll(R"(
transcript: tell me a story
answer: Once upon a time there was a small robot who lived in a quiet town and loved to count the stars every night of the year, one by one, until the sun came up again.
transcript: stop please
answer: Okay.
)");
  auto client = Client::Dial(Port());
  ASSERT_TRUE(client->Connected()) << client->DialError();
  client->StartReading();
  ASSERT_FALSE(client->SendText(StartMessage(kRate)));
  ASSERT_TRUE(client->WaitEvent("started", 10s).is_object()) << client->Log();

  std::atomic<bool> done{false};
  std::thread sender([&] {
    client->Stream(Utterance("tell me a story", kRate, 300, 0), kRate);
    // Silence until the reply is playing, then the interruption.
    std::vector<int16_t> quiet(kRate / 50, 0);
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (client->AudioBytes() < size_t{kRate} && !done && std::chrono::steady_clock::now() < limit) {
      client->Stream(quiet, kRate);
    }
    client->Stream(Utterance("stop please", kRate, 500, 5000), kRate, &done);
  });

  auto second = client->WaitEvent("TRANSCRIPT_FINAL", 40s, 2);
  EXPECT_EQ(second.value("data", ""), "stop please") << client->Log();
  auto reply = client->WaitEvent("BOT_RESPONSE", 20s, 2);
  EXPECT_EQ(reply.value("data", ""), "Okay.") << client->Log();
  ASSERT_TRUE(client->WaitEvent("BOT_SPEAKING", 20s, 2).is_object()) << client->Log();
  // Not a byte of the old reply after the user started speaking over it.
  const int64_t atBarge = client->AudioAt("USER_SPEAKING", 2), atAnswer = client->AudioAt("BOT_SPEAKING", 2);
  EXPECT_GE(atBarge, kRate) << client->Log();
  EXPECT_EQ(atAnswer, atBarge) << client->Log();
  EXPECT_GE(services->CutOff(), 1);
  auto interrupted = client->WaitEvent("INTERRUPTED", 0s);
  if (interrupted.is_object()) {
    EXPECT_GE(interrupted.value("generation", 0), 1);
  }
  done = true;
  sender.join();
}

}  // namespace
}  // namespace servertest
