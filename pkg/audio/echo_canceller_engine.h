// What the echo canceller's engines share, for the engines' own files; hosts include echo_canceller.h.
//
// EchoCancellerEngine does the checks, the measurements and the bookkeeping common to every engine: frame
// lengths, the far end's delay line, the delay estimate, the echo return loss enhancement and the published
// figures. An engine implements start (build or rebuild its state for a rate), analyze, process and
// latency, and is told when the found delay leaves the span its filter covers (realign).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "pkg/audio/echo_canceller.h"
#include "pkg/audio/echo_delay_estimator.h"
#include "pkg/platform/thread_annotations.h"

namespace audio {

class EchoCancellerEngine : public EchoCanceller {
 public:
  platform::Error AnalyzePlayed(const int16_t* pcm, size_t frames) final;
  platform::Error ProcessCaptured(int16_t* pcm, size_t frames) final;
  EchoCancellerStats Stats() const final;
  platform::Error Reset(int sampleRate) final;

  // Builds the shared state and calls start(); once, right after construction.
  platform::Error init();

 protected:
  explicit EchoCancellerEngine(const EchoCancellerOptions& options) : options_(options) {}

  // (Re)builds the engine's state for `sampleRate` (a supported one). May allocate.
  virtual platform::Error start(int sampleRate) = 0;
  // One played frame, already through the delay line: it is the far end delayed by farDelaySamples().
  virtual platform::Error analyze(const int16_t* pcm) = 0;
  // One captured frame, in place.
  virtual platform::Error process(int16_t* pcm) = 0;
  // The engine's own latency at `sampleRate`, in samples.
  virtual int latencySamples(int sampleRate) const = 0;
  // Where, after the delay line, the engine wants the echo's direct path: while the found delay minus
  // farDelaySamples() is within [lo, hi] samples all is well; outside, the delay line is moved to put it at
  // `aim` (or as near as a delay line of zero allows) and realign() is called. After that the span must
  // hold the new position, or every frame would realign.
  struct Span {
    int lo, aim, hi;
  };
  virtual Span span(int sampleRate) const = 0;
  // The delay line has moved, or the engine was told a delay too far from the found one: forget the adapted
  // state and start again at the new alignment.
  virtual void realign() = 0;

  int sampleRate() const { return rate_; }
  size_t frameSamples() const { return frame_; }
  int farDelaySamples() const { return farDelay_; }
  // The found delay minus the delay line, in samples, once known.
  std::optional<int> residualDelaySamples() const;
  const EchoCancellerOptions& options() const { return options_; }
  // Since the engine (re)started, it has not yet had enough far-end sound to have converged.
  bool converging() const { return convergingLeft_ > 0; }

 private:
  platform::Error build(int sampleRate);
  void placeDelayLine(int delaySamples);
  void measure(uint64_t playedEnergy, uint64_t inEnergy, uint64_t outEnergy);
  void publish();

  EchoCancellerOptions options_;
  int rate_ = 0;
  size_t frame_ = 0;

  // The far end's delay line: a ring of farRing_.size() samples written at farWrite_; the engine gets the
  // samples farDelay_ behind.
  std::vector<int16_t> farRing_;
  size_t farWrite_ = 0;
  int farDelay_ = 0;
  std::vector<int16_t> delayed_;  // one frame out of the delay line

  // The last played frame not yet paired with a captured one (silence when none came).
  std::vector<int16_t> played_;
  bool havePlayed_ = false;
  uint64_t playedEnergy_ = 0;
  std::vector<int16_t> captured_;  // a copy of the captured frame before processing, for the estimator

  std::unique_ptr<EchoDelayEstimator> estimator_;

  // Echo return loss enhancement: the captured and processed energies of the last frames with far-end
  // sound, in a ring, and their sums (exact: integers).
  struct Energies {
    uint64_t in, out;
  };
  std::vector<Energies> erleRing_;
  size_t erleNext_ = 0;
  size_t erleCount_ = 0;
  uint64_t inSum_ = 0, outSum_ = 0;
  int sinceFar_ = 1 << 20;  // frames since the far end last played sound
  int convergingLeft_ = 0;  // frames of far-end sound the engine still needs to converge

  uint64_t frames_ = 0;

  mutable platform::Mutex mu_;
  EchoCancellerStats stats_ GUARDED_BY(mu_);
};

// Empty for a rate the canceller supports, else the error that says which rates it does.
platform::Error CheckAecRate(int rate);

// The engines' constructors, for Create. Both return a canceller that has run init().
platform::Result<std::unique_ptr<EchoCanceller>> NewWebRtcEchoCanceller(const EchoCancellerOptions& options);
platform::Result<std::unique_ptr<EchoCanceller>> NewSpeexEchoCanceller(const EchoCancellerOptions& options);

}  // namespace audio
