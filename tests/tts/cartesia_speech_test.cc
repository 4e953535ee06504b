#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/platform/websocket.h"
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

// A refusal in the service's structured error shape (versions from 2026-03-01 on:
// https://docs.cartesia.ai/use-the-api/api-errors).
std::string CartesiaErrorBody(const char* code, const char* title, const char* message) {
  return nlohmann::json{{"error_code", code},
                        {"title", title},
                        {"message", message},
                        {"request_id", "550e8400-e29b-41d4-a716-446655440000"}}
      .dump();
}

// The upgrade as the service checks it. The key: "Authorization: Bearer" or "X-API-Key" (both accepted,
// https://docs.cartesia.ai/get-started/authenticate-your-client-applications), or the api_key query of the
// older documentation; without one the upgrade is refused with 401 (as reported in
// https://github.com/pipecat-ai/rtvi-infra-examples/issues/4). The version: a "Cartesia-Version" header or
// the cartesia_version query (https://docs.cartesia.ai/use-the-api/api-conventions), one of the documented
// dates.
std::optional<testsupport::WsRefusal> CheckCartesiaUpgrade(const std::string& target,
                                                           const testsupport::WsHeaders& headers) {
  auto query = [&](const std::string& name) -> std::optional<std::string> {
    const size_t q = target.find('?');
    if (q == std::string::npos) return std::nullopt;
    const std::string params = "&" + target.substr(q + 1);
    const size_t at = params.find("&" + name + "=");
    if (at == std::string::npos) return std::nullopt;
    const size_t start = at + name.size() + 2;
    return params.substr(start, params.find('&', start) - start);
  };
  const bool keyOK = testsupport::FindWsHeader(headers, "authorization") == "Bearer " + kKey ||
                     testsupport::FindWsHeader(headers, "x-api-key") == kKey || query("api_key") == kKey;
  if (!keyOK) return testsupport::WsRefusal{401, CartesiaErrorBody("unauthorized", "Unauthorized", "Invalid API key.")};
  std::optional<std::string> version = query("cartesia_version");
  if (!version) version = testsupport::FindWsHeader(headers, "cartesia-version");
  static const char* const kVersions[] = {"2024-06-10", "2024-11-13", "2025-04-16", "2026-03-01"};
  if (!version || std::find(std::begin(kVersions), std::end(kVersions), *version) == std::end(kVersions)) {
    return testsupport::WsRefusal{
        400, CartesiaErrorBody("invalid_request", "Invalid request", "A valid Cartesia-Version is required.")};
  }
  return std::nullopt;
}

// A generation request the service refuses, as its error event (or nullopt). Retired models answer with
// the documented "model_sunsetted" error (https://docs.cartesia.ai/build-with-cartesia/tts-models/api-changes);
// fields of the wrong kind and voice embeddings (no longer accepted since 1 June 2026, same page) are invalid
// requests.
std::optional<nlohmann::json> RefuseCartesiaRequest(const nlohmann::json& request) {
  static const char* const kRetired[] = {"sonic", "sonic-english", "sonic-multilingual", "sonic-2-2025-03-07",
                                         "sonic-turbo-2025-03-07"};
  auto invalid = [](const char* message) {
    return nlohmann::json{{"type", "error"}, {"done", true}, {"status_code", 400}, {"error_code", "invalid_request"},
                          {"title", "Invalid request"}, {"message", message}};
  };
  const auto model = request.find("model_id");
  if (model == request.end() || !model->is_string()) return invalid("model_id must be a string.");
  if (std::find(std::begin(kRetired), std::end(kRetired), model->get<std::string>()) != std::end(kRetired)) {
    return nlohmann::json{{"type", "error"}, {"done", true}, {"status_code", 400}, {"error_code", "model_sunsetted"},
                          {"title", "Model sunsetted"},
                          {"message", "The requested model has been sunsetted and is no longer available."}};
  }
  if (!request.contains("transcript") || !request["transcript"].is_string()) return invalid("transcript must be a string.");
  const auto rate = request.value("/output_format/sample_rate"_json_pointer, nlohmann::json());
  if (!rate.is_number_integer()) return invalid("output_format.sample_rate must be an integer.");
  if (request.value("/voice/mode"_json_pointer, nlohmann::json()) != "id") return invalid("voice.mode must be \"id\".");
  return std::nullopt;
}

// Cartesia's socket as documented: a generation request per context, "chunk" messages with base64 audio,
// then "done"; an "error" message ends a context. Every reply is preceded by a chunk of an older context, as
// arrives after a cancelled reply, which the client must skip.
class FakeCartesia {
 public:
  FakeCartesia(std::vector<Turn> turns, Bytes pcm) : turns_(std::move(turns)), pcm_(std::move(pcm)) {
    testsupport::WsServerOptions options;
    options.checkUpgrade = CheckCartesiaUpgrade;
    auto s = WsServer::Start(testsupport::ServeRequests(
                                 [this](WsServerConn& conn, const std::string& request) { answer(conn, request); }),
                             options);
    EXPECT_TRUE(s.ok());
    server_ = std::move(s).value();
  }
  WsServer& Server() { return *server_; }

 private:
  void answer(WsServerConn& conn, const std::string& request) {
    auto body = nlohmann::json::parse(request, nullptr, false);
    if (!body.is_object() || body.value("cancel", false)) return;
    const std::string id = body.value("context_id", "");
    if (auto refusal = RefuseCartesiaRequest(body)) {
      (*refusal)["context_id"] = id;
      conn.SendText(refusal->dump());
      return;
    }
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

std::shared_ptr<CartesiaTTS> Tts(FakeCartesia& fake, CartesiaTTSSettings s = {}, const std::string& key = kKey) {
  s.serviceURL = fake.Server().URL();
  return providers::tts::NewCartesiaTTS(key, s);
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

// The ways of connecting the service documents are accepted, the old adapter's (X-API-Key) among them; a
// missing key or version is refused at the upgrade. Then the requests: a retired model and fields of the
// wrong kind are refused by an error event for their context, the connection kept; the adapter's own
// request is accepted.
TEST(CartesiaSpeech, TheServiceRefusesWhatItDocumentsAsRefused) {
  FakeCartesia fake({}, kPcm);
  platform::WebSocketClient client;
  const struct {
    const char* name;
    std::string target;
    platform::WebSocketHeaders headers;
    std::string want;  // empty: accepted
  } upgrades[] = {
      {"bearer key and version header", "/tts/websocket", {{"Authorization", "Bearer " + kKey}, {"Cartesia-Version", "2026-03-01"}}, ""},
      {"X-API-Key and the version query", "/tts/websocket?cartesia_version=2024-11-13", {{"X-API-Key", kKey}}, ""},
      {"no key", "/tts/websocket", {{"Cartesia-Version", "2026-03-01"}}, "websocket handshake declined (status 401)"},
      {"a wrong key", "/tts/websocket", {{"Authorization", "Bearer sk_car_other"}, {"Cartesia-Version", "2026-03-01"}},
       "websocket handshake declined (status 401)"},
      {"no version", "/tts/websocket", {{"Authorization", "Bearer " + kKey}}, "websocket handshake declined (status 400)"},
      {"an undocumented version", "/tts/websocket", {{"Authorization", "Bearer " + kKey}, {"Cartesia-Version", "2023-01-01"}},
       "websocket handshake declined (status 400)"},
  };
  for (const auto& row : upgrades) {
    SCOPED_TRACE(row.name);
    auto conn = client.Dial(Background(), fake.Server().URL() + row.target, row.headers);
    EXPECT_EQ(conn.ok() ? "" : conn.error().Message(), row.want);
  }

  const struct {
    const char* name;
    std::string model;
    std::string want;  // empty: accepted
  } models[] = {
      {"a retired model", "sonic-2-2025-03-07",
       "cartesia tts error (status 400): Model sunsetted: The requested model has been sunsetted and is no longer available."},
      {"the default model", "", ""},
  };
  for (const auto& row : models) {
    SCOPED_TRACE(row.name);
    CartesiaTTSSettings settings;
    settings.model = row.model;
    Outcome out = Speak(*Tts(fake, settings));
    EXPECT_EQ(out.err ? out.err.Message() : "", row.want);
  }

  auto conn = client.Dial(Background(), fake.Server().URL() + "/tts/websocket",
                          {{"Authorization", "Bearer " + kKey}, {"Cartesia-Version", "2026-03-01"}});
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  auto request = nlohmann::json::parse(providers::tts::CartesiaRequest({}, "ctx-1", "Hola.", "es"));
  request["output_format"]["sample_rate"] = "44100";
  ASSERT_FALSE((*conn)->WriteText(Background(), request.dump()));
  nlohmann::json reply;
  do {
    auto msg = (*conn)->Read(Background());
    ASSERT_TRUE(msg.ok()) << msg.error().Message();
    reply = nlohmann::json::parse(msg->Text());
  } while (reply.value("context_id", "") != "ctx-1");
  EXPECT_EQ(reply["type"], "error");
  EXPECT_EQ(reply["message"], "output_format.sample_rate must be an integer.");
}

}  // namespace
}  // namespace cartesia_speech_test
