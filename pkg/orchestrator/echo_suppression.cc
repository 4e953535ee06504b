#include "pkg/orchestrator/echo_suppression.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "pkg/orchestrator/echo_kernel.h"
#include "pkg/orchestrator/echo_suppression_internal.h"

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
// Searches that know where to look go coarse to fine: every lag of input and ring decimated (sums of 2^shift
// samples, so speech's strong low band keeps a clear peak whatever the delay's phase against the
// decimation), then every lag around the best coarse peaks. An exact search at every lag of the window would
// cost about as much as the whole-ring grid search. Learning searches the whole ring, so it decimates more.
constexpr int kWindowCoarseShift = 3;  // by 8 near a known delay
constexpr int kLearnCoarseShift = 4;   // by 16 over the whole ring
constexpr size_t kWindowPeaks = 3;     // coarse peaks refined in the window around a known delay
constexpr size_t kLearnPeaks = 6;      // ... and over the whole ring when learning
// Lags either side of the known delay tried first: an echo followed to the sample ends the check there.
constexpr size_t kTrackedSpan = 8;
// A played counterpart shorter than this (or than the input) is too little to judge.
constexpr int kMinOverlapMs = 50;
// PostProcess's frames are searched only this near the delay: a 20 ms frame is short enough for a voice
// to match some lag of the full window by chance, and the delay is followed to the sample by then.
constexpr int kFrameWindowMs = 1;
// Sound below about -50 dBFS RMS: a missing match there says nothing about the delay, and it teaches none.
constexpr double kLoudMeanSquare16 = 100.0 * 100.0;
// Learning looks only at input with at least this much sound, in blocks of kBlockMs.
constexpr int kBlockMs = 10;
constexpr int kMinLearningSoundMs = 100;

int16_t sampleAt(const uint8_t* p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); }

// Exact sum of squares, on the vector kernel.
uint64_t energy16(const int16_t* x, size_t n) {
  if (n == 0) return 0;
  const size_t start = 0;
  int64_t e = 0;
  const int most = echo_kernel::MaxAbs(x, n);
  echo_kernel::DotI16(x, n, most, x, &start, 1, most, &e);
  return static_cast<uint64_t>(e);
}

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
  AlignedSamples() = default;
  // A copy is scratch space of its own, empty: the contents are never kept from one use to the next.
  AlignedSamples(const AlignedSamples&) {}
  AlignedSamples& operator=(const AlignedSamples&) { return *this; }
  AlignedSamples(AlignedSamples&&) = default;
  AlignedSamples& operator=(AlignedSamples&&) = default;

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
  // Every played sample has an absolute index, counted since construction (clears and wrap-arounds
  // included): the ring holds [playedTotal - count, playedTotal).
  int64_t playedTotal = 0;
  EchoDelaySettings delaySettings;
  EchoDelayTracker tracker;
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
    playedTotal += static_cast<int64_t>(n);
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
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(c.exact.data(), pcm, 2 * c.exact.size());
      } else {
        for (size_t i = 0; i < c.exact.size(); ++i) c.exact[i] = sampleAt(pcm + 2 * i);
      }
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

  // ---- Searches at known positions (echo_delay_tracker.h).
  // Integer sum of squares of the window of n samples at ordered lag k.
  uint64_t windowEnergy16(size_t k, size_t n) const {
    return cumSq[cumSlot(static_cast<int>(k + n))] - cumSq[cumSlot(static_cast<int>(k))];
  }
  int64_t ringStartIndex() const { return playedTotal - count; }
  // An index of the captured count, at the input rate, on the playback rate's time line.
  int64_t onPlaybackTimeline(int64_t inputIndex) const {
    if (inputSampleRate == playbackSampleRate) return inputIndex;
    return static_cast<int64_t>(static_cast<__int128>(inputIndex) * playbackSampleRate / inputSampleRate);
  }
  int64_t msToSamples(int ms) const { return static_cast<int64_t>(ms) * playbackSampleRate / 1000; }
  // Blocks of kBlockMs in x whose level is above kLoudMeanSquare16.
  int soundBlocks(const int16_t* x, size_t n) const {
    const size_t block = std::max<size_t>(1, static_cast<size_t>(msToSamples(kBlockMs)));
    int loud = 0;
    for (size_t off = 0; off + block <= n; off += block) {
      loud += static_cast<double>(energy16(x + off, block)) / static_cast<double>(block) >= kLoudMeanSquare16;
    }
    return loud;
  }
  void configureTracker() { tracker.Configure(delaySettings, playbackSampleRate); }
  size_t trackerWindow() const { return static_cast<size_t>(tracker.WindowSamples()); }

  // The best exact correlation over ordered lags [lo, hi] of x (m samples), found coarse to fine from the
  // `peaks` best coarse peaks; `second` is the best refined elsewhere, more than `apart` lags from `lag`.
  struct Match {
    double corr = 0;
    size_t lag = 0;
    double second = 0;
  };
  // `seed`: lags already computed, which the result must beat. `coarseShift`: decimation by 2^coarseShift.
  Match searchLags(const int16_t* x, size_t m, size_t lo, size_t hi, int coarseShift, size_t peaks, size_t apart,
                   Match seed) const;
  // Exact correlations of x with the windows at the given ordered lags.
  void correlateAt(const int16_t* x, size_t m, int maxAbsX, uint64_t energyX16, const size_t* lags, size_t k,
                   int maxAbsRing, double* corr) const;
  // Best envelope correlation of x (m samples) with the ring over ordered lags [lo, hi], every 8 samples.
  double envelopeNear(const int16_t* x, size_t m, size_t lo, size_t hi) const;

  // A check of x (n samples, the first at `start` on the playback time line) at delay d.
  struct AtDelay {
    bool judged = false;  // the ring holds enough of the input's played counterpart
    bool loud = false;    // ... and both it and the input have sound
    double waveform = 0;  // best over the window, or the first above stopAbove
    double envelope = 0;  // computed only when asked and the waveform did not reach stopAbove
    std::optional<int64_t> matchDelay;  // the delay of a match of at least the learning correlation
  };
  // `window`: lags either side of the delay searched.
  AtDelay checkAtDelay(const int16_t* x, size_t n, int64_t start, int64_t d, size_t window, bool withEnvelope,
                       double stopAbove) const;
  // A whole-ring search for a unique strong match: the delay it proposes, and the best correlation.
  struct Proposal {
    std::optional<int64_t> delay;
    double corr = 0;
  };
  Proposal learn(const int16_t* x, size_t n, int64_t start) const;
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

namespace {

// An input's envelope over the compared length, centred on its mean.
struct CentredEnvelope {
  std::vector<double> values;
  double var = 0;
  double sum = 0;  // of the centred values: rounding only, kept so the correlation stays exact to it
};

void centreOnMean(CentredEnvelope& e) {
  double mean = 0;
  for (double v : e.values) mean += v;
  mean /= static_cast<double>(e.values.size());
  e.var = 0;
  e.sum = 0;
  for (double& v : e.values) {
    v -= mean;
    e.var += v * v;
    e.sum += v;
  }
}

// Best Pearson correlation of `in` with the integer envelope `ref` (refLen values) at offsets 0, stride,
// 2 * stride, ... Each offset's mean and variance come from running sums of ref (exact), so a flat stretch
// is exactly zero and never counts.
double bestEnvelopeCorrelation(const CentredEnvelope& in, const int32_t* ref, size_t refLen, size_t stride) {
  const size_t cl = in.values.size();
  if (cl == 0 || refLen < cl || in.var <= kEnergyFloor) return 0;
  const auto compareLen = static_cast<int64_t>(cl);
  std::vector<int64_t> sum1(refLen + 1), sum2(refLen + 1);
  int64_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < refLen; ++i) {
    const int64_t e = ref[i];
    s1 += e;
    s2 += e * e;
    sum1[i + 1] = s1;
    sum2[i + 1] = s2;
  }
  double maxCorr = 0;
  for (size_t l = 0; l + cl <= refLen; l += stride) {
    const int64_t w1 = sum1[l + cl] - sum1[l];
    const int64_t w2 = sum2[l + cl] - sum2[l];
    // Variance times compareLen, in integer units: exact, so a flat window is exactly zero.
    const __int128 varTimesLen = static_cast<__int128>(w2) * compareLen - static_cast<__int128>(w1) * w1;
    const double refVar = static_cast<double>(varTimesLen) / static_cast<double>(compareLen) * kSquareScale;
    if (refVar <= kEnergyFloor) continue;
    const double refMean = static_cast<double>(w1) * kSampleScale / static_cast<double>(compareLen);
    const double dot = echo_kernel::DotF64I32(in.values.data(), ref + l, cl) * kSampleScale - refMean * in.sum;
    maxCorr = std::max(maxCorr, dot / std::sqrt(in.var * refVar));
  }
  return maxCorr;
}

// The envelope of exact 16-bit input over cl values.
CentredEnvelope exactEnvelope(const int16_t* x, size_t cl) {
  CentredEnvelope e;
  std::vector<int32_t> env(cl);
  echo_kernel::Envelope8(x, cl, env.data());
  e.values.resize(cl);
  for (size_t i = 0; i < cl; ++i) e.values[i] = env[i] * kSampleScale;
  centreOnMean(e);
  return e;
}

}  // namespace

// Best Pearson correlation of `decimation`-sample magnitude sums of the input with those of the ring, lags
// 128 envelope values apart. The ring's envelope is taken from the ordered copy as exact integers. With
// exact input the input's envelope is integer too.
double EchoSuppressor::Impl::maxEnvelopeCorrelation(const Captured& input, int searchSize) const {
  constexpr int decimation = kEnvelopeDecimation;
  if (input.size() == 0 || searchSize == 0) return 0;
  const int inEnvLen = static_cast<int>(input.size()) / decimation;
  if (inEnvLen == 0) return 0;
  const int refEnvLen = searchSize / decimation;
  if (refEnvLen == 0) return 0;
  const size_t cl = static_cast<size_t>(std::min(refEnvLen, inEnvLen));

  // Nothing but silence where the envelope reaches: every window's variance is zero.
  if (cumAbs[cumSlot(refEnvLen * decimation)] == cumAbs[cumSlot(0)]) return 0;

  CentredEnvelope in;
  if (input.isExact) {
    in = exactEnvelope(input.exact.data(), cl);
  } else {
    const size_t dec = static_cast<size_t>(decimation);
    in.values.resize(cl);
    for (size_t i = 0; i < cl; ++i) {
      double sum = 0;
      for (size_t j = 0; j < dec; ++j) sum += std::abs(input.resampled[dec * i + j]);
      in.values[i] = sum;
    }
    centreOnMean(in);
  }
  const size_t rl = static_cast<size_t>(refEnvLen);
  std::vector<int32_t> refEnv(rl);
  echo_kernel::Envelope8(orderedRing(), rl, refEnv.data());
  return bestEnvelopeCorrelation(in, refEnv.data(), rl, kEnvelopeStride);
}

void EchoSuppressor::Impl::correlateAt(const int16_t* x, size_t m, int maxAbsX, uint64_t energyX16,
                                       const size_t* lags, size_t k, int maxAbsRing, double* corr) const {
  std::vector<size_t> starts(k);
  for (size_t i = 0; i < k; ++i) starts[i] = windowStart(static_cast<int>(lags[i]));
  std::vector<int64_t> dots(k);
  echo_kernel::DotI16(x, m, maxAbsX, ring.data(), starts.data(), k, maxAbsRing, dots.data());
  const double ex = static_cast<double>(energyX16);
  for (size_t i = 0; i < k; ++i) {
    const double ew = static_cast<double>(windowEnergy16(lags[i], m));
    corr[i] = ew > 0 && ex > 0 ? static_cast<double>(dots[i]) / std::sqrt(ex * ew) : 0;
  }
}

EchoSuppressor::Impl::Match EchoSuppressor::Impl::searchLags(const int16_t* x, size_t m, size_t lo, size_t hi,
                                                             int coarseShift, size_t peaks, size_t apart,
                                                             Match seed) const {
  Match best = seed;
  if (m == 0 || hi < lo) return best;
  const uint64_t energyX = energy16(x, m);
  if (energyX == 0) return best;
  const int maxAbsX = echo_kernel::MaxAbs(x, m);
  const size_t span = hi - lo;
  const int maxAbsRing = echo_kernel::MaxAbs(ring.data() + windowStart(static_cast<int>(lo)), span + m);

  // The fine lags to compute: around the best coarse peaks, or all of them when the input is too short to
  // decimate.
  std::vector<size_t> fine;
  const size_t coarse = size_t{1} << coarseShift;
  const size_t mc = m / coarse;
  if (mc < 2) {
    for (size_t l = lo; l <= hi; ++l) fine.push_back(l);
  } else {
    const size_t rcLen = (span + m) / coarse;
    std::vector<int16_t> xc(mc), rc(rcLen);
    // Sums of `coarse` samples, scaled back within 16 bits.
    auto decimate = [coarse, coarseShift](const int16_t* v, size_t nOut, int16_t* out) {
      for (size_t i = 0; i < nOut; ++i) {
        int32_t sum = 0;
        for (size_t j = 0; j < coarse; ++j) sum += v[coarse * i + j];
        out[i] = static_cast<int16_t>(sum >> coarseShift);
      }
    };
    decimate(x, mc, xc.data());
    decimate(ring.data() + windowStart(static_cast<int>(lo)), rcLen, rc.data());
    const auto ex = static_cast<int64_t>(energy16(xc.data(), mc));
    std::vector<int64_t> cum(rcLen + 1, 0);
    for (size_t i = 0; i < rcLen; ++i) cum[i + 1] = cum[i] + int32_t{rc[i]} * rc[i];
    const size_t nc = span / coarse + 1;
    std::vector<size_t> starts(nc);
    for (size_t j = 0; j < nc; ++j) starts[j] = j;
    std::vector<int64_t> dots(nc);
    echo_kernel::DotI16(xc.data(), mc, echo_kernel::MaxAbs(xc.data(), mc), rc.data(), starts.data(), nc,
                        echo_kernel::MaxAbs(rc.data(), rcLen), dots.data());
    std::vector<double> corr(nc, 0);
    for (size_t j = 0; j < nc; ++j) {
      const double ew = static_cast<double>(cum[j + mc] - cum[j]);
      if (ew > 0 && ex > 0) corr[j] = static_cast<double>(dots[j]) / std::sqrt(static_cast<double>(ex) * ew);
    }
    std::vector<size_t> maxima;
    for (size_t j = 0; j < nc; ++j) {
      if (corr[j] <= 0) continue;
      if ((j == 0 || corr[j] > corr[j - 1]) && (j + 1 == nc || corr[j] >= corr[j + 1])) maxima.push_back(j);
    }
    const size_t keep = std::min(peaks, maxima.size());
    std::partial_sort(maxima.begin(), maxima.begin() + static_cast<std::ptrdiff_t>(keep), maxima.end(),
                      [&](size_t a, size_t b) { return corr[a] > corr[b]; });
    for (size_t p = 0; p < keep; ++p) {
      const size_t centre = lo + coarse * maxima[p];
      const size_t from = centre > lo + (coarse - 1) ? centre - (coarse - 1) : lo;
      const size_t to = std::min(hi, centre + (coarse - 1));
      for (size_t l = from; l <= to; ++l) fine.push_back(l);
    }
    std::sort(fine.begin(), fine.end());
    fine.erase(std::unique(fine.begin(), fine.end()), fine.end());
  }
  if (fine.empty()) return best;
  std::vector<double> corr(fine.size());
  correlateAt(x, m, maxAbsX, energyX, fine.data(), fine.size(), maxAbsRing, corr.data());
  for (size_t i = 0; i < fine.size(); ++i) {
    if (corr[i] > best.corr) {
      best.corr = corr[i];
      best.lag = fine[i];
    }
  }
  // The runner-up: the best fine correlation clearly apart from the winner.
  best.second = seed.corr > 0 && (seed.lag > best.lag ? seed.lag - best.lag : best.lag - seed.lag) > apart
                    ? seed.corr
                    : 0;
  for (size_t i = 0; i < fine.size(); ++i) {
    const size_t dist = fine[i] > best.lag ? fine[i] - best.lag : best.lag - fine[i];
    if (dist > apart) best.second = std::max(best.second, corr[i]);
  }
  return best;
}

namespace {

// An integer envelope brought within 16 bits (shifted right as far as its largest value needs), so that the
// exact 16-bit kernel can take it; a correlation does not care about the scale.
std::vector<int16_t> envelope16(const int16_t* v, size_t nOut) {
  std::vector<int32_t> env(nOut);
  echo_kernel::Envelope8(v, nOut, env.data());
  int32_t most = 0;
  for (int32_t e : env) most = std::max(most, e);
  int shift = 0;
  while ((most >> shift) > 32767) ++shift;
  std::vector<int16_t> out(nOut);
  for (size_t i = 0; i < nOut; ++i) out[i] = static_cast<int16_t>(env[i] >> shift);
  return out;
}

}  // namespace

// Pearson correlations from exact integer sums: covariance and variances times the length, so a flat
// stretch is exactly zero and never counts.
double EchoSuppressor::Impl::envelopeNear(const int16_t* x, size_t m, size_t lo, size_t hi) const {
  const size_t cl = m / kEnvelopeDecimation;
  if (cl == 0 || hi < lo) return 0;
  const size_t refLen = (hi - lo + m) / kEnvelopeDecimation;
  const int16_t* from = ring.data() + windowStart(static_cast<int>(lo));
  if (cumAbs[cumSlot(static_cast<int>(lo + refLen * kEnvelopeDecimation))] == cumAbs[cumSlot(static_cast<int>(lo))]) {
    return 0;
  }
  const std::vector<int16_t> in = envelope16(x, cl);
  const std::vector<int16_t> ref = envelope16(from, refLen);
  int64_t inSum = 0, inSq = 0;
  for (int16_t v : in) {
    inSum += v;
    inSq += int32_t{v} * v;
  }
  const auto len = static_cast<__int128>(cl);
  const __int128 inVar = len * inSq - static_cast<__int128>(inSum) * inSum;
  if (inVar <= 0) return 0;
  std::vector<int64_t> sum1(refLen + 1, 0), sum2(refLen + 1, 0);
  for (size_t i = 0; i < refLen; ++i) {
    sum1[i + 1] = sum1[i] + ref[i];
    sum2[i + 1] = sum2[i] + int32_t{ref[i]} * ref[i];
  }
  const size_t lags = refLen - cl + 1;
  std::vector<size_t> starts(lags);
  for (size_t l = 0; l < lags; ++l) starts[l] = l;
  std::vector<int64_t> dots(lags);
  echo_kernel::DotI16(in.data(), cl, echo_kernel::MaxAbs(in.data(), cl), ref.data(), starts.data(), lags,
                      echo_kernel::MaxAbs(ref.data(), refLen), dots.data());
  double best = 0;
  for (size_t l = 0; l < lags; ++l) {
    const int64_t w1 = sum1[l + cl] - sum1[l];
    const __int128 refVar = len * (sum2[l + cl] - sum2[l]) - static_cast<__int128>(w1) * w1;
    if (refVar <= 0) continue;
    const __int128 cov = len * dots[l] - static_cast<__int128>(inSum) * w1;
    const double norm = std::sqrt(static_cast<double>(inVar) * static_cast<double>(refVar));
    best = std::max(best, static_cast<double>(cov) / norm);
  }
  return best;
}

EchoSuppressor::Impl::AtDelay EchoSuppressor::Impl::checkAtDelay(const int16_t* x, size_t n, int64_t start,
                                                                int64_t d, size_t window, bool withEnvelope,
                                                                double stopAbove) const {
  AtDelay out;
  // The input's played counterpart starts at played index start - d; only the part the ring holds counts.
  const int64_t p0 = start - d;
  const int64_t r0 = ringStartIndex();
  const int64_t a = std::max<int64_t>(0, r0 - p0);
  const int64_t b = std::min<int64_t>(static_cast<int64_t>(n), r0 + count - p0);
  const int64_t minOverlap = std::min<int64_t>(static_cast<int64_t>(n), msToSamples(kMinOverlapMs));
  if (b - a < std::max<int64_t>(1, minOverlap)) return out;
  out.judged = true;
  const size_t m = static_cast<size_t>(b - a);
  const int16_t* xs = x + a;
  const auto centre = static_cast<size_t>(p0 + a - r0);
  const size_t lo = centre > window ? centre - window : 0;
  const size_t hi = std::min(static_cast<size_t>(count) - m, centre + window);

  const uint64_t energyX = energy16(xs, m);
  const double perSample = static_cast<double>(m);
  out.loud = static_cast<double>(energyX) / perSample >= kLoudMeanSquare16 &&
             static_cast<double>(windowEnergy16(centre, m)) / perSample >= kLoudMeanSquare16;
  if (energyX == 0) return out;

  // The delay followed to the sample first: an echo found there ends the search.
  const size_t tLo = std::max(lo, centre > kTrackedSpan ? centre - kTrackedSpan : 0);
  const size_t tHi = std::min(hi, centre + kTrackedSpan);
  std::vector<size_t> tracked;
  for (size_t l = tLo; l <= tHi; ++l) tracked.push_back(l);
  std::vector<double> corr(tracked.size());
  correlateAt(xs, m, echo_kernel::MaxAbs(xs, m), energyX, tracked.data(), tracked.size(),
              echo_kernel::MaxAbs(ring.data() + windowStart(static_cast<int>(tLo)), tHi - tLo + m), corr.data());
  Match match;
  for (size_t i = 0; i < tracked.size(); ++i) {
    if (corr[i] > match.corr) match = {corr[i], tracked[i], 0};
  }
  if (match.corr <= stopAbove) {
    match = searchLags(xs, m, lo, hi, kWindowCoarseShift, kWindowPeaks, 0, match);
  }
  out.waveform = std::clamp(match.corr, 0.0, 1.0);
  if (match.corr >= delaySettings.learnCorrelation) {
    out.matchDelay = start + a - (r0 + static_cast<int64_t>(match.lag));
  }
  if (withEnvelope && out.waveform <= stopAbove) out.envelope = envelopeNear(xs, m, lo, hi);
  return out;
}

EchoSuppressor::Impl::Proposal EchoSuppressor::Impl::learn(const int16_t* x, size_t n, int64_t start) const {
  Proposal out;
  if (n == 0 || static_cast<size_t>(count) < n) return out;
  const auto apart = static_cast<size_t>(msToSamples(delaySettings.agreementMs));
  const Match m = searchLags(x, n, 0, static_cast<size_t>(count) - n, kLearnCoarseShift, kLearnPeaks, apart, Match{});
  out.corr = m.corr;
  const bool playedLoud =
      static_cast<double>(windowEnergy16(m.lag, n)) / static_cast<double>(n) >= kLoudMeanSquare16;
  if (playedLoud && m.corr >= delaySettings.learnCorrelation &&
      m.corr - m.second >= delaySettings.uniquenessMargin) {
    out.delay = start - (ringStartIndex() + static_cast<int64_t>(m.lag));
  }
  return out;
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
  impl_->configureTracker();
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
  platform::MutexLock lock(mu_);
  impl_->append(samples.data(), samples.size());
  impl_->lastTTSTime = now;
}

bool EchoSuppressor::IsEcho(const Bytes& inputChunk) { return isEchoImpl(inputChunk, false); }
bool EchoSuppressor::IsEchoFast(const Bytes& inputChunk) { return isEchoImpl(inputChunk, true); }

bool EchoSuppressor::isEchoImpl(const Bytes& inputChunk, bool fast) {
  if (!enabled_ || inputChunk.empty()) return false;
  platform::MutexLock lock(mu_);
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

namespace {

// The input as 16-bit samples: as captured, or resampled and rounded back.
std::vector<int16_t> asInt16(std::vector<double> resampled) {
  std::vector<int16_t> out(resampled.size());
  for (size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<int16_t>(std::clamp(std::lround(resampled[i] * 32768), -32768L, 32767L));
  }
  return out;
}

}  // namespace

bool EchoSuppressor::IsEchoAt(const Bytes& input, int64_t inputEndSample) {
  if (!enabled_ || input.empty()) return false;
  platform::MutexLock lock(mu_);
  Impl& s = *impl_;
  if (s.lastTTSTime.IsZero() ||
      clock_->Now().Sub(s.lastTTSTime) > std::chrono::milliseconds(s.echoSilenceMS)) {
    return false;
  }
  if (s.count == 0 || s.ringSilent()) return false;
  const double threshold = s.echoThreshold;
  Impl::Captured in = s.capture(input.data(), input.size());
  const std::vector<int16_t> x = in.isExact ? in.exact : asInt16(in.resampled);
  const size_t n = x.size();
  if (n == 0) return false;
  const int64_t end = s.onPlaybackTimeline(inputEndSample);
  const int64_t start = end - static_cast<int64_t>(n);

  bool echo = false;
  if (s.tracker.Known()) {
    const EchoDelaySettings& set = s.delaySettings;
    const Impl::AtDelay r =
        s.checkAtDelay(x.data(), n, start, s.tracker.Delay(), s.trackerWindow(), true, set.waveformThreshold);
    if (r.judged) {
      s.tracker.Checked(end, r.matchDelay, r.loud);
    } else {
      s.tracker.OutOfRing(end);
    }
    echo = r.judged && (r.waveform > set.waveformThreshold || r.envelope > set.envelopeThreshold);
  } else {
    echo = s.maxCorrelation(in, s.count, false, threshold) > threshold ||
           s.maxEnvelopeCorrelation(in, s.count) > threshold + kEnvelopeMargin;
  }
  // Learning, or looking elsewhere for a suspect delay, needs input with enough sound for a correlation to
  // mean something: over a short burst some lag of two seconds of speech correlates well by chance.
  if (s.soundBlocks(x.data(), n) >= kMinLearningSoundMs / kBlockMs && s.tracker.TakeLearningTurn(end)) {
    const Impl::Proposal p = s.learn(x.data(), n, start);
    if (p.delay) {
      s.tracker.Proposed(*p.delay, end);
      // A strong unique match is echo wherever it lies, while no delay is known or the known one is in doubt.
      if (p.corr > threshold) echo = true;
    }
  }
  return echo;
}

std::optional<EchoCorrelations> EchoSuppressorInspector::CorrelationsAt(const EchoSuppressor& es,
                                                                        const Bytes& input, int64_t inputEndSample) {
  platform::MutexLock lock(es.mu_);
  const EchoSuppressor::Impl& s = *es.impl_;
  if (!s.tracker.Known() || s.count == 0) return std::nullopt;
  EchoSuppressor::Impl::Captured in = s.capture(input.data(), input.size());
  const std::vector<int16_t> x = in.isExact ? in.exact : asInt16(in.resampled);
  const int64_t end = s.onPlaybackTimeline(inputEndSample);
  const EchoSuppressor::Impl::AtDelay r =
      s.checkAtDelay(x.data(), x.size(), end - static_cast<int64_t>(x.size()), s.tracker.Delay(),
                     s.trackerWindow(), true, std::numeric_limits<double>::infinity());
  if (!r.judged) return std::nullopt;
  return EchoCorrelations{r.waveform, r.envelope};
}

EchoCorrelations EchoSuppressorInspector::Correlations(const EchoSuppressor& es, const Bytes& inputChunk,
                                                       bool fast) {
  platform::MutexLock lock(es.mu_);
  const EchoSuppressor::Impl& s = *es.impl_;
  const EchoSuppressor::Impl::Captured input = s.capture(inputChunk.data(), inputChunk.size());
  return {s.maxCorrelation(input, s.count, fast, 0), s.maxEnvelopeCorrelation(input, s.count)};
}

Bytes EchoSuppressor::RemoveEchoRealtime(const Bytes& chunk) {
  if (IsEchoFast(chunk)) return Bytes(chunk.size(), 0);
  return chunk;
}

Bytes EchoSuppressor::PostProcess(const Bytes& input) { return postProcess(input, std::nullopt); }

Bytes EchoSuppressor::PostProcessAt(const Bytes& input, int64_t inputEndSample) {
  return postProcess(input, inputEndSample);
}

Bytes EchoSuppressor::postProcess(const Bytes& input, std::optional<int64_t> inputEndSample) {
  Bytes out = input;
  if (!enabled_ || input.empty()) return out;
  // The search over a whole utterance runs on a copy of the state, so playback keeps being recorded
  // meanwhile: the lock is held only for the copy.
  std::unique_ptr<Impl> copy;
  {
    platform::MutexLock lock(mu_);
    if (impl_->count == 0 || impl_->ringSilent()) return out;
    copy = std::make_unique<Impl>(*impl_);
  }
  copy->orderedFresh = false;  // its scratch buffers start empty
  const Impl& s = *copy;
  const int searchSize = s.count;
  const double threshold = s.echoThreshold;
  const size_t total = input.size() / 2;
  const int rate = s.inputSampleRate > 0 ? s.inputSampleRate : kDefaultRate;
  // At least one sample per frame, so the walk always advances whatever input rate was set.
  const size_t frameSamples = std::max<size_t>(1, static_cast<size_t>(rate) * 20 / 1000);
  const bool atDelay = inputEndSample.has_value() && s.tracker.Known();
  const int maxAbsRing = atDelay ? 0 : s.ringMaxAbs();
  for (size_t pos = 0; pos < total; pos += frameSamples) {
    const size_t end = std::min(pos + frameSamples, total);
    const Impl::Captured frame = s.capture(input.data() + 2 * pos, 2 * (end - pos));
    bool match;
    if (atDelay) {
      const std::vector<int16_t> x = frame.isExact ? frame.exact : asInt16(frame.resampled);
      const int64_t frameEnd =
          s.onPlaybackTimeline(*inputEndSample - static_cast<int64_t>(total) + static_cast<int64_t>(end));
      const Impl::AtDelay r =
          s.checkAtDelay(x.data(), x.size(), frameEnd - static_cast<int64_t>(x.size()), s.tracker.Delay(),
                         static_cast<size_t>(s.msToSamples(kFrameWindowMs)), false, s.delaySettings.waveformThreshold);
      match = r.judged && r.waveform > s.delaySettings.waveformThreshold;
    } else {
      match = s.maxCorrelation(frame, searchSize, true, threshold, maxAbsRing) > threshold;
    }
    if (match) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(2 * pos),
                out.begin() + static_cast<std::ptrdiff_t>(std::min(2 * end, out.size())), 0);
    }
  }
  return out;
}

void EchoSuppressor::ClearEchoBuffer() {
  platform::MutexLock lock(mu_);
  impl_->clear();
}

void EchoSuppressor::SetPlaybackSampleRate(int rate) {
  platform::MutexLock lock(mu_);
  if (rate < 1 || rate > kMaxPlaybackRate || rate == impl_->playbackSampleRate) return;
  impl_->playbackSampleRate = rate;
  if (2 * rate != impl_->maxSamples) impl_->allocate(2 * rate);
  impl_->configureTracker();
}

void EchoSuppressor::SetInputSampleRate(int rate) {
  platform::MutexLock lock(mu_);
  if (rate <= 0 || rate == impl_->inputSampleRate) return;
  impl_->inputSampleRate = rate;
  impl_->tracker.Forget();
}

void EchoSuppressor::SetEchoDelayHint(Duration delay) {
  platform::MutexLock lock(mu_);
  const auto ns = static_cast<__int128>(delay.count());
  impl_->tracker.Hint(static_cast<int64_t>(ns * impl_->playbackSampleRate / 1'000'000'000));
}

void EchoSuppressor::SetEchoDelayHintSamples(int64_t delaySamples) {
  platform::MutexLock lock(mu_);
  impl_->tracker.Hint(delaySamples);
}

std::optional<int64_t> EchoSuppressor::EchoDelaySamples() const {
  platform::MutexLock lock(mu_);
  if (!impl_->tracker.Known()) return std::nullopt;
  return impl_->tracker.Delay();
}

void EchoSuppressor::SetDelaySettings(const EchoDelaySettings& settings) {
  platform::MutexLock lock(mu_);
  impl_->delaySettings = settings;
  impl_->configureTracker();
}

EchoDelaySettings EchoSuppressor::DelaySettings() const {
  platform::MutexLock lock(mu_);
  return impl_->delaySettings;
}

void EchoSuppressor::SetSampleRates(int playbackRate, int inputRate) {
  SetPlaybackSampleRate(playbackRate);
  SetInputSampleRate(inputRate);
}

int EchoSuppressor::PlaybackSampleRate() const {
  platform::MutexLock lock(mu_);
  return impl_->playbackSampleRate;
}
int EchoSuppressor::InputSampleRate() const {
  platform::MutexLock lock(mu_);
  return impl_->inputSampleRate;
}
double EchoSuppressor::EchoThreshold() const {
  platform::MutexLock lock(mu_);
  return impl_->echoThreshold;
}
int EchoSuppressor::Count() const {
  platform::MutexLock lock(mu_);
  return impl_->count;
}
int64_t EchoSuppressor::PlayedSamples() const {
  platform::MutexLock lock(mu_);
  return impl_->playedTotal;
}
int EchoSuppressor::MaxSamples() const {
  platform::MutexLock lock(mu_);
  return impl_->maxSamples;
}
double EchoSuppressorInspector::SampleAt(const EchoSuppressor& es, int k) {
  platform::MutexLock lock(es.mu_);
  const EchoSuppressor::Impl& s = *es.impl_;
  if (k < 0 || k >= s.count) return 0;
  return s.ring[s.windowStart(k)] * kSampleScale;
}

EchoRingSnapshot EchoSuppressorInspector::Snapshot(const EchoSuppressor& es) {
  platform::MutexLock lock(es.mu_);
  const EchoSuppressor::Impl& s = *es.impl_;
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
