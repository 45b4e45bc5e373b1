// A file that holds a header and no frames gets one decision whatever the settings: skipped as
// empty, with the reason in its block. Before, it was copied, rewritten, skipped or a "Read
// FAILED" without a reason (when resampled), by the settings.
#include "common/ByteWriters.h"
#include "common/TestSupport.h"

#include "app/ProcessingSettings.h"
#include "engine/ProcessingRun.h"
#include "preflight/Preflight.h"

#include <functional>

namespace
{
class ZeroFrameFile : public plexatest::AudioFilesTest
{
};

TEST_F (ZeroFrameFile, IsSkippedAsEmptyWithItsReasonWhateverTheSettings)
{
    for (const int channels : { 1, 2 })
    {
        juce::MemoryOutputStream body;
        body.write ("WAVE", 4);
        body << plexatest::chunk ("fmt ", plexatest::fmtBody (1, channels, 44100, 16, false), false)
             << plexatest::chunk ("data", juce::MemoryBlock(), false);
        writeFile ("zero" + juce::String (channels) + ".wav", plexatest::chunk ("RIFF", body.getMemoryBlock(), false));
    }

    const std::pair<const char*, std::function<void (ProcessingSettings&)>> settingsCases[] {
        { "defaults", [] (ProcessingSettings&) {} },
        { "skipEmpty", [] (ProcessingSettings& s) { s.skipEmptyAndDup = true; } },
        { "resample", [] (ProcessingSettings& s) { s.targetSampleRate = 48000; } },
        { "noDetection", [] (ProcessingSettings& s) { s.detectDupEmpty = false; s.detectClipped = false; s.targetSampleRate = 48000; } },
        { "bitDepth", [] (ProcessingSettings& s) { s.targetBitDepth = 24; } },
        { "normaliseToWav", [] (ProcessingSettings& s) { s.normaliseOn = 1; s.preserveOriginalFormat = 0; } },
        { "floatJoinPairs", [] (ProcessingSettings& s) { s.targetBitDepth = 32; s.joinLRMonoPairs = true; s.stripSilentStereoSide = true; } },
    };

    for (const auto& [name, apply] : settingsCases)
    {
        SCOPED_TRACE (name);
        ProcessingSettings settings;
        apply (settings);
        {
            ProcessingRun run (makeProcessingRequest (settings, folder.getFullPathName(),
                                                      { file ("zero1.wav").getFullPathName(), file ("zero2.wav").getFullPathName() }),
                               manager, {});
            ASSERT_EQ (run.run(), ProcessingRun::Outcome::Finished);
            EXPECT_EQ (run.getCounters().emptySkipped, 2);
            EXPECT_EQ (run.getCounters().errors, 0);
            EXPECT_EQ (run.getCounters().written, 0);
        }

        // The preflight says so beforehand.
        const auto preflight = runPreflight (makePreflightRequest (settings, folder.getFullPathName()), manager);
        ASSERT_TRUE (preflight.has_value());
        const auto shown = juce::StringArray (preflight->terminalLines.data(), static_cast<int> (preflight->terminalLines.size())).joinIntoString ("\n");
        EXPECT_TRUE (shown.contains ("001 zero1.wav (mono, size 0MB, no audio frames: will be skipped)")) << shown;
        // The summary counts them as skipped: as empty files when those are detected and skipped,
        // else in a list of their own; never as copied.
        EXPECT_FALSE (shown.contains ("All files will be copied")) << shown;
        const bool skippedAsEmpty = settings.detectDupEmpty && settings.skipEmptyAndDup;
        EXPECT_EQ (shown.contains ("Found 2 empty files. Empty files will be skipped."), skippedAsEmpty) << shown;
        EXPECT_EQ (shown.contains ("\n2 files will be skipped because they have no audio frames:\n001 zero1.wav\n002 zero2.wav\n\n"),
                   ! skippedAsEmpty)
            << shown;

        const auto plx = file ("plx");
        const auto logs = plx.findChildFiles (juce::File::findFiles, false, "plx log *.txt");
        ASSERT_EQ (logs.size(), 1);
        const auto log = logs[0].loadFileAsString();
        EXPECT_TRUE (log.contains ("Processed: 001 zero1.wav -> Skipped (empty file: no audio frames)\n")) << log;
        EXPECT_TRUE (log.contains ("Processed: 002 zero2.wav -> Skipped (empty file: no audio frames)\n")) << log;
        ASSERT_TRUE (plx.deleteRecursively());
    }
}
} // namespace
