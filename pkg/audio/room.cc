#include "pkg/audio/room.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace audio {
namespace {

// The drift's interpolator: a Kaiser-windowed sinc of 2 * kHalfTaps taps, tabulated at kPhases + 1 fractional
// positions and interpolated linearly between them. Cut off a little below Nyquist so that the window's
// transition band stays out of aliasing; flat to about 15 kHz at 44.1 kHz.
constexpr int kHalfTaps = 16;
constexpr int kTaps = 2 * kHalfTaps;
constexpr int kPhases = 256;
constexpr double kCutoff = 0.94;  // of Nyquist
constexpr double kKaiserBeta = 8.0;

// The tail is velvet noise: one signed impulse at a random place in every cell of 1/kTailDensity s, under an
// exponential envelope. Above about 2000 impulses per second it sounds as smooth as a dense tail, and a
// sparse tail is what keeps the convolution cheap (at 4000 per second, one tap in eleven of a dense tail).
constexpr double kTailDensity = 4000;  // impulses per second
constexpr double kTailStartMs = 5;     // after the direct path
constexpr int kEarlyReflections = 6;
constexpr double kEarlyFirstMs = 1.5, kEarlyLastMs = 12;  // after the direct path
constexpr double kEarlyEnergy = 0.15;                      // of the direct path's
constexpr double kTailEnergyPer300Ms = 0.40;               // of the direct path's, per 300 ms of RT60

constexpr double kMaxDelayGrowthMs = 50;  // the speaker's buffer overflows beyond this
constexpr size_t kBlock = 512;            // echo computed per block of at most this many samples
constexpr int64_t kSlack = 8192;          // dead samples kept before a buffer is compacted
constexpr int64_t kMaxPeriod = 4096;      // longest period the buffers are sized for

constexpr double kFullScale = 32768;

// splitmix64: small, fast and identical everywhere, so a seed means the same room on every machine.
uint64_t nextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
double uniform01(uint64_t& state) { return static_cast<double>(nextRandom(state) >> 11) * 0x1.0p-53; }
double sign(uint64_t& state) { return (nextRandom(state) >> 63) != 0 ? 1.0 : -1.0; }

// Paul Kellet's pink filter (-3 dB per octave within 0.5 dB from about 10 Hz up at 44.1 kHz): a sum of
// first-order low-passes of one white source.
float pinkStep(float (&b)[7], float white) {
  b[0] = 0.99886f * b[0] + white * 0.0555179f;
  b[1] = 0.99332f * b[1] + white * 0.0750759f;
  b[2] = 0.96900f * b[2] + white * 0.1538520f;
  b[3] = 0.86650f * b[3] + white * 0.3104856f;
  b[4] = 0.55000f * b[4] + white * 0.5329522f;
  b[5] = -0.7616f * b[5] - white * 0.0168980f;
  const float out = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + white * 0.5362f;
  b[6] = white * 0.115926f;
  return out;
}

// Power gain of the pink filter: the energy of its impulse response (its slowest pole has died out by 2^16).
double pinkPowerGain() {
  float b[7] = {};
  double sum = 0;
  for (int i = 0; i < 1 << 16; i++) {
    const double y = pinkStep(b, i == 0 ? 1.0f : 0.0f);
    sum += y * y;
  }
  return sum;
}

double kaiser(double x) {  // x in [-1, 1]
  const double r = std::max(0.0, 1.0 - x * x);
  return std::cyl_bessel_i(0.0, kKaiserBeta * std::sqrt(r)) / std::cyl_bessel_i(0.0, kKaiserBeta);
}

// y[i] += g * x[i], the inner loop of the convolution. Written on 8-lane vectors so that it vectorises at -O2;
// the AVX2 build of it (about 2.5 times faster) does the same multiply and add per lane, with no fused
// multiply-add, so the output bytes do not depend on the instruction set. Chosen at run time by a plain check rather
// than an ifunc, whose resolver runs before ThreadSanitizer's runtime is up. ThreadSanitizer leaves both builds
// alone: they work on buffers only the room's owner touches, and its checks of every 32-byte access made a
// room some hundred times slower (most of the time of the echo tests under it).
__attribute__((always_inline)) inline void accumulateOn8Lanes(float* __restrict y,
                                                              const float* __restrict x, float g, size_t n) {
  typedef float V8 __attribute__((vector_size(32)));
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    V8 a, b;
    __builtin_memcpy(&a, y + i, sizeof a);
    __builtin_memcpy(&b, x + i, sizeof b);
    a += g * b;
    __builtin_memcpy(y + i, &a, sizeof a);
  }
  for (; i < n; i++) y[i] += g * x[i];
}

__attribute__((no_sanitize("thread"))) void accumulateBaseline(float* __restrict y, const float* __restrict x, float g, size_t n) {
  accumulateOn8Lanes(y, x, g, n);
}

__attribute__((target("avx2"), no_sanitize("thread"))) void accumulateAvx2(float* __restrict y, const float* __restrict x, float g,
                                                    size_t n) {
  accumulateOn8Lanes(y, x, g, n);
}

using Accumulate = void (*)(float* __restrict, const float* __restrict, float, size_t);
Accumulate accumulateForThisCpu() {
  return __builtin_cpu_supports("avx2") ? accumulateAvx2 : accumulateBaseline;
}

}  // namespace

Room::Room(const RoomOptions& o) : o_(o) {
  o_.sampleRate = std::max(o_.sampleRate, 1000);
  o_.echoGain = std::clamp(o_.echoGain, 0.0, 1.0);
  o_.echoDelayMs = std::clamp(o_.echoDelayMs, 10, 2000);
  o_.rt60Ms = std::clamp(o_.rt60Ms, 0, 2000);
  o_.distortion = std::clamp(o_.distortion, 0.0, 1.0);
  o_.driftPpm = std::clamp(o_.driftPpm, -1000.0, 1000.0);
  if (o_.noiseDbfs) o_.noiseDbfs = std::min(*o_.noiseDbfs, 0.0);

  drift_ = o_.driftPpm * 1e-6;
  clipK_ = static_cast<float>(4 * o_.distortion);
  acc_.assign(kBlock, 0.0f);
  accumulate_ = accumulateForThisCpu();
  buildImpulseResponse();

  if (!taps_.empty()) {
    // Negative indices are the silence before the first period, so no tap needs a bounds check.
    speaker_.reserve(static_cast<size_t>(maxOffset_) + 2 * kBlock + kSlack);
    speaker_.assign(static_cast<size_t>(maxOffset_), 0.0f);
    speakerBase_ = -maxOffset_;
    maxLag_ = std::llround(kMaxDelayGrowthMs * o_.sampleRate / 1000);
    played_.reserve(static_cast<size_t>(delay_ + maxLag_ + kTaps + 2 * kMaxPeriod + kSlack));
    played_.assign(kHalfTaps, 0.0f);
    playedBase_ = -kHalfTaps;
  }
  if (!taps_.empty() && drift_ != 0) {
    kernel_.resize(static_cast<size_t>((kPhases + 1) * kTaps));
    for (int j = 0; j <= kPhases; j++) {
      const double frac = static_cast<double>(j) / kPhases;
      float* row = &kernel_[static_cast<size_t>(j * kTaps)];
      double sum = 0;
      for (int k = 0; k < kTaps; k++) {
        const double t = (k - kHalfTaps + 1) - frac;
        const double x = std::numbers::pi * kCutoff * t;
        const double h = (t == 0 ? 1.0 : std::sin(x) / x) * kaiser(t / kHalfTaps);
        row[k] = static_cast<float>(h);
        sum += h;
      }
      for (int k = 0; k < kTaps; k++) row[k] = static_cast<float>(row[k] / sum);  // unit gain at DC
    }
  }

  if (o_.noiseDbfs) {
    noise_ = true;
    noiseState_ = o_.seed ^ 0x6E6F697365ull;  // a stream of its own, unrelated to the tail's
    const double rms = kFullScale * std::pow(10.0, *o_.noiseDbfs / 20);
    noiseScale_ = static_cast<float>(rms / std::sqrt(pinkPowerGain() / 3));  // uniform white: variance 1/3
    // Settle the filter's slowest pole, so the level holds from the first sample.
    for (int i = 0; i < 8192; i++) nextNoise();
  }
}

void Room::buildImpulseResponse() {
  if (o_.echoGain <= 0) return;
  const double fs = o_.sampleRate;
  const double g = o_.echoGain;
  delay_ = std::llround(o_.echoDelayMs * fs / 1000);
  taps_.push_back({delay_, static_cast<float>(g)});

  if (o_.rt60Ms > 0) {
    const double rt60 = o_.rt60Ms * fs / 1000;
    auto envelope = [&](double t) { return std::exp(-std::log(1000.0) * t / rt60); };  // -60 dB at rt60
    uint64_t rng = o_.seed ^ 0x726F6F6Dull;
    auto addScaled = [&](std::vector<Tap>& part, double energy) {
      double sum = 0;
      for (const Tap& t : part) sum += static_cast<double>(t.gain) * t.gain;
      const double scale = sum > 0 ? std::sqrt(energy * g * g / sum) : 0;
      for (Tap& t : part) taps_.push_back({t.offset, static_cast<float>(t.gain * scale)});
    };

    std::vector<Tap> early;
    for (int i = 0; i < kEarlyReflections; i++) {
      const double ms = kEarlyFirstMs + (kEarlyLastMs - kEarlyFirstMs) * uniform01(rng);
      const double t = std::round(ms * fs / 1000);
      const double a = envelope(t) * (0.5 + 0.5 * uniform01(rng)) * sign(rng);
      early.push_back({delay_ + static_cast<int64_t>(t), static_cast<float>(a)});
    }
    addScaled(early, kEarlyEnergy);

    std::vector<Tap> tail;
    const double cell = std::max(1.0, std::round(fs / kTailDensity));
    for (double c = std::round(kTailStartMs * fs / 1000); c < rt60; c += cell) {
      const double t = std::min(c + std::floor(cell * uniform01(rng)), std::floor(rt60));
      tail.push_back({delay_ + static_cast<int64_t>(t), static_cast<float>(envelope(t) * sign(rng))});
    }
    addScaled(tail, kTailEnergyPer300Ms * o_.rt60Ms / 300);
  }

  std::stable_sort(taps_.begin(), taps_.end(), [](const Tap& a, const Tap& b) { return a.offset < b.offset; });
  maxOffset_ = taps_.back().offset;
  ir_.assign(static_cast<size_t>(maxOffset_ + 1), 0.0f);
  for (const Tap& t : taps_) ir_[static_cast<size_t>(t.offset)] += t.gain;
}

double Room::DirectDelaySamples() const {
  if (drift_ == 0) return static_cast<double>(delay_);
  return static_cast<double>(delay_) + static_cast<double>(speakerEnd_ - readPos_) - readFrac_;
}

void Room::Played(const int16_t* played, size_t n) {
  if (taps_.empty()) return;
  lastPlayedN_ = n;
  for (size_t i = 0; i < n; i++) {
    float x = played[i];
    if (clipK_ > 0) x = static_cast<float>(std::tanh(clipK_ * x / kFullScale) / clipK_ * kFullScale);
    played_.push_back(x);
  }
  playedEnd_ += static_cast<int64_t>(n);
  // What the speaker has consumed is no longer needed (the interpolator looks kHalfTaps back).
  const int64_t keepFrom = drift_ == 0 ? speakerEnd_ : readPos_ - kHalfTaps;
  const int64_t dead = std::clamp<int64_t>(keepFrom - playedBase_, 0, static_cast<int64_t>(played_.size()));
  if (dead > kSlack) {
    played_.erase(played_.begin(), played_.begin() + dead);
    playedBase_ += dead;
  }
}

float Room::interpolate(int64_t at, double frac) const {
  const double phase = frac * kPhases;
  const int j = std::min(static_cast<int>(phase), kPhases - 1);
  const float w = static_cast<float>(phase - j);
  const float* a = &kernel_[static_cast<size_t>(j * kTaps)];
  const float* b = a + kTaps;
  const float* x = &played_[static_cast<size_t>(at - kHalfTaps + 1 - playedBase_)];
  float sa = 0, sb = 0;
  for (int k = 0; k < kTaps; k++) {
    sa += a[k] * x[k];
    sb += b[k] * x[k];
  }
  return sa + w * (sb - sa);
}

void Room::speakerUpTo(int64_t last) {
  for (; speakerEnd_ <= last; speakerEnd_++) {
    float v = 0;
    if (drift_ == 0) {
      const int64_t j = speakerEnd_;
      if (j >= playedBase_ && j < playedEnd_) v = played_[static_cast<size_t>(j - playedBase_)];
    } else if (silenceLeft_ > 0) {
      silenceLeft_--;  // the speaker's buffer ran dry: silence while it fills again
    } else {
      double lag = static_cast<double>(speakerEnd_ - readPos_) - readFrac_;
      if (lag > static_cast<double>(maxLag_)) {  // the buffer overflowed: skip what it could not hold
        readPos_ += static_cast<int64_t>(std::floor(lag));
        lag -= std::floor(lag);
      }
      if (readPos_ + kHalfTaps >= playedEnd_) {
        // Needs audio not played yet: stay silent until the delay is back at its start, at least a period.
        silenceLeft_ = std::max<int64_t>(static_cast<int64_t>(std::ceil(-lag)), static_cast<int64_t>(lastPlayedN_));
        silenceLeft_ = std::max<int64_t>(silenceLeft_, 1) - 1;
      } else {
        v = interpolate(readPos_, readFrac_);
        readFrac_ += 1 + drift_;
        const double whole = std::floor(readFrac_);
        readPos_ += static_cast<int64_t>(whole);
        readFrac_ -= whole;
      }
    }
    speaker_.push_back(v);
  }
}

float Room::nextNoise() {
  const float white = static_cast<float>(2 * uniform01(noiseState_) - 1);
  return pinkStep(pink_, white) * noiseScale_;
}

void Room::MixInto(int16_t* captured, size_t n) {
  for (size_t done = 0; done < n;) {
    const size_t len = std::min(kBlock, n - done);
    int16_t* out = captured + done;
    const int64_t t0 = captured_;
    if (!taps_.empty()) {
      const int64_t dead = t0 - maxOffset_ - speakerBase_;
      if (dead > kSlack) {
        speaker_.erase(speaker_.begin(), speaker_.begin() + dead);
        speakerBase_ += dead;
      }
      // The shortest tap is the direct path: nothing later than t0 + len - 1 - delay_ is heard in this block.
      speakerUpTo(t0 + static_cast<int64_t>(len) - 1 - delay_);
      std::fill(acc_.begin(), acc_.begin() + static_cast<std::ptrdiff_t>(len), 0.0f);
      for (const Tap& tap : taps_) {
        accumulate_(acc_.data(), speaker_.data() + (t0 - tap.offset - speakerBase_), tap.gain, len);
      }
    }
    for (size_t i = 0; i < len; i++) {
      float v = out[i] + acc_[i];
      if (noise_) v += nextNoise();
      out[i] = static_cast<int16_t>(std::lrint(std::clamp(v, -32768.0f, 32767.0f)));
    }
    captured_ += static_cast<int64_t>(len);
    done += len;
  }
}

}  // namespace audio
