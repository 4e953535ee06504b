// The simulated room's cost per 10 ms device period (MixInto then Played), as the file device pays it on its
// own thread. Each run reports `rt_pct`: CPU time per period as a percentage of the period's 10 ms of real time.
// The references convolve the same impulse response densely (every sample of it, zeros included), measured in
// the same run: once with the room's own vectorised block method, once one output sample at a time. Their
// difference from the room is the cost the sparse tail avoids.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "bench/real_time_share.h"
#include "pkg/audio/room.h"
#include "tests/support/speech_like.h"

namespace audio {
namespace {

constexpr int kDeviceRate = 44100;
constexpr size_t kPeriod = 441;
constexpr double kPeriodSeconds = 0.01;

RoomOptions laptopRoom(int rt60Ms) {
  RoomOptions o;
  o.echoGain = 0.6;
  o.echoDelayMs = 30;
  o.rt60Ms = rt60Ms;
  o.distortion = 0.1;
  o.noiseDbfs = -60;
  return o;
}

// Arg 0: RT60 in ms; arg 1: drift in ppm.
void BM_Room_Period(benchmark::State& state) {
  RoomOptions o = laptopRoom(static_cast<int>(state.range(0)));
  o.driftPpm = static_cast<double>(state.range(1));
  Room room(o);
  const std::vector<int16_t> played = testaudio::SpeechLike(100 * kPeriod, kDeviceRate, 5);
  std::vector<int16_t> mic(kPeriod);
  size_t off = 0;
  benchutil::RealTimeShare share(state, kPeriodSeconds);
  for (auto _ : state) {
    std::fill(mic.begin(), mic.end(), 0);
    room.MixInto(mic.data(), kPeriod);
    room.Played(played.data() + off, kPeriod);
    benchmark::DoNotOptimize(mic.data());
    off = (off + kPeriod) % played.size();
  }
}
BENCHMARK(BM_Room_Period)
    ->ArgNames({"rt60", "ppm"})
    ->Args({0, 0})
    ->Args({300, 0})
    ->Args({600, 0})
    ->Args({600, 50})
    ->Args({2000, 0})
    ->Unit(benchmark::kMicrosecond);

// The same impulse response as a dense FIR, tap by tap over the period on 8-lane vectors: the room's own
// method without the sparse tail.
__attribute__((always_inline)) inline void denseBlockOn8Lanes(const std::vector<float>& ir, const float* history,
                                                              float* out, size_t n) {
  typedef float V8 __attribute__((vector_size(32)));
  std::fill(out, out + n, 0.0f);
  for (size_t k = 0; k < ir.size(); k++) {
    const float g = ir[k];
    const float* x = history - k;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      V8 a, b;
      __builtin_memcpy(&a, out + i, sizeof a);
      __builtin_memcpy(&b, x + i, sizeof b);
      a += g * b;
      __builtin_memcpy(out + i, &a, sizeof a);
    }
    for (; i < n; i++) out[i] += g * x[i];
  }
}
void denseBlockBaseline(const std::vector<float>& ir, const float* history, float* out, size_t n) {
  denseBlockOn8Lanes(ir, history, out, n);
}
__attribute__((target("avx2"))) void denseBlockAvx2(const std::vector<float>& ir, const float* history, float* out,
                                                    size_t n) {
  denseBlockOn8Lanes(ir, history, out, n);
}

// One period of `ir` convolved with speech by `convolve(ir, history at the period, out)`, period after period.
template <typename Convolve>
void denseReference(benchmark::State& state, Convolve convolve) {
  const std::vector<float> ir = Room(laptopRoom(static_cast<int>(state.range(0)))).ImpulseResponse();
  const std::vector<int16_t> played = testaudio::SpeechLike(ir.size() + 100 * kPeriod, kDeviceRate, 5);
  const std::vector<float> history(played.begin(), played.end());
  std::vector<float> out(kPeriod);
  size_t at = ir.size();
  benchutil::RealTimeShare share(state, kPeriodSeconds);
  for (auto _ : state) {
    convolve(ir, history.data() + at, out.data());
    benchmark::DoNotOptimize(out.data());
    at = at + kPeriod + kPeriod > history.size() ? ir.size() : at + kPeriod;
  }
}

void BM_Room_DenseBlockReference(benchmark::State& state) {
  const auto block = __builtin_cpu_supports("avx2") ? denseBlockAvx2 : denseBlockBaseline;
  denseReference(state, [block](const std::vector<float>& ir, const float* history, float* out) {
    block(ir, history, out, kPeriod);
  });
}
BENCHMARK(BM_Room_DenseBlockReference)->ArgNames({"rt60"})->Arg(600)->Unit(benchmark::kMicrosecond);

// The same impulse response as a dense FIR, one output sample at a time: the straightforward way.
void BM_Room_DenseReference(benchmark::State& state) {
  denseReference(state, [](const std::vector<float>& ir, const float* history, float* out) {
    for (size_t i = 0; i < kPeriod; i++) {
      float sum = 0;
      for (size_t k = 0; k < ir.size(); k++) sum += ir[k] * *(history + i - static_cast<std::ptrdiff_t>(k));
      out[i] = sum;
    }
  });
}
BENCHMARK(BM_Room_DenseReference)->ArgNames({"rt60"})->Arg(600)->Unit(benchmark::kMicrosecond);

// Building a room: the tail, the drift's interpolation table and the noise filter's settling.
void BM_Room_Construct(benchmark::State& state) {
  RoomOptions o = laptopRoom(600);
  o.driftPpm = 50;
  for (auto _ : state) {
    Room room(o);
    benchmark::DoNotOptimize(room.ImpulseResponse().data());
  }
}
BENCHMARK(BM_Room_Construct)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace audio
