#include "batch/BatchJson.h"

#include "engine/AudioInput.h"
#include "engine/EngineBasics.h"
#include "preflight/DisplayText.h"
#include "preflight/TerminalLines.h"
#include "PlexaVersion.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string>

#if ! JUCE_WINDOWS
 #include <dirent.h>
#endif

namespace
{
/** Writes JSON text as it goes, two spaces of indent per level, keys in the order given. */
class JsonWriter
{
public:
    void beginObject() { open ('{'); }
    void endObject() { close ('}'); }
    void beginArray() { open ('['); }
    void endArray() { close (']'); }

    JsonWriter& key (const char* name)
    {
        separate();
        quoted (name);
        out += ": ";
        keyPending = true;
        return *this;
    }

    void text (const juce::String& value)
    {
        separate();
        quoted (value.toRawUTF8());
    }
    void textOrNull (const juce::String& value) { value.isEmpty() ? null() : text (value); }
    void integer (juce::int64 value) { raw (std::to_string (value)); }
    void boolean (bool value) { raw (value ? "true" : "false"); }
    void null() { raw ("null"); }
    void number (double value)
    {
        if (! std::isfinite (value))
            return null();
        char buffer[32];
        std::snprintf (buffer, sizeof (buffer), "%.10g", value);
        raw (buffer);
    }
    template <typename T>
    void optionalInteger (const std::optional<T>& value)
    {
        value.has_value() ? integer (static_cast<juce::int64> (*value)) : null();
    }
    void optionalNumber (const std::optional<double>& value) { value.has_value() ? number (*value) : null(); }
    void texts (const std::vector<juce::String>& values)
    {
        beginArray();
        for (const auto& v : values)
            text (v);
        endArray();
    }

    [[nodiscard]] juce::String result() const { return juce::String::fromUTF8 (out.data(), static_cast<int> (out.size())) + "\n"; }

private:
    void raw (const std::string& token)
    {
        separate();
        out += token;
    }

    void open (char bracket)
    {
        separate();
        out += bracket;
        firstInLevel.push_back (true);
    }

    void close (char bracket)
    {
        const bool empty = firstInLevel.back();
        firstInLevel.pop_back();
        if (! empty)
            newline();
        out += bracket;
    }

    /** The comma and line break before a value, unless it follows its key. */
    void separate()
    {
        if (keyPending)
        {
            keyPending = false;
            return;
        }
        if (firstInLevel.empty())
            return;
        if (! firstInLevel.back())
            out += ',';
        firstInLevel.back() = false;
        newline();
    }

    void newline()
    {
        out += '\n';
        out.append (firstInLevel.size() * 2, ' ');
    }

    /** A JSON string of UTF-8 text: quote, backslash and control characters escaped, the rest as it is. */
    void quoted (const char* utf8)
    {
        out += '"';
        for (const auto* p = reinterpret_cast<const unsigned char*> (utf8); *p != 0; ++p)
        {
            const auto c = *p;
            if (c == '"' || c == '\\')
            {
                out += '\\';
                out += static_cast<char> (c);
            }
            else if (c == '\n')
                out += "\\n";
            else if (c == '\t')
                out += "\\t";
            else if (c == '\r')
                out += "\\r";
            else if (c < 0x20 || c == 0x7f)
            {
                char buffer[8];
                std::snprintf (buffer, sizeof (buffer), "\\u%04x", static_cast<unsigned> (c));
                out += buffer;
            }
            else
                out += static_cast<char> (c);
        }
        out += '"';
    }

    std::string out;
    std::vector<bool> firstInLevel;
    bool keyPending = false;
};

const juce::String dash (juce::CharPointer_UTF8 (" \xe2\x80\x94 ")); // " — " between a name and its message

[[nodiscard]] juce::String formatWord (const juce::String& formatName)
{
    if (formatName.startsWithIgnoreCase ("WAV"))
        return "WAV";
    if (formatName.startsWithIgnoreCase ("AIFF"))
        return "AIFF";
    if (formatName.startsWithIgnoreCase ("FLAC"))
        return "FLAC";
    return formatName;
}

/** The entries of a findings list ("007 Drums/Kick.wav -> mono from LEFT") by the position they
    start with, each as the text after the entry's "NNN path". */
[[nodiscard]] std::map<int, juce::String> byPosition (const std::vector<juce::String>& list,
                                                      const std::vector<juce::String>& displayPaths)
{
    std::map<int, juce::String> entries;
    for (const auto& item : list)
    {
        const auto position = item.upToFirstOccurrenceOf (" ", false, false).getIntValue();
        if (position < 1 || position > static_cast<int> (displayPaths.size()))
            continue;
        const auto head = positionText (position) + " " + displayPaths[static_cast<size_t> (position - 1)];
        if (item.startsWith (head))
            entries[position] = item.substring (head.length());
    }
    return entries;
}

/** '/' between folders; a backslash is a separator only where the system makes it one. */
[[nodiscard]] juce::String relativePath (const juce::File& file, const juce::File& target)
{
    const auto path = file.getRelativePathFrom (target);
    return juce::File::getSeparatorChar() == '\\' ? path.replaceCharacter ('\\', '/') : path;
}

#if ! JUCE_WINDOWS
/** The exact bytes of the relative path the preflight showed as shown, found by listing each
    folder on the way; empty when no entry, or more than one, is shown that way. */
[[nodiscard]] std::string rawRelativePath (const juce::File& target, const juce::String& shown)
{
    std::string folder = target.getFullPathName().toStdString(), relative;
    for (const auto& component : juce::StringArray::fromTokens (shown, "/", ""))
    {
        const auto wanted = component.toStdString();
        std::string match;
        int matches = 0;
        if (auto* dir = ::opendir (folder.c_str()))
        {
            while (const auto* entry = ::readdir (dir))
                if (bytesShownAsText (entry->d_name) == wanted)
                {
                    match = entry->d_name;
                    ++matches;
                }
            ::closedir (dir);
        }
        if (matches != 1)
            return {};
        folder += "/" + match;
        relative += (relative.empty() ? "" : "/") + match;
    }
    return relative;
}

#endif

/** Bytes as lower-case hexadecimal digits, two per byte. */
[[nodiscard]] juce::String hexOf (const std::string& bytes)
{
    return juce::String::toHexString (bytes.data(), static_cast<int> (bytes.size()), 0);
}

/** The measurements a record holds, as the preflight made its verdict from them; none when the
    file was not measured or its read failed. */
[[nodiscard]] std::optional<JsonMeasurements> measurementsOf (const PreflightFileRecord& record)
{
    const auto& m = record.measured;
    if (! record.opened || ! m.made || m.readFailed)
        return std::nullopt;

    JsonMeasurements out;
    if (m.peak.has_value() && std::isfinite (*m.peak))
    {
        out.peak = *m.peak;
        out.peakDbfs = decibels (*m.peak);
    }
    if (record.probe.numChannels == 2)
    {
        const auto& a = m.stereo;
        out.activeChunks = a.activeChunks;
        out.silentChunks = a.silentChunks;
        out.totalChunks = a.totalChunks;
        if (a.activeChunks > 0)
        {
            out.correlation = a.medianCorrelation;
            out.sideMidDb = a.medianSideMidDb;
            out.lrDiffDb = a.lrDiffDb;
            out.louderSide = a.leftLouder ? "L" : "R";
        }
        if (record.measuredWith.oneSided && ! m.oneSided.readFailed)
        {
            out.leftPeakDbfs = m.oneSided.leftPeakDb;
            out.rightPeakDbfs = m.oneSided.rightPeakDb;
            out.leftRmsDbfs = m.oneSided.leftRmsDb;
            out.rightRmsDbfs = m.oneSided.rightRmsDb;
        }
    }
    if (! out.peak.has_value() && ! out.totalChunks.has_value())
        return std::nullopt;
    return out;
}

/** One entry of a folder: its name as the log would show it, its exact bytes, and the text the
    document gives it (every byte that is not UTF-8 as "\xNN"). */
struct ListedName
{
    juce::String logged, shown;
    std::string raw;
    bool utf8 = true;
};

/** The entries of a folder, given by its exact path. */
[[nodiscard]] std::vector<ListedName> listFolder (const std::string& folder)
{
    std::vector<ListedName> names;
#if JUCE_WINDOWS
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File (juce::String::fromUTF8 (folder.c_str())), false, "*",
                                                            juce::File::findFilesAndDirectories))
    {
        const auto name = entry.getFile().getFileName();
        names.push_back ({ escapeControlCharacters (name), name, name.toStdString(), true });
    }
#else
    if (auto* dir = ::opendir (folder.c_str()))
    {
        while (const auto* entry = ::readdir (dir))
        {
            const std::string raw = entry->d_name;
            if (raw == "." || raw == "..")
                continue;
            const auto shown = bytesShownAsText (raw);
            const auto text = juce::String::fromUTF8 (shown.data(), static_cast<int> (shown.size()));
            names.push_back ({ escapeControlCharacters (text), text, raw, shown == raw });
        }
        ::closedir (dir);
    }
#endif
    return names;
}

/** An output's name found on disk. */
struct FoundName
{
    std::string raw; // relative to the output folder
    juce::String shown;
    bool utf8 = true;
};

/** Folders listed so far, by exact path: their entries by the text the log gives each. */
using FolderListings = std::map<std::string, std::multimap<juce::String, ListedName>>;

/** Every path below folder whose components read as logged does in the log (at most a few). */
void findLogged (const std::string& folder, const juce::StringArray& logged, int index, const FoundName& sofar,
                 FolderListings& listings, std::vector<FoundName>& found)
{
    if (found.size() >= 16)
        return;
    if (index == logged.size())
    {
        found.push_back (sofar);
        return;
    }
    auto listing = listings.find (folder);
    if (listing == listings.end())
    {
        listing = listings.emplace (folder, std::multimap<juce::String, ListedName>()).first;
        for (auto& name : listFolder (folder))
            listing->second.emplace (name.logged, std::move (name));
    }
    const auto [first, last] = listing->second.equal_range (logged[index]);
    for (auto entry = first; entry != last; ++entry)
    {
        const auto& name = entry->second;
        const auto join = index == 0 ? "" : "/";
        findLogged (folder + "/" + name.raw, logged, index + 1,
                    { sofar.raw + join + name.raw, sofar.shown + join + name.shown, sofar.utf8 && name.utf8 }, listings, found);
    }
}

/** The log's text with each "\xNN" of a control character turned back into that character. */
[[nodiscard]] juce::String unescapedControlCharacters (const juce::String& text)
{
    juce::String out;
    for (int i = 0; i < text.length(); ++i)
    {
        if (text[i] == '\\' && i + 3 < text.length() && text[i + 1] == 'x')
        {
            const auto digits = text.substring (i + 2, i + 4);
            if (digits.length() == 2 && digits.containsOnly ("0123456789ABCDEF"))
            {
                const auto c = static_cast<juce::juce_wchar> (digits.getHexValue32());
                if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
                {
                    out += c;
                    i += 3;
                    continue;
                }
            }
        }
        out += text[i];
    }
    return out;
}
} // namespace

JsonPreflight jsonPreflightFrom (const PreflightResult& result, const PreflightFindings& findings, const juce::File& target,
                                 bool includeSubfolders, juce::AudioFormatManager& formatManager)
{
    JsonPreflight json;
    json.startBlocked = result.startBlocked;

    std::vector<juce::String> displayPaths;
    std::map<juce::String, size_t> indexOfDisplay;
    for (size_t i = 0; i < result.files.size(); ++i)
    {
        displayPaths.push_back (displayPathFor (result.files[i], target, includeSubfolders));
        indexOfDisplay[displayPaths.back()] = i;
    }

    // Names and folders the preflight could not read come first in its text, without a position.
    for (const auto& line : result.terminalLines)
    {
        if (line.endsWith (dash + unreadableNameText))
        {
            JsonFileRecord record;
            record.path = line.upToLastOccurrenceOf (dash, false, false);
            record.pathIsUtf8 = false;
#if ! JUCE_WINDOWS
            if (const auto raw = rawRelativePath (target, record.path); ! raw.empty())
                record.pathBytes = hexOf (raw);
#endif
            record.verdict = "refused";
            record.reason = unreadableNameText;
            json.files.push_back (record);
        }
        else if (line.endsWith (dash + unreadableFolderText))
            json.folderProblems.emplace_back (line.upToLastOccurrenceOf (dash, false, false), unreadableFolderText);
    }

    // Each file's own terminal line: "NNN path (stereo, size 1MB)", "(corrupt, ...)", "— message".
    std::map<int, juce::String> fileLines;
    for (const auto& line : result.terminalLines)
    {
        const auto position = line.upToFirstOccurrenceOf (" ", false, false);
        if (position.isEmpty() || ! position.containsOnly ("0123456789"))
            continue;
        const auto p = position.getIntValue();
        if (p >= 1 && p <= static_cast<int> (displayPaths.size())
            && line.startsWith (positionText (p) + " " + displayPaths[static_cast<size_t> (p - 1)]))
            fileLines[p] = line.substring (positionText (p).length() + 1 + displayPaths[static_cast<size_t> (p - 1)].length());
    }

    const auto multi = byPosition (findings.multiChannel, displayPaths);
    const auto silent = byPosition (findings.silentSide, displayPaths);
    const auto dual = byPosition (findings.dualMono, displayPaths);
    const auto panned = byPosition (findings.pannedMono, displayPaths);
    const auto empty = byPosition (findings.emptyFiles, displayPaths);
    const auto clipped = byPosition (findings.clippedFiles, displayPaths);
    const auto large = byPosition (findings.largeFiles, displayPaths);
    const auto unreadable = byPosition (findings.unreadable, displayPaths);
    const auto pairLines = byPosition (findings.pairLines, displayPaths);

    std::map<size_t, juce::String> pairedWith, duplicateOf;
    for (const auto& [position, rest] : pairLines)
    {
        // " + Kick R.wav -> Kick_ST.wav"
        const auto right = rest.fromFirstOccurrenceOf (" + ", false, false).upToLastOccurrenceOf (" -> ", false, false);
        const auto left = static_cast<size_t> (position - 1);
        JsonPair pair { relativePath (result.files[left], target), {}, rest.fromLastOccurrenceOf (" -> ", false, false) };
        if (const auto r = indexOfDisplay.find (right); r != indexOfDisplay.end())
        {
            pair.right = relativePath (result.files[r->second], target);
            pairedWith[left] = pair.right;
            pairedWith[r->second] = pair.left;
        }
        json.pairs.push_back (pair);
    }
    for (const auto& [hash, members] : findings.duplicateGroups)
    {
        if (members.size() < 2)
            continue;
        std::vector<juce::String> group;
        for (const auto& m : members)
            if (const auto found = indexOfDisplay.find (m); found != indexOfDisplay.end())
                group.push_back (relativePath (result.files[found->second], target));
        for (size_t i = 1; i < members.size(); ++i)
            if (const auto found = indexOfDisplay.find (members[i]); found != indexOfDisplay.end())
                duplicateOf[found->second] = group.front();
        json.duplicateGroups.push_back (group);
    }

    std::map<juce::String, const PreflightFileRecord*> recordOf;
    for (const auto& record : result.records)
        recordOf[record.file.getFullPathName()] = &record;

    for (size_t i = 0; i < result.files.size(); ++i)
    {
        const auto p = static_cast<int> (i + 1);
        const auto& file = result.files[i];
        JsonFileRecord r;
        r.position = p;
        r.path = relativePath (file, target);
        if (file.existsAsFile())
            r.sizeBytes = file.getSize();
        const auto found = recordOf.find (file.getFullPathName());
        const auto* record = found != recordOf.end() ? found->second : nullptr;
        std::optional<AudioProbeResult> probe;
        if (record != nullptr && record->opened)
            probe = record->probe;
        else if (auto reader = openAudioReader (formatManager, file))
            probe = probeReader (*reader);
        if (probe.has_value())
        {
            r.format = formatWord (probe->formatName);
            r.sampleRate = probe->sampleRateHz;
            r.bitDepth = probe->bitsPerSample;
            r.floatingPoint = probe->usesFloatingPointData;
            r.channels = probe->numChannels;
            r.frames = probe->lengthInSamples;
        }
        if (record != nullptr)
            r.measurements = measurementsOf (*record);

        const auto line = fileLines.count (p) != 0 ? fileLines[p] : juce::String();
        const auto judge = [&r] (const char* verdict, const juce::String& reason = {}) {
            r.verdict = verdict;
            r.reason = reason;
        };
        r.clipped = clipped.count (p) != 0;
        r.large = large.count (p) != 0;
        if (const auto pw = pairedWith.find (i); pw != pairedWith.end())
            r.pairedWith = pw->second;
        if (const auto d = duplicateOf.find (i); d != duplicateOf.end())
            r.duplicateOf = d->second;

        if (line.startsWith (dash))
            judge ("refused", line.substring (dash.length()));
        else if (line.startsWith (" (corrupt"))
            judge ("unreadable", "corrupt");
        else if (line == " (audio read failed)")
            judge ("unreadable", "audio read failed");
        else if (multi.count (p) != 0)
            judge ("multiChannel", "skipped because they are multi-channel files");
        else if (r.pairedWith.isNotEmpty())
            judge ("pairMember", "mono L/R pairs will be joined into stereo");
        else if (r.duplicateOf.isNotEmpty())
            judge ("duplicate", "duplicate of " + r.duplicateOf);
        else if (empty.count (p) != 0)
            judge ("empty", "peak <= " + juce::String (-90.0, 1) + " dBFS");
        else if (const auto s = silent.find (p); s != silent.end())
        {
            judge ("oneSided", "converted from stereo to mono (silent side stripped)");
            r.keptSide = s->second.fromLastOccurrenceOf ("mono from ", false, false);
        }
        else if (dual.count (p) != 0)
            judge ("dualMono", "converted from stereo to mono (dual-mono detected)");
        else if (const auto pm = panned.find (p); pm != panned.end())
        {
            judge ("pannedMono", "converted from stereo to mono (panned mono detected)");
            const auto pan = pm->second.fromLastOccurrenceOf ("_MONO_pan", false, false);
            r.panSide = pan.substring (0, 1);
            r.panPercent = pan.substring (1).getIntValue();
        }
        else if (unreadable.count (p) != 0)
            judge ("unreadable", "could not be read in full and may fail in the run");
        else if (r.channels == 2)
            judge ("trueStereo");
        else if (r.channels == 1)
            judge ("mono");
        else
            judge ("unreadable", "corrupt");
        json.files.push_back (r);
    }
    return json;
}

JsonRunCollector::JsonRunCollector (const juce::File& targetFolder, size_t numFiles) : target (targetFolder), logged (numFiles)
{
}

void JsonRunCollector::addLogLine (const juce::String& line)
{
    if (line.startsWith ("Processed: "))
    {
        const auto rest = line.substring (11);
        const auto position = rest.upToFirstOccurrenceOf (" ", false, false).getIntValue();
        current = position >= 1 && position <= static_cast<int> (logged.size()) ? position - 1 : -1;
        if (current >= 0)
        {
            auto& source = logged[static_cast<size_t> (current)].emplace();
            if (line.endsWith (" -> Read FAILED") || line.endsWith (" -> Write FAILED"))
                source.outcome = "failed";
        }
        return;
    }
    if (line.startsWith ("====="))
        current = -1;
    if (current < 0)
        return;

    auto& source = *logged[static_cast<size_t> (current)];
    if (line.startsWith ("Measured correlation: "))
    {
        source.correlation = line.substring (22).upToFirstOccurrenceOf (" ", false, false).getDoubleValue();
        source.sideMidDb = line.fromFirstOccurrenceOf ("Median Side/Mid: ", false, false).upToFirstOccurrenceOf (" ", false, false).getDoubleValue();
    }
    else if (line.startsWith ("Decision: "))
    {
        const auto decision = line.substring (10);
        source.decision = decision;
        if (source.outcome == "failed" || decision.contains ("FAILED"))
        {
            source.outcome = "failed";
            source.cause = decision;
        }
        else if (decision.startsWith ("Skipped") || decision.endsWith ("-> Skipped"))
            source.outcome = "skipped";
        else if (decision.contains ("Joined"))
            source.outcome = "joined";
        else if (decision.endsWith ("Copied"))
            source.outcome = "copied";
        else
            source.outcome = "rewritten";
        if (decision.contains ("L/R diff "))
            source.lrDiffDb = decision.fromLastOccurrenceOf ("L/R diff ", false, false).getDoubleValue();
    }
    else if (line.startsWith ("Output (Mono): ") || line.startsWith ("Output (Stereo): "))
    {
        auto path = line.fromFirstOccurrenceOf (": ", false, false);
        const auto prefix = escapeControlCharacters (logPathText (outputBase, target)) + "/";
        if (outputBase != juce::File() && path.startsWith (prefix))
            path = path.substring (prefix.length());
        source.outputs.push_back (path);
        source.outputBytes.emplace_back();
    }
}

void JsonRunCollector::findExactOutputNames (const std::vector<juce::File>& sourceFiles)
{
    if (outputBase == juce::File())
        return;
    const auto base = outputBase.getFullPathName().toStdString();
    FolderListings listings;
    std::set<std::string> taken;

    // Only a text holding "\x" may differ from its name. First the outputs only one name on disk
    // fits, then the others among the names left.
    struct Pending
    {
        size_t source, output;
        std::vector<FoundName> found;
    };
    std::vector<Pending> ambiguous;
    const auto give = [this] (size_t s, size_t o, const FoundName& name) {
        auto& source = *logged[s];
        source.outputs[o] = name.shown;
        source.outputBytes[o] = name.utf8 ? juce::String() : hexOf (name.raw);
    };
    for (size_t s = 0; s < logged.size(); ++s)
    {
        if (! logged[s].has_value())
            continue;
        auto& source = *logged[s];
        for (size_t o = 0; o < source.outputs.size(); ++o)
        {
            const auto& text = source.outputs[o];
            if (! text.contains ("\\x") || juce::File::isAbsolutePath (text))
                continue;
            std::vector<FoundName> found;
            findLogged (base, juce::StringArray::fromTokens (text, "/", ""), 0, {}, listings, found);
            if (found.size() == 1)
            {
                taken.insert (found.front().raw);
                give (s, o, found.front());
            }
            else
                ambiguous.push_back ({ s, o, std::move (found) });
        }
    }
    for (auto& pending : ambiguous)
    {
        const auto stem = pending.source < sourceFiles.size() ? sourceFiles[pending.source].getFileNameWithoutExtension()
                                                              : juce::String();
        const FoundName* chosen = nullptr;
        for (const auto& name : pending.found)
            if (taken.count (name.raw) == 0 && (chosen == nullptr || (name.shown.contains (stem) && ! chosen->shown.contains (stem))))
                chosen = &name;
        if (chosen != nullptr)
        {
            taken.insert (chosen->raw);
            give (pending.source, pending.output, *chosen);
        }
        else
        {
            auto& text = logged[pending.source]->outputs[pending.output];
            text = unescapedControlCharacters (text);
        }
    }
}

namespace
{
void writeSettings (JsonWriter& w, const BatchOptions& options)
{
    const auto& s = options.settings;
    w.key ("settings").beginObject();
    w.key ("targetSampleRate").integer (s.targetSampleRate);
    w.key ("targetBitDepth").integer (s.targetBitDepth);
    w.key ("preserveOriginalFormat").boolean (s.preserveOriginalFormat != 0);
    w.key ("normaliseOn").boolean (s.normaliseOn != 0);
    w.key ("normaliseTargetDb").number (s.normaliseTargetDb);
    w.key ("prefixSequential").boolean (s.prefixSequential);
    w.key ("keepSameFolder").boolean (s.keepSameFolder);
    w.key ("appendMono").boolean (s.appendMono);
    w.key ("joinLRMonoPairs").boolean (s.joinLRMonoPairs);
    w.key ("stripSilentStereoSide").boolean (s.stripSilentStereoSide);
    w.key ("skipEmptyAndDup").boolean (s.skipEmptyAndDup);
    w.key ("detectDupEmpty").boolean (s.detectDupEmpty);
    w.key ("detectClipped").boolean (s.detectClipped);
    w.key ("includeSubfolders").boolean (s.includeSubfolders);
    w.key ("corrThreshold").number (s.corrThreshold);
    w.key ("midSideTrigger").number (s.midSideTrigger);
    w.key ("chunkSeconds").number (s.chunkSeconds);
    w.key ("pannedMonoMaxDiffDb").number (s.pannedMonoMaxDiffDb);
    w.key ("jobs").integer (resolvedJobs (options));
    w.key ("preflightOnly").boolean (options.preflightOnly);
    w.endObject();
}

void writeFile (JsonWriter& w, const JsonFileRecord& r)
{
    w.beginObject();
    w.key ("position").optionalInteger (r.position);
    w.key ("path").text (r.path);
    w.key ("pathIsUtf8").boolean (r.pathIsUtf8);
    w.key ("pathBytes").textOrNull (r.pathBytes);
    w.key ("format").textOrNull (r.format);
    w.key ("sampleRate").optionalInteger (r.sampleRate);
    w.key ("bitDepth").optionalInteger (r.bitDepth);
    w.key ("floatingPoint");
    r.floatingPoint.has_value() ? w.boolean (*r.floatingPoint) : w.null();
    w.key ("channels").optionalInteger (r.channels);
    w.key ("frames").optionalInteger (r.frames);
    w.key ("sizeBytes").optionalInteger (r.sizeBytes);
    w.key ("verdict").text (r.verdict);
    w.key ("reason").textOrNull (r.reason);
    w.key ("clipped").boolean (r.clipped);
    w.key ("large").boolean (r.large);
    w.key ("pairedWith").textOrNull (r.pairedWith);
    w.key ("duplicateOf").textOrNull (r.duplicateOf);
    w.key ("panSide").textOrNull (r.panSide);
    w.key ("panPercent").optionalInteger (r.panPercent);
    w.key ("keptSide").textOrNull (r.keptSide);
    w.key ("measurements");
    if (r.measurements.has_value())
    {
        const auto& m = *r.measurements;
        w.beginObject();
        w.key ("peak").optionalNumber (m.peak);
        w.key ("peakDbfs").optionalNumber (m.peakDbfs);
        w.key ("correlation").optionalNumber (m.correlation);
        w.key ("sideMidDb").optionalNumber (m.sideMidDb);
        w.key ("lrDiffDb").optionalNumber (m.lrDiffDb);
        w.key ("louderSide").textOrNull (m.louderSide);
        w.key ("activeChunks").optionalInteger (m.activeChunks);
        w.key ("silentChunks").optionalInteger (m.silentChunks);
        w.key ("totalChunks").optionalInteger (m.totalChunks);
        w.key ("leftPeakDbfs").optionalNumber (m.leftPeakDbfs);
        w.key ("rightPeakDbfs").optionalNumber (m.rightPeakDbfs);
        w.key ("leftRmsDbfs").optionalNumber (m.leftRmsDbfs);
        w.key ("rightRmsDbfs").optionalNumber (m.rightRmsDbfs);
        w.endObject();
    }
    else
        w.null();
    w.endObject();
}

/** The conversions a rewritten output went through, as far as the settings and the file say. */
std::vector<juce::String> conversionsOf (const JsonRunSource& source, const JsonFileRecord& file, const ProcessingSettings& s)
{
    std::vector<juce::String> list;
    if (source.decision.contains ("to mono"))
        list.push_back ("mono");
    if (source.outcome == "joined")
        list.push_back ("joined");
    if (s.targetSampleRate > 0 && file.sampleRate.has_value() && *file.sampleRate != s.targetSampleRate)
        list.push_back ("sampleRate");
    if (s.targetBitDepth > 0 && file.bitDepth.has_value() && *file.bitDepth != s.targetBitDepth)
        list.push_back ("bitDepth");
    if (s.normaliseOn != 0)
        list.push_back ("normalise");
    if (s.preserveOriginalFormat == 0 && file.format != "WAV")
        list.push_back ("wav");
    if (file.clipped && s.normaliseOn == 0)
        list.push_back ("clipGuard");
    return list;
}

void writeRun (JsonWriter& w, const BatchOptions& options, const JsonPreflight& preflight, const JsonRunCollector& run,
               const JsonRunEnd& end)
{
    w.key ("run").beginObject();
    w.key ("ended").text (end.ended);
    w.key ("error").textOrNull (end.error);
    w.key ("outputFolder").textOrNull (run.getOutputFolder() == juce::File() ? juce::String() : run.getOutputFolder().getFullPathName());
    w.key ("logFile").textOrNull (end.logFile == juce::File() ? juce::String() : end.logFile.getFullPathName());
    w.key ("summary").textOrNull (end.summary);

    const auto& c = end.counters;
    w.key ("counts").beginObject();
    w.key ("outputsWritten").integer (c.written);
    w.key ("dualMonoConverted").integer (c.dualMonoConverted);
    w.key ("pairsJoined").integer (c.pairsJoined);
    w.key ("oneSidedConverted").integer (c.oneSidedConverted);
    w.key ("pannedMonoConverted").integer (c.pannedConverted);
    w.key ("rewritten").integer (c.rewritten);
    w.key ("monoCopied").integer (c.monoCopied);
    w.key ("stereoCopied").integer (c.stereoCopied);
    w.key ("emptySkipped").integer (c.emptySkipped);
    w.key ("duplicatesSkipped").integer (c.duplicatesSkipped);
    w.key ("multiChannelSkipped").integer (c.multiChannelSkipped);
    w.key ("errors").integer (c.errors);
    w.endObject();

    // The files of the preflight with a position, in file order; the right file of a joined pair
    // shares the left one's outcome, its output named there.
    std::map<juce::String, const JsonRunSource*> byPath;
    size_t index = 0;
    for (const auto& f : preflight.files)
        if (f.position.has_value() && index < run.sources().size())
            if (const auto& logged = run.sources()[index++]; logged.has_value())
                byPath[f.path] = &*logged;

    w.key ("sources").beginArray();
    index = 0;
    for (const auto& f : preflight.files)
    {
        if (! f.position.has_value())
            continue;
        const auto& logged = index < run.sources().size() ? run.sources()[index] : std::optional<JsonRunSource>();
        ++index;
        JsonRunSource source;
        bool joinedRight = false;
        if (logged.has_value())
            source = *logged;
        else if (const auto left = byPath.find (f.pairedWith); f.pairedWith.isNotEmpty() && left != byPath.end())
        {
            source.outcome = left->second->outcome;
            source.decision = left->second->decision;
            source.cause = left->second->cause;
            joinedRight = true;
        }
        else
            source.outcome = "notReached";

        w.beginObject();
        w.key ("position").optionalInteger (f.position);
        w.key ("path").text (f.path);
        w.key ("outcome").text (source.outcome);
        w.key ("decision").textOrNull (source.decision);
        w.key ("cause").textOrNull (source.cause);
        w.key ("conversions");
        w.texts (source.outcome == "rewritten" || source.outcome == "joined" ? conversionsOf (source, f, options.settings)
                                                                             : std::vector<juce::String>());
        w.key ("outputs").texts (source.outputs);
        w.key ("outputBytes").beginArray();
        for (size_t o = 0; o < source.outputs.size(); ++o)
            o < source.outputBytes.size() ? w.textOrNull (source.outputBytes[o]) : w.null();
        w.endArray();
        w.key ("outputOf").textOrNull (joinedRight ? f.pairedWith : juce::String());
        w.key ("measurements").beginObject();
        w.key ("correlation").optionalNumber (source.correlation);
        w.key ("sideMidDb").optionalNumber (source.sideMidDb);
        w.key ("lrDiffDb").optionalNumber (source.lrDiffDb);
        w.endObject();
        w.endObject();
    }
    w.endArray();
    w.endObject();
}
} // namespace

juce::String batchJsonDocument (const BatchOptions& options, const juce::File& target, const juce::File& outputRoot,
                                const JsonPreflight& preflight, const JsonRunCollector* run, const JsonRunEnd* end)
{
    JsonWriter w;
    w.beginObject();
    w.key ("schemaVersion").integer (batchJsonSchemaVersion);
    w.key ("program").text ("plexa-batch");
    w.key ("programVersion").text (plexaVersion);
    writeSettings (w, options);
    w.key ("sourceFolder").text (target.getFullPathName());
    w.key ("outputRoot").text (outputRoot.getFullPathName());

    w.key ("preflight").beginObject();
    w.key ("startBlocked").boolean (preflight.startBlocked);
    w.key ("files").beginArray();
    for (const auto& f : preflight.files)
        writeFile (w, f);
    w.endArray();
    w.key ("pairs").beginArray();
    for (const auto& p : preflight.pairs)
    {
        w.beginObject();
        w.key ("left").text (p.left);
        w.key ("right").textOrNull (p.right);
        w.key ("output").text (p.output);
        w.endObject();
    }
    w.endArray();
    w.key ("duplicateGroups").beginArray();
    for (const auto& g : preflight.duplicateGroups)
        w.texts (g);
    w.endArray();
    w.key ("unreadableFolders").beginArray();
    for (const auto& [folder, reason] : preflight.folderProblems)
    {
        w.beginObject();
        w.key ("path").text (folder);
        w.key ("reason").text (reason);
        w.endObject();
    }
    w.endArray();
    w.endObject();

    if (run != nullptr && end != nullptr)
        writeRun (w, options, preflight, *run, *end);
    w.endObject();
    return w.result();
}
