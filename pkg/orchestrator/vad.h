// RMSVAD: an energy-based voice-activity detector with an adaptive noise floor.
//
// Each chunk's root-mean-square level is compared with a threshold that follows the background noise; a
// run of `MinConfirmed` loud chunks declares a speech start, and quiet chunks lasting `silenceLimit` (on the
// clock, from the first quiet chunk) declare its end. Every chunk gets "SILENCE" when quiet, nothing when it
// is loud without changing the state.
//
// Threads: every method may be called from any thread. Each method except Name takes the detector's own
// mutex for its whole body, so a retune from another thread sees a chunk either wholly processed or not at
// all. Nothing else is locked or called while the mutex is held, so callers may hold their own locks
// (the managed stream calls IsSpeaking under its `mu`).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/orchestrator/types.h"
#include "pkg/platform/clock.h"
#include "pkg/platform/thread_annotations.h"

namespace orchestrator {

class RMSVAD final : public VADProvider {
 public:
  // Prefer NewRMSVAD. `clock` supplies wall time for event timestamps and monotonic time for the
  // hang-over and the noise-floor age.
  RMSVAD(double threshold, Duration silenceLimit, std::shared_ptr<const platform::Clock> clock);

  // VADProvider. Process never fails. The returned event carries the wall time of the call in Unix ms.
  std::shared_ptr<VADProvider> Clone() const override;
  std::string Name() const override;  // "rms_vad"
  Result<std::optional<VADEvent>> Process(const Bytes& chunk) override;
  // Back to not-speaking, keeping the noise floor, the last level and every setting.
  void Reset() override;

  // Retuning by the managed stream, once per chunk, and restoring afterwards.
  void SetThreshold(double threshold);
  double Threshold() const;
  void SetMinConfirmed(int n);
  int MinConfirmed() const;
  void SetAdaptiveMode(bool on);
  bool AdaptiveMode() const;

  // RMS of the most recent chunk, normalized sample units.
  double LastRMS() const;
  bool IsSpeaking() const;
  // Current background estimate (diagnostics and tests).
  double NoiseFloor() const;

 private:
  double calculateRMS(const Bytes& chunk) const;

  const std::shared_ptr<const platform::Clock> clock_;
  mutable platform::Mutex mu_;
  double threshold_ GUARDED_BY(mu_);
  Duration silenceLimit_ GUARDED_BY(mu_);
  bool isSpeaking_ GUARDED_BY(mu_) = false;
  platform::TimePoint silenceStart_ GUARDED_BY(mu_);
  bool adaptiveMode_ GUARDED_BY(mu_) = true;
  double noiseFloor_ GUARDED_BY(mu_) = 0.005;
  double alpha_ GUARDED_BY(mu_) = 0.05;
  int consecutiveFrames_ GUARDED_BY(mu_) = 0;
  int minConfirmed_ GUARDED_BY(mu_) = 7;
  double lastRMS_ GUARDED_BY(mu_) = 0;
  double localMin_ GUARDED_BY(mu_) = 0;
  platform::TimePoint lastMinUpdate_ GUARDED_BY(mu_);
};

// A detector with the given base threshold (normalized units) and hang-over; 7 confirming chunks,
// adaptive floor on, floor 0.005, floor weight 0.05.
std::shared_ptr<RMSVAD> NewRMSVAD(double threshold, Duration silenceLimit,
                                  std::shared_ptr<const platform::Clock> clock = platform::SystemClock());

}  // namespace orchestrator
