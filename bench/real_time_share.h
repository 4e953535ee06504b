// Real-time share for benchmarks of audio work done once per period: the CPU time the benchmark loop used,
// per iteration, as a percentage of the period's real time (reported as the counter `rt_pct`). Thread CPU
// time rather than wall time, so a loaded machine does not inflate it.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

namespace benchutil {

inline double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Create it just before the benchmark loop; it reports when it goes out of scope. One iteration is one period
// of `periodSeconds`.
class RealTimeShare {
 public:
  RealTimeShare(benchmark::State& state, double periodSeconds)
      : state_(state), periodSeconds_(periodSeconds), start_(ThreadCpuSeconds()) {}
  ~RealTimeShare() {
    const double periods = static_cast<double>(state_.iterations());
    if (periods > 0) state_.counters["rt_pct"] = (ThreadCpuSeconds() - start_) / (periods * periodSeconds_) * 100;
  }
  RealTimeShare(const RealTimeShare&) = delete;
  RealTimeShare& operator=(const RealTimeShare&) = delete;

 private:
  benchmark::State& state_;
  const double periodSeconds_;
  const double start_;
};

}  // namespace benchutil
