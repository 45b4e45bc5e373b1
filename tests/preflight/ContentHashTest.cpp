/*
 * Checks the 64-bit FNV-1a hash of whole files and the duplicate search built on it. The tests go
 * from single hashes through reading in blocks, failures and stop requests to grouping:
 * fileContentHash gives a text, and addToDuplicateGroups collects file names under it, leaving out
 * files whose hash is empty. A further test covers filesThatMayHaveCopies, the cheaper look that
 * decides which files need hashing. The last test is about peak levels and their two thresholds.
 */
#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "engine/MonoConversion.h"
#include "preflight/ContentHash.h"

#include <cmath>
#include <limits>

namespace
{
class ContentHash : public plexatest::TempFolderTest
{
protected:
    // Creates the parent folders first, so tests can name paths such as "A/take.wav" directly.
    // With size 0, data is not used and may be null.
    juce::File write (const juce::String& path, const void* data, size_t size)
    {
        const auto f = file (path);
        EXPECT_TRUE (f.getParentDirectory().createDirectory().wasOk());
        // replaceWithData deletes the file for zero bytes.
        EXPECT_TRUE (size == 0 ? f.create().wasOk() : f.replaceWithData (data, size));
        return f;
    }

    // The length comes from strlen, so the terminating zero does not get into the file or its
    // hash.
    juce::File writeText (const juce::String& path, const char* text)
    {
        return write (path, text, std::strlen (text));
    }
};

TEST_F (ContentHash, KnownFnv1aVectors)
{
    struct Vector
    {
        const char* bytes;
        const char* hash;
    };
    // Published FNV-1a 64-bit test vectors.
    const Vector vectors[] = {
        { "", "cbf29ce484222325" },
        { "a", "af63dc4c8601ec8c" },
        { "foobar", "85944171f73967e8" },
    };

    int n = 0;
    // Each vector is checked through a file and through the update function alone, which tells an
    // error in reading from one in the arithmetic.
    for (const auto& v : vectors)
    {
        SCOPED_TRACE (v.bytes);
        const auto f = writeText ("v" + juce::String (n++) + ".bin", v.bytes);
        const auto hash = fileContentHash (f);
        EXPECT_EQ (hash, juce::String (v.hash));
        EXPECT_EQ (contentHashText (fnv1a64Update (fnv1a64OffsetBasis, v.bytes, std::strlen (v.bytes))), juce::String (v.hash));
    }
}

TEST_F (ContentHash, TextIsSixteenLowercaseDigitsWithLeadingZeros)
{
    // The width is fixed at 16 digits, so hash texts can be compared as they are, and their
    // alphabetical order equals the numeric order.
    EXPECT_EQ (contentHashText (0), "0000000000000000");
    EXPECT_EQ (contentHashText (0x00000abc0000000fULL), "00000abc0000000f");
    EXPECT_EQ (contentHashText (0xFEDCBA9876543210ULL), "fedcba9876543210");
}

TEST_F (ContentHash, FileReadInBlocksMatchesOneRunOverAllBytes)
{
    // Sizes around the 64 KiB block: the hash must not depend on where the blocks fall.
    juce::Random random (1234);
    // Three full blocks and a tail of 17 bytes, 196625 in all. The fixed seed gives the same bytes
    // on every run, so a failure can be repeated.
    std::vector<juce::uint8> bytes (3 * 65536 + 17);
    for (auto& b : bytes)
        b = static_cast<juce::uint8> (random.nextInt (256));

    for (const size_t size : { size_t (65535), size_t (65536), size_t (65537), bytes.size() })
    {
        SCOPED_TRACE (size);
        const auto expected = contentHashText (fnv1a64Update (fnv1a64OffsetBasis, bytes.data(), size));

        // The same bytes hashed in uneven pieces give the same value.
        auto pieces = fnv1a64OffsetBasis;
        size_t done = 0;
        // The steps are 1, 4, 13, 40 and so on, so the pieces end at 1, 5, 18 and 58 bytes, away
        // from the block boundaries. The running hash is the only state carried from piece to
        // piece.
        for (size_t step = 1; done < size; step = step * 3 + 1)
        {
            // Shortens the last piece to what is left, so the loop ends with done equal to size
            // and does not read past the bytes under test.
            const auto n = std::min (step, size - done);
            pieces = fnv1a64Update (pieces, bytes.data() + done, n);
            done += n;
        }
        EXPECT_EQ (contentHashText (pieces), expected);

        const auto f = write ("data" + juce::String (static_cast<int> (size)) + ".bin", bytes.data(), size);
        EXPECT_EQ (fileContentHash (f), expected);
    }
}

TEST_F (ContentHash, UnreadableFilesHaveNoHash)
{
    // An empty text stands for "no hash". The grouping test relies on this to keep such files out
    // of the groups.
    EXPECT_EQ (fileContentHash (file ("missing.wav")), "");
    // A folder opens but cannot be read.
    ASSERT_TRUE (file ("folder.wav").createDirectory().wasOk());
    EXPECT_EQ (fileContentHash (file ("folder.wav")), "");
}

TEST_F (ContentHash, StopRequestGivesNoHash)
{
    // 200000 bytes span more than three blocks of 64 KiB, so the file is not finished with the
    // first block.
    std::vector<char> bytes (200000, 'x');
    const auto f = write ("big.bin", bytes.data(), bytes.size());

    struct HashThread final : juce::Thread
    {
        HashThread (juce::File fileToHash, bool stopFirst)
            : juce::Thread ("hash test"), target (std::move (fileToHash)), stopBeforeHashing (stopFirst) {}

        void run() override
        {
            // Waits until the request has arrived, so that hashing begins with it already set.
            // Without the wait a quick thread could finish the file first and the result would
            // depend on timing.
            if (stopBeforeHashing)
                while (! threadShouldExit())
                    sleep (1);
            result = fileContentHash (target);
            // Signalled after result is written, so a test that has waited on it may read result.
            finished.signal();
        }

        juce::File target;
        bool stopBeforeHashing;
        // Neither an empty text nor a hash, so a thread that did not store a result fails both
        // comparisons.
        juce::String result = "unset";
        juce::WaitableEvent finished;
    };

    HashThread stopped (f, true);
    stopped.startThread();
    // Comes after startThread, which clears the exit flag; the other way round the thread would
    // wait in its loop without end.
    stopped.signalThreadShouldExit();
    ASSERT_TRUE (stopped.finished.wait (5000));
    EXPECT_TRUE (stopped.waitForThreadToExit (5000));
    EXPECT_EQ (stopped.result, "");

    // The counterpart without a request: the same class on the same file gives the normal hash, so
    // the empty result above comes from the request and not from running on a thread.
    HashThread running (f, false);
    running.startThread();
    ASSERT_TRUE (running.finished.wait (5000));
    EXPECT_TRUE (running.waitForThreadToExit (5000));
    EXPECT_EQ (running.result, fileContentHash (f));
    EXPECT_EQ (running.result.length(), 16);
}

TEST_F (ContentHash, IdenticalFilesGroupAndEveryLaterCopyCounts)
{
    const auto a = writeText ("A/take.wav", "same bytes");
    const auto b = writeText ("B/take.wav", "same bytes");
    const auto c = writeText ("C/take copy.wav", "same bytes");
    const auto other = writeText ("other.wav", "other bytes");
    const auto empty1 = writeText ("empty1.wav", "");
    const auto empty2 = writeText ("Sub/empty2.wav", "");

    DuplicateGroups groups;
    // The order of adding is the order inside a group. The first name counts as the original, the
    // later ones as its copies.
    for (const auto& [f, name] : { std::pair { a, "A/take.wav" }, std::pair { other, "other.wav" }, std::pair { b, "B/take.wav" },
                                   std::pair { c, "C/take copy.wav" }, std::pair { empty1, "empty1.wav" },
                                   std::pair { empty2, "Sub/empty2.wav" } })
        addToDuplicateGroups (groups, fileContentHash (f), name);
    // A file that could not be hashed stays out of every group.
    addToDuplicateGroups (groups, fileContentHash (file ("missing.wav")), "missing.wav");
    addToDuplicateGroups (groups, {}, "unreadable.wav");

    // The map also holds groups of one: the takes, the single other.wav and the empty files make
    // three.
    ASSERT_EQ (groups.size(), 3u);
    const auto& takes = groups.at (fileContentHash (a));
    EXPECT_EQ (takes, (std::vector<juce::String> { "A/take.wav", "B/take.wav", "C/take copy.wav" }));
    EXPECT_EQ (groups.at ("cbf29ce484222325"), (std::vector<juce::String> { "empty1.wav", "Sub/empty2.wav" }));
    // Counts groups with at least two names, so other.wav does not count.
    EXPECT_EQ (duplicateGroupCount (groups), 2);
    // Counts the names after the first in each group: 2 for the takes, 0 for other.wav and 1 for
    // the empty files, 3 together.
    EXPECT_EQ (duplicateFileCount (groups), 3);

    // Iteration order is hash text order, the order of the report's group list.
    juce::String previous;
    for (const auto& entry : groups)
    {
        // previous starts empty, which sorts before a hash text, so the first comparison holds as
        // well.
        EXPECT_LT (previous, entry.first);
        previous = entry.first;
    }
}

TEST_F (ContentHash, SameAudioWithDifferentHeaderIsNoDuplicate)
{
    const auto audio = plexatest::makeBuffer (1, 500, [] (int, int i) { return plexatest::sine (i, 48000.0, 440.0, 0.5); });
    const auto plain = file ("plain.wav");
    ASSERT_TRUE (plexatest::writeRawWav (plain, audio, 48000, 16, false));

    // The same file with a metadata chunk appended and the RIFF size raised to cover it.
    auto bytes = plexatest::fileBytes (plain);
    // A complete chunk of 12 bytes: the id, a little-endian length of 4, and 4 bytes of content.
    const char chunk[] = { 'L', 'I', 'S', 'T', 4, 0, 0, 0, 'I', 'N', 'F', 'O' };
    bytes.append (chunk, sizeof (chunk));
    // The RIFF size leaves out the 8 bytes of id and size at the start of the file. It is stored
    // at offset 4, directly after the id.
    const auto riffSize = static_cast<juce::uint32> (bytes.getSize() - 8);
    bytes.copyFrom (&riffSize, 4, 4);
    const auto tagged = file ("tagged.wav");
    ASSERT_TRUE (plexatest::writeBytes (tagged, bytes));

    DuplicateGroups groups;
    addToDuplicateGroups (groups, fileContentHash (plain), "plain.wav");
    addToDuplicateGroups (groups, fileContentHash (tagged), "tagged.wav");
    // The hash covers the file's bytes and not its decoded samples, so equal audio under a
    // different header counts as a different file.
    EXPECT_EQ (duplicateGroupCount (groups), 0);
    EXPECT_EQ (duplicateFileCount (groups), 0);
}

TEST_F (ContentHash, OnlyFilesThatMayHaveACopyAreMarkedForHashing)
{
    // Long files (above 1 MiB) of one length: the original, its copy, one changed at a place the
    // look samples (the middle) and one changed where it does not (byte 5000).
    constexpr size_t longLength = (1 << 20) + 4321;
    std::vector<char> original (longLength);
    for (size_t i = 0; i < longLength; ++i)
        original[i] = static_cast<char> ((i * 7919) >> 5);
    // Flipping one bit with XOR makes the byte differ whatever the pattern put there, while the
    // length stays the same.
    auto middleChanged = original, unsampledChanged = original;
    middleChanged[longLength / 2] = static_cast<char> (middleChanged[longLength / 2] ^ 1);
    unsampledChanged[5000] = static_cast<char> (unsampledChanged[5000] ^ 1);
    auto otherLength = original;
    otherLength.push_back ('x');

    const std::vector<juce::File> files {
        write ("long.bin", original.data(), original.size()),
        write ("sub/long copy.bin", original.data(), original.size()),
        write ("long middle changed.bin", middleChanged.data(), middleChanged.size()),
        write ("long unsampled change.bin", unsampledChanged.data(), unsampledChanged.size()),
        write ("long other length.bin", otherLength.data(), otherLength.size()),
        writeText ("short a.txt", "abcdef"), // short files: told apart by length only
        writeText ("short b.txt", "uvwxyz"),
        writeText ("short alone.txt", "abc"),
        write ("empty one.bin", nullptr, 0),
        write ("empty two.bin", nullptr, 0),
        file ("missing.bin"),
    };
    // In the order of files. Entry 2 is ruled out by its middle byte, entries 4 and 7 by their
    // lengths. Entry 3 stays marked although it differs, because the look does not see byte 5000.
    // The missing file is marked too: in doubt a file goes on to hashing.
    const std::vector<char> expected { 1, 1, 0, 1, 0, 1, 1, 0, 1, 1, 1 };
    EXPECT_EQ (filesThatMayHaveCopies (files, {}), expected);

    // Files told apart this way have different hashes: nothing a hash would group is missed.
    EXPECT_NE (fileContentHash (files[2]), fileContentHash (files[0]));
    // Shows that a mark means no more than "maybe": entry 3 was marked, and its full hash tells it
    // apart from the original.
    EXPECT_NE (fileContentHash (files[3]), fileContentHash (files[0]));

    // Asked to stop, every file stays marked.
    EXPECT_EQ (filesThatMayHaveCopies (files, [] { return true; }), std::vector<char> (files.size(), 1));
}

// The two limits differ in kind: a peak exactly on the lower one counts as empty, a peak exactly
// on the upper one is not yet clipped. nextafter gives the closest double above each, so a swapped
// comparison operator shows.
TEST (LevelTests, EmptyAtOrBelowMinus90ClippedAboveMinusPointOne)
{
    struct Case
    {
        const char* label;
        double peak;
        bool empty;
        bool clipped;
    };
    // Comparisons with NaN are false, so a file whose peak could not be read must come out as
    // neither empty nor clipped.
    const auto nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        { "digital silence", 0.0, true, false },
        { "exactly -90 dBFS", std::pow (10.0, -90.0 / 20.0), true, false },
        { "just above -90 dBFS", std::nextafter (emptyThreshold, 1.0), false, false },
        { "half scale", 0.5, false, false },
        { "exactly -0.1 dBFS", std::pow (10.0, -0.1 / 20.0), false, false },
        { "just above -0.1 dBFS", std::nextafter (clipThreshold, 2.0), false, true },
        { "full scale", 1.0, false, true },
        { "failed read", nan, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.label);
        EXPECT_EQ (isEmptyPeak (c.peak), c.empty);
        EXPECT_EQ (isClippedPeak (c.peak), c.clipped);
    }
}
} // namespace
