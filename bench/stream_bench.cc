// Ingestion cost of a managed stream: 10 ms chunks of speech-like audio, while the echo ring is full of
// played speech (the worst case, the agent talking) and while it holds only played silence (idle). The time
// reported is the CPU time the ingestion of one second of audio takes; "rt_ratio" is that time over one
// second, the share of a microphone's pace the worker needs (it must stay well below 1). The agent talking
// is measured twice: with no echo path delay known (the echo check searches the whole ring, as it did
// before it followed the delay) and with the delay given by the host, as the voice agent gives it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "pkg/audio/wav.h"
#include "pkg/orchestrator/managed_stream_internal.h"
#include "pkg/orchestrator/orchestrator.h"
#include "pkg/orchestrator/vad.h"

namespace {

using namespace orchestrator;

constexpr size_t kChunkBytes = 882;  // 10 ms at 44 100 Hz

double threadCPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// espeak-ng speech at 44 100 Hz (linear interpolation from its own rate); a noisy tone if it is missing.
Bytes speech(const std::string& text, int seconds) {
  Bytes out;
  char path[] = "/tmp/stream_bench_XXXXXX";
  int fd = mkstemp(path);
  if (fd >= 0) {
    close(fd);
    const std::string cmd = "espeak-ng -w '" + std::string(path) + "' '" + text + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0) {
      if (auto wav = audio::ReadWavFile(path); wav.ok()) {
        const Bytes& in = wav->PCM;
        const size_t n = in.size() / 2;
        const double ratio = 44100.0 / wav->SampleRate;
        auto at = [&](size_t i) { return static_cast<int16_t>(in[2 * i] | (in[2 * i + 1] << 8)); };
        for (size_t i = 0; i < static_cast<size_t>(static_cast<double>(n) * ratio); ++i) {
          const double p = static_cast<double>(i) / ratio;
          const auto k = static_cast<size_t>(p);
          const double f = p - static_cast<double>(k);
          const double v = k + 1 < n ? at(k) * (1 - f) + at(k + 1) * f : at(k);
          const auto s = static_cast<int16_t>(std::lround(v));
          out.push_back(static_cast<uint8_t>(s & 0xFF));
          out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
        }
      }
    }
    unlink(path);
  }
  if (out.empty()) {
    for (int i = 0; i < 44100; ++i) {
      const double v = 0.2 * std::sin(2 * M_PI * 220 * i / 44100.0) * (0.6 + 0.4 * std::sin(i / 3000.0)) +
                       0.02 * (std::rand() / static_cast<double>(RAND_MAX) - 0.5);
      const auto s = static_cast<int16_t>(std::lround(v * 32767));
      out.push_back(static_cast<uint8_t>(s & 0xFF));
      out.push_back(static_cast<uint8_t>((s >> 8) & 0xFF));
    }
  }
  // Repeat to the wanted length.
  Bytes full;
  const size_t want = static_cast<size_t>(seconds) * 88200;
  while (full.size() < want) full.insert(full.end(), out.begin(), out.end());
  full.resize(want);
  return full;
}

// A stream with no services and the voice agent's detector: what ingestion runs, and nothing else.
ManagedStreamPtr benchStream() {
  Config cfg = DefaultConfig();
  cfg.FirstSpeaker = FirstSpeakerUser;
  auto vad = NewRMSVAD(cfg.BargeInVADThreshold, std::chrono::milliseconds(250));
  vad->SetMinConfirmed(2);
  auto orch = NewWithVAD(nullptr, nullptr, nullptr, vad, cfg);
  return orch->NewManagedStream(platform::Background(), orch->NewSessionWithDefaults("bench"));
}

void ingestion(benchmark::State& state, bool ringOfSpeech, bool delayKnown = false) {
  static const Bytes input = speech("The quick brown fox jumps over the lazy dog, and then it runs away.", 4);
  static const Bytes played = speech("Hello, I am your assistant. How can I help you today with your plans?", 2);
  const Bytes silence(played.size(), 0);

  auto stream = benchStream();
  auto events = stream->Events();
  // As the voice agent does from its start: the echo path's delay given by the host.
  if (delayKnown) stream->SetEchoPathDelay(std::chrono::milliseconds(45));
  const Bytes& ring = ringOfSpeech ? played : silence;

  size_t offset = 0;
  double totalCPU = 0;
  for (auto _ : state) {
    // Keep the ring full and the echo window open, as the device's played-audio task does.
    stream->RecordPlayedOutput(ring);
    const double start = threadCPUSeconds();
    for (int i = 0; i < 100; ++i) {  // one second of audio
      if (offset + kChunkBytes > input.size()) offset = 0;
      Bytes chunk(input.begin() + static_cast<std::ptrdiff_t>(offset),
                  input.begin() + static_cast<std::ptrdiff_t>(offset + kChunkBytes));
      offset += kChunkBytes;
      benchmark::DoNotOptimize(ManagedStreamTestPeer(*stream).DoWrite(chunk));
    }
    const double cpu = threadCPUSeconds() - start;
    state.SetIterationTime(cpu);
    totalCPU += cpu;
    events->Drain();
  }
  // CPU seconds per second of audio, averaged over the iterations.
  state.counters["rt_ratio"] = benchmark::Counter(totalCPU, benchmark::Counter::kAvgIterations);
  stream->Close();
}

// The device callback's worst wait for the stream: NotifyAudioPlayed and the latency figures it reads every
// period, alone and while another task exports a 30 s utterance (the console saves each utterance; the
// batch transcription takes it as its own). The export copies pointers to the utterance's pieces under the
// stream's lock and joins them outside it, so the two figures should be alike; compare them as a ratio.
void callbackWait(benchmark::State& state, bool duringExport) {
  static const Bytes input = speech("The quick brown fox jumps over the lazy dog, and then it runs away.", 4);
  auto stream = benchStream();
  auto events = stream->Events();
  // 30 s of speech, one utterance: held whole as the user's last audio.
  for (size_t offset = 0, i = 0; i < 3000; ++i, offset += kChunkBytes) {
    if (offset + kChunkBytes > input.size()) offset = 0;
    const Bytes chunk(input.begin() + static_cast<std::ptrdiff_t>(offset),
                      input.begin() + static_cast<std::ptrdiff_t>(offset + kChunkBytes));
    (void)ManagedStreamTestPeer(*stream).DoWrite(chunk);
    if (i % 100 == 0) events->Drain();
  }
  std::atomic<bool> stop{false};
  std::atomic<int> exports{0};
  std::thread other;
  if (duringExport) {
    other = std::thread([&] {
      while (!stop.load()) {
        benchmark::DoNotOptimize(stream->ExportLastUserAudio().raw);
        ++exports;
      }
    });
  }
  std::vector<double> waitsUs;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(stream->GetLatencyBreakdown());
    stream->NotifyAudioPlayed();
    const auto t1 = std::chrono::steady_clock::now();
    waitsUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  if (other.joinable()) other.join();
  // On a loaded machine the worst case is the scheduler's; the 90th and 99th percentiles show the lock.
  std::sort(waitsUs.begin(), waitsUs.end());
  auto at = [&](double q) { return waitsUs[static_cast<size_t>(q * static_cast<double>(waitsUs.size() - 1))]; };
  state.counters["p90_us"] = at(0.90);
  state.counters["p99_us"] = at(0.99);
  state.counters["worst_us"] = waitsUs.back();
  state.counters["exports"] = exports.load();
  stream->Close();
}
void BM_CallbackWorstWait_Alone(benchmark::State& state) { callbackWait(state, false); }
void BM_CallbackWorstWait_During30sExport(benchmark::State& state) { callbackWait(state, true); }
BENCHMARK(BM_CallbackWorstWait_Alone)->Iterations(1500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallbackWorstWait_During30sExport)->Iterations(1500)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_IngestionAgentTalking(benchmark::State& state) { ingestion(state, true); }
void BM_IngestionAgentTalkingDelayGiven(benchmark::State& state) { ingestion(state, true, true); }
void BM_IngestionIdleRing(benchmark::State& state) { ingestion(state, false); }

BENCHMARK(BM_IngestionAgentTalking)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_IngestionAgentTalkingDelayGiven)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_IngestionIdleRing)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
