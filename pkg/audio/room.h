// A simulated echo path from a loudspeaker to a microphone in a room, for headless devices, rehearsals and the
// echo canceller's tests.
//
// What is played goes through the loudspeaker (a soft clipper), then, when the two clocks differ, is resampled
// from the playback clock to the capture clock, then reaches the microphone through the room's impulse
// response: the direct path at the echo delay, a few early reflections, and an exponentially decaying tail.
// Background noise is added at the microphone. Everything random (the tail, the reflections, the noise) comes
// from the seed: the same options give the same output bytes.
//
// Device order within one period: MixInto first (the captured period receives the echo of everything played
// in earlier periods, plus noise), then Played with what the speaker plays in that period. A sample that has
// not been played by the time the microphone would hear it is heard as silence, so periods longer than the
// echo delay lose the part of the echo that would fall inside the period it was played in.
//
// Not thread-safe: one thread (the device's) calls everything. Neither MixInto nor Played allocates once the
// room is built, as long as every Played is matched by a MixInto of the same length (device order) and periods
// are at most 4096 samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace audio {

struct RoomOptions {
  int sampleRate = 44100;
  // Gain of the direct path, 0..1. 0: no echo at all (neither direct path nor reverberation).
  double echoGain = 0;
  // Delay of the direct path, 10..2000 ms.
  int echoDelayMs = 30;
  // Reverberation time (decay by 60 dB), 0..2000 ms. 0: the direct path only. Otherwise early reflections
  // carry 15 % of the direct path's energy and the tail 40 % per 300 ms of RT60 (direct-to-reverberant
  // ratio about +2.6 dB at 300 ms, 0 dB at 600 ms, as in a small living room).
  int rt60Ms = 0;
  // Loudspeaker soft clipping, 0..1: y = tanh(k x) / k with k = 4 * distortion on full-scale units, so small
  // signals keep their level and the output never exceeds 1 / k. 0: linear.
  double distortion = 0;
  // Background noise at the microphone: RMS level in dBFS (0 dBFS: RMS of a full-scale square wave,
  // 32768), pink. nullopt: none. Levels below about -96 dBFS vanish in the 16-bit rounding.
  std::optional<double> noiseDbfs;
  // Playback clock faster (+) or slower (-) than the capture clock, in parts per million (-1000..1000). The
  // echo's delay then shrinks (+) or grows (-) by ppm * 1e-6 samples per sample. As with two real clocks the
  // speaker's buffer eventually runs dry or overflows: when the speaker needs audio not yet played it stays
  // silent until the delay is back at its start (at least one period), and when the delay has grown by more
  // than 50 ms it skips ahead to the start delay.
  double driftPpm = 0;
  // Fixes the impulse response's reflections and tail, and the noise.
  uint64_t seed = 1;
};

class Room {
 public:
  // Options outside their ranges are clamped to them.
  explicit Room(const RoomOptions& o);

  // Mixes the echo of earlier periods and the noise into `captured` in place, saturating to 16 bits.
  void MixInto(int16_t* captured, size_t n);
  // Feeds what the speaker plays in the current period.
  void Played(const int16_t* played, size_t n);

  // The room's response from the loudspeaker's output to the microphone, in samples at the capture rate:
  // index 0 is the moment of playing, the first non-zero value is the direct path. Empty when there is no
  // echo (gain 0).
  const std::vector<float>& ImpulseResponse() const { return ir_; }
  // The direct path's delay right now, in samples: the echo delay plus what the clock drift has added
  // (a fractional number of samples) and any resynchronisation of the speaker's buffer.
  double DirectDelaySamples() const;

 private:
  struct Tap {
    int64_t offset;  // samples after playing
    float gain;
  };

  void buildImpulseResponse();
  // Computes the speaker's output in capture time up to index `last` inclusive.
  void speakerUpTo(int64_t last);
  float interpolate(int64_t at, double frac) const;
  float nextNoise();

  RoomOptions o_;
  int64_t delay_ = 0;  // direct path, samples
  double drift_ = 0;   // ppm * 1e-6
  float clipK_ = 0;    // soft clipper's k; 0: linear
  std::vector<Tap> taps_;
  std::vector<float> ir_;
  int64_t maxOffset_ = 0;

  // What was played, after the loudspeaker, at the playback clock: played_[i] is sample playedBase_ + i.
  std::vector<float> played_;
  int64_t playedBase_ = 0;
  int64_t playedEnd_ = 0;
  size_t lastPlayedN_ = 0;

  // The speaker's output at the capture clock: speaker_[i] is sample speakerBase_ + i (negative indices are
  // the silence before the first period). speakerEnd_ is the next sample to compute.
  std::vector<float> speaker_;
  int64_t speakerBase_ = 0;
  int64_t speakerEnd_ = 0;

  // Drift: the played sample (readPos_ + readFrac_) the speaker outputs at capture sample speakerEnd_.
  int64_t readPos_ = 0;
  double readFrac_ = 0;
  int64_t silenceLeft_ = 0;  // samples of silence still due after the speaker's buffer ran dry
  int64_t maxLag_ = 0;       // growth of the delay at which the speaker skips ahead
  std::vector<float> kernel_;  // interpolation kernel: (kPhases + 1) rows of 2 * kHalfTaps

  int64_t captured_ = 0;    // capture samples mixed so far
  std::vector<float> acc_;  // one block of echo
  void (*accumulate_)(float*, const float*, float, size_t) = nullptr;  // y += g * x for this CPU

  // Noise: a seeded uniform source through a pink filter, scaled to the level.
  bool noise_ = false;
  uint64_t noiseState_ = 0;
  float noiseScale_ = 0;
  float pink_[7] = {};
};

}  // namespace audio
