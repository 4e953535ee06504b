// Dot products of one input against many windows of the echo ring: the inner loop of the echo search.
//
// The ring holds exact 16-bit samples, mirrored so that every window is contiguous. With 16-bit input the
// products are summed in 32-bit lanes for as many steps as cannot overflow (bounded by the largest
// magnitudes on both sides) and then widened, so the result is the exact integer sum. Several windows are
// processed per pass so that each input block is loaded once. The widest instruction set the CPU offers is
// chosen at first use.
//
// Internal to the echo suppressor. Pure functions; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orchestrator::echo_kernel {

// dots[k] = sum over i < n of in[i] * ring[starts[k] + i], exactly, for k < nLags.
// maxAbsIn and maxAbsRing bound |in[i]| and |ring[j]| over the windows read.
void DotI16(const int16_t* in, size_t n, int maxAbsIn, const int16_t* ring, const size_t* starts, size_t nLags,
            int maxAbsRing, int64_t* dots);

// dots[k] = sum over i < n of in[i] * ring[starts[k] + i] in double precision.
void DotF64(const double* in, size_t n, const int16_t* ring, const size_t* starts, size_t nLags, double* dots);

// Largest |v| over v[0..n).
int MaxAbs(const int16_t* v, size_t n);

// Amplitude envelope: out[i] = sum over j < 8 of |v[8 * i + j]|, for i < nOut.
void Envelope8(const int16_t* v, size_t nOut, int32_t* out);

// sum over i < n of a[i] * b[i] in double precision (exact while every partial sum is an integer below 2^53).
double DotF64I32(const double* a, const int32_t* b, size_t n);

// Which implementation DotI16 uses: "avx512bw", "avx2" or "scalar". The environment variable
// ECHO_KERNEL_ISA=avx2 or =scalar caps the choice, to compare implementations on one machine.
const char* Implementation();

// For tests: the implementations this CPU can run, and DotI16 forced onto one of them (an unknown or
// unavailable name runs the scalar code).
std::vector<const char*> AvailableImplementations();
void DotI16Using(const char* impl, const int16_t* in, size_t n, int maxAbsIn, const int16_t* ring,
                 const size_t* starts, size_t nLags, int maxAbsRing, int64_t* dots);

}  // namespace orchestrator::echo_kernel
