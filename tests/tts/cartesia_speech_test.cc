#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/providers/tts/cartesia.h"
#include "tests/support/ws_server.h"
#include "tests/tts/pcm_fixtures.h"

namespace cartesia_speech_test {
namespace {

using namespace std::chrono_literals;
using orchestrator::Bytes;
using platform::Background;
using platform::ContextPtr;
using platform::Error;
using providers::tts::CartesiaTTS;
using providers::tts::CartesiaTTSSettings;
using providers::tts::DecodeBase64;
using providers::tts::ErrSynthesisAborted;
using testsupport::WsServer;
using testsupport::WsServerConn;

const std::string kKey = "sk_car_secret";

std::string Base64(const Bytes& b) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t v = b[i] << 16 | b[i + 1] << 8 | b[i + 2];
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  if (i + 1 == b.size()) {
    const uint32_t v = b[i] << 16;
    out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == b.size()) {
    const uint32_t v = b[i] << 16 | b[i + 1] << 8;
    out += std::string{kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

enum class Turn { kSpeak, kError, kStall, kDrop, kOversized };

// Cartesia's socket as documented: a generation request per context, "chunk" messages with base64 audio,
// then "done"; an "error" message ends a context. Every reply is preceded by a chunk of an older context, as
// arrives after a cancelled reply, which the client must skip.
class FakeCartesia {
 public:
  FakeCartesia(std::vector<Turn> turns, Bytes pcm) : turns_(std::move(turns)), pcm_(std::move(pcm)) {
    auto s = WsServer::Start(testsupport::ServeRequests(
        [this](WsServerConn& conn, const std::string& request) { answer(conn, request); }));
    EXPECT_TRUE(s.ok());
    server_ = std::move(s).value();
  }
  WsServer& Server() { return *server_; }

 private:
  void answer(WsServerConn& conn, const std::string& request) {
    auto body = nlohmann::json::parse(request, nullptr, false);
    if (body.value("cancel", false)) return;
    const std::string id = body.value("context_id", "");
    Turn turn = Turn::kSpeak;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (n_ < turns_.size()) turn = turns_[n_];
      ++n_;
    }
    auto msg = [&](nlohmann::json m) {
      m["context_id"] = id;
      return m.dump();
    };
    conn.SendText(R"({"type":"chunk","data":"aSDinaTvuI8gbWludGxpZnk=","done":false,"status_code":206,)"
                  R"("step_time":123,"context_id":"an-older-reply"})");
    if (turn == Turn::kError) {
      conn.SendText(msg({{"type", "error"}, {"done", true}, {"status_code", 400},
                         {"error", "Invalid model: The model is not valid, make sure it is a valid model ID."}}));
      return;
    }
    if (turn == Turn::kOversized) {
      conn.SendOversizedHeader(11 * 1024 * 1024);
      return;  // the connection's loop reads on, to the client's close frame
    }
    for (size_t off = 0; off < pcm_.size(); off += 4411) {
      Bytes piece(pcm_.begin() + off, pcm_.begin() + std::min(pcm_.size(), off + 4411));
      conn.SendText(msg({{"type", "chunk"}, {"data", Base64(piece)}, {"done", false}, {"status_code", 206}}));
      if (turn == Turn::kStall) {
        conn.Pause(30s);
        return;
      }
      if (turn == Turn::kDrop) {
        conn.Drop();
        return;
      }
    }
    conn.SendText(msg({{"type", "done"}, {"done", true}, {"status_code", 206}}));
  }

  const std::vector<Turn> turns_;
  const Bytes pcm_;
  std::mutex mu_;
  size_t n_ = 0;  // guarded by mu_
  std::unique_ptr<WsServer> server_;
};

struct Outcome {
  Error err;
  std::vector<Bytes> chunks;
};

Outcome Speak(CartesiaTTS& tts, const ContextPtr& ctx = Background(),
              const std::function<Error(size_t)>& onEach = nullptr) {
  Outcome out;
  out.err = tts.StreamSynthesize(ctx, "Hola.", orchestrator::VoiceF1, orchestrator::LanguageSpanish,
                                 [&](const Bytes& c) {
                                   out.chunks.push_back(c);
                                   return onEach ? onEach(out.chunks.size()) : Error();
                                 });
  return out;
}

std::shared_ptr<CartesiaTTS> Tts(FakeCartesia& fake) {
  CartesiaTTSSettings s;
  s.serviceURL = fake.Server().URL();
  return providers::tts::NewCartesiaTTS(kKey, s);
}

const Bytes kPcm = ttstest::TonePcm(440, 44100, 0.3);

TEST(CartesiaSpeech, Base64) {
  EXPECT_EQ(DecodeBase64("aSDinaTvuI8gbWludGxpZnk="), std::string("i \xe2\x9d\xa4\xef\xb8\x8f mintlify"));
  EXPECT_EQ(DecodeBase64("YQ"), "a");
  EXPECT_EQ(DecodeBase64(""), "");
  EXPECT_EQ(DecodeBase64("a b"), std::nullopt);
}

// The documented request, the key in the upgrade's X-API-Key header, the audio whole and unchanged; another
// context's chunk is skipped; the caller giving up cancels its context and keeps the connection.
TEST(CartesiaSpeech, RepliesOnOneConnectionByContext) {
  FakeCartesia fake({}, kPcm);
  auto tts = Tts(fake);
  Outcome out = Speak(*tts);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(ttstest::Joined(out.chunks), kPcm);
  EXPECT_GT(out.chunks.size(), 1u);
  EXPECT_EQ(fake.Server().UpgradeHeader(0, "authorization"), "Bearer " + kKey);
  EXPECT_EQ(fake.Server().UpgradeHeader(0, "cartesia-version"), "2026-03-01");
  EXPECT_EQ(fake.Server().Targets()[0], "/tts/websocket") << "the key stays out of the URL";
  auto request = nlohmann::json::parse(fake.Server().Requests()[0]);
  EXPECT_EQ(request, nlohmann::json::parse(R"({"model_id":"sonic-3.5","transcript":"Hola.",
      "voice":{"mode":"id","id":"a0e99841-438c-4a64-b679-ae501e7d6091"},"language":"es",
      "context_id":")" + request["context_id"].get<std::string>() + R"(",
      "output_format":{"container":"raw","encoding":"pcm_s16le","sample_rate":44100},"continue":false})"));

  const Error mine = platform::NewError("player gone");
  out = Speak(*tts, Background(), [&](size_t) { return mine; });
  EXPECT_TRUE(platform::Is(out.err, mine));
  ASSERT_TRUE(fake.Server().WaitRequests(3, 5s));
  auto cancel = nlohmann::json::parse(fake.Server().Requests()[2]);
  EXPECT_EQ(cancel["cancel"], true);
  EXPECT_EQ(cancel["context_id"], nlohmann::json::parse(fake.Server().Requests()[1])["context_id"]);

  out = Speak(*tts);
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(ttstest::Joined(out.chunks), kPcm) << "nothing of the cancelled reply";
  EXPECT_EQ(fake.Server().Connections(), 1);
}

TEST(CartesiaSpeech, FailuresStallsAndAbort) {
  FakeCartesia fake({Turn::kError, Turn::kDrop, Turn::kOversized, Turn::kStall, Turn::kStall}, kPcm);
  auto tts = Tts(fake);
  const struct {
    const char* want;
    int connectionsAfter;
  } failures[] = {
      {"cartesia tts error (status 400): Invalid model: The model is not valid", 1},  // the socket stays
      {"failed to read from cartesia: ", 1},
      {"failed to read from cartesia: ", 2},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.want);
    Outcome out = Speak(*tts);
    ASSERT_TRUE(out.err);
    EXPECT_NE(out.err.Message().find(f.want), std::string::npos) << out.err.Message();
    EXPECT_EQ(out.err.Message().find(kKey), std::string::npos);
    EXPECT_EQ(fake.Server().Connections(), f.connectionsAfter);
  }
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
    Outcome out = Speak(*tts, Background(), [&](size_t n) {
      if (n == 1) first.set_value();
      return Error();
    });
    aborter.join();
    EXPECT_TRUE(platform::Is(out.err, ErrSynthesisAborted)) << out.err.Message();
  }
  Outcome out = Speak(*tts);
  EXPECT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(ttstest::Joined(out.chunks), kPcm);
}

}  // namespace
}  // namespace cartesia_speech_test
