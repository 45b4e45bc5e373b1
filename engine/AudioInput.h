#pragma once

#include <vector>

#include <juce_audio_formats/juce_audio_formats.h>

#include <functional>
#include <memory>

/** Running out of memory, everywhere in the engine:

    std::bad_alloc is not a verdict on a file. The engine's functions let it pass, releasing what
    they hold on the way, and each worker thread (the processing run, the preflight run, the scan
    threads) catches it once, at its outermost frame, and ends with its own run-level message.
    What goes wrong with one file (it does not open, a read fails or is stopped, the data is
    damaged) is a result - null, false, an empty buffer, readFailed, a reason - which the runs log
    and count per file.

    Opening is the one exception: JUCE's readers size their buffers by what a header claims, so
    out of memory while opening says the file is damaged, and openAudioReader gives null for it,
    unless memory has run out for everything (memoryHeadroomAvailable says no): then it passes
    std::bad_alloc on like the rest. */

/** Input whose header claims a higher sample rate is refused as damaged. */
constexpr double maxInputSampleRate = 768000.0;

/** The reason validateForProcessing gives for float audio holding infinities or NaNs. */
inline constexpr const char* nonFiniteSamplesText = "Damaged audio: some samples are not finite numbers (infinity or NaN).";

/** The reason given for a file whose samples could not all be read. */
inline constexpr const char* incompleteReadText = "Could not read the complete audio file.";

/** What a refusal for a system reason says before the system's own text ("Permission denied",
    "Too many open files"); the callers put the file's name in front. */
inline constexpr const char* systemRefusalPrefix = "The file could not be read: ";

/** The system's reason ("Permission denied") why the calling thread's last openAudioReader, or a
    read through the reader it gave, could not get at the file; empty when the system refused
    nothing (the file opened, and whatever was wrong is in its contents). */
[[nodiscard]] juce::String lastFileSystemReason();

/** systemRefusalPrefix + lastFileSystemReason() when there is one, else otherwise. */
[[nodiscard]] juce::String systemRefusalOr (const juce::String& otherwise);

/** The properties of an opened file, read from its reader right after opening. */
struct AudioProbeResult
{
    juce::String formatName; // "WAV file", "AIFF file" or "FLAC"
    double sampleRate = 0.0;
    int sampleRateHz = 0; // sampleRate rounded, halves away from zero
    int bitsPerSample = 0;
    int numChannels = 0;
    juce::int64 lengthInSamples = 0; // frames
    bool usesFloatingPointData = false;
    double durationSeconds = 0.0; // lengthInSamples / sampleRateHz, 0 when the rate is below 1
    bool headerRepaired = false;  // see CheckedPcmReader::headerRepaired
};

/** What a file's log block and preflight line say of a file whose header was repaired. */
inline constexpr const char* headerRepairedText =
    "Header repaired: its size fields do not match the file; read by the chunks' own sizes within the file";

/** Opens a file for reading only when it is a regular file (links followed): a named pipe, a
    device or a socket gives null at once instead of an open or a read that may wait for ever.
    The check is made on the opened descriptor, so the file cannot be swapped in between. */
[[nodiscard]] std::unique_ptr<juce::InputStream> openRegularFileStream (const juce::File&);

/** Takes the properties of an opened reader. */
[[nodiscard]] AudioProbeResult probeReader (const juce::AudioFormatReader& reader);

/** Wraps the file stream of a WAV or AIFF file. While a read of its reader is in progress
    (armed), a short read or a failed seek latches `failed`; it is never reset. */
class CheckedPcmInputStream final : public juce::InputStream
{
public:
    explicit CheckedPcmInputStream (std::unique_ptr<juce::InputStream> innerStream);
    ~CheckedPcmInputStream() override;

    juce::int64 getTotalLength() override;
    bool isExhausted() override;
    int read (void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override;
    bool setPosition (juce::int64 newPosition) override;

    bool armed = false;
    bool failed = false;
    /** true: a read must return exactly the bytes asked for; false: the smaller of those and the
        bytes left in the stream. */
    bool strictByteCount = true;

    /** While armed, reads may take up to this many bytes from the file ahead of what is asked (the
        bytes the reader's call in progress will read), so that its small pieces need one file read
        between them; what is read ahead is never more than the call reads. */
    void setReadAhead (juce::int64 bytes) noexcept { readAhead = bytes; }
    /** Forgets what was read ahead and not used, putting the file back at the stream's position;
        false when that seek fails. */
    bool dropReadAhead();

    /** The first position sought while armed since this was last set to -1. */
    juce::int64 firstArmedSeek = -1;

    /** Set to true by the destructor, when not null. */
    bool* destroyed = nullptr;

private:
    int readThrough (char* dest, int numBytes);
    [[nodiscard]] int bufferedBytes() const noexcept { return bufferEnd - bufferPos; }

    std::unique_ptr<juce::InputStream> inner;
    juce::int64 readAhead = 0;
    std::vector<char> buffer;
    int bufferPos = 0, bufferEnd = 0; // buffer[bufferPos, bufferEnd) lies just before inner's position
};

/** A WAV or AIFF reader whose reads fail on any short read, failed seek or stop request, and, for
    float data, on any sample that is not a finite number. */
class CheckedPcmReader final : public juce::AudioFormatReader
{
public:
    /** Takes the inner reader, which owns `stream`. */
    CheckedPcmReader (std::unique_ptr<juce::AudioFormatReader> innerReader, CheckedPcmInputStream* stream);
    ~CheckedPcmReader() override;

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override;

    /** A read failed because float data held an infinity or a NaN. */
    [[nodiscard]] bool foundNonFiniteSamples() const noexcept { return nonFinite; }

    /** The file's RIFF size field (or ds64's) stopped short of its sample data, or its data size
        was a placeholder (0 or 0xffffffff with audio to the end of the file), as a recorder that
        dies before it finishes a take leaves them, and the reader was shown the sizes its chunks
        give (the data chunk's own size, or the rest of the file). */
    bool headerRepaired = false;

private:
    [[nodiscard]] static bool samplesAreFinite (const int* const* channels, int numChannels, int offset, int numSamples);
    [[nodiscard]] bool readPackedIntegers (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                           juce::int64 startSampleInFile, int numSamples);

    std::unique_ptr<juce::AudioFormatReader> inner;
    bool nonFinite = false;
    CheckedPcmInputStream* checkedStream = nullptr;

    // 16- and 24-bit integer WAV data is decoded here once JUCE's reader has shown where its
    // sample data starts (the place its first read seeks to, less that frame's offset); the
    // result is what its own decoding gives, bit for bit.
    bool decodesPacked = false;
    juce::int64 dataStart = -1;
    std::vector<char> packed;
};

/** The one way the program opens audio: a reader whose reads fail on any damage or on a stop
    request of the calling thread, or null. The manager is the calling thread's own, with the basic
    formats registered. Out of memory while opening gives null, as for any file whose header asks
    for more than can be had, unless memory has run out for everything: then std::bad_alloc. */
[[nodiscard]] std::unique_ptr<juce::AudioFormatReader> openAudioReader (juce::AudioFormatManager&, const juce::File&);

/** Structural check of a WAV (RIFF, RIFX, RF64, BW64) or AIFF/AIFC stream. Leaves the stream at an
    unspecified position. */
[[nodiscard]] bool checkPcmContainer (juce::InputStream&);

/** A read of the whole file through the reader the check opened, made in place of the check's own
    read to the end (a FLAC's integrity check, the finiteness check of float data), so that the
    caller can measure on the same pass. It must read every frame and every channel from the
    start, in order, through the reader, and return false as soon as a read fails. */
using WholeFileRead = std::function<bool (juce::AudioFormatReader&)>;

/** Empty when the file may be processed under these settings, else the reason shown to the user.
    targetBitDepth 0 keeps the file's depth (else 16, 24 or 32 = float); targetSampleRate 0 or less
    keeps its rate. forceMemoryCheck is set for the members of an L/R pair that is to be joined.
    wholeFileRead, when given, is called at most once, only when the check reads the whole file. */
[[nodiscard]] juce::String validateForProcessing (juce::AudioFormatManager&, const juce::File&, bool preserveOriginalFormat,
                                                  int targetBitDepth, int targetSampleRate, bool forceMemoryCheck,
                                                  const WholeFileRead& wholeFileRead = {});

/** Reads numSamples frames into every channel of the buffer from its sample 0 on, in pieces of at
    most 4096 frames. false on any failed piece or a stop request. */
[[nodiscard]] bool readBlockChecked (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& buffer, int numSamples,
                                     juce::int64 startSampleInFile);

/** readBlockChecked into the buffer from its frame startInBuffer on. */
[[nodiscard]] bool readBlockCheckedAt (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& buffer, int startInBuffer,
                                       int numSamples, juce::int64 startSampleInFile);

/** Watches a whole-file read as it is made: the file is read in pieces of the length asked for,
    and each is handed over as soon as it is in the buffer, while it is still in the cache. */
class WholeFilePieces
{
public:
    virtual ~WholeFilePieces() = default;

    /** The frames to read at a time from a file of these channels and frames (both at least 1). */
    [[nodiscard]] virtual int pieceLength (int numChannels, juce::int64 totalFrames) = 0;

    /** Frames start up to start + numFrames of every channel are now in the buffer. */
    virtual void pieceRead (const juce::AudioBuffer<float>& buffer, int start, int numFrames) = 0;
};

/** true when readWholeFile takes the reader's file: 1 to 64 channels, a rate above 0 that fits an
    int, 1 to 2^31 - 1 frames, and float samples within a quarter of the memory budget. */
[[nodiscard]] bool fitsWholeFileRead (const juce::AudioFormatReader& reader);

/** Reads a whole file into memory, held to a quarter of the memory budget. On failure the buffer
    is left empty, and so it is when out of memory is passed on. metadata and pieces may be null;
    pieces sees the read as it is made, and its pieces stop coming when the read fails. */
[[nodiscard]] bool readWholeFile (juce::AudioFormatManager&, const juce::File&, juce::AudioBuffer<float>& buffer,
                                  int& sampleRateHz, int& bitsPerSample, int& numChannels, juce::StringPairArray* metadata,
                                  WholeFilePieces* pieces = nullptr);

/** Bytes allowed for whole-file work: a quarter of physical memory, clamped to 256 … 2048 MiB. */
[[nodiscard]] double memoryBudgetBytes();

/** The budget for a machine with this much physical memory (MiB), as memoryBudgetBytes computes it. */
[[nodiscard]] double memoryBudgetBytesFor (juce::int64 physicalMemoryMiB);

/** ".wav" unless preserving, else the file's own extension lower-cased with its dot ("" when the
    name has none). */
[[nodiscard]] juce::String outputExtensionFor (const juce::File&, bool preserveOriginalFormat);
