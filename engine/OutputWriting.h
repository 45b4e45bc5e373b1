#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include "engine/MonoConversion.h"
#include "engine/PlatformFiles.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

/* What reaches the disk when.
   - Outputs: written to a temporary file beside their destination and handed to the operating
     system as they go, never synced while being written (no sync at flushes or seeks); each output
     is synced once, as a whole file, just before its move to its own name, so a name that exists
     always holds a complete file, even after a power cut.
   - The run log: each line goes to the operating system in one write as it is written (complete up
     to its last line if the program dies) and the file is synced once, after its footer, which a
     stopped run writes too (see RunLogWriter).
   A failed sync counts as a failed write: the output is not published, the log stops.
   On Linux an output's writeback to the disk is started every few MiB while it is written
   (sync_file_range without waiting: no sync, no durability, only less left for the final sync). */

/** The folders a run writes into. On failure error holds the user-facing text and the files are
    unset. */
struct OutputFolders
{
    juce::File base;    // "plx", "plx_2", ... inside the target folder
    juce::File mono;    // base / "Mono Files", or base itself when keeping one folder
    juce::File stereo;  // base / "Stereo Files", or base itself when keeping one folder
    juce::String error; // empty on success
};

/** Creates a new output base inside the target folder ("plx", else "plx_2", "plx_3", ... whichever
    name is free) and, unless keepSameFolder, its "Mono Files" and "Stereo Files" folders. Each name
    is taken by creating it: an existing entry of that name (a folder, a file, a dangling link, or
    one made a moment ago by another run) counts as taken, so an existing folder is never reused.
    On failure the error is "Could not create the output folder." followed on a new line by the
    path and the system's reason. */
[[nodiscard]] OutputFolders createOutputFolders (const juce::File& targetFolder, bool keepSameFolder);

/** outputFolder / (sourceFile relative to targetFolder): subfolders are mirrored. */
[[nodiscard]] juce::File outputCandidate (const juce::File& sourceFile, const juce::File& targetFolder,
                                          const juce::File& outputFolder);

/** When prefixSequential, "NNN " + name with NNN = index + 1 padded to three digits; else unchanged. */
[[nodiscard]] juce::File withSequentialPrefix (const juce::File& file, int index, bool prefixSequential);

/** name + "_MONO" + extension. */
[[nodiscard]] juce::File withMonoSuffix (const juce::File& file);

/** name + "_MONO_pan" + ("L" or "R") + panPercent + extension, then nonExistingSibling. */
[[nodiscard]] juce::File pannedMonoOutputName (const juce::File& file, bool leftLouder, int panPercent);

/** baseName + "_ST" + the left file's extension, in the stereo folder's mirror of the left file's
    subfolder, with the sequential prefix of leftIndex (the left file's 0-based position in the
    input list), then nonExistingSibling. */
[[nodiscard]] juce::File joinedPairOutputName (const juce::File& targetFolder, const juce::File& stereoFolder,
                                               const juce::File& leftFile, const juce::String& baseName, int leftIndex,
                                               bool prefixSequential);

/** The file itself unless it exists as a regular file, else the first of name_2, name_3, ...
    (up to _99999) that does not; the file unchanged when all exist. */
[[nodiscard]] juce::File nonExistingSibling (const juce::File& file);

/** The lower-cased full paths handed out so far in one run. */
using ReservedOutputNames = std::set<juce::String>;

/** Gives the candidate the output extension, then returns the first of candidate, candidate_2,
    candidate_3, ... that exists neither on disk nor in reservedNames, and reserves it. */
[[nodiscard]] juce::File reserveUniqueOutputPath (const juce::File& candidate, bool preserveOriginalFormat,
                                                  ReservedOutputNames& reservedNames);

//==============================================================================
/** Why the last output attempted on this thread failed, as the system or the check put it ("No
    space left on device", "File name too long", "the source file no longer exists"); empty when
    the cause is not known. Set by PendingOutputFile, writeBufferToFile and copyFileVerified (the
    first cause of an output wins); cleared when one of them starts a new output and by
    clearOutputFailureReason. */
[[nodiscard]] juce::String lastOutputFailureReason();

void clearOutputFailureReason();
/** Records a cause for the output in progress unless one is already recorded. */
void noteOutputFailureReason (const juce::String& reason);

/** openAudioReader for a source an output is made from: when the system refuses the file ("Too
    many open files"), its reason is recorded as the output's cause. */
[[nodiscard]] std::unique_ptr<juce::AudioFormatReader> openOutputSource (juce::AudioFormatManager& formatManager,
                                                                         const juce::File& source);

/** The longest file name, in UTF-8 bytes, that outputs and their temporary files may have. */
constexpr int maxFileNameBytes = 255;

/** A new, empty temporary file beside the destination (created exclusively, so it cannot be
    another output's), whose name fits the file system whenever the destination's name does: the
    destination's name without extension, shortened when needed, + "_temp" + 8 hex digits + the
    extension. Null on failure, with the cause recorded (see lastOutputFailureReason). */
[[nodiscard]] std::unique_ptr<juce::TemporaryFile> createTemporaryBeside (const juce::File& destination);

//==============================================================================
/** The options an audio writer is created with (JUCE 7 takes them as separate arguments). */
struct OutputWriterOptions
{
    double sampleRate = 0.0;
    int numChannels = 0;
    int bitsPerSample = 0;
    int qualityOptionIndex = 0;
    bool floatingPoint = false; // 32-bit float samples; integer otherwise
    juce::StringPairArray metadataValues;
};

/** The format's writer on the stream for these options, or null when the format cannot write them
    exactly (an unsupported depth, or float asked of a format that writes 32-bit integers and the
    other way round). On success the writer owns the stream and `stream` is released. */
[[nodiscard]] std::unique_ptr<juce::AudioFormatWriter> createWriterWithOptions (juce::AudioFormat& format,
                                                                                std::unique_ptr<juce::OutputStream>& stream,
                                                                                const OutputWriterOptions& options);

/** An output stream that records every failed write, seek or flush of its file stream in a flag
    that it only ever sets. It buffers writes itself (32768 bytes), so the file stream should be
    made without a buffer (size 0): each buffer then reaches the file in one write(2) whose short
    write is reported. flush() and seeks hand the buffer to the operating system but never sync it
    to the disk; a flush also fails when the file on disk ends short of what was written. */
class CheckedAudioOutputStream final : public juce::OutputStream
{
public:
    CheckedAudioOutputStream (std::unique_ptr<juce::FileOutputStream> innerStream, bool* writeFailedFlag);
    ~CheckedAudioOutputStream() override;

    void flush() override;
    bool setPosition (juce::int64 newPosition) override;
    juce::int64 getPosition() override;
    bool write (const void* dataToWrite, size_t numberOfBytes) override;

    /** Test seam, the way a full disk behaves: while one exists, every CheckedAudioOutputStream
        created on the same thread accepts only this many bytes in total (a write that crosses the
        limit stores the part that fits and fails). Nests; the innermost wins. */
    class ScopedByteLimit
    {
    public:
        explicit ScopedByteLimit (juce::int64 maxBytes);
        ~ScopedByteLimit();

    private:
        juce::int64 previous;
        JUCE_DECLARE_NON_COPYABLE (ScopedByteLimit)
    };

private:
    void markFailed (const juce::String& reason = {});
    void checkFlushed();
    bool writeBuffered();
    void startWriteback();

    std::unique_ptr<juce::FileOutputStream> inner;
    bool* writeFailed = nullptr;
    juce::int64 byteLimit = -1; // -1: no limit
    juce::int64 bytesAccepted = 0;
    juce::int64 highestPosition = 0; // furthest byte written; the file must reach it after a flush
    std::vector<char> buffer;
    size_t bufferedBytes = 0;
#if JUCE_LINUX
    static constexpr juce::int64 writebackStepBytes = 4 * 1024 * 1024;
    int writebackFd = -1;           // a second descriptor of the file, for sync_file_range
    juce::int64 writebackStart = 0; // what lies before has been handed to the disk's writeback
#endif

    JUCE_DECLARE_NON_COPYABLE (CheckedAudioOutputStream)
};

/** A writer for the extension (".wav"/".wave", ".aif"/".aiff", ".flac"; case ignored, the dot
    optional) on a new file stream (32768-byte buffer) through a CheckedAudioOutputStream bound to
    writeFailed. 32 bits means float. FLAC only at 16 or 24 bits (quality 5). Null when the file
    cannot be opened (the system's reason recorded, see lastOutputFailureReason) or the format
    cannot write this combination. Creates the parent folder. */
[[nodiscard]] std::unique_ptr<juce::AudioFormatWriter> createOutputWriter (const juce::File& temporaryFile,
                                                                           const juce::String& extension, double sampleRate,
                                                                           int numChannels, int bitsPerSample,
                                                                           const juce::StringPairArray& metadata,
                                                                           bool& writeFailed);

/** Moves `from` to `to` only if `to` does not exist, atomically where the file system allows
    (renameat2 RENAME_NOREPLACE, else a hard link and unlink). Never replaces anything.
    destinationExisted is set when the move failed because `to` was there. */
[[nodiscard]] bool moveFileWithoutReplacing (const juce::File& from, const juce::File& to, bool* destinationExisted = nullptr);

//==============================================================================
/** What became of an output handed to an OutputFinisher, once it is done. */
class FinishTicket
{
public:
    /** Waits until the output is on disk under its name, or has failed. */
    void wait() const;
    /** Waits at most this long; true when it is done. */
    [[nodiscard]] bool waitFor (int milliseconds) const;
    [[nodiscard]] bool isDone() const;

    /** Once done: the output holds its name. */
    [[nodiscard]] bool succeeded() const;
    /** Once done and failed: the destination was there when the move was tried. */
    [[nodiscard]] bool destinationExisted() const;
    /** Once done and failed: why, as lastOutputFailureReason gives it (may be empty). */
    [[nodiscard]] juce::String failureReason() const;

    void complete (bool ok, bool existed, const juce::String& reason);

private:
    mutable std::mutex mutex;
    mutable std::condition_variable completed;
    bool done = false, ok = false, existed = false;
    juce::String reason;
};

/** Syncs finished outputs to the disk and moves them to their names on a thread of its own, one
    after the other in the order they were handed over, so the thread that wrote one goes on with
    its next file while the disk catches up. The guarantees are those of PendingOutputFile::finish
    and copyFileVerified: an output takes its name only after its data is on disk, never replacing
    anything, and a failure leaves nothing. The destructor finishes everything handed over first. */
class OutputFinisher
{
public:
    OutputFinisher();
    ~OutputFinisher();

    /** false when its thread could not be started; outputs are then finished where they are made. */
    [[nodiscard]] bool isRunning() const noexcept { return running; }

    /** Hands over a complete, checked temporary file to be synced and moved to its target;
        stillValid (may be empty) is asked right before the move and stops it when false (the
        cause is then sourceChangedText). */
    [[nodiscard]] std::shared_ptr<FinishTicket> finishLater (std::unique_ptr<juce::TemporaryFile> temporary,
                                                             std::function<bool()> stillValid);

    /** While one exists on a thread, the outputs that thread completes (PendingOutputFile::finish,
        copyFileVerified) are handed to the finisher instead of being synced and moved there;
        ticket is the last one handed over. */
    class Scope
    {
    public:
        explicit Scope (OutputFinisher& finisherToUse);
        ~Scope();
        [[nodiscard]] static Scope* current();

        OutputFinisher& finisher;
        std::shared_ptr<FinishTicket> ticket;

    private:
        Scope* previous = nullptr;
        JUCE_DECLARE_NON_COPYABLE (Scope)
    };

private:
    struct Job
    {
        std::unique_ptr<juce::TemporaryFile> temporary;
        std::function<bool()> stillValid;
        std::shared_ptr<FinishTicket> ticket;
    };
    void work();
    static void finishNow (Job&);

    std::mutex mutex;
    std::condition_variable jobAdded;
    std::deque<Job> jobs;
    bool ending = false;
    bool running = false;
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (OutputFinisher)
};

/** One audio output in progress: written to a temporary file beside the destination and moved to
    the destination by finish() only after every check. Whatever happens, the temporary file is
    gone once finish() has returned or the object is deleted, unless it became the destination. */
class PendingOutputFile
{
public:
    PendingOutputFile() = default;
    ~PendingOutputFile();

    /** Creates the temporary file and the writer. false when no writer could be made (the
        temporary file is then removed); hasFailed() may already be true. */
    [[nodiscard]] bool open (const juce::File& destination, const juce::String& extension, double sampleRate, int numChannels,
                             int bitsPerSample, const juce::StringPairArray& metadata);

    /** true when the writer exists, no write has failed and no stop is requested. */
    [[nodiscard]] bool canWrite() const;

    /** Hands numFrames frames (one pointer per output channel) to the writer in pieces of at
        most 4096 and counts them. For integer outputs each sample is rounded to the nearest step
        of the output depth (halves away from zero) and clamped; when the output was opened under a
        ScopedOutputDither whose source is deeper than the output, TPDF dither is added first. false on a stop request, a
        missing writer or any write failure. */
    [[nodiscard]] bool writeFrames (const float* const* channels, int numFrames);

    /** Closes the writer, checks it (no failed write, no stop; a FLAC file is decoded back and
        must give framesWritten frames and a matching MD5), syncs it to the disk and moves it to the
        destination without replacing anything. false leaves the destination as it was and removes the temporary file. */
    [[nodiscard]] bool finish();

    /** true once a write, seek or flush of the output has failed (the writer's own header write
        included); only ever set until the next open. */
    [[nodiscard]] bool hasFailed() const noexcept { return writeFailed; }

    /** The temporary file being written; unset before open and after finish. */
    [[nodiscard]] juce::File getTemporaryFile() const { return temporary != nullptr ? temporary->getFile() : juce::File(); }

private:
    void discard();

    std::unique_ptr<juce::TemporaryFile> temporary;
    bool writeFailed = false;
    bool isFlac = false;
    juce::int64 framesWritten = 0;
    std::unique_ptr<juce::AudioFormatWriter> writer;

    std::vector<int> scratch;
    std::vector<juce::uint64> ditherKeys; // one per channel while the output is dithered, else empty

    JUCE_DECLARE_NON_COPYABLE (PendingOutputFile)
};

/** Writes the whole buffer (all its channels) to the destination through a PendingOutputFile, in
    pieces of at most 4096 frames. false for an empty buffer or any failure. */
[[nodiscard]] bool writeBufferToFile (const juce::File& destination, const juce::String& extension,
                                      const juce::AudioBuffer<float>& buffer, double sampleRate, int bitsPerSample,
                                      const juce::StringPairArray& metadata);

enum class CopyOutcome
{
    Copied,
    DestinationExists,
    Failed
};

/** Copies the file byte for byte to a temporary file beside the destination, checks the copy
    (a WAV/AIFF copy's structure; a FLAC copy must decode to its end with its declared length and
    MD5), syncs it to the disk and moves it into place only when the destination does not exist. */
[[nodiscard]] CopyOutcome copyFileVerified (const juce::File& source, const juce::File& destination);

/** Two mono files to be joined into one stereo file. */
struct StereoPairSources
{
    juce::File left;                 // becomes channel 0
    juce::File right;                // becomes channel 1
    juce::int64 lengthInSamples = 0; // the longer of the two lengths
    int sampleRate = 0;              // the common rate in Hz (rounded)
};

/** Whether the pair can be joined (and resampled to targetSampleRate Hz, 0 or less keeping its
    rate): the join is streamed, so any pair with frames and a rate can. false for a length or a
    rate below 1. */
[[nodiscard]] bool joinFitsInMemory (const StereoPairSources& pair, int targetSampleRate);

/** Written after "<left> + <right>" for a pair that joinFitsInMemory refuses; such a pair blocks
    START, and the run refuses it too. */
inline constexpr const char* lrPairTooLargeText =
    ": L/R pair is too large for safe joining. Disable L/R joining or use shorter files.";

/** Joins the pair's left and right mono files into one stereo file (the shorter side padded with
    silence), resampled, normalised as the options ask, and writes it to the destination, a block
    at a time (writeStreamedOutput). The options' clipFix and chunkSeconds are not read: with
    detectClipped the joined source's peak decides whether clipGain is applied. guardDb, when
    given, receives the level the guard against full scale took off a resampled integer output. */
[[nodiscard]] bool joinPairToStereo (juce::AudioFormatManager& formatManager, const StereoPairSources& pair,
                                     const juce::File& destination, const ConversionOptions& options,
                                     bool detectClipped, double* guardDb = nullptr);
