/*
 * Tests how left and right mono files are recognised by name and matched into stereo pairs. A
 * first table runs parseLRName on names alone, without files on disk. A second writes real audio
 * files into a temporary folder, passes them to findLRPairs in a chosen order, and compares the
 * resulting pairs and warnings one by one. The last test checks which lengths and rates
 * pairFitsInMemory accepts. New cases normally need just a new table row, because the test bodies
 * read everything from it.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "engine/AudioInput.h"
#include "preflight/LRPairs.h"

#include <limits>
#include <vector>

namespace
{
//==============================================================================
struct NameCase
{
    const char* label;
    const char* fileName;
    // When this is false, the remaining fields of the row are not compared.
    bool matched;
    bool isLeft;
    // True when no separator stands before the letter, as in "KickR". The pair cases show why it
    // matters: a bare marker on one side and a separated one on the other do not pair.
    bool bare;
    // What is left of the name once extension, marker and outer spaces are gone. For "  Kick _L
    // .wav" that is "Kick", and the letter case is kept as written.
    const char* stem;
};

// gtest would otherwise print a case's raw bytes, padding and all.
static void PrintTo (const NameCase& c, std::ostream* os)
{
    *os << c.label;
}

// Only the last marker is taken off: "Kick L.R.wav" is a right side with the stem "Kick L", and
// "Kick LL.flac" loses one L, which counts as bare because another letter stands before it. A name
// that is nothing but the letter has no stem and does not match.
const NameCase nameCases[] = {
    { "SpaceL", "Kick L.wav", true, true, false, "Kick" },
    { "UnderscoreLowerL", "Kick_l.wav", true, true, false, "Kick" },
    { "DashL", "Kick-L.wav", true, true, false, "Kick" },
    { "DotL", "Kick.L.wav", true, true, false, "Kick" },
    { "SpaceR", "Kick R.aif", true, false, false, "Kick" },
    { "BareR", "KickR.wav", true, false, true, "Kick" },
    { "BareLInsideAWord", "Ball.wav", true, true, true, "Bal" },
    { "LAlone", "L.wav", false, false, false, "" },
    { "RAlone", "R.wav", false, false, false, "" },
    { "NoMarker", "Snare.wav", false, false, false, "" },
    { "StemTrimmedBothEnds", "  Kick _L .wav", true, true, false, "Kick" },
    { "LastMarkerWins", "Kick L.R.wav", true, false, false, "Kick L" },
    { "DoubleLIsBare", "Kick LL.flac", true, true, true, "Kick L" },
    { "NoExtension", "Hat R", true, false, false, "Hat" },
    { "LetterCaseKept", "kIcK r.WAV", true, false, false, "kIcK" },
    // A marker that would leave an empty stem gives way to the next one in the table.
    { "SeparatorOnlyStem", " _L.wav", true, true, true, "_" },
};

class LRNameParsing : public ::testing::TestWithParam<NameCase>
{};

TEST_P (LRNameParsing, ReadsMarkerAndStem)
{
    const auto& c = GetParam();
    const auto match = parseLRName (juce::File ("/tmp/folder").getChildFile (c.fileName));
    EXPECT_EQ (match.matched, c.matched);
    // Without a match there is no side or stem worth checking, so those rows stop here.
    if (c.matched)
    {
        EXPECT_EQ (match.isLeft, c.isLeft);
        EXPECT_EQ (match.bare, c.bare);
        EXPECT_EQ (match.stem, juce::String (c.stem));
    }
}

// The label becomes part of the test name, so it must be unique in the table and use only
// characters gtest accepts there, with no spaces or dashes.
INSTANTIATE_TEST_SUITE_P (Table, LRNameParsing, ::testing::ValuesIn (nameCases),
                          [] (const ::testing::TestParamInfo<NameCase>& p) { return std::string (p.param.label); });

//==============================================================================
enum class Kind
{
    wav,
    formatWriter, // JUCE's writer for the extension (aif, flac)
    garbage,
    missing
};

struct FileSpec
{
    // Relative to the test's temporary folder; parent folders are created as needed.
    const char* path;
    int channels = 1;
    int rate = 48000;
    int bits = 16;
    int frames = 1000;
    Kind kind = Kind::wav;
};

// What one joined pair must look like. Left and right are paths relative to the temporary folder,
// like those in FileSpec.
struct ExpectedPair
{
    const char* left;
    const char* right;
    const char* baseName;
    // Position of the left file in the full input list, where files missing from disk still count.
    // In VanishedLeftIsReplaced the missing file holds position 0, so the left side found is at 1.
    int leftIndex;
    int bitsPerSample;
    // Length of the longer side, since the shorter one is padded: 1000 and 1480 frames give 1480.
    juce::int64 length;
    // Frames the shorter side lacks. The limit is 10 ms at the file's own rate: 480 frames at
    // 48000 Hz and 441 at 44100 Hz still pair, while 481 at 48000 Hz does not.
    juce::int64 difference;
};

struct PairCase
{
    const char* label;
    std::vector<FileSpec> files;
    std::vector<ExpectedPair> pairs;
    // Compared by index, so the order counts as well as the text.
    std::vector<const char*> warnings;
    // Passed on to findLRPairs. With it set, the warning for files in a subfolder reads
    // "Sub/Snare_L.wav" with its folder.
    bool relativeNames = false;
};

// gtest finds this through the argument's type, so it has to stay in the same namespace as
// PairCase.
static void PrintTo (const PairCase& c, std::ostream* os)
{
    *os << c.label;
}

// clang-format off
std::vector<PairCase> pairCases()
{
    const auto wav = [] (const char* path, int frames = 1000) { return FileSpec { path, 1, 48000, 16, frames, Kind::wav }; };

    // An empty pair list with an empty warning list means the files must be passed over silently,
    // as with different extensions or folders. Some rows fix which check comes first: Tom L, TomL
    // and TomR are both ambiguous and of mixed marker style, and the ambiguity is what gets
    // reported. Two empty files differ by 0 frames yet must still give the length warning.
    return {
        { "SpaceMarkersPair", { wav ("Kick L.wav"), wav ("Kick R.wav") },
          { { "Kick L.wav", "Kick R.wav", "Kick", 0, 16, 1000, 0 } }, {} },
        { "BareMarkersPair", { wav ("KickL.wav"), wav ("KickR.wav") },
          { { "KickL.wav", "KickR.wav", "Kick", 0, 16, 1000, 0 } }, {} },
        { "DifferentExtensionsStaySilent",
          { wav ("Kick L.wav"), { "Kick R.aif", 1, 48000, 16, 1000, Kind::formatWriter } }, {}, {} },
        { "DifferentFoldersStaySilent", { wav ("A/Kick L.wav"), wav ("B/Kick R.wav") }, {}, {}, true },
        { "CaseIgnoredAndLaterStemNamesThePair", { wav ("kick l.wav"), wav ("KICK R.WAV") },
          { { "kick l.wav", "KICK R.WAV", "KICK", 0, 16, 1000, 0 } }, {} },
        { "RightBeforeLeftInList", { wav ("Pad R.wav"), wav ("Pad L.wav") },
          { { "Pad L.wav", "Pad R.wav", "Pad", 1, 16, 1000, 0 } }, {} },
        { "BareOnOneSideOnly", { wav ("Snare_L.wav"), wav ("SnareR.wav") }, {},
          { "L/R pair skipped, bare L/R suffix must be used on both sides: Snare_L.wav + SnareR.wav" } },
        { "AmbiguousLeftNamesFirstLeft", { wav ("Tom L.wav"), wav ("Tom R.wav"), wav ("Tom_L.wav") }, {},
          { "L/R pair skipped, ambiguous duplicate side: Tom L.wav + Tom R.wav" } },
        { "AmbiguousCheckedBeforeBare", { wav ("Tom L.wav"), wav ("TomL.wav"), wav ("TomR.wav") }, {},
          { "L/R pair skipped, ambiguous duplicate side: Tom L.wav + TomR.wav" } },
        { "VanishedLeftIsReplaced",
          { { "Gone L.wav", 1, 48000, 16, 1000, Kind::missing }, wav ("Gone_L.wav"), wav ("Gone R.wav") },
          { { "Gone_L.wav", "Gone R.wav", "Gone", 1, 16, 1000, 0 } }, {} },
        { "TenMillisecondsApartPadded", { wav ("Hat L.wav", 1000), wav ("Hat R.wav", 1480) },
          { { "Hat L.wav", "Hat R.wav", "Hat", 0, 16, 1480, 480 } }, {} },
        { "OneSampleTooLong", { wav ("Hat L.wav", 1481), wav ("Hat R.wav", 1000) }, {},
          { "L/R pair skipped, lengths differ by more than 10 ms: Hat L.wav + Hat R.wav" } },
        { "BothEmptyIsALengthMismatch", { wav ("Hat L.wav", 0), wav ("Hat R.wav", 0) }, {},
          { "L/R pair skipped, lengths differ by more than 10 ms: Hat L.wav + Hat R.wav" } },
        { "WavDepthsMayDiffer", { { "Bass L.wav", 1, 48000, 24, 1000 }, wav ("Bass R.wav") },
          { { "Bass L.wav", "Bass R.wav", "Bass", 0, 24, 1000, 0 } }, {} },
        { "FlacDepthsMustMatch",
          { { "Bass L.flac", 1, 48000, 16, 1000, Kind::formatWriter }, { "Bass R.flac", 1, 48000, 24, 1000, Kind::formatWriter } },
          {}, { "L/R pair skipped, FLAC bit depths do not match: Bass L.flac + Bass R.flac" } },
        { "FlacSameDepthPairs",
          { { "Bass L.flac", 1, 44100, 24, 1000, Kind::formatWriter }, { "Bass R.flac", 1, 44100, 24, 1441, Kind::formatWriter } },
          { { "Bass L.flac", "Bass R.flac", "Bass", 0, 24, 1441, 441 } }, {} },
        { "StereoSideRefused", { { "Pad L.wav", 2, 48000, 16, 1000 }, wav ("Pad R.wav") }, {},
          { "L/R pair skipped, both files must be mono: Pad L.wav + Pad R.wav" } },
        { "RatesDiffer", { wav ("Vox L.wav"), { "Vox R.wav", 1, 44100, 16, 1000 } }, {},
          { "L/R pair skipped, sample rates do not match: Vox L.wav + Vox R.wav" } },
        { "UnreadableSide", { { "Vox L.wav", 1, 48000, 16, 1000, Kind::garbage }, wav ("Vox R.wav") }, {},
          { "L/R pair skipped, could not read both files: Vox L.wav + Vox R.wav" } },
        { "RelativeNamesInWarnings", { wav ("Sub/Snare_L.wav"), wav ("Sub/SnareR.wav") }, {},
          { "L/R pair skipped, bare L/R suffix must be used on both sides: Sub/Snare_L.wav + Sub/SnareR.wav" }, true },
        // Groups are visited by key ("a…" before "b…", "m…" before "z…"); pairs still come out by list position.
        { "WarningsByKeyPairsByPosition",
          { wav ("b L.wav"), wav ("b R.wav"), wav ("z_L.wav"), wav ("zR.wav"), wav ("a L.wav"), wav ("a R.wav"),
            wav ("m_L.wav"), wav ("mR.wav") },
          { { "b L.wav", "b R.wav", "b", 0, 16, 1000, 0 }, { "a L.wav", "a R.wav", "a", 4, 16, 1000, 0 } },
          { "L/R pair skipped, bare L/R suffix must be used on both sides: m_L.wav + mR.wav",
            "L/R pair skipped, bare L/R suffix must be used on both sides: z_L.wav + zR.wav" } },
        { "LoneSidesAndNonMatchesIgnored", { wav ("L.wav"), wav ("R.wav"), wav ("Kick L.wav"), wav ("Snare R.wav") }, {}, {} },
    };
}
// clang-format on

class LRPairMatching : public plexatest::TempFolderTest, public ::testing::WithParamInterface<PairCase>
{
protected:
    // Writes the files of one case and returns their paths in table order, which is the list order
    // the matching sees. The checks inside are EXPECT because gtest's ASSERT macros return without
    // a value and cannot be used in a function that returns one.
    std::vector<juce::File> makeFiles (const std::vector<FileSpec>& specs)
    {
        std::vector<juce::File> files;
        for (const auto& spec : specs)
        {
            const auto f = file (spec.path);
            // Added before anything is written, so a missing file still takes its place in the
            // list.
            files.push_back (f);
            (void) f.getParentDirectory().createDirectory();
            const auto audio = plexatest::makeBuffer (spec.channels, spec.frames,
                                                      [&] (int, int i) { return plexatest::sine (i, spec.rate, 440.0, 0.5); });
            switch (spec.kind)
            {
                case Kind::wav: EXPECT_TRUE (plexatest::writeRawWav (f, audio, spec.rate, spec.bits, false)); break;
                case Kind::formatWriter: EXPECT_TRUE (plexatest::writeAudioFile (f, audio, spec.rate, spec.bits)); break;
                case Kind::garbage: EXPECT_TRUE (f.replaceWithText ("this is not audio at all, just text")); break;
                case Kind::missing: break;
            }
        }
        return files;
    }
};

TEST_P (LRPairMatching, PairsAndWarnings)
{
    const auto& c = GetParam();
    const auto files = makeFiles (c.files);

    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    const auto scan = findLRPairs (manager, files, folder, c.relativeNames);

    // A size mismatch has to end the test here, as the loop below indexes both lists with the same
    // counter.
    ASSERT_EQ (scan.warnings.size(), c.warnings.size());
    for (size_t i = 0; i < c.warnings.size(); ++i)
        EXPECT_EQ (scan.warnings[i], juce::String (c.warnings[i]));

    ASSERT_EQ (scan.pairs.size(), c.pairs.size());
    for (size_t i = 0; i < c.pairs.size(); ++i)
    {
        SCOPED_TRACE (c.pairs[i].baseName);
        const auto& got = scan.pairs[i];
        const auto& want = c.pairs[i];
        EXPECT_EQ (got.left, file (want.left));
        EXPECT_EQ (got.right, file (want.right));
        EXPECT_EQ (got.baseName, juce::String (want.baseName));
        EXPECT_EQ (got.leftIndex, want.leftIndex);
        EXPECT_EQ (got.bitsPerSample, want.bitsPerSample);
        EXPECT_EQ (got.lengthInSamples, want.length);
        EXPECT_EQ (got.lengthDifference, want.difference);
        // Padding is expected exactly when the lengths differ.
        EXPECT_EQ (got.needsPadding, want.difference > 0);
        // leftIndex also finds the source spec here, so the pair's rate is checked against the
        // rate its left file was written with.
        EXPECT_EQ (got.sampleRate, c.files[static_cast<size_t> (want.leftIndex)].rate);
    }
}

INSTANTIATE_TEST_SUITE_P (Table, LRPairMatching, ::testing::ValuesIn (pairCases()),
                          [] (const ::testing::TestParamInfo<PairCase>& p) { return std::string (p.param.label); });

//==============================================================================
LRPair pairOf (juce::int64 length, int rate)
{
    // Only the rate and the length are set; the other fields keep their defaults.
    LRPair pair;
    pair.sampleRate = rate;
    pair.lengthInSamples = length;
    return pair;
}

TEST (LRPairMemory, AnyPairWithFramesAndARateCanBeJoined)
{
    // Joins stream a block at a time, so length and rate ratio no longer matter.
    EXPECT_FALSE (pairFitsInMemory (pairOf (0, 48000), 0));
    // A length of zero or below is refused, and so is a rate of zero in the next check.
    EXPECT_FALSE (pairFitsInMemory (pairOf (-5, 48000), 0));
    EXPECT_FALSE (pairFitsInMemory (pairOf (48000, 0), 0));
    EXPECT_TRUE (pairFitsInMemory (pairOf (1, 48000), 0));
    EXPECT_TRUE (pairFitsInMemory (pairOf (2147483640, 48000), 0));
    // Uses the whole memory budget as a frame count and a step from 8000 to 384000 Hz, a ratio of
    // 48, to show that neither size nor ratio leads to a refusal.
    EXPECT_TRUE (pairFitsInMemory (pairOf (static_cast<juce::int64> (memoryBudgetBytes()), 8000), 384000));
}
} // namespace
