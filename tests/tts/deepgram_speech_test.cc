#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/providers/tts/deepgram.h"
#include "tests/support/ws_server.h"
#include "tests/tts/pcm_fixtures.h"

namespace deepgram_speech_test {
namespace {

using namespace std::chrono_literals;
using orchestrator::Bytes;
using platform::Background;
using platform::ContextPtr;
using platform::Error;
using providers::tts::DeepgramTTS;
using providers::tts::DeepgramTTSSettings;
using providers::tts::ErrSynthesisAborted;
using providers::tts::NewDeepgramTTS;
using testsupport::WsServer;
using testsupport::WsServerConn;

const std::string kKey = "dg-secret-key";

// What the service does on the n-th Flush it receives (over all connections).
enum class Turn {
  kSpeak,           // audio in pieces, then "Flushed"
  kStall,           // one piece, then nothing
  kDrop,            // one piece, then the TCP connection goes
  kCloseWithReason, // one piece, then a close frame as the service sends on a bad request
  kErrorMessage,    // an "Error" message
  kOversized,       // announces a message over the size limit
  kCloseWhenIdle,   // closes the connection before answering: a kept connection the service had timed out
};

// Deepgram's speak socket as documented: "Metadata" on connecting, "Speak" texts gathered until "Flush",
// the audio as binary messages, then "Flushed"; "Warning" thrown in to be skipped.
class FakeDeepgram {
 public:
  FakeDeepgram(std::vector<Turn> turns, Bytes pcm) : turns_(std::move(turns)), pcm_(std::move(pcm)) {
    auto s = WsServer::Start([this](WsServerConn& conn) { serve(conn); });
    EXPECT_TRUE(s.ok());
    server_ = std::move(s).value();
  }
  WsServer& Server() { return *server_; }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }

 private:
  void serve(WsServerConn& conn) {
    conn.SendText(R"({"type":"Metadata","request_id":"8f4b7a0e-0d45-4f0c-a3a0-5d0c8f7f1c11",)"
                  R"("model_name":"aura-2-thalia-en","model_version":"2025-04-07.0","model_uuid":"ecb76e9d"})");
    std::string pending;
    for (;;) {
      auto msg = conn.Read();
      if (!msg) return;
      auto body = nlohmann::json::parse(msg->data, nullptr, false);
      const std::string type = body.is_object() ? body.value("type", "") : "";
      if (type == "Speak") {
        pending += body.value("text", "");
      } else if (type == "Close") {
        conn.Close();
        return;
      } else if (type == "Flush") {
        Turn turn = Turn::kSpeak;
        {
          std::lock_guard<std::mutex> lock(mu_);
          texts_.push_back(pending);
          if (flushes_ < turns_.size()) turn = turns_[flushes_];
          ++flushes_;
        }
        pending.clear();
        if (!answer(conn, turn)) return;
      }
    }
  }

  // False when the connection is gone afterwards.
  bool answer(WsServerConn& conn, Turn turn) {
    const std::string_view audio(reinterpret_cast<const char*>(pcm_.data()), pcm_.size());
    switch (turn) {
      case Turn::kCloseWhenIdle:
        conn.Close(1011, "NET-0001");
        return false;
      case Turn::kErrorMessage:
        return conn.SendText(R"({"type":"Error","description":"Failed to process the text.","code":"UNKNOWN"})");
      case Turn::kOversized:
        conn.SendOversizedHeader(11 * 1024 * 1024);
        while (conn.Read()) {  // until the client's close frame, which is answered
        }
        return false;
      default:
        break;
    }
    conn.SendBinary(audio.substr(0, 4801));
    if (turn == Turn::kStall) {
      conn.Pause(30s);
      return false;
    }
    if (turn == Turn::kDrop) {
      conn.Drop();
      return false;
    }
    if (turn == Turn::kCloseWithReason) {
      conn.Close(1008, "DATA-0000");
      return false;
    }
    conn.SendText(R"({"type":"Warning","description":"Text contains unsupported characters.","code":"W-0001"})");
    for (size_t off = 4801; off < audio.size(); off += 4801) conn.SendBinary(audio.substr(off, 4801));
    return conn.SendText(R"({"type":"Flushed","sequence_id":0})");
  }

  const std::vector<Turn> turns_;
  const Bytes pcm_;
  std::mutex mu_;
  std::vector<std::string> texts_;  // guarded by mu_
  size_t flushes_ = 0;              // guarded by mu_
  std::unique_ptr<WsServer> server_;
};

struct Outcome {
  Error err;
  std::vector<Bytes> chunks;
};

Outcome Speak(DeepgramTTS& tts, const ContextPtr& ctx = Background(),
              const orchestrator::Language& lang = orchestrator::LanguageEnglish,
              const std::function<Error(size_t)>& onEach = nullptr) {
  Outcome out;
  out.err = tts.StreamSynthesize(ctx, "Hello there.", orchestrator::VoiceF1, lang, [&](const Bytes& c) {
    out.chunks.push_back(c);
    return onEach ? onEach(out.chunks.size()) : Error();
  });
  return out;
}

std::shared_ptr<DeepgramTTS> Tts(FakeDeepgram& fake, std::string model = "") {
  DeepgramTTSSettings s;
  s.serviceURL = fake.Server().URL();
  s.model = std::move(model);
  return NewDeepgramTTS(kKey, s);
}

const Bytes kPcm = ttstest::TonePcm(440, 24000, 0.4);

// The documented exchange, the key in the upgrade's Authorization header, the audio resampled to the
// device's rate; one connection serves every reply in the same language, a new language opens a new one.
TEST(DeepgramSpeech, RepliesOnOneKeptConnection) {
  FakeDeepgram fake({}, kPcm);
  auto tts = Tts(fake);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Outcome out = Speak(*tts);
    ASSERT_FALSE(out.err) << out.err.Message();
    EXPECT_GT(out.chunks.size(), 1u);
    EXPECT_EQ(ttstest::Joined(out.chunks), ttstest::Resampled(kPcm, 24000, 44100));
  }
  EXPECT_EQ(fake.Server().Connections(), 1);
  EXPECT_EQ(fake.Server().UpgradeHeader(0, "authorization"), "Token " + kKey);
  EXPECT_EQ(fake.Server().Targets()[0], "/v1/speak?encoding=linear16&model=aura-2-thalia-en&sample_rate=24000");
  EXPECT_EQ(fake.Texts(), (std::vector<std::string>{"Hello there.", "Hello there.", "Hello there."}));

  ASSERT_FALSE(Speak(*tts, Background(), orchestrator::LanguageSpanish).err);
  EXPECT_EQ(fake.Server().Connections(), 2);
  EXPECT_EQ(fake.Server().Targets()[1], "/v1/speak?encoding=linear16&model=aura-2-celeste-es&sample_rate=24000");
  EXPECT_TRUE(fake.Server().WaitCloseCode(0, 5s)) << "the English connection is let go";

  ASSERT_FALSE(tts->Close(Background()));
  EXPECT_EQ(fake.Server().Requests().back(), R"({"type":"Close"})");
}

// Every failure is reported with what the service said, never with the key, and the next reply works on a
// new connection.
TEST(DeepgramSpeech, FailuresThenRecovery) {
  const struct {
    Turn turn;
    const char* want;
  } cases[] = {
      // First, on a fresh connection: on a kept one, a failure before anything arrived is taken for a
      // connection closed while idle and tried again.
      {Turn::kOversized, "failed to read from deepgram: "},
      {Turn::kDrop, "failed to read from deepgram: "},
      {Turn::kCloseWithReason, "(status 1008: DATA-0000)"},
      {Turn::kErrorMessage, "deepgram tts error: Failed to process the text."},
  };
  std::vector<Turn> turns;
  for (const auto& c : cases) {
    turns.push_back(c.turn);
    turns.push_back(Turn::kSpeak);
  }
  FakeDeepgram fake(turns, kPcm);
  auto tts = Tts(fake);
  int connections = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Outcome out = Speak(*tts);
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err.Message().find(c.want), std::string::npos) << out.err.Message();
    EXPECT_EQ(out.err.Message().find(kKey), std::string::npos);
    out = Speak(*tts);
    EXPECT_FALSE(out.err) << out.err.Message();
    EXPECT_EQ(ttstest::Joined(out.chunks), ttstest::Resampled(kPcm, 24000, 44100));
    EXPECT_EQ(fake.Server().Connections(), ++connections) << "each failure costs its connection";
  }
}

// A kept connection the service closed while idle is replaced without the caller seeing a failure.
TEST(DeepgramSpeech, AConnectionClosedWhileIdleIsReplaced) {
  FakeDeepgram fake({Turn::kSpeak, Turn::kCloseWhenIdle, Turn::kSpeak}, kPcm);
  auto tts = Tts(fake);
  ASSERT_FALSE(Speak(*tts).err);
  Outcome out = Speak(*tts);
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(ttstest::Joined(out.chunks), ttstest::Resampled(kPcm, 24000, 44100));
  EXPECT_EQ(fake.Server().Connections(), 2);
}

// A stall ends with the caller's context, Abort ends a synthesis in progress from another thread, and
// onChunk's error ends it too; each drops the connection (its audio would be read as the next reply's).
TEST(DeepgramSpeech, StallCancellationAndAbort) {
  FakeDeepgram fake({Turn::kStall, Turn::kStall, Turn::kSpeak, Turn::kSpeak}, kPcm);
  auto tts = Tts(fake);
  {
    SCOPED_TRACE("deadline");
    auto [ctx, cancel] = platform::WithTimeout(Background(), 300ms);
    Outcome out = Speak(*tts, ctx);
    EXPECT_TRUE(platform::Is(out.err, platform::ErrDeadlineExceeded)) << out.err.Message();
    EXPECT_EQ(out.chunks.size(), 1u);
  }
  {
    SCOPED_TRACE("abort");
    std::promise<void> first;
    std::thread aborter([&] {
      first.get_future().wait();
      (void)tts->Abort();
    });
    Outcome out = Speak(*tts, Background(), orchestrator::LanguageEnglish, [&](size_t n) {
      if (n == 1) first.set_value();
      return Error();
    });
    aborter.join();
    EXPECT_TRUE(platform::Is(out.err, ErrSynthesisAborted)) << out.err.Message();
  }
  {
    SCOPED_TRACE("the caller's error");
    const Error mine = platform::NewError("player gone");
    Outcome out = Speak(*tts, Background(), orchestrator::LanguageEnglish, [&](size_t) { return mine; });
    EXPECT_TRUE(platform::Is(out.err, mine));
    EXPECT_EQ(out.chunks.size(), 1u);
  }
  Outcome out = Speak(*tts);
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(fake.Server().Connections(), 4);
}

}  // namespace
}  // namespace deepgram_speech_test
