/*
 * Fits a tone by solving the two normal equations of a sine-plus-cosine model and measures plain
 * RMS; both need a non-empty range.
 */
#include "common/ToneFit.h"

#include <cmath>

namespace plexatest
{
namespace
{
constexpr double pi = 3.14159265358979323846;
}

ToneFit fitTone (const float* y, int start, int end, double cyclesPerSample)
{
    double ss = 0.0, cc = 0.0, sc = 0.0, ys = 0.0, yc = 0.0;
    for (int i = start; i < end; ++i)
    {
        // The angle uses the absolute index i, so the phase refers to sample 0, not to start.
        const double s = std::sin (2.0 * pi * cyclesPerSample * i), c = std::cos (2.0 * pi * cyclesPerSample * i);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[i] * s;
        yc += y[i] * c;
    }

    // Sine and cosine are not orthogonal over a partial period, hence sc. At frequency 0 det is 0.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det;
    const double b = (yc * ss - ys * sc) / det;

    double residual = 0.0;
    for (int i = start; i < end; ++i)
    {
        const double e = y[i] - a * std::sin (2.0 * pi * cyclesPerSample * i) - b * std::cos (2.0 * pi * cyclesPerSample * i);
        residual += e * e;
    }

    return { std::hypot (a, b), std::sqrt (residual / (end - start)), std::atan2 (b, a) };
}

double rmsOf (const float* y, int start, int end)
{
    double sum = 0.0;
    for (int i = start; i < end; ++i)
        sum += static_cast<double> (y[i]) * y[i];
    return std::sqrt (sum / (end - start));
}
} // namespace plexatest
