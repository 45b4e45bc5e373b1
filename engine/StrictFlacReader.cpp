/*
 * Decodes a FLAC stream front to back through libFLAC callbacks and serves integer reads from a
 * buffer that holds the latest decoded block. The constructor reads the metadata and sets ok once
 * the format is accepted; readSamples then decodes frames until the wanted sample is in the
 * buffer. A read that starts before that block, or comes after the end check, rewinds the input
 * and decodes again from the first frame. Callbacks and reader share the failed flag and the
 * decodedSoFar count, and a read that reaches the last sample ends with the length and MD5 check.
 */
#include "engine/StrictFlacReader.h"

#include "engine/EngineBasics.h"
#include <algorithm>
#include <cstring>
#include <new>

namespace
{
constexpr double maxSampleRateHz = 384000.0;
constexpr int maxChannels = 8;
constexpr size_t maxReadBytes = 65536;

} // namespace

/** libFLAC's callbacks and the decoder set-up shared by construction and restart. */
struct StrictFlacCallbacks
{
    static StrictFlacReader& self (void* clientData) noexcept { return *static_cast<StrictFlacReader*> (clientData); }

    static FLAC__StreamDecoderReadStatus read (const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* clientData)
    {
        auto& r = self (clientData);

        // Aborting makes the running libFLAC call return false, so a stop request reaches the
        // caller as a failed decode.
        if (stopRequested() || r.failed || *bytes == 0 || r.input == nullptr)
        {
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }

        // The cap also keeps the size_t request within int range for the cast.
        const auto wanted = static_cast<int> (std::min (*bytes, maxReadBytes));
        const auto got = r.input->read (buffer, wanted);

        if (got < 0)
        {
            r.failed = true;
            *bytes = 0;
            return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
        }

        *bytes = static_cast<size_t> (got);
        // Zero bytes means the input is exhausted; libFLAC must be told so, or it would keep
        // asking for more.
        return got == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    }

    static FLAC__StreamDecoderWriteStatus write (const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const samples[], void* clientData)
    {
        auto& r = self (clientData);
        const auto& h = frame->header;
        const auto blockSize = static_cast<int> (h.blocksize);
        const auto channels = static_cast<int> (r.numChannels);

        // Each frame must match the STREAMINFO values and fit both the buffer and the declared
        // length. With 100000 declared frames and 98304 already decoded, a block of 1696 still
        // passes and one of 1697 fails the stream.
        const bool acceptable = ! stopRequested() && r.ok && ! r.failed
                                && blockSize >= 1 && blockSize <= StrictFlacReader::maxBlockFrames
                                && static_cast<int> (h.channels) == channels
                                && h.bits_per_sample == r.bitsPerSample
                                && h.sample_rate == static_cast<unsigned int> (r.sampleRate)
                                && r.decodedSoFar + blockSize <= r.lengthInSamples
                                && r.buffer.size() == static_cast<size_t> (channels) * static_cast<size_t> (StrictFlacReader::maxBlockFrames);

        if (! acceptable)
        {
            r.failed = true;
            return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
        }

        // Left-justify in 32 bits, as JUCE expects of integer readers. The shift is done unsigned
        // because shifting a negative value left is undefined.
        const auto shift = 32u - r.bitsPerSample;

        // Channels lie one after another at a fixed stride of maxBlockFrames, so channel 1 starts
        // at element 65536 even when the block is shorter. A 16-bit sample of 1 is stored as
        // 65536, a 24-bit one as 256.
        for (int c = 0; c < channels; ++c)
        {
            const auto* src = samples[c];
            auto* dst = r.buffer.data() + static_cast<size_t> (c) * static_cast<size_t> (StrictFlacReader::maxBlockFrames);

            for (int i = 0; i < blockSize; ++i)
                dst[i] = static_cast<juce::int32> (static_cast<juce::uint32> (src[i]) << shift);
        }

        // The start is taken before the count advances, so the buffer covers blockStart up to, but
        // not including, decodedSoFar. Positions come from counting decoded frames, not from the
        // frame header.
        r.blockStart = r.decodedSoFar;
        r.blockLength = blockSize;
        r.decodedSoFar += blockSize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

    static void metadata (const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* clientData)
    {
        if (block == nullptr || block->type != FLAC__METADATA_TYPE_STREAMINFO)
            return;

        auto& r = self (clientData);
        const auto& info = block->data.stream_info;

        if (! r.streamInfoSeen)
        {
            r.sampleRate = static_cast<double> (info.sample_rate);
            r.bitsPerSample = info.bits_per_sample;
            r.lengthInSamples = static_cast<juce::int64> (info.total_samples);
            r.numChannels = info.channels;
            // Kept only to recognise the same stream after a restart; libFLAC itself checks the
            // signature against the decoded audio.
            std::memcpy (r.md5.data(), info.md5sum, r.md5.size());
            r.streamInfoSeen = true;
            return;
        }

        // A second STREAMINFO, or the one read again after a restart, must describe the same stream.
        if (static_cast<unsigned int> (r.sampleRate) != info.sample_rate
            || r.bitsPerSample != info.bits_per_sample
            || r.lengthInSamples != static_cast<juce::int64> (info.total_samples)
            || r.numChannels != info.channels
            || std::memcmp (r.md5.data(), info.md5sum, r.md5.size()) != 0)
            r.failed = true;
    }

    static void error (const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* clientData)
    {
        // libFLAC can resynchronise after a damaged frame and carry on, so the error has to be
        // latched here or the gap would go unnoticed.
        self (clientData).failed = true;
    }

    /** Initialises the decoder for the stream at its current position and reads the metadata. */
    [[nodiscard]] static bool start (StrictFlacReader& r)
    {
        if (r.decoder == nullptr)
            return false;

        // Finishing a decoder resets this setting, so it is made again before every
        // initialisation, restarts included.
        FLAC__stream_decoder_set_md5_checking (r.decoder, true);

        // The four null callbacks are seek, tell, length and end-of-file; without them libFLAC can
        // only read forward.
        if (FLAC__stream_decoder_init_stream (r.decoder, &read, nullptr, nullptr, nullptr, nullptr,
                                              &write, &metadata, &error, &r)
            != FLAC__STREAM_DECODER_INIT_STATUS_OK)
            return false;

        if (! FLAC__stream_decoder_process_until_end_of_metadata (r.decoder))
            return false;

        // The decoder states up to END_OF_STREAM are the working ones; the error states have
        // higher values.
        return FLAC__stream_decoder_get_state (r.decoder) <= FLAC__STREAM_DECODER_END_OF_STREAM && ! r.failed;
    }

    [[nodiscard]] static bool streamInfoIsSupported (const StrictFlacReader& r)
    {
        // STREAMINFO uses a total of 0 for an unknown length, which the end check could not
        // compare against.
        return r.streamInfoSeen
               && r.sampleRate > 0.0 && r.sampleRate <= maxSampleRateHz
               && r.lengthInSamples > 0
               && r.numChannels >= 1 && r.numChannels <= static_cast<unsigned int> (maxChannels)
               && (r.bitsPerSample == 16 || r.bitsPerSample == 24);
    }

    /** Decodes one more frame; false unless a frame arrived and nothing failed. */
    [[nodiscard]] static bool decodeNextFrame (StrictFlacReader& r)
    {
        const auto before = r.decodedSoFar;

        if (! FLAC__stream_decoder_process_single (r.decoder) || r.failed)
        {
            r.failed = true;
            return false;
        }

        // libFLAC also reports success when it meets the end of the stream or a metadata block, so
        // only a grown count proves that audio arrived.
        return r.decodedSoFar > before;
    }

    static void decodeToEnd (StrictFlacReader& r)
    {
        if (r.finished || r.failed)
            return;

        if (! FLAC__stream_decoder_process_until_end_of_stream (r.decoder))
            r.failed = true;
    }

    /** Finishes the decoder, which is where libFLAC compares the MD5 signature. */
    [[nodiscard]] static bool endCheck (StrictFlacReader& r)
    {
        // Finishing an already finished decoder reports success, so a repeated check answers from
        // the latched flag instead.
        if (r.finished)
            return ! r.failed;

        const bool md5Matched = FLAC__stream_decoder_finish (r.decoder);
        r.finished = true;

        // The count is compared as well, so a stream that ends early between two frames does not
        // pass.
        if (! r.failed && md5Matched && r.decodedSoFar == r.lengthInSamples && ! stopRequested())
            return true;

        r.failed = true;
        return false;
    }

    /** Back to the first frame: the reader never seeks inside the file. */
    [[nodiscard]] static bool restart (StrictFlacReader& r)
    {
        // libFLAC refuses to initialise a decoder that has not been finished.
        if (! r.finished)
            (void) FLAC__stream_decoder_finish (r.decoder); // an early finish reports nothing useful

        if (r.input == nullptr || ! r.input->setPosition (0))
        {
            r.failed = true;
            return false;
        }

        // streamInfoSeen and the stored format stay as they are, so the metadata callback compares
        // the STREAMINFO read again with the first one.
        r.decodedSoFar = 0;
        r.blockStart = 0;
        r.blockLength = 0;
        r.finished = false;

        if (! start (r) || r.failed)
        {
            r.failed = true;
            return false;
        }

        return true;
    }
};

//==============================================================================
StrictFlacReader::StrictFlacReader (juce::InputStream* sourceStream)
    : juce::AudioFormatReader (sourceStream, "FLAC")
{
    usesFloatingPointData = false;

    // Each early return leaves ok false, and readSamples and verifyWholeFile then refuse to work.
    if (input == nullptr)
        return;

    decoder = FLAC__stream_decoder_new();

    if (decoder == nullptr)
        return;

    if (! StrictFlacCallbacks::start (*this) || ! StrictFlacCallbacks::streamInfoIsSupported (*this))
        return;

    try
    {
        // The size depends on the channel count from the metadata, and no audio frame has been
        // decoded yet. At 8 channels this is 2 MiB.
        buffer.assign (static_cast<size_t> (numChannels) * static_cast<size_t> (maxBlockFrames), 0);
    }
    catch (const std::bad_alloc&)
    {
        buffer = {};
        return;
    }

    // Set last, because the write callback rejects frames until ok is true.
    ok = true;
}

StrictFlacReader::~StrictFlacReader()
{
    // The base class deletes the input stream after this body, so the decoder goes first.
    if (decoder != nullptr)
    {
        (void) FLAC__stream_decoder_finish (decoder);
        FLAC__stream_decoder_delete (decoder);
    }
}

bool StrictFlacReader::readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                                    juce::int64 startSampleInFile, int numSamples)
{
    // An out-of-range request is refused without setting failed, so later valid reads still work.
    if (! ok || failed || startSampleInFile < 0 || numSamples < 0 || startSampleInFile + numSamples > lengthInSamples
        || stopRequested())
        return false;

    // Going back costs a decode from the first frame, while reading on in order never does. After
    // the end check the decoder is finished, so even samples still in the buffer need a restart.
    if (finished || startSampleInFile < blockStart)
        if (! StrictFlacCallbacks::restart (*this))
            return false;

    const auto fileChannels = static_cast<int> (numChannels);
    int copied = 0;

    // Each pass either decodes one frame or copies what the current block offers. With blocks of
    // 4096, a request for 200 samples from 4000 copies 96 at offset 4000, decodes the next block
    // and copies 104 at offset 0.
    while (copied < numSamples)
    {
        if (stopRequested() || failed)
        {
            failed = true;
            return false;
        }

        const auto wanted = startSampleInFile + copied;

        // After opening or a restart blockLength is 0, so the first pass always decodes. Blocks
        // before the wanted sample are decoded and overwritten, which keeps the MD5 running over
        // the whole stream.
        if (wanted < blockStart || wanted >= blockStart + blockLength)
        {
            if (! StrictFlacCallbacks::decodeNextFrame (*this))
            {
                failed = true;
                return false;
            }

            continue;
        }

        const auto offsetInBlock = static_cast<int> (wanted - blockStart);
        const auto n = std::min (blockLength - offsetInBlock, numSamples - copied);

        for (int c = 0; c < numDestChannels; ++c)
        {
            auto* dest = destChannels[c];

            // JUCE passes null for channels the caller does not want.
            if (dest == nullptr)
                continue;

            dest += startOffsetInDestBuffer + copied;

            if (c < fileChannels)
                std::memcpy (dest, buffer.data() + static_cast<size_t> (c) * static_cast<size_t> (maxBlockFrames) + static_cast<size_t> (offsetInBlock),
                             static_cast<size_t> (n) * sizeof (int));
            else
                std::memset (dest, 0, static_cast<size_t> (n) * sizeof (int));
        }

        copied += n;
    }

    // Only a read that touches the end goes on to the check below. It can therefore return false
    // although its samples were already copied, and the caller must not use them.
    if (startSampleInFile + numSamples < lengthInSamples)
        return ! failed;

    // Decoding past the last declared sample exposes surplus frames, which the write callback
    // rejects.
    StrictFlacCallbacks::decodeToEnd (*this);
    return StrictFlacCallbacks::endCheck (*this);
}

bool StrictFlacReader::verifyWholeFile()
{
    if (! ok || failed || stopRequested())
        return false;

    // This continues from the current position; earlier frames already count towards the MD5,
    // since decoding began at the first one. The next read restarts the stream.
    StrictFlacCallbacks::decodeToEnd (*this);
    return StrictFlacCallbacks::endCheck (*this);
}
