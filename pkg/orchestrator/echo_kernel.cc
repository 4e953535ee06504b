#include "pkg/orchestrator/echo_kernel.h"

// GCC 12's AVX-512 headers build their "undefined" vectors from self-initialised locals, which its own
// uninitialised-use checks then report at every inlined use.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace orchestrator::echo_kernel {
namespace {

// 32-bit lane steps that cannot overflow: each step adds one pair of products to a lane.
int64_t blockSteps(int maxAbsIn, int maxAbsRing) {
  const int64_t pair = 2 * static_cast<int64_t>(maxAbsIn) * maxAbsRing;
  if (pair == 0) return int64_t{1} << 40;
  return (int64_t{0x7fffffff}) / pair;
}

void dotScalar(const int16_t* in, size_t n, const int16_t* ring, const size_t* starts, size_t nLags,
               int64_t* dots) {
  for (size_t k = 0; k < nLags; ++k) {
    const int16_t* w = ring + starts[k];
    int64_t s = 0;
    for (size_t i = 0; i < n; ++i) s += static_cast<int32_t>(in[i]) * w[i];
    dots[k] = s;
  }
}

// Widening the 32-bit lane sums after each block is the costly part when the samples are loud (blocks of a
// few steps), so it takes one shift and two adds. Every 32-bit lane of a block accumulator starts at 2^31,
// so at the block's end a 64-bit element made of lanes lo and hi holds, read unsigned,
// v = (hi + 2^31) * 2^32 + (lo + 2^31) with both parts in [0, 2^32). Summing v and v >> 32 over the blocks
// (modulo 2^64) gives the exact total of all lanes, for any total that fits 63 bits.
constexpr uint32_t kLaneBias = uint32_t{1} << 31;

// The total from sum(v), sum(v >> 32) and the number of elements summed.
inline int64_t laneTotal(uint64_t sumV, uint64_t sumHigh, uint64_t elements) {
  // sum(hi) = sumHigh - elements * 2^31, sum(lo) = sumV - sumHigh * 2^32 - elements * 2^31.
  return static_cast<int64_t>(sumV - (sumHigh << 32) + sumHigh - (elements << 32));
}

// The vector kernels below are left alone by ThreadSanitizer: they read buffers their caller owns for the
// call, and its check of every 32- or 64-byte access made them some hundred times slower.

// ---- AVX2: 16 samples per step.

__attribute__((target("avx2"), no_sanitize("thread"))) inline uint64_t wrappingSum(__m256i v) {
  alignas(32) uint64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), v);
  return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

// The loops over the L windows are unrolled (GCC does not fully unroll them at -O2), so that the
// accumulators stay in registers.
template <int L>
__attribute__((target("avx2"), no_sanitize("thread"))) void dotAvx2(const int16_t* in, size_t n, const int16_t* const* w, int64_t steps,
                                             int64_t* out) {
  const __m256i bias = _mm256_set1_epi32(static_cast<int32_t>(kLaneBias));
  __m256i sumV[L], sumHigh[L];
  _Pragma("GCC unroll 8") for (int k = 0; k < L; ++k) sumV[k] = sumHigh[k] = _mm256_setzero_si256();
  const size_t nv = n / 16 * 16;
  const size_t blockLen = static_cast<size_t>(std::min<int64_t>(steps, int64_t{1} << 30)) * 16;
  uint64_t blocks = 0;
  size_t i = 0;
  while (i < nv) {
    const size_t end = std::min(nv, i + blockLen);
    __m256i acc[L];
    _Pragma("GCC unroll 8") for (int k = 0; k < L; ++k) acc[k] = bias;
    for (; i < end; i += 16) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
      _Pragma("GCC unroll 8") for (int k = 0; k < L; ++k) {
        const __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[k] + i));
        acc[k] = _mm256_add_epi32(acc[k], _mm256_madd_epi16(x, r));
      }
    }
    _Pragma("GCC unroll 8") for (int k = 0; k < L; ++k) {
      sumV[k] = _mm256_add_epi64(sumV[k], acc[k]);
      sumHigh[k] = _mm256_add_epi64(sumHigh[k], _mm256_srli_epi64(acc[k], 32));
    }
    ++blocks;
  }
  _Pragma("GCC unroll 8") for (int k = 0; k < L; ++k) {
    int64_t s = laneTotal(wrappingSum(sumV[k]), wrappingSum(sumHigh[k]), 4 * blocks);
    for (size_t j = nv; j < n; ++j) s += static_cast<int32_t>(in[j]) * w[k][j];
    out[k] = s;
  }
}

__attribute__((target("avx2"), no_sanitize("thread"))) void dotI16Avx2(const int16_t* in, size_t n, int64_t steps, const int16_t* ring,
                                                const size_t* starts, size_t nLags, int64_t* dots) {
  constexpr size_t kGroup = 4;
  const int16_t* w[kGroup];
  size_t k = 0;
  for (; k + kGroup <= nLags; k += kGroup) {
    for (size_t j = 0; j < kGroup; ++j) w[j] = ring + starts[k + j];
    dotAvx2<4>(in, n, w, steps, dots + k);
  }
  for (; k < nLags; ++k) {
    w[0] = ring + starts[k];
    dotAvx2<1>(in, n, w, steps, dots + k);
  }
}

// ---- AVX-512BW: 32 samples per step, masked tail.

__attribute__((target("avx512f"), no_sanitize("thread"))) inline uint64_t wrappingSum(__m512i v) {
  alignas(64) uint64_t lanes[8];
  _mm512_store_si512(lanes, v);
  uint64_t s = 0;
  for (uint64_t x : lanes) s += x;
  return s;
}

template <int L>
__attribute__((target("avx512f,avx512bw"), no_sanitize("thread"))) void dotAvx512(const int16_t* in, size_t n, const int16_t* const* w,
                                                           int64_t steps, int64_t* out) {
  const __m512i bias = _mm512_set1_epi32(static_cast<int32_t>(kLaneBias));
  __m512i sumV[L], sumHigh[L];
  _Pragma("GCC unroll 8") for (int k = 0; k < L; ++k) sumV[k] = sumHigh[k] = _mm512_setzero_si512();
  const size_t blockLen = static_cast<size_t>(std::min<int64_t>(steps, int64_t{1} << 30)) * 32;
  uint64_t blocks = 0;
  size_t i = 0;
  while (i < n) {
    const size_t end = std::min(n, i + blockLen);
    __m512i acc[L];
    _Pragma("GCC unroll 8") for (int k = 0; k < L; ++k) acc[k] = bias;
    for (; i + 32 <= end; i += 32) {
      const __m512i x = _mm512_loadu_si512(in + i);
      _Pragma("GCC unroll 8") for (int k = 0; k < L; ++k) {
        acc[k] = _mm512_add_epi32(acc[k], _mm512_madd_epi16(x, _mm512_loadu_si512(w[k] + i)));
      }
    }
    if (i < end) {  // the last, partial step; masked-off lanes read as zero
      const __mmask32 m = static_cast<__mmask32>((uint64_t{1} << (end - i)) - 1);
      const __m512i x = _mm512_maskz_loadu_epi16(m, in + i);
      _Pragma("GCC unroll 8") for (int k = 0; k < L; ++k) {
        acc[k] = _mm512_add_epi32(acc[k], _mm512_madd_epi16(x, _mm512_maskz_loadu_epi16(m, w[k] + i)));
      }
      i = end;
    }
    _Pragma("GCC unroll 8") for (int k = 0; k < L; ++k) {
      sumV[k] = _mm512_add_epi64(sumV[k], acc[k]);
      sumHigh[k] = _mm512_add_epi64(sumHigh[k], _mm512_srli_epi64(acc[k], 32));
    }
    ++blocks;
  }
  _Pragma("GCC unroll 8") for (int k = 0; k < L; ++k) {
    out[k] = laneTotal(wrappingSum(sumV[k]), wrappingSum(sumHigh[k]), 8 * blocks);
  }
}

__attribute__((target("avx512f,avx512bw"), no_sanitize("thread"))) void dotI16Avx512(const int16_t* in, size_t n, int64_t steps,
                                                              const int16_t* ring, const size_t* starts,
                                                              size_t nLags, int64_t* dots) {
  // Eight windows per pass: each input vector is loaded once for eight products (32 registers hold the
  // sixteen accumulators).
  constexpr size_t kGroup = 8;
  const int16_t* w[kGroup];
  size_t k = 0;
  for (; k + kGroup <= nLags; k += kGroup) {
    for (size_t j = 0; j < kGroup; ++j) w[j] = ring + starts[k + j];
    dotAvx512<8>(in, n, w, steps, dots + k);
  }
  for (; k + 4 <= nLags; k += 4) {
    for (size_t j = 0; j < 4; ++j) w[j] = ring + starts[k + j];
    dotAvx512<4>(in, n, w, steps, dots + k);
  }
  for (; k < nLags; ++k) {
    w[0] = ring + starts[k];
    dotAvx512<1>(in, n, w, steps, dots + k);
  }
}

enum class Isa { kScalar, kAvx2, kAvx512 };

bool cpuHas(Isa want) {
  __builtin_cpu_init();
  switch (want) {
    case Isa::kAvx512:
      return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512f");
    case Isa::kAvx2:
      return __builtin_cpu_supports("avx2");
    case Isa::kScalar:
      break;
  }
  return true;
}

Isa detect() {
  // ECHO_KERNEL_ISA=avx2|scalar caps the choice, to compare implementations on one machine.
  const char* cap = std::getenv("ECHO_KERNEL_ISA");
  const bool allowAvx512 = cap == nullptr || std::string_view(cap) == "avx512bw";
  const bool allowAvx2 = allowAvx512 || std::string_view(cap) == "avx2";
  if (allowAvx512 && cpuHas(Isa::kAvx512)) return Isa::kAvx512;
  if (allowAvx2 && cpuHas(Isa::kAvx2)) return Isa::kAvx2;
  return Isa::kScalar;
}

Isa isa() {
  static const Isa chosen = detect();
  return chosen;
}

void dotI16(Isa which, const int16_t* in, size_t n, int maxAbsIn, const int16_t* ring, const size_t* starts,
            size_t nLags, int maxAbsRing, int64_t* dots) {
  const int64_t steps = blockSteps(maxAbsIn, maxAbsRing);
  if (steps < 1) {  // both sides hold -32768: a single pair of products may not fit 32 bits
    dotScalar(in, n, ring, starts, nLags, dots);
    return;
  }
  switch (which) {
    case Isa::kAvx512:
      dotI16Avx512(in, n, steps, ring, starts, nLags, dots);
      return;
    case Isa::kAvx2:
      dotI16Avx2(in, n, steps, ring, starts, nLags, dots);
      return;
    case Isa::kScalar:
      break;
  }
  dotScalar(in, n, ring, starts, nLags, dots);
}

}  // namespace

void DotI16(const int16_t* in, size_t n, int maxAbsIn, const int16_t* ring, const size_t* starts, size_t nLags,
            int maxAbsRing, int64_t* dots) {
  dotI16(isa(), in, n, maxAbsIn, ring, starts, nLags, maxAbsRing, dots);
}

std::vector<const char*> AvailableImplementations() {
  std::vector<const char*> out{"scalar"};
  if (cpuHas(Isa::kAvx2)) out.push_back("avx2");
  if (cpuHas(Isa::kAvx512)) out.push_back("avx512bw");
  return out;
}

void DotI16Using(const char* impl, const int16_t* in, size_t n, int maxAbsIn, const int16_t* ring,
                 const size_t* starts, size_t nLags, int maxAbsRing, int64_t* dots) {
  const std::string_view name(impl);
  Isa which = Isa::kScalar;
  if (name == "avx512bw" && cpuHas(Isa::kAvx512)) which = Isa::kAvx512;
  if (name == "avx2" && cpuHas(Isa::kAvx2)) which = Isa::kAvx2;
  dotI16(which, in, n, maxAbsIn, ring, starts, nLags, maxAbsRing, dots);
}

namespace {

// Four independent sums keep the adder busy.
template <typename T>
double dotScalarF64(const double* a, const T* b, size_t n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < n; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

}  // namespace

void DotF64(const double* in, size_t n, const int16_t* ring, const size_t* starts, size_t nLags, double* dots) {
  for (size_t k = 0; k < nLags; ++k) dots[k] = dotScalarF64(in, ring + starts[k], n);
}

namespace {

int maxAbsScalar(const int16_t* v, size_t n) {
  int m = 0;
  for (size_t i = 0; i < n; ++i) m = std::max(m, std::abs(static_cast<int>(v[i])));
  return m;
}

__attribute__((target("avx2"), no_sanitize("thread"))) int maxAbsAvx2(const int16_t* v, size_t n) {
  // |-32768| does not fit int16, but read as unsigned it is 32768, so the maximum is taken unsigned.
  __m256i m = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    m = _mm256_max_epu16(m, _mm256_abs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i))));
  }
  alignas(32) uint16_t lanes[16];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), m);
  int out = 0;
  for (uint16_t l : lanes) out = std::max<int>(out, l);
  return std::max(out, maxAbsScalar(v + i, n - i));
}

void envelope8Scalar(const int16_t* v, size_t nOut, int32_t* out) {
  for (size_t i = 0; i < nOut; ++i) {
    int32_t s = 0;
    for (size_t j = 0; j < 8; ++j) s += std::abs(static_cast<int32_t>(v[8 * i + j]));
    out[i] = s;
  }
}

__attribute__((target("avx2"), no_sanitize("thread"))) void envelope8Avx2(const int16_t* v, size_t nOut, int32_t* out) {
  // 32 samples give four sums: magnitudes (read unsigned, so |-32768| is 32768) added in pairs within 32-bit
  // lanes, then two horizontal adds; the order of the four sums comes out as 0, 2 | 1, 3.
  const __m256i lowHalf = _mm256_set1_epi32(0xffff);
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  size_t i = 0;
  for (; i + 4 <= nOut; i += 4) {
    const __m256i a = _mm256_abs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 8 * i)));
    const __m256i b = _mm256_abs_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + 8 * i + 16)));
    const __m256i pa = _mm256_add_epi32(_mm256_and_si256(a, lowHalf), _mm256_srli_epi32(a, 16));
    const __m256i pb = _mm256_add_epi32(_mm256_and_si256(b, lowHalf), _mm256_srli_epi32(b, 16));
    const __m256i h = _mm256_hadd_epi32(pa, pb);
    const __m256i sums = _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(h, h), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_castsi256_si128(sums));
  }
  envelope8Scalar(v + 8 * i, nOut - i, out + i);
}

__attribute__((target("avx2,fma"), no_sanitize("thread"))) double dotF64I32Avx2(const double* a, const int32_t* b, size_t n) {
  __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd(), s2 = _mm256_setzero_pd(), s3 = _mm256_setzero_pd();
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const auto* q = reinterpret_cast<const __m128i*>(b + i);
    s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i), _mm256_cvtepi32_pd(_mm_loadu_si128(q)), s0);
    s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 4), _mm256_cvtepi32_pd(_mm_loadu_si128(q + 1)), s1);
    s2 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 8), _mm256_cvtepi32_pd(_mm_loadu_si128(q + 2)), s2);
    s3 = _mm256_fmadd_pd(_mm256_loadu_pd(a + i + 12), _mm256_cvtepi32_pd(_mm_loadu_si128(q + 3)), s3);
  }
  const __m256d s = _mm256_add_pd(_mm256_add_pd(s0, s1), _mm256_add_pd(s2, s3));
  const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
  return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h))) + dotScalarF64(a + i, b + i, n - i);
}

}  // namespace

int MaxAbs(const int16_t* v, size_t n) {
  return isa() == Isa::kScalar ? maxAbsScalar(v, n) : maxAbsAvx2(v, n);
}

void Envelope8(const int16_t* v, size_t nOut, int32_t* out) {
  if (isa() == Isa::kScalar) {
    envelope8Scalar(v, nOut, out);
  } else {
    envelope8Avx2(v, nOut, out);
  }
}

double DotF64I32(const double* a, const int32_t* b, size_t n) {
  static const bool fma = isa() != Isa::kScalar && __builtin_cpu_supports("fma");
  return fma ? dotF64I32Avx2(a, b, n) : dotScalarF64(a, b, n);
}

const char* Implementation() {
  switch (isa()) {
    case Isa::kAvx512:
      return "avx512bw";
    case Isa::kAvx2:
      return "avx2";
    case Isa::kScalar:
      break;
  }
  return "scalar";
}

}  // namespace orchestrator::echo_kernel
