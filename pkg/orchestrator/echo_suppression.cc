#include "pkg/orchestrator/echo_suppression.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "pkg/orchestrator/echo_kernel.h"

namespace orchestrator {
namespace {

constexpr int kDefaultRate = 44100;
// Above this a two-second ring would no longer be a sensible allocation (and 2 x rate could overflow).
constexpr int kMaxPlaybackRate = 1'000'000;
constexpr double kDefaultEchoThreshold = 0.8;
constexpr int kEchoSilenceMS = 2000;
constexpr int kRecentPlaybackWindowMS = 2000;
constexpr double kEnergyFloor = 1e-12;
constexpr double kEarlyReturnCorrelation = 0.999;
constexpr int kEnvelopeDecimation = 8;
constexpr int kEnvelopeStride = 128;
constexpr double kEnvelopeMargin = 0.05;
constexpr double kSampleScale = 1.0 / 32768;
// (1/32768)^2: converts integer sums of squared samples to normalized units, exactly.
constexpr double kSquareScale = kSampleScale * kSampleScale;
// The search on resampled input computes dot products for this many lags at a time, in lag order, so an
// early match stops it without much wasted work.
constexpr size_t kLagBatch = 32;
// The exact search takes the input in about this many pieces, loudest first; pieces shorter than kMinPiece
// would cost more in bookkeeping than the lags they drop save.
constexpr size_t kSearchPieces = 8;
constexpr size_t kMinPiece = 1024;

int16_t sampleAt(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); }

}  // namespace

std::vector<double> bytesToSamples(const uint8_t* pcm, size_t n) {
  std::vector<double> out(n / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = sampleAt(pcm + 2 * i) * kSampleScale;
  return out;
}

std::vector<double> bytesToSamples(const Bytes& pcm) { return bytesToSamples(pcm.data(), pcm.size()); }

double calculateEnergy(const std::vector<double>& samples) {
  double e = 0;
  for (double s : samples) e += s * s;
  return e;
}

std::vector<double> resample(const std::vector<double>& samples, int inRate, int outRate) {
  if (samples.empty() || inRate == outRate || inRate < 1 || outRate < 1) return samples;
  const double ratio = static_cast<double>(outRate) / inRate;
  const double n = static_cast<double>(samples.size());
  const double len = std::floor(n * ratio + 0.5);
  if (len < 1) return {};
  std::vector<double> out(static_cast<size_t>(len));
  for (size_t i = 0; i < out.size(); ++i) {
    const double p = static_cast<double>(i) / ratio;
    const auto k = static_cast<size_t>(p);
    const double f = p - static_cast<double>(k);
    out[i] = k + 1 < samples.size() ? samples[k] * (1 - f) + samples[k + 1] * f : samples[k];
  }
  return out;
}

// 16-bit samples on a 64-byte boundary, so that vector loads at multiples of 32 samples from the start
// never straddle two cache lines.
class AlignedSamples {
 public:
  int16_t* data() { return data_.get(); }
  const int16_t* data() const { return data_.get(); }
  // Room for n samples; the contents are not kept.
  void reserve(size_t n) {
    if (n <= capacity_) return;
    const size_t bytes = (n * sizeof(int16_t) + 63) / 64 * 64;
    data_.reset(static_cast<int16_t*>(std::aligned_alloc(64, bytes)));
    if (!data_) throw std::bad_alloc();
    capacity_ = bytes / sizeof(int16_t);
  }

 private:
  struct Free {
    void operator()(int16_t* p) const { std::free(p); }
  };
  std::unique_ptr<int16_t[], Free> data_;
  size_t capacity_ = 0;
};

// The ring and everything else guarded by EchoSuppressor::mu_.
//
// Sample j of the ring (physical position) is stored at ring[j] and ring[j + maxSamples], so the window of
// any length up to maxSamples starting anywhere is contiguous. Samples are also numbered by `total`, the
// count written since the ring was last emptied; cumSq and cumAbs hold running sums of squares and
// magnitudes by that number modulo maxSamples + 1, so any window's sums are one subtraction (unsigned
// wrap-around keeps the differences exact).
struct EchoSuppressor::Impl {
  std::vector<int16_t> ring;
  std::vector<uint64_t> cumSq;
  std::vector<uint32_t> cumAbs;
  int maxSamples = 0;
  int writeIdx = 0;
  int count = 0;
  size_t cumPos = 0;  // total mod (maxSamples + 1): slot of the running sums after the newest sample
  double echoThreshold = kDefaultEchoThreshold;
  int echoSilenceMS = kEchoSilenceMS;
  platform::TimePoint lastTTSTime;
  int recentPlaybackWindowMS = kRecentPlaybackWindowMS;  // kept for diagnostics; no decision reads it
  int playbackSampleRate = kDefaultRate;
  int inputSampleRate = kDefaultRate;
  // Search scratch: the valid samples oldest first (rebuilt after the ring changes) and the input, both
  // aligned, so that the windows at every lag the search visits start on a cache line.
  mutable AlignedSamples ordered;
  mutable bool orderedFresh = false;
  mutable AlignedSamples inputCopy;

  void allocate(int capacity) {
    maxSamples = capacity;
    ring.assign(2 * static_cast<size_t>(capacity), 0);
    cumSq.assign(static_cast<size_t>(capacity) + 1, 0);
    cumAbs.assign(static_cast<size_t>(capacity) + 1, 0);
    clear();
  }

  void clear() {
    writeIdx = 0;
    count = 0;
    cumPos = 0;
    orderedFresh = false;
  }

  void append(const int16_t* s, size_t n) {
    orderedFresh = false;
    const size_t m = static_cast<size_t>(maxSamples);
    const size_t cumLen = m + 1;
    for (size_t i = 0; i < n; ++i) {
      const int16_t v = s[i];
      ring[static_cast<size_t>(writeIdx)] = v;
      ring[static_cast<size_t>(writeIdx) + m] = v;
      writeIdx = writeIdx + 1 == maxSamples ? 0 : writeIdx + 1;
      if (count < maxSamples) ++count;
      const size_t next = cumPos + 1 == cumLen ? 0 : cumPos + 1;
      const int32_t a = v < 0 ? -static_cast<int32_t>(v) : v;
      cumSq[next] = cumSq[cumPos] + static_cast<uint64_t>(a) * static_cast<uint64_t>(a);
      cumAbs[next] = cumAbs[cumPos] + static_cast<uint32_t>(a);
      cumPos = next;
    }
  }

  // The valid samples, oldest first, in aligned memory.
  const int16_t* orderedRing() const {
    if (!orderedFresh) {
      ordered.reserve(static_cast<size_t>(maxSamples));
      std::memcpy(ordered.data(), ring.data() + windowStart(0), static_cast<size_t>(count) * sizeof(int16_t));
      orderedFresh = true;
    }
    return ordered.data();
  }

  // Position in `ring` of the k-th oldest valid sample; the window from there is contiguous.
  size_t windowStart(int k) const {
    return static_cast<size_t>((writeIdx - count + k + maxSamples) % maxSamples);
  }
  // Slot of the running sums before the k-th oldest valid sample.
  size_t cumSlot(int k) const {
    const size_t cumLen = static_cast<size_t>(maxSamples) + 1;
    return (cumPos + cumLen - static_cast<size_t>(count) + static_cast<size_t>(k)) % cumLen;
  }

  // The lags a search visits: window starts in the ordered ring with the windows' energies.
  struct Lags {
    std::vector<size_t> starts;
    std::vector<uint64_t> energies16;  // integer sums of squares
    std::vector<double> energies;      // the same, normalized
    void reserve(size_t n) {
      starts.reserve(n);
      energies16.reserve(n);
      energies.reserve(n);
    }
    void add(size_t start, uint64_t e16, double e) {
      starts.push_back(start);
      energies16.push_back(e16);
      energies.push_back(e);
    }
  };

  // Captured audio as the search reads it: the exact 16-bit samples when the rates are equal, else
  // normalized samples resampled to the playback rate.
  struct Captured {
    bool isExact = false;
    std::vector<int16_t> exact;
    std::vector<double> resampled;
    size_t size() const { return isExact ? exact.size() : resampled.size(); }
  };
  Captured capture(const uint8_t* pcm, size_t bytes) const {
    Captured c;
    c.isExact = inputSampleRate == playbackSampleRate;
    if (c.isExact) {
      c.exact.resize(bytes / 2);
      for (size_t i = 0; i < c.exact.size(); ++i) c.exact[i] = sampleAt(pcm + 2 * i);
    } else {
      c.resampled = resample(bytesToSamples(pcm, bytes), inputSampleRate, playbackSampleRate);
    }
    return c;
  }

  // floor: correlations that cannot exceed it need not be computed exactly (see the definition).
  // maxAbsRing: the largest magnitude in the ring, or -1 to have it measured.
  double maxCorrelation(const Captured& input, int searchSize, bool fast, double floor, int maxAbsRing = -1) const;
  static double floatSearch(const double* in, size_t n, double inputEnergy, const int16_t* windows,
                            const Lags& lags);
  static double exactSearch(const int16_t* in, size_t n, int64_t inputEnergy16, double inputEnergy,
                            const int16_t* windows, int maxAbsRing, Lags lags, double floor);
  int ringMaxAbs() const { return echo_kernel::MaxAbs(ring.data() + windowStart(0), static_cast<size_t>(count)); }
  bool ringSilent() const { return cumSq[cumSlot(count)] == cumSq[cumSlot(0)]; }
  double maxEnvelopeCorrelation(const Captured& input, int searchSize) const;
};

// Best cosine similarity of the input's head with ring windows at lags 0, stride, 2*stride, ... from the
// oldest sample. Window energies come from the running sums and windows without energy are skipped before
// any product is formed.
//
// With exact 16-bit input the dot products are exact integers, so every correlation equals the plain
// computation's bit for bit, and the search may stop computing a lag as soon as its correlation provably
// cannot exceed `floor`: the result is then the plain one whenever that exceeds `floor`, and at most
// `floor` otherwise. A caller that only compares the result with a threshold passes the threshold; 0 keeps
// the result exact (negative correlations never count).
double EchoSuppressor::Impl::maxCorrelation(const Captured& input, int searchSize, bool fast, double floor,
                                            int maxAbsRing) const {
  if (input.size() == 0 || searchSize == 0) return 0;
  const int compareLen = std::min(static_cast<int>(input.size()), searchSize);
  const size_t n = static_cast<size_t>(compareLen);
  // Summed in order, as calculateEnergy does; with 16-bit input every partial sum is exact, so the integer
  // sum scaled gives the same value faster.
  double inputEnergy = 0;
  int64_t inputEnergy16 = 0;
  if (input.isExact) {
    for (size_t i = 0; i < n; ++i) inputEnergy16 += int32_t{input.exact[i]} * input.exact[i];
    inputEnergy = static_cast<double>(inputEnergy16) * kSquareScale;
  } else {
    for (size_t i = 0; i < n; ++i) inputEnergy += input.resampled[i] * input.resampled[i];
  }
  if (inputEnergy < kEnergyFloor) return 0;
  const int stride = fast ? 128 : 64;
  const int searchRange = searchSize - compareLen + 1;

  // Lags whose window holds any energy, in order, with that energy (exact integer and scaled).
  Lags lags;
  lags.reserve(static_cast<size_t>(searchRange / stride) + 1);
  const size_t cumLen = static_cast<size_t>(maxSamples) + 1;
  size_t lo = cumSlot(0);
  size_t hi = cumSlot(compareLen);
  const size_t step = static_cast<size_t>(stride);
  for (int pos = 0; pos < searchRange; pos += stride) {
    const uint64_t e16 = cumSq[hi] - cumSq[lo];
    const double segEnergy = static_cast<double>(e16) * kSquareScale;
    if (segEnergy > kEnergyFloor) lags.add(static_cast<size_t>(pos), e16, segEnergy);
    lo += step;
    if (lo >= cumLen) lo -= cumLen;
    hi += step;
    if (hi >= cumLen) hi -= cumLen;
  }
  if (lags.starts.empty()) return 0;

  const int16_t* windows = orderedRing();
  if (!input.isExact) return floatSearch(input.resampled.data(), n, inputEnergy, windows, lags);
  inputCopy.reserve(n);
  std::memcpy(inputCopy.data(), input.exact.data(), n * sizeof(int16_t));
  if (maxAbsRing < 0) maxAbsRing = ringMaxAbs();
  return exactSearch(inputCopy.data(), n, inputEnergy16, inputEnergy, windows, maxAbsRing, std::move(lags),
                     std::min(floor, kEarlyReturnCorrelation));
}

// Correlations of the lags in order, in batches: the first at or above kEarlyReturnCorrelation ends the
// search, so an obvious echo costs little.
double EchoSuppressor::Impl::floatSearch(const double* in, size_t n, double inputEnergy, const int16_t* windows,
                                         const Lags& lags) {
  double maxCorr = 0;
  double dots[kLagBatch];
  for (size_t b = 0; b < lags.starts.size(); b += kLagBatch) {
    const size_t nb = std::min(kLagBatch, lags.starts.size() - b);
    echo_kernel::DotF64(in, n, windows, lags.starts.data() + b, nb, dots);
    for (size_t k = 0; k < nb; ++k) {
      const double corr = dots[k] * kSampleScale / std::sqrt(inputEnergy * lags.energies[b + k]);
      if (corr > maxCorr) {
        if (corr >= kEarlyReturnCorrelation) return corr;
        maxCorr = corr;
      }
    }
  }
  return std::clamp(maxCorr, 0.0, 1.0);
}

// The exact search, input piece by piece, loudest piece first. After each piece a lag's correlation is at
// most (partial dot + sqrt(rest of the input's energy * window energy)) / sqrt(input energy * window energy)
// (Cauchy-Schwarz on the pieces still to come); lags whose bound falls below `floor` are dropped. Speech
// carries much of its energy in a few pieces, so for audio that is not echo most lags go well before the
// last piece (after five of eight for the benchmark's 0.2 s of speech at threshold 0.35). The dots of the
// lags that remain are exact, and are read in lag order as the plain search reads them: the first at or
// above kEarlyReturnCorrelation wins (every such lag remains, since floor is at most that), else the largest.
double EchoSuppressor::Impl::exactSearch(const int16_t* in, size_t n, int64_t inputEnergy16, double inputEnergy,
                                         const int16_t* windows, int maxAbsRing, Lags lags, double floor) {
  // Pieces start on multiples of 32 samples, so with aligned input and windows every load stays aligned.
  const size_t pieceLen = std::max<size_t>(kMinPiece, (n / kSearchPieces + 31) / 32 * 32);
  struct Piece {
    size_t offset, len;
    int64_t energy;
  };
  std::vector<Piece> pieces;
  for (size_t off = 0; off < n; off += pieceLen) {
    const size_t len = std::min(pieceLen, n - off);
    int64_t e = 0;
    for (size_t i = off; i < off + len; ++i) e += int32_t{in[i]} * in[i];
    if (e > 0) pieces.push_back({off, len, e});
  }
  std::stable_sort(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) { return a.energy > b.energy; });

  const size_t nLags = lags.starts.size();
  std::vector<int64_t> dots(nLags, 0), pieceDots(nLags);
  std::vector<double> rootEnergy(nLags);
  for (size_t k = 0; k < nLags; ++k) rootEnergy[k] = std::sqrt(static_cast<double>(lags.energies16[k]));
  // Lags still in play: their window starts (shifted to the piece) and their positions in `lags`.
  std::vector<size_t> starts(lags.starts), index(nLags);
  for (size_t k = 0; k < nLags; ++k) index[k] = k;
  size_t alive = nLags;
  const double rootInput = std::sqrt(static_cast<double>(inputEnergy16));
  int64_t restEnergy = inputEnergy16;
  // A margin far above rounding, so that a lag is dropped only when it certainly cannot count.
  const double scaledFloor = (floor - 1e-9) * rootInput;
  std::vector<size_t> shifted(nLags);
  for (const Piece& p : pieces) {
    for (size_t k = 0; k < alive; ++k) shifted[k] = starts[k] + p.offset;
    echo_kernel::DotI16(in + p.offset, p.len, echo_kernel::MaxAbs(in + p.offset, p.len), windows, shifted.data(),
                        alive, maxAbsRing, pieceDots.data());
    for (size_t k = 0; k < alive; ++k) dots[index[k]] += pieceDots[k];
    restEnergy -= p.energy;
    // Keep lag k while dot + sqrt(rest) * sqrt(Ew) can exceed floor * sqrt(Ex) * sqrt(Ew).
    const double need = scaledFloor - std::sqrt(static_cast<double>(restEnergy));
    if (need <= 0 || restEnergy == 0) continue;
    size_t kept = 0;
    for (size_t k = 0; k < alive; ++k) {
      const size_t j = index[k];
      if (static_cast<double>(dots[j]) > need * rootEnergy[j]) {
        starts[kept] = starts[k];
        index[kept] = j;
        ++kept;
      }
    }
    alive = kept;
    if (alive == 0) return 0;
  }
  double maxCorr = 0;
  for (size_t k = 0; k < alive; ++k) {
    const size_t j = index[k];
    const double corr = static_cast<double>(dots[j]) * kSquareScale / std::sqrt(inputEnergy * lags.energies[j]);
    if (corr > maxCorr) {
      if (corr >= kEarlyReturnCorrelation) return corr;
      maxCorr = corr;
    }
  }
  return std::clamp(maxCorr, 0.0, 1.0);
}

// Best Pearson correlation of `decimation`-sample magnitude sums of the input with those of the ring, lags
// 128 envelope values apart. The ring's envelope is taken from the ordered copy as exact integers, each
// lag's mean and variance from running sums over it (exact), so a flat window is exactly zero. With exact
// input the input's envelope is integer too.
double EchoSuppressor::Impl::maxEnvelopeCorrelation(const Captured& input, int searchSize) const {
  constexpr int decimation = kEnvelopeDecimation;
  if (input.size() == 0 || searchSize == 0) return 0;
  const int inEnvLen = static_cast<int>(input.size()) / decimation;
  if (inEnvLen == 0) return 0;
  const int refEnvLen = searchSize / decimation;
  if (refEnvLen == 0) return 0;
  const int compareLen = std::min(refEnvLen, inEnvLen);
  const size_t cl = static_cast<size_t>(compareLen);

  // Nothing but silence where the envelope reaches: every window's variance is zero.
  if (cumAbs[cumSlot(refEnvLen * decimation)] == cumAbs[cumSlot(0)]) return 0;

  // The input's envelope over the compared length, centred on its mean.
  std::vector<double> inEnv(cl);
  if (input.isExact) {
    std::vector<int32_t> env(cl);
    echo_kernel::Envelope8(input.exact.data(), cl, env.data());
    for (size_t i = 0; i < cl; ++i) inEnv[i] = env[i] * kSampleScale;
  } else {
    const size_t dec = static_cast<size_t>(decimation);
    for (size_t i = 0; i < cl; ++i) {
      double s = 0;
      for (size_t j = 0; j < dec; ++j) s += std::abs(input.resampled[dec * i + j]);
      inEnv[i] = s;
    }
  }
  double inMean = 0;
  for (double v : inEnv) inMean += v;
  inMean /= compareLen;
  double inVar = 0;
  double inSum = 0;
  for (double& v : inEnv) {
    v -= inMean;
    inVar += v * v;
    inSum += v;
  }
  if (inVar <= kEnergyFloor) return 0;

  // The ring's envelope (integer magnitude sums) with running sums of its values and squares.
  const size_t rl = static_cast<size_t>(refEnvLen);
  std::vector<int32_t> refEnv(rl);
  echo_kernel::Envelope8(orderedRing(), rl, refEnv.data());
  std::vector<int64_t> sum1(rl + 1), sum2(rl + 1);
  int64_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < rl; ++i) {
    const int64_t e = refEnv[i];
    s1 += e;
    s2 += e * e;
    sum1[i + 1] = s1;
    sum2[i + 1] = s2;
  }

  const int searchRange = refEnvLen - compareLen + 1;
  double maxCorr = 0;
  for (size_t l = 0; l < static_cast<size_t>(searchRange); l += kEnvelopeStride) {
    const int64_t w1 = sum1[l + cl] - sum1[l];
    const int64_t w2 = sum2[l + cl] - sum2[l];
    // Variance times compareLen, in integer units: exact, so a flat window is exactly zero.
    const __int128 varTimesLen = static_cast<__int128>(w2) * compareLen - static_cast<__int128>(w1) * w1;
    const double refVar = static_cast<double>(varTimesLen) / compareLen * kSquareScale;
    if (refVar <= kEnergyFloor) continue;
    const double refMean = static_cast<double>(w1) * kSampleScale / compareLen;
    const double dot = echo_kernel::DotF64I32(inEnv.data(), refEnv.data() + l, cl) * kSampleScale - refMean * inSum;
    maxCorr = std::max(maxCorr, dot / std::sqrt(inVar * refVar));
  }
  return maxCorr;
}

EchoSuppressor::EchoSuppressor(int playbackRate, int inputRate, double echoThreshold,
                               std::shared_ptr<const platform::Clock> clock)
    : clock_(clock ? std::move(clock) : platform::SystemClock()), impl_(std::make_unique<Impl>()) {
  if (playbackRate <= 0 || playbackRate > kMaxPlaybackRate) playbackRate = kDefaultRate;
  if (inputRate <= 0) inputRate = kDefaultRate;
  impl_->playbackSampleRate = playbackRate;
  impl_->inputSampleRate = inputRate;
  impl_->echoThreshold = echoThreshold;
  impl_->allocate(2 * playbackRate);
}

EchoSuppressor::~EchoSuppressor() = default;

std::shared_ptr<EchoSuppressor> NewEchoSuppressorWithRates(int playbackRate, int inputRate,
                                                           std::shared_ptr<const platform::Clock> clock) {
  return std::make_shared<EchoSuppressor>(playbackRate, inputRate, kDefaultEchoThreshold, std::move(clock));
}

std::shared_ptr<EchoSuppressor> NewEchoSuppressorWithConfig(const Config& cfg,
                                                            std::shared_ptr<const platform::Clock> clock) {
  const double threshold = cfg.EchoSuppressionThreshold > 0 ? cfg.EchoSuppressionThreshold : kDefaultEchoThreshold;
  return std::make_shared<EchoSuppressor>(cfg.SampleRate, cfg.SampleRate, threshold, std::move(clock));
}

void EchoSuppressor::RecordPlayedAudio(const Bytes& chunk) {
  if (!enabled_ || chunk.size() < 2) return;
  std::vector<int16_t> samples(chunk.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = sampleAt(chunk.data() + 2 * i);
  const platform::TimePoint now = clock_->Now();
  std::lock_guard lock(mu_);
  impl_->append(samples.data(), samples.size());
  impl_->lastTTSTime = now;
}

bool EchoSuppressor::IsEcho(const Bytes& inputChunk) { return isEchoImpl(inputChunk, false); }
bool EchoSuppressor::IsEchoFast(const Bytes& inputChunk) { return isEchoImpl(inputChunk, true); }

bool EchoSuppressor::isEchoImpl(const Bytes& inputChunk, bool fast) {
  if (!enabled_ || inputChunk.empty()) return false;
  std::lock_guard lock(mu_);
  const Impl& s = *impl_;
  if (s.lastTTSTime.IsZero() ||
      clock_->Now().Sub(s.lastTTSTime) > std::chrono::milliseconds(s.echoSilenceMS)) {
    return false;
  }
  // A ring without a single non-zero sample (the idle state: the device records the silence it plays)
  // gives no window energy and a flat envelope: neither test can pass.
  if (s.count == 0 || s.ringSilent()) return false;
  const int searchSize = s.count;
  const double threshold = s.echoThreshold;
  const Impl::Captured input = s.capture(inputChunk.data(), inputChunk.size());
  if (s.maxCorrelation(input, searchSize, fast, threshold) > threshold) return true;
  return s.maxEnvelopeCorrelation(input, searchSize) > threshold + kEnvelopeMargin;
}

EchoCorrelations EchoSuppressor::Correlations(const Bytes& inputChunk, bool fast) const {
  std::lock_guard lock(mu_);
  const Impl& s = *impl_;
  const Impl::Captured input = s.capture(inputChunk.data(), inputChunk.size());
  return {s.maxCorrelation(input, s.count, fast, 0), s.maxEnvelopeCorrelation(input, s.count)};
}

Bytes EchoSuppressor::RemoveEchoRealtime(const Bytes& chunk) {
  if (IsEchoFast(chunk)) return Bytes(chunk.size(), 0);
  return chunk;
}

Bytes EchoSuppressor::PostProcess(const Bytes& input) {
  Bytes out = input;
  if (!enabled_ || input.empty()) return out;
  std::lock_guard lock(mu_);
  const Impl& s = *impl_;
  const int searchSize = s.count;
  const double threshold = s.echoThreshold;
  const size_t total = input.size() / 2;
  const int rate = s.inputSampleRate > 0 ? s.inputSampleRate : kDefaultRate;
  // At least one sample per frame, so the walk always advances whatever input rate was set.
  const size_t frameSamples = std::max<size_t>(1, static_cast<size_t>(rate) * 20 / 1000);
  if (s.count == 0 || s.ringSilent()) return out;
  const int maxAbsRing = s.ringMaxAbs();
  for (size_t pos = 0; pos < total; pos += frameSamples) {
    const size_t end = std::min(pos + frameSamples, total);
    const Impl::Captured frame = s.capture(input.data() + 2 * pos, 2 * (end - pos));
    if (s.maxCorrelation(frame, searchSize, true, threshold, maxAbsRing) > threshold) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(2 * pos),
                out.begin() + static_cast<std::ptrdiff_t>(std::min(2 * end, out.size())), 0);
    }
  }
  return out;
}

void EchoSuppressor::ClearEchoBuffer() {
  std::lock_guard lock(mu_);
  impl_->clear();
}

void EchoSuppressor::SetPlaybackSampleRate(int rate) {
  std::lock_guard lock(mu_);
  if (rate < 1 || rate > kMaxPlaybackRate || rate == impl_->playbackSampleRate) return;
  impl_->playbackSampleRate = rate;
  if (2 * rate != impl_->maxSamples) impl_->allocate(2 * rate);
}

void EchoSuppressor::SetInputSampleRate(int rate) {
  std::lock_guard lock(mu_);
  if (rate > 0) impl_->inputSampleRate = rate;
}

void EchoSuppressor::SetSampleRates(int playbackRate, int inputRate) {
  SetPlaybackSampleRate(playbackRate);
  SetInputSampleRate(inputRate);
}

int EchoSuppressor::PlaybackSampleRate() const {
  std::lock_guard lock(mu_);
  return impl_->playbackSampleRate;
}
int EchoSuppressor::InputSampleRate() const {
  std::lock_guard lock(mu_);
  return impl_->inputSampleRate;
}
double EchoSuppressor::EchoThreshold() const {
  std::lock_guard lock(mu_);
  return impl_->echoThreshold;
}
int EchoSuppressor::Count() const {
  std::lock_guard lock(mu_);
  return impl_->count;
}
int EchoSuppressor::MaxSamples() const {
  std::lock_guard lock(mu_);
  return impl_->maxSamples;
}
double EchoSuppressor::SampleAt(int k) const {
  std::lock_guard lock(mu_);
  if (k < 0 || k >= impl_->count) return 0;
  return impl_->ring[impl_->windowStart(k)] * kSampleScale;
}

EchoRingSnapshot EchoSuppressor::Snapshot() const {
  std::lock_guard lock(mu_);
  const Impl& s = *impl_;
  EchoRingSnapshot snap;
  snap.playedSamples.resize(static_cast<size_t>(s.maxSamples));
  for (size_t i = 0; i < snap.playedSamples.size(); ++i) snap.playedSamples[i] = s.ring[i] * kSampleScale;
  snap.writeIdx = s.writeIdx;
  snap.count = s.count;
  snap.maxSamples = s.maxSamples;
  snap.playbackSampleRate = s.playbackSampleRate;
  snap.inputSampleRate = s.inputSampleRate;
  snap.echoThreshold = s.echoThreshold;
  return snap;
}

}  // namespace orchestrator
