#pragma once

/** Measures of a resampled tone, for the resampler's tests. */
namespace plexatest
{
/** Least-squares fit of a sin + b cos at one frequency over [start, end) of a channel: the
    amplitude of the fitted tone and the RMS of what is left. */
struct ToneFit
{
    double amplitude = 0.0;
    double residualRms = 0.0;
    double phase = 0.0; // radians: the fit is amplitude * sin (2 pi f i + phase)
};

[[nodiscard]] ToneFit fitTone (const float* y, int start, int end, double cyclesPerSample);

/** The RMS of [start, end) of a channel. */
[[nodiscard]] double rmsOf (const float* y, int start, int end);
} // namespace plexatest
