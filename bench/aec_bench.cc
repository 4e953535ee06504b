// The echo canceller's cost per 10 ms frame at 44.1 kHz (AnalyzePlayed then ProcessCaptured, as the capture
// task pays it), for each engine, on espeak-ng speech through the simulated room (gain 0.6, 40 ms, RT60
// 300 ms, noise at -60 dBFS). One iteration is one frame, so the CPU column is the cost per 10 ms of audio:
// 100 us is 1 % of one core (the goal is at most 2 %). Measured in the same run for comparison:
//  - the room's own cost per period (what the file device pays to make the echo);
//  - copying the frame (the least a host pays to hand audio over);
//  - the delay estimator alone (included in both engines' figures);
//  - WebRTC fed at 48 kHz through speexdsp's resampler around its 16-bit interface, the alternative to its
//    float interface at 44.1 kHz that the engine uses.
#include <benchmark/benchmark.h>
#include <speex/speex_resampler.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <cstring>
#include <memory>
#include <vector>

#include "pkg/audio/echo_canceller.h"
#include "pkg/audio/echo_delay_estimator.h"
#include "pkg/audio/room.h"
#include "tests/support/espeak_speech.h"

namespace audio {
namespace {

constexpr int kRate = 44100;
constexpr size_t kFrame = 441;

RoomOptions benchRoom() {
  return {.sampleRate = kRate, .echoGain = 0.6, .echoDelayMs = 40, .rt60Ms = 300, .noiseDbfs = -60.0};
}

// 20 s of the agent's speech and what the microphone hears of it; empty when espeak-ng or sox is missing.
struct Audio {
  std::vector<int16_t> played, captured;
};

const Audio& audioThroughRoom() {
  static const Audio audio = [] {
    Audio a;
    auto speech = testaudio::EspeakSpeech(
        "Hola, soy tu asistente de voz. Puedo ayudarte con el tiempo, con tus citas y con muchas otras cosas.", "es",
        kRate);
    if (!speech.ok()) return a;
    a.played = testaudio::Loop(*speech, 2000 * kFrame, kRate / 2, 0.5);
    a.captured.assign(a.played.size(), 0);
    Room room(benchRoom());
    for (size_t at = 0; at < a.played.size(); at += kFrame) {
      room.MixInto(&a.captured[at], kFrame);
      room.Played(&a.played[at], kFrame);
    }
    return a;
  }();
  return audio;
}

// Steps through the 20 s of audio one frame per iteration, over and over.
class Frames {
 public:
  explicit Frames(const Audio& a) : a_(a) {}
  const int16_t* played() const { return &a_.played[at_]; }
  const int16_t* captured() const { return &a_.captured[at_]; }
  void next() { at_ = (at_ + kFrame) % a_.played.size(); }

 private:
  const Audio& a_;
  size_t at_ = 0;
};

// Arg: 0 Speex, 1 WebRTC.
void BM_Aec_Frame(benchmark::State& state) {
  const Audio& audio = audioThroughRoom();
  if (audio.played.empty()) return state.SkipWithError("espeak-ng or sox missing");
  const AecEngine engine = state.range(0) == 0 ? AecEngine::Speex : AecEngine::WebRtc;
  auto aec = EchoCanceller::Create({.sampleRate = kRate, .initialDelayMs = 40, .engine = engine});
  if (!aec.ok()) return state.SkipWithError(aec.error().Message().c_str());
  std::vector<int16_t> mic(kFrame);
  Frames frames(audio);
  for (auto _ : state) {
    std::memcpy(mic.data(), frames.captured(), kFrame * sizeof(int16_t));
    if ((*aec)->AnalyzePlayed(frames.played(), kFrame) || (*aec)->ProcessCaptured(mic.data(), kFrame)) {
      return state.SkipWithError("processing failed");
    }
    benchmark::DoNotOptimize(mic.data());
    frames.next();
  }
  state.SetLabel((*aec)->Name());
}
BENCHMARK(BM_Aec_Frame)->ArgName("webrtc")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Reference_Room_Period(benchmark::State& state) {
  const Audio& audio = audioThroughRoom();
  if (audio.played.empty()) return state.SkipWithError("espeak-ng or sox missing");
  Room room(benchRoom());
  std::vector<int16_t> mic(kFrame);
  Frames frames(audio);
  for (auto _ : state) {
    std::fill(mic.begin(), mic.end(), 0);
    room.MixInto(mic.data(), kFrame);
    room.Played(frames.played(), kFrame);
    benchmark::DoNotOptimize(mic.data());
    frames.next();
  }
}
BENCHMARK(BM_Reference_Room_Period)->Unit(benchmark::kMicrosecond);

void BM_Reference_CopyFrame(benchmark::State& state) {
  const Audio& audio = audioThroughRoom();
  if (audio.played.empty()) return state.SkipWithError("espeak-ng or sox missing");
  std::vector<int16_t> mic(kFrame);
  Frames frames(audio);
  for (auto _ : state) {
    std::memcpy(mic.data(), frames.captured(), kFrame * sizeof(int16_t));
    benchmark::DoNotOptimize(mic.data());
    benchmark::ClobberMemory();
    frames.next();
  }
}
BENCHMARK(BM_Reference_CopyFrame)->Unit(benchmark::kMicrosecond);

void BM_Part_DelayEstimator_Frame(benchmark::State& state) {
  const Audio& audio = audioThroughRoom();
  if (audio.played.empty()) return state.SkipWithError("espeak-ng or sox missing");
  EchoDelayEstimator estimator(kRate, 0, 490);
  Frames frames(audio);
  for (int i = 0; i < 300; ++i, frames.next()) estimator.Frame(frames.played(), frames.captured());
  for (auto _ : state) {
    estimator.Frame(frames.played(), frames.captured());
    frames.next();
  }
  if (!estimator.DelaySamples()) state.SkipWithError("no delay found");
}
BENCHMARK(BM_Part_DelayEstimator_Frame)->Unit(benchmark::kMicrosecond);

// The module at 48 kHz on 16-bit frames, with the played and captured frames resampled up and the processed
// frame back down (quality 5, speexdsp's default): same settings as the engine otherwise.
void BM_Alternative_WebRtcResampledTo48k_Frame(benchmark::State& state) {
  const Audio& audio = audioThroughRoom();
  if (audio.played.empty()) return state.SkipWithError("espeak-ng or sox missing");
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  apm->high_pass_filter()->Enable(true);
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
  apm->noise_suppression()->Enable(true);
  apm->gain_control()->Enable(false);
  apm->echo_cancellation()->enable_drift_compensation(false);
  apm->echo_cancellation()->Enable(true);
  const auto mono = webrtc::AudioProcessing::kMono;
  apm->Initialize(48000, 48000, 48000, mono, mono, mono);
  int err = 0;
  auto destroy = [](SpeexResamplerState* s) { speex_resampler_destroy(s); };
  std::unique_ptr<SpeexResamplerState, decltype(destroy)> upPlayed(speex_resampler_init(1, kRate, 48000, 5, &err),
                                                                     destroy);
  std::unique_ptr<SpeexResamplerState, decltype(destroy)> upCaptured(
      speex_resampler_init(1, kRate, 48000, 5, &err), destroy);
  std::unique_ptr<SpeexResamplerState, decltype(destroy)> down(speex_resampler_init(1, 48000, kRate, 5, &err),
                                                               destroy);
  auto frame = std::make_unique<webrtc::AudioFrame>();
  std::vector<int16_t> mic(kFrame);
  Frames frames(audio);
  for (auto _ : state) {
    spx_uint32_t in = kFrame, out = 480;
    speex_resampler_process_int(upPlayed.get(), 0, frames.played(), &in, frame->data_, &out);
    frame->sample_rate_hz_ = 48000;
    frame->num_channels_ = 1;
    frame->samples_per_channel_ = 480;
    apm->ProcessReverseStream(frame.get());
    in = kFrame;
    out = 480;
    speex_resampler_process_int(upCaptured.get(), 0, frames.captured(), &in, frame->data_, &out);
    apm->set_stream_delay_ms(40);
    apm->ProcessStream(frame.get());
    in = 480;
    out = kFrame;
    speex_resampler_process_int(down.get(), 0, frame->data_, &in, mic.data(), &out);
    benchmark::DoNotOptimize(mic.data());
    frames.next();
  }
}
BENCHMARK(BM_Alternative_WebRtcResampledTo48k_Frame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace audio
