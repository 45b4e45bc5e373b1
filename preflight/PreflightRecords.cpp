/*
 * Decides whether what a record holds can serve again: one test asks if its proof matches the
 * file's present identity and the run's settings, the other if its measurements answer a given
 * request. Numeric settings are compared without tolerance.
 */
#include "preflight/PreflightRecords.h"

#include <functional>

namespace
{
/** The same value, bit for bit as far as doubles compare: settings are copied, never computed. */
[[nodiscard]] bool same (double a, double b) noexcept
{
    // NaN never equals itself, so a NaN setting makes the comparison fail.
    return std::equal_to<double>() (a, b);
}
} // namespace

bool sameCheckSettings (const CheckSettings& a, const CheckSettings& b) noexcept
{
    // A setting left out here could differ without provenFor noticing.
    return a.preserveOriginalFormat == b.preserveOriginalFormat && a.targetBitDepth == b.targetBitDepth
           && a.targetSampleRate == b.targetSampleRate && a.normaliseOn == b.normaliseOn
           && a.detectDupEmpty == b.detectDupEmpty && a.skipEmptyAndDup == b.skipEmptyAndDup
           && a.detectClipped == b.detectClipped && a.stripSilentStereoSide == b.stripSilentStereoSide
           && same (a.chunkSeconds, b.chunkSeconds) && same (a.corrThreshold, b.corrThreshold)
           && same (a.midSideTrigger, b.midSideTrigger)
           && same (a.pannedMonoMaxDiffDb, b.pannedMonoMaxDiffDb);
}

bool PreflightFileRecord::provenFor (const CheckSettings& runChecks, const SourceIdentity& now) const noexcept
{
    // Equal identities are not enough: the stored one must be known and a hash present.
    return proof.identity.known && proof.hash.has_value() && proof.identity == now && sameCheckSettings (checks, runChecks);
}

bool PreflightFileRecord::measurementsCover (const MeasureRequest& want) const noexcept
{
    if (! measured.made || measured.readFailed)
        return false;
    // Extra measurements do no harm: a peak that was made but not wanted still passes.
    if (want.peak && ! measured.peak.has_value())
        return false;
    if (want.sidePeaks && ! measuredWith.sidePeaks)
        return false;
    // Unlike the peaks, oneSided must match both ways.
    return want.oneSided == measuredWith.oneSided && same (want.chunkSeconds, measuredWith.chunkSeconds)
           && same (want.corrThreshold, measuredWith.corrThreshold)
           && same (want.midSideTrigger, measuredWith.midSideTrigger)
           && same (want.pannedMonoMaxDiffDb, measuredWith.pannedMonoMaxDiffDb);
}
