// The voices: the offline voice's CPU per second of speech it makes, and each voice's time to its first
// audio against the loopback stand-ins.
//
// BM_Espeak: CPU seconds (of the synthesizing thread: espeak runs on it) per second of speech, counter
// `cpu_per_speech_s`; at the device's rate (with resampling) and at espeak's own 22050 Hz, the reference
// measured in the same run that shows what the resampling costs.
//
// BM_FirstAudio: wall time from the call to the first audio handed on, per voice, against stand-ins that
// answer at once and send as fast as they can (tts_first_audio_ms 0, tts_speed 0: what is measured is the
// adapter, the transport and the stand-in's own espeak run, the same for every voice); counter
// `vs_tembrix` is the ratio to the Tembrix voice measured in the same run. Each reply is read to its end, so
// kept connections are kept; "deepgram_fresh" dials a new connection per reply (as after a cut-off reply).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bench/real_time_share.h"
#include "pkg/providers/tts/cartesia.h"
#include "pkg/providers/tts/deepgram.h"
#include "pkg/providers/tts/espeak.h"
#include "pkg/providers/tts/openai.h"
#include "pkg/providers/tts/tembrix.h"
#include "tests/support/standin_services.h"

namespace {

using orchestrator::Bytes;
using platform::Background;
using platform::Error;

const std::string kReply = "Claro, te lo miro ahora mismo. Son las tres y cuarto de la tarde.";

void BM_Espeak(benchmark::State& state) {
  providers::tts::EspeakSettings settings;
  settings.sampleRate = static_cast<int>(state.range(0));
  providers::tts::EspeakTTS tts(settings);
  double speechSeconds = 0;
  const double cpuStart = benchutil::ThreadCpuSeconds();
  for (auto _ : state) {
    auto audio = tts.Synthesize(Background(), kReply, orchestrator::VoiceF1, orchestrator::LanguageSpanish);
    if (!audio.ok()) {
      state.SkipWithError(audio.error().Message().c_str());
      return;
    }
    speechSeconds += static_cast<double>(audio->size()) / 2 / settings.sampleRate;
  }
  state.counters["cpu_per_speech_s"] = (benchutil::ThreadCpuSeconds() - cpuStart) / speechSeconds;
}
BENCHMARK(BM_Espeak)->ArgNames({"rate"})->Arg(44100)->Arg(22050)->Unit(benchmark::kMillisecond);

// The stand-ins, started once for every voice.
standin::StandinServices& Services() {
  static std::unique_ptr<standin::StandinServices> services = [] {
    auto s = standin::StandinServices::Start(*standin::ParseScenario("tts_first_audio_ms: 0\ntts_speed: 0\n"), nullptr);
    return s.ok() ? std::move(s).value() : nullptr;
  }();
  return *services;
}

std::shared_ptr<orchestrator::TTSProvider> Voice(const std::string& name) {
  namespace tts = providers::tts;
  standin::StandinServices& s = Services();
  if (name == "openai") {
    tts::OpenAITTSSettings o;
    o.baseURL = s.HttpURL();
    return tts::NewOpenAITTS("k", o);
  }
  if (name == "deepgram" || name == "deepgram_fresh") {
    tts::DeepgramTTSSettings d;
    d.serviceURL = s.WsURL();
    return tts::NewDeepgramTTS("k", d);
  }
  if (name == "cartesia") {
    tts::CartesiaTTSSettings c;
    c.serviceURL = s.WsURL();
    return tts::NewCartesiaTTS("k", c);
  }
  if (name == "espeak") return tts::NewEspeakTTS();
  tts::TembrixSettings t;
  t.serviceURL = s.WsURL();
  return tts::NewTembrixTTS("k", t);
}

std::mutex gMu;
std::map<std::string, double> gFirstAudioMs;  // guarded by gMu: each voice's mean, for the ratios

void FirstAudio(benchmark::State& state, const std::string& name) {
  auto tts = Voice(name);
  double totalMs = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    double ms = -1;
    Error err = tts->StreamSynthesize(Background(), kReply, orchestrator::VoiceF1, orchestrator::LanguageSpanish,
                                      [&](const Bytes&) {
                                        if (ms < 0) {
                                          ms = std::chrono::duration<double, std::milli>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count();
                                        }
                                        return Error();
                                      });
    if (err || ms < 0) {
      state.SkipWithError(("no audio: " + (err ? err.Message() : std::string("none"))).c_str());
      return;
    }
    state.SetIterationTime(ms / 1000);
    totalMs += ms;
    if (name != "deepgram_fresh") continue;
    // A new provider per reply: every reply dials.
    tts = Voice(name);
  }
  const double mean = totalMs / static_cast<double>(state.iterations());
  std::lock_guard<std::mutex> lock(gMu);
  gFirstAudioMs[name] = mean;
  state.counters["first_audio_ms"] = mean;
  if (gFirstAudioMs.count("tembrix")) state.counters["vs_tembrix"] = mean / gFirstAudioMs["tembrix"];
}

// Tembrix first: the reference for the others' ratios.
BENCHMARK_CAPTURE(FirstAudio, tembrix, std::string("tembrix"))->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FirstAudio, openai, std::string("openai"))->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FirstAudio, deepgram, std::string("deepgram"))->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FirstAudio, deepgram_fresh, std::string("deepgram_fresh"))->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FirstAudio, cartesia, std::string("cartesia"))->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(FirstAudio, espeak, std::string("espeak"))->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
