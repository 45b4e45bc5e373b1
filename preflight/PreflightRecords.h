#pragma once

#include "engine/AudioInput.h"
#include "engine/FileMeasurements.h"
#include "engine/MonoConversion.h"
#include "engine/SourceProof.h"
#include "engine/StereoAnalysis.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

/** What the preflight found about one file, as data: the texts of the terminal and the report
    are made from the same findings, and a run given these records uses them for every source
    whose identity is unchanged since (see SourceProof). */
struct PreflightFileRecord
{
    juce::File file;
    CheckSettings checks;   // the settings the file was examined under
    bool inPair = false;    // a member of an L/R pair that will be joined
    SourceProof proof;      // identity before the read, hash of the bytes read; identity unknown when it changed during the read
    juce::String checkText; // the admission verdict: empty when the file may be processed, else the reason
    bool opened = false;    // a reader opened after the check
    AudioProbeResult probe; // when opened
    MeasureRequest measuredWith;
    FileMeasurements measured;               // when made (made and not readFailed: usable)
    std::optional<juce::String> contentHash; // the duplicate group's key, when hashed
    bool mayHaveCopy = true;                 // another file of the list could be a copy of it (filesThatMayHaveCopies)
    RewriteReasons reasons;                  // when opened with one or two channels
    std::optional<StereoDecision> stereo;    // two channels, measurements usable

    /** true when the record was made under the same settings and its source is unchanged now. */
    [[nodiscard]] bool provenFor (const CheckSettings& runChecks, const SourceIdentity& now) const noexcept;

    /** true when its measurements hold everything a read with want would give. */
    [[nodiscard]] bool measurementsCover (const MeasureRequest& want) const noexcept;
};

/** Every field of the two settings equal. */
[[nodiscard]] bool sameCheckSettings (const CheckSettings& a, const CheckSettings& b) noexcept;

using PreflightRecords = std::vector<PreflightFileRecord>;
