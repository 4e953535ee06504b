#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/platform/clock.h"
#include "pkg/platform/websocket.h"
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
  kRefuseFlush,     // the Warning the service sends for a flush over its limit, and nothing else
};

// The service's answer to the 21st Flush within a minute on one socket (the limit: "Flush" page of
// https://developers.deepgram.com/docs/tts-ws-flush; the message as quoted in
// https://github.com/deepgram/deepgram-python-sdk/pull/653).
const char* const kExcessiveFlush =
    R"({"type":"Warning","warn_code":"EXCESSIVE_FLUSH","warn_msg":"Rate limit exceeded for flushes. Please try again later."})";

// Handshake refusals in the shape of https://developers.deepgram.com/docs/errors ({"err_code","err_msg",
// "request_id"}): 401 for a missing or wrong key, 400 for a parameter the socket does not take.
std::optional<testsupport::WsRefusal> CheckSpeakUpgrade(const std::string& target, const testsupport::WsHeaders& headers,
                                                        const std::string& key) {
  if (testsupport::FindWsHeader(headers, "authorization") != "Token " + key) {
    return testsupport::WsRefusal{
        401, R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials.","request_id":"6f1c9a52-0c1e-4d2e-9b1d-2a4c5e7f8a90"})"};
  }
  // Models from deepgram-python-sdk src/deepgram/types/speak_v1model.py (a few of them), rates from
  // speak_v1sample_rate.py, encodings from speak_v1encoding.py.
  static const char* const kModels[] = {"aura-2-thalia-en", "aura-2-celeste-es", "aura-2-andromeda-en",
                                        "aura-asteria-en"};
  static const char* const kRates[] = {"8000", "16000", "24000", "32000", "48000"};
  auto param = [&](const std::string& name) -> std::string {
    const size_t at = target.find(name + "=");
    if (at == std::string::npos) return "";
    const size_t start = at + name.size() + 1;
    return target.substr(start, target.find('&', start) - start);
  };
  const std::string model = param("model"), rate = param("sample_rate"), encoding = param("encoding");
  const bool modelOK = std::find(std::begin(kModels), std::end(kModels), model) != std::end(kModels);
  const bool rateOK = std::find(std::begin(kRates), std::end(kRates), rate) != std::end(kRates);
  if (!modelOK || !rateOK || (encoding != "linear16" && encoding != "mulaw" && encoding != "alaw")) {
    return testsupport::WsRefusal{
        400, R"({"err_code":"Bad Request","err_msg":"Bad Request: unsupported model, encoding or sample_rate.","request_id":"0b7d3e1a-5c2f-4e8b-a6d9-3f1e2c4b5a60"})"};
  }
  return std::nullopt;
}

// Deepgram's speak socket as documented: "Metadata" on connecting, "Speak" texts gathered until "Flush",
// the audio as binary messages, then "Flushed"; "Warning" thrown in to be skipped.
class FakeDeepgram {
 public:
  FakeDeepgram(std::vector<Turn> turns, Bytes pcm,
               std::shared_ptr<const platform::Clock> clock = platform::SystemClock())
      : turns_(std::move(turns)), pcm_(std::move(pcm)), clock_(std::move(clock)) {
    testsupport::WsServerOptions options;
    options.checkUpgrade = [](const std::string& target, const testsupport::WsHeaders& headers) {
      return CheckSpeakUpgrade(target, headers, kKey);
    };
    auto s = WsServer::Start([this](WsServerConn& conn) { serve(conn); }, options);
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
    std::deque<platform::TimePoint> flushes;  // this socket's, within the last minute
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
        const platform::TimePoint now = clock_->Now();
        while (!flushes.empty() && now.Sub(flushes.front()) >= 60s) flushes.pop_front();
        if (flushes.size() >= 20) {
          if (!conn.SendText(kExcessiveFlush)) return;
          continue;
        }
        flushes.push_back(now);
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
      case Turn::kRefuseFlush:
        return conn.SendText(kExcessiveFlush);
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
  const std::shared_ptr<const platform::Clock> clock_;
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

std::shared_ptr<DeepgramTTS> Tts(FakeDeepgram& fake, std::string model = "", DeepgramTTSSettings s = {},
                                 const std::string& key = kKey) {
  s.serviceURL = fake.Server().URL();
  s.model = std::move(model);
  return NewDeepgramTTS(key, s);
}

// Collects what the adapter reports through onWarning; the adapter calls it on the synthesizing thread.
struct Warnings {
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  std::function<void(const std::string&)> Hook() {
    return [this](const std::string& w) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(w);
    };
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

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

// The service refuses the upgrade for a wrong key or a model it does not have, with the status in the
// error and never the key; the adapter's own request is accepted.
TEST(DeepgramSpeech, TheServiceRefusesAWrongKeyOrModel) {
  FakeDeepgram fake({}, kPcm);
  const struct {
    const char* name;
    std::string key;
    std::string model;
    std::string want;  // empty: accepted
  } rows[] = {
      {"wrong key", "dg-other-key", "", "failed to connect to deepgram: websocket handshake declined (status 401)"},
      {"unknown model", kKey, "aura-2-nobody-en", "failed to connect to deepgram: websocket handshake declined (status 400)"},
      {"the adapter's own request", kKey, "", ""},
      {"a model the caller chose", kKey, "aura-2-andromeda-en", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto tts = Tts(fake, row.model, {}, row.key);
    Outcome out = Speak(*tts);
    EXPECT_EQ(out.err ? out.err.Message() : "", row.want);
    if (out.err) {
      EXPECT_EQ(out.err.Message().find(row.key), std::string::npos);
    }
  }
  EXPECT_EQ(fake.Server().Refusals(), 2);
  EXPECT_EQ(fake.Server().Targets().back(), "/v1/speak?encoding=linear16&model=aura-2-andromeda-en&sample_rate=24000");
}

// More than 20 flushes a minute on one socket: the service answers the 21st with a Warning and no audio,
// which is what a client sending one Flush per sentence on one kept connection ran into. The adapter
// counts its flushes per connection and moves on to a fresh one, so a long answer is spoken whole; the
// count starts over once a minute has passed.
TEST(DeepgramSpeech, FlushesStayWithinTheServiceLimit) {
  auto clock = std::make_shared<platform::FakeClock>();
  FakeDeepgram fake({}, Bytes(kPcm.begin(), kPcm.begin() + 4800), clock);
  {
    SCOPED_TRACE("21 flushes on one socket");
    platform::WebSocketClient client;
    auto conn = client.Dial(Background(), fake.Server().URL() + providers::tts::DeepgramSpeakTarget("aura-2-thalia-en"),
                            {{"Authorization", "Token " + kKey}});
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    for (int i = 0; i < 21; ++i) {
      ASSERT_FALSE((*conn)->WriteText(Background(), R"({"type":"Speak","text":"Hi."})"));
      ASSERT_FALSE((*conn)->WriteText(Background(), R"({"type":"Flush"})"));
    }
    int flushed = 0;
    std::string warning;
    auto [ctx, cancel] = platform::WithTimeout(Background(), 10s);
    while (warning.empty()) {
      auto msg = (*conn)->Read(ctx);
      ASSERT_TRUE(msg.ok()) << msg.error().Message();
      if (msg->binary) continue;
      auto body = nlohmann::json::parse(msg->Text());
      if (body["type"] == "Flushed") ++flushed;
      if (body.value("warn_code", "") == "EXCESSIVE_FLUSH") warning = msg->Text();
    }
    cancel();
    EXPECT_EQ(flushed, 20);
  }
  DeepgramTTSSettings settings;
  settings.clock = clock;
  Warnings warnings;
  settings.onWarning = warnings.Hook();
  auto tts = Tts(fake, "", settings);
  auto speakMany = [&](int n) {
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(i);
      auto [ctx, cancel] = platform::WithTimeout(Background(), 10s);  // a refused flush would hang here
      Outcome out = Speak(*tts, ctx);
      cancel();
      ASSERT_FALSE(out.err) << out.err.Message();
    }
  };
  speakMany(45);
  EXPECT_EQ(fake.Server().Connections(), 1 + 3) << "20 + 20 + 5 flushes";
  clock->Advance(60s);
  speakMany(15);
  EXPECT_EQ(fake.Server().Connections(), 1 + 3) << "the third connection's minute is over";
  for (const std::string& w : warnings.Seen()) EXPECT_EQ(w.find("EXCESSIVE_FLUSH"), std::string::npos) << w;
}

// Should the service refuse a flush anyway (it may count otherwise than per socket), the synthesis does not
// wait for audio that will not come: it is tried once more on a fresh connection, and fails with the
// service's words when refused again. Every warning is reported.
TEST(DeepgramSpeech, ARefusedFlushEndsTheWaitAndIsReported) {
  FakeDeepgram fake({Turn::kRefuseFlush, Turn::kSpeak, Turn::kRefuseFlush, Turn::kRefuseFlush}, kPcm);
  DeepgramTTSSettings settings;
  Warnings warnings;
  settings.onWarning = warnings.Hook();
  auto tts = Tts(fake, "", settings);
  auto [ctx, cancel] = platform::WithTimeout(Background(), 20s);
  Outcome out = Speak(*tts, ctx);
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(ttstest::Joined(out.chunks), ttstest::Resampled(kPcm, 24000, 44100));
  EXPECT_EQ(fake.Server().Connections(), 2);

  out = Speak(*tts, ctx);
  ASSERT_TRUE(out.err);
  EXPECT_EQ(out.err.Message(), "deepgram tts warning: Rate limit exceeded for flushes. Please try again later. (EXCESSIVE_FLUSH)");
  EXPECT_FALSE(ctx->IsDone());
  cancel();
  const std::string refused = "deepgram tts warning: Rate limit exceeded for flushes. Please try again later. (EXCESSIVE_FLUSH)";
  EXPECT_EQ(warnings.Seen(), (std::vector<std::string>{
                                 refused, "deepgram tts warning: Text contains unsupported characters. (W-0001)",
                                 refused, refused}));
}

}  // namespace
}  // namespace deepgram_speech_test
