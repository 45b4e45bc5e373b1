// Clash suffixes on names near the file system's limit: "_2" shortens the name before it, at a
// whole character, so that the name still fits (255 bytes) and the output can be written.
#include "common/TestSupport.h"

#include "engine/OutputWriting.h"

namespace
{
class OutputNames : public plexatest::TempFolderTest
{
};

TEST_F (OutputNames, ClashSuffixShortensANameThatWouldNotFit)
{
    const juce::String twoByte (juce::CharPointer_UTF8 ("\xc3\xa9"));       // é
    const juce::String threeByte (juce::CharPointer_UTF8 ("\xe6\x97\xa5")); // 日
    const auto source = file ("source.wav");
    ASSERT_TRUE (plexatest::writeAudioFile (source, plexatest::makeBuffer (1, 400, [] (int, int i) { return plexatest::sine (i, 8000.0, 440.0, 0.5); }),
                                            8000.0, 16));

    struct Case
    {
        const char* name;
        juce::String stem;
        juce::String expectedStem; // before "_2.wav"
    };
    const Case cases[] {
        { "ascii254", juce::String::repeatedString ("a", 250), juce::String::repeatedString ("a", 249) },
        { "twoByte", "x" + juce::String::repeatedString (twoByte, 125), "x" + juce::String::repeatedString (twoByte, 124) },
        { "threeByte", "ab" + juce::String::repeatedString (threeByte, 83), "ab" + juce::String::repeatedString (threeByte, 82) },
        { "short", "kick", "kick" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto taken = file ("out").getChildFile (c.stem + ".wav");
        ASSERT_TRUE (taken.create().wasOk());

        ReservedOutputNames reserved;
        const auto unique = reserveUniqueOutputPath (taken, true, reserved);
        EXPECT_EQ (unique.getFileName(), c.expectedStem + "_2.wav");
        EXPECT_LE (unique.getFileName().getNumBytesAsUTF8(), 255u);
        EXPECT_EQ (nonExistingSibling (taken).getFileName(), c.expectedStem + "_2.wav");
        EXPECT_EQ (copyFileVerified (source, unique), CopyOutcome::Copied) << lastOutputFailureReason();

        // The next clash on the same name takes "_3", shortened the same way.
        EXPECT_EQ (reserveUniqueOutputPath (taken, true, reserved).getFileName(), c.expectedStem + "_3.wav");
    }
}
} // namespace
