/*
 * Checks the portableMath functions in four ways: against recorded bits, against the C library,
 * through identities between the functions, and at exact values and edges. The recorded tables
 * demand bit-for-bit equality, while the comparison with the C library measures the distance in
 * units in the last place through ulpsApart. The tests share no changing state and can run in any
 * order.
 */
#include "engine/PortableMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
// In sinCos, first is the sine of x and second its cosine. The hexadecimal literals hold the bits
// exactly, which a shortened decimal could not.
struct Pair
{
    double x, first, second;
};

// Bits these functions give, recorded once: every build, on every platform, must give the same,
// or the same folder would be processed into different audio.
const Pair sinCos[] = {
    { 0x1p-1, 0x1.eaee8744b05fp-2, 0x1.c1528065b7d5p-1 },
    { 0x1p+0, 0x1.aed548f090ceep-1, 0x1.14a280fb5068cp-1 },
    { 0x1.8p+1, 0x1.210386db6d55bp-3, -0x1.fae04be85e5d2p-1 },
    { -0x1.4p+1, -0x1.326af0dcfcabp-1, -0x1.9a2f7ef858b7dp-1 },
    { 0x1.91p+6, -0x1.1bf00980dc35dp-2, 0x1.ebec72ba6b0ecp-1 },
    { 0x1.34a456d5cfaadp+10, 0x1.3fa00084ee3ddp-4, -0x1.fe7053dc31387p-1 },
    { 0x1.0624dd2f1a9fcp-10, 0x1.0624da5218a62p-10, 0x1.ffffef390876cp-1 },
};

// x, log10 (x), exp10 (-x / 20)
const Pair logExp[] = {
    { 0x1p-1, -0x1.34413509f79ffp-2, 0x1.e35bf27a298b9p-1 },
    { 0x1p+1, 0x1.34413509f79ffp-2, 0x1.96b230bcdc434p-1 },
    { 0x1.4f8b588e368f1p-17, -0x1.4p+2, 0x1.ffffd95e7a5fbp-1 },
    { 0x1.c83126e978d5p-1, -0x1.9a9a12bec928cp-5, 0x1.ce153d624b68fp-1 },
    { 0x1.8p+1, 0x1.e8927964fd5fdp-2, 0x1.6a77deae8ab8ap-1 },
};

double ulpsApart (double a, double b)
{
    // The unit is the gap from |b| up to the next double, so b is the reference and must be
    // finite. For b = 1.0 the gap is 2^-52, and a = 1.0 + 2^-51 gives 2.
    const double ulp = std::nextafter (std::abs (b), std::numeric_limits<double>::infinity()) - std::abs (b);
    return std::abs (a - b) / ulp;
}
} // namespace

TEST (PortableMath, GivesTheRecordedBitsOnEveryPlatform)
{
    for (const auto& p : sinCos)
    {
        EXPECT_EQ (portableMath::sin (p.x), p.first) << std::hexfloat << "sin " << p.x;
        EXPECT_EQ (portableMath::cos (p.x), p.second) << std::hexfloat << "cos " << p.x;
    }
    for (const auto& p : logExp)
    {
        EXPECT_EQ (portableMath::log10 (p.x), p.first) << std::hexfloat << "log10 " << p.x;
        EXPECT_EQ (portableMath::exp10 (-p.x / 20.0), p.second) << std::hexfloat << "exp10 " << -p.x / 20.0;
    }
}

TEST (PortableMath, AgreesWithTheCLibraryToAFewUnitsInTheLastPlace)
{
#if defined(_WIN32)
    GTEST_SKIP() << "this platform's C library is itself off by hundreds of units in the last place";
#endif
    // The C library itself is off by a unit or two on some platforms, hence the margin.
    double worst = 0.0;
    for (int i = 1; i <= 20000; ++i)
    {
        const double x = i * 0.0731 - 700.0;
        worst = std::max (worst, ulpsApart (portableMath::sin (x), std::sin (x)));
        worst = std::max (worst, ulpsApart (portableMath::cos (x), std::cos (x)));
        // y runs from 0.00137 to 27.4, so both signs of the logarithm are met.
        const double y = i * 1.37e-3;
        worst = std::max (worst, ulpsApart (portableMath::log (y), std::log (y)));
        // Near 1 the logarithm nears zero and its unit shrinks, so a tiny absolute error counts as
        // many units. Of these samples this drops just i = 730, where y = 1.0001.
        if (std::abs (y - 1.0) > 1e-3)
            worst = std::max (worst, ulpsApart (portableMath::log10 (y), std::log10 (y)));
        const double z = i * 1e-3 - 10.0;
        worst = std::max (worst, ulpsApart (portableMath::exp (z), std::exp (z)));
        worst = std::max (worst, ulpsApart (portableMath::exp10 (z), std::pow (10.0, z)));
    }
    EXPECT_LE (worst, 4.0);
}

TEST (PortableMath, IdentitiesHoldEverywhere)
{
    for (int i = 1; i <= 5000; ++i)
    {
        const double x = i * 0.377 - 900.0;
        const double s = portableMath::sin (x), c = portableMath::cos (x);
        EXPECT_NEAR (s * s + c * c, 1.0, 4e-16) << x;
        const double y = i * 0.0041 - 10.0;
        EXPECT_NEAR (portableMath::log10 (portableMath::exp10 (y)), y, 4e-15) << y;
        EXPECT_NEAR (portableMath::log (portableMath::exp (y)), y, 4e-15) << y;
    }
}

TEST (PortableMath, ExactCasesAndEdges)
{
    EXPECT_EQ (portableMath::sin (0.0), 0.0);
    EXPECT_EQ (portableMath::cos (0.0), 1.0);
    EXPECT_EQ (portableMath::log10 (1.0), 0.0);
    EXPECT_EQ (portableMath::log10 (1000.0), 3.0);
    EXPECT_EQ (portableMath::exp10 (0.0), 1.0);
    EXPECT_EQ (portableMath::exp10 (2.0), 100.0);
    EXPECT_EQ (portableMath::log10 (0.0), -std::numeric_limits<double>::infinity());
    // NaN compares unequal even to itself, so EXPECT_EQ could not check this.
    EXPECT_TRUE (std::isnan (portableMath::log10 (-1.0)));
    EXPECT_TRUE (std::isnan (portableMath::sin (std::numeric_limits<double>::infinity())));
    EXPECT_EQ (portableMath::exp10 (400.0), std::numeric_limits<double>::infinity());
    EXPECT_EQ (portableMath::exp10 (-400.0), 0.0);
    // 2^-1060 lies below the smallest normal double, 2^-1022, so this covers subnormal input; the
    // expected value is about -319.09.
    EXPECT_NEAR (portableMath::log10 (0x1p-1060), -1060 * 0.30102999566398119521, 1e-12);
    EXPECT_NEAR (portableMath::sin (1e7), std::sin (1e7), 1e-9); // beyond the exact reduction
}
