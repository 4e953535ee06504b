// The loopback stand-ins of the synthesis services, driven by the agent's own adapters: each answers its
// protocol with real speech for the text it was sent, so a rehearsal can run with any of the voices.
#include <gtest/gtest.h>

#include <cmath>

#include "pkg/providers/tts/cartesia.h"
#include "pkg/providers/tts/deepgram.h"
#include "pkg/providers/tts/openai.h"
#include "pkg/providers/tts/tembrix.h"
#include "tests/support/standin_services.h"

namespace standin_voices_test {
namespace {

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
