#include "engine/OutputWriting.h"
#include "engine/SourceProof.h"

#include "engine/EngineBasics.h"
#include "engine/AudioInput.h"
#include "engine/AudioMetadata.h"
#include "engine/Dither.h"
#include "engine/MonoConversion.h"
#include "engine/PlatformFiles.h"
#include "engine/Resampler.h"
#include "engine/StereoAnalysis.h"
#include "engine/StrictFlacReader.h"
#include "preflight/TerminalLines.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#if defined(__GNUC__) && defined(__SSE2__)
 #include <emmintrin.h>
 #define PLEXA_OUTPUT_SSE2 1
#endif

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <cstdio>
 #include <fcntl.h>
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
const juce::String outputFolderError ("Could not create the output folder.");

constexpr int fileBufferBytes = 32768;
constexpr int maxFramesPerWrite = 4096;
constexpr int maxOutputChannels = 64;


/** The file's name with "_" + n before its extension. When that would pass the longest name a
    file system takes, the name before the suffix is shortened, a whole character at a time, so
    that the suffix and the extension fit. */
juce::File numberedSibling (const juce::File& file, juce::int64 n)
{
    const auto tail = "_" + juce::String (n) + file.getFileExtension();
    auto stem = file.getFileNameWithoutExtension();
    const auto room = juce::jmax (1, maxFileNameBytes - static_cast<int> (tail.getNumBytesAsUTF8()));
    while (stem.length() > 1 && static_cast<int> (stem.getNumBytesAsUTF8()) > room)
        stem = stem.dropLastCharacters (1);
    return file.getSiblingFile (stem + tail);
}

/** Integer samples for a writer of the given depth, left-justified in 32 bits as JUCE's writers
    take them: each value rounded to the nearest step of that depth (halves away from zero) and
    clamped to its range. JUCE's own float conversion scales by 2^31 - 1 and its writers then drop
    the low bits, which loses one step on values above half scale; this keeps a float that is
    exactly on a step (anything read from a file of that depth) bit for bit. */
void toLeftJustifiedInts (const float* src, int* dest, int numSamples, int bits)
{
    const auto scale = std::ldexp (1.0, bits - 1);
    const auto shift = 32 - bits;
    const auto maxValue = scale - 1.0;
    int i = 0;
#if PLEXA_OUTPUT_SSE2
    // Four at a time, the same steps as below: NaN to 0, clamp, add a half of the value's sign,
    // truncate (the clamped sums all fit 32 bits) and shift.
    const auto vScale = _mm_set1_pd (scale);
    const auto vLow = _mm_set1_pd (-scale);
    const auto vHigh = _mm_set1_pd (maxValue);
    const auto half = _mm_set1_pd (0.5);
    const auto signBit = _mm_set1_pd (-0.0);
    const auto vShift = _mm_cvtsi32_si128 (shift);
    const auto toSteps = [&] (__m128d v) {
        v = _mm_and_pd (v, _mm_cmpord_pd (v, v));
        v = _mm_min_pd (_mm_max_pd (v, vLow), vHigh);
        return _mm_cvttpd_epi32 (_mm_add_pd (v, _mm_or_pd (half, _mm_and_pd (v, signBit))));
    };
    for (; i + 4 <= numSamples; i += 4)
    {
        const auto f = _mm_loadu_ps (src + i);
        const auto low = toSteps (_mm_mul_pd (_mm_cvtps_pd (f), vScale));
        const auto high = toSteps (_mm_mul_pd (_mm_cvtps_pd (_mm_movehl_ps (f, f)), vScale));
        _mm_storeu_si128 (reinterpret_cast<__m128i*> (dest + i), _mm_sll_epi32 (_mm_unpacklo_epi64 (low, high), vShift));
    }
#endif
    for (; i < numSamples; ++i)
    {
        // The product is exact (a float times a power of two), so clamping before rounding gives
        // what rounding and then clamping would: both bounds are whole steps. Within them, adding
        // a half and truncating rounds halves away from zero without a library call; the sum never
        // rounds across a whole step.
        auto v = static_cast<double> (src[i]) * scale;
        if (std::isnan (v))
            v = 0.0;
        v = std::min (maxValue, std::max (-scale, v));
        const auto q = static_cast<juce::int64> (v + (v < 0.0 ? -0.5 : 0.5));
        dest[i] = static_cast<int> (static_cast<juce::uint32> (static_cast<juce::uint64> (q) << shift));
    }
}

/** The byte limit the test seam sets for streams created on this thread; -1 for none. */
thread_local juce::int64 threadByteLimit = -1;

/** The cause of the last failed output on this thread (see lastOutputFailureReason), as UTF-8.
    Plain bytes, not a juce::String: with MinGW a thread_local object's destructor can run after
    the thread's storage for it has been freed, and a String destroyed there releases whatever
    the heap has since written over it (seen as one byte of a later buffer made one smaller). */
using FailureReasonText = std::array<char, 1024>; // null-terminated
thread_local FailureReasonText threadFailureReason {};
static_assert (std::is_trivially_destructible_v<FailureReasonText>);


/** Syncs a closed output to the disk: the one sync each output gets, just before its move into
    place. The file is opened anew (never created: a temporary file that vanished stays missing and
    the move fails); the sync acts on the file, whichever handle asks. false with the cause
    recorded when it fails. */
bool syncFileToDisk (const juce::File& file)
{
#if JUCE_WINDOWS
    const auto handle = CreateFileW (file.getFullPathName().toWideCharPointer(), GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
    {
        noteOutputFailureReason (systemErrorText (static_cast<int> (GetLastError())));
        return false;
    }
    const auto synced = FlushFileBuffers (handle) != 0;
    const auto error = GetLastError();
    CloseHandle (handle);
#else
    const auto fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
    {
        noteOutputFailureReason (systemErrorText (errno));
        return false;
    }
    const auto synced = ::fsync (fd) == 0;
    const auto error = errno;
    ::close (fd);
#endif
    if (! synced)
        noteOutputFailureReason (systemErrorText (static_cast<int> (error)));
    return synced;
}

/** Creates the directory only if no entry of that name exists (including a dangling link).
    existed is set when the name was taken. */
bool makeDirectoryExclusively (const juce::File& dir, bool& existed, juce::String& reason)
{
    const auto outcome = createFolderExclusively (dir, reason);
    existed = outcome == CreateOutcome::nameTaken;
    return outcome == CreateOutcome::created;
}

/** "_temp" + 8 hex digits, the part a temporary name adds to its destination's name. */
constexpr int temporaryTagBytes = 13;

juce::String randomHex8()
{
    // One generator per thread: the shared system one is not safe to use from several at once.
    thread_local juce::Random random;
    return juce::String::toHexString (random.nextInt64() & 0xffffffffLL).paddedLeft ('0', 8);
}

/** A short read-only pass over a file, for the copy check. */
bool copyStreamChecked (juce::InputStream& in, juce::OutputStream& out, juce::int64 expectedBytes)
{
    juce::HeapBlock<char> block (65536);
    juce::int64 copied = 0;

    while (copied < expectedBytes)
    {
        if (stopRequested())
            return false;

        const auto wanted = static_cast<int> (std::min<juce::int64> (65536, expectedBytes - copied));
        const auto got = in.read (block.get(), wanted);
        if (got != wanted)
            return false;
        if (! out.write (block.get(), static_cast<size_t> (got)))
            return false;
        copied += got;
    }

    return true;
}
/** Makes an output's folder. Jobs writing into the same new folder may race to make it (or its
    parents); the one that loses finds it made, which is success. */
juce::Result makeOutputFolder (const juce::File& folder)
{
    auto made = folder.createDirectory();
    for (int attempt = 0; attempt < 8 && ! made.wasOk() && ! folder.isDirectory(); ++attempt)
        made = folder.createDirectory();
    return folder.isDirectory() ? juce::Result::ok() : made;
}
} // namespace

//==============================================================================
OutputFolders createOutputFolders (const juce::File& targetFolder, bool keepSameFolder)
{
    OutputFolders result;

    const auto fail = [&result] (const juce::File& path, const juce::String& reason) {
        result.error = outputFolderError + "\n" + escapeControlCharacters (path.getFullPathName()) + ": " + reason;
        return result;
    };

    // Every name is claimed by creating it, so two runs on one folder can never share one.
    juce::File base;
    for (int n = 1;; ++n)
    {
        if (n == std::numeric_limits<int>::max())
            return fail (targetFolder.getChildFile ("plx"), "every plx folder name is taken");

        const auto candidate = targetFolder.getChildFile (n == 1 ? juce::String ("plx") : "plx_" + juce::String (n));
        bool existed = false;
        juce::String reason;
        if (makeDirectoryExclusively (candidate, existed, reason))
        {
            base = candidate;
            break;
        }
        if (! existed)
            return fail (candidate, reason);
    }

    auto mono = base;
    auto stereo = base;

    if (! keepSameFolder)
    {
        mono = base.getChildFile ("Mono Files");
        stereo = base.getChildFile ("Stereo Files");
        for (const auto& sub : { mono, stereo })
        {
            bool existed = false;
            juce::String reason;
            if (! makeDirectoryExclusively (sub, existed, reason))
            {
                // The base is this run's own and new: take it back rather than leave it half made.
                (void) mono.deleteFile();
                (void) base.deleteFile();
                return fail (sub, reason);
            }
        }
    }

    result.base = base;
    result.mono = mono;
    result.stereo = stereo;
    return result;
}

juce::File outputCandidate (const juce::File& sourceFile, const juce::File& targetFolder, const juce::File& outputFolder)
{
    return outputFolder.getChildFile (sourceFile.getRelativePathFrom (targetFolder));
}

juce::File withSequentialPrefix (const juce::File& file, int index, bool prefixSequential)
{
    if (! prefixSequential)
        return file;

    const auto number = juce::String (static_cast<juce::int64> (index) + 1).paddedLeft ('0', 3);
    return file.getSiblingFile (number + " " + file.getFileName());
}

juce::File withMonoSuffix (const juce::File& file)
{
    return file.getSiblingFile (file.getFileNameWithoutExtension() + "_MONO" + file.getFileExtension());
}

juce::File pannedMonoOutputName (const juce::File& file, bool leftLouder, int panPercent)
{
    const auto name = file.getFileNameWithoutExtension() + "_MONO_pan" + (leftLouder ? "L" : "R")
                      + juce::String (panPercent) + file.getFileExtension();
    return nonExistingSibling (file.getSiblingFile (name));
}

juce::File joinedPairOutputName (const juce::File& targetFolder, const juce::File& stereoFolder, const juce::File& leftFile,
                                 const juce::String& baseName, int leftIndex, bool prefixSequential)
{
    const auto folder = stereoFolder.getChildFile (leftFile.getRelativePathFrom (targetFolder)).getParentDirectory();
    const auto joined = folder.getChildFile (baseName + "_ST" + leftFile.getFileExtension());
    return nonExistingSibling (withSequentialPrefix (joined, leftIndex, prefixSequential));
}

juce::File nonExistingSibling (const juce::File& file)
{
    if (! file.existsAsFile())
        return file;

    for (int n = 2; n <= 99999; ++n)
    {
        const auto sibling = numberedSibling (file, n);
        if (! sibling.existsAsFile())
            return sibling;
    }

    return file;
}

juce::File reserveUniqueOutputPath (const juce::File& candidate, bool preserveOriginalFormat,
                                    ReservedOutputNames& reservedNames)
{
    const auto base = candidate.withFileExtension (outputExtensionFor (candidate, preserveOriginalFormat));

    // Only a name that is free on disk is reserved, so a clash on disk never blocks a later file.
    const auto tryReserve = [&reservedNames] (const juce::File& f) {
        return ! f.exists() && reservedNames.insert (f.getFullPathName().toLowerCase()).second;
    };

    if (tryReserve (base))
        return base;

    for (juce::int64 n = 2;; ++n)
    {
        const auto next = numberedSibling (base, n);
        if (tryReserve (next))
            return next;
    }
}

//==============================================================================

juce::String lastOutputFailureReason()
{
    return juce::String::fromUTF8 (threadFailureReason.data());
}

void clearOutputFailureReason()
{
    threadFailureReason[0] = 0;
}

void noteOutputFailureReason (const juce::String& reason)
{
    // A reason longer than the room is cut at the end of a whole character.
    if (threadFailureReason[0] == 0)
        (void) reason.copyToUTF8 (threadFailureReason.data(), threadFailureReason.size());
}

std::unique_ptr<juce::AudioFormatReader> openOutputSource (juce::AudioFormatManager& formatManager, const juce::File& source)
{
    auto reader = openAudioReader (formatManager, source);
    if (reader == nullptr)
        if (const auto reason = lastFileSystemReason(); reason.isNotEmpty())
            noteOutputFailureReason (reason);
    return reader;
}

std::unique_ptr<juce::TemporaryFile> createTemporaryBeside (const juce::File& destination)
{
    const auto folder = destination.getParentDirectory();
    const auto extension = destination.getFileExtension();
    auto stem = destination.getFileNameWithoutExtension();

    // The final name fits when it is at most maxFileNameBytes; the tag must not push it over.
    const auto room = maxFileNameBytes - temporaryTagBytes - static_cast<int> (extension.getNumBytesAsUTF8());
    while (stem.isNotEmpty() && static_cast<int> (stem.getNumBytesAsUTF8()) > juce::jmax (0, room))
        stem = stem.dropLastCharacters (1);

    for (int attempt = 0; attempt < 100; ++attempt)
    {
        const auto temp = folder.getChildFile (stem + "_temp" + randomHex8() + extension);
        juce::String reason;
        const auto outcome = createFileExclusively (temp, reason);
        if (outcome == CreateOutcome::nameTaken)
            continue;
        if (outcome == CreateOutcome::failed)
        {
            noteOutputFailureReason (reason);
            return {};
        }
        return std::make_unique<juce::TemporaryFile> (destination, temp);
    }

    noteOutputFailureReason ("no free temporary file name beside " + destination.getFileName());
    return {};
}

//==============================================================================
std::unique_ptr<juce::AudioFormatWriter> createWriterWithOptions (juce::AudioFormat& format,
                                                                  std::unique_ptr<juce::OutputStream>& stream,
                                                                  const OutputWriterOptions& options)
{
    if (stream == nullptr || options.numChannels < 1 || options.sampleRate <= 0.0)
        return {};

    std::unique_ptr<juce::AudioFormatWriter> writer (
        format.createWriterFor (stream.get(), options.sampleRate, static_cast<unsigned int> (options.numChannels),
                                options.bitsPerSample, options.metadataValues, options.qualityOptionIndex));
    if (writer == nullptr)
        return {};

    // From here the writer owns the stream.
    stream.release();

    // JUCE 7 chooses the sample format from the depth (WAV: 32 is float, AIFF: 32 is integer);
    // a writer that would store another format than asked for is refused.
    if (writer->isFloatingPoint() != options.floatingPoint)
        return {};

    return writer;
}

//==============================================================================
CheckedAudioOutputStream::CheckedAudioOutputStream (std::unique_ptr<juce::FileOutputStream> innerStream, bool* writeFailedFlag)
    : inner (std::move (innerStream)), writeFailed (writeFailedFlag), byteLimit (threadByteLimit)
{
    setNewLineString ("\r\n");
    if (inner == nullptr || inner->failedToOpen())
        markFailed();
    else
    {
        highestPosition = inner->getPosition();
        buffer.resize (static_cast<size_t> (fileBufferBytes));
    }
}

CheckedAudioOutputStream::~CheckedAudioOutputStream()
{
    if (inner != nullptr)
        checkFlushed();
#if JUCE_LINUX
    if (writebackFd >= 0)
        ::close (writebackFd);
#endif
}

void CheckedAudioOutputStream::startWriteback()
{
#if JUCE_LINUX
    // Only asks the system to begin writing what it has to the disk (no wait, no durability), so
    // that the one sync before the move finds little left to do. Failures show at that sync.
    const auto end = inner->getPosition();
    if (end - writebackStart < writebackStepBytes)
        return;
    if (writebackFd < 0)
        writebackFd = ::open (inner->getFile().getFullPathName().toRawUTF8(), O_WRONLY | O_CLOEXEC);
    if (writebackFd >= 0)
        (void) ::sync_file_range (writebackFd, static_cast<off_t> (writebackStart), static_cast<off_t> (end - writebackStart),
                                  SYNC_FILE_RANGE_WRITE);
    writebackStart = end;
#endif
}

void CheckedAudioOutputStream::markFailed (const juce::String& reason)
{
    if (writeFailed != nullptr)
        *writeFailed = true;

    // The system's own words when the file stream has them; a bare short write says less.
    if (inner != nullptr && inner->getStatus().failed())
        noteOutputFailureReason (inner->getStatus().getErrorMessage());
    else if (reason.isNotEmpty())
        noteOutputFailureReason (reason);
}

bool CheckedAudioOutputStream::writeBuffered()
{
    if (bufferedBytes == 0)
        return true;

    // The file stream has no buffer of its own: this is one write(2), and a short one returns false.
    const auto ok = inner->write (buffer.data(), bufferedBytes);
    bufferedBytes = 0;
    if (! ok)
        markFailed (shortWriteReason (inner->getFile()));
    else
        startWriteback();
    return ok;
}

void CheckedAudioOutputStream::checkFlushed()
{
    // Hands the buffer to the operating system without syncing it (JUCE's flush() would fsync);
    // the one sync of an output comes just before its move into place.
    if (! writeBuffered())
        return;

    // The file's length on disk is compared with the furthest byte handed to it, which also
    // catches a file truncated behind the stream's back.
    if (inner->getStatus().failed())
        markFailed();
    else if (inner->getFile().getSize() < highestPosition)
        markFailed (shortWriteReason (inner->getFile()));
}

void CheckedAudioOutputStream::flush()
{
    if (inner == nullptr)
    {
        markFailed();
        return;
    }
    checkFlushed();
}

bool CheckedAudioOutputStream::setPosition (juce::int64 newPosition)
{
    if (inner == nullptr)
    {
        markFailed();
        return false;
    }

    if (newPosition == getPosition())
        return true;

    checkFlushed();
    const auto ok = inner->setPosition (newPosition);
    if (! ok)
        markFailed();
    return ok;
}

juce::int64 CheckedAudioOutputStream::getPosition()
{
    return inner != nullptr ? inner->getPosition() + static_cast<juce::int64> (bufferedBytes) : 0;
}

bool CheckedAudioOutputStream::write (const void* dataToWrite, size_t numberOfBytes)
{
    if (inner == nullptr)
    {
        markFailed();
        return false;
    }

    auto bytes = numberOfBytes;
    auto limited = false;
    if (byteLimit >= 0)
    {
        const auto room = static_cast<size_t> (std::max<juce::int64> (0, byteLimit - bytesAccepted));
        if (bytes > room)
        {
            bytes = room;
            limited = true;
        }
    }

    auto ok = true;
    if (bytes > 0)
    {
        if (bufferedBytes + bytes > buffer.size())
            ok = writeBuffered();

        if (ok && bytes >= buffer.size())
        {
            ok = inner->write (dataToWrite, bytes);
            if (! ok)
                markFailed (shortWriteReason (inner->getFile()));
            else
                startWriteback();
        }
        else if (ok)
        {
            std::memcpy (buffer.data() + bufferedBytes, dataToWrite, bytes);
            bufferedBytes += bytes;
        }
    }

    if (ok)
    {
        bytesAccepted += static_cast<juce::int64> (bytes);
        highestPosition = std::max (highestPosition, getPosition());
    }

    if (ok && limited)
        markFailed (systemErrorText (ENOSPC)); // the seam stands in for a full disk
    return ok && ! limited;
}

CheckedAudioOutputStream::ScopedByteLimit::ScopedByteLimit (juce::int64 maxBytes) : previous (threadByteLimit)
{
    threadByteLimit = std::max<juce::int64> (0, maxBytes);
}

CheckedAudioOutputStream::ScopedByteLimit::~ScopedByteLimit()
{
    threadByteLimit = previous;
}

//==============================================================================
std::unique_ptr<juce::AudioFormatWriter> createOutputWriter (const juce::File& temporaryFile, const juce::String& extension,
                                                             double sampleRate, int numChannels, int bitsPerSample,
                                                             const juce::StringPairArray& metadata, bool& writeFailed)
{
    const auto kind = audioFileKindForExtension (extension);

    std::unique_ptr<juce::AudioFormat> format;
    auto quality = 0;
    if (kind == AudioFileKind::aiff)
        format = std::make_unique<juce::AiffAudioFormat>();
    else if (kind == AudioFileKind::flac)
    {
        if (bitsPerSample != 16 && bitsPerSample != 24)
            return {};
        format = std::make_unique<juce::FlacAudioFormat>();
        quality = 5;
    }
    else if (kind == AudioFileKind::wav)
        format = std::make_unique<juce::WavAudioFormat>();
    else
        return {};

    if (! makeOutputFolder (temporaryFile.getParentDirectory()).wasOk())
        return {};

    auto fileStream = std::make_unique<juce::FileOutputStream> (temporaryFile, 0); // the checked stream buffers
    if (! fileStream->openedOk())
    {
        // The system's reason ("Too many open files"), before the caller's guess at one.
        noteOutputFailureReason (fileStream->getStatus().getErrorMessage());
        return {};
    }

    std::unique_ptr<juce::OutputStream> checked = std::make_unique<CheckedAudioOutputStream> (std::move (fileStream), &writeFailed);

    OutputWriterOptions options;
    options.sampleRate = sampleRate;
    options.numChannels = numChannels;
    options.bitsPerSample = bitsPerSample;
    options.qualityOptionIndex = quality;
    options.floatingPoint = bitsPerSample == 32;
    // WAV metadata chunks are written by our own code after the audio (JUCE's WAV writer trusts the
    // counts it is given); AIFF gets a map bounded by the entries present and its text chunks
    // after the audio; FLAC carries none.
    juce::MemoryBlock trailingChunks;
    if (kind == AudioFileKind::wav)
        trailingChunks = riffMetadataChunks (withRewriteInCodingHistory (metadata, sampleRate, numChannels, bitsPerSample));
    else if (kind == AudioFileKind::aiff)
    {
        options.metadataValues = aiffWriterMetadata (metadata);
        trailingChunks = aiffMetadataChunks (metadata);
    }

    return withAppendedChunks (createWriterWithOptions (*format, checked, options), temporaryFile,
                               std::move (trailingChunks), writeFailed);
}

//==============================================================================
bool moveFileWithoutReplacing (const juce::File& from, const juce::File& to, bool* destinationExisted)
{
    juce::String reason;
    const auto outcome = moveWithoutReplacing (from, to, reason);
    if (destinationExisted != nullptr)
        *destinationExisted = outcome == MoveOutcome::destinationExists;
    if (outcome == MoveOutcome::failed && reason.isNotEmpty())
        noteOutputFailureReason (reason);
    return outcome == MoveOutcome::moved;
}

//==============================================================================
PendingOutputFile::~PendingOutputFile()
{
    discard();
}

void PendingOutputFile::discard()
{
    writer.reset();
    if (temporary != nullptr)
    {
        temporary->getFile().deleteFile();
        temporary.reset();
    }
}

bool PendingOutputFile::open (const juce::File& destination, const juce::String& extension, double sampleRate,
                              int numChannels, int bitsPerSample, const juce::StringPairArray& metadata)
{
    discard();
    clearOutputFailureReason();
    writeFailed = false;
    framesWritten = 0;

    const auto ext = normalisedExtension (extension);
    isFlac = ext == ".flac";

    if (const auto made = makeOutputFolder (destination.getParentDirectory()); ! made.wasOk())
    {
        noteOutputFailureReason (made.getErrorMessage());
        return false;
    }

    temporary = createTemporaryBeside (destination);
    if (temporary == nullptr)
        return false;

    writer = createOutputWriter (temporary->getFile(), ext, sampleRate, numChannels, bitsPerSample, metadata, writeFailed);

    if (writer == nullptr)
    {
        noteOutputFailureReason ("no " + ext + " writer for " + juce::String (numChannels) + " channels at "
                                 + juce::String (bitsPerSample) + " bits");
        discard();
        return false;
    }

    ditherKeys.clear();
    if (const auto dither = currentOutputDither();
        dither.has_value() && ! writer->isFloatingPoint() && dither->reduces (static_cast<int> (writer->getBitsPerSample())))
        for (int c = 0; c < numChannels; ++c)
            ditherKeys.push_back (ditherChannelKey (dither->seed, c));
    return true;
}

bool PendingOutputFile::canWrite() const
{
    return writer != nullptr && ! writeFailed && ! stopRequested();
}

bool PendingOutputFile::writeFrames (const float* const* channels, int numFrames)
{
    if (numFrames < 0 || ! canWrite())
        return false;

    for (int done = 0; done < numFrames;)
    {
        if (! canWrite())
            return false;

        const auto n = std::min (maxFramesPerWrite, numFrames - done);
        const auto numChannels = writer->getNumChannels();
        if (numChannels < 1 || numChannels > maxOutputChannels)
            return false;
        const float* piece[maxOutputChannels] = {};
        for (int c = 0; c < numChannels; ++c)
            piece[c] = channels[c] + done;

        auto ok = false;
        if (writer->isFloatingPoint())
            ok = writer->writeFromFloatArrays (piece, numChannels, n);
        else
        {
            const auto bits = writer->getBitsPerSample();
            if (bits < 8 || bits > 32)
                return false;
            scratch.resize (static_cast<size_t> (numChannels * maxFramesPerWrite));
            const int* intPiece[maxOutputChannels] = {};
            for (int c = 0; c < numChannels; ++c)
            {
                auto* dest = scratch.data() + c * maxFramesPerWrite;
                if (ditherKeys.empty())
                    toLeftJustifiedInts (piece[c], dest, n, bits);
                else
                    toLeftJustifiedIntsDithered (piece[c], dest, n, bits, ditherKeys[static_cast<size_t> (c)], framesWritten);
                intPiece[c] = dest;
            }
            ok = writer->write (intPiece, n);
        }

        if (! ok || writeFailed)
        {
            writeFailed = true;
            return false;
        }
        framesWritten += n;
        done += n;
    }
    return true;
}

//==============================================================================
void FinishTicket::wait() const
{
    std::unique_lock<std::mutex> lock (mutex);
    completed.wait (lock, [this] { return done; });
}

bool FinishTicket::waitFor (int milliseconds) const
{
    std::unique_lock<std::mutex> lock (mutex);
    return completed.wait_for (lock, std::chrono::milliseconds (milliseconds), [this] { return done; });
}

bool FinishTicket::isDone() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return done;
}

bool FinishTicket::succeeded() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return ok;
}

bool FinishTicket::destinationExisted() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return existed;
}

juce::String FinishTicket::failureReason() const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return reason;
}

void FinishTicket::complete (bool succeededNow, bool destinationWasThere, const juce::String& why)
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        ok = succeededNow;
        existed = destinationWasThere;
        reason = why;
        done = true;
    }
    completed.notify_all();
}

OutputFinisher::OutputFinisher()
{
    try
    {
        thread = std::thread ([this] { work(); });
        running = true;
    }
    catch (const std::system_error&)
    {
        running = false;
    }
}

OutputFinisher::~OutputFinisher()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        ending = true;
    }
    jobAdded.notify_all();
    if (thread.joinable())
        thread.join();
}

std::shared_ptr<FinishTicket> OutputFinisher::finishLater (std::unique_ptr<juce::TemporaryFile> temporary,
                                                           std::function<bool()> stillValid)
{
    Job job { std::move (temporary), std::move (stillValid), std::make_shared<FinishTicket>() };
    auto ticket = job.ticket;
    if (! running)
    {
        finishNow (job);
        return ticket;
    }
    {
        const std::lock_guard<std::mutex> lock (mutex);
        jobs.push_back (std::move (job));
    }
    jobAdded.notify_one();
    return ticket;
}

void OutputFinisher::work()
{
    for (;;)
    {
        Job job;
        {
            std::unique_lock<std::mutex> lock (mutex);
            jobAdded.wait (lock, [this] { return ending || ! jobs.empty(); });
            if (jobs.empty())
                return; // ending, and everything handed over is finished
            job = std::move (jobs.front());
            jobs.pop_front();
        }
        finishNow (job);
    }
}

void OutputFinisher::finishNow (Job& job)
{
    clearOutputFailureReason();
    auto existed = false;
    auto ok = false;
    try
    {
        const auto temporaryFile = job.temporary->getFile();
        ok = syncFileToDisk (temporaryFile);
        if (ok && job.stillValid && ! job.stillValid())
        {
            noteOutputFailureReason (sourceChangedText);
            ok = false;
        }
        ok = ok && moveFileWithoutReplacing (temporaryFile, job.temporary->getTargetFile(), &existed);
    }
    catch (const std::bad_alloc&)
    {
        ok = false;
    }
    const auto reason = lastOutputFailureReason();
    job.temporary.reset(); // removes the temporary file unless it became the destination
    job.ticket->complete (ok, existed, reason);
}

namespace
{
thread_local OutputFinisher::Scope* currentFinisherScope = nullptr;
}

OutputFinisher::Scope::Scope (OutputFinisher& finisherToUse) : finisher (finisherToUse), previous (currentFinisherScope)
{
    currentFinisherScope = this;
}

OutputFinisher::Scope::~Scope()
{
    currentFinisherScope = previous;
}

OutputFinisher::Scope* OutputFinisher::Scope::current()
{
    return currentFinisherScope;
}

bool PendingOutputFile::finish()
{
    if (writer == nullptr || temporary == nullptr)
    {
        discard();
        return false;
    }

    // Closing the writer writes the headers and flushes; the checked stream records any failure.
    writer.reset();

    auto ok = ! writeFailed && ! stopRequested();
    if (stopRequested())
        noteOutputFailureReason ("stopped");

    if (ok && isFlac)
    {
        auto stream = std::make_unique<juce::FileInputStream> (temporary->getFile());
        ok = stream->openedOk();
        if (ok)
        {
            StrictFlacReader reader (stream.release());
            ok = reader.isOk() && ! reader.hasFailed() && reader.lengthInSamples == framesWritten
                 && reader.verifyWholeFile() && ! stopRequested();
        }
        if (! ok)
            noteOutputFailureReason (stopRequested() ? juce::String ("stopped")
                                                     : juce::String ("the written FLAC file did not decode back to what was written"));
    }

    // Handed to the finisher once complete and checked: it syncs and moves it off this thread.
    if (auto* scope = OutputFinisher::Scope::current(); ok && scope != nullptr && ! stopRequested())
    {
        if (! publishedSourceIsProven())
        {
            discard();
            return false;
        }
        scope->ticket = scope->finisher.finishLater (std::move (temporary), sourceIdentityCheck());
        return true;
    }

    ok = ok && ! stopRequested() && syncFileToDisk (temporary->getFile()) && publishedSourceIsProven()
         && moveFileWithoutReplacing (temporary->getFile(), temporary->getTargetFile());

    if (! ok)
    {
        discard();
        return false;
    }

    temporary.reset(); // the temporary name no longer exists; nothing to delete
    return true;
}

//==============================================================================
bool writeBufferToFile (const juce::File& destination, const juce::String& extension, const juce::AudioBuffer<float>& buffer,
                        double sampleRate, int bitsPerSample, const juce::StringPairArray& metadata)
{
    clearOutputFailureReason();
    if (buffer.getNumChannels() < 1 || buffer.getNumSamples() < 1)
    {
        noteOutputFailureReason ("no audio to write");
        return false;
    }

    PendingOutputFile pending;
    if (! pending.open (destination, extension, sampleRate, buffer.getNumChannels(), bitsPerSample, metadata)
        || pending.hasFailed())
        return false;

    if (! pending.writeFrames (buffer.getArrayOfReadPointers(), buffer.getNumSamples()))
        return false;

    return pending.finish();
}

//==============================================================================
namespace
{
/** Copies the source's bytes into the temporary file; nullopt on success, else the cause (which may be
    empty when the system gives none). */
std::optional<juce::String> copyBytesInto (const juce::File& source, const juce::File& copy)
{
    // A regular file only: a source swapped for a pipe or a device since the preflight would
    // block the copy or never end.
    clearLastFileError();
    const auto in = openRegularFileStream (source);
    if (in == nullptr)
    {
        if (const auto reason = lastFileSystemReason(); reason.isNotEmpty() && source.exists())
            return reason; // refused by the system ("Too many open files"), not swapped for a pipe
        return source.exists() ? juce::String ("could not open the source as a regular file")
                               : juce::String ("the source file no longer exists");
    }

    const auto sourceBytes = in->getTotalLength();
    auto fileStream = std::make_unique<juce::FileOutputStream> (copy, 0); // the checked stream buffers
    if (! fileStream->openedOk())
        return fileStream->getStatus().getErrorMessage();

    auto writeFailed = false;
    auto copied = false;
    {
        CheckedAudioOutputStream out (std::move (fileStream), &writeFailed);
        copied = copyStreamChecked (*in, out, sourceBytes);
    }
    if (! copied && ! writeFailed)
        return stopRequested() ? juce::String ("stopped")
                               : juce::String ("the source could not be read to its end (changed or damaged while copying)");
    if (writeFailed || copy.getSize() != sourceBytes)
        return shortWriteReason (copy);
    return std::nullopt;
}

/** Checks the copy of a source of this kind; nullopt when it passes, else the cause. */
std::optional<juce::String> verifyCopy (AudioFileKind kind, const juce::File& copy)
{
    if (kind == AudioFileKind::wav || kind == AudioFileKind::aiff)
    {
        juce::FileInputStream check (copy);
        if (! check.openedOk() || ! checkPcmContainer (check))
            return "the copy failed its structure check (the source is damaged or changed while copying)";
    }
    else if (kind == AudioFileKind::flac)
    {
        // A source cut short after it was read but before it was copied gives a consistent copy of a
        // broken file: the copy must decode to its end with the length and MD5 its header declares.
        auto stream = std::make_unique<juce::FileInputStream> (copy);
        auto decodes = stream->openedOk();
        if (decodes)
        {
            StrictFlacReader reader (stream.release());
            decodes = reader.isOk() && ! reader.hasFailed() && reader.verifyWholeFile();
        }
        if (! decodes)
            return stopRequested() ? juce::String ("stopped")
                                   : juce::String ("the copy did not decode to its end (the source is damaged or changed while copying)");
    }
    return std::nullopt;
}
} // namespace

CopyOutcome copyFileVerified (const juce::File& source, const juce::File& destination)
{
    clearOutputFailureReason();
    const auto failed = [] (const juce::String& reason) {
        noteOutputFailureReason (reason);
        return CopyOutcome::Failed;
    };

    if (const auto made = makeOutputFolder (destination.getParentDirectory()); ! made.wasOk())
        return failed (made.getErrorMessage());
    if (destination.existsAsFile())
        return CopyOutcome::DestinationExists;

    if (stopRequested())
        return failed ("stopped");

    auto temporary = createTemporaryBeside (destination);
    if (temporary == nullptr)
        return CopyOutcome::Failed;
    const auto copy = temporary->getFile();

    if (const auto copyFailure = copyBytesInto (source, copy))
        return failed (*copyFailure);

    if (stopRequested())
        return failed ("stopped");

    // A source proven to be the one the preflight read and checked is verified by its bytes: the
    // copy must hold exactly the bytes read from it. Any other is checked as audio.
    const auto kind = audioFileKindOf (source);
    auto* watch = SourceWatch::forFile (source);
    if (watch != nullptr && watch->reference().hash.has_value())
    {
        if (! publishedSourceIsProven())
            return CopyOutcome::Failed;
        const auto copied = fileBytesHash (copy);
        if (! copied.has_value() || *copied != *watch->reference().hash)
            return failed ("the copy does not hold the bytes read from the source");
        if (kind != AudioFileKind::flac)
            if (const auto checkFailure = verifyCopy (kind, copy))
                return failed (*checkFailure);
    }
    else if (const auto checkFailure = verifyCopy (kind, copy))
    {
        return failed (*checkFailure);
    }

    if (stopRequested())
        return failed ("stopped");
    if (destination.exists())
        return CopyOutcome::DestinationExists;

    if (auto* scope = OutputFinisher::Scope::current())
    {
        if (! publishedSourceIsProven())
            return CopyOutcome::Failed;
        scope->ticket = scope->finisher.finishLater (std::move (temporary), sourceIdentityCheck());
        return CopyOutcome::Copied; // for now: the ticket tells
    }

    if (! syncFileToDisk (copy))
        return CopyOutcome::Failed;

    if (! publishedSourceIsProven())
        return CopyOutcome::Failed;

    auto destinationExisted = false;
    if (moveFileWithoutReplacing (copy, destination, &destinationExisted))
        return CopyOutcome::Copied;
    return destinationExisted ? CopyOutcome::DestinationExists : CopyOutcome::Failed;
}

//==============================================================================
namespace
{
/** For Preserve: a 32-bit file must be float and must not be going to AIFF. */
bool acceptsPreservedDepth (juce::AudioFormatManager& formatManager, const juce::File& file, const juce::String& destExt)
{
    auto reader = openOutputSource (formatManager, file);
    if (reader == nullptr)
        return false;
    if (reader->bitsPerSample == 32
        && (! reader->usesFloatingPointData || audioFileKindForExtension (destExt) == AudioFileKind::aiff))
        return false;
    return true;
}

/** The pair's two mono files read in order as one two-channel source, the shorter side padded
    with silence up to the pair's length. */
class JoinedSource
{
public:
    JoinedSource (juce::AudioFormatReader& leftReader, juce::AudioFormatReader& rightReader)
        : readers { &leftReader, &rightReader }
    {
    }

    [[nodiscard]] bool read (juce::AudioBuffer<float>& into, int start, int numFrames)
    {
        if (side.getNumSamples() < numFrames)
            side.setSize (1, numFrames, false, false, true);

        for (int c = 0; c < 2; ++c)
        {
            const auto available = static_cast<int> (juce::jlimit<juce::int64> (0, numFrames, readers[c]->lengthInSamples - position));
            if (available > 0 && ! readBlockChecked (*readers[c], side, available, position))
                return false;
            if (available > 0)
                into.copyFrom (c, start, side, 0, 0, available);
            if (available < numFrames)
                into.clear (c, start + available, numFrames - available);
        }
        position += numFrames;
        return true;
    }

private:
    juce::AudioFormatReader* readers[2];
    juce::AudioBuffer<float> side;
    juce::int64 position = 0;
};
} // namespace

bool joinFitsInMemory (const StereoPairSources& pair, int targetSampleRate)
{
    // The join is streamed (engine/MonoConversion.h, writeStreamedOutput): its memory does not
    // grow with the length, so only a pair without frames or rate cannot be joined.
    juce::ignoreUnused (targetSampleRate);
    return pair.lengthInSamples >= 1 && pair.sampleRate >= 1;
}

bool joinPairToStereo (juce::AudioFormatManager& formatManager, const StereoPairSources& pair,
                       const juce::File& destination, const ConversionOptions& options, bool detectClipped, double* guardDb)
{
    const auto targetSampleRate = options.targetSampleRate;
    const auto targetBitDepth = options.targetBitDepth;
    clearOutputFailureReason();
    if (! joinFitsInMemory (pair, targetSampleRate))
        return false;

    const auto destExt = destination.getFileExtension().toLowerCase();

    if (targetBitDepth == 0)
        if (! acceptsPreservedDepth (formatManager, pair.left, destExt) || ! acceptsPreservedDepth (formatManager, pair.right, destExt))
            return false;

    auto left = openOutputSource (formatManager, pair.left);
    auto right = openOutputSource (formatManager, pair.right);
    if (left == nullptr || right == nullptr || left->numChannels != 1 || right->numChannels != 1)
        return false;
    const auto leftRate = static_cast<int> (std::round (left->sampleRate));
    if (leftRate <= 0 || leftRate != static_cast<int> (std::round (right->sampleRate)))
        return false;

    // The clip decision is the joined source's peak, taken in a first pass over both files.
    auto clipped = false;
    if (detectClipped)
    {
        const auto leftPeak = measurePeak (*left, 1);
        const auto rightPeak = measurePeak (*right, 1);
        if (! leftPeak.has_value() || ! rightPeak.has_value())
            return false;
        clipped = std::max (*leftPeak, *rightPeak) > clipThreshold;
    }

    const auto leftBits = static_cast<int> (left->bitsPerSample), rightBits = static_cast<int> (right->bitsPerSample);
    int bits = 24;
    if (targetBitDepth == 16 || targetBitDepth == 24 || targetBitDepth == 32)
        bits = targetBitDepth;
    else if (leftBits >= 1)
        bits = leftBits;
    else if (rightBits >= 1)
        bits = rightBits;

    StreamedOutput output;
    output.destination = destination;
    output.numChannels = 2;
    output.sourceFrames = pair.lengthInSamples;
    output.sourceRate = leftRate;
    output.outputRate = targetSampleRate > 0 ? targetSampleRate : leftRate;
    output.bits = bits;
    const auto outputFrames = output.outputRate != leftRate ? resampledLength (pair.lengthInSamples, leftRate, output.outputRate)
                                                            : pair.lengthInSamples;
    output.metadata = outputMetadataFrom (pair.left, leftRate, output.outputRate, outputFrames, destExt);

    std::optional<JoinedSource> source;
    const auto openSource = [&]() -> StreamedRead {
        source.emplace (*left, *right);
        return [&source] (juce::AudioBuffer<float>& into, int start, int numFrames) { return source->read (into, start, numFrames); };
    };
    return writeStreamedOutput (openSource, output, options.withClipFix (clipped), guardDb);
}
