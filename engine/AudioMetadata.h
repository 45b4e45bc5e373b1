#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

/** Metadata carried from a source file to the files written from it.

    The source's chunks are read here, from the file itself, rather than taken from the reader:
    every count and length is bounded by the bytes the file holds (a chunk that claims more entries
    than it has gives the entries it has), and a value is kept only where it stays true in the
    output. The map handed to the writers uses these keys:

    - WAV sources (and what goes to a WAV output), "MetaDataSource" = "WAV":
      the broadcast-wave keys of juce::WavAudioFormat (bwavDescription ... bwavCodingHistory) plus
      "bwav version" and "bwav umid" (128 hex digits); "INFO:" + the four-character id of every
      LIST/INFO entry, and "INFO order" with those ids in file order (written in that order);
      "NumCuePoints" and "Cue<i>Identifier/Order/Offset";
      "NumCueLabels"/"NumCueNotes" with "CueLabel<i>"/"CueNote<i>" + "Identifier"/"Text";
      "NumCueRegions" with "CueRegion<i>" + "Identifier/SampleLength/Purpose/Country/Language/
      Dialect/CodePage/Text"; "smpl chunk" = "1" with "Manufacturer", "Product", "SamplePeriod",
      "MidiUnityNote", "MidiPitchFraction", "SmpteFormat", "SmpteOffset", "NumSampleLoops",
      "Loop<i>Identifier/Type/Start/End/Fraction/PlayCount" and "SamplerData" (the vendor's data
      after the loops, in hex, when the chunk holds all of it); "inst chunk" and "acid chunk" (the
      chunk's bytes in hex); "iXML chunk" and "axml chunk" (the chunk's text).
    - AIFF sources, "MetaDataSource" = "AIFF": the keys of JUCE's AIFF reader and writer (markers
      as "Cue<i>Identifier/Offset" with "CueLabel<i>", comments as "CueNote<i>TimeStamp/
      Identifier/Text", the INST values with "Loop0/1Type/StartIdentifier/EndIdentifier"), and the
      NAME, AUTH, "(c) " and ANNO texts as "INFO:INAM", "INFO:IART", "INFO:ICOP" and "INFO:ICMT",
      with "INFO order" as for WAV.

    WAV outputs get their metadata chunks from riffMetadataChunks, appended after the audio, never
    from JUCE's WAV writer (which sizes a cue chunk from the claimed count, always adds a sampler
    chunk, and drops the bext version); AIFF outputs get their instrument data from JUCE's
    AIFF writer and their markers, comments and text chunks from aiffMetadataChunks (JUCE's writer
    ends marker names and comments with a NUL it counts as text), all bounded by the entries
    present. A rewritten WAV's bext coding history gains a line for the rewrite
    (withRewriteInCodingHistory). */

/** The metadata of a WAV (RIFF, RIFX, RF64, BW64) or AIFF/AIFC file, read from its chunks with
    every bound taken from the file. Empty for other files, for files that do not open, and for
    files without metadata. */
[[nodiscard]] juce::StringPairArray readSourceMetadata (const juce::File& file);

/** The metadata an output gets from a source's metadata: for a WAV output in the WAV keys (an
    AIFF source's markers become cue points with labels, its sustain and release loops sampler
    loops, its comments notes on their markers), for an AIFF output in the AIFF keys, nothing for
    FLAC or any other output. When the rate changes, every sample position (cue points, loop
    points, region lengths, the bext time reference) and the sampler's sample period are rescaled
    to the new rate (rounded to the nearest frame, loop fractions dropped); positions are clamped
    to outputFrames; what cannot be made true is left out (the iXML and axml texts and the
    sampler's vendor data when the rate changes, the bext loudness values of a rewritten file). */
[[nodiscard]] juce::StringPairArray metadataForOutput (const juce::StringPairArray& source, double sourceRate,
                                                       double outputRate, juce::int64 outputFrames,
                                                       const juce::String& outputExtension);

/** Shorthand: readSourceMetadata, then metadataForOutput. */
[[nodiscard]] juce::StringPairArray outputMetadataFrom (const juce::File& sourceFile, double sourceRate, double outputRate,
                                                        juce::int64 outputFrames, const juce::String& outputExtension);

/** A WAV-keyed map whose bext coding history, when it has one, ends with a line for a rewrite
    at this rate, depth and channel count ("A=PCM,F=48000,W=24,M=mono,T=Plexa"), so the history
    describes the file it is in; the lines before it stay as they were. Unchanged otherwise. */
[[nodiscard]] juce::StringPairArray withRewriteInCodingHistory (const juce::StringPairArray& metadata, double sampleRate,
                                                                int numChannels, int bitsPerSample);

/** The RIFF chunks (little-endian, each padded to an even length) that carry a map in the WAV
    keys: bext, LIST/INFO, cue, LIST/adtl, smpl, inst, acid, iXML, axml, each only when it has
    content. Counts come from the entries present, never from a count key alone; labels, notes and
    regions are written only for cue points that exist. An AIFF-keyed map is converted first. */
[[nodiscard]] juce::MemoryBlock riffMetadataChunks (const juce::StringPairArray& metadata);

/** The map for JUCE's AIFF writer: the instrument values of an AIFF-keyed map (its markers and
    comments go to aiffMetadataChunks); empty for anything else. */
[[nodiscard]] juce::StringPairArray aiffWriterMetadata (const juce::StringPairArray& metadata);

/** The AIFF chunks JUCE's AIFF writer is not given: MARK and COMT from an AIFF-keyed map
    (bounded as for aiffWriterMetadata, names and texts without a trailing NUL), and NAME, AUTH,
    "(c) " and ANNO from the "INFO:INAM", "INFO:IART", "INFO:ICOP" and "INFO:ICMT" texts, each only
    when it has text, in the source's order. */
[[nodiscard]] juce::MemoryBlock aiffMetadataChunks (const juce::StringPairArray& metadata);

/** Appends chunks to a complete WAV (RIFF or RF64) or AIFF/AIFC file and updates the container's
    size. false when the file is none of these or its size cannot hold them, or a write fails.
    Nothing to append is success. */
[[nodiscard]] bool appendChunks (const juce::File& audioFile, const juce::MemoryBlock& chunks);

/** Wraps a writer on audioFile so that, once it has written its header and closed the file, the
    chunks are appended with appendChunks; a failure to append sets writeFailed. The writer is
    returned unchanged when there is nothing to append. */
[[nodiscard]] std::unique_ptr<juce::AudioFormatWriter> withAppendedChunks (std::unique_ptr<juce::AudioFormatWriter> writer,
                                                                           const juce::File& audioFile,
                                                                           juce::MemoryBlock chunks, bool& writeFailed);
