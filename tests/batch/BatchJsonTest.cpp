// plexa-batch --json: the document of a varied folder against the schema, the preflight's text,
// the outputs in plx and the run log.

#include "BatchFolderTest.h"

#include "batch/BatchJson.h"
#include "common/Portable.h"

#include <csignal>
#include <map>
#include <set>

#ifndef _WIN32
 #include <sys/stat.h>
 #include <unistd.h>
#endif

namespace
{
using plexatest::runTool;
using plexatest::ToolResult;

//==============================================================================
/** The part of JSON Schema the document's schema uses: type, enum, properties, required,
    additionalProperties false, items and local $ref. Empty when value fits, else where it does not. */
class SchemaCheck
{
public:
    explicit SchemaCheck (juce::var schemaRoot) : root (std::move (schemaRoot)) {}

    // Starts at the root schema with the path "$", which grows on the way down, so a message can
    // read "$.run.sources[0]: no outputs".
    juce::String check (const juce::var& value) const { return check (value, root, "$"); }

private:
    // A number parsed as a double is no integer here, even when its value is whole, so 3.0 fails
    // where 3 fits.
    static bool isInteger (const juce::var& v)
    {
        return v.isInt() || v.isInt64();
    }

    static bool hasType (const juce::var& v, const juce::String& type)
    {
        if (type == "object")
            return v.getDynamicObject() != nullptr;
        if (type == "array")
            return v.isArray();
        if (type == "string")
            return v.isString();
        if (type == "integer")
            return isInteger (v) && ! v.isBool();
        if (type == "number")
            return (v.isInt() || v.isInt64() || v.isDouble()) && ! v.isBool();
        if (type == "boolean")
            return v.isBool();
        // JSON null parses to a void var, which is also what looking up an absent key gives.
        if (type == "null")
            return v.isVoid();
        // A type name not listed above fits no value, so a misspelt one in the schema shows as a
        // failure.
        return false;
    }

    // Compares null, text and numbers, and demands the same kind on both sides first. var's own
    // comparison converts between kinds and would take the text "1" for the number 1. Booleans are
    // not numbers here, so two of them never match.
    static bool sameValue (const juce::var& a, const juce::var& b)
    {
        if (a.isVoid() || b.isVoid())
            return a.isVoid() && b.isVoid();
        if (a.isString() || b.isString())
            return a.isString() && b.isString() && a.toString() == b.toString();
        return hasType (a, "number") && hasType (b, "number") && std::abs (static_cast<double> (a) - static_cast<double> (b)) < 1e-12;
    }

    // Goes depth first and returns the first problem it meets, so one call reports one place. A
    // $ref or an enum decides alone: keywords beside them in the same schema are not looked at.
    juce::String check (const juce::var& value, const juce::var& schema, const juce::String& where) const
    {
        if (schema.hasProperty ("$ref"))
        {
            // Keeps what follows the last slash, so "#/$defs/name" looks up "name" in the root's
            // $defs. A name that is not there gives a void schema, which has no keywords and which
            // any value fits.
            const auto name = schema["$ref"].toString().fromLastOccurrenceOf ("/", false, false);
            return check (value, root["$defs"][juce::Identifier (name)], where);
        }
        if (schema.hasProperty ("enum"))
        {
            for (const auto& allowed : *schema["enum"].getArray())
                if (sameValue (value, allowed))
                    return {};
            return where + ": " + juce::JSON::toString (value, true) + " is not one of " + juce::JSON::toString (schema["enum"], true);
        }
        if (schema.hasProperty ("type"))
        {
            // The schema gives one type name or a list of them. With ["string", "null"] a value
            // fits when it is either.
            juce::StringArray types;
            if (schema["type"].isArray())
                for (const auto& t : *schema["type"].getArray())
                    types.add (t.toString());
            else
                types.add (schema["type"].toString());
            bool fits = false;
            for (const auto& t : types)
                fits = fits || hasType (value, t);
            if (! fits)
                return where + ": " + juce::JSON::toString (value, true) + " is not " + types.joinIntoString (" or ");
        }
        if (auto* object = value.getDynamicObject())
        {
            // Required keys come before the walk over the properties, so a missing key is reported
            // ahead of a bad value in another one.
            if (schema.hasProperty ("required"))
                for (const auto& name : *schema["required"].getArray())
                    if (! object->hasProperty (juce::Identifier (name.toString())))
                        return where + ": no " + name.toString();
            // The walk goes over the keys the value has, not those the schema declares. An
            // optional key that is absent is therefore no problem.
            const auto properties = schema["properties"];
            for (const auto& property : object->getProperties())
            {
                const auto name = property.name.toString();
                if (! properties.hasProperty (property.name))
                {
                    // The isBool test is needed because a void var also converts to false. Without
                    // it, a schema that says nothing about additionalProperties would reject every
                    // undeclared key.
                    if (schema["additionalProperties"].isBool() && ! static_cast<bool> (schema["additionalProperties"]))
                        return where + ": unexpected key " + name;
                    continue;
                }
                if (auto problem = check (property.value, properties[property.name], where + "." + name); problem.isNotEmpty())
                    return problem;
            }
        }
        if (value.isArray() && schema.hasProperty ("items"))
        {
            // One schema serves all elements, and the index goes into the path. An empty array
            // fits.
            int i = 0;
            for (const auto& item : *value.getArray())
                if (auto problem = check (item, schema["items"], where + "[" + juce::String (i++) + "]"); problem.isNotEmpty())
                    return problem;
        }
        return {};
    }

    // The whole schema, kept because a $ref at any depth is looked up from the top.
    juce::var root;
};

// Reads the schema from the path the build defines. The check is an EXPECT because ASSERT cannot
// be used in a function that returns a value. A schema that fails to load still comes back and
// accepts everything, but the test has already failed by then.
SchemaCheck documentSchema()
{
    const juce::File schemaFile (PLEXA_BATCH_JSON_SCHEMA);
    const auto schema = juce::JSON::parse (schemaFile.loadFileAsString());
    EXPECT_TRUE (schema.getDynamicObject() != nullptr) << schemaFile.getFullPathName();
    return SchemaCheck (schema);
}

/** The "NNN path" entries of the preflight's per-file lines. */
std::set<juce::String> preflightEntries (const juce::String& text)
{
    std::set<juce::String> entries;
    for (const auto& line : juce::StringArray::fromLines (text))
    {
        // An entry starts with a number of at least three digits and has " (" or a dash after the
        // path; other lines of the text are passed over. The cut is at the last such mark, so "004
        // Take (2).wav (mono)" gives "004 Take (2).wav".
        const auto position = line.upToFirstOccurrenceOf (" ", false, false);
        if (position.length() >= 3 && position.containsOnly ("0123456789") && (line.contains (" (") || line.contains (juce::CharPointer_UTF8 (" \xe2\x80\x94 "))))
            entries.insert (line.upToLastOccurrenceOf (line.contains (" (") ? " (" : juce::String (juce::CharPointer_UTF8 (" \xe2\x80\x94 ")), false, false));
    }
    return entries;
}

/** Every file below folder, relative, the run log left out. */
std::set<juce::String> filesBelow (const juce::File& folder)
{
    std::set<juce::String> files;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, true, "*", juce::File::findFiles))
        if (! entry.getFile().getFileName().startsWith ("plx log "))
            files.insert (entry.getFile().getRelativePathFrom (folder).replaceCharacter ('\\', '/'));
    return files;
}

// Fixture for the tests that run the tool. They fill target with generated audio, pass it as the
// last argument and read the document back through parsed(), which also holds it to the schema.
class BatchJson : public plexatest::BatchFolderTest
{
protected:
    // Writes a 48 kHz, 24-bit file, by default 9600 frames or 0.2 s, and creates the folders in
    // its name. A failed ASSERT leaves only this helper, not the test that called it.
    void write (const juce::String& name, int channels, std::function<float (int, int)> sample, int frames = 9600)
    {
        const auto f = target.getChildFile (name);
        ASSERT_TRUE (f.getParentDirectory().createDirectory().wasOk());
        ASSERT_TRUE (plexatest::writeAudioFile (f, plexatest::makeBuffer (channels, frames, std::move (sample)), 48000.0, 24));
    }

    /** A file of every verdict a run can take: mono, true stereo, dual mono, one-sided, panned mono,
        an L/R pair, a duplicate in a subfolder, empty, clipped and multi-channel. */
    void writeVariedFolder()
    {
        // The sample does not depend on the channel, so a two-channel file made with it has
        // identical sides. The inner lambda copies hz and amplitude because it outlives this call.
        const auto tone = [] (double hz, double amplitude) {
            return [=] (int, int i) { return plexatest::sine (i, 48000.0, hz, amplitude); };
        };
        write ("Mono.wav", 1, tone (330.0, 0.5));
        // Different frequencies left and right, so neither side is a scaled copy of the other.
        write ("Wide.wav", 2, [] (int c, int i) { return plexatest::sine (i, 48000.0, c == 0 ? 440.0 : 663.0, 0.5); });
        write ("Dual.wav", 2, tone (440.0, 0.5));
        write ("OneSide.wav", 2, [] (int c, int i) { return c == 0 ? plexatest::sine (i, 48000.0, 440.0, 0.5) : 0.0f; });
        // The same tone in phase on both sides, three times as strong on the left, which is about
        // 9.5 dB.
        write ("Panned.wav", 2, [] (int c, int i) { return plexatest::sine (i, 48000.0, 440.0, c == 0 ? 0.9 : 0.3); });
        write ("Kick L.wav", 1, tone (100.0, 0.5));
        // One hertz away from the left file, so the two are a pair by name without being copies of
        // each other.
        write ("Kick R.wav", 1, tone (101.0, 0.5));
        write ("Empty.wav", 1, [] (int, int) { return 0.0f; });
        // A square wave at full scale: 40 samples at 1.0, then 40 at -1.0.
        write ("Clip.wav", 1, [] (int, int i) { return (i / 40) % 2 == 0 ? 1.0f : -1.0f; });
        write ("Multi.wav", 4, tone (200.0, 0.3), 4800);
        ASSERT_TRUE (target.getChildFile ("Sub").createDirectory().wasOk());
        // A byte-for-byte copy in a subfolder, which the first test expects to be reported as a
        // duplicate of Mono.wav.
        ASSERT_TRUE (target.getChildFile ("Mono.wav").copyFileTo (target.getChildFile ("Sub/Mono copy.wav")));
    }

    // Both checks are EXPECTs, so the document is returned even when it is bad and the caller's
    // own checks still run. Text that does not parse gives a void var, and the first 400
    // characters are shown.
    juce::var parsed (const juce::String& text)
    {
        auto document = juce::JSON::parse (text);
        EXPECT_TRUE (document.getDynamicObject() != nullptr) << "not a JSON object: " << text.substring (0, 400);
        const auto problem = documentSchema().check (document);
        EXPECT_TRUE (problem.isEmpty()) << problem;
        return document;
    }

    // Shared by the tests on the varied folder. Each copies the list and appends --json and the
    // folder; "12" is the value of --pan-bias and must stay right behind it.
    const juce::StringArray options { "--join-lr", "--strip-silent-side", "--pan-bias", "12" };
};
} // namespace

// Three runs on one folder, whose order matters. The first creates plx and the JSON file, the
// second is refused because that file exists, and the third writes to standard output and gets
// plx_2 because the second left no folder behind.
TEST_F (BatchJson, VariedFolderNamesEveryFileAndEveryOutputOnceAndAgreesWithTheRunLog)
{
    writeVariedFolder();
    const auto jsonFile = scratch.getChildFile ("results.json");
    auto args = options;
    args.addArray ({ "--json", jsonFile.getFullPathName(), target.getFullPathName() });
    const auto r = runTool (args, scratch);
    ASSERT_EQ (r.exitCode, 0) << r.err;
    const auto doc = parsed (jsonFile.loadFileAsString());

    EXPECT_EQ (static_cast<int> (doc["schemaVersion"]), 1);
    EXPECT_EQ (doc["sourceFolder"].toString(), target.getFullPathName());
    EXPECT_TRUE (static_cast<bool> (doc["settings"]["joinLRMonoPairs"]));

    // Every file of the preflight text once, in file order.
    const auto* files = doc["preflight"]["files"].getArray();
    ASSERT_NE (files, nullptr);
    std::set<juce::String> named, verdicts;
    std::map<juce::String, juce::var> byPath;
    int expectedPosition = 1;
    for (const auto& f : *files)
    {
        // Positions must run 1, 2, 3 without a gap, in the order of the array.
        EXPECT_EQ (static_cast<int> (f["position"]), expectedPosition++);
        // Builds the same form that preflightEntries() cuts from the text: position 3 with path
        // Dual.wav gives "003 Dual.wav". The two sets can then be compared whole.
        const auto entry = juce::String (static_cast<int> (f["position"])).paddedLeft ('0', 3) + " " + f["path"].toString();
        EXPECT_TRUE (named.insert (entry).second) << entry << " twice";
        verdicts.insert (f["verdict"].toString());
        byPath[f["path"].toString()] = f;
    }
    EXPECT_EQ (named, preflightEntries (r.out));
    // verdicts is a set, so a count of 1 means that the verdict occurs at all, not that a single
    // file has it. Clipping is no verdict in this list but a flag, checked on Clip.wav below.
    for (const char* verdict : { "mono", "trueStereo", "dualMono", "oneSided", "pannedMono", "pairMember", "duplicate", "empty",
                                 "multiChannel" })
        EXPECT_EQ (verdicts.count (verdict), 1u) << verdict;

    const auto dual = byPath["Dual.wav"];
    EXPECT_EQ (dual["format"].toString(), "WAV");
    EXPECT_EQ (static_cast<int> (dual["sampleRate"]), 48000);
    EXPECT_EQ (static_cast<int> (dual["bitDepth"]), 24);
    EXPECT_EQ (static_cast<int> (dual["channels"]), 2);
    EXPECT_EQ (static_cast<juce::int64> (dual["frames"]), 9600);
    // Compared with the size on disk, since the header adds to the 57600 bytes of audio (9600
    // frames, 2 channels, 3 bytes each).
    EXPECT_EQ (static_cast<juce::int64> (dual["sizeBytes"]), target.getChildFile ("Dual.wav").getSize());
    EXPECT_EQ (dual["reason"].toString(), "converted from stereo to mono (dual-mono detected)");
    EXPECT_TRUE (static_cast<bool> (byPath["Clip.wav"]["clipped"]));
    EXPECT_EQ (byPath["Sub/Mono copy.wav"]["duplicateOf"].toString(), "Mono.wav");
    EXPECT_EQ (byPath["Kick R.wav"]["pairedWith"].toString(), "Kick L.wav");
    // The two keys spell a side differently: keptSide has the whole word, panSide one letter.
    EXPECT_EQ (byPath["OneSide.wav"]["keptSide"].toString(), "LEFT");
    EXPECT_EQ (byPath["Panned.wav"]["panSide"].toString(), "L");
    // An ASSERT, because the next line reads element 0.
    ASSERT_EQ (doc["preflight"]["pairs"].size(), 1);
    EXPECT_EQ (doc["preflight"]["pairs"][0]["output"].toString(), "Kick_ST.wav");
    ASSERT_EQ (doc["preflight"]["duplicateGroups"].size(), 1);

    // Every output under plx once, and each source's decision as the run log has it.
    const auto run = doc["run"];
    EXPECT_EQ (run["ended"].toString(), "completed");
    const juce::File plx (run["outputFolder"].toString());
    EXPECT_EQ (plx, target.getChildFile ("plx"));
    const juce::File logFile (run["logFile"].toString());
    ASSERT_TRUE (logFile.existsAsFile());
    std::map<int, juce::String> logDecisions;
    int block = 0;
    for (const auto& line : juce::StringArray::fromLines (logFile.loadFileAsString()))
    {
        // "Processed: " is 11 characters long, and getIntValue reads the leading digits of the
        // rest, so "001 Mono.wav" gives block 1. Each "Decision: " line then belongs to the block
        // last opened; one before the first block is ignored.
        if (line.startsWith ("Processed: "))
            block = line.substring (11).getIntValue();
        else if (line.startsWith ("Decision: ") && block > 0)
            logDecisions[block] = line.substring (10);
    }

    // A multiset keeps repeats, which the comparison of sizes below needs.
    std::multiset<juce::String> outputs;
    for (const auto& s : *run["sources"].getArray())
    {
        const auto position = static_cast<int> (s["position"]);
        for (const auto& o : *s["outputs"].getArray())
            outputs.insert (o.toString());
        // Only a source without outputOf is held against the log. A position with no decision in
        // the log yields empty text here, so a decision found only in the document fails.
        if (s["outputOf"].isVoid())
        {
            EXPECT_EQ (s["decision"].toString(), logDecisions[position]) << s["path"].toString();
        }
        EXPECT_NE (s["outcome"].toString(), "notReached");
    }
    const auto onDisk = filesBelow (plx);
    // The set comparison finds missing and surplus names but hides repeats. Outputs a, a, b match
    // the files a, b as sets, and only the sizes, 3 against 2, tell them apart.
    EXPECT_EQ (std::set<juce::String> (outputs.begin(), outputs.end()), onDisk);
    EXPECT_EQ (outputs.size(), onDisk.size()) << "an output named twice";
    EXPECT_EQ (static_cast<int> (run["counts"]["outputsWritten"]), static_cast<int> (onDisk.size()));

    // The document is a new file like the report: a second run may not replace it.
    const auto again = runTool (args, scratch);
    // The arguments are those of the first run, so the JSON file is already there.
    EXPECT_EQ (again.exitCode, 2);
    EXPECT_TRUE (again.err.contains ("--json: " + jsonFile.getFullPathName() + " exists")) << again.err;
    EXPECT_FALSE (target.getChildFile ("plx_2").exists()) << "refused before any work";

    // On standard output the document is all there is; the run's text goes to standard error.
    auto toStdout = options;
    toStdout.addArray ({ "--json", "-", target.getFullPathName() });
    const auto piped = runTool (toStdout, scratch);
    ASSERT_EQ (piped.exitCode, 0) << piped.err;
    const auto pipedDoc = parsed (piped.out);
    EXPECT_EQ (juce::File (pipedDoc["run"]["outputFolder"].toString()), target.getChildFile ("plx_2"));
    EXPECT_TRUE (piped.err.contains ("Processed: 001 ")) << piped.err;
    EXPECT_TRUE (piped.err.contains ("completed successfully")) << piped.err;
}

// The unreadable file blocks the first run after its preflight. It is then deleted, and a second
// run stops after the preflight because it was asked to.
TEST_F (BatchJson, OnStandardOutputTheDocumentIsAloneAndABlockedPreflightHasNoRunPart)
{
    writeVariedFolder();
    // Plain text under an audio name: the file is listed, but with the verdict "refused", and the
    // start is blocked.
    ASSERT_TRUE (target.getChildFile ("Broken.wav").replaceWithText ("RIFF but no audio"));
#ifndef _WIN32
    // A name that is not UTF-8 text.
    ASSERT_TRUE (target.getChildFile ("Mono.wav").copyFileTo (target.getChildFile ("Mono2.wav")));
    // The copy gets a plain name first and is renamed through the C call with a std::string,
    // because a juce::String holds Unicode text and cannot carry the lone byte E9.
    ASSERT_EQ (::rename (target.getChildFile ("Mono2.wav").getFullPathName().toRawUTF8(),
                         (target.getFullPathName().toStdString() + "/caf\xe9.wav").c_str()),
               0);
#endif
    auto args = options;
    args.addArray ({ "--json", "-", target.getFullPathName() });
    const auto r = runTool (args, scratch);
    EXPECT_EQ (r.exitCode, 1);
    const auto doc = parsed (r.out); // the whole of standard output is the document
    EXPECT_TRUE (r.err.contains ("Found ")) << "the preflight text goes to standard error";
    EXPECT_TRUE (r.err.contains ("Cannot start")) << r.err;
    EXPECT_FALSE (doc.hasProperty ("run"));
    EXPECT_TRUE (static_cast<bool> (doc["preflight"]["startBlocked"]));

    bool brokenSeen = false, badNameSeen = false;
    for (const auto& f : *doc["preflight"]["files"].getArray())
    {
        if (f["path"].toString() == "Broken.wav")
        {
            brokenSeen = true;
            EXPECT_EQ (f["verdict"].toString(), "refused");
            EXPECT_TRUE (f["reason"].toString().isNotEmpty());
            // The reason in the document must be the very words shown to the user, not a second
            // wording.
            EXPECT_TRUE (r.err.contains (f["reason"].toString())) << "the preflight's own text";
        }
        if (! static_cast<bool> (f["pathIsUtf8"]))
        {
            badNameSeen = true;
            // The byte that is no UTF-8 appears in path as the four characters \xE9. pathBytes
            // gives the name's eight bytes as sixteen hex digits, with e9 as the fourth byte.
            EXPECT_EQ (f["path"].toString(), "caf\\xE9.wav");
            EXPECT_EQ (f["pathBytes"].toString(), "636166e92e776176") << "the name's own bytes";
            // Such a file has no number in the preflight's order.
            EXPECT_TRUE (f["position"].isVoid());
        }
    }
    // Without these flags the loop would pass when the entries it checks are not in the list at
    // all.
    EXPECT_TRUE (brokenSeen);
#ifndef _WIN32
    EXPECT_TRUE (badNameSeen);
#else
    EXPECT_FALSE (badNameSeen) << "Windows names are UTF-16 text";
#endif

    // --preflight-only: the same without the run part.
    target.getChildFile ("Broken.wav").deleteFile();
    // The switch goes in front, so the folder stays last and "-" stays right behind --json.
    auto preflightOnly = args;
    preflightOnly.insert (0, "--preflight-only");
    const auto p = runTool (preflightOnly, scratch);
    const auto onlyDoc = parsed (p.out);
    EXPECT_FALSE (onlyDoc.hasProperty ("run"));
    EXPECT_TRUE (static_cast<bool> (onlyDoc["settings"]["preflightOnly"]));
}

// Interrupts a run between its first and last file and expects a complete document all the same.
// Twelve stereo files of 4 s, resampled and normalised, give it enough work to be caught midway;
// each has its own frequency, 440 to 550 Hz, so none is a duplicate.
TEST_F (BatchJson, AStoppedRunSaysStoppedAndWhichFilesWereNotReached)
{
    for (int n = 0; n < 12; ++n)
        write (
            "Tone" + juce::String (n).paddedLeft ('0', 2) + ".wav", 2,
            [n] (int c, int i) { return plexatest::sine (i, 48000.0, 440.0 + 10.0 * n, c == 0 ? 1.0 : 0.5); }, 48000 * 4);
    const auto jsonFile = scratch.getChildFile ("stopped.json");
    const auto outFile = scratch.getChildFile ("stdout.txt");
    plexatest::ChildProcess tool;
    ASSERT_TRUE (tool.start ({ PLEXA_BATCH_EXECUTABLE, "--sample-rate", "44100", "--normalise", "-1", "--json",
                               jsonFile.getFullPathName(), target.getFullPathName() },
                             outFile, {}, true));
    const auto deadline = juce::Time::getMillisecondCounter() + 20000;
    // Waits for the first finished file, so that at least one source counts as reached. After 20 s
    // it goes on regardless, and the checks below then show what is wrong.
    while (! outFile.loadFileAsString().contains ("Processed: 001") && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (5);
    PLEXA_INTERRUPT_TOOL (tool);
    // 130 is the usual exit code for an interrupt: 128 plus 2, the number of SIGINT.
    EXPECT_EQ (tool.waitForExit (60000), 130);

    const auto doc = parsed (jsonFile.loadFileAsString());
    EXPECT_EQ (doc["run"]["ended"].toString(), "stopped");
    int reached = 0, notReached = 0;
    // The conditional picks one of the two counters, and the increment applies to that one.
    for (const auto& s : *doc["run"]["sources"].getArray())
        (s["outcome"].toString() == "notReached" ? notReached : reached)++;
    EXPECT_GE (reached, 1);
    EXPECT_GE (notReached, 1) << "the run went to the end before the interrupt";
    EXPECT_EQ (reached + notReached, 12);
}

// The schema holds the document to its keys and kinds: a key more, a kind changed or a version
// that is not 1 no longer fits, so a change of the layout shows here first.
TEST (BatchJsonSchema, TheSampleDocumentFitsAndChangedOnesDoNot)
{
    // This document is built in the process from made-up records, without running the tool, so the
    // paths need not exist.
    JsonPreflight preflight;
    JsonFileRecord file;
    file.position = 1;
    file.path = "Sub/Kick.wav";
    file.format = "FLAC";
    file.sampleRate = 96000;
    file.bitDepth = 24;
    file.floatingPoint = false;
    file.channels = 2;
    file.frames = 123456;
    file.sizeBytes = 400000;
    file.verdict = "pannedMono";
    file.reason = "converted from stereo to mono (panned mono detected)";
    file.panSide = "R";
    file.panPercent = 25;
    preflight.files.push_back (file);
    preflight.duplicateGroups.push_back ({ "a.wav", "b.wav" });
    // In the order left, right, joined output.
    preflight.pairs.push_back ({ "L.wav", "R.wav", "LR_ST.wav" });

    JsonRunCollector run (juce::File ("/music/Session"), 1);
    run.setOutputFolder (juce::File ("/music/Session/plx"));
    // The collector takes its facts from the text of the log lines. The checks below expect 4.5
    // from "L/R diff 4.5 dB", 0.999 from "0.9990", and the output's path as it stands below plx.
    for (const char* line : { "Processed: 001 Kick.wav -> Panned mono stereo -> Converted to mono, estimated pan R25, L/R diff 4.5 dB",
                              "Measured correlation: 0.9990 | Median Side/Mid: -12.50 dB | Active chunks: 3",
                              "Decision: Panned mono stereo -> Converted to mono, estimated pan R25, L/R diff 4.5 dB",
                              "Output (Mono): /Session/plx/Mono Files/Sub/Kick_MONO_panR25.flac" })
        run.addLogLine (line);
    JsonRunEnd end;
    end.ended = "completed";
    end.summary = "1 output files completed successfully from 1 source files.";

    BatchOptions options;
    const auto sample = batchJsonDocument (options, juce::File ("/music/Session"), juce::File ("/music/Session"), preflight, &run, &end);
    const auto schema = documentSchema();
    auto doc = juce::JSON::parse (sample);
    // Compared with empty text rather than tested for emptiness, so a failure prints where the
    // document does not fit.
    EXPECT_EQ (schema.check (doc), "") << sample;
    const auto source = doc["run"]["sources"][0];
    EXPECT_EQ (source["outputs"][0].toString(), "Mono Files/Sub/Kick_MONO_panR25.flac");
    EXPECT_EQ (source["outcome"].toString(), "rewritten");
    EXPECT_DOUBLE_EQ (static_cast<double> (source["measurements"]["lrDiffDb"]), 4.5);
    EXPECT_DOUBLE_EQ (static_cast<double> (source["measurements"]["correlation"]), 0.999);

    // Parses the sample anew for each change. Copies of a var share the object they point to, so
    // changing a copy of doc would carry over into the next case.
    const auto changed = [&] (std::function<void (juce::var&)> change) {
        auto copy = juce::JSON::parse (sample);
        change (copy);
        return schema.check (copy);
    };
    // Each case breaks one rule: an undeclared key, a value outside its enum, a wrong type, a
    // required key taken away, and again a value outside its enum. One change at a time shows that
    // the rule itself catches it.
    EXPECT_NE (changed ([] (juce::var& d) { d.getDynamicObject()->setProperty ("extra", 1); }), "");
    EXPECT_NE (changed ([] (juce::var& d) { d.getDynamicObject()->setProperty ("schemaVersion", 2); }), "");
    EXPECT_NE (changed ([] (juce::var& d) { d["preflight"]["files"][0].getDynamicObject()->setProperty ("frames", "many"); }), "");
    EXPECT_NE (changed ([] (juce::var& d) { d["run"]["sources"][0].getDynamicObject()->removeProperty ("outputs"); }), "");
    EXPECT_NE (changed ([] (juce::var& d) { d["run"].getDynamicObject()->setProperty ("ended", "done"); }), "");
}
