// The echo path's delay as the echo suppressor learns, follows and gives it up.
//
// A delay is d = (index of a captured sample) - (index of the played sample it is the echo of), both counted
// from the first sample each side ever saw, in samples at the playback rate. On a device that plays and
// captures in lockstep it is the acoustic delay plus the device's buffering; on a host whose two feeds drift
// apart or drop a period it moves, which is why it is learnt from the audio and never assumed.
//
// Learning: a waveform match found by searching the whole played ring (strong, and clearly better than any
// other candidate) proposes a delay; a second one that agrees with it, from input that ends far enough later
// to be mostly new audio, makes it known. A host that knows the delay (its echo canceller found it) can give
// it as a hint instead. While a delay is known, checks look only near it; each strong match there confirms it
// and follows its drift. After a long stretch of loud playback without a confirming match the delay is
// suspect: the whole ring is searched again from time to time, and once two agreeing matches elsewhere
// confirm a new delay the old one is given up for it. Until then the old one stays, and so it does when
// nothing matches anywhere (the echo may just be gone, taken out by a canceller ahead of the stream): a
// single chance match of the other voice somewhere in the ring must not throw away a good delay.
//
// Plain state, no lock: the echo suppressor calls it under its own mutex.
#pragma once

#include <cstdint>
#include <optional>

namespace orchestrator {

// How the echo path's delay is learnt, followed and given up, and how checks use it. Durations are in
// milliseconds, converted at the playback rate.
struct EchoDelaySettings {
  // Half-width of the search around a known delay: room for clock drift, jitter in how a host counts its two
  // feeds, and a dropped period or two.
  int windowMs = 10;
  // A waveform match at least this strong (exact, every lag) proposes or confirms a delay.
  double learnCorrelation = 0.6;
  // ... and when learnt from the whole ring it must beat every other candidate more than agreementMs away by
  // this much, so that periodic sound (a tone, a held vowel) teaches nothing.
  double uniquenessMargin = 0.1;
  // Two proposals agree when their delays differ by at most this.
  int agreementMs = 1;
  // The agreeing second proposal must come from input ending at least this much later.
  int confirmSpacingMs = 100;
  // Whole-ring learning runs at most this often (in captured time), since it costs a few full checks.
  int learnIntervalMs = 50;
  // Loud playback heard for this long without a confirming match makes the delay suspect: the whole ring is
  // searched again for a new one. Someone talking over the echo does that too, which costs only the
  // searches: giving the delay up takes two agreeing matches elsewhere.
  int lostAfterMs = 1000;
  // So does this long a stretch of checks whose played counterpart at the delay is not in the ring while the
  // ring has sound: the host's two counts have moved apart (one paused, or a period dropped).
  int outOfRingAfterMs = 500;
  // Decisions at a known delay: waveform correlation above waveformThreshold, or envelope correlation above
  // envelopeThreshold. Higher than the whole-ring threshold, which must catch an echo between its lag grid's
  // points at 0.25-0.3: at the delay every lag is tried, and a stricter test lets more of a voice talking
  // over the echo through. Reverberation caps the echo's own correlation (median 0.74 at an RT60 of 600 ms,
  // a tenth of its chunks below 0.64), which is what these keep above: measured on espeak speech through the
  // simulated room, over 99 % of echo chunks and under 1 % of another voice's pass as echo. A voice over
  // an echo without a canceller ahead is kept only when clearly louder than the echo.
  double waveformThreshold = 0.5;
  double envelopeThreshold = 0.65;
};

class EchoDelayTracker {
 public:
  EchoDelayTracker() = default;
  // The settings' durations in samples at `rate` Hz. Forgets everything.
  void Configure(const EchoDelaySettings& s, int rate);
  void Forget();

  bool Known() const { return known_; }
  bool Hinted() const { return hinted_; }
  int64_t Delay() const { return delay_; }
  int64_t WindowSamples() const { return window_; }
  // Known, shown by the audio (learnt, or a hint since confirmed by a match) and not in doubt since: checks
  // may rely on it alone. A hint the audio has not confirmed yet leaves learning on, so a wrong one costs
  // the time to learn the right one rather than the time to give it up.
  bool Trusted() const {
    return known_ && confirmed_ && loudMiss_ < lostAfter_ && outOfRing_ < outOfRingAfter_;
  }

  // Whether a whole-ring learning search is due for input ending at `end`; when true the attempt is counted.
  bool TakeLearningTurn(int64_t end);
  // A whole-ring search found a strong unique match at `delay` in input ending at `end`.
  void Proposed(int64_t delay, int64_t end);
  // A check at the known delay ended at `end`: `confirmed` is the delay of a strong match near it, if any;
  // `loud` says the playback and the input both had sound there, so a match was to be expected.
  void Checked(int64_t end, std::optional<int64_t> confirmed, bool loud);
  // A check at the known delay ended at `end` without a judgement: the ring, which has sound, does not hold
  // the input's played counterpart.
  void OutOfRing(int64_t end);
  // A delay given by the host. One within the window of the known delay keeps the known one, which is exact
  // to the sample.
  void Hint(int64_t delay);

 private:
  struct Proposal {
    int64_t delay;
    int64_t end;
  };

  int64_t advance(int64_t end);

  int64_t window_ = 0, agreement_ = 0, spacing_ = 0, interval_ = 0, lostAfter_ = 0, outOfRingAfter_ = 0;
  bool known_ = false;
  bool confirmed_ = false;  // the audio showed the delay: learnt, or a match near a hinted one
  bool hinted_ = false;
  int64_t delay_ = 0;
  std::optional<Proposal> pending_;
  std::optional<int64_t> lastLearning_;  // end of the input of the last learning search
  std::optional<int64_t> lastCheck_;     // end of the input of the last check at the known delay
  int64_t loudMiss_ = 0;                 // captured samples of loud playback since the last confirmation
  int64_t outOfRing_ = 0;                // captured samples of checks in a row that had no counterpart
};

}  // namespace orchestrator
