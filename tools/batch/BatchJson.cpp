/*
 * Turns a preflight's texts and records, and later the run's log, into one JSON document written
 * piece by piece. The adapter ties the texts to files by position and displayed path, and builds
 * each positioned file's record on demand. The collector reads log lines into one packed block per
 * source. The document stream writes the head and the preflight part, keeps a few facts per
 * positioned file, and uses them with the collector for the run part. So the preflight has to be
 * written before the run, and finish() comes last to close the root object.
 */
#include "batch/BatchJson.h"

#include "engine/AudioInput.h"
#include "engine/EngineBasics.h"
#include "preflight/DisplayText.h"
#include "preflight/TerminalLines.h"
#include "PlexaVersion.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#if ! JUCE_WINDOWS
 #include <dirent.h>
#endif

namespace
{
/** Writes JSON text as it goes, two spaces of indent per level, keys in the order given. With a
    sink, the text goes to it in pieces of whole lines as it grows; else it is kept for result(). */
class JsonWriter
{
public:
    JsonWriter() = default;
    explicit JsonWriter (JsonSink textSink) : sink (std::move (textSink)) {}

    void beginObject() { open ('{'); }
    void endObject() { close ('}'); }
    void beginArray() { open ('['); }
    void endArray() { close (']'); }

    // Sets keyPending, so the next value is put on the key's own line with no comma or line break.
    // Each key must be followed by one value, object or array; returning the writer lets that call
    // be chained.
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
        // JSON has no form for infinity or NaN, so both are written as null.
        if (! std::isfinite (value))
            return null();
        char buffer[32];
        // Up to ten significant digits, without trailing zeros: -90.0 gives "-90". The longest
        // result, such as "-1.234567891e-308", has 17 characters and fits the buffer.
        std::snprintf (buffer, sizeof (buffer), "%.10g", value);
        raw (buffer);
    }
    // Every integer type goes through the 64-bit form, and a value that is not set becomes null,
    // so its key stays in the document.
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

    // Meant for a writer without a sink: with one, out holds only the text not handed over yet.
    // The last line end is added here, so finish() is not called as well.
    [[nodiscard]] juce::String result() const { return juce::String::fromUTF8 (out.data(), static_cast<int> (out.size())) + "\n"; }

    /** The document's last line end, and everything not yet given to the sink; false when the
        sink did not take all of the text. */
    bool finish()
    {
        out += '\n';
        give();
        return ! refused;
    }

private:
    // The token goes out as it stands, so it must already be valid JSON; text needing quotes goes
    // through quoted().
    void raw (const std::string& token)
    {
        separate();
        out += token;
    }

    void open (char bracket)
    {
        // The comma and line break belong to the level around the bracket, so they are written
        // before the new level is pushed.
        separate();
        out += bracket;
        firstInLevel.push_back (true);
    }

    void close (char bracket)
    {
        // An empty level closes on the same line, as "[]" or "{}". Otherwise the level is popped
        // before the line break, which puts the bracket at the outer level's indent. There must be
        // an open level, as back() on an empty vector is undefined.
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
        // The root value has no level around it and starts the text directly.
        if (firstInLevel.empty())
            return;
        // Only values after the first get a comma, so none is left dangling before a closing
        // bracket.
        if (! firstInLevel.back())
            out += ',';
        firstInLevel.back() = false;
        newline();
    }

    /** The text so far to the sink, when there is one. */
    void give()
    {
        if (! sink || out.empty())
            return;
        // One refusal is final: the sink is not called again, and finish() reports it at the end.
        if (! refused)
            refused = ! sink (out.data(), out.size());
        // Cleared after a refusal too, so the rest of the document does not pile up in memory.
        out.clear();
    }

    void newline()
    {
        // Text is handed over only here and in finish(), before a line end is added. A piece can
        // therefore not split a token or a UTF-8 character; the line end itself starts the next
        // piece.
        if (out.size() >= pieceSize)
            give();
        out += '\n';
        // Two open levels give four spaces.
        out.append (firstInLevel.size() * 2, ' ');
    }

    /** A JSON string of UTF-8 text: quote, backslash and control characters escaped, the rest as it is. */
    void quoted (const char* utf8)
    {
        out += '"';
        // Read as unsigned, because with a signed char the bytes of "é" (c3 a9) would be negative,
        // fall below 0x20 and be escaped one by one. The loop ends at the terminating null.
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

    // A threshold in bytes, 65536, not an upper limit: a piece also holds the whole line that took
    // it past this size.
    static constexpr size_t pieceSize = 1 << 16;
    JsonSink sink;
    bool refused = false;
    std::string out;
    // One entry per open level, true until the level gets its first value. Its size is the depth
    // that sets the indent.
    std::vector<bool> firstInLevel;
    bool keyPending = false;
};

const juce::String dash (juce::CharPointer_UTF8 (" \xe2\x80\x94 ")); // " — " between a name and its message

// Reduces a reader's format name to a short word by its beginning, whatever follows it; an unknown
// name passes through. factsOf() compares the result with "WAV" exactly, so changing that word
// would make WAV files look converted.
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
            // Reads on after a match, because a second entry shown the same way makes the answer
            // ambiguous.
            while (const auto* entry = ::readdir (dir))
                if (bytesShownAsText (entry->d_name) == wanted)
                {
                    match = entry->d_name;
                    ++matches;
                }
            ::closedir (dir);
        }
        // A folder that cannot be opened also ends here, with no matches. An empty result leaves
        // pathBytes null in the document.
        if (matches != 1)
            return {};
        // The next folder is opened by its exact bytes, since the shown text need not be a path
        // that exists.
        folder += "/" + match;
        relative += (relative.empty() ? "" : "/") + match;
    }
    return relative;
}

#endif

/** Bytes as lower-case hexadecimal digits, two per byte. */
[[nodiscard]] juce::String hexOf (const std::string& bytes)
{
    // A group size of 0 keeps spaces out from between the bytes: c3 a9 gives "c3a9".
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
    // A peak that is not finite is left out, together with its dBFS value.
    if (m.peak.has_value() && std::isfinite (*m.peak))
    {
        out.peak = *m.peak;
        out.peakDbfs = decibels (*m.peak);
    }
    // The chunk counts and the side-by-side values have a meaning only for two channels; for other
    // files they stay unset and are written as null.
    if (record.probe.numChannels == 2)
    {
        const auto& a = m.stereo;
        out.activeChunks = a.activeChunks;
        out.silentChunks = a.silentChunks;
        out.totalChunks = a.totalChunks;
        // With no active chunk there is nothing to take a median of, so only the counts are given.
        if (a.activeChunks > 0)
        {
            out.correlation = a.medianCorrelation;
            out.sideMidDb = a.medianSideMidDb;
            out.lrDiffDb = a.lrDiffDb;
            out.louderSide = a.leftLouder ? "L" : "R";
        }
        // The levels of each side exist only when the preflight was asked to measure them and that
        // read succeeded.
        if (record.measuredWith.oneSided && ! m.oneSided.readFailed)
        {
            out.leftPeakDbfs = m.oneSided.leftPeakDb;
            out.rightPeakDbfs = m.oneSided.rightPeakDb;
            out.leftRmsDbfs = m.oneSided.leftRmsDb;
            out.rightRmsDbfs = m.oneSided.rightRmsDb;
        }
    }
    // With nothing to tell, the whole object becomes null instead of an object full of nulls. A
    // stereo file does not end here, as its total chunk count is set even when it is 0.
    if (! out.peak.has_value() && ! out.totalChunks.has_value())
        return std::nullopt;
    return out;
}

/** One entry of a folder: its name as the log would show it, its exact bytes, and the text the
    document gives it (every byte that is not UTF-8 as "\xNN"). */
struct ListedName
{
    // logged has control characters escaped and is what a log text is compared with. shown keeps
    // them, because the JSON writer escapes them in its own way.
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
            // These two entries stand for the folder itself and its parent, not for something
            // inside it.
            if (raw == "." || raw == "..")
                continue;
            const auto shown = bytesShownAsText (raw);
            const auto text = juce::String::fromUTF8 (shown.data(), static_cast<int> (shown.size()));
            // The name is UTF-8 exactly when showing its bytes as text changed nothing.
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
    // Lookalikes multiply with depth: two per level over five levels would be 32 paths. The search
    // stops at 16.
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
        // The folder gets its entry even when listing it yields nothing, so it is not read again
        // for the next output. Names are kept in a multimap because two names on disk can read
        // alike in the log.
        listing = listings.emplace (folder, std::multimap<juce::String, ListedName>()).first;
        for (auto& name : listFolder (folder))
            listing->second.emplace (name.logged, std::move (name));
    }
    // The recursion below adds other folders to listings while this range is in use. That is sound
    // because inserting into a std::map leaves references and iterators to its other elements
    // valid.
    const auto [first, last] = listing->second.equal_range (logged[index]);
    for (auto entry = first; entry != last; ++entry)
    {
        const auto& name = entry->second;
        const auto join = index == 0 ? "" : "/";
        // Several matches each start a branch of their own. A file in the middle of a path lists
        // as empty, so that branch ends without a result. One component that is not UTF-8 marks
        // the whole path as not UTF-8.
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
        // An escape takes four characters, so i + 3 must still be inside the text; a shorter tail
        // is copied as it is.
        if (text[i] == '\\' && i + 3 < text.length() && text[i + 1] == 'x')
        {
            const auto digits = text.substring (i + 2, i + 4);
            if (digits.length() == 2 && digits.containsOnly ("0123456789ABCDEF"))
            {
                const auto c = static_cast<juce::juce_wchar> (digits.getHexValue32());
                // Only the values of control characters are turned back. "\x1B" becomes one
                // character, while "\x41" in a name stays four, since the escaping leaves
                // printable text alone.
                if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
                {
                    out += c;
                    // The loop's own step adds the fourth.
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

// A backslash is a separator only where the system makes it one.
juce::String jsonRelativePath (const juce::File& file, const juce::File& target)
{
    const auto path = file.getRelativePathFrom (target);
    return juce::File::getSeparatorChar() == '\\' ? path.replaceCharacter ('\\', '/') : path;
}

// Reads the preflight's texts once into found, which has one entry per file; position p is index p
// - 1. The steps depend on each other: the marks set pairLine, the lookup of pairs and duplicates
// reads it, and fileRecord() uses the finished entries. The sums of the summary are not made here;
// it gets only the start flag, the unreadable names and the folder problems.
JsonPreflightAdapter::JsonPreflightAdapter (const PreflightResult& preflightResult, const PreflightFindings& preflightFindings,
                                            const juce::File& targetFolder, bool subfolders, juce::AudioFormatManager& formats)
    : result (preflightResult),
      target (targetFolder),
      includeSubfolders (subfolders),
      formatManager (formats),
      findings (preflightFindings),
      found (preflightResult.files.size())
{
    summary.startBlocked = result.startBlocked;
    const auto numFilesFound = static_cast<int> (result.files.size());

    // Names and folders the preflight could not read come first in its text, without a position.
    for (const auto& line : result.terminalLines)
    {
        if (line.endsWith (dash + unreadableNameText))
        {
            JsonFileRecord record;
            // Cut at the last dash, because the name before it may hold the same dash.
            record.path = line.upToLastOccurrenceOf (dash, false, false);
            record.pathIsUtf8 = false;
#if ! JUCE_WINDOWS
            // The shown text has lost the exact bytes, so they are looked up on disk. When no
            // single entry fits, pathBytes stays empty.
            if (const auto raw = rawRelativePath (target, record.path); ! raw.empty())
                record.pathBytes = hexOf (raw);
#endif
            record.verdict = "refused";
            record.reason = unreadableNameText;
            summary.files.push_back (record);
        }
        else if (line.endsWith (dash + unreadableFolderText))
            summary.folderProblems.emplace_back (line.upToLastOccurrenceOf (dash, false, false), unreadableFolderText);
    }

    // Each file's own terminal line: "NNN path (stereo, size 1MB)", "(corrupt, ...)", "— message".
    for (size_t l = 0; l < result.terminalLines.size(); ++l)
    {
        const auto& line = result.terminalLines[l];
        const auto position = line.upToFirstOccurrenceOf (" ", false, false);
        if (position.isEmpty() || ! position.containsOnly ("0123456789"))
            continue;
        const auto p = position.getIntValue();
        // The number alone proves little, since other lines may begin with digits too. The line
        // must go on with the path of the very file at that position: for index 6, "007
        // Drums/Kick.wav".
        if (p >= 1 && p <= numFilesFound && line.startsWith (positionText (p) + " " + displayPath (static_cast<size_t> (p - 1))))
            found[static_cast<size_t> (p - 1)].line = static_cast<int> (l);
    }

    // The entries of a findings list ("007 Drums/Kick.wav -> mono from LEFT") by the position they start with.
    const auto mark = [this, numFilesFound] (const std::vector<juce::String>& list, auto&& take) {
        // Hands over the entry's index as well, so that found can keep a number and findingText()
        // can read the details from the list later. Lists that only say yes or no ignore it.
        for (size_t e = 0; e < list.size(); ++e)
        {
            const auto& item = list[e];
            const auto position = item.upToFirstOccurrenceOf (" ", false, false).getIntValue();
            if (position >= 1 && position <= numFilesFound
                && item.startsWith (positionText (position) + " " + displayPath (static_cast<size_t> (position - 1))))
                take (found[static_cast<size_t> (position - 1)], static_cast<int> (e));
        }
    };
    mark (findings.multiChannel, [] (Found& f, int) { f.multi = true; });
    mark (findings.silentSide, [] (Found& f, int e) { f.silent = e; });
    mark (findings.dualMono, [] (Found& f, int) { f.dual = true; });
    mark (findings.pannedMono, [] (Found& f, int e) { f.panned = e; });
    mark (findings.emptyFiles, [] (Found& f, int) { f.empty = true; });
    mark (findings.clippedFiles, [] (Found& f, int) { f.clipped = true; });
    mark (findings.largeFiles, [] (Found& f, int) { f.large = true; });
    mark (findings.unreadable, [] (Found& f, int) { f.unreadable = true; });
    mark (findings.pairLines, [] (Found& f, int e) { f.pairLine = e; });

    // The files the pairs and the duplicate groups name, by the text the preflight shows them with.
    const auto indexOf = indexOfShown (true);
    // This has to follow the marks above, as both the loop and the lookup table read pairLine. An
    // entry whose right file is not recognised keeps its pairLine but gets no partner.
    for (size_t i = 0; i < found.size(); ++i)
        if (found[i].pairLine >= 0)
            if (const auto r = indexOf (pairRight (i)); r >= 0)
            {
                // pairRight is set on the left file only and serves forEachPair(); paired is set
                // on both files, each pointing at the other.
                found[i].pairRight = r;
                found[i].paired = r;
                found[static_cast<size_t> (r)].paired = static_cast<int> (i);
            }
    for (const auto& [hash, members] : findings.duplicateGroups)
    {
        // A group of one has no duplicate.
        if (members.size() < 2)
            continue;
        // The first member that is recognised stands for the group. With members at indices 4, 9
        // and 11, files 9 and 11 get duplicateOf 4, and file 4 is left unmarked because the second
        // loop starts at 1.
        int first = -1;
        for (const auto& m : members)
            if (first < 0)
                first = indexOf (m);
        for (size_t m = 1; m < members.size(); ++m)
            if (const auto d = indexOf (members[m]); d >= 0)
                found[static_cast<size_t> (d)].duplicateOf = first;
    }

    // The records are in file order: each is looked up by name only where that order breaks.
    std::map<juce::String, size_t> indexOfPath;
    // The next file expected to have a record. For files A, B, C and records A, C, the first
    // matches directly; C does not match B, so it is looked up and next stays at B.
    size_t next = 0;
    for (size_t k = 0; k < result.records.size(); ++k)
    {
        const auto& path = result.records[k].file.getFullPathName();
        if (next < result.files.size() && result.files[next].getFullPathName() == path)
        {
            found[next++].record = static_cast<int> (k);
            continue;
        }
        // Built once, at the first record out of order, so the usual case needs no map. A record
        // whose path is not among the files is passed over.
        if (indexOfPath.empty())
            for (size_t i = 0; i < result.files.size(); ++i)
                indexOfPath[result.files[i].getFullPathName()] = i;
        if (const auto f = indexOfPath.find (path); f != indexOfPath.end())
            found[f->second].record = static_cast<int> (k);
    }
}

// The constructor recognises lines and findings by comparing them with this text, so the target
// folder and the subfolder setting must be those the preflight's texts were made with.
juce::String JsonPreflightAdapter::displayPath (size_t index) const
{
    return displayPathFor (result.files[index], target, includeSubfolders);
}

// Returns what follows the position and path: "007 Drums/Kick.wav -> mono from LEFT" gives " ->
// mono from LEFT". The entry must be one matched to this file in the constructor, or the cut falls
// in the wrong place.
juce::String JsonPreflightAdapter::findingText (const std::vector<juce::String>& list, int entry, size_t index) const
{
    const auto p = static_cast<int> (index + 1);
    return list[static_cast<size_t> (entry)].substring ((positionText (p) + " " + displayPath (index)).length());
}

// Needs a file with a pairLine. For the text below it gives "Kick R.wav".
juce::String JsonPreflightAdapter::pairRight (size_t index) const
{
    // " + Kick R.wav -> Kick_ST.wav"
    return findingText (findings.pairLines, found[index].pairLine, index)
        .fromFirstOccurrenceOf (" + ", false, false)
        .upToLastOccurrenceOf (" -> ", false, false);
}

// Returns a lookup from a shown path to a file index, -1 when no file is shown that way. The table
// is filled first with the wanted names and then in one pass over the files. The returned function
// shares ownership of it, so it stays usable after this call and cheap to copy.
std::function<int (const juce::String&)> JsonPreflightAdapter::indexOfShown (bool withPairs) const
{
    // Only the names asked for are kept: the last file shown that way.
    auto indexOfDisplay = std::make_shared<std::map<juce::String, int>>();
    if (withPairs)
        for (size_t i = 0; i < found.size(); ++i)
            if (found[i].pairLine >= 0)
                indexOfDisplay->emplace (pairRight (i), -1);
    for (const auto& [hash, members] : findings.duplicateGroups)
        if (members.size() >= 2)
            for (const auto& m : members)
                indexOfDisplay->emplace (m, -1);
    // Making every file's display path is needless when no name is asked for.
    if (! indexOfDisplay->empty())
        for (size_t i = 0; i < found.size(); ++i)
            if (const auto entry = indexOfDisplay->find (displayPath (i)); entry != indexOfDisplay->end())
                entry->second = static_cast<int> (i);
    return [indexOfDisplay] (const juce::String& shown) {
        const auto entry = indexOfDisplay->find (shown);
        return entry != indexOfDisplay->end() ? entry->second : -1;
    };
}

// Works from either side of a pair; a negative result means the file has no partner.
int JsonPreflightAdapter::pairedIndex (size_t index) const
{
    return found[index].paired;
}

void JsonPreflightAdapter::forEachPair (const std::function<void (const JsonPair&)>& use) const
{
    for (size_t i = 0; i < found.size(); ++i)
    {
        if (found[i].pairLine < 0)
            continue;
        // The output name is what follows the last arrow, "Kick_ST.wav" in the example of
        // pairRight(). The right path starts out empty, and is written as null if no file was
        // recognised for it.
        JsonPair pair { jsonRelativePath (result.files[i], target), {}, findingText (findings.pairLines, found[i].pairLine, i).fromLastOccurrenceOf (" -> ", false, false) };
        if (const auto right = found[i].pairRight; right >= 0)
            pair.right = jsonRelativePath (result.files[static_cast<size_t> (right)], target);
        use (pair);
    }
}

void JsonPreflightAdapter::forEachDuplicateGroup (const std::function<void (const std::vector<juce::String>&)>& use) const
{
    // The names of pairs are not looked up here, so they are left out of the table.
    const auto indexOf = indexOfShown (false);
    for (const auto& [hash, members] : findings.duplicateGroups)
    {
        if (members.size() < 2)
            continue;
        std::vector<juce::String> group;
        // Members keep the order of the group; one that matches no file is dropped.
        for (const auto& m : members)
            if (const auto i = indexOf (m); i >= 0)
                group.push_back (jsonRelativePath (result.files[static_cast<size_t> (i)], target));
        use (group);
    }
}

// Builds the record afresh at each call, so a caller can write it and let it go. A file the
// preflight did not open is probed here, which reads from disk.
JsonFileRecord JsonPreflightAdapter::fileRecord (size_t i) const
{
    const auto p = static_cast<int> (i + 1);
    const auto& file = result.files[i];
    const auto& f = found[i];
    JsonFileRecord r;
    r.position = p;
    r.path = jsonRelativePath (file, target);
    // The file may have gone since the preflight; its size then stays unset and is written as
    // null.
    if (file.existsAsFile())
        r.sizeBytes = file.getSize();
    const auto* record = f.record >= 0 ? &result.records[static_cast<size_t> (f.record)] : nullptr;
    std::optional<AudioProbeResult> probe;
    // The preflight's own probe is preferred, as the verdict rests on it. Only without one is the
    // file opened again, and if that fails too, the format fields stay unset.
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

    // Drops the position, one space and the path, leaving a rest such as " (stereo, size 1MB)" or
    // a dash with a message. It is empty when the file has no line of its own.
    const auto line = f.line >= 0 ? result.terminalLines[static_cast<size_t> (f.line)].substring (positionText (p).length() + 1
                                                                                                  + displayPath (i).length())
                                  : juce::String();
    const auto judge = [&r] (const char* verdict, const juce::String& reason = {}) {
        r.verdict = verdict;
        r.reason = reason;
    };
    // These two stand beside the verdict, so a clipped file can also be, say, dual mono.
    r.clipped = f.clipped;
    r.large = f.large;
    if (f.paired >= 0)
        r.pairedWith = jsonRelativePath (result.files[static_cast<size_t> (f.paired)], target);
    if (f.duplicateOf >= 0)
        r.duplicateOf = jsonRelativePath (result.files[static_cast<size_t> (f.duplicateOf)], target);

    // The first match wins, so the order ranks the verdicts: a file that could not be used comes
    // before any finding, and a pair member before a duplicate. A file that is both gets
    // "pairMember", while its duplicateOf is still filled. The channel count decides only when
    // nothing was found.
    if (line.startsWith (dash))
        judge ("refused", line.substring (dash.length()));
    else if (line.startsWith (" (corrupt"))
        judge ("unreadable", "corrupt");
    else if (line == " (audio read failed)")
        judge ("unreadable", "audio read failed");
    else if (f.multi)
        judge ("multiChannel", "skipped because they are multi-channel files");
    else if (r.pairedWith.isNotEmpty())
        judge ("pairMember", "mono L/R pairs will be joined into stereo");
    else if (r.duplicateOf.isNotEmpty())
        judge ("duplicate", "duplicate of " + r.duplicateOf);
    else if (f.empty)
        judge ("empty", "peak <= " + juce::String (-90.0, 1) + " dBFS");
    else if (f.silent >= 0)
    {
        judge ("oneSided", "converted from stereo to mono (silent side stripped)");
        // "007 Drums/Kick.wav -> mono from LEFT" gives "LEFT".
        r.keptSide = findingText (findings.silentSide, f.silent, i).fromLastOccurrenceOf ("mono from ", false, false);
    }
    else if (f.dual)
        judge ("dualMono", "converted from stereo to mono (dual-mono detected)");
    else if (f.panned >= 0)
    {
        judge ("pannedMono", "converted from stereo to mono (panned mono detected)");
        // The rest starts with one letter for the side, followed by the number: "L35" would give
        // "L" and 35.
        const auto pan = findingText (findings.pannedMono, f.panned, i).fromLastOccurrenceOf ("_MONO_pan", false, false);
        r.panSide = pan.substring (0, 1);
        r.panPercent = pan.substring (1).getIntValue();
    }
    else if (f.unreadable)
        judge ("unreadable", "could not be read in full and may fail in the run");
    else if (r.channels == 2)
        judge ("trueStereo");
    else if (r.channels == 1)
        judge ("mono");
    else
        judge ("unreadable", "corrupt");
    return r;
}

namespace
{
/** A source's block as it is kept: its outcome, which texts and measurements it has, its decision
    (by number) and its outputs. */
const char* const outcomeWords[] = { "", "copied", "rewritten", "joined", "skipped", "failed" };
// Stored in each block to tell unpacked() which values follow, so that a value not set takes no
// room. hasCause has no data behind it, because a cause is the same text as the decision.
enum PackedFlags : unsigned char
{
    hasCause = 1,
    hasCorrelation = 2,
    hasSideMid = 4,
    hasLrDiff = 8
};

// Copies the value's bytes in the machine's own order, which suffices because the blocks are read
// back by the same process. The type given here fixes the size, so unpack() must be called with
// the same one.
template <typename T>
void pack (std::string& out, T value)
{
    char bytes[sizeof (T)];
    std::memcpy (bytes, &value, sizeof (T));
    out.append (bytes, sizeof (T));
}

// Reads one value and moves p past it, so calls must follow the order of keepCurrent(). It copies
// because the values are not aligned: the decision number begins two bytes into a block.
template <typename T>
T unpack (const char*& p)
{
    T value;
    std::memcpy (&value, p, sizeof (T));
    p += sizeof (T);
    return value;
}
} // namespace

// An offset of -1 means that no block has been kept for that source.
JsonRunCollector::JsonRunCollector (const juce::File& targetFolder, size_t numFiles)
    : target (targetFolder), offsets (numFiles, -1)
{
}

// Call this before the log's output lines arrive, since addLogLine() cuts the prefix off as it
// reads them. The prefix is escaped like the log's own text, so a folder with control characters
// in its path still matches.
void JsonRunCollector::setOutputFolder (const juce::File& base)
{
    outputBase = base;
    outputPrefix = escapeControlCharacters (logPathText (outputBase, target)) + "/";
}

// Packs the source being read into one block and makes the collector ready for the next; without a
// current source it does nothing. A source logged twice ends up with its later block, as its
// offset is overwritten.
void JsonRunCollector::keepCurrent()
{
    if (current < 0)
        return;
    const auto& s = building;
    const auto offset = static_cast<juce::int64> (packed.size());

    // The index in outcomeWords is stored in place of the word. Outcome words used by addLogLine()
    // must be in that table, or they would come back as its first entry.
    unsigned char outcome = 0;
    for (unsigned char k = 0; k < std::size (outcomeWords); ++k)
        if (s.outcome == outcomeWords[k])
            outcome = k;
    // addLogLine() sets a cause together with the same decision, and after a failure each further
    // decision updates both. One bit is therefore enough to restore the cause.
    jassert (s.cause.isEmpty() || s.cause == s.decision);
    unsigned char flags = (s.cause.isNotEmpty() ? hasCause : 0) | (s.correlation.has_value() ? hasCorrelation : 0)
                          | (s.sideMidDb.has_value() ? hasSideMid : 0) | (s.lrDiffDb.has_value() ? hasLrDiff : 0);
    // Many sources share a decision text, so each distinct text is stored once and blocks hold its
    // four-byte number.
    auto number = decisionIndex.find (s.decision);
    if (number == decisionIndex.end())
    {
        number = decisionIndex.emplace (s.decision, static_cast<juce::uint32> (decisions.size())).first;
        decisions.push_back (s.decision);
    }
    pack (packed, outcome);
    pack (packed, flags);
    pack (packed, number->second);
    // The order is the one unpacked() reads: correlation, side/mid, left/right difference.
    for (const auto& value : { s.correlation, s.sideMidDb, s.lrDiffDb })
        if (value.has_value())
            pack (packed, *value);
    // Without measurements and outputs a block is 1 + 1 + 4 + 4 = 10 bytes; each output adds four
    // bytes and its text.
    pack (packed, static_cast<juce::uint32> (s.outputs.size()));
    for (const auto& o : s.outputs)
    {
        // The length is in bytes, not characters: "é" counts as two.
        const auto bytes = static_cast<juce::uint32> (o.getNumBytesAsUTF8());
        pack (packed, bytes);
        packed.append (o.toRawUTF8(), bytes);
    }

    offsets[static_cast<size_t> (current)] = offset;
    building = {};
    current = -1;
}

// The reverse of keepCurrent(), giving the outputs as the log named them. The index must have a
// block, which both callers check first; an offset of -1 would point before the data.
JsonRunSource JsonRunCollector::unpacked (size_t index) const
{
    JsonRunSource s;
    const char* p = packed.data() + offsets[index];
    s.outcome = outcomeWords[unpack<unsigned char> (p)];
    const auto flags = unpack<unsigned char> (p);
    s.decision = decisions[unpack<juce::uint32> (p)];
    if ((flags & hasCause) != 0)
        s.cause = s.decision;
    if ((flags & hasCorrelation) != 0)
        s.correlation = unpack<double> (p);
    if ((flags & hasSideMid) != 0)
        s.sideMidDb = unpack<double> (p);
    if ((flags & hasLrDiff) != 0)
        s.lrDiffDb = unpack<double> (p);
    const auto numOutputs = unpack<juce::uint32> (p);
    for (juce::uint32 o = 0; o < numOutputs; ++o)
    {
        const auto bytes = unpack<juce::uint32> (p);
        s.outputs.push_back (juce::String::fromUTF8 (p, static_cast<int> (bytes)));
        // One empty entry per output keeps the two lists the same length, so that source() can
        // fill in by index.
        s.outputBytes.emplace_back();
        p += bytes;
    }
    return s;
}

std::optional<JsonRunSource> JsonRunCollector::source (size_t index) const
{
    // The source being read has no block yet, so it is given from building, before any names from
    // disk are applied.
    if (static_cast<int> (index) == current)
        return building;
    if (index >= offsets.size() || offsets[index] < 0)
        return std::nullopt;
    auto s = unpacked (index);
    // The keys are ordered by source and then output, so this source's names lie together,
    // starting at its output 0.
    for (auto exact = exactNames.lower_bound ({ index, 0 }); exact != exactNames.end() && exact->first.first == index; ++exact)
        if (const auto o = exact->first.second; o < s.outputs.size())
        {
            s.outputs[o] = exact->second.first;
            s.outputBytes[o] = exact->second.second;
        }
    return s;
}

// Follows the log as a sequence: a "Processed: " line opens a source, the lines after it fill that
// source, and the next such line or a rule of "=" closes it. Lines outside a source are ignored,
// so the log must be passed in its own order.
void JsonRunCollector::addLogLine (const juce::String& line)
{
    if (line.startsWith ("Processed: "))
    {
        keepCurrent();
        const auto rest = line.substring (11);
        const auto position = rest.upToFirstOccurrenceOf (" ", false, false).getIntValue();
        // "Processed: 012 Kick.wav -> Mono -> Copied" gives position 12 and index 11. Text without
        // a number reads as 0, and like a position past the last file it leaves no current source,
        // so the lines after it are dropped.
        current = position >= 1 && position <= static_cast<int> (offsets.size()) ? position - 1 : -1;
        // Noted now because the decision that follows need not contain "FAILED"; the outcome set
        // here keeps it a failure.
        if (current >= 0 && (line.endsWith (" -> Read FAILED") || line.endsWith (" -> Write FAILED")))
            building.outcome = "failed";
        return;
    }
    // What follows the rule no longer belongs to the last source.
    if (line.startsWith ("====="))
        keepCurrent();
    if (current < 0)
        return;

    auto& source = building;
    if (line.startsWith ("Measured correlation: "))
    {
        // 22 is the length of the label. The number ends at the next space, and the second value
        // is found by its own label further along the line.
        source.correlation = line.substring (22).upToFirstOccurrenceOf (" ", false, false).getDoubleValue();
        source.sideMidDb = line.fromFirstOccurrenceOf ("Median Side/Mid: ", false, false).upToFirstOccurrenceOf (" ", false, false).getDoubleValue();
    }
    else if (line.startsWith ("Decision: "))
    {
        const auto decision = line.substring (10);
        source.decision = decision;
        // Failure is tested first and sticks: once it is set, no later decision can turn it into
        // another outcome. The other tests go from skipped through joined to copied, and whatever
        // is left counts as rewritten.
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
        // The number is read up to the first character that cannot belong to it, so a unit after
        // it does no harm.
        if (decision.contains ("L/R diff "))
            source.lrDiffDb = decision.fromLastOccurrenceOf ("L/R diff ", false, false).getDoubleValue();
    }
    else if (line.startsWith ("Output (Mono): ") || line.startsWith ("Output (Stereo): "))
    {
        auto path = line.fromFirstOccurrenceOf (": ", false, false);
        // A path inside the output folder is made relative to it; another is kept as the log gave
        // it.
        if (outputBase != juce::File() && path.startsWith (outputPrefix))
            path = path.substring (outputPrefix.length());
        source.outputs.push_back (path);
        source.outputBytes.emplace_back();
    }
}

// Replaces escaped output names by the names on disk, so it belongs after the log has ended and
// the files have been written. It packs the last source first, because only packed sources are
// searched. Without an output folder there is nowhere to look.
void JsonRunCollector::findExactOutputNames (const std::vector<juce::File>& sourceFiles)
{
    keepCurrent();
    if (outputBase == juce::File())
        return;
    const auto base = outputBase.getFullPathName().toStdString();
    FolderListings listings;
    // Exact paths already given to an output, so that two outputs do not claim the same file.
    std::set<std::string> taken;

    // Only a text holding "\x" may differ from its name. First the outputs only one name on disk
    // fits, then the others among the names left.
    struct Pending
    {
        size_t source, output;
        juce::String text;
        std::vector<FoundName> found;
    };
    std::vector<Pending> ambiguous;
    const auto give = [this] (size_t s, size_t o, const FoundName& name) {
        // The hexadecimal bytes are needed only when the name is not UTF-8; otherwise the text
        // says everything and the bytes stay empty.
        exactNames[{ s, o }] = { name.shown, name.utf8 ? juce::String() : hexOf (name.raw) };
    };
    for (size_t s = 0; s < offsets.size(); ++s)
    {
        if (offsets[s] < 0)
            continue;
        const auto source = unpacked (s);
        for (size_t o = 0; o < source.outputs.size(); ++o)
        {
            const auto& text = source.outputs[o];
            // An absolute path lies outside the output folder, which is the only place searched.
            if (! text.contains ("\\x") || juce::File::isAbsolutePath (text))
                continue;
            std::vector<FoundName> found;
            findLogged (base, juce::StringArray::fromTokens (text, "/", ""), 0, {}, listings, found);
            // Suppose the disk holds one name with a real escape character and another that spells
            // out "\x1B". Both read alike in the log, so an output with that text finds two names
            // and has to wait for the second pass.
            if (found.size() == 1)
            {
                taken.insert (found.front().raw);
                give (s, o, found.front());
            }
            else
                ambiguous.push_back ({ s, o, text, std::move (found) });
        }
    }
    for (auto& pending : ambiguous)
    {
        // An output is often named after its source, so the source's name helps to choose among
        // lookalikes.
        const auto stem = pending.source < sourceFiles.size() ? sourceFiles[pending.source].getFileNameWithoutExtension()
                                                              : juce::String();
        const FoundName* chosen = nullptr;
        // The first free name is taken for the time being. A later one replaces it only if it
        // contains the source's name and the current choice does not, so among equals the first
        // stays.
        for (const auto& name : pending.found)
            if (taken.count (name.raw) == 0 && (chosen == nullptr || (name.shown.contains (stem) && ! chosen->shown.contains (stem))))
                chosen = &name;
        // With no free name on disk, the control characters are restored from the log's text
        // alone, and no bytes are given.
        if (chosen != nullptr)
        {
            taken.insert (chosen->raw);
            give (pending.source, pending.output, *chosen);
        }
        else
            exactNames[{ pending.source, pending.output }] = { unescapedControlCharacters (pending.text), juce::String() };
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
    // The number of jobs after resolving the option, not the option as it was given.
    w.key ("jobs").integer (resolvedJobs (options));
    w.key ("preflightOnly").boolean (options.preflightOnly);
    w.endObject();
}

// Writes the same keys for every record, with null where nothing is known, so a reader can count
// on each key being there.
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

/** What the run part needs of a file the preflight part listed with a position. */
struct SourceFacts
{
    // Kept for each positioned file in place of its whole record, so that memory stays small while
    // the preflight part is streamed.
    std::optional<int> position, sampleRate, bitDepth;
    bool wav = false, clipped = false;
    int paired = -1; // the other file of its pair, by index among these; -1 when none
};

[[nodiscard]] SourceFacts factsOf (const JsonFileRecord& r)
{
    // The partner is left at -1, because its index can be told only from the whole list; both
    // forms of writePreflight() fill it in.
    return { r.position, r.sampleRate, r.bitDepth, r.format == "WAV", r.clipped, -1 };
}

/** The conversions a rewritten output went through, as far as the settings and the file say. */
std::vector<juce::String> conversionsOf (const JsonRunSource& source, const SourceFacts& file, const ProcessingSettings& s)
{
    // The list is worked out from settings and facts, not read from the log. Its order is fixed by
    // the tests below.
    std::vector<juce::String> list;
    if (source.decision.contains ("to mono"))
        list.push_back ("mono");
    if (source.outcome == "joined")
        list.push_back ("joined");
    // A target of 0 or less asks for no change. A 48000 Hz file with a target of 44100 gets
    // "sampleRate"; one already at 44100 does not, nor does a file whose rate is unknown.
    if (s.targetSampleRate > 0 && file.sampleRate.has_value() && *file.sampleRate != s.targetSampleRate)
        list.push_back ("sampleRate");
    if (s.targetBitDepth > 0 && file.bitDepth.has_value() && *file.bitDepth != s.targetBitDepth)
        list.push_back ("bitDepth");
    if (s.normaliseOn != 0)
        list.push_back ("normalise");
    if (s.preserveOriginalFormat == 0 && ! file.wav)
        list.push_back ("wav");
    // Listed only while normalising is off; with it on, "normalise" stands alone.
    if (file.clipped && s.normaliseOn == 0)
        list.push_back ("clipGuard");
    return list;
}

// Opens the root object and leaves it open for the preflight and run parts;
// JsonDocumentStream::finish() closes it.
void writeHead (JsonWriter& w, const BatchOptions& options, const juce::File& target, const juce::File& outputRoot)
{
    w.beginObject();
    w.key ("schemaVersion").integer (batchJsonSchemaVersion);
    w.key ("program").text ("plexa-batch");
    w.key ("programVersion").text (plexaVersion);
    writeSettings (w, options);
    w.key ("sourceFolder").text (target.getFullPathName());
    w.key ("outputRoot").text (outputRoot.getFullPathName());
}

/** The preflight part: its files as fileAt makes them, one at a time, then what forEachPair and
    forEachGroup give. */
void writePreflightPart (JsonWriter& w, const JsonPreflight& parts, size_t numFiles, const std::function<JsonFileRecord (size_t)>& fileAt,
                         const std::function<void (const std::function<void (const JsonPair&)>&)>& forEachPair,
                         const std::function<void (const std::function<void (const std::vector<juce::String>&)>&)>& forEachGroup)
{
    w.key ("preflight").beginObject();
    w.key ("startBlocked").boolean (parts.startBlocked);
    w.key ("files").beginArray();
    // fileAt is called once per index, in rising order. The adapter's form of writePreflight()
    // relies on that when it appends its facts.
    for (size_t i = 0; i < numFiles; ++i)
        writeFile (w, fileAt (i));
    w.endArray();
    w.key ("pairs").beginArray();
    forEachPair ([&w] (const JsonPair& p) {
        w.beginObject();
        w.key ("left").text (p.left);
        // The right file can be unknown, so it may be null; the left one comes from the entry
        // itself.
        w.key ("right").textOrNull (p.right);
        w.key ("output").text (p.output);
        w.endObject();
    });
    w.endArray();
    w.key ("duplicateGroups").beginArray();
    forEachGroup ([&w] (const std::vector<juce::String>& g) { w.texts (g); });
    w.endArray();
    w.key ("unreadableFolders").beginArray();
    for (const auto& [folder, reason] : parts.folderProblems)
    {
        w.beginObject();
        w.key ("path").text (folder);
        w.key ("reason").text (reason);
        w.endObject();
    }
    w.endArray();
    w.endObject();
}

void writeRunPart (JsonWriter& w, const BatchOptions& options, const std::vector<SourceFacts>& files,
                   const std::function<juce::String (size_t)>& pathOf, const JsonRunCollector& run, const JsonRunEnd& end)
{
    w.key ("run").beginObject();
    w.key ("ended").text (end.ended);
    w.key ("error").textOrNull (end.error);
    // A default-constructed file means that there is none, and is written as null.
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
    w.key ("sources").beginArray();
    for (size_t index = 0; index < files.size(); ++index)
    {
        const auto& f = files[index];
        // Empty when the log had no entry for this file, which may mean that the run ended earlier
        // or that the file was handled as the right side of a pair.
        auto logged = index < run.numSources() ? run.source (index) : std::optional<JsonRunSource>();
        JsonRunSource source;
        juce::String outputOf;
        if (logged.has_value())
            source = std::move (*logged);
        else if (const auto left = f.paired >= 0 ? run.source (static_cast<size_t> (f.paired)) : std::optional<JsonRunSource>();
                 left.has_value())
        {
            // Only outcome, decision and cause are taken over. Outputs and measurements stay with
            // the left file, so that nothing is listed twice, and outputOf leads there.
            source.outcome = left->outcome;
            source.decision = left->decision;
            source.cause = left->cause;
            outputOf = pathOf (static_cast<size_t> (f.paired));
        }
        else
            source.outcome = "notReached";

        w.beginObject();
        w.key ("position").optionalInteger (f.position);
        w.key ("path").text (pathOf (index));
        w.key ("outcome").text (source.outcome);
        w.key ("decision").textOrNull (source.decision);
        w.key ("cause").textOrNull (source.cause);
        w.key ("conversions");
        // Copied, skipped, failed and unreached files get an empty list, even if the settings
        // would have called for a change.
        w.texts (source.outcome == "rewritten" || source.outcome == "joined" ? conversionsOf (source, f, options.settings)
                                                                             : std::vector<juce::String>());
        w.key ("outputs").texts (source.outputs);
        w.key ("outputBytes").beginArray();
        // One entry for each output, in the same order, so the two arrays can be read side by
        // side; null means that the name is UTF-8 or was not looked up.
        for (size_t o = 0; o < source.outputs.size(); ++o)
            o < source.outputBytes.size() ? w.textOrNull (source.outputBytes[o]) : w.null();
        w.endArray();
        w.key ("outputOf").textOrNull (outputOf);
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

// Lives as long as the document: the writer with its open levels, and the facts that carry over
// from the preflight part to the run part.
struct JsonDocumentStream::State
{
    explicit State (JsonSink sink) : writer (std::move (sink)) {}

    JsonWriter writer;
    std::vector<SourceFacts> files; // the preflight part's files with a position
};

JsonDocumentStream::JsonDocumentStream (JsonSink sink) : state (std::make_unique<State> (std::move (sink))) {}

// Defined here because the unique_ptr needs the complete State to delete it.
JsonDocumentStream::~JsonDocumentStream() = default;

void JsonDocumentStream::writePreflight (const BatchOptions& options, const juce::File& target, const juce::File& outputRoot,
                                         const JsonPreflightAdapter& preflight)
{
    auto& w = state->writer;
    writeHead (w, options, target, outputRoot);
    const auto& parts = preflight.parts();
    // These names have no position and come first, straight from the summary. With 2 of them and 5
    // files, i = 2 is the file at index 0.
    const auto unreadableNames = parts.files.size();
    state->files.reserve (preflight.numFiles());
    writePreflightPart (
        w, parts, unreadableNames + preflight.numFiles(),
        [&] (size_t i) -> JsonFileRecord {
            if (i < unreadableNames)
                return parts.files[i];
            const auto index = i - unreadableNames;
            auto r = preflight.fileRecord (index);
            // The facts are taken while the record is at hand, since it is gone once written.
            // Appending them in call order makes their index the file's index, which is also what
            // pairedIndex() refers to.
            auto facts = factsOf (r);
            facts.paired = preflight.pairedIndex (index);
            state->files.push_back (facts);
            return r;
        },
        [&] (const auto& use) { preflight.forEachPair (use); }, [&] (const auto& use) { preflight.forEachDuplicateGroup (use); });
}

void JsonDocumentStream::writePreflight (const BatchOptions& options, const juce::File& target, const juce::File& outputRoot,
                                         const JsonPreflight& preflight)
{
    auto& w = state->writer;
    writeHead (w, options, target, outputRoot);
    writePreflightPart (
        w, preflight, preflight.files.size(), [&] (size_t i) { return preflight.files[i]; },
        [&] (const auto& use) {
            for (const auto& p : preflight.pairs)
                use (p);
        },
        [&] (const auto& use) {
            for (const auto& g : preflight.duplicateGroups)
                use (g);
        });

    // The other file of a pair by its path among the files with a position.
    std::map<juce::String, int> indexOfPath;
    // Filled in step with state->files, so that one index means the same file in both.
    std::vector<const JsonFileRecord*> positioned;
    for (const auto& f : preflight.files)
        if (f.position.has_value())
        {
            indexOfPath[f.path] = static_cast<int> (positioned.size());
            positioned.push_back (&f);
            state->files.push_back (factsOf (f));
        }
    // A second pass, because a partner may stand later in the list than the file naming it. A
    // partner that is not among the positioned files leaves paired at -1.
    for (size_t i = 0; i < positioned.size(); ++i)
    {
        const auto other = indexOfPath.find (positioned[i]->pairedWith);
        if (positioned[i]->pairedWith.isNotEmpty() && other != indexOfPath.end())
            state->files[i].paired = other->second;
    }
}

// Uses the facts kept by writePreflight(), so without that call the sources would be empty. pathOf
// takes an index among the positioned files, not one that counts the unreadable names.
void JsonDocumentStream::writeRun (const BatchOptions& options, const JsonRunCollector& run, const JsonRunEnd& end,
                                   const std::function<juce::String (size_t)>& pathOf)
{
    writeRunPart (state->writer, options, state->files, pathOf, run, end);
}

// Closes the root object opened by writeHead() and hands over the remaining text; false means that
// the sink refused some of it.
bool JsonDocumentStream::finish()
{
    state->writer.endObject();
    return state->writer.finish();
}

// Builds the whole document in memory through the same stream. The run part is written only when
// both run and end are given.
juce::String batchJsonDocument (const BatchOptions& options, const juce::File& target, const juce::File& outputRoot,
                                const JsonPreflight& preflight, const JsonRunCollector* run, const JsonRunEnd* end)
{
    std::string text;
    JsonDocumentStream document ([&text] (const char* utf8, size_t size) {
        text.append (utf8, size);
        return true;
    });
    document.writePreflight (options, target, outputRoot, preflight);
    if (run != nullptr && end != nullptr)
    {
        // Must pick the same files in the same order as writePreflight() did, because writeRun()
        // asks for paths by that index.
        std::vector<const JsonFileRecord*> positioned;
        for (const auto& f : preflight.files)
            if (f.position.has_value())
                positioned.push_back (&f);
        document.writeRun (options, *run, *end, [&] (size_t i) { return positioned[i]->path; });
    }
    // The result can be ignored, as the sink above accepts everything.
    document.finish();
    return juce::String::fromUTF8 (text.data(), static_cast<int> (text.size()));
}
