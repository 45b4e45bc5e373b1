#pragma once

/** Elementary functions that give the same bits on every platform and compiler.

    The C libraries differ in the last bit of sin, cos, log10 and pow for many arguments (glibc
    and the MinGW-w64 runtime disagree on about 4 % of sines and a quarter of logarithms), and one
    bit is enough to move a filter tap, a normalisation gain or a printed level. Everything that
    decides audio or a logged number goes through these instead. They use only IEEE additions,
    multiplications and divisions in double (classic minimax polynomials after an exact argument
    reduction) and are accurate to about one unit in the last place. */
namespace portableMath
{
[[nodiscard]] double sin (double x) noexcept;
[[nodiscard]] double cos (double x) noexcept;
/** Natural logarithm; -inf for 0, NaN for negative arguments. */
[[nodiscard]] double log (double x) noexcept;
[[nodiscard]] double log10 (double x) noexcept;
/** e^x and 10^x. */
[[nodiscard]] double exp (double x) noexcept;
[[nodiscard]] double exp10 (double x) noexcept;
} // namespace portableMath
