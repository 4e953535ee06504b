#include "pkg/providers/tts/tembrix.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "pkg/platform/websocket.h"
#include "tests/support/ws_server.h"
#include "tests/tts/test_certs.h"

namespace tembrix_test {
namespace {

using namespace std::chrono_literals;
using orchestrator::Bytes;
using orchestrator::Language;
using orchestrator::Voice;
using platform::Background;
using platform::ContextPtr;
using platform::Error;
using providers::tts::NewTembrixTTS;
using providers::tts::TembrixTTS;
using testsupport::ScriptedReplies;
using testsupport::ServeRequests;
using testsupport::WsScript;
using testsupport::WsServer;
using testsupport::WsStep;

// Verbatim in the URL, and never in an error text.
const std::string kKey = "secret-key+/=";
constexpr size_t kLimit = 10 * 1024 * 1024;

struct Outcome {
  Error err;
  std::vector<Bytes> chunks;
};

Outcome Speak(TembrixTTS& tts, const ContextPtr& ctx = Background(), const std::string& text = "Hello there.") {
  Outcome out;
  out.err = tts.StreamSynthesize(ctx, text, orchestrator::VoiceF1, orchestrator::LanguageEnglish,
                                 [&out](const Bytes& chunk) {
                                   out.chunks.push_back(chunk);
                                   return Error();
                                 });
  return out;
}

std::vector<size_t> Sizes(const std::vector<Bytes>& chunks) {
  std::vector<size_t> sizes;
  for (const auto& c : chunks) sizes.push_back(c.size());
  return sizes;
}

void ExpectFailure(const Error& err, const std::string& prefix) {
  ASSERT_TRUE(err) << "expected an error starting " << prefix;
  EXPECT_EQ(err.Message().rfind(prefix, 0), 0u) << err.Message();
  EXPECT_EQ(err.Message().find("secret"), std::string::npos) << "key leaked: " << err.Message();
}

// A synthesis on a thread of its own. WaitReading returns once audio has arrived, so the call is past its
// request and waiting in a read.
class BackgroundSpeaker {
 public:
  BackgroundSpeaker(TembrixTTS& tts, const ContextPtr& ctx) {
    // The outer bound only keeps a broken client from hanging the test binary.
    auto [bounded, cancel] = platform::WithTimeout(ctx, 10s);
    cancel_ = cancel;
    thread_ = std::thread([this, &tts, bounded = bounded] {
      bool first = true;
      out_.err = tts.StreamSynthesize(bounded, "Hello there.", orchestrator::VoiceF1,
                                      orchestrator::LanguageEnglish, [&](const Bytes& chunk) {
                                        out_.chunks.push_back(chunk);
                                        if (first) reading_.set_value();
                                        first = false;
                                        return Error();
                                      });
    });
  }
  ~BackgroundSpeaker() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  bool WaitReading() { return reading_.get_future().wait_for(5s) == std::future_status::ready; }
  Outcome Join() {
    thread_.join();
    return out_;
  }

 private:
  std::promise<void> reading_;
  Outcome out_;
  platform::CancelFunc cancel_;
  std::thread thread_;
};

providers::tts::TembrixSettings At(const std::string& url, const std::string& caFile = "") {
  providers::tts::TembrixSettings s;
  s.serviceURL = url;
  s.caFile = caFile;
  return s;
}

double Millis(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

class TembrixTest : public ::testing::Test {
 protected:
  void Serve(std::vector<WsScript> scripts, testsupport::WsServerOptions options = {}) {
    auto started = WsServer::Start(ServeRequests(ScriptedReplies(std::move(scripts))), std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().Message();
    server = std::move(started).value();
    tts = NewTembrixTTS(kKey, At(server->URL(), caFile));
  }

  std::string caFile;
  std::unique_ptr<WsServer> server;
  std::shared_ptr<TembrixTTS> tts;
};

TEST_F(TembrixTest, SendsOneCompactRequestPerSynthesisOverOneConnection) {
  struct Row {
    std::string text, voice, lang, wire;
  } rows[] = {
      {"Hello there.", "F1", "en",
       R"({"lang":"en","speed":1,"steps":4,"text":"Hello there.","visemes":false,"voice":"F1"})"},
      {"<b>Tom & Jerry</b>", "M2", "es",
       R"({"lang":"es","speed":1,"steps":4,"text":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e","visemes":false,"voice":"M2"})"},
      {"línea\n\"dos\"", "F1", "es",
       R"({"lang":"es","speed":1,"steps":4,"text":"línea\n\"dos\"","visemes":false,"voice":"F1"})"},
  };
  std::vector<WsScript> scripts;
  for (size_t i = 0; i < std::size(rows); ++i) {
    scripts.push_back({WsStep::Audio(3 + i, static_cast<uint8_t>(i)), WsStep::Audio(7), WsStep::Eos()});
  }
  Serve(scripts);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].text);
    std::vector<Bytes> chunks;
    Error err = tts->StreamSynthesize(Background(), rows[i].text, Voice(rows[i].voice), Language(rows[i].lang),
                                      [&](const Bytes& c) {
                                        chunks.push_back(c);
                                        return Error();
                                      });
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(Sizes(chunks), (std::vector<size_t>{3 + i, 7}));
    EXPECT_EQ(chunks[0], Bytes(3 + i, static_cast<uint8_t>(i)));
    EXPECT_EQ(server->Requests().at(i), rows[i].wire + "\n");
  }
  EXPECT_EQ(server->Connections(), 1);
  EXPECT_EQ(server->Targets(), std::vector<std::string>{"/ws?api_key=" + kKey});
}

TEST_F(TembrixTest, ServiceTextsAndEmptyAudio) {
  struct Row {
    std::string name;
    WsScript script;
    std::string err;  // empty: success
    std::vector<size_t> sizes;
  } rows[] = {
      {"refusal", {WsStep::Audio(4), WsStep::Text("ERR: unknown voice")}, "tembrix error: ERR: unknown voice", {4}},
      {"bare ERR:", {WsStep::Text("ERR:")}, "tembrix error: ERR:", {}},
      {"key quoted", {WsStep::Text("ERR: invalid key " + kKey)}, "tembrix error: ERR: invalid key [redacted]", {}},
      {"long refusal clipped", {WsStep::Text("ERR: " + std::string(5000, 'x'))},
       "tembrix error: ERR: " + std::string(2043, 'x') + "... (5005 bytes)", {}},
      {"other texts ignored",
       {WsStep::Text("ERR"), WsStep::Audio(2), WsStep::Text("EOS "), WsStep::Text("eos"), WsStep::Text(""),
        WsStep::Text("progress 50%"), WsStep::Audio(3), WsStep::Eos()},
       "",
       {2, 3}},
      {"empty audio message", {WsStep::Audio(0), WsStep::Eos()}, "", {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Serve({row.script, {WsStep::Audio(1), WsStep::Eos()}});
    Outcome first = Speak(*tts);
    EXPECT_EQ(first.err ? first.err.Message() : "", row.err);
    EXPECT_EQ(Sizes(first.chunks), row.sizes);
    // The connection survives an answered synthesis, refused or not.
    Outcome second = Speak(*tts);
    EXPECT_FALSE(second.err) << second.err.Message();
    EXPECT_EQ(Sizes(second.chunks), std::vector<size_t>{1});
    EXPECT_EQ(server->Connections(), 1);
  }
}

TEST_F(TembrixTest, AudioUpToTheLimitPassesAndALargerMessageFails) {
  struct Row {
    std::string name;
    WsStep step;
    bool ok;
  } rows[] = {
      {"exactly 10 MiB", WsStep::Audio(kLimit), true},
      {"10 MiB + 1", WsStep::Audio(kLimit + 1), false},
      {"header announcing 10 MiB + 1", WsStep::OversizedHeader(kLimit + 1), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Serve({{row.step, WsStep::Eos()}, {WsStep::Eos()}});
    auto [ctx, cancel] = platform::WithTimeout(Background(), 10s);  // a missing limit would wait forever
    Outcome out = Speak(*tts, ctx);
    cancel();
    if (row.ok) {
      ASSERT_FALSE(out.err) << out.err.Message();
      EXPECT_EQ(Sizes(out.chunks), std::vector<size_t>{kLimit});
      continue;
    }
    ExpectFailure(out.err, "failed to read from tembrix: websocket: message too big");
    EXPECT_TRUE(out.chunks.empty());
    // The client reads what the service still sends until it closes, so the 1009 reaches a service that
    // is still writing its message.
    ASSERT_TRUE(server->WaitCloseCode(0, 10s));
    EXPECT_EQ(server->CloseCode(0), 1009);
    EXPECT_FALSE(Speak(*tts).err);
    EXPECT_EQ(server->Connections(), 2);
  }
}

TEST_F(TembrixTest, AbortWithoutConnectionDoesNothing) {
  Serve({});
  EXPECT_FALSE(tts->Abort());
  EXPECT_FALSE(tts->Close(Background()));
  EXPECT_EQ(server->Connections(), 0);
}

TEST_F(TembrixTest, AbortEndsAWaitingSynthesisPromptlyAndTheNextCallDialsAgain) {
  Serve({{WsStep::Audio(5)}, {WsStep::Audio(2), WsStep::Eos()}});  // the first never finishes
  BackgroundSpeaker speaker(*tts, Background());
  ASSERT_TRUE(speaker.WaitReading());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(tts->Abort());
  Outcome out = speaker.Join();
  EXPECT_EQ(Sizes(out.chunks), std::vector<size_t>{5});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ExpectFailure(out.err, "failed to read from tembrix: ");
  EXPECT_TRUE(platform::Is(out.err, platform::ErrWebSocketDropped)) << out.err.Message();
  ASSERT_TRUE(server->WaitCloseCode(0, 5s));
  EXPECT_EQ(server->CloseCode(0), 1006);  // dropped, no close frame

  Outcome next = Speak(*tts);
  EXPECT_FALSE(next.err) << next.err.Message();
  EXPECT_EQ(Sizes(next.chunks), std::vector<size_t>{2});
  EXPECT_EQ(server->Connections(), 2);
}

TEST_F(TembrixTest, ContextEndingWhileWaitingFailsTheReadAndForgetsTheConnection) {
  struct Row {
    std::string name;
    bool deadline;
    Error cause;
  } rows[] = {{"cancelled", false, platform::ErrCanceled}, {"deadline", true, platform::ErrDeadlineExceeded}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Serve({{WsStep::Audio(1)}, {WsStep::Eos()}});  // the first synthesis never finishes
    auto [ctx, cancel] = row.deadline ? platform::WithTimeout(Background(), 1s)
                                      : platform::WithCancel(Background());
    BackgroundSpeaker speaker(*tts, ctx);
    ASSERT_TRUE(speaker.WaitReading());
    if (!row.deadline) cancel();
    ctx->Wait();
    auto start = std::chrono::steady_clock::now();
    Outcome out = speaker.Join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ExpectFailure(out.err, "failed to read from tembrix: " + row.cause.Message());
    EXPECT_TRUE(platform::Is(out.err, row.cause));
    ASSERT_TRUE(server->WaitCloseCode(0, 5s));
    EXPECT_EQ(server->CloseCode(0), 1006);
    EXPECT_FALSE(Speak(*tts).err);
    EXPECT_EQ(server->Connections(), 2);
    cancel();
  }
}

TEST_F(TembrixTest, ReadFailureForgetsTheConnection) {
  Serve({{WsStep::Audio(4), WsStep::Pause(20ms), WsStep::Drop()}, {WsStep::Audio(6), WsStep::Eos()}});
  Outcome out = Speak(*tts);
  ExpectFailure(out.err, "failed to read from tembrix: ");
  EXPECT_EQ(Sizes(out.chunks), std::vector<size_t>{4});
  Outcome next = Speak(*tts);
  EXPECT_FALSE(next.err) << next.err.Message();
  EXPECT_EQ(Sizes(next.chunks), std::vector<size_t>{6});
  EXPECT_EQ(server->Connections(), 2);
}

// A listener that stops taking audio abandons the synthesis; the rest of its audio must not reach the
// next one.
TEST_F(TembrixTest, CallbackErrorIsReturnedAndTheAbandonedAudioNeverReachesTheNextSynthesis) {
  Serve({{WsStep::Audio(100, 0xAA), WsStep::Audio(100, 0xAA), WsStep::Pause(30ms), WsStep::Audio(100, 0xAA),
          WsStep::Eos()},
         {WsStep::Audio(10, 0xBB), WsStep::Audio(10, 0xBB), WsStep::Eos()}});
  const Error stop = platform::NewError("listener gone");
  int calls = 0;
  Error err = tts->StreamSynthesize(Background(), "one", orchestrator::VoiceF1, orchestrator::LanguageEnglish,
                                    [&](const Bytes&) {
                                      ++calls;
                                      return stop;
                                    });
  EXPECT_EQ(err, stop);  // unchanged, not wrapped
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(server->WaitCloseCode(0, 5s));
  EXPECT_EQ(server->CloseCode(0), 1006);

  Outcome next = Speak(*tts);
  ASSERT_FALSE(next.err) << next.err.Message();
  EXPECT_EQ(next.chunks, (std::vector<Bytes>{Bytes(10, 0xBB), Bytes(10, 0xBB)}));
  EXPECT_EQ(server->Connections(), 2);
}

TEST_F(TembrixTest, CloseEndsTheConnectionWithANormalClosure) {
  Serve({{WsStep::Eos()}, {WsStep::Eos()}});
  ASSERT_FALSE(Speak(*tts).err);
  EXPECT_FALSE(tts->Close(Background()));
  ASSERT_TRUE(server->WaitCloseCode(0, 5s));
  EXPECT_EQ(server->CloseCode(0), 1000);
  EXPECT_FALSE(Speak(*tts).err);
  EXPECT_EQ(server->Connections(), 2);
}

TEST_F(TembrixTest, SynthesizeJoinsTheChunks) {
  Serve({{WsStep::Audio(3, 1), WsStep::Audio(2, 2), WsStep::Eos()}, {WsStep::Text("ERR: busy")}});
  auto audio = tts->Synthesize(Background(), "hi", orchestrator::VoiceF1, orchestrator::LanguageEnglish);
  ASSERT_TRUE(audio.ok()) << audio.error().Message();
  EXPECT_EQ(*audio, (Bytes{1, 1, 1, 2, 2}));
  auto refused = tts->Synthesize(Background(), "hi", orchestrator::VoiceF1, orchestrator::LanguageEnglish);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "tembrix error: ERR: busy");
}

TEST_F(TembrixTest, MissingCallbackIsRefusedBeforeDialling) {
  Serve({});
  Error err = tts->StreamSynthesize(Background(), "hi", orchestrator::VoiceF1, orchestrator::LanguageEnglish, nullptr);
  EXPECT_TRUE(err);
  EXPECT_EQ(server->Connections(), 0);
}

// A bound socket: refuses connections, or (listening, never accepting) stalls after the TCP handshake.
class RawSocket {
 public:
  explicit RawSocket(bool listening) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    if (listening) ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawSocket() { ::close(fd_); }
  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

TEST(TembrixDial, FailuresNameTheCauseButNeverTheURL) {
  {
    SCOPED_TRACE("refused");
    RawSocket closed(false);
    auto tts = NewTembrixTTS(kKey, At(closed.URL()));
    Outcome out = Speak(*tts);
    ExpectFailure(out.err, "failed to connect to tembrix: websocket connect: ");
  }
  {
    SCOPED_TRACE("handshake never answered");
    RawSocket silent(true);
    auto tts = NewTembrixTTS(kKey, At(silent.URL()));
    auto [ctx, cancel] = platform::WithTimeout(Background(), 300ms);
    auto start = std::chrono::steady_clock::now();
    Outcome out = Speak(*tts, ctx);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ExpectFailure(out.err, "failed to connect to tembrix: context deadline exceeded");
    EXPECT_TRUE(platform::Is(out.err, platform::ErrDeadlineExceeded));
    cancel();
  }
}

class TembrixTLSTest : public TembrixTest {
 protected:
  void SetUp() override {
    pki = ttstest::MakeTestPKI();
    ASSERT_FALSE(pki.caCertPem.empty());
    char dir[] = "/tmp/tembrix_tls_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    tmpDir = dir;
    caFile = tmpDir + "/ca.pem";
    std::ofstream(caFile) << pki.caCertPem;
  }
  void TearDown() override {
    std::remove(caFile.c_str());
    ::rmdir(tmpDir.c_str());
  }

  ttstest::TestPKI pki;
  std::string tmpDir;
};

TEST_F(TembrixTLSTest, OnlyACertificateFromTheTrustedCAForThisAddressIsAccepted) {
  struct Row {
    std::string name;
    std::string cert, key;
    bool ok;
  } rows[] = {
      {"signed by the configured CA", pki.serverCertPem, pki.serverKeyPem, true},
      {"self-signed", pki.selfSignedCertPem, pki.selfSignedKeyPem, false},
      {"trusted CA, other address", pki.otherHostCertPem, pki.otherHostKeyPem, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Serve({{WsStep::Audio(8), WsStep::Eos()}}, {row.cert, row.key});
    ASSERT_EQ(server->URL().rfind("wss://", 0), 0u);
    Outcome out = Speak(*tts);
    if (row.ok) {
      EXPECT_FALSE(out.err) << out.err.Message();
      EXPECT_EQ(Sizes(out.chunks), std::vector<size_t>{8});
      EXPECT_EQ(server->Connections(), 1);
    } else {
      ExpectFailure(out.err, "failed to connect to tembrix: websocket tls handshake: ");
      EXPECT_NE(out.err.Message().find("certificate verify failed"), std::string::npos) << out.err.Message();
      EXPECT_EQ(server->Connections(), 0);
    }
  }
}

// Abort from another thread at arbitrary moments of running syntheses: every call ends, with success or
// one of the failure texts, and nothing races (run under the sanitizers).
TEST_F(TembrixTest, AbortAtArbitraryMomentsIsSafe) {
  auto started = WsServer::Start(ServeRequests([](testsupport::WsServerConn& conn, const std::string&) {
    for (int i = 0; i < 5; ++i) {
      if (!conn.SendBinary(std::string(256, 'a')) || !conn.Pause(1ms)) return;
    }
    conn.SendText("EOS");
  }));
  ASSERT_TRUE(started.ok());
  server = std::move(started).value();
  tts = NewTembrixTTS(kKey, At(server->URL()));
  std::atomic<bool> done{false};
  std::thread aborter([&] {
    for (int i = 0; !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2 + (i % 7) * 3));
      EXPECT_FALSE(tts->Abort());
    }
  });
  int ok = 0;
  for (int i = 0; i < 40; ++i) {
    Outcome out = Speak(*tts);
    if (!out.err) {
      ++ok;
      EXPECT_EQ(out.chunks.size(), 5u);
      continue;
    }
    const std::string& m = out.err.Message();
    EXPECT_TRUE(m.rfind("failed to read from tembrix: ", 0) == 0 ||
                m.rfind("failed to send synthesis request: ", 0) == 0)
        << m;
  }
  done = true;
  aborter.join();
  std::printf("abort race: %d of 40 syntheses completed, %d connections\n", ok, server->Connections());
}

// Figures for the notes; the bounds are only there to catch a hang.
TEST_F(TembrixTest, LoopbackFigures) {
  auto figures = [&](const char* label) {
    constexpr int kRounds = 30;
    std::vector<double> reused, fresh;
    for (int i = 0; i < 2 * kRounds; ++i) {
      const bool dial = i % 2 == 0;
      if (dial) {
        ASSERT_FALSE(tts->Abort());
      }
      auto start = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point first;
      Error err = tts->StreamSynthesize(Background(), "Hello there.", orchestrator::VoiceF1,
                                        orchestrator::LanguageEnglish, [&](const Bytes&) {
                                          if (first == std::chrono::steady_clock::time_point{})
                                            first = std::chrono::steady_clock::now();
                                          return Error();
                                        });
      ASSERT_FALSE(err) << err.Message();
      (dial ? fresh : reused).push_back(Millis(first - start));
    }
    std::sort(reused.begin(), reused.end());
    std::sort(fresh.begin(), fresh.end());
    double r = reused[kRounds / 2], f = fresh[kRounds / 2];
    std::printf("%s: request to first chunk, median of %d: reused %.3f ms, fresh dial %.3f ms (%.1fx)\n", label,
                kRounds, r, f, f / r);
    EXPECT_LT(f, 2000.0);
  };
  auto reply = [](testsupport::WsServerConn& conn, const std::string&) {
    conn.SendBinary(std::string(1764, 'a'));
    conn.SendText("EOS");
  };
  auto plain = WsServer::Start(ServeRequests(reply));
  ASSERT_TRUE(plain.ok());
  server = std::move(plain).value();
  tts = NewTembrixTTS(kKey, At(server->URL()));
  figures("ws");

  auto pki = ttstest::MakeTestPKI();
  char dir[] = "/tmp/tembrix_fig_XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string ca = std::string(dir) + "/ca.pem";
  std::ofstream(ca) << pki.caCertPem;
  auto secure = WsServer::Start(ServeRequests(reply), {pki.serverCertPem, pki.serverKeyPem});
  ASSERT_TRUE(secure.ok());
  tts.reset();
  server = std::move(secure).value();
  tts = NewTembrixTTS(kKey, At(server->URL(), ca));
  figures("wss");
  std::remove(ca.c_str());
  ::rmdir(dir);

  // Abort while the service is silent: time until the waiting synthesis returns.
  Serve(std::vector<WsScript>(10));
  std::vector<double> abortMs;
  for (int i = 0; i < 10; ++i) {
    std::thread speaker([&] { EXPECT_TRUE(Speak(*tts).err); });
    ASSERT_TRUE(server->WaitRequests(i + 1, 5s));
    auto start = std::chrono::steady_clock::now();
    ASSERT_FALSE(tts->Abort());
    speaker.join();
    abortMs.push_back(Millis(std::chrono::steady_clock::now() - start));
  }
  std::sort(abortMs.begin(), abortMs.end());
  std::printf("abort of a waiting synthesis: median %.3f ms, max %.3f ms\n", abortMs[5], abortMs.back());
  EXPECT_LT(abortMs.back(), 2000.0);
}

}  // namespace
}  // namespace tembrix_test
