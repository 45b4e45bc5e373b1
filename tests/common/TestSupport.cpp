/*
 * Provides the fixtures and audio file helpers that tests build on. TempFolderTest gives each test
 * its own folder and AudioFilesTest adds a format manager on top. Files are made in two ways:
 * writeAudioFile goes through JUCE's writers, while writeRawWav and writeSparseWav assemble the
 * bytes with the ByteWriters functions and store them through writeBytes. readAudioFile and
 * fileBytes read results back, as samples or as raw bytes.
 */
#include "common/TestSupport.h"

#include "common/ByteWriters.h"
#include "common/Portable.h"
#include "engine/PortableMath.h"

#include <cmath>
#include <algorithm>
#include <cstdlib>


namespace plexatest
{
void TempFolderTest::SetUp()
{
    folder = makeUniqueTempFolder ("plexa-test-");
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown, which
    // therefore checks the folder again.
    ASSERT_TRUE (folder.isDirectory());
}

/** Gives write permission back to a tree a test made read-only, without following links (a test
    may have made a link cycle). */
static void makeWritable (const juce::File& dir)
{
    // The directory comes before its children, because entries of a read-only directory cannot be
    // removed. The change is not recursive; this function does the descending itself so that it
    // can leave links out.
    dir.setReadOnly (false, false);
    for (const auto& child : dir.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
        if (child.isDirectory() && ! child.isSymbolicLink())
            makeWritable (child);
        else if (! child.isSymbolicLink())
            child.setReadOnly (false, false);
}

void TempFolderTest::TearDown()
{
    if (folder.isDirectory())
    {
        // Has to precede the deletion, which would otherwise fail on what a test left read-only.
        makeWritable (folder);
        folder.deleteRecursively (false);
    }
}

void AudioFilesTest::SetUp()
{
    TempFolderTest::SetUp();
    manager.registerBasicFormats();
}

juce::File AudioFilesTest::writeFile (const juce::String& name, const juce::MemoryBlock& bytes) const
{
    const auto f = file (name);
    // EXPECT records the failure without stopping, so the File is returned either way.
    EXPECT_TRUE (writeBytes (f, bytes));
    return f;
}

juce::AudioBuffer<float> makeBuffer (int numChannels, int numFrames, const std::function<float (int, int)>& generator)
{
    juce::AudioBuffer<float> buffer (numChannels, numFrames);
    // The generator is called for all frames of one channel before the next, which matters if it
    // keeps state between calls.
    for (int c = 0; c < numChannels; ++c)
        for (int i = 0; i < numFrames; ++i)
            buffer.setSample (c, i, generator (c, i));
    return buffer;
}

float sine (int frame, double sampleRate, double frequencyHz, double amplitude)
{
    // Not std::sin: the C libraries disagree in the last bit, and fixtures must be the same everywhere.
    return static_cast<float> (amplitude * portableMath::sin (2.0 * juce::MathConstants<double>::pi * frequencyHz * frame / sampleRate));
}

// Picks the format by extension, ignoring case; any other extension gives null, which
// writeAudioFile turns into false.
static std::unique_ptr<juce::AudioFormat> formatFor (const juce::File& file)
{
    const auto ext = file.getFileExtension().toLowerCase();
    if (ext == ".wav" || ext == ".wave")
        return std::make_unique<juce::WavAudioFormat>();
    if (ext == ".aif" || ext == ".aiff")
        return std::make_unique<juce::AiffAudioFormat>();
    if (ext == ".flac")
        return std::make_unique<juce::FlacAudioFormat>();
    return {};
}

bool writeAudioFile (const juce::File& file, const juce::AudioBuffer<float>& buffer, double sampleRate,
                     int bitsPerSample, bool floatingPoint)
{
    auto format = formatFor (file);
    if (format == nullptr)
        return false;

    // FileOutputStream appends to an existing file, so an old one has to go first.
    file.deleteFile();
    auto stream = std::make_unique<juce::FileOutputStream> (file);
    if (! stream->openedOk())
        return false;

    // JUCE's WAV writer picks float or integer for 32 bits from this option.
    juce::StringPairArray metadata;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format->createWriterFor (stream.get(), sampleRate, static_cast<unsigned int> (buffer.getNumChannels()),
                                 bitsPerSample, metadata, 0));
    if (writer == nullptr)
        return false;
    // The writer owns the stream only once it has been created. Releasing earlier would leak the
    // stream on failure; not releasing would delete it twice.
    stream.release();

    // JUCE writes 32-bit WAV as float and 32-bit AIFF as integer; other shapes go through writeRawWav.
    if (bitsPerSample == 32 && floatingPoint != writer->isFloatingPoint())
        return false;

    return writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

bool readAudioFile (const juce::File& file, juce::AudioBuffer<float>& buffer, double& sampleRate, int& bitsPerSample)
{
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (manager.createReaderFor (file));
    // On this path the caller's buffer, sampleRate and bitsPerSample stay untouched.
    if (reader == nullptr)
        return false;
    buffer.setSize (static_cast<int> (reader->numChannels), static_cast<int> (reader->lengthInSamples));
    sampleRate = reader->sampleRate;
    bitsPerSample = static_cast<int> (reader->bitsPerSample);
    return reader->read (&buffer, 0, static_cast<int> (reader->lengthInSamples), 0, true, true);
}

bool writeRawWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, int sampleRate, int bitsPerSample,
                  bool floatingPoint)
{
    juce::MemoryOutputStream samples;
    // Frames are the outer loop because WAV data is interleaved: stereo is stored as left 0, right
    // 0, left 1, right 1.
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            putSample (samples, buffer.getSample (c, i), bitsPerSample, floatingPoint);

    juce::MemoryOutputStream body;
    body.write ("WAVE", 4);
    // Format tag 3 marks IEEE float data and 1 integer PCM.
    body << chunk ("fmt ", fmtBody (floatingPoint ? 3 : 1, buffer.getNumChannels(), sampleRate, bitsPerSample))
         << chunk ("data", samples.getMemoryBlock());
    return writeBytes (file, chunk ("RIFF", body.getMemoryBlock()));
}

bool writeSparseWav (const juce::File& file, int channels, juce::int64 numFrames)
{
    const auto dataBytes = numFrames * channels * 2;
    juce::MemoryOutputStream header;
    header.write ("RIFF", 4);
    // The RIFF size leaves out its own 8 bytes: 4 for WAVE, 24 for the format chunk and 8 for the
    // data header make 36. One second of stereo has 192000 data bytes, so the field holds 192036.
    put32 (header, 36 + dataBytes);
    header.write ("WAVE", 4);
    header << chunk ("fmt ", fmtBody (1, channels, 48000, 16));
    header.write ("data", 4);
    put32 (header, dataBytes);
    // The header is 44 bytes long and is written first, since writeBytes replaces the whole file.
    // The length is cut to 32 bits just as put32 cuts the data field, so the two agree: 4294967300
    // data bytes give a field of 4 and a file of 48 bytes.
    return writeBytes (file, header.getMemoryBlock())
           && resizeFile (file, 44 + static_cast<juce::int64> (static_cast<juce::uint32> (dataBytes)));
}

std::vector<juce::String> concat (std::initializer_list<std::vector<juce::String>> parts)
{
    std::vector<juce::String> all;
    for (const auto& part : parts)
        all.insert (all.end(), part.begin(), part.end());
    return all;
}

void expectLines (const std::vector<juce::String>& actual, const std::vector<juce::String>& expected)
{
    for (size_t i = 0; i < std::max (actual.size(), expected.size()); ++i)
    {
        SCOPED_TRACE ("line " + std::to_string (i));
        const auto got = i < actual.size() ? actual[i] : juce::String ("<missing>");
        const auto want = i < expected.size() ? expected[i] : juce::String ("<extra>");
        EXPECT_EQ (got.toStdString(), want.toStdString());
    }
}

juce::MemoryBlock fileBytes (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block;
}

bool writeBytes (const juce::File& file, const juce::MemoryBlock& bytes)
{
    // An empty block leaves no file behind, because replaceWithData deletes the file when given
    // zero bytes.
    return file.replaceWithData (bytes.getData(), bytes.getSize());
}
} // namespace plexatest
