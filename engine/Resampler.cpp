#include "engine/Resampler.h"

#include "engine/EngineBasics.h"
#include "engine/AudioInput.h"
#include "engine/JobThreads.h"
#include "engine/PortableMath.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
 #include <immintrin.h>
 #if defined(__SSE2__)
  #define PLEXA_RESAMPLER_SSE2 1
 #endif
#endif

namespace
{
using Frames = std::int64_t;

constexpr Frames maxInputFrames = 2147483639; // 0x7FFFFFF7: L + 8 padded frames still fit an int
constexpr double maxOutputFrames = 2147483646.5;
constexpr Frames maxHalfLength = 1073741821;
constexpr Frames maxCachedTaps = 4194304; // 0x400000 doubles
constexpr int outputFramesPerStopCheck = 256;
constexpr Frames tapsPerStopCheck = 4096;
constexpr int upsamplePieceFrames = 4096;
constexpr Frames spansPerPiece = 16;                // the downsampler's share of work for one job thread at a time
constexpr Frames spansPerBlock = 8 * spansPerPiece; // the spans filtered together when the input comes in pieces
constexpr int upsamplePadFrames = 8;
constexpr int upsampleLeadFrames = 2; // the Lagrange interpolator's latency, in input samples

// Tap sets are padded with zero taps to a multiple of this, so the inner product needs no tail.
constexpr Frames tapBlock = 16;


//==============================================================================
// The inner products of the filter. One output frame of one channel is a dot product of a tap set
// with a contiguous stretch of the (double) input window; a group computes several such products
// that share one tap set (the same phase at several output frames, for every channel), so each tap
// is loaded once for up to eight products and the adds run in independent chains. All sums are in
// double. n is a multiple of tapBlock.
// GCC and Clang build these from vector types: SSE2 pairs by default; on x86, AVX2 + FMA and
// AVX-512 versions are chosen at run time when the processor has them (function-level target
// attributes, so the build never requires AVX). Other compilers get plain loops with four partial
// sums. Each product's chains of multiply-adds, and the order in which they are summed at the
// end, are the same in every version of one width, and the AVX-512 versions repeat the AVX2
// ones exactly, so the output never depends on the choice made at run time between those two.
// The wider versions gain by sharing loads: two channels read as one interleaved vector, and
// groups whose windows lie exactly four samples apart reading each vector once for both.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
 #define PLEXA_RESAMPLER_DISPATCH 1
#endif

#if defined(__GNUC__)
typedef double Double2 __attribute__ ((vector_size (16)));
typedef double Double4 __attribute__ ((vector_size (32)));

// Unaligned loads through memcpy; no function takes or returns a vector, so the SSE2 build passes
// no AVX-sized values in any call.
 #define PLEXA_DOT_BODY(V, W, MADD)                \
  V a0 = {}, a1 = {}, a2 = {}, a3 = {};            \
  for (size_t i = 0; i < n; i += 4 * (W))          \
  {                                                \
   V x0, x1, x2, x3, t0, t1, t2, t3;               \
   std::memcpy (&x0, x + i, sizeof (V));           \
   std::memcpy (&x1, x + i + (W), sizeof (V));     \
   std::memcpy (&x2, x + i + 2 * (W), sizeof (V)); \
   std::memcpy (&x3, x + i + 3 * (W), sizeof (V)); \
   std::memcpy (&t0, t + i, sizeof (V));           \
   std::memcpy (&t1, t + i + (W), sizeof (V));     \
   std::memcpy (&t2, t + i + 2 * (W), sizeof (V)); \
   std::memcpy (&t3, t + i + 3 * (W), sizeof (V)); \
   a0 = MADD (a0, x0, t0);                         \
   a1 = MADD (a1, x1, t1);                         \
   a2 = MADD (a2, x2, t2);                         \
   a3 = MADD (a3, x3, t3);                         \
  }                                                \
  const V sum = (a0 + a1) + (a2 + a3);             \
  double total = 0.0;                              \
  for (int l = 0; l < (W); ++l)                    \
   total += sum[l];                                \
  return total;

 #define PLEXA_GROUP_BODY(V, W, K, MADD)                  \
  V acc[K] = {};                                          \
  for (size_t i = 0; i < n; i += (W))                     \
  {                                                       \
   V tv;                                                  \
   std::memcpy (&tv, t + i, sizeof (V));                  \
   _Pragma ("GCC unroll 8") for (int k = 0; k < (K); ++k) \
   {                                                      \
    V xv;                                                 \
    std::memcpy (&xv, x[k] + i, sizeof (V));              \
    acc[k] = MADD (acc[k], xv, tv);                       \
   }                                                      \
  }                                                       \
  for (int k = 0; k < (K); ++k)                           \
  {                                                       \
   double total = 0.0;                                    \
   for (int l = 0; l < (W); ++l)                          \
    total += acc[k][l];                                   \
   out[k] += total;                                       \
  }

// acc + x * t: separate rounding for SSE2, which has no fused form, and one fused multiply-add
// (written out, so that it does not depend on the optimiser contracting the expression) for AVX2.
inline Double2 maddPairs (Double2 acc, Double2 x, Double2 t) noexcept { return acc + x * t; }

 #if PLEXA_RESAMPLER_DISPATCH
__attribute__ ((target ("avx2,fma"), always_inline)) inline Double4 maddQuads (Double4 acc, Double4 x, Double4 t) noexcept
{
    return _mm256_fmadd_pd (x, t, acc);
}
 #endif

double dotPortable (const double* x, const double* t, size_t n) noexcept
{
    PLEXA_DOT_BODY (Double2, 2, maddPairs)
}
void group4Portable (const double* const* x, const double* t, size_t n, double* out) noexcept { PLEXA_GROUP_BODY (Double2, 2, 4, maddPairs) }
void group8Portable (const double* const* x, const double* t, size_t n, double* out) noexcept { PLEXA_GROUP_BODY (Double2, 2, 8, maddPairs) }

 #if PLEXA_RESAMPLER_DISPATCH
// group8Avx2 (C = 2) or group4Avx2 (C = 1) for groups whose frames 2 and 3 start four samples
// after frames 0 and 1 (two output frames per four input samples, as in halving the rate): each
// vector loaded serves two frames in turn. Same chains, same fused multiply-adds, same order.
template <size_t C>
__attribute__ ((target ("avx2,fma"))) void groupHalvingAvx2 (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    __m256d acc[C][4];
    __m256d v[C][2];
    _Pragma ("GCC unroll 2") for (size_t c = 0; c < C; ++c)
    {
        _Pragma ("GCC unroll 4") for (size_t k = 0; k < 4; ++k)
            acc[c][k] = _mm256_setzero_pd();
        v[c][0] = _mm256_loadu_pd (x[c * 4]);
        v[c][1] = _mm256_loadu_pd (x[c * 4 + 1]);
    }

    for (size_t i = 0; i < n; i += 4)
    {
        const __m256d tv = _mm256_loadu_pd (t + i);
        _Pragma ("GCC unroll 2") for (size_t c = 0; c < C; ++c)
        {
            const __m256d w0 = _mm256_loadu_pd (x[c * 4] + i + 4);
            const __m256d w1 = _mm256_loadu_pd (x[c * 4 + 1] + i + 4);
            acc[c][0] = _mm256_fmadd_pd (v[c][0], tv, acc[c][0]);
            acc[c][1] = _mm256_fmadd_pd (v[c][1], tv, acc[c][1]);
            acc[c][2] = _mm256_fmadd_pd (w0, tv, acc[c][2]);
            acc[c][3] = _mm256_fmadd_pd (w1, tv, acc[c][3]);
            v[c][0] = w0;
            v[c][1] = w1;
        }
    }

    for (size_t c = 0; c < C; ++c)
        for (size_t k = 0; k < 4; ++k)
        {
            alignas (32) double lanes[4];
            _mm256_store_pd (lanes, acc[c][k]);
            double total = 0.0;
            for (int l = 0; l < 4; ++l)
                total += lanes[l];
            out[c * 4 + k] += total;
        }
}

// group4Avx2 for one channel beside a second group of frames that start four samples later:
// the vector loaded for the first group's taps i + 4 ... i + 7 is the second group's for taps
// i ... i + 3. Same chains, same fused multiply-adds, same order as two group4Avx2 calls.
__attribute__ ((target ("avx2,fma"))) void group4WithMateAvx2 (const double* const* x, const double* t, const double* mateT,
                                                               size_t n, double* out, double* mateOut) noexcept
{
    const double* x0 = x[0];
    const double* x1 = x[1];
    const double* x2 = x[2];
    const double* x3 = x[3];
    __m256d a0 = _mm256_setzero_pd(), a1 = _mm256_setzero_pd(), a2 = _mm256_setzero_pd(), a3 = _mm256_setzero_pd();
    __m256d b0 = _mm256_setzero_pd(), b1 = _mm256_setzero_pd(), b2 = _mm256_setzero_pd(), b3 = _mm256_setzero_pd();
    __m256d v0 = _mm256_loadu_pd (x0), v1 = _mm256_loadu_pd (x1), v2 = _mm256_loadu_pd (x2), v3 = _mm256_loadu_pd (x3);

    for (size_t i = 0; i < n; i += 4)
    {
        const __m256d tv = _mm256_loadu_pd (t + i);
        const __m256d mv = _mm256_loadu_pd (mateT + i);
        __m256d w = _mm256_loadu_pd (x0 + i + 4);
        a0 = _mm256_fmadd_pd (v0, tv, a0);
        b0 = _mm256_fmadd_pd (w, mv, b0);
        v0 = w;
        w = _mm256_loadu_pd (x1 + i + 4);
        a1 = _mm256_fmadd_pd (v1, tv, a1);
        b1 = _mm256_fmadd_pd (w, mv, b1);
        v1 = w;
        w = _mm256_loadu_pd (x2 + i + 4);
        a2 = _mm256_fmadd_pd (v2, tv, a2);
        b2 = _mm256_fmadd_pd (w, mv, b2);
        v2 = w;
        w = _mm256_loadu_pd (x3 + i + 4);
        a3 = _mm256_fmadd_pd (v3, tv, a3);
        b3 = _mm256_fmadd_pd (w, mv, b3);
        v3 = w;
    }

    alignas (32) double lanes[8][4];
    _mm256_store_pd (lanes[0], a0);
    _mm256_store_pd (lanes[1], a1);
    _mm256_store_pd (lanes[2], a2);
    _mm256_store_pd (lanes[3], a3);
    _mm256_store_pd (lanes[4], b0);
    _mm256_store_pd (lanes[5], b1);
    _mm256_store_pd (lanes[6], b2);
    _mm256_store_pd (lanes[7], b3);
    _mm256_zeroupper();

    for (int k = 0; k < 8; ++k)
    {
        double total = 0.0;
        for (int l = 0; l < 4; ++l)
            total += lanes[k][l];
        (k < 4 ? out[k] : mateOut[k - 4]) += total;
    }
}

__attribute__ ((target ("avx2,fma"))) double dotAvx2 (const double* x, const double* t, size_t n) noexcept
{
    PLEXA_DOT_BODY (Double4, 4, maddQuads)
}

__attribute__ ((target ("avx2,fma"))) void group4Avx2 (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    PLEXA_GROUP_BODY (Double4, 4, 4, maddQuads)
}

__attribute__ ((target ("avx2,fma"))) void group8Avx2 (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    PLEXA_GROUP_BODY (Double4, 4, 8, maddQuads)
}

    // GCC 12's own AVX-512 headers trip -Wuninitialized on the unused pass-through of the masked
    // builtins behind some intrinsics.
  #pragma GCC diagnostic push
  #pragma GCC diagnostic ignored "-Wuninitialized"
/** Adds the four-lane sum of each channel of a pair kernel's accumulator for frame k to out:
    ((lane 0 + lane 1) + lane 2) + lane 3 of the channel, as the 256-bit kernels add them (their
    first "0 + lane 0" is exact, since no lane ever holds -0: every chain starts at +0). */
__attribute__ ((target ("avx512f"), always_inline)) inline void addPairLanes (__m512d a, int k, double* out) noexcept
{
    const __m256d low = _mm512_castpd512_pd256 (a);
    const __m256d high = _mm512_extractf64x4_pd (a, 1);
    const __m128d sum = _mm_add_pd (_mm_add_pd (_mm_add_pd (_mm256_castpd256_pd128 (low), _mm256_extractf128_pd (low, 1)),
                                                _mm256_castpd256_pd128 (high)),
                                    _mm256_extractf128_pd (high, 1));
    out[k] += _mm_cvtsd_f64 (sum);
    out[4 + k] += _mm_cvtsd_f64 (_mm_unpackhi_pd (sum, sum));
}
  #pragma GCC diagnostic pop

// Two channels interleaved sample by sample (x[2j + c] is sample j of channel c), so that one
// 512-bit load brings four samples of both. Lane 2l + c of a sum adds the products of channel c
// at taps l, l + 4, l + 8, ..., in that order and with the same fused multiply-adds, and the four
// lanes of a channel are added last in the same order, so every product is the bit-for-bit twin
// of group8Avx2's. out[c * 4 + k] receives frame k of channel c.
__attribute__ ((target ("avx512f"))) void group8PairsAvx512 (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    const __m512i duplicate = _mm512_set_epi64 (3, 3, 2, 2, 1, 1, 0, 0);
    const double* x0 = x[0];
    const double* x1 = x[1];
    const double* x2 = x[2];
    const double* x3 = x[3];
    __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd(), a2 = _mm512_setzero_pd(), a3 = _mm512_setzero_pd();

    for (size_t i = 0; i < n; i += 4)
    {
        const __m512d tv = _mm512_permutexvar_pd (duplicate, _mm512_castpd256_pd512 (_mm256_loadu_pd (t + i)));
        a0 = _mm512_fmadd_pd (_mm512_loadu_pd (x0 + 2 * i), tv, a0);
        a1 = _mm512_fmadd_pd (_mm512_loadu_pd (x1 + 2 * i), tv, a1);
        a2 = _mm512_fmadd_pd (_mm512_loadu_pd (x2 + 2 * i), tv, a2);
        a3 = _mm512_fmadd_pd (_mm512_loadu_pd (x3 + 2 * i), tv, a3);
    }

    addPairLanes (a0, 0, out);
    addPairLanes (a1, 1, out);
    addPairLanes (a2, 2, out);
    addPairLanes (a3, 3, out);
    _mm256_zeroupper(); // the compiler leaves this out for 512-bit code; SSE code after it would stall
}

// Two groups at once: the second group's frames start four samples (one 512-bit vector) after
// the first's, so the vector loaded for the first group's taps i + 4 ... i + 7 is the second
// group's for taps i ... i + 3. Each product still runs its own chains in its own order.
__attribute__ ((target ("avx512f"))) void group8PairsWithMateAvx512 (const double* const* x, const double* t, const double* mateT,
                                                                     size_t n, double* out, double* mateOut) noexcept
{
    const __m512i duplicate = _mm512_set_epi64 (3, 3, 2, 2, 1, 1, 0, 0);
    const double* x0 = x[0];
    const double* x1 = x[1];
    const double* x2 = x[2];
    const double* x3 = x[3];
    __m512d a0 = _mm512_setzero_pd(), a1 = _mm512_setzero_pd(), a2 = _mm512_setzero_pd(), a3 = _mm512_setzero_pd();
    __m512d b0 = _mm512_setzero_pd(), b1 = _mm512_setzero_pd(), b2 = _mm512_setzero_pd(), b3 = _mm512_setzero_pd();
    __m512d v0 = _mm512_load_pd (x0), v1 = _mm512_load_pd (x1), v2 = _mm512_load_pd (x2), v3 = _mm512_load_pd (x3);

    for (size_t i = 0; i < n; i += 4)
    {
        const __m512d tv = _mm512_permutexvar_pd (duplicate, _mm512_castpd256_pd512 (_mm256_loadu_pd (t + i)));
        const __m512d mv = _mm512_permutexvar_pd (duplicate, _mm512_castpd256_pd512 (_mm256_loadu_pd (mateT + i)));
        const __m512d w0 = _mm512_load_pd (x0 + 2 * i + 8);
        const __m512d w1 = _mm512_load_pd (x1 + 2 * i + 8);
        const __m512d w2 = _mm512_load_pd (x2 + 2 * i + 8);
        const __m512d w3 = _mm512_load_pd (x3 + 2 * i + 8);
        a0 = _mm512_fmadd_pd (v0, tv, a0);
        a1 = _mm512_fmadd_pd (v1, tv, a1);
        a2 = _mm512_fmadd_pd (v2, tv, a2);
        a3 = _mm512_fmadd_pd (v3, tv, a3);
        b0 = _mm512_fmadd_pd (w0, mv, b0);
        b1 = _mm512_fmadd_pd (w1, mv, b1);
        b2 = _mm512_fmadd_pd (w2, mv, b2);
        b3 = _mm512_fmadd_pd (w3, mv, b3);
        v0 = w0;
        v1 = w1;
        v2 = w2;
        v3 = w3;
    }

    addPairLanes (a0, 0, out);
    addPairLanes (a1, 1, out);
    addPairLanes (a2, 2, out);
    addPairLanes (a3, 3, out);
    addPairLanes (b0, 0, mateOut);
    addPairLanes (b1, 1, mateOut);
    addPairLanes (b2, 2, mateOut);
    addPairLanes (b3, 3, mateOut);
    _mm256_zeroupper(); // as in group8PairsAvx512
}
 #endif
 #undef PLEXA_DOT_BODY
 #undef PLEXA_GROUP_BODY
#else
double dotPortable (const double* x, const double* t, size_t n) noexcept
{
    double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    for (size_t i = 0; i < n; i += 4)
    {
        a0 += x[i] * t[i];
        a1 += x[i + 1] * t[i + 1];
        a2 += x[i + 2] * t[i + 2];
        a3 += x[i + 3] * t[i + 3];
    }
    return (a0 + a1) + (a2 + a3);
}

template <int K>
void groupPortable (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    for (int k = 0; k < K; ++k)
        out[k] += dotPortable (x[k], t, n);
}

void group4Portable (const double* const* x, const double* t, size_t n, double* out) noexcept { groupPortable<4> (x, t, n, out); }
void group8Portable (const double* const* x, const double* t, size_t n, double* out) noexcept { groupPortable<8> (x, t, n, out); }
#endif

/** The inner-product kernels for this processor. group4 and group8 add their K products to out. */
struct Kernels
{
    double (*dot) (const double*, const double*, size_t) noexcept = dotPortable;
    void (*group4) (const double* const*, const double*, size_t, double*) noexcept = group4Portable;
    void (*group8) (const double* const*, const double*, size_t, double*) noexcept = group8Portable;

    /** When set, group4 and group8 for groups whose frames 2 and 3 start four samples after
        frames 0 and 1. */
    void (*group4Halving) (const double* const*, const double*, size_t, double*) noexcept = nullptr;
    void (*group8Halving) (const double* const*, const double*, size_t, double*) noexcept = nullptr;

    /** group4 for one channel, and beside it the four frames that start four samples later with
        mateTaps, sharing the loads; their sums go to mateOut. */
    void (*group4WithMate) (const double* const*, const double*, const double*, size_t, double*, double*) noexcept = nullptr;

    /** When set, group8's work for a pair of channels is done by this one instead, over the pair
        interleaved sample by sample; x holds the four frames' starts. */
    void (*group8Pairs) (const double* const*, const double*, size_t, double*) noexcept = nullptr;

    /** group8Pairs, and beside it a second group of frames that start four samples later and
        take mateTaps, sharing the loads; the second group's sums go to mateOut. */
    void (*group8PairsWithMate) (const double* const*, const double*, const double*, size_t, double*, double*) noexcept = nullptr;
};

[[nodiscard]] bool processorRuns (ResamplerKernel kind)
{
    switch (kind)
    {
        case ResamplerKernel::automatic:
        case ResamplerKernel::portable:
            return true;
        case ResamplerKernel::avx2:
#if PLEXA_RESAMPLER_DISPATCH
            __builtin_cpu_init();
            return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
#else
            return false;
#endif
        case ResamplerKernel::avx512:
#if PLEXA_RESAMPLER_DISPATCH
            __builtin_cpu_init();
            return __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma");
#else
            return false;
#endif
    }
    return false;
}

std::atomic<ResamplerKernel> chosenKernel { ResamplerKernel::automatic };

Kernels chooseKernels()
{
    auto kind = chosenKernel.load();
    if (kind == ResamplerKernel::automatic)
        kind = processorRuns (ResamplerKernel::avx512) ? ResamplerKernel::avx512
               : processorRuns (ResamplerKernel::avx2) ? ResamplerKernel::avx2
                                                       : ResamplerKernel::portable;

    Kernels kernels;
#if PLEXA_RESAMPLER_DISPATCH
    if (kind == ResamplerKernel::avx2 || kind == ResamplerKernel::avx512)
    {
        kernels.dot = dotAvx2;
        kernels.group4 = group4Avx2;
        kernels.group8 = group8Avx2;
        kernels.group4Halving = groupHalvingAvx2<1>;
        kernels.group8Halving = groupHalvingAvx2<2>;
        kernels.group4WithMate = group4WithMateAvx2;
    }
    if (kind == ResamplerKernel::avx512)
    {
        kernels.group8Pairs = group8PairsAvx512;
        kernels.group8PairsWithMate = group8PairsWithMateAvx512;
    }
#endif
    return kernels;
}

//==============================================================================
/** dest[k] = src[k] for k < n, widened exactly. */
void floatsToDoubles (const float* src, double* dest, Frames n) noexcept
{
    Frames k = 0;
#if PLEXA_RESAMPLER_SSE2
    for (; k + 4 <= n; k += 4)
    {
        const __m128 v = _mm_loadu_ps (src + k);
        _mm_storeu_pd (dest + k, _mm_cvtps_pd (v));
        _mm_storeu_pd (dest + k + 2, _mm_cvtps_pd (_mm_movehl_ps (v, v)));
    }
#endif
    for (; k < n; ++k)
        dest[k] = static_cast<double> (src[k]);
}

/** dest[2k] = a[k] and dest[2k + 1] = b[k] for k < n. */
void interleave (const double* a, const double* b, double* dest, Frames n) noexcept
{
    Frames k = 0;
#if PLEXA_RESAMPLER_SSE2
    for (; k + 2 <= n; k += 2)
    {
        const __m128d x = _mm_loadu_pd (a + k);
        const __m128d y = _mm_loadu_pd (b + k);
        _mm_storeu_pd (dest + 2 * k, _mm_unpacklo_pd (x, y));
        _mm_storeu_pd (dest + 2 * k + 2, _mm_unpackhi_pd (x, y));
    }
#endif
    for (; k < n; ++k)
    {
        dest[2 * k] = a[k];
        dest[2 * k + 1] = b[k];
    }
}

//==============================================================================
/** The tap set of one phase: the four-term Blackman-Harris windowed sinc centred on the exact
    position base + v / toRate, normalised to a sum of 1 (unity gain at DC). Taps beyond
    numTaps up to paddedTaps are 0. false on a stop request or a degenerate sum. */
[[nodiscard]] bool computeTaps (double* taps, Frames numTaps, Frames paddedTaps, Frames halfLength, Frames v, int toRate, double cutoff)
{
    constexpr double pi = 3.14159265358979323846;
    const double h = static_cast<double> (halfLength);
    const double offset = static_cast<double> (v) / static_cast<double> (toRate);
    double sum = 0.0;

    for (Frames j = 0; j < numTaps; ++j)
    {
        if (j % tapsPerStopCheck == tapsPerStopCheck - 1 && stopRequested())
            return false;

        const double e = static_cast<double> (j - halfLength) - offset;
        double tap = 0.0;

        if (std::abs (e) <= h)
        {
            const double g = pi * e;
            const double c1 = portableMath::cos (pi * (e / h));
            const double c2 = 2.0 * c1 * c1 - 1.0;        // cos (2 pi x)
            const double c3 = (4.0 * c1 * c1 - 3.0) * c1; // cos (3 pi x)
            const double window = 0.35875 + 0.48829 * c1 + 0.14128 * c2 + 0.01168 * c3;
            const double sinc = std::abs (e) > 0.0 ? portableMath::sin (2.0 * pi * cutoff * e) / g : 2.0 * cutoff;
            tap = sinc * window;
        }

        taps[j] = tap;
        sum += tap;
    }

    if (! (std::abs (sum) > 0.0) || ! std::isfinite (sum))
        return false;

    for (Frames j = 0; j < numTaps; ++j)
        taps[j] /= sum;

    std::fill (taps + numTaps, taps + paddedTaps, 0.0);
    return true;
}

/** One output frame of every channel, the tap set recomputed or taken from the cache as given.
    Asks for a stop every tapsPerStopCheck taps. */
[[nodiscard]] bool filterFrame (const Kernels& kernels, const std::vector<double>& window, Frames windowStride, Frames offset,
                                const double* taps, Frames paddedTaps, float* const* output, int numChannels, Frames u)
{
    for (int channel = 0; channel < numChannels; ++channel)
    {
        const double* x = window.data() + channel * windowStride + offset;
        double sum = 0.0;

        for (Frames start = 0; start < paddedTaps; start += tapsPerStopCheck)
        {
            if (start > 0 && stopRequested())
                return false;
            sum += kernels.dot (x + start, taps + start, static_cast<size_t> (std::min (tapsPerStopCheck, paddedTaps - start)));
        }

        output[channel][u] = static_cast<float> (sum);
    }

    return true;
}

/** The polyphase filter that lowers the rate, one member per step: the plan of taps and spans
    (the constructor), the tap set of a phase, the input window of a span, and the frames of a span,
    frame by frame without the tap cache or a group of four frames of one phase at a time with it.

    Output frames are filtered a span at a time. Frames u and u + numPhases share a phase, so with
    the cache a span holds whole runs of numPhases frames and is worked phase by phase, four frames
    of one phase together; without the cache every frame recomputes its taps anyway and the span is
    256 frames in order. Either way a stop is asked for every 256 frames filtered. */
class Downsampler
{
public:
    /** ceil (fromRate / toRate * 192) in exact integer arithmetic. */
    [[nodiscard]] static Frames halfLengthFor (int fromRate, int toRate)
    {
        return (static_cast<Frames> (fromRate) * 192 + toRate - 1) / toRate;
    }

    /** A filter of channels channels from inputFrameCount frames at sourceRate to
        destinationFrames frames at targetRate. halfLengthFor (sourceRate, targetRate) must not
        exceed maxHalfLength. Its input and output are set with setInput and setOutput before it
        runs. */
    Downsampler (int channels, Frames inputFrameCount, Frames destinationFrames, int sourceRate, int targetRate)
        : fromRate (sourceRate), toRate (targetRate),
          numChannels (channels), inputFrames (inputFrameCount), outputFrames (destinationFrames),
          halfLength (halfLengthFor (sourceRate, targetRate)), divisor (gcd (sourceRate, targetRate)),
          numTaps (2 * halfLength + 2), paddedTaps ((numTaps + tapBlock - 1) / tapBlock * tapBlock),
          numPhases (targetRate / divisor), cutoff (0.475 * static_cast<double> (targetRate) / static_cast<double> (sourceRate)),
          cached (numPhases * numTaps <= maxCachedTaps),
          span (cached ? numPhases * groupSize * std::max<Frames> (1, (cachedSpanTarget + numPhases * groupSize - 1) / (numPhases * groupSize))
                       : outputFramesPerStopCheck),
          framesPerPhaseInSpan (cached ? span / numPhases : 0),
          windowStride ((span - 1) * fromRate / toRate + 2 + paddedTaps),
          kernels (chooseKernels()),
          pairsInterleaved (cached && kernels.group8Pairs != nullptr && numChannels >= 2
                            && ! (numPhases == 1 && fromRate / divisor == 2)), // the 256-bit halving kernels do better there
          pairCopyStride ((2 * windowStride + 7) / 8 * 8)
    {
        window.resize (static_cast<size_t> (windowStride * numChannels));

        if (pairsInterleaved)
        {
            pairStore.resize (static_cast<size_t> (pairCopyStride * pairCopies * (numChannels / 2) + 8));
            pairWindow = pairStore.data() + (8 - ((reinterpret_cast<std::uintptr_t> (pairStore.data()) / sizeof (double)) & 7)) % 8;
        }

        if (((pairsInterleaved && kernels.group8PairsWithMate != nullptr) || kernels.group4WithMate != nullptr) && numPhases > 1)
            findMates();

        firstSamples.assign (static_cast<size_t> (numChannels), 0.0f);
        lastSamples.assign (static_cast<size_t> (numChannels), 0.0f);
    }

    /** A helper working on the lead's spans: the same filter, input and output, and the lead's
        tap cache, which completeTaps must have filled, in place of one of its own. */
    explicit Downsampler (const Downsampler* lead)
        : Downsampler (lead->numChannels, lead->inputFrames, lead->outputFrames, lead->fromRate, lead->toRate)
    {
        setInput (lead->inputChannels, lead->inputBase, lead->inputHeld);
        setOutput (lead->output, lead->outputBase);
        firstSamples = lead->firstSamples;
        lastSamples = lead->lastSamples;
        if (cached && lead->tapsComplete)
        {
            sharedTaps = lead->tapStore.data();
            tapsComplete = true;
        }
    }

    /** The input held in memory: frames base up to base + held of the whole input, channel c
        from channels[c][0] on. A span reads only frames its window covers; reads before the
        start and after the end take the first and last samples (setEnds). */
    void setInput (const float* const* channels, Frames base, Frames held)
    {
        inputChannels = channels;
        inputBase = base;
        inputHeld = held;
    }

    /** The first and last sample of each channel of the whole input. */
    void setEnds (const float* first, const float* last)
    {
        std::copy (first, first + numChannels, firstSamples.begin());
        std::copy (last, last + numChannels, lastSamples.begin());
    }

    /** Where output frames go: frame u of channel c to channels[c][u - base]. */
    void setOutput (float* const* channels, Frames base)
    {
        output = channels;
        outputBase = base;
    }

    /** The input frames (clamped to the input) that the windows of spans firstSpan up to
        endSpan read. */
    [[nodiscard]] std::pair<Frames, Frames> inputFramesOf (Frames firstSpan, Frames endSpan) const
    {
        const Frames start = firstSpan * span * fromRate / toRate - halfLength;
        const Frames lastFrame = std::min (outputFrames, endSpan * span) - 1;
        const Frames end = lastFrame * fromRate / toRate - halfLength + paddedTaps;
        return { std::clamp (start, static_cast<Frames> (0), inputFrames), std::clamp (end, static_cast<Frames> (0), inputFrames) };
    }

    /** Output frames per span. */
    [[nodiscard]] Frames framesPerSpan() const { return span; }

    /** The most input frames the windows of this many spans in a row read. */
    [[nodiscard]] Frames inputFramesForSpans (Frames spans) const
    {
        return (spans * span - 1) * fromRate / toRate + 2 + paddedTaps;
    }

    /** Fills the whole tap cache, so that helpers can share it. false on a stop request or a
        degenerate sum; without the cache there is nothing to fill. */
    [[nodiscard]] bool completeTaps()
    {
        if (! cached || tapsComplete)
            return true;
        for (Frames phase = 0; phase < numPhases; ++phase)
        {
            const double* taps = nullptr;
            if (! cachedTaps (phase, taps))
                return false;
        }
        tapsComplete = true;
        return true;
    }

    /** How many spans the output has; run takes them by number. */
    [[nodiscard]] Frames numSpans() const { return (outputFrames + span - 1) / span; }

    /** Filters the output frames of spans firstSpan up to (not including) endSpan. Each span
        gives the same frames whichever Downsampler of the same buffers filters it. */
    [[nodiscard]] bool run (Frames firstSpan, Frames endSpan)
    {
        for (Frames s = firstSpan; s < endSpan; ++s)
        {
            if (stopRequested())
                return false;

            spanStart = s * span;
            spanEnd = std::min (outputFrames, spanStart + span);
            windowStart = spanStart * fromRate / toRate - halfLength;
            const Frames windowLength = (spanEnd - 1) * fromRate / toRate - halfLength + paddedTaps - windowStart;
            jassert (windowLength <= windowStride);

            fillWindow (windowLength);

            if (pairsInterleaved)
                interleavePairs (windowLength);

            if (! (cached ? filterCachedSpan() : filterUncachedSpan()))
                return false;
        }

        return ! stopRequested();
    }

private:
    static constexpr Frames groupSize = 4;
    static constexpr Frames cachedSpanTarget = 2048; // frames; several groups per phase keep its taps in L1
    static constexpr Frames pairCopies = 4;

    /** Phases paired for the mate kernels: the frames of residue r + 3 or r + 4 often sit exactly
        four input samples after those of residue r (the same in every span, since spans start at
        multiples of numPhases). mateOf[r] is r's mate, numPhases for none, and -1 for a residue
        that is some earlier residue's mate. */
    void findMates()
    {
        mateOf.assign (static_cast<size_t> (numPhases), numPhases);
        const auto start = [this] (Frames r) { return r * fromRate / toRate; };

        for (Frames r = 0; r < numPhases; ++r)
        {
            if (mateOf[static_cast<size_t> (r)] < 0)
                continue;

            for (Frames candidate = r + 3; candidate <= r + 4 && candidate < numPhases; ++candidate)
                if (mateOf[static_cast<size_t> (candidate)] == numPhases && start (candidate) - start (r) == 4)
                {
                    mateOf[static_cast<size_t> (r)] = candidate;
                    mateOf[static_cast<size_t> (candidate)] = -1;
                    break;
                }
        }
    }

    /** The tap set of output frame u: computed into the one set without the cache, else the
        phase's set of the cache, computed the first time. */
    [[nodiscard]] bool phaseTaps (Frames u, const double*& taps)
    {
        const Frames v = (u * fromRate) % toRate;

        if (! cached)
        {
            tapStore.resize (static_cast<size_t> (paddedTaps));
            taps = tapStore.data();
            return computeTaps (tapStore.data(), numTaps, paddedTaps, halfLength, v, toRate, cutoff);
        }

        return cachedTaps (v / divisor, taps);
    }

    /** The cached tap set of a phase (whose v is phase * divisor), computed the first time; a
        helper's come from its lead's cache. */
    [[nodiscard]] bool cachedTaps (Frames phase, const double*& taps)
    {
        if (sharedTaps != nullptr)
        {
            taps = sharedTaps + phase * paddedTaps;
            return true;
        }

        if (tapStore.empty())
        {
            tapStore.resize (static_cast<size_t> (numPhases * paddedTaps));
            phaseReady.assign (static_cast<size_t> (numPhases), 0);
        }

        double* set = tapStore.data() + phase * paddedTaps;

        if (phaseReady[static_cast<size_t> (phase)] == 0)
        {
            if (! computeTaps (set, numTaps, paddedTaps, halfLength, phase * divisor, toRate, cutoff))
                return false;
            phaseReady[static_cast<size_t> (phase)] = 1;
        }

        taps = set;
        return true;
    }

    /** Counts filtered frames and asks for a stop at every 256th. */
    [[nodiscard]] bool keepGoing (Frames framesDone)
    {
        sinceStopCheck += framesDone;
        if (sinceStopCheck < outputFramesPerStopCheck)
            return true;
        sinceStopCheck = 0;
        return ! stopRequested();
    }

    /** The input the span reads, converted to double once and clamped at both ends (reads before
        the start repeat the first sample, after the end the last), so the inner products run over
        plain contiguous memory. */
    void fillWindow (Frames windowLength)
    {
        for (int channel = 0; channel < numChannels; ++channel)
        {
            double* w = window.data() + channel * windowStride;

            // Before the start, inside, after the end.
            const Frames inStart = std::clamp (-windowStart, static_cast<Frames> (0), windowLength);
            const Frames inEnd = std::clamp (inputFrames - windowStart, inStart, windowLength);
            std::fill (w, w + inStart, static_cast<double> (firstSamples[static_cast<size_t> (channel)]));
            if (inEnd > inStart)
            {
                const Frames from = windowStart + inStart - inputBase;
                jassert (from >= 0 && from + (inEnd - inStart) <= inputHeld);
                floatsToDoubles (inputChannels[channel] + from, w + inStart, inEnd - inStart);
            }
            std::fill (w + inEnd, w + windowLength, static_cast<double> (lastSamples[static_cast<size_t> (channel)]));
        }
    }

    /** For the pair kernel each pair of channels is also kept interleaved, in four copies shifted
        by 0 to 3 samples, each starting on a 64-byte boundary: the frame at window offset o reads
        copy o % 4 from sample o - o % 4, so its 512-bit loads never straddle a cache line. */
    void interleavePairs (Frames windowLength)
    {
        for (int pair = 0; pair < numChannels / 2; ++pair)
        {
            const double* w0 = window.data() + (2 * pair) * windowStride;
            const double* w1 = w0 + windowStride;
            // Copy s is copy 0 from its sample s on.
            double* first = pairWindow + pair * pairCopies * pairCopyStride;
            interleave (w0, w1, first, windowLength);
            for (Frames shift = 1; shift < pairCopies && shift < windowLength; ++shift)
                std::memcpy (first + shift * pairCopyStride, first + 2 * shift,
                             static_cast<size_t> (2 * (windowLength - shift)) * sizeof (double));
        }
    }

    [[nodiscard]] const double* pairFrame (int channel, Frames offset) const
    {
        const Frames shift = offset % pairCopies;
        return pairWindow + ((channel / 2) * pairCopies + shift) * pairCopyStride + 2 * (offset - shift);
    }

    [[nodiscard]] Frames offsetOf (Frames u) const { return u * fromRate / toRate - halfLength - windowStart; }

    [[nodiscard]] bool filterUncachedSpan()
    {
        for (Frames u = spanStart; u < spanEnd; ++u)
        {
            const double* taps = nullptr;
            if (! phaseTaps (u, taps)
                || ! filterFrame (kernels, window, windowStride, offsetOf (u), taps, paddedTaps, output, numChannels, u - outputBase))
                return false;
        }

        return true;
    }

    /** The span phase by phase, each phase beside its mate where it has one. */
    [[nodiscard]] bool filterCachedSpan()
    {
        for (Frames residue = 0; residue < numPhases && spanStart + residue < spanEnd; ++residue)
        {
            if (! mateOf.empty() && mateOf[static_cast<size_t> (residue)] < 0)
                continue; // worked beside its mate

            const double* taps = nullptr;
            if (! phaseTaps (spanStart + residue, taps))
                return false;

            const Frames mate = mateOf.empty() ? numPhases : mateOf[static_cast<size_t> (residue)];
            const double* mateTaps = nullptr;
            if (mate < numPhases && spanStart + mate < spanEnd && ! phaseTaps (spanStart + mate, mateTaps))
                return false;

            for (Frames m = 0; m < framesPerPhaseInSpan; m += groupSize)
            {
                const Frames first = spanStart + residue + m * numPhases;
                if (first >= spanEnd)
                    break;

                const Frames mateFirst = first + (mate - residue);
                const bool mateWhole = mateTaps != nullptr && mateFirst + (groupSize - 1) * numPhases < spanEnd
                                       && paddedTaps <= tapsPerStopCheck;

                if (! runGroup (first, taps, mateFirst, mateWhole ? mateTaps : nullptr))
                    return false;

                if (mateTaps != nullptr && ! mateWhole && mateFirst < spanEnd
                    && ! runGroup (mateFirst, mateTaps, 0, nullptr))
                    return false;
            }
        }

        return true;
    }

    /** One group: four frames of one phase, from first on, numPhases apart. With a mate (a group
        of another phase whose frames all sit exactly four input samples later), the mate kernels
        run both over the same loads. */
    [[nodiscard]] bool runGroup (Frames first, const double* taps, Frames mateFirst, const double* mateTaps)
    {
        const Frames last = first + (groupSize - 1) * numPhases;
        if (last >= spanEnd || paddedTaps > tapsPerStopCheck)
        {
            // The tail of the output, and filters long enough to need stop checks within one
            // product, go frame by frame.
            Frames done = 0;
            for (Frames u = first; u < spanEnd && u <= last; u += numPhases, ++done)
                if (! filterFrame (kernels, window, windowStride, offsetOf (u), taps, paddedTaps, output, numChannels, u - outputBase))
                    return false;

            return keepGoing (done);
        }

        // Frames u and u + numPhases lie exactly fromRate / divisor input samples apart.
        Frames offsets[groupSize] = { offsetOf (first) };
        for (Frames k = 1; k < groupSize; ++k)
            offsets[k] = offsets[k - 1] + fromRate / divisor;

        // Four frames of this phase for every channel, two channels at a time.
        for (int channel = 0; channel < numChannels; channel += 2)
        {
            const int together = std::min (2, numChannels - channel);

            if (together == 2 && pairsInterleaved)
                runInterleavedPair (channel, offsets, first, taps, mateFirst, mateTaps);
            else if (mateTaps != nullptr && kernels.group4WithMate != nullptr)
                runWithMate (channel, together, offsets, first, taps, mateFirst, mateTaps);
            else
                runPlainGroups (channel, together, offsets, first, taps, mateFirst, mateTaps);
        }

        return keepGoing (mateTaps != nullptr ? 2 * groupSize : groupSize);
    }

    /** Writes the sums of a group (and of its second channel) to the output. */
    void store (int channel, int together, Frames from, const double* sums)
    {
        for (int c = 0; c < together; ++c)
            for (Frames k = 0; k < groupSize; ++k)
                output[channel + c][from + k * numPhases - outputBase] = static_cast<float> (sums[c * groupSize + k]);
    }

    void runInterleavedPair (int channel, const Frames* offsets, Frames first, const double* taps, Frames mateFirst,
                             const double* mateTaps)
    {
        double sums[8] = {};
        const double* pairs[groupSize] = {};
        for (Frames k = 0; k < groupSize; ++k)
            pairs[k] = pairFrame (channel, offsets[k]);

        if (mateTaps != nullptr)
        {
            double mateSums[8] = {};
            kernels.group8PairsWithMate (pairs, taps, mateTaps, static_cast<size_t> (paddedTaps), sums, mateSums);
            store (channel, 2, mateFirst, mateSums);
        }
        else
            kernels.group8Pairs (pairs, taps, static_cast<size_t> (paddedTaps), sums);

        store (channel, 2, first, sums);
    }

    void runWithMate (int channel, int together, const Frames* offsets, Frames first, const double* taps, Frames mateFirst,
                      const double* mateTaps)
    {
        double sums[8] = {};
        double mateSums[8] = {};
        for (int c = 0; c < together; ++c)
        {
            const double* x[groupSize] = {};
            for (Frames k = 0; k < groupSize; ++k)
                x[k] = window.data() + (channel + c) * windowStride + offsets[k];
            kernels.group4WithMate (x, taps, mateTaps, static_cast<size_t> (paddedTaps), sums + c * groupSize, mateSums + c * groupSize);
        }
        store (channel, together, first, sums);
        store (channel, together, mateFirst, mateSums);
    }

    /** The group, and then its mate if it has one, each by the plain or the halving kernel. */
    void runPlainGroups (int channel, int together, const Frames* offsets, Frames first, const double* taps, Frames mateFirst,
                         const double* mateTaps)
    {
        double sums[8] = {};
        runPlain (channel, together, offsets, taps, sums);
        store (channel, together, first, sums);

        if (mateTaps != nullptr)
        {
            const Frames mateOffsets[groupSize] = { offsets[0] + 4, offsets[1] + 4, offsets[2] + 4, offsets[3] + 4 };
            double mateSums[8] = {};
            runPlain (channel, together, mateOffsets, mateTaps, mateSums);
            store (channel, together, mateFirst, mateSums);
        }
    }

    void runPlain (int channel, int together, const Frames* at, const double* t, double* out) const
    {
        const double* x[8] = {};
        for (int c = 0; c < together; ++c)
            for (Frames k = 0; k < groupSize; ++k)
                x[c * groupSize + k] = window.data() + (channel + c) * windowStride + at[k];

        const bool halving = at[2] == at[0] + 4 && at[3] == at[1] + 4;
        if (together == 2)
            (halving && kernels.group8Halving != nullptr ? kernels.group8Halving : kernels.group8) (x, t, static_cast<size_t> (paddedTaps), out);
        else
            (halving && kernels.group4Halving != nullptr ? kernels.group4Halving : kernels.group4) (x, t, static_cast<size_t> (paddedTaps), out);
    }

    const int fromRate, toRate;
    const int numChannels;
    const Frames inputFrames, outputFrames;

    const Frames halfLength;
    const int divisor;
    const Frames numTaps, paddedTaps, numPhases;
    const double cutoff;
    const bool cached;
    const Frames span, framesPerPhaseInSpan;
    const Frames windowStride;
    const Kernels kernels;
    const bool pairsInterleaved;
    const Frames pairCopyStride;

    const float* const* inputChannels = nullptr;
    Frames inputBase = 0, inputHeld = 0;
    std::vector<float> firstSamples, lastSamples;
    float* const* output = nullptr;
    Frames outputBase = 0;

    std::vector<double> tapStore;
    std::vector<char> phaseReady;
    const double* sharedTaps = nullptr; // a helper's: its lead's complete cache
    bool tapsComplete = false;
    std::vector<double> window;
    std::vector<double> pairStore;
    double* pairWindow = nullptr;
    std::vector<Frames> mateOf;
    Frames sinceStopCheck = 0;

    // The span being filtered.
    Frames spanStart = 0, spanEnd = 0, windowStart = 0;

    JUCE_DECLARE_NON_COPYABLE (Downsampler)
};

/** Filters spans firstSpan up to endSpan with own's input and output. Idle job threads may take
    pieces too, each with a helper Downsampler of its own windows that shares own's tap cache;
    every span gives the same frames whoever filters it. first, when given, runs on the calling
    thread before it takes a piece, while the helpers already filter; its false is a failure. */
[[nodiscard]] bool filterSpans (Downsampler& own, Frames firstSpan, Frames endSpan, const std::function<bool()>& first = {})
{
    const Frames pieces = (endSpan - firstSpan + spansPerPiece - 1) / spansPerPiece;
    if (pieces < 2)
        return (first == nullptr || first()) && own.run (firstSpan, endSpan);

    // Every span reads every phase's taps, so the cache is filled once here, not once per helper.
    if (! own.completeTaps())
        return false;

    const auto caller = std::this_thread::get_id();
    return JobThreads::shareWork (static_cast<int> (pieces), [&] (const JobThreads::NextPiece& nextPiece) {
        std::optional<Downsampler> helper;
        Downsampler* filter = std::this_thread::get_id() == caller ? &own : nullptr;
        if (filter != nullptr && first != nullptr && ! first())
            return false;

        for (int piece = nextPiece(); piece >= 0; piece = nextPiece())
        {
            if (filter == nullptr)
                filter = &helper.emplace (&own);

            const Frames start = firstSpan + piece * spansPerPiece;
            if (! filter->run (start, std::min (endSpan, start + spansPerPiece)))
                return false;
        }

        return true;
    });
}

/** The first and last sample of each channel of a buffer that has frames. */
void setEndsFrom (Downsampler& filter, const float* const* channels, int numChannels, Frames frames)
{
    std::vector<float> first (static_cast<size_t> (numChannels)), last (static_cast<size_t> (numChannels));
    for (int c = 0; c < numChannels; ++c)
    {
        first[static_cast<size_t> (c)] = channels[c][0];
        last[static_cast<size_t> (c)] = channels[c][frames - 1];
    }
    filter.setEnds (first.data(), last.data());
}

[[nodiscard]] bool downsample (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int fromRate, int toRate)
{
    if (Downsampler::halfLengthFor (fromRate, toRate) > maxHalfLength)
        return false;

    // Taken here, on the calling thread, so that the buffer is never touched by two threads.
    float* const* const channels = output.getArrayOfWritePointers();
    Downsampler own (input.getNumChannels(), input.getNumSamples(), output.getNumSamples(), fromRate, toRate);
    own.setInput (input.getArrayOfReadPointers(), 0, input.getNumSamples());
    own.setOutput (channels, 0);
    setEndsFrom (own, input.getArrayOfReadPointers(), input.getNumChannels(), input.getNumSamples());
    return filterSpans (own, 0, own.numSpans());
}

[[nodiscard]] bool upsample (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int fromRate, int toRate)
{
    const int numChannels = input.getNumChannels();
    const Frames inputFrames = input.getNumSamples();
    const int outputFrames = output.getNumSamples();
    const double speedRatio = static_cast<double> (fromRate) / static_cast<double> (toRate);

    // The interpolator's output sits upsampleLeadFrames input samples behind the newest sample it
    // has taken in, and its five-point window reaches that far on either side. The padded input
    // therefore starts with that many copies of the first sample (the history before the file),
    // and the first lead + 2 samples are fed at speed 1 before the real output begins, so that
    // output frame k sits exactly at input position k * fromRate / toRate: no delay, and the
    // first frame equals the first sample. The tail is the last sample repeated.
    constexpr int lead = upsampleLeadFrames;
    constexpr int primingFrames = 2 * lead;
    const Frames paddedFrames = lead + inputFrames + upsamplePadFrames;

    std::vector<float> padded (static_cast<size_t> (paddedFrames));
    float primingOutput[primingFrames] = {};

    for (int channel = 0; channel < numChannels; ++channel)
    {
        const float* in = input.getReadPointer (channel);
        std::fill (padded.begin(), padded.begin() + lead, in[0]);
        std::copy (in, in + inputFrames, padded.begin() + lead);
        std::fill (padded.begin() + lead + inputFrames, padded.end(), in[inputFrames - 1]);

        juce::LagrangeInterpolator interpolator;
        interpolator.reset();

        Frames used = interpolator.process (1.0, padded.data(), primingOutput, primingFrames,
                                            static_cast<int> (std::min<Frames> (paddedFrames, std::numeric_limits<int>::max())), 0);

        float* out = output.getWritePointer (channel);

        for (int produced = 0; produced < outputFrames; produced += upsamplePieceFrames)
        {
            if (stopRequested())
                return false;

            const int piece = std::min (upsamplePieceFrames, outputFrames - produced);
            const auto available = static_cast<int> (std::min<Frames> (paddedFrames - used, std::numeric_limits<int>::max()));
            const int consumed = interpolator.process (speedRatio, padded.data() + used, out + produced, piece,
                                                       available, 0);
            used += std::min<Frames> (std::max (consumed, 0), paddedFrames - used);
        }
    }

    return ! stopRequested();
}
} // namespace

juce::int64 resampledLength (juce::int64 inputFrames, int fromRate, int toRate)
{
    const double exact = static_cast<double> (toRate) / static_cast<double> (fromRate) * static_cast<double> (inputFrames);
    return std::max<juce::int64> (1, static_cast<juce::int64> (std::round (exact)));
}

bool resamplesInPieces (int fromRate, int toRate)
{
    return toRate > 0 && toRate < fromRate && Downsampler::halfLengthFor (fromRate, toRate) <= maxHalfLength;
}

namespace
{
/** The input of resampleInPieces as it comes in: a stretch of frames held from frame 0 of the
    buffer on, and the first and last sample of each channel once they have been read. */
class HeldInput
{
public:
    HeldInput (int numChannels, Frames capacity, Frames totalFrames, const ResampleInput& readToUse)
        : buffer (numChannels, static_cast<int> (capacity)), total (totalFrames), read (readToUse),
          first (static_cast<size_t> (numChannels), 0.0f), last (static_cast<size_t> (numChannels), 0.0f)
    {
    }

    /** Holds frames start up to end (within the input, end - start within the capacity): drops
        those before start, reads on in order up to end. */
    [[nodiscard]] bool hold (Frames start, Frames end)
    {
        // Frames between those held and start are read and dropped (windows overlap, so this
        // only guards the order of the reads).
        while (heldEnd < start)
        {
            base = heldEnd;
            if (! readUpTo (std::min (start, base + buffer.getNumSamples())))
                return false;
        }

        const Frames keep = heldEnd - start;
        if (start > base && keep > 0)
            for (int c = 0; c < buffer.getNumChannels(); ++c)
                std::memmove (buffer.getWritePointer (c), buffer.getReadPointer (c, static_cast<int> (start - base)),
                              static_cast<size_t> (keep) * sizeof (float));
        base = std::max (base, start);
        return readUpTo (end);
    }

    void lend (Downsampler& filter) const
    {
        filter.setInput (buffer.getArrayOfReadPointers(), base, heldEnd - base);
        filter.setEnds (first.data(), last.data());
    }

private:
    [[nodiscard]] bool readUpTo (Frames end)
    {
        if (end <= heldEnd)
            return true;
        const auto at = static_cast<int> (heldEnd - base);
        const auto count = static_cast<int> (end - heldEnd);
        if (end - base > buffer.getNumSamples() || ! read (buffer, at, count))
            return false;

        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            if (heldEnd == 0)
                first[static_cast<size_t> (c)] = buffer.getSample (c, at);
            if (end == total)
                last[static_cast<size_t> (c)] = buffer.getSample (c, at + count - 1);
        }
        heldEnd = end;
        return true;
    }

    juce::AudioBuffer<float> buffer;
    const Frames total;
    const ResampleInput& read;
    std::vector<float> first, last;
    Frames base = 0, heldEnd = 0; // the buffer holds frames base up to heldEnd
};
} // namespace

bool resampleInPieces (int numChannels, juce::int64 inputFrames, int fromRate, int toRate, const ResampleInput& read,
                       const ResampleOutput& write)
{
    if (stopRequested() || ! resamplesInPieces (fromRate, toRate))
        return false;
    if (numChannels <= 0 || inputFrames < 1 || inputFrames > maxInputFrames)
        return false;

    // The whole-buffer form's limits, so that both refuse the same inputs.
    const double exactOutputFrames = static_cast<double> (toRate) / static_cast<double> (fromRate) * static_cast<double> (inputFrames);
    if (! std::isfinite (exactOutputFrames) || exactOutputFrames > maxOutputFrames)
        return false;
    if (memoryBudgetBytes() < (2.0 * static_cast<double> (inputFrames) + exactOutputFrames) * static_cast<double> (numChannels) * 4.0)
        return false;

    const auto totalFrames = static_cast<Frames> (inputFrames);
    const auto outputFrames = static_cast<Frames> (resampledLength (inputFrames, fromRate, toRate));
    Downsampler own (numChannels, totalFrames, outputFrames, fromRate, toRate);
    const Frames spans = own.numSpans();
    const Frames blockSpans = std::min (spans, spansPerBlock);
    const Frames blockFrames = std::min (outputFrames, blockSpans * own.framesPerSpan());

    HeldInput input (numChannels, std::min (totalFrames, own.inputFramesForSpans (blockSpans)), totalFrames, read);

    // Two output blocks: the one filtered last is written while the next is filtered, so job
    // threads helping with this file need not wait for the write.
    juce::AudioBuffer<float> outputs[2] = { juce::AudioBuffer<float> (numChannels, static_cast<int> (blockFrames)),
                                            juce::AudioBuffer<float> (numChannels, static_cast<int> (blockFrames)) };
    float* const* written = nullptr;
    int writtenFrames = 0;
    const std::function<bool()> writeLast = [&] { return writtenFrames == 0 || write (written, writtenFrames); };

    for (Frames firstSpan = 0, block = 0; firstSpan < spans; firstSpan += blockSpans, ++block)
    {
        const Frames endSpan = std::min (spans, firstSpan + blockSpans);
        const auto [start, end] = own.inputFramesOf (firstSpan, endSpan);
        if (! input.hold (start, end))
            return false;

        input.lend (own);
        float* const* channels = outputs[block % 2].getArrayOfWritePointers();
        const Frames outputStart = firstSpan * own.framesPerSpan();
        own.setOutput (channels, outputStart);
        if (! filterSpans (own, firstSpan, endSpan, writeLast))
            return false;

        written = channels;
        writtenFrames = static_cast<int> (std::min (outputFrames, endSpan * own.framesPerSpan()) - outputStart);
    }

    return writeLast() && ! stopRequested();
}

bool setResamplerKernel (ResamplerKernel kernel)
{
    if (! processorRuns (kernel))
        return false;
    chosenKernel = kernel;
    return true;
}

int gcd (int a, int b)
{
    // Magnitudes in 64 bits so that INT_MIN has one.
    std::int64_t x = a < 0 ? -static_cast<std::int64_t> (a) : a;
    std::int64_t y = b < 0 ? -static_cast<std::int64_t> (b) : b;

    while (y != 0)
    {
        const std::int64_t r = x % y;
        x = y;
        y = r;
    }

    return static_cast<int> (std::min<std::int64_t> (x, std::numeric_limits<int>::max()));
}

juce::AudioBuffer<float> resampleBuffer (const juce::AudioBuffer<float>& input, int fromRate, int toRate)
{
    if (stopRequested())
        return {};

    if (fromRate == toRate || fromRate <= 0 || toRate <= 0)
        return juce::AudioBuffer<float> (input);

    const int numChannels = input.getNumChannels();
    const Frames inputFrames = input.getNumSamples();
    if (numChannels <= 0 || inputFrames < 1 || inputFrames > maxInputFrames)
        return {};

    const double exactOutputFrames = static_cast<double> (toRate) / static_cast<double> (fromRate) * static_cast<double> (inputFrames);
    if (! std::isfinite (exactOutputFrames) || exactOutputFrames > maxOutputFrames)
        return {};

    if (memoryBudgetBytes() < (2.0 * static_cast<double> (inputFrames) + exactOutputFrames) * static_cast<double> (numChannels) * 4.0)
        return {};

    // Halves away from zero, at least one frame.
    const int outputFrames = std::max (1, static_cast<int> (std::round (exactOutputFrames)));
    juce::AudioBuffer<float> output (numChannels, outputFrames);

    const bool ok = toRate < fromRate ? downsample (input, output, fromRate, toRate)
                                      : upsample (input, output, fromRate, toRate);
    if (! ok)
        return {};

    return output;
}
