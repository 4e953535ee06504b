// The loopback stand-ins of the synthesis services, driven by the agent's own adapters: each answers its
// protocol with real speech for the text it was sent, so a rehearsal can run with any of the voices.
#include <gtest/gtest.h>

#include <cmath>

#include "pkg/platform/websocket.h"
#include "pkg/providers/tts/cartesia.h"
#include "pkg/providers/tts/deepgram.h"
#include "pkg/providers/tts/openai.h"
#include "pkg/providers/tts/tembrix.h"
#include "tests/support/standin_services.h"

namespace standin_voices_test {
namespace {

using namespace std::chrono_literals;
using orchestrator::Bytes;
using platform::Background;
using platform::Error;

double Rms(const Bytes& pcm) {
  double sum = 0;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const double s = static_cast<int16_t>(static_cast<uint16_t>(pcm[i] | pcm[i + 1] << 8));
    sum += s * s;
  }
  return pcm.size() < 2 ? 0 : std::sqrt(sum / static_cast<double>(pcm.size() / 2));
}

TEST(StandinVoices, EachVoiceSpeaksTheTextItWasSent) {
  auto services = standin::StandinServices::Start(*standin::ParseScenario("tts_speed: 20\n"), nullptr);
  ASSERT_TRUE(services.ok()) << services.error().Message();
  standin::StandinServices& s = **services;

  providers::tts::OpenAITTSSettings openai;
  openai.baseURL = s.HttpURL();
  providers::tts::DeepgramTTSSettings deepgram;
  deepgram.serviceURL = s.WsURL();
  providers::tts::TembrixSettings tembrix;
  tembrix.serviceURL = s.WsURL();
  providers::tts::CartesiaTTSSettings cartesia;
  cartesia.serviceURL = s.WsURL();
  const std::pair<const char*, std::shared_ptr<orchestrator::TTSProvider>> voices[] = {
      {"openai", providers::tts::NewOpenAITTS("k", openai)},
      {"deepgram", providers::tts::NewDeepgramTTS("k", deepgram)},
      {"tembrix", providers::tts::NewTembrixTTS("k", tembrix)},
      {"cartesia", providers::tts::NewCartesiaTTS("k", cartesia)},
  };
  for (const auto& [name, tts] : voices) {
    SCOPED_TRACE(name);
    const std::string text = std::string("Hola, soy la voz de ") + name + ".";
    std::vector<Bytes> chunks;
    Error err = tts->StreamSynthesize(Background(), text, orchestrator::VoiceF1, orchestrator::LanguageSpanish,
                                      [&](const Bytes& c) {
                                        chunks.push_back(c);
                                        return Error();
                                      });
    ASSERT_FALSE(err) << err.Message();
    Bytes audio;
    for (const Bytes& c : chunks) audio.insert(audio.end(), c.begin(), c.end());
    const double seconds = static_cast<double>(audio.size()) / 2 / 44100;
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 6.0);
    EXPECT_GT(Rms(audio), 500) << "speech, not silence";
    EXPECT_GT(chunks.size(), 1u) << "streamed in pieces";
    EXPECT_EQ(s.Synthesized().back(), text);
  }
}

// The stand-ins refuse what the services refuse: a missing key or version, a model the socket does not
// have (at the upgrade, with the service's status), and Deepgram's 21st flush within a minute on one socket
// (its EXCESSIVE_FLUSH warning instead of audio).
TEST(StandinVoices, TheSynthesisStandinsRefuseWhatTheServicesRefuse) {
  auto services = standin::StandinServices::Start(*standin::ParseScenario("tts_speed: 0\n"), nullptr);
  ASSERT_TRUE(services.ok()) << services.error().Message();
  const std::string url = (*services)->WsURL();
  const std::string speak = "/v1/speak?encoding=linear16&model=aura-2-thalia-en&sample_rate=24000";
  const struct {
    const char* name;
    std::string target;
    platform::WebSocketHeaders headers;
    std::string want;  // empty: accepted
  } rows[] = {
      {"deepgram without a key", speak, {}, "websocket handshake declined (status 401)"},
      {"deepgram with a transcription model", "/v1/speak?encoding=linear16&model=nova-3&sample_rate=24000",
       {{"Authorization", "Token k"}}, "websocket handshake declined (status 400)"},
      {"deepgram as the adapter asks", speak, {{"Authorization", "Token k"}}, ""},
      {"cartesia without a key", "/tts/websocket", {{"Cartesia-Version", "2026-03-01"}},
       "websocket handshake declined (status 401)"},
      {"cartesia without a version", "/tts/websocket", {{"Authorization", "Bearer k"}},
       "websocket handshake declined (status 400)"},
      {"cartesia as the adapter asks", "/tts/websocket", {{"Authorization", "Bearer k"}, {"Cartesia-Version", "2026-03-01"}}, ""},
  };
  platform::WebSocketClient client;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto conn = client.Dial(Background(), url + row.target, row.headers);
    EXPECT_EQ(conn.ok() ? "" : conn.error().Message(), row.want);
  }

  auto conn = client.Dial(Background(), url + speak, {{"Authorization", "Token k"}});
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  for (int i = 0; i < 21; ++i) ASSERT_FALSE((*conn)->WriteText(Background(), R"({"type":"Flush"})"));
  int flushed = 0;
  auto [ctx, cancel] = platform::WithTimeout(Background(), 60s);
  for (;;) {
    auto msg = (*conn)->Read(ctx);
    ASSERT_TRUE(msg.ok()) << msg.error().Message();
    if (msg->binary) continue;
    const std::string text(msg->Text());
    if (text.find("\"Flushed\"") != std::string::npos) ++flushed;
    if (text.find("EXCESSIVE_FLUSH") != std::string::npos) break;
  }
  cancel();
  EXPECT_EQ(flushed, 20);
}

TEST(StandinVoices, TheScenarioPicksTheVoiceTheAgentIsPointedAt) {
  const struct {
    const char* scenario;
    const char* want;     // lines the settings must hold
    const char* refused;  // lines they must not
  } cases[] = {
      {"", "AGENT_TEMBRIX_URL=", "TTS_PROVIDER="},
      {"voice: deepgram\n", "TTS_PROVIDER=deepgram\nDEEPGRAM_API_KEY=standin-not-a-key\n", "OPENAI_API_KEY"},
      {"voice: openai en\n", "TTS_PROVIDER=openai\nOPENAI_API_KEY=standin-not-a-key\n", "DEEPGRAM_API_KEY"},
      {"voice: cartesia\n", "TTS_PROVIDER=cartesia\nCARTESIA_API_KEY=standin-not-a-key\n", "DEEPGRAM_API_KEY"},
      {"voice: espeak\n", "TTS_PROVIDER=espeak\n", "_API_KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    auto sc = standin::ParseScenario(c.scenario);
    ASSERT_TRUE(sc.ok());
    auto services = standin::StandinServices::Start(*sc, nullptr);
    ASSERT_TRUE(services.ok());
    const std::string settings = (*services)->AgentSettings();
    EXPECT_NE(settings.find(c.want), std::string::npos) << settings;
    EXPECT_EQ(settings.find(c.refused), std::string::npos) << settings;
    EXPECT_NE(settings.find("AGENT_DEEPGRAM_TTS_URL=ws://127.0.0.1:"), std::string::npos);
  }
  EXPECT_FALSE(standin::ParseScenario("voice: cartesian\n").ok());
}

}  // namespace
}  // namespace standin_voices_test
