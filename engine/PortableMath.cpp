#include "engine/PortableMath.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

// The polynomials and reduction constants are the classic freely distributable ones (minimax fits
// on the reduced ranges); the code evaluates them in a fixed order with no fused operations, so
// the result depends only on IEEE double arithmetic.

namespace
{
std::uint64_t bitsOf (double x) noexcept
{
    std::uint64_t b;
    std::memcpy (&b, &x, sizeof b);
    return b;
}

double fromBits (std::uint64_t b) noexcept
{
    double x;
    std::memcpy (&x, &b, sizeof x);
    return x;
}

/** Round to the nearest integer (ties to even) for |x| < 2^51, without the C library. */
double roundNearest (double x) noexcept
{
    constexpr double shifter = 6755399441055744.0; // 1.5 * 2^52
    volatile double t = x + shifter;               // volatile: the add and subtract must both round
    return t - shifter;
}

/** 2^k for -1022 <= k <= 1023. */
double twoToThe (int k) noexcept
{
    return fromBits (static_cast<std::uint64_t> (k + 1023) << 52);
}

/** y * 2^k, exact unless the result is subnormal. */
double scale (double y, int k) noexcept
{
    if (k > 1023)
    {
        y *= twoToThe (1023);
        k -= 1023;
        if (k > 1023)
            k = 1023;
    }
    else if (k < -1022)
    {
        y *= twoToThe (-1022 + 53);
        k += 1022 - 53;
        if (k < -1022)
            k = -1022;
    }
    return y * twoToThe (k);
}

// sin and cos on [-pi/4, pi/4]; x + y is the argument, y the tail of the reduction.
double kernelSin (double x, double y) noexcept
{
    constexpr double S1 = -1.66666666666666324348e-01, S2 = 8.33333333332248946124e-03,
                     S3 = -1.98412698298579493134e-04, S4 = 2.75573137070700676789e-06,
                     S5 = -2.50507602534068634195e-08, S6 = 1.58969099521155010221e-10;
    const double z = x * x;
    const double w = z * z;
    const double r = S2 + z * (S3 + z * S4) + z * w * (S5 + z * S6);
    const double v = z * x;
    return x - ((z * (0.5 * y - v * r) - y) - v * S1);
}

double kernelCos (double x, double y) noexcept
{
    constexpr double C1 = 4.16666666666666019037e-02, C2 = -1.38888888888741095749e-03,
                     C3 = 2.48015872894767294178e-05, C4 = -2.75573143513906633035e-07,
                     C5 = 2.08757232129817482790e-09, C6 = -1.13596475577881948265e-11;
    const double z = x * x;
    const double w = z * z;
    const double r = z * (C1 + z * (C2 + z * C3)) + w * w * (C4 + z * (C5 + z * C6));
    const double hz = 0.5 * z;
    const double one = 1.0 - hz;
    return one + (((1.0 - one) - hz) + (z * r - x * y));
}

/** x = n * pi/2 + (y0 + y1) with |y0 + y1| <= ~pi/4; returns n mod 4. Exact reduction for
    |x| < 2^20 * pi/2; beyond that the argument is first reduced modulo 2 pi (an exact operation on
    the double nearest 2 pi, so still the same on every platform, if less accurate). */
int reduce (double x, double& y0, double& y1) noexcept
{
    constexpr double twoPi = 6.28318530717958647693;
    constexpr double invPio2 = 6.36619772367581382433e-01;
    constexpr double pio2_1 = 1.57079632673412561417e+00;
    constexpr double pio2_2 = 6.07710050630396597660e-11, pio2_2t = 2.02226624879595063154e-21;
    constexpr double pio2_3 = 2.02226624871116645580e-21, pio2_3t = 8.47842766036889956997e-32;

    if (std::abs (x) > 1.6e6)
        x = std::fmod (x, twoPi);

    const double fn = roundNearest (x * invPio2);
    const auto n = static_cast<int> (fn);

    // Three rounds of Cody and Waite: each part of pi/2 has 33 significant bits, so fn * part is exact.
    double r = x - fn * pio2_1;
    double t = r;
    double w = fn * pio2_2;
    r = t - w;
    w = fn * pio2_2t - ((t - r) - w);
    t = r;
    w = fn * pio2_3;
    r = t - w;
    w = fn * pio2_3t - ((t - r) - w);

    y0 = r - w;
    y1 = (r - y0) - w;
    return n & 3;
}
} // namespace

namespace portableMath
{
double sin (double x) noexcept
{
    if (! std::isfinite (x))
        return std::numeric_limits<double>::quiet_NaN();
    if (std::abs (x) < 0x1p-26)
        return x;
    double y0, y1;
    switch (reduce (x, y0, y1))
    {
        case 0: return kernelSin (y0, y1);
        case 1: return kernelCos (y0, y1);
        case 2: return -kernelSin (y0, y1);
        default: return -kernelCos (y0, y1);
    }
}

double cos (double x) noexcept
{
    if (! std::isfinite (x))
        return std::numeric_limits<double>::quiet_NaN();
    if (std::abs (x) < 0x1p-27)
        return 1.0;
    double y0, y1;
    switch (reduce (x, y0, y1))
    {
        case 0: return kernelCos (y0, y1);
        case 1: return -kernelSin (y0, y1);
        case 2: return -kernelCos (y0, y1);
        default: return kernelSin (y0, y1);
    }
}

namespace
{
/** Splits x > 0 (finite) into 2^k * (1 + f) with sqrt(2)/2 <= 1 + f < sqrt(2); returns the
    logarithm's parts: f, s = f / (2 + f), hfsq = f^2 / 2 and the polynomial R. */
struct LogParts
{
    int k = 0;
    double f = 0.0, s = 0.0, hfsq = 0.0, R = 0.0;
};

LogParts logParts (double x) noexcept
{
    constexpr double Lg1 = 6.666666666666735130e-01, Lg2 = 3.999999999940941908e-01,
                     Lg3 = 2.857142874366239149e-01, Lg4 = 2.222219843214978396e-01,
                     Lg5 = 1.818357216161805012e-01, Lg6 = 1.531383769920937332e-01,
                     Lg7 = 1.479819860511658591e-01;
    LogParts p;
    if (x < 0x1p-1022)
    {
        x *= 0x1p54;
        p.k = -54;
    }
    auto hx = static_cast<std::uint32_t> (bitsOf (x) >> 32);
    p.k += static_cast<int> (hx >> 20) - 1023;
    hx &= 0x000fffff;
    const std::uint32_t i = (hx + 0x95f64) & 0x100000;
    const auto low = bitsOf (x) & 0xffffffffu;
    x = fromBits ((static_cast<std::uint64_t> (hx | (i ^ 0x3ff00000)) << 32) | low);
    p.k += static_cast<int> (i >> 20);
    p.f = x - 1.0;
    p.hfsq = 0.5 * p.f * p.f;
    p.s = p.f / (2.0 + p.f);
    const double z = p.s * p.s;
    const double w = z * z;
    const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    p.R = t2 + t1;
    return p;
}

/** NaN, infinities, zero and negative arguments; false when x is an ordinary positive number. */
[[nodiscard]] bool logSpecial (double x, double& result) noexcept
{
    if (std::isnan (x) || x < 0.0)
        result = std::numeric_limits<double>::quiet_NaN();
    else if (! (x > 0.0)) // zero of either sign: x is neither NaN nor negative here
        result = -std::numeric_limits<double>::infinity();
    else if (std::isinf (x))
        result = x;
    else
        return false;
    return true;
}
} // namespace

double log (double x) noexcept
{
    constexpr double ln2Hi = 6.93147180369123816490e-01, ln2Lo = 1.90821492927058770002e-10;
    double special;
    if (logSpecial (x, special))
        return special;
    const auto p = logParts (x);
    const double dk = p.k;
    return p.s * (p.hfsq + p.R) + dk * ln2Lo - p.hfsq + p.f + dk * ln2Hi;
}

double log10 (double x) noexcept
{
    constexpr double ivln10Hi = 4.34294481878168880939e-01, ivln10Lo = 2.50829467116452752298e-11;
    constexpr double log10_2Hi = 3.01029995663611771306e-01, log10_2Lo = 3.69423907715893078616e-13;
    double special;
    if (logSpecial (x, special))
        return special;
    const auto p = logParts (x);

    // f - hfsq split into a head with 20 significant bits and the rest, so head * ivln10Hi is exact.
    double hi = p.f - p.hfsq;
    hi = fromBits (bitsOf (hi) & 0xffffffff00000000ull);
    const double lo = p.f - hi - p.hfsq + p.s * (p.hfsq + p.R);

    double valHi = hi * ivln10Hi;
    const double y = p.k;
    const double y2 = y * log10_2Hi;
    double valLo = y * log10_2Lo + (lo + hi) * ivln10Lo + lo * ivln10Hi;
    const double w = y2 + valHi;
    valLo += (y2 - w) + valHi;
    valHi = w;
    return valLo + valHi;
}

namespace
{
/** e^(x + tail) for a finite x inside the range where the result is finite and not zero, and a
    tail much smaller than x's last place. */
double expCore (double x, double tail) noexcept
{
    constexpr double P1 = 1.66666666666666019037e-01, P2 = -2.77777777770155933842e-03,
                     P3 = 6.61375632143793436117e-05, P4 = -1.65339022054652515390e-06,
                     P5 = 4.13813679705723846039e-08;
    constexpr double ln2Hi = 6.93147180369123816490e-01, ln2Lo = 1.90821492927058770002e-10;
    constexpr double invLn2 = 1.44269504088896338700e+00;

    const double kd = roundNearest (x * invLn2);
    const auto k = static_cast<int> (kd);
    const double hi = x - kd * ln2Hi; // exact: ln2Hi has 32 significant bits
    const double lo = kd * ln2Lo - tail;
    const double r = hi - lo;
    const double rr = r * r;
    const double c = r - rr * (P1 + rr * (P2 + rr * (P3 + rr * (P4 + rr * P5))));
    const double y = 1.0 - ((lo - (r * c) / (2.0 - c)) - hi);
    return k == 0 ? y : scale (y, k);
}
} // namespace

double exp (double x) noexcept
{
    if (std::isnan (x))
        return x;
    if (x > 709.782712893383973096)
        return std::numeric_limits<double>::infinity();
    if (x < -745.13321910194110842)
        return 0.0;
    if (std::abs (x) < 0x1p-28)
        return 1.0 + x;
    return expCore (x, 0.0);
}

double exp10 (double x) noexcept
{
    // ln 10 as a head of 26 significant bits and a tail, and x split the same way, so that the
    // head of x * ln 10 is exact and the rest goes in as the tail.
    constexpr double ln10Hi = 2.3025850653648376, ln10Lo = 2.7629208037533617e-08;
    if (std::isnan (x))
        return x;
    if (x > 308.3)
        return std::numeric_limits<double>::infinity();
    if (x < -323.6)
        return 0.0;
    if (std::abs (x) < 0x1p-30)
        return 1.0 + x * (ln10Hi + ln10Lo);
    const double xHi = fromBits (bitsOf (x) & 0xfffffffff8000000ull);
    const double xLo = x - xHi;
    const double head = xHi * ln10Hi;
    const double tail = xLo * ln10Hi + x * ln10Lo;
    const double t = head + tail;
    return expCore (t, (head - t) + tail);
}
} // namespace portableMath
