// The echo check against a full two-second ring at 44.1 kHz, for the shapes the stream produces: 0.2 s of
// look-back plus a 10 ms chunk per captured chunk, and a 5 s utterance after the fact. Each fast whole-ring
// figure has a plain-algorithm twin (echo_reference.h) measured in the same run, and each check at a known
// delay compares with the fast whole-ring check it replaces; compare them as ratios.
#include <benchmark/benchmark.h>

#include <cmath>
#include <algorithm>
#include <thread>
#include <chrono>
#include <atomic>

#include "pkg/orchestrator/echo_kernel.h"
#include "tests/support/echo_reference.h"
#include "pkg/orchestrator/echo_suppression.h"
#include "tests/support/speech_like.h"

namespace orchestrator {
namespace {

constexpr int kRate = 44100;
constexpr size_t kRing = 2 * kRate;
constexpr size_t kCheck = 9261;  // 0.2 s + 10 ms

enum class RingContent { kSpeech, kSilence };

// A suppressor whose window never closes (the fake clock stands still) holding two seconds of `content`.
std::shared_ptr<EchoSuppressor> fullRing(RingContent content) {
  auto es = NewEchoSuppressorWithConfig(DefaultConfig(), std::make_shared<platform::FakeClock>());
  const std::vector<int16_t> played = content == RingContent::kSpeech
                                          ? testaudio::SpeechLike(kRing, kRate, 101)
                                          : std::vector<int16_t>(kRing, 0);
  // In device periods, as the played-audio task feeds it.
  for (size_t off = 0; off < played.size(); off += 441) {
    es->RecordPlayedAudio(testaudio::ToBytes(std::vector<int16_t>(
        played.begin() + static_cast<std::ptrdiff_t>(off), played.begin() + static_cast<std::ptrdiff_t>(off + 441))));
  }
  return es;
}

// Captured speech that is not the played audio.
Bytes capturedSpeech(size_t n, uint32_t seed = 202) { return testaudio::ToBytes(testaudio::SpeechLike(n, kRate, seed)); }

// Captured speech that the suppressor does not take for echo, so the whole search and the envelope test
// run. (The synthetic voices are alike enough that some seeds pass the envelope test.)
Bytes notEcho(EchoSuppressor& es, size_t n) {
  for (uint32_t seed = 202;; ++seed) {
    Bytes b = capturedSpeech(n, seed);
    if (!es.IsEcho(b)) return b;
  }
}

void BM_IsEcho_SoundRing_Fast(benchmark::State& state) {
  auto es = fullRing(RingContent::kSpeech);
  const Bytes input = notEcho(*es, kCheck);
  for (auto _ : state) benchmark::DoNotOptimize(es->IsEcho(input));
  state.SetLabel(echo_kernel::Implementation());
}
BENCHMARK(BM_IsEcho_SoundRing_Fast)->Unit(benchmark::kMicrosecond);

void BM_IsEcho_SoundRing_Reference(benchmark::State& state) {
  auto es = fullRing(RingContent::kSpeech);
  const EchoRingSnapshot ring = EchoSuppressorInspector::Snapshot(*es);
  const Bytes input = notEcho(*es, kCheck);
  for (auto _ : state) benchmark::DoNotOptimize(referenceIsEcho(ring, input, false));
}
BENCHMARK(BM_IsEcho_SoundRing_Reference)->Unit(benchmark::kMicrosecond);

void BM_IsEcho_SilentRing_Fast(benchmark::State& state) {
  auto es = fullRing(RingContent::kSilence);
  const Bytes input = capturedSpeech(kCheck);
  for (auto _ : state) benchmark::DoNotOptimize(es->IsEcho(input));
}
BENCHMARK(BM_IsEcho_SilentRing_Fast)->Unit(benchmark::kMicrosecond);

void BM_IsEcho_SilentRing_Reference(benchmark::State& state) {
  const EchoRingSnapshot ring = EchoSuppressorInspector::Snapshot(*fullRing(RingContent::kSilence));
  const Bytes input = capturedSpeech(kCheck);
  for (auto _ : state) benchmark::DoNotOptimize(referenceIsEcho(ring, input, false));
}
BENCHMARK(BM_IsEcho_SilentRing_Reference)->Unit(benchmark::kMicrosecond);

// The check the stream makes with the echo path's delay known (here given as a hint, 30 ms + 17 samples, as
// the host's canceller would), on the same full ring of speech as the whole-ring figures above: captured
// audio that is the echo at that delay, and speech that is not (the user talking over the agent). Positions
// follow the stream's count: the input ends where the played audio's counterpart of its last sample ends.
constexpr int64_t kDelay = 1340;

std::shared_ptr<EchoSuppressor> fullRingWithDelay() {
  auto es = fullRing(RingContent::kSpeech);
  es->SetEchoDelayHintSamples(kDelay);
  return es;
}

void BM_IsEchoAt_KnownDelay_NotEcho(benchmark::State& state) {
  auto es = fullRingWithDelay();
  const Bytes input = notEcho(*es, kCheck);
  const int64_t end = es->PlayedSamples() + kDelay - 2000;
  for (auto _ : state) benchmark::DoNotOptimize(es->IsEchoAt(input, end));
}
BENCHMARK(BM_IsEchoAt_KnownDelay_NotEcho)->Unit(benchmark::kMicrosecond);

void BM_IsEchoAt_KnownDelay_Echo(benchmark::State& state) {
  auto es = fullRingWithDelay();
  const std::vector<int16_t> played = testaudio::SpeechLike(kRing, kRate, 101);
  // The played stretch ending 2000 samples before the newest, heard at 0.6 with a little noise.
  const size_t endPlayed = kRing - 2000;
  std::vector<int16_t> heard(kCheck);
  const std::vector<int16_t> noise = testaudio::WhiteNoise(kCheck, 7, 0.003);
  for (size_t i = 0; i < kCheck; ++i) {
    heard[i] = static_cast<int16_t>(std::lround(0.6 * played[endPlayed - kCheck + i]) + noise[i]);
  }
  const Bytes input = testaudio::ToBytes(heard);
  const int64_t end = es->PlayedSamples() - 2000 + kDelay;
  if (!es->IsEchoAt(input, end)) state.SkipWithError("not taken for echo");
  for (auto _ : state) benchmark::DoNotOptimize(es->IsEchoAt(input, end));
}
BENCHMARK(BM_IsEchoAt_KnownDelay_Echo)->Unit(benchmark::kMicrosecond);

// Before a delay is known: the whole-ring check plus, once per 50 ms of captured audio, the learning search
// (each iteration is the next 10 ms chunk).
void BM_IsEchoAt_Learning(benchmark::State& state) {
  auto es = fullRing(RingContent::kSpeech);
  const Bytes input = notEcho(*es, kCheck);
  int64_t end = 0;
  for (auto _ : state) {
    end += 441;
    benchmark::DoNotOptimize(es->IsEchoAt(input, end));
  }
}
BENCHMARK(BM_IsEchoAt_Learning)->Unit(benchmark::kMicrosecond);

void BM_PostProcess5s_Fast(benchmark::State& state) {
  auto es = fullRing(RingContent::kSpeech);
  const Bytes utterance = capturedSpeech(5 * kRate);
  for (auto _ : state) benchmark::DoNotOptimize(es->PostProcess(utterance));
}
BENCHMARK(BM_PostProcess5s_Fast)->Unit(benchmark::kMillisecond);

// The same utterance with the delay known: each frame is matched near it only.
void BM_PostProcessAt5s_KnownDelay(benchmark::State& state) {
  auto es = fullRingWithDelay();
  const Bytes utterance = capturedSpeech(5 * kRate);
  const int64_t end = es->PlayedSamples() + kDelay;
  for (auto _ : state) benchmark::DoNotOptimize(es->PostProcessAt(utterance, end));
}
BENCHMARK(BM_PostProcessAt5s_KnownDelay)->Unit(benchmark::kMillisecond);

void BM_PostProcess5s_Reference(benchmark::State& state) {
  const EchoRingSnapshot ring = EchoSuppressorInspector::Snapshot(*fullRing(RingContent::kSpeech));
  const Bytes utterance = capturedSpeech(5 * kRate);
  for (auto _ : state) benchmark::DoNotOptimize(referencePostProcess(ring, utterance));
}
BENCHMARK(BM_PostProcess5s_Reference)->Unit(benchmark::kMillisecond)->Iterations(2);

// The worst time one device period's RecordPlayedAudio takes, alone and while another task runs the echo
// check over a 30 s utterance (PostProcess, as the console does after each utterance). The check searches a
// copy of the suppressor's state, so the two figures should be alike; compare them as a ratio.
void BM_RecordPlayed_WorstWait(benchmark::State& state, bool duringCheck) {
  auto es = fullRing(RingContent::kSpeech);
  const Bytes utterance = capturedSpeech(30 * kRate);
  const Bytes period = testaudio::ToBytes(testaudio::SpeechLike(441, kRate, 7));
  std::atomic<bool> stop{false};
  std::atomic<int> checks{0};
  std::thread other;
  if (duringCheck) {
    other = std::thread([&] {
      while (!stop.load()) {
        benchmark::DoNotOptimize(es->PostProcess(utterance));
        ++checks;
      }
    });
  }
  double worstUs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    es->RecordPlayedAudio(period);
    const auto t1 = std::chrono::steady_clock::now();
    worstUs = std::max(worstUs, std::chrono::duration<double, std::micro>(t1 - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // about a device period's pace
  }
  stop = true;
  if (other.joinable()) other.join();
  state.counters["worst_us"] = worstUs;
  state.counters["checks"] = checks.load();
}
BENCHMARK_CAPTURE(BM_RecordPlayed_WorstWait, alone, false)->Iterations(1500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RecordPlayed_WorstWait, during_30s_check, true)->Iterations(1500)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orchestrator
