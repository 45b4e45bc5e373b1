/*
 * Checks how MainComponent loads, bounds and saves its settings through the file that
 * SettingsStore names. A MainComponent reads the file when it is built, saves on each user change
 * and saves all keys again in its destructor, so the tests use inner scopes to fix when that last
 * save happens. MainComponentTestAccess reaches the controls, and readSettings shows the values a
 * run would use. The tests share one file path, so the fixtures and writeSettings delete the file
 * to keep one test's values out of the next.
 */
#include "app/MainComponentTestAccess.h"
#include "app/SettingsStore.h"
#include "common/Portable.h"

#include <gtest/gtest.h>

using Option = MainComponent::AdvancedOverlayComponent::Option;

namespace
{
/** Writes the given keys (and nothing else) as the settings file. */
void writeSettings (const std::vector<std::pair<juce::String, juce::var>>& values)
{
    (void) SettingsStore::file().deleteFile();
    // The store is local, so it is closed before the caller builds the MainComponent that reads
    // the file.
    auto store = SettingsStore::open();
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_NE (store, nullptr);

    for (auto& [key, value] : values)
        store->setValue (key, value);

    ASSERT_TRUE (store->save());
}

// Deletes the file on both sides of a test, so each one begins with no stored settings.
class SettingsStoreTest : public ::testing::Test
{
protected:
    void SetUp() override { (void) SettingsStore::file().deleteFile(); }
    void TearDown() override { (void) SettingsStore::file().deleteFile(); }
};
} // namespace

TEST_F (SettingsStoreTest, FileIsXmlNamedPlexaSettingsInOrvaneUnderApplicationData)
{
    const auto o = SettingsStore::options();
    // The name and suffix together give "Plexa.settings", and folderName is the directory around
    // it, as the path checks below confirm.
    EXPECT_EQ (o.applicationName, "Plexa");
    EXPECT_EQ (o.filenameSuffix, "settings");
    EXPECT_EQ (o.folderName, "Orvane");
    EXPECT_EQ (o.osxLibrarySubFolder, "Application Support");
    EXPECT_FALSE (o.commonToAllUsers);
    EXPECT_FALSE (o.ignoreCaseOfKeyNames);
    EXPECT_FALSE (o.doNotSave);
    // With zero, PropertiesFile saves as soon as a value changes instead of starting a timer.
    // EveryChangeIsWrittenBeforeItsHandlerReturns depends on this.
    EXPECT_EQ (o.millisecondsBeforeSaving, 0);
    EXPECT_EQ (o.storageFormat, juce::PropertiesFile::storeAsXML);
    EXPECT_EQ (o.processLock, nullptr);

    const auto f = SettingsStore::file();
    EXPECT_EQ (f.getFileName(), "Plexa.settings");
    EXPECT_EQ (f.getParentDirectory().getFileName(), "Orvane");
    // On Windows the test run's own folder stands in for AppData (HOME does not move it).
    EXPECT_EQ (f.getParentDirectory().getParentDirectory(),
               plexatest::onWindows ? juce::File (plexatest::environment ("PLEXA_APPDATA"))
                                    : juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory));
}

TEST_F (SettingsStoreTest, MissingFileLeavesEveryDefaultAndSavingWritesAllKeys)
{
    {
        // The inner scope ends this component's life before the store is opened below, so that its
        // final save can be seen.
        MainComponent mc;
        const auto s = mc.readSettings();
        const ProcessingSettings d;
        EXPECT_DOUBLE_EQ (s.chunkSeconds, d.chunkSeconds);
        // Compared with a tolerance because the value passes through a slider, which may round it
        // in the last digits.
        EXPECT_NEAR (s.corrThreshold, d.corrThreshold, 1e-9);
        EXPECT_NEAR (s.midSideTrigger, d.midSideTrigger, 1e-9);
        EXPECT_DOUBLE_EQ (s.pannedMonoMaxDiffDb, d.pannedMonoMaxDiffDb);
        EXPECT_EQ (s.targetSampleRate, 0);
        EXPECT_EQ (s.targetBitDepth, 0);
        EXPECT_EQ (s.preserveOriginalFormat, 1);
        EXPECT_EQ (s.normaliseOn, 0);
        EXPECT_NEAR (s.normaliseTargetDb, -3.0, 1e-9);
        EXPECT_TRUE (s.detectDupEmpty);
        EXPECT_TRUE (s.detectClipped);
        EXPECT_TRUE (s.skipEmptyAndDup); // the skip toggle starts on
        EXPECT_TRUE (s.includeSubfolders);
        EXPECT_FALSE (s.appendMono || s.prefixSequential || s.keepSameFolder || s.joinLRMonoPairs || s.stripSilentStereoSide
                      || s.ditherOn);
        // Has to be checked inside the scope, since the destructor creates the file.
        EXPECT_FALSE (SettingsStore::file().exists()); // loading alone writes nothing
    }

    // The destructor saved all nineteen keys.
    const auto store = SettingsStore::open();
    const char* keys[] = { "sampleRateId", "bitDepthId", "prefixSequential", "skipEmptyAndDup", "keepSameFolder",
                           "normaliseOn", "normaliseTargetDb", "corrThreshold", "midSideTrigger", "chunkSeconds",
                           "pannedMonoMaxDiffDb", "appendMono", "detectDupEmpty", "detectClipped", "includeSubfolders",
                           "preserveOriginalFormat", "joinLRMonoPairs", "stripSilentStereoSide", "ditherOn" };
    // The count together with the check of each key shows that the file holds exactly these
    // nineteen and no others.
    EXPECT_EQ (store->getAllProperties().size(), 19);
    for (auto* key : keys)
        EXPECT_TRUE (store->containsKey (key)) << key;
}

//==============================================================================
namespace
{
// One stored value and what the interface must make of it. The name becomes part of the test's
// name, so it must be unique and hold only letters, digits and underscores.
struct LoadCase
{
    const char* name;
    const char* key;
    juce::var stored;
    std::function<void (MainComponentTestAccess&, MainComponent&)> check;
};

// Lets GoogleTest print a failing case by its name instead of as raw bytes.
std::ostream& operator<< (std::ostream& os, const LoadCase& c) { return os << c.name; }

// Needs no SetUp, because writeSettings deletes the old file before it writes.
class SettingsLoad : public ::testing::TestWithParam<LoadCase>
{
protected:
    void TearDown() override { (void) SettingsStore::file().deleteFile(); }
};

using A = MainComponentTestAccess;

// Each case stores a single key, so the other settings keep their defaults. Out-of-range values
// move to the nearest limit: sample rate id 9 becomes 6, which is 192000 Hz, and a target of -30
// dB becomes -24. Values between two steps are rounded, so 2.6 becomes 3 and -6.04 becomes -6.0.
// Text that is not a number reads as 0, which for the sample rate then becomes id 1, the one that
// keeps the rate.
const LoadCase loadCases[] = {
    { "SampleRateZeroIsPreserve", "sampleRateId", 0,
      [] (A& a, MainComponent& m) { EXPECT_EQ (a.sampleRateBox().getSelectedId(), 1); EXPECT_EQ (m.readSettings().targetSampleRate, 0); } },
    { "SampleRateNegativeIsPreserve", "sampleRateId", -1,
      [] (A& a, MainComponent&) { EXPECT_EQ (a.sampleRateBox().getSelectedId(), 1); } },
    { "SampleRate3Is48k", "sampleRateId", 3,
      [] (A& a, MainComponent& m) { EXPECT_EQ (a.sampleRateBox().getSelectedId(), 3); EXPECT_EQ (m.readSettings().targetSampleRate, 48000); } },
    { "SampleRate9Is192k", "sampleRateId", 9,
      [] (A& a, MainComponent& m) { EXPECT_EQ (a.sampleRateBox().getSelectedId(), 6); EXPECT_EQ (m.readSettings().targetSampleRate, 192000); } },
    { "SampleRateTextIsZero", "sampleRateId", "fast",
      [] (A& a, MainComponent&) { EXPECT_EQ (a.sampleRateBox().getSelectedId(), 1); } },
    { "BitDepth7IsFloat", "bitDepthId", 7,
      [] (A& a, MainComponent& m) { EXPECT_EQ (a.bitDepthBox().getSelectedId(), 4); EXPECT_EQ (m.readSettings().targetBitDepth, 32); } },
    { "BitDepth2Is16", "bitDepthId", 2,
      [] (A&, MainComponent& m) { EXPECT_EQ (m.readSettings().targetBitDepth, 16); } },
    { "NormaliseAboveZeroIsZero", "normaliseTargetDb", 5.0,
      [] (A& a, MainComponent&) { EXPECT_NEAR (a.normaliseSlider().getValue(), 0.0, 1e-9); EXPECT_EQ (a.normaliseBox().getText(), "0.0"); } },
    { "NormaliseBelowRangeIsMinus24", "normaliseTargetDb", -30,
      [] (A& a, MainComponent&) { EXPECT_NEAR (a.normaliseSlider().getValue(), -24.0, 1e-9); EXPECT_EQ (a.normaliseBox().getText(), "-24.0"); } },
    { "NormaliseSnapsToTenths", "normaliseTargetDb", -6.04,
      [] (A& a, MainComponent&) { EXPECT_NEAR (a.normaliseSlider().getValue(), -6.0, 1e-9); EXPECT_EQ (a.normaliseBox().getText(), "-6.0"); } },
    { "PanBiasSnapsToWholeDb", "pannedMonoMaxDiffDb", 2.6,
      [] (A& a, MainComponent& m) { EXPECT_NEAR (a.panSlider().getValue(), 3.0, 1e-9); EXPECT_NEAR (m.readSettings().pannedMonoMaxDiffDb, 3.0, 1e-9); } },
    { "PanBiasAbove24Is24", "pannedMonoMaxDiffDb", 40.0,
      [] (A& a, MainComponent&) { EXPECT_NEAR (a.panSlider().getValue(), 24.0, 1e-9); } },
    { "CorrelationAboveRangeIs099", "corrThreshold", 1.0,
      [] (A& a, MainComponent&) { EXPECT_NEAR (a.corrSlider().getValue(), 0.99, 1e-9); } },
    { "CorrelationBelowRangeIs05", "corrThreshold", 0.2,
      [] (A& a, MainComponent&) { EXPECT_NEAR (a.corrSlider().getValue(), 0.5, 1e-9); } },
    { "MidSideBelowRangeIsMinus90", "midSideTrigger", -200.0,
      [] (A& a, MainComponent&) { EXPECT_NEAR (a.sideMidSlider().getValue(), -90.0, 1e-9); } },
    { "ChunkZeroIsMinimum", "chunkSeconds", 0.0,
      [] (A& a, MainComponent&) { EXPECT_NEAR (a.chunkSlider().getValue(), 0.01, 1e-9); } },
    { "NormaliseOnShowsTarget", "normaliseOn", true,
      [] (A& a, MainComponent&) { EXPECT_TRUE (a.normaliseToggle().getToggleState());
                                  // Only normaliseOn is stored here, so the label shows the
                                  // default target of -3.0.
                                  EXPECT_EQ (a.normaliseLabel().getText(), "Normalise to -3.0 dBFS");
                                  EXPECT_FLOAT_EQ (a.normaliseSlider().getAlpha(), 1.0f); } },
    { "BooleanTextTrue", "prefixSequential", "true",
      [] (A& a, MainComponent&) { EXPECT_TRUE (a.prefixToggle().getToggleState()); } },
    { "BooleanTextOtherIsFalse", "includeSubfolders", "yes",
      [] (A& a, MainComponent&) { EXPECT_FALSE (a.option (Option::includeSubfolders).getToggleState()); } },
    { "DetectOffDisablesSkip", "detectDupEmpty", false,
      [] (A& a, MainComponent& m) { EXPECT_FALSE (a.skipToggle().isEnabled());
                                    // The toggle keeps its state while it is disabled, but
                                    // readSettings reports skipping as off because it depends on
                                    // detection.
                                    EXPECT_TRUE (a.skipToggle().getToggleState());
                                    EXPECT_FALSE (m.readSettings().skipEmptyAndDup); } },
    { "PreserveFormatOff", "preserveOriginalFormat", false,
      [] (A&, MainComponent& m) { EXPECT_EQ (m.readSettings().preserveOriginalFormat, 0); } },
    { "StripSilentSideOn", "stripSilentStereoSide", true,
      [] (A&, MainComponent& m) { EXPECT_TRUE (m.readSettings().stripSilentStereoSide); } },
    { "DitherOn", "ditherOn", true,
      [] (A& a, MainComponent& m) { EXPECT_TRUE (a.option (Option::ditherOn).getToggleState());
                                    EXPECT_TRUE (m.readSettings().ditherOn);
                                    // Follows the option one step further, from the settings into
                                    // the request that a run is given.
                                    EXPECT_TRUE (makeProcessingRequest (m.readSettings(), "/x", {}).ditherOn); } },
};
} // namespace

TEST_P (SettingsLoad, BoundsStoredValue)
{
    const auto& c = GetParam();
    // Must come before the MainComponent below, which loads the file in its constructor.
    writeSettings ({ { c.key, c.stored } });

    MainComponent mc;
    MainComponentTestAccess access (mc);
    c.check (access, mc);
    // The version counts user changes, so setting the controls from the file must not raise it.
    EXPECT_EQ (access.settingsVersion(), 0); // loading is not a user change
}

// Names each test after its case in place of a bare index.
INSTANTIATE_TEST_SUITE_P (StoredValues, SettingsLoad, ::testing::ValuesIn (loadCases),
                          [] (const ::testing::TestParamInfo<LoadCase>& param) { return std::string (param.param.name); });

//==============================================================================
TEST_F (SettingsStoreTest, LoadingRewritesNothing)
{
    // A complete file as the program writes it, with two values away from their defaults.
    {
        // Leaving this scope saves the full set of keys, so the second component has nothing to
        // add.
        MainComponent mc;
        MainComponentTestAccess access (mc);
        access.prefixToggle().setToggleState (true, juce::sendNotificationSync);
        access.normaliseSlider().setValue (-7.5, juce::sendNotificationSync);
    }

    const auto file = SettingsStore::file();
    const auto bytesBefore = file.loadFileAsString();
    // Months count from 0 in juce::Time, so this is 1 January 2001. With so old a time, even a
    // rewrite with identical bytes would show.
    const auto oldTime = juce::Time (2001, 0, 1, 0, 0);
    ASSERT_TRUE (file.setLastModificationTime (oldTime));

    MainComponent mc;
    MainComponentTestAccess access (mc);
    EXPECT_TRUE (access.prefixToggle().getToggleState());
    EXPECT_NEAR (access.normaliseSlider().getValue(), -7.5, 1e-9);
    // Switching the controls off and on, as around a run, must not count as a change either.
    mc.setControlsEnabled (false);
    mc.setControlsEnabled (true);

    // Read while mc is still alive, so its save on destruction plays no part in the result.
    EXPECT_EQ (file.loadFileAsString(), bytesBefore);
    // Compared in whole seconds, because a file system may store times more coarsely than in
    // milliseconds.
    EXPECT_EQ (file.getLastModificationTime().toMilliseconds() / 1000, oldTime.toMilliseconds() / 1000);
}

TEST_F (SettingsStoreTest, EveryChangeIsWrittenBeforeItsHandlerReturns)
{
    MainComponent mc;
    MainComponentTestAccess access (mc);
    const auto file = SettingsStore::file();

    struct Change
    {
        const char* name;
        std::function<void()> apply;
        const char* key;
        juce::var expected;
    };
    // The toggles here all start off. Setting a JUCE control to the value it already has sends no
    // notification, so a new entry must differ from the control's current value.
    const Change changes[] = {
        { "prefix", [&] { access.prefixToggle().setToggleState (true, juce::sendNotificationSync); }, "prefixSequential", true },
        { "sameFolder", [&] { access.sameFolderToggle().setToggleState (true, juce::sendNotificationSync); }, "keepSameFolder", true },
        { "sampleRate", [&] { access.sampleRateBox().setSelectedId (5, juce::sendNotificationSync); }, "sampleRateId", 5 },
        { "normalise", [&] { access.normaliseToggle().setToggleState (true, juce::sendNotificationSync); }, "normaliseOn", true },
        { "pan", [&] { access.panSlider().setValue (6.0, juce::sendNotificationSync); }, "pannedMonoMaxDiffDb", 6.0 },
        { "appendMono", [&] { access.option (Option::appendMono).setToggleState (true, juce::sendNotificationSync); }, "appendMono", true },
        { "dither", [&] { access.option (Option::ditherOn).setToggleState (true, juce::sendNotificationSync); }, "ditherOn", true },
    };

    for (const auto& change : changes)
    {
        SCOPED_TRACE (change.name);
        const int versionBefore = access.settingsVersion();
        change.apply();
        // Exactly one step for each change: a handler that ran twice or set off another would
        // raise it further.
        EXPECT_EQ (access.settingsVersion(), versionBefore + 1);

        // A second PropertiesFile reads from disk while mc still lives, so the value must come
        // from the change itself and not from the destructor's save.
        juce::PropertiesFile reread (file, SettingsStore::options());
        ASSERT_TRUE (reread.containsKey (change.key));
        // The file stores values as text, so both sides are compared as strings; true is "1" in
        // each.
        EXPECT_EQ (reread.getValue (change.key), change.expected.toString());
    }

    // The changes add up in one component: sample rate id 5, set in the table, is 96000 Hz.
    EXPECT_EQ (mc.readSettings().targetSampleRate, 96000);
    EXPECT_TRUE (mc.readSettings().appendMono);
}

TEST_F (SettingsStoreTest, UnwritableFolderIsNotFatal)
{
    // A plain file where the settings folder should be: the store cannot save, nothing fails.
    const auto folder = SettingsStore::file().getParentDirectory();
    (void) folder.deleteRecursively();
    // With a plain file at this path the settings folder cannot be created, so each save fails.
    ASSERT_TRUE (folder.replaceWithText ("not a folder"));

    {
        MainComponent mc;
        MainComponentTestAccess access (mc);
        access.prefixToggle().setToggleState (true, juce::sendNotificationSync);
        // The change still holds in memory although it could not be stored.
        EXPECT_TRUE (mc.readSettings().prefixSequential);
    }

    // By now the destructor has tried to save as well, and the plain file is still in place. It is
    // then removed so that later tests can create the folder again.
    EXPECT_TRUE (folder.existsAsFile());
    (void) folder.deleteFile();
}
