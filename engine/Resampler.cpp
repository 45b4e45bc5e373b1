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

// This file is compiled without floating-point contraction (cmake/Sources.cmake): a multiply and
// an add are never fused into one rounding, whatever instructions the target offers, so every
// kernel and every platform computes each sum the same way.
namespace
{
using Frames = std::int64_t;

constexpr Frames maxInputFrames = 2147483639; // 0x7FFFFFF7: the largest buffer resampleBuffer takes
constexpr double maxOutputFrames = 2147483646.5;
constexpr Frames maxHalfLength = 1073741821;
constexpr Frames maxCachedTaps = 4194304; // 0x400000 doubles
constexpr int outputFramesPerStopCheck = 256;
constexpr Frames tapsPerStopCheck = 4096;
constexpr Frames spansPerPiece = 16;                // the filter's share of work for one job thread at a time
constexpr Frames spansPerBlock = 8 * spansPerPiece; // the spans filtered together when the input comes in pieces

// Tap sets are padded with zero taps to a multiple of this, so the inner product needs no tail.
constexpr Frames tapBlock = 8;

//==============================================================================
// The inner products of the filter. One output frame of one channel is a dot product of a tap set
// with a contiguous stretch of the (double) input window; a group computes several such products
// that share one tap set (the same phase at several output frames, for every channel), so each tap
// is loaded once for several products.
//
// Every product is computed in one order, whatever the kernel: eight lanes, lane l adding
// x[i] * t[i] for the i with i % 8 == l in increasing i (the product rounded, then the sum), and
// the lanes added last as ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)). The kernels differ
// only in how many lanes one instruction carries (two for SSE2, four for AVX2, eight for
// AVX-512, one for plain loops), so all of them give the same bits.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
 #define PLEXA_RESAMPLER_DISPATCH 1
#endif

[[nodiscard]] inline double addLanes (const double* lanes) noexcept
{
    return ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
}

#if defined(__GNUC__)
typedef double Double2 __attribute__ ((vector_size (16)));
typedef double Double4 __attribute__ ((vector_size (32)));
typedef double Double8 __attribute__ ((vector_size (64)));

// K products of n taps (a multiple of 8) with vectors V of W lanes; unaligned loads through
// memcpy, and no function takes or returns a vector, so no AVX-sized value crosses a call.
 #define PLEXA_GROUP_BODY(V, W, K)                                \
  constexpr int perProduct = 8 / (W);                             \
  V acc[K][perProduct] = {};                                      \
  for (size_t i = 0; i < n; i += 8)                               \
  {                                                               \
   V tv[perProduct];                                              \
   _Pragma ("GCC unroll 4") for (int q = 0; q < perProduct; ++q)  \
       std::memcpy (&tv[q], t + i + q * (W), sizeof (V));         \
   _Pragma ("GCC unroll 8") for (int k = 0; k < (K); ++k)         \
   {                                                              \
    _Pragma ("GCC unroll 4") for (int q = 0; q < perProduct; ++q) \
    {                                                             \
     V xv;                                                        \
     std::memcpy (&xv, x[k] + i + q * (W), sizeof (V));           \
     acc[k][q] += xv * tv[q];                                     \
    }                                                             \
   }                                                              \
  }                                                               \
  for (int k = 0; k < (K); ++k)                                   \
  {                                                               \
   double lanes[8];                                               \
   std::memcpy (lanes, acc[k], sizeof (lanes));                   \
   out[k] += addLanes (lanes);                                    \
  }

void group1Portable (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    PLEXA_GROUP_BODY (Double2, 2, 1)
}
void group4Portable (const double* const* x, const double* t, size_t n, double* out) noexcept { PLEXA_GROUP_BODY (Double2, 2, 4) }
void group8Portable (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    group4Portable (x, t, n, out);
    group4Portable (x + 4, t, n, out + 4);
}

// A single-phase filter (the rate divided by a whole number D) is worked across frames instead:
// frame m, tap j reads sample D m + j of the window, which is sample m + j / D of the window's
// stream j % D (every D-th sample), so consecutive frames read consecutive samples and one vector
// carries R x W frames. Its taps are symmetric about the centre tap h, so tap j < h takes the
// sample and its mirror (tap 2h - j) together. Every frame is summed in one order: for j = 0 ...
// h - 1 the pair's sum times the tap, then the centre sample times the centre tap, each product
// and each add rounded on its own, as the plain loop at the end does for the frames left over:
// the same bits whatever W. tap[j] and mirror[j] point at the stream samples of frame 0 for tap j
// and its mirror, tap[h] at the centre's.
 #define PLEXA_SPAN_BODY(V, W, R)                                  \
  size_t m = 0;                                                    \
  for (; m + (W) * (R) <= count; m += (W) * (R))                   \
  {                                                                \
   V acc[R] = {};                                                  \
   for (size_t j = 0; j <= pairs; ++j)                             \
   {                                                               \
    const double* x = tap[j] + first + m;                          \
    const double* y = j < pairs ? mirror[j] + first + m : nullptr; \
    V tv;                                                          \
    for (int l = 0; l < (W); ++l)                                  \
     tv[l] = taps[j];                                              \
    _Pragma ("GCC unroll 8") for (int r = 0; r < (R); ++r)         \
    {                                                              \
     V xv;                                                         \
     std::memcpy (&xv, x + r * (W), sizeof (V));                   \
     if (y != nullptr)                                             \
     {                                                             \
      V yv;                                                        \
      std::memcpy (&yv, y + r * (W), sizeof (V));                  \
      xv += yv;                                                    \
     }                                                             \
     acc[r] += xv * tv;                                            \
    }                                                              \
   }                                                               \
   std::memcpy (out + m, acc, sizeof (acc));                       \
  }                                                                \
  spanTail (tap, mirror, taps, pairs, first + m, count - m, out + m);

void spanTail (const double* const* tap, const double* const* mirror, const double* taps, size_t pairs, size_t first, size_t count,
               double* out) noexcept
{
    for (size_t m = 0; m < count; ++m)
    {
        double sum = 0.0;
        for (size_t j = 0; j < pairs; ++j)
        {
            const double pair = tap[j][first + m] + mirror[j][first + m];
            sum += pair * taps[j];
        }
        sum += tap[pairs][first + m] * taps[pairs];
        out[m] = sum;
    }
}

void spanPortable (const double* const* tap, const double* const* mirror, const double* taps, size_t pairs, size_t first, size_t count,
                   double* out) noexcept
{
    PLEXA_SPAN_BODY (Double2, 2, 8)
}

 #if PLEXA_RESAMPLER_DISPATCH
__attribute__ ((target ("avx2"))) void spanAvx2 (const double* const* tap, const double* const* mirror, const double* taps, size_t pairs,
                                                 size_t first, size_t count, double* out) noexcept
{
    PLEXA_SPAN_BODY (Double4, 4, 8)
    _mm256_zeroupper();
}
__attribute__ ((target ("avx512f"))) void spanAvx512 (const double* const* tap, const double* const* mirror, const double* taps,
                                                      size_t pairs, size_t first, size_t count, double* out) noexcept
{
    PLEXA_SPAN_BODY (Double8, 8, 8)
    _mm256_zeroupper();
}
 #endif
 #undef PLEXA_SPAN_BODY

 #if PLEXA_RESAMPLER_DISPATCH
__attribute__ ((target ("avx2"))) void group1Avx2 (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    PLEXA_GROUP_BODY (Double4, 4, 1)
}
__attribute__ ((target ("avx2"))) void group4Avx2 (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    PLEXA_GROUP_BODY (Double4, 4, 4)
}
__attribute__ ((target ("avx2"))) void group8Avx2 (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    group4Avx2 (x, t, n, out);
    group4Avx2 (x + 4, t, n, out + 4);
    _mm256_zeroupper();
}
__attribute__ ((target ("avx512f"))) void group1Avx512 (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    PLEXA_GROUP_BODY (Double8, 8, 1)
    _mm256_zeroupper(); // the compiler leaves this out for 512-bit code; SSE code after it would stall
}
__attribute__ ((target ("avx512f"))) void group4Avx512 (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    PLEXA_GROUP_BODY (Double8, 8, 4)
    _mm256_zeroupper();
}
__attribute__ ((target ("avx512f"))) void group8Avx512 (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    PLEXA_GROUP_BODY (Double8, 8, 8)
    _mm256_zeroupper();
}
 #endif
 #undef PLEXA_GROUP_BODY
#else
template <int K>
void groupPortable (const double* const* x, const double* t, size_t n, double* out) noexcept
{
    for (int k = 0; k < K; ++k)
    {
        double lanes[8] = {};
        for (size_t i = 0; i < n; i += 8)
            for (int l = 0; l < 8; ++l)
            {
                const double product = x[k][i + static_cast<size_t> (l)] * t[i + static_cast<size_t> (l)];
                lanes[l] += product;
            }
        out[k] += addLanes (lanes);
    }
}

void spanPortable (const double* const* tap, const double* const* mirror, const double* taps, size_t pairs, size_t first, size_t count,
                   double* out) noexcept
{
    for (size_t m = 0; m < count; ++m)
    {
        double sum = 0.0;
        for (size_t j = 0; j < pairs; ++j)
        {
            const double pair = tap[j][first + m] + mirror[j][first + m];
            const double product = pair * taps[j];
            sum += product;
        }
        const double centre = tap[pairs][first + m] * taps[pairs];
        sum += centre;
        out[m] = sum;
    }
}

void group1Portable (const double* const* x, const double* t, size_t n, double* out) noexcept { groupPortable<1> (x, t, n, out); }
void group4Portable (const double* const* x, const double* t, size_t n, double* out) noexcept { groupPortable<4> (x, t, n, out); }
void group8Portable (const double* const* x, const double* t, size_t n, double* out) noexcept { groupPortable<8> (x, t, n, out); }
#endif

/** The inner-product kernels for this processor. Each adds its 1, 4 or 8 products to out. */
struct Kernels
{
    void (*group1) (const double* const*, const double*, size_t, double*) noexcept = group1Portable;
    void (*group4) (const double* const*, const double*, size_t, double*) noexcept = group4Portable;
    void (*group8) (const double* const*, const double*, size_t, double*) noexcept = group8Portable;

    /** count frames of a single-phase filter from frame first on, into out. */
    void (*span) (const double* const*, const double* const*, const double*, size_t, size_t, size_t, double*) noexcept = spanPortable;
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
            return __builtin_cpu_supports ("avx2");
#else
            return false;
#endif
        case ResamplerKernel::avx512:
#if PLEXA_RESAMPLER_DISPATCH
            __builtin_cpu_init();
            return __builtin_cpu_supports ("avx512f") && __builtin_cpu_supports ("avx2");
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
    if (kind == ResamplerKernel::avx2)
    {
        kernels.group1 = group1Avx2;
        kernels.group4 = group4Avx2;
        kernels.group8 = group8Avx2;
        kernels.span = spanAvx2;
    }
    if (kind == ResamplerKernel::avx512)
    {
        kernels.group1 = group1Avx512;
        kernels.group4 = group4Avx512;
        kernels.group8 = group8Avx512;
        kernels.span = spanAvx512;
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

/** dest[i] = src[i * step] for i < n, widened exactly. */
void everyStepToDoubles (const float* __restrict src, Frames step, double* __restrict dest, Frames n) noexcept
{
    Frames i = 0;
#if PLEXA_RESAMPLER_SSE2
    // The common case, a rate halved: four at a time from eight floats, the last of which
    // (src[2 i + 7]) lies before src[2 (n - 1)].
    if (step == 2)
        for (; i + 5 <= n; i += 4)
        {
            const __m128 evens = _mm_shuffle_ps (_mm_loadu_ps (src + 2 * i), _mm_loadu_ps (src + 2 * i + 4), _MM_SHUFFLE (2, 0, 2, 0));
            _mm_storeu_pd (dest + i, _mm_cvtps_pd (evens));
            _mm_storeu_pd (dest + i + 2, _mm_cvtps_pd (_mm_movehl_ps (evens, evens)));
        }
#endif
    for (; i < n; ++i)
        dest[i] = static_cast<double> (src[i * step]);
}

/** dest[k] = src[k] for k < n, rounded to nearest as a plain conversion does. */
void doublesToFloats (const double* __restrict src, float* __restrict dest, Frames n) noexcept
{
    Frames k = 0;
#if PLEXA_RESAMPLER_SSE2
    for (; k + 4 <= n; k += 4)
    {
        const __m128 low = _mm_cvtpd_ps (_mm_loadu_pd (src + k));
        const __m128 high = _mm_cvtpd_ps (_mm_loadu_pd (src + k + 2));
        _mm_storeu_ps (dest + k, _mm_movelh_ps (low, high));
    }
#endif
    for (; k < n; ++k)
        dest[k] = static_cast<float> (src[k]);
}

//==============================================================================
// The filter: a Kaiser-windowed sinc, one tap set per phase (the fractional position of an
// output frame between two input samples), each computed exactly for its phase and normalised
// to a sum of 1, so a constant input stays constant up to the first and the last frame.
//
// Lowering the rate: flat up to 20 kHz (or 5/12 of the output rate where that is higher, and
// 0.4536 of it where the output holds less than 44.1 kHz), at least 125 dB down from the output's
// Nyquist frequency on, cut-off half way between.
// Raising the rate: flat up to 0.4536 of the input rate (20 kHz from 44.1 kHz), cut-off at the
// input's Nyquist frequency, at least 110 dB down from 0.5464 of the input rate on (where the
// image of the passband's edge lands). Frames that fall on an input sample take it unchanged.
constexpr double pi = 3.14159265358979323846;
constexpr double downAttenuationDb = 125.0;
constexpr double upAttenuationDb = 110.0;
constexpr double passFraction = 0.4536; // of the lower rate: 20 kHz at 44.1 kHz
constexpr double audioBandHz = 20000.0;

struct FilterDesign
{
    Frames halfLength = 0;     // in input samples
    double cutoff = 0.0;       // cycles per input sample
    double beta = 0.0;         // the Kaiser window's shape
    bool keepsSamples = false; // raising the rate: a frame on an input sample is that sample
};

/** The design for fromRate to toRate (different, positive), or nothing when the filter would be
    too long to build. */
[[nodiscard]] std::optional<FilterDesign> designFor (int fromRate, int toRate)
{
    const double from = fromRate;
    double transition = 0.0, attenuation = 0.0;
    FilterDesign design;

    if (toRate < fromRate)
    {
        const double to = toRate;
        const double pass = std::max (to * 5.0 / 12.0, std::min (audioBandHz, to * passFraction));
        const double stop = 0.5 * to;
        transition = (stop - pass) / from;
        design.cutoff = 0.5 * (pass + stop) / from;
        attenuation = downAttenuationDb;
    }
    else
    {
        transition = 1.0 - 2.0 * passFraction;
        design.cutoff = 0.5;
        design.keepsSamples = true;
        attenuation = upAttenuationDb;
    }

    // Kaiser's estimates of the length and the shape for this attenuation and transition band.
    const double taps = (attenuation - 7.95) / (2.285 * 2.0 * pi * transition) + 1.0;
    const double half = std::ceil (0.5 * taps);
    if (! (half >= 1.0 && half <= static_cast<double> (maxHalfLength)))
        return std::nullopt;

    design.halfLength = static_cast<Frames> (half);
    design.beta = 0.1102 * (attenuation - 8.7);
    return design;
}

/** The modified Bessel function of the first kind, order 0, by its power series. */
[[nodiscard]] double besselI0 (double x) noexcept
{
    const double quarterSquare = 0.25 * x * x;
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 500; ++k)
    {
        term *= quarterSquare / (static_cast<double> (k) * static_cast<double> (k));
        sum += term;
        if (term < sum * 1.0e-17)
            break;
    }
    return sum;
}

/** The tap set of one phase: the windowed sinc centred on the exact position base + v / toRate,
    normalised to a sum of 1 (unity gain at DC). Taps beyond numTaps up to paddedTaps are 0.
    false on a stop request or a degenerate sum. */
[[nodiscard]] bool computeTaps (double* taps, Frames numTaps, Frames paddedTaps, const FilterDesign& design, Frames v, int toRate)
{
    const Frames halfLength = design.halfLength;
    const double h = static_cast<double> (halfLength);
    const double offset = static_cast<double> (v) / static_cast<double> (toRate);
    const double windowScale = 1.0 / besselI0 (design.beta);
    double sum = 0.0;

    for (Frames j = 0; j < numTaps; ++j)
    {
        if (j % tapsPerStopCheck == tapsPerStopCheck - 1 && stopRequested())
            return false;

        const double e = static_cast<double> (j - halfLength) - offset;
        double tap = 0.0;

        if (design.keepsSamples && v == 0)
            tap = j == halfLength ? 1.0 : 0.0;
        else if (std::abs (e) <= h)
        {
            const double x = e / h;
            const double window = besselI0 (design.beta * std::sqrt (std::max (0.0, 1.0 - x * x))) * windowScale;
            const double sinc = std::abs (e) > 0.0 ? portableMath::sin (2.0 * pi * design.cutoff * e) / (pi * e) : 2.0 * design.cutoff;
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

/** One output frame of every channel with the given tap set. Asks for a stop every
    tapsPerStopCheck taps. */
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
            const double* from = x + start;
            kernels.group1 (&from, taps + start, static_cast<size_t> (std::min (tapsPerStopCheck, paddedTaps - start)), &sum);
        }

        output[channel][u] = static_cast<float> (sum);
    }

    return true;
}

/** The polyphase filter that changes the rate in either direction, one member per step: the plan
    of taps and spans (the constructor), the tap set of a phase, the input window of a span, and the
    frames of a span, frame by frame without the tap cache or a group of four frames of one phase
    at a time with it.

    Output frame u sits at input position u * fromRate / toRate: base = floor of that, phase from
    the remainder. Frames u and u + numPhases share a phase, so with the cache a span holds whole
    runs of numPhases frames and is worked phase by phase, four frames of one phase together;
    without the cache every frame recomputes its taps anyway and the span is 256 frames in order.
    Either way a stop is asked for every 256 frames filtered. Reads before the input's start take
    its first sample, after its end its last. */
class RateFilter
{
public:
    /** A filter of channels channels from inputFrameCount frames at sourceRate to
        destinationFrames frames at targetRate, with the design designFor gives for them. Its
        input and output are set with setInput and setOutput before it runs. */
    RateFilter (int channels, Frames inputFrameCount, Frames destinationFrames, int sourceRate, int targetRate, const FilterDesign& filterDesign)
        : fromRate (sourceRate), toRate (targetRate),
          numChannels (channels), inputFrames (inputFrameCount), outputFrames (destinationFrames),
          design (filterDesign), halfLength (design.halfLength), divisor (gcd (sourceRate, targetRate)),
          numTaps (2 * halfLength + 2), paddedTaps ((numTaps + tapBlock - 1) / tapBlock * tapBlock),
          numPhases (targetRate / divisor),
          cached (numPhases * paddedTaps <= maxCachedTaps),
          span (cached ? numPhases * groupSize * std::max<Frames> (1, (cachedSpanTarget + numPhases * groupSize - 1) / (numPhases * groupSize))
                       : outputFramesPerStopCheck),
          framesPerPhaseInSpan (cached ? span / numPhases : 0),
          windowStride ((span - 1) * fromRate / toRate + 2 + paddedTaps),
          kernels (chooseKernels())
    {
        window.resize (static_cast<size_t> (windowStride * numChannels));
        firstSamples.assign (static_cast<size_t> (numChannels), 0.0f);
        lastSamples.assign (static_cast<size_t> (numChannels), 0.0f);
    }

    /** A helper working on the lead's spans: the same filter, input and output, and the lead's
        tap cache, which completeTaps must have filled, in place of one of its own. */
    explicit RateFilter (const RateFilter* lead)
        : RateFilter (lead->numChannels, lead->inputFrames, lead->outputFrames, lead->fromRate, lead->toRate, lead->design)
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
    [[nodiscard]] Frames inputFramesForSpans (Frames spans) const { return (spans * span - 1) * fromRate / toRate + 2 + paddedTaps; }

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
        gives the same frames whichever RateFilter of the same buffers filters it. */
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

            // A single phase reads the input straight into its streams; the others read the window.
            const auto singlePhase = numPhases == 1 && cached;
            if (! singlePhase)
                fillWindow (windowLength);

            if (! (singlePhase ? filterSinglePhaseSpan (windowLength) : cached ? filterCachedSpan()
                                                                               : filterUncachedSpan()))
                return false;
        }

        return ! stopRequested();
    }

private:
    static constexpr Frames groupSize = 4;
    static constexpr Frames cachedSpanTarget = 2048; // frames; several groups per phase keep its taps in L1

    /** The tap set of output frame u: computed into the one set without the cache, else the
        phase's set of the cache, computed the first time. */
    [[nodiscard]] bool phaseTaps (Frames u, const double*& taps)
    {
        const Frames v = (u * fromRate) % toRate;

        if (! cached)
        {
            tapStore.resize (static_cast<size_t> (paddedTaps));
            taps = tapStore.data();
            return computeTaps (tapStore.data(), numTaps, paddedTaps, design, v, toRate);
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
            if (! computeTaps (set, numTaps, paddedTaps, design, phase * divisor, toRate))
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

    /** A single phase: the window split into its streams, the frames worked across with the
        symmetric taps folded (see PLEXA_SPAN_BODY), 256 at a time between stop checks. */
    [[nodiscard]] bool filterSinglePhaseSpan (Frames windowLength)
    {
        const double* taps = nullptr;
        if (! phaseTaps (spanStart, taps))
            return false;

        const Frames step = fromRate / toRate; // numPhases == 1: a whole number
        const Frames streamLength = (windowLength + step - 1) / step;
        const Frames count = spanEnd - spanStart;
        const Frames copyLength = (streamLength + shiftedCopies - 1) / shiftedCopies * shiftedCopies;
        shifted.resize (static_cast<size_t> (step * shiftedCopies * copyLength + shiftedCopies));
        const auto misalignment = static_cast<Frames> ((reinterpret_cast<std::uintptr_t> (shifted.data()) / sizeof (double)) % shiftedCopies);
        double* const copiesBase = shifted.data() + (shiftedCopies - misalignment) % shiftedCopies;
        tapStarts.resize (static_cast<size_t> (halfLength + 1));
        mirrorStarts.resize (static_cast<size_t> (halfLength));
        spanSums.resize (static_cast<size_t> (count));

        for (int channel = 0; channel < numChannels; ++channel)
        {
            // Stream r holds window samples r, r + step, ...: read straight from the input, the
            // first and last samples repeated before and after it, as fillWindow does.
            //
            // Every read of a stream starts on a cache line, so no vector load is split across
            // two: the stream is held eight times, copy k from its sample k on, and a read from
            // sample a starts at sample a - a % 8 of copy a % 8 (the same values, so the same bits).
            const auto first = static_cast<double> (firstSamples[static_cast<size_t> (channel)]);
            const auto last = static_cast<double> (lastSamples[static_cast<size_t> (channel)]);
            const float* in = inputChannels[channel];
            for (Frames r = 0; r < step; ++r)
            {
                double* stream = copiesBase + r * shiftedCopies * copyLength; // copy 0
                const Frames length = (windowLength - r + step - 1) / step;
                // Sample i is input frame windowStart + i * step + r.
                const Frames inStart = std::clamp<Frames> ((-(windowStart + r) + step - 1) / step, 0, length);
                const Frames inEnd = std::clamp<Frames> ((inputFrames - windowStart - r + step - 1) / step, inStart, length);
                std::fill (stream, stream + inStart, first);
                everyStepToDoubles (in + (windowStart + r + inStart * step - inputBase), step, stream + inStart, inEnd - inStart);
                std::fill (stream + inEnd, stream + copyLength, last);
                for (Frames k = 1; k < shiftedCopies; ++k)
                {
                    double* copy = stream + k * copyLength;
                    std::copy (stream + k, stream + copyLength, copy);
                    std::fill (copy + copyLength - k, copy + copyLength, last);
                }
            }
            const auto startOf = [&] (Frames j) {
                const Frames a = j / step;
                return copiesBase + ((j % step) * shiftedCopies + a % shiftedCopies) * copyLength + (a - a % shiftedCopies);
            };
            for (Frames j = 0; j <= halfLength; ++j)
                tapStarts[static_cast<size_t> (j)] = startOf (j);
            for (Frames j = 0; j < halfLength; ++j)
                mirrorStarts[static_cast<size_t> (j)] = startOf (2 * halfLength - j);

            for (Frames m = 0; m < count; m += outputFramesPerStopCheck)
            {
                if (stopRequested())
                    return false;
                const auto n = std::min<Frames> (outputFramesPerStopCheck, count - m);
                kernels.span (tapStarts.data(), mirrorStarts.data(), taps, static_cast<size_t> (halfLength), static_cast<size_t> (m),
                              static_cast<size_t> (n),
                              spanSums.data() + m);
            }

            doublesToFloats (spanSums.data(), output[channel] + (spanStart - outputBase), count);
        }

        return true;
    }

    /** The span phase by phase, four frames of a phase at a time. */
    [[nodiscard]] bool filterCachedSpan()
    {
        for (Frames residue = 0; residue < numPhases && spanStart + residue < spanEnd; ++residue)
        {
            const double* taps = nullptr;
            if (! phaseTaps (spanStart + residue, taps))
                return false;

            for (Frames m = 0; m < framesPerPhaseInSpan; m += groupSize)
            {
                const Frames first = spanStart + residue + m * numPhases;
                if (first >= spanEnd)
                    break;
                if (! runGroup (first, taps))
                    return false;
            }
        }

        return true;
    }

    /** One group: four frames of one phase, from first on, numPhases apart. */
    [[nodiscard]] bool runGroup (Frames first, const double* taps)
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
            const double* x[8] = {};
            for (int c = 0; c < together; ++c)
                for (Frames k = 0; k < groupSize; ++k)
                    x[c * groupSize + k] = window.data() + (channel + c) * windowStride + offsets[k];

            double sums[8] = {};
            (together == 2 ? kernels.group8 : kernels.group4) (x, taps, static_cast<size_t> (paddedTaps), sums);

            for (int c = 0; c < together; ++c)
                for (Frames k = 0; k < groupSize; ++k)
                    output[channel + c][first + k * numPhases - outputBase] = static_cast<float> (sums[c * groupSize + k]);
        }

        return keepGoing (groupSize);
    }

    const int fromRate, toRate;
    const int numChannels;
    const Frames inputFrames, outputFrames;

    const FilterDesign design;
    const Frames halfLength;
    const int divisor;
    const Frames numTaps, paddedTaps, numPhases;
    const bool cached;
    const Frames span, framesPerPhaseInSpan;
    const Frames windowStride;
    const Kernels kernels;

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
    static constexpr Frames shiftedCopies = 8; // doubles in a 64-byte cache line
    std::vector<double> shifted, spanSums;     // the single-phase form's
    std::vector<const double*> tapStarts, mirrorStarts;
    Frames sinceStopCheck = 0;

    // The span being filtered.
    Frames spanStart = 0, spanEnd = 0, windowStart = 0;

    JUCE_DECLARE_NON_COPYABLE (RateFilter)
};

/** Filters spans firstSpan up to endSpan with own's input and output. Idle job threads may take
    pieces too, each with a helper RateFilter of its own windows that shares own's tap cache;
    every span gives the same frames whoever filters it. first, when given, runs on the calling
    thread before it takes a piece, while the helpers already filter; its false is a failure. */
[[nodiscard]] bool filterSpans (RateFilter& own, Frames firstSpan, Frames endSpan, const std::function<bool()>& first = {})
{
    const Frames pieces = (endSpan - firstSpan + spansPerPiece - 1) / spansPerPiece;
    if (pieces < 2)
        return (first == nullptr || first()) && own.run (firstSpan, endSpan);

    // Every span reads every phase's taps, so the cache is filled once here, not once per helper.
    if (! own.completeTaps())
        return false;

    const auto caller = std::this_thread::get_id();
    return JobThreads::shareWork (static_cast<int> (pieces), [&] (const JobThreads::NextPiece& nextPiece) {
        std::optional<RateFilter> helper;
        RateFilter* filter = std::this_thread::get_id() == caller ? &own : nullptr;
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
void setEndsFrom (RateFilter& filter, const float* const* channels, int numChannels, Frames frames)
{
    std::vector<float> first (static_cast<size_t> (numChannels)), last (static_cast<size_t> (numChannels));
    for (int c = 0; c < numChannels; ++c)
    {
        first[static_cast<size_t> (c)] = channels[c][0];
        last[static_cast<size_t> (c)] = channels[c][frames - 1];
    }
    filter.setEnds (first.data(), last.data());
}

[[nodiscard]] bool filterWhole (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output, int fromRate, int toRate)
{
    const auto design = designFor (fromRate, toRate);
    if (! design.has_value())
        return false;

    // Taken here, on the calling thread, so that the buffer is never touched by two threads.
    float* const* const channels = output.getArrayOfWritePointers();
    RateFilter own (input.getNumChannels(), input.getNumSamples(), output.getNumSamples(), fromRate, toRate, *design);
    own.setInput (input.getArrayOfReadPointers(), 0, input.getNumSamples());
    own.setOutput (channels, 0);
    setEndsFrom (own, input.getArrayOfReadPointers(), input.getNumChannels(), input.getNumSamples());
    return filterSpans (own, 0, own.numSpans());
}
} // namespace

juce::int64 resampledLength (juce::int64 inputFrames, int fromRate, int toRate)
{
    const double exact = static_cast<double> (toRate) / static_cast<double> (fromRate) * static_cast<double> (inputFrames);
    return std::max<juce::int64> (1, static_cast<juce::int64> (std::round (exact)));
}

bool resamplesInPieces (int fromRate, int toRate)
{
    return toRate > 0 && fromRate > 0 && toRate != fromRate && designFor (fromRate, toRate).has_value();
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

    void lend (RateFilter& filter) const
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
    if (stopRequested() || ! resamplesInPieces (fromRate, toRate) || numChannels <= 0 || inputFrames < 1)
        return false;

    const auto totalFrames = static_cast<Frames> (inputFrames);
    const auto outputFrames = static_cast<Frames> (resampledLength (inputFrames, fromRate, toRate));
    RateFilter own (numChannels, totalFrames, outputFrames, fromRate, toRate, *designFor (fromRate, toRate));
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

    if (! filterWhole (input, output, fromRate, toRate))
        return {};

    return output;
}
