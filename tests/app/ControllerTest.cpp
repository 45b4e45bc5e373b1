// The main window's workflow, driven in-process on the real message loop with the real worker
// threads over small generated folders. The choosers are answered by the tests.

#include "app/MainComponentFixture.h"
#include "common/Portable.h"
#include "common/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <vector>

#if ! defined(_WIN32)
 #include <sys/resource.h>
 #include <csignal>
#endif

using Option = MainComponent::AdvancedOverlayComponent::Option;
using ChooserRequest = MainComponentTestAccess::ChooserRequest;

namespace
{
// These texts are compared exactly, line breaks included.
const juce::String readyText ("Files ready\nClick on START to start the process");
const juce::String stoppedText ("Stopped.\nFiles ready\nClick on START to start the process");
// The notice as the terminal shows it: wrapped at 75 characters, each line followed by "\n".
const juce::String preflightStoppedTerminal ("\n\nPreflight stopped. Please select another target folder, or press START\nagain.\n\n\n");

/** What the user sees of the workflow at one moment. */
struct Snapshot
{
    juce::String button;
    bool buttonEnabled = false;
    juce::String status;
    // The name that dropZoneState() gives the zone, not a text shown on the screen.
    juce::String dropZone;
    bool saveLogVisible = false;
    bool showFolderEnabled = false;

    // Compares all six fields. A new field has to be added here, in the output operator and in
    // snapshot(), and the tests' brace lists depend on the order of the fields.
    bool operator== (const Snapshot& o) const
    {
        return button == o.button && buttonEnabled == o.buttonEnabled && status == o.status && dropZone == o.dropZone
               && saveLogVisible == o.saveLogVisible && showFolderEnabled == o.showFolderEnabled;
    }
};

// Lets a failed comparison print both states in readable form. Line breaks in the status are
// written as "\n" so that a state stays on one line.
std::ostream& operator<< (std::ostream& os, const Snapshot& s)
{
    return os << "{ " << s.button << (s.buttonEnabled ? " on" : " off") << ", \"" << s.status.replace ("\n", "\\n")
              << "\", " << s.dropZone << ", saveLog " << (s.saveLogVisible ? "shown" : "hidden") << ", showFolder "
              << (s.showFolderEnabled ? "on" : "off") << " }";
}

/** The drop zone's display state, named after the operation that selects it. */
juce::String dropZoneState (const MainComponent::DropZoneComponent& zone)
{
    const auto top = zone.getTopLine().getDisplayedText();
    const auto second = zone.getSecondLine().getText();

    // A busy zone is told apart by how its top line begins, so whatever follows the words does not
    // matter, but the second line must be empty.
    if (zone.isBusy() && top.startsWith ("Preflight in progress") && second.isEmpty())
        return "preflight";
    if (zone.isBusy() && top.startsWith ("Processing your target files") && second.isEmpty())
        return "processing";
    // No test expects this name. A busy zone with other words therefore fails the comparison and
    // shows up as such in the message.
    if (zone.isBusy())
        return "busy?";
    if (zone.getTopLine().getMode() == 0 && second == "(or click to select your folder)")
        return "firstFolder";
    // Tested before the text check below, which expects the same second line: a top line in mode 1
    // is "newFolder" whatever it displays, and "newTarget" is reached in other modes.
    if (zone.getTopLine().getMode() == 1 && second == "(or select a new target folder)")
        return "newFolder";
    if (top == "Drag & Drop a new target folder here" && second == "(or select a new target folder)")
        return "newTarget";
    // Returns the texts themselves, so that a failed comparison shows what the zone displayed.
    return "unknown: " + top + " / " + second;
}

class ControllerTest : public MainComponentFixtureOn<plexatest::TempFolderTest>
{
protected:
    void makeComponent() { remake(); }

    // Puts a recorder in place of the choosers: a request is stored and its callback kept until a
    // test calls answer(). There is room for one callback, so a second request replaces the first
    // unless the test has moved it out.
    void made() override
    {
        access->answerChoosers ([this] (const ChooserRequest& request, std::function<void (const juce::File&)> answer) {
            requests.push_back (request);
            pendingAnswer = std::move (answer);
        });
    }

    /** Answers the chooser opened last. */
    void answer (const juce::File& chosen)
    {
        // A failed ASSERT leaves this helper but not the test that called it.
        ASSERT_TRUE (pendingAnswer != nullptr) << "no chooser is open";
        auto callback = std::move (pendingAnswer);
        // A moved-from std::function has no defined content, so it is cleared explicitly. This
        // happens before the callback runs, so that a chooser opened from within it can store its
        // own answer.
        pendingAnswer = nullptr;
        callback (chosen);
    }

    /** Runs the message loop until the condition holds; false after the time limit. */
    static bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = 20000)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32> (timeoutMs);
        // The condition is checked before the first message and again between messages. That
        // catches states that last for a short time, such as a worker that exists only briefly,
        // and it returns without pumping when the condition already holds.
        while (! condition())
        {
            if (juce::Time::getMillisecondCounter() > deadline)
                return false;
            juce::MessageManager::getInstance()->runDispatchLoopUntil (0); // one message at a time
        }
        return true;
    }

    // Pumps for the full time whatever happens. Used to show that nothing more arrives, where
    // there is no condition to wait for.
    static void pumpFor (int ms)
    {
        juce::MessageManager::getInstance()->runDispatchLoopUntil (ms);
    }

    /** Until every worker has ended and been deleted, and what they posted has been delivered. */
    void settle()
    {
        // A stopped or replaced worker leaves its thread slot at once but counts as retired until
        // it has ended, so all three have to be clear.
        EXPECT_TRUE (pumpUntil ([this] { return ! access->hasPreflightThread() && ! access->hasProcessingThread()
                                                && access->retiredWaiting() == 0; }));
        // Reports posted just before a worker ended can still be queued when the counts reach
        // zero.
        pumpFor (100);
    }

    // For use after STOP, which empties the thread slots at once, so only the retired workers are
    // left to wait for. The pumping afterwards would bring out a late report that still changed
    // the window.
    void settleStopped()
    {
        EXPECT_TRUE (pumpUntil ([this] { return access->retiredWaiting() == 0; }));
        pumpFor (150);
    }

    // The values are assigned by position, so their order must match the fields of Snapshot.
    [[nodiscard]] Snapshot snapshot() const
    {
        return { access->startStop().getButtonText(), access->startStop().isEnabled(), access->status().getText(),
                 dropZoneState (access->dropZone()), access->saveLog().isVisible(), access->showFolder().isEnabled() };
    }

    [[nodiscard]] bool preflightDone() const { return ! access->hasPreflightThread(); }

    /** The status names the file at position, or one after it, of total: the run is at work there
        or further on. Only a worker's newest progress is shown, so a file done in a moment (a
        copy) may never be named while a loaded machine keeps this thread from looking. */
    [[nodiscard]] bool processingFileAtOrAfter (int position, int total) const
    {
        const auto text = access->status().getText();
        const juce::String head ("Processing file ");
        return text.startsWith (head) && text.fromFirstOccurrenceOf (head, false, false).getIntValue() >= position
               && text.upToFirstOccurrenceOf ("\n", false, false).endsWith (" out of " + juce::String (total));
    }
    [[nodiscard]] bool dialogShown() const { return mc->getModalDepth() > 0; }

    /** Every text of the top dialog's labels, and its OK button. */
    [[nodiscard]] juce::StringArray dialogTexts() const
    {
        // Holds the text of the labels alone, a parent before its children and children in their
        // order. The list is empty when no dialog is open.
        juce::StringArray texts;
        if (auto* dialog = access->topDialog())
            collectLabels (*dialog, texts);
        return texts;
    }

    static void collectLabels (juce::Component& c, juce::StringArray& texts)
    {
        if (auto* label = dynamic_cast<juce::Label*> (&c))
            texts.add (label->getText());
        for (auto* child : c.getChildren())
            collectLabels (*child, texts);
    }

    // Searches depth first and returns the first button with exactly this text that is itself set
    // visible, or null. A hidden cancel button is therefore not found.
    static juce::Button* findButton (juce::Component& c, const juce::String& text)
    {
        if (auto* b = dynamic_cast<juce::Button*> (&c); b != nullptr && b->getButtonText() == text && b->isVisible())
            return b;
        for (auto* child : c.getChildren())
            if (auto* b = findButton (*child, text))
                return b;
        return nullptr;
    }

    /** Presses OK on the top dialog the way a click does. */
    void pressOk() { pressDialogButton ("OK"); }

    void pressDialogButton (const juce::String& text)
    {
        auto* dialog = access->topDialog();
        ASSERT_NE (dialog, nullptr);
        auto* ok = findButton (*dialog, text);
        ASSERT_NE (ok, nullptr);
        // Taken before the click, so that with stacked dialogs the wait is for the top one to
        // close and not for all of them. It needs a moment at which fewer dialogs are open, so it
        // does not suit a button whose action opens another dialog.
        const int depth = mc->getModalDepth();
        ok->triggerClick();
        ASSERT_TRUE (pumpUntil ([this, depth] { return mc->getModalDepth() < depth; }));
    }

    /** Stereo dual-mono and plain mono tones, named prefix_00.wav, prefix_01.wav, ...; the first
        is firstFrames long when they are given. */
    void writeTones (const juce::File& dir, const juce::String& prefix, int count, int frames = 24000, int firstFrames = 0)
    {
        ASSERT_TRUE (dir.createDirectory());
        for (int i = 0; i < count; ++i)
        {
            const int channels = i % 2 == 0 ? 2 : 1;
            const auto buffer = plexatest::makeBuffer (channels, i == 0 && firstFrames > 0 ? firstFrames : frames,
                                                       [i] (int, int n) { return plexatest::sine (n, 48000.0, 220.0 + 30.0 * i, 0.4); });
            ASSERT_TRUE (plexatest::writeAudioFile (dir.getChildFile (prefix + "_" + juce::String (i).paddedLeft ('0', 2) + ".wav"),
                                                    buffer, 48000.0, 16));
        }
    }

    /** Every file below dir, as paths relative to it. */
    static juce::StringArray listing (const juce::File& dir)
    {
        // Folders themselves are not listed, so an empty subfolder goes unnoticed. A folder that
        // does not exist gives an empty list. Sorting makes two listings comparable, whatever
        // order the file system returns.
        juce::StringArray out;
        for (const auto& f : dir.findChildFiles (juce::File::findFiles, true, "*", juce::File::FollowSymlinks::no))
            out.add (f.getRelativePathFrom (dir));
        out.sort (true);
        return out;
    }

    // Picks out paths with "_temp" anywhere in them and files whose name begins with a dot. The
    // test's own folders and files must avoid such names.
    static juce::StringArray temporaryFilesBelow (const juce::File& dir)
    {
        juce::StringArray out;
        for (const auto& f : listing (dir))
            if (f.contains ("_temp") || juce::File (f).getFileName().startsWithChar ('.'))
                out.add (f);
        return out;
    }

    // The chooser requests in the order they were made. Answering one does not remove it.
    std::vector<ChooserRequest> requests;
    // The callback of the chooser that is still open, or null when none is waiting. Tests wait for
    // it to become non-null after a click.
    std::function<void (const juce::File&)> pendingAnswer;
};
} // namespace

//==============================================================================
TEST_F (ControllerTest, EveryStateShowsItsButtonStatusAndDropZone)
{
    const auto target = file ("Drums");
    writeTones (target, "hit", 3);

    const Snapshot noFolder { "START", true, "Set target folder to begin.", "firstFolder", false, false };
    EXPECT_EQ (snapshot(), noFolder);

    // START without a folder opens the folder chooser; a file or a cancel changes nothing.
    access->startStop().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return pendingAnswer != nullptr; }));
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].title, "Choose project root");
    EXPECT_EQ (requests[0].initialFile, juce::File());
    EXPECT_EQ (requests[0].filePatterns, "*");
    EXPECT_EQ (requests[0].flags, juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories);
    answer (target.getChildFile ("hit_00.wav"));
    EXPECT_EQ (snapshot(), noFolder);

    // Choosing the folder starts the preflight at once.
    mc->chooseTargetFolder();
    answer (target);
    EXPECT_EQ (snapshot(), (Snapshot { "STOP", true, "Reading the selected folder...\n", "preflight", false, false }));
    EXPECT_TRUE (access->hasPreflightThread());

    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    const Snapshot filesReady { "START", true, readyText, "newFolder", true, false };
    EXPECT_EQ (snapshot(), filesReady);
    EXPECT_EQ (access->preflightFiles().size(), 3);
    EXPECT_TRUE (access->terminal().getAllText().contains ("Found 3 audio files in Drums:"));
    EXPECT_TRUE (access->controlsEnabled());

    // A setting changed while idle asks for a fresh preflight; the drop zone stays.
    access->prefixToggle().setToggleState (true, juce::sendNotificationSync);
    const Snapshot settingsChanged { "START", true, "Settings changed. Click START to refresh preflight and process.", "newFolder", true, false };
    EXPECT_EQ (snapshot(), settingsChanged);

    // START runs the preflight again with the controls locked, then processes on its own.
    mc->onStartStopClicked();
    EXPECT_EQ (snapshot(), (Snapshot { "STOP", true, "Reading the selected folder...\n", "preflight", true, false }));
    EXPECT_FALSE (access->controlsEnabled());

    ASSERT_TRUE (pumpUntil ([this] { return access->hasProcessingThread(); }));
    EXPECT_TRUE (access->controlsEnabled());
    const auto processing = snapshot();
    EXPECT_EQ (processing.button, "STOP");
    EXPECT_TRUE (processing.status == "Processing...\n" || processing.status.startsWith ("Processing file ")) << processing;
    EXPECT_EQ (processing.dropZone, "processing");

    // Completion: the summary in the status line and in a dialog, shown with the new-folder prompt.
    ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }));
    const juce::String summary ("3 output files completed successfully from 3 source files.");
    EXPECT_EQ (snapshot(), (Snapshot { "START", true, summary, "newTarget", true, true }));
    EXPECT_TRUE (dialogTexts().contains (summary)) << dialogTexts().joinIntoString ("|");
    EXPECT_TRUE (dialogTexts().contains ("Plexa"));
    EXPECT_DOUBLE_EQ (access->progress(), 1.0);
    EXPECT_EQ (access->outputFolder(), target.getChildFile ("plx").getFullPathName());
    pressOk();
    EXPECT_EQ (snapshot(), (Snapshot { "START", true, summary, "newTarget", true, true }));

    // The terminal holds the preflight text followed by every line of the run log.
    const auto logs = target.getChildFile ("plx").findChildFiles (juce::File::findFiles, false, "plx log *.txt");
    ASSERT_EQ (logs.size(), 1);
    juce::StringArray logLines;
    logLines.addLines (logs[0].loadFileAsString());
    juce::StringArray expectedTail;
    for (const auto& line : logLines)
        expectedTail.addArray (MainComponent::wrapTerminalLine (line));
    juce::StringArray shown;
    shown.addLines (access->terminal().getAllText());
    shown.removeEmptyStrings (false);
    expectedTail.removeEmptyStrings (false);
    ASSERT_GE (shown.size(), expectedTail.size());
    shown.removeRange (0, shown.size() - expectedTail.size());
    EXPECT_EQ (shown, expectedTail);
    const auto& viewport = access->terminal().getViewport();
    EXPECT_EQ (viewport.getViewPositionY(), juce::jmax (0, viewport.getViewedComponent()->getHeight() - viewport.getViewHeight()));
    settle();

    // STOP during a run shows the stopped texts at once. Without the preflight's records the run
    // reads its sources again before it makes its folder, so the STOP lands before it has an ending
    // to show (a run that got that far shows it: StopDuringARunShowsTheStoppedTextsAtOnce…).
    access->dropPreflightRecords();
    mc->onStartStopClicked();
    EXPECT_TRUE (access->hasProcessingThread());
    EXPECT_EQ (snapshot(), (Snapshot { "STOP", true, "Processing...\n", "processing", true, false }));
    mc->onStartStopClicked();
    const Snapshot processingStopped { "START", true, stoppedText, "newFolder", true, false };
    EXPECT_EQ (snapshot(), processingStopped);
    settleStopped();
    EXPECT_EQ (snapshot(), processingStopped);

    // A run refused by its own checks: the file changed after the preflight.
    ASSERT_TRUE (target.getChildFile ("hit_01.wav").replaceWithText ("no longer audio"));
    access->startStop().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }));
    const Snapshot failed { "START", true, "Processing unsuccessful", "newFolder", true, false };
    EXPECT_EQ (snapshot(), failed);
    EXPECT_TRUE (dialogTexts().contains ("Plexa"));
    EXPECT_TRUE (access->outputFolder().isEmpty());
    pressOk();
    EXPECT_EQ (snapshot(), failed);
    settle();

    // A fresh preflight now finds the damaged file and blocks START until a setting changes.
    access->prefixToggle().setToggleState (false, juce::sendNotificationSync);
    mc->onStartStopClicked();
    EXPECT_TRUE (access->hasPreflightThread());
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    const Snapshot blocked { "START", false, "Cannot start: resolve the file or output-setting errors shown in preflight.", "newFolder", true, false };
    EXPECT_EQ (snapshot(), blocked);
    EXPECT_TRUE (access->controlsEnabled());
    access->sameFolderToggle().setToggleState (true, juce::sendNotificationSync);
    EXPECT_EQ (snapshot(), settingsChanged);

    // A setting changed during a preflight leaves it stale.
    mc->setTargetFolder (target);
    access->sameFolderToggle().setToggleState (false, juce::sendNotificationSync);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    EXPECT_EQ (snapshot(), (Snapshot { "START", true, "Settings changed during preflight. Click START to refresh and process.", "newFolder", true, false }));

    // STOP during a preflight.
    mc->setTargetFolder (target);
    mc->onStartStopClicked();
    EXPECT_FALSE (access->hasPreflightThread());
    const Snapshot preflightStopped { "START", true, "Preflight stopped. Click START to run preflight again.", "firstFolder", true, false };
    EXPECT_EQ (snapshot(), preflightStopped);
}

TEST_F (ControllerTest, ASettingChangedAfterABlockedPreflightWithoutFilesReplacesCannotStart)
{
    // A preflight can block without delivering a file list (one that ran out of memory, say).
    const auto target = file ("Session");
    writeTones (target, "hit", 2);
    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    // Ends a preflight by hand, with an empty file list and the blocked flag set. The checks below
    // confirm that START is disabled.
    access->finishPreflight ({}, true);
    EXPECT_EQ (snapshot().status, "Cannot start: resolve the file or output-setting errors shown in preflight.");
    EXPECT_FALSE (access->startStop().isEnabled());

    // Flips whatever value the toggle has, so that the setting really changes.
    access->prefixToggle().setToggleState (! access->prefixToggle().getToggleState(), juce::sendNotificationSync);
    EXPECT_TRUE (access->startStop().isEnabled());
    EXPECT_EQ (snapshot().status, "Settings changed. Click START to refresh preflight and process.");
}

// An empty result is not an error that blocks: the user may add files and press START again
// without touching a setting.
TEST_F (ControllerTest, AFolderWithoutAudioLeavesStartEnabledToRunThePreflightAgain)
{
    const auto target = file ("Empty");
    ASSERT_TRUE (target.createDirectory());
    ASSERT_TRUE (target.getChildFile ("notes.txt").replaceWithText ("x"));

    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    const Snapshot noFiles { "START", true, "No supported audio files found.", "newFolder", true, false };
    EXPECT_EQ (snapshot(), noFiles);

    mc->onStartStopClicked();
    EXPECT_TRUE (access->hasPreflightThread());
    EXPECT_EQ (snapshot().status, "Reading the selected folder...\n");
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    EXPECT_EQ (snapshot(), noFiles);
    EXPECT_TRUE (access->controlsEnabled());
    // A preflight without files must not be followed by a run, which would have made this folder.
    EXPECT_FALSE (target.getChildFile ("plx").exists());
}

TEST_F (ControllerTest, ASecondFolderAbandonsTheFirstPreflight)
{
    const auto first = file ("alpha");
    const auto second = file ("beta");
    ASSERT_TRUE (first.createDirectory());
    // The long file keeps the first preflight at work past the pause below, so that there is a
    // worker to abandon.
    ASSERT_TRUE (plexatest::writeSparseWav (first.getChildFile ("alpha_long.wav"), 2, 100'000'000));
    writeTones (first, "alpha", 4);
    writeTones (second, "beta", 2);

    mc->setTargetFolder (first);
    // The first worker reports while the message thread is busy; its messages wait in the queue.
    // A probe posted behind them looks at the window once they have all been delivered, before
    // anything of the second folder's worker can have arrived.
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    Snapshot atProbe;
    juce::String terminalAtProbe;
    // Starts at a value that the expected 0 cannot be confused with.
    double progressAtProbe = -1.0;
    bool probed = false;
    // Messages are delivered in the order they were posted. This one therefore runs after the
    // reports already waiting and before those of a worker started later.
    juce::MessageManager::callAsync ([&] {
        atProbe = snapshot();
        terminalAtProbe = access->terminal().getAllText();
        progressAtProbe = access->progress();
        probed = true;
    });
    mc->setTargetFolder (second);

    ASSERT_TRUE (pumpUntil ([&] { return probed; }));
    // The first worker's reports have been delivered by now and must have left no trace: the
    // window looks as it does right after a folder was chosen.
    EXPECT_EQ (atProbe, (Snapshot { "STOP", true, "Reading the selected folder...\n", "preflight", false, false }));
    EXPECT_EQ (terminalAtProbe, "");
    EXPECT_EQ (progressAtProbe, 0.0);

    settle();

    EXPECT_EQ (snapshot(), (Snapshot { "START", true, readyText, "newFolder", true, false }));
    ASSERT_EQ (access->preflightFiles().size(), 2);
    // The list holds the second folder's files alone, although the first worker was also given
    // time to end.
    EXPECT_TRUE (access->preflightFiles()[0].endsWith ("beta_00.wav"));
    EXPECT_TRUE (access->terminal().getAllText().contains ("Found 2 audio files in beta:"));
}

TEST_F (ControllerTest, StopDuringAPreflightShowsTheStoppedTextsAndNothingLater)
{
    const auto target = file ("Slow");
    ASSERT_TRUE (target.createDirectory());
    ASSERT_TRUE (plexatest::writeSparseWav (target.getChildFile ("long.wav"), 2, 100'000'000));

    mc->setTargetFolder (target);
    // Without the three dots this is a text reported by the worker. The one set when the preflight
    // starts has them, so the wait proves that a report has arrived.
    ASSERT_TRUE (pumpUntil ([this] { return access->status().getText() == "Reading the selected folder\n"; }));
    EXPECT_DOUBLE_EQ (access->progress(), 1.0);                    // file 1 of 1: a total below 2 counts as 1
    std::this_thread::sleep_for (std::chrono::milliseconds (300)); // reports pile up meanwhile
    mc->onStartStopClicked();
    EXPECT_FALSE (access->hasPreflightThread());

    const Snapshot stopped { "START", true, "Preflight stopped. Click START to run preflight again.", "firstFolder", false, false };
    EXPECT_EQ (snapshot(), stopped);
    EXPECT_EQ (access->terminal().getAllText(), preflightStoppedTerminal);
    EXPECT_DOUBLE_EQ (access->progress(), 0.0);

    // The reports that piled up during the pause are delivered here and must change neither the
    // window nor the terminal.
    settleStopped();
    EXPECT_EQ (snapshot(), stopped);
    EXPECT_EQ (access->terminal().getAllText(), preflightStoppedTerminal);
}

TEST_F (ControllerTest, StopDuringARunShowsTheStoppedTextsAtOnceAndThenHowFarTheRunGot)
{
    // The first file is long, so the run is still at work on it when this thread looks, however
    // late a loaded machine lets it look.
    const auto target = file ("Long");
    writeTones (target, "tone", 6, 48000 * 20, 48000 * 60);

    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    access->startStop().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return access->status().getText() == "Processing file 1 out of 6\nName: tone_00.wav"; }));
    EXPECT_DOUBLE_EQ (access->progress(), 1.0 / 6.0);
    EXPECT_TRUE (access->processingThreadRunning());

    mc->onStartStopClicked();
    const Snapshot stopped { "START", true, stoppedText, "newFolder", true, false };
    EXPECT_EQ (snapshot(), stopped);
    EXPECT_FALSE (access->hasProcessingThread());
    EXPECT_GE (access->retiredWaiting(), 1u); // still finishing in the background

    // When the worker has ended its file and written its footer, its end is shown: how many of
    // the files it handled, and its output folder.
    settleStopped();
    ASSERT_TRUE (dialogShown());
    EXPECT_TRUE (access->status().getText().startsWith ("Stopped after ")) << access->status().getText();
    EXPECT_TRUE (dialogTexts().contains (access->status().getText()));
    EXPECT_EQ (access->outputFolder(), target.getChildFile ("plx").getFullPathName());
    EXPECT_TRUE (access->showFolder().isEnabled());
    pressOk();
    EXPECT_EQ (dropZoneState (access->dropZone()), "newFolder");
    EXPECT_TRUE (temporaryFilesBelow (target).isEmpty()) << temporaryFilesBelow (target).joinIntoString (", ");
}

TEST_F (ControllerTest, StartRightAfterStopRunsBesideTheStoppedRunWithNothingShared)
{
    // The stopped run finishes its file and writes its log's footer in the background while the
    // new run starts: each has its own output folder and log.
    // The first file is long, so the run is still at work on it when this thread looks.
    const auto target = file ("Again");
    writeTones (target, "tone", 4, 48000 * 10, 48000 * 60);

    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    access->startStop().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return access->status().getText().startsWith ("Processing file 1 out of 4"); }));

    mc->onStartStopClicked();
    EXPECT_EQ (access->status().getText(), stoppedText);
    mc->onStartStopClicked();
    EXPECT_TRUE (access->processingThreadRunning());
    EXPECT_GE (access->retiredWaiting(), 1u);

    ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }, 60000));
    EXPECT_EQ (access->outputFolder(), target.getChildFile ("plx_2").getFullPathName());
    pressOk();
    settle();

    const auto logOf = [] (const juce::File& outputs) {
        const auto logs = outputs.findChildFiles (juce::File::findFiles, false, "plx log *.txt");
        return logs.size() == 1 ? logs[0].loadFileAsString() : juce::String();
    };
    const auto firstLog = logOf (target.getChildFile ("plx"));
    const auto secondLog = logOf (target.getChildFile ("plx_2"));
    EXPECT_TRUE (firstLog.contains ("\nDeets\n")) << firstLog;
    EXPECT_TRUE (firstLog.endsWithChar ('\n'));
    EXPECT_FALSE (firstLog.contains ("plx_2"));
    EXPECT_TRUE (secondLog.contains ("\nDeets\n")) << secondLog;
    int processed = 0;
    for (const auto& line : juce::StringArray::fromLines (secondLog))
        processed += line.startsWith ("Processed: ") ? 1 : 0;
    EXPECT_EQ (processed, 4);

    EXPECT_EQ (listing (target.getChildFile ("plx_2")).size(), 5); // four outputs and the run log
    EXPECT_LT (listing (target.getChildFile ("plx")).size(), 5);
    EXPECT_TRUE (temporaryFilesBelow (target).isEmpty()) << temporaryFilesBelow (target).joinIntoString (", ");
}

TEST_F (ControllerTest, ASettingChangedDuringTheAutomaticPreflightCancelsTheAutomaticStart)
{
    const auto target = file ("Auto");
    ASSERT_TRUE (target.createDirectory());
    // Keeps the automatic preflight busy long enough for a setting to be changed during it.
    ASSERT_TRUE (plexatest::writeSparseWav (target.getChildFile ("a_long.wav"), 2, 30'000'000));
    writeTones (target, "b", 2);

    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    // Makes the finished preflight stale, so that START runs a new one first and would process by
    // itself afterwards.
    access->prefixToggle().setToggleState (true, juce::sendNotificationSync);

    mc->onStartStopClicked();
    EXPECT_TRUE (access->hasPreflightThread());
    EXPECT_FALSE (access->controlsEnabled());
    // The controls are disabled for the user at this point, but setting the toggle from code still
    // sends its notification.
    access->option (Option::appendMono).setToggleState (true, juce::sendNotificationSync);

    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    settle();
    EXPECT_EQ (snapshot(), (Snapshot { "START", true, "Settings changed during preflight. Click START to refresh and process.", "newFolder", true, false }));
    EXPECT_TRUE (access->controlsEnabled());
    // The output folder is made by a run, so its absence proves that processing did not start.
    EXPECT_FALSE (target.getChildFile ("plx").exists());
}

TEST_F (ControllerTest, StartTwiceAfterCompletionProcessesTheFilesTwice)
{
    const auto target = file ("Twice");
    writeTones (target, "t", 2);

    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));

    for (const char* expected : { "plx", "plx_2" })
    {
        SCOPED_TRACE (expected);
        access->startStop().triggerClick();
        ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }));
        EXPECT_EQ (access->outputFolder(), target.getChildFile (expected).getFullPathName());
        EXPECT_TRUE (access->showFolder().isEnabled());
        pressOk();
        settle();
    }

    auto firstRun = listing (target.getChildFile ("plx"));
    auto secondRun = listing (target.getChildFile ("plx_2"));
    EXPECT_EQ (firstRun.size(), 3); // two outputs and the run log
    firstRun.removeRange (firstRun.size() - 1, 1);
    secondRun.removeRange (secondRun.size() - 1, 1);
    EXPECT_EQ (firstRun, secondRun);
}

#if defined(__linux__)
/** Bytes this process has read through read calls so far (the kernel's rchar). */
static long long bytesReadByThisProcess()
{
    juce::StringArray lines;
    lines.addLines (juce::File ("/proc/self/io").loadFileAsString());
    for (const auto& line : lines)
        if (line.startsWith ("rchar:"))
            return line.fromFirstOccurrenceOf (":", false, false).trim().getLargeIntValue();
    return -1;
}

TEST_F (ControllerTest, ARunOverAnUnchangedFolderTrustsThePreflightAndWritesWhatARunWithoutItWrites)
{
    const auto target = file ("Trusted");
    writeTones (target, "t", 6, 96000); // dual mono (written anew as mono) and mono (copied)
    juce::int64 sourceBytes = 0;
    for (const auto& f : target.findChildFiles (juce::File::findFiles, false))
        sourceBytes += f.getSize();

    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    ASSERT_TRUE (access->hasPreflightRecords());

    // Each trusted source is read once, for its output; without the records the run reads each
    // again for its admission and measurements.
    std::vector<double> readsPerSource;
    for (const bool withRecords : { true, false })
    {
        SCOPED_TRACE (withRecords ? "with records" : "without records");
        if (! withRecords)
            access->dropPreflightRecords();
        const auto before = bytesReadByThisProcess();
        access->startStop().triggerClick();
        ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }));
        readsPerSource.push_back (static_cast<double> (bytesReadByThisProcess() - before) / static_cast<double> (sourceBytes));
        pressOk();
        settle();
    }
    // Both figures also hold the read-back of every copy; with the records here 1.4, without 3.4.
    EXPECT_LT (readsPerSource[0], 1.8);
    EXPECT_GT (readsPerSource[1], readsPerSource[0] + 1.5) << "with records " << readsPerSource[0];

    auto trusted = listing (target.getChildFile ("plx"));
    auto reading = listing (target.getChildFile ("plx_2"));
    ASSERT_EQ (trusted.size(), 7); // six outputs and the run log
    trusted.removeRange (trusted.size() - 1, 1);
    reading.removeRange (reading.size() - 1, 1);
    ASSERT_EQ (trusted, reading);
    for (const auto& name : trusted)
        EXPECT_EQ (plexatest::fileBytes (target.getChildFile ("plx").getChildFile (name)),
                   plexatest::fileBytes (target.getChildFile ("plx_2").getChildFile (name)))
            << name;

    // Records made under other settings are not kept.
    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    ASSERT_TRUE (access->hasPreflightRecords());
    access->prefixToggle().triggerClick();
    EXPECT_TRUE (pumpUntil ([this] { return ! access->hasPreflightRecords(); }, 5000));
}

TEST_F (ControllerTest, ASourceSavedOverDuringTheWindowsTrustedRunFailsAndLeavesNoOutput)
{
    const auto target = file ("SavedOver");
    ASSERT_TRUE (target.createDirectory());
    const auto take = [] (double hz) {
        return plexatest::makeBuffer (2, 48000 * 60, [hz] (int c, int n) { return plexatest::sine (n, 48000.0, hz + 100.0 * c, 0.4); });
    };
    const auto source = target.getChildFile ("long.wav");
    ASSERT_TRUE (plexatest::writeAudioFile (source, take (220.0), 48000.0, 24));
    juce::MemoryBlock otherTake;
    {
        const auto other = file ("other.wav");
        ASSERT_TRUE (plexatest::writeAudioFile (other, take (330.0), 48000.0, 24));
        otherTake = plexatest::fileBytes (other);
        ASSERT_EQ (static_cast<juce::int64> (otherTake.getSize()), source.getSize());
    }
    access->sampleRateBox().setSelectedId (2, juce::sendNotificationSync); // 44.1k: the source is written anew
    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    ASSERT_TRUE (access->hasPreflightRecords());

    // As soon as the run's output appears, the same bytes of another take are written over the source.
    access->startStop().triggerClick();
    const auto outputs = target.getChildFile ("plx");
    ASSERT_TRUE (pumpUntil ([&] { return dialogShown() || ! outputs.findChildFiles (juce::File::findFiles, true, "*.wav").isEmpty(); }));
    ASSERT_FALSE (dialogShown()) << "the run ended before its output appeared";
    {
        juce::FileOutputStream over (source);
        ASSERT_TRUE (over.openedOk());
        ASSERT_TRUE (over.setPosition (0));
        ASSERT_TRUE (over.write (otherTake.getData(), otherTake.getSize()));
    }
    ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }));
    pressOk();
    settle();

    const auto logs = outputs.findChildFiles (juce::File::findFiles, false, "plx log *");
    ASSERT_EQ (logs.size(), 1);
    const auto log = logs[0].loadFileAsString();
    EXPECT_TRUE (log.contains ("Stereo -> Write FAILED: Source changed during the run")) << log;
    EXPECT_TRUE (outputs.findChildFiles (juce::File::findFiles, true, "*.wav").isEmpty());
}
#endif

TEST_F (ControllerTest, ClosingWhileProcessingWaitsForTheWorkerAndLeavesOnlyWholeFiles)
{
    const auto target = file ("Close");
    writeTones (target, "tone", 6, 48000 * 20);

    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    access->startStop().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return processingFileAtOrAfter (2, 6); }));

    access.reset();
    mc.reset(); // the window closes

    // Nothing is still writing, nothing temporary is left, and every output is whole.
    const auto after = listing (target);
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    EXPECT_EQ (listing (target), after);
    EXPECT_TRUE (temporaryFilesBelow (target).isEmpty()) << temporaryFilesBelow (target).joinIntoString (", ");

    const auto outputs = target.getChildFile ("plx").findChildFiles (juce::File::findFiles, true, "*.wav");
    EXPECT_GE (outputs.size(), 1);
    for (const auto& output : outputs)
    {
        SCOPED_TRACE (output.getFileName().toStdString());
        juce::AudioBuffer<float> buffer;
        double rate = 0;
        int bits = 0;
        ASSERT_TRUE (plexatest::readAudioFile (output, buffer, rate, bits));
        EXPECT_EQ (buffer.getNumSamples(), 48000 * 20);
    }
}

TEST_F (ControllerTest, AnOutputFolderThatCannotBeMadeIsShownInWordsAndStartTriesAgain)
{
    const auto target = file ("Locked");
    writeTones (target, "t", 2);
    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));

    // An immutable folder refuses new entries even to the superuser.
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no immutable folders (chattr +i) to refuse the output folder";
#endif
    // The path is put in single quotes for the shell commands below.
    const auto quoted = target.getFullPathName().quoted ('\'');
    if (std::system (("chattr +i " + quoted + " 2>/dev/null").toRawUTF8()) != 0)
        GTEST_SKIP() << "chattr +i is not available here";
    // Clears the flag when the test is left by any route, a failed assertion or a skip included.
    // The temporary folder could not be removed otherwise.
    struct Unlock
    {
        juce::String path;
        ~Unlock() { (void) std::system (("chattr -i " + path + " 2>/dev/null").toRawUTF8()); }
    } unlock { quoted };
    // The command can succeed on a file system where the flag has no effect, so the folder is
    // tried out before the test relies on it.
    if (target.getChildFile ("probe").createDirectory().wasOk())
        GTEST_SKIP() << "the folder still takes new entries";

    mc->onStartStopClicked();
    ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }));
    EXPECT_EQ (snapshot(), (Snapshot { "START", true, "Could not create output folder.", "newFolder", true, false }));
    const auto texts = dialogTexts();
    EXPECT_TRUE (texts.contains ("Plexa"));
    // The labels are collected in child order and the message is the last of them.
    const auto message = texts[texts.size() - 1];
    EXPECT_TRUE (message.endsWith ("\n\nPlease check folder permissions, disk access, or whether the folder is locked by another app."))
        << message;
    // The ending alone would also match if the advice stood by itself. A position above 0 shows
    // that there is text in front of it.
    EXPECT_GT (message.indexOf ("\n\nPlease check"), 0); // the run's own words come first
    pressOk();
    settle();

    // The preflight still holds: START runs again once the folder can be written.
    (void) std::system (("chattr -i " + quoted + " 2>/dev/null").toRawUTF8());
    mc->onStartStopClicked();
    // Goes straight to a run without a new preflight, since neither the files nor the settings
    // have changed.
    EXPECT_TRUE (access->hasProcessingThread());
    ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }));
    EXPECT_EQ (access->status().getText(), "2 output files completed successfully from 2 source files.");
}

//==============================================================================
TEST_F (ControllerTest, SaveLogOffersATimestampedTextFileAndWritesWindowsLineEnds)
{
    // Nothing to save: no chooser.
    mc->revealSaveLog();
    access->saveLog().triggerClick();
    // Blanks and line breaks alone count as an empty log, so the second click must not open a
    // chooser either.
    mc->setTerminalText ("   \n  ");
    access->saveLog().triggerClick();
    pumpFor (50);
    EXPECT_TRUE (requests.empty());

    mc->setTerminalText ("first line\nsecond line");
    mc->appendTerminalLine ("ends in a return\r");
    access->saveLog().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return pendingAnswer != nullptr; }));
    ASSERT_EQ (requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ (request.title, "Save log");
    EXPECT_EQ (request.filePatterns, "*.txt");
    EXPECT_EQ (request.flags, juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                  | juce::FileBrowserComponent::warnAboutOverwriting);
    // Without a target folder the chooser starts in the documents folder.
    EXPECT_EQ (request.initialFile.getParentDirectory(), juce::File::getSpecialLocation (juce::File::userDocumentsDirectory));
    const auto name = request.initialFile.getFileName();
    // "Plexa log " + %Y-%m-%d %H.%M.%S + ".txt"
    EXPECT_TRUE (name.startsWith ("Plexa log ") && name.endsWith (".txt") && name.length() == 33) << name;
    juce::String shape; // every digit as 0
    // Characters 10 to 28 are the time stamp, between the 10 characters of "Plexa log " and the 4
    // of ".txt": 10 + 19 + 4 = 33, the length checked above.
    for (auto c : name.substring (10, 29))
        shape += juce::CharacterFunctions::isDigit (c) ? juce::juce_wchar ('0') : c;
    EXPECT_EQ (shape, "0000-00-00 00.00.00") << name;

    // Output after the click is not saved; a name without an extension gets ".txt".
    mc->appendTerminalLine ("printed later");
    answer (file ("mylog"));
    EXPECT_FALSE (file ("mylog").exists());
    // The log holds what the terminal shows: a stray carriage return is shown (and so saved) escaped,
    // so no line end is ever doubled.
    EXPECT_EQ (plexatest::fileBytes (file ("mylog.txt")).toString(), "first line\r\nsecond line\r\nends in a return\\x0D\r\n");
    EXPECT_TRUE (dialogTexts().contains ("Log saved")) << dialogTexts().joinIntoString ("|");
    pressOk();

    // A name that has an extension is kept; with a target folder the chooser starts there.
    const auto target = file ("Target");
    ASSERT_TRUE (target.createDirectory());
    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    access->saveLog().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return pendingAnswer != nullptr; }));
    EXPECT_EQ (requests.back().initialFile.getParentDirectory(), target);
    answer (file ("kept.log"));
    EXPECT_TRUE (file ("kept.log").existsAsFile());
    // The terminal now holds the preflight's text, which replaced the lines from the first half of
    // the test.
    EXPECT_TRUE (plexatest::fileBytes (file ("kept.log")).toString().startsWith ("Target folder path:\r\n"));
    pressOk();

    // Cancelling changes nothing.
    access->saveLog().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return pendingAnswer != nullptr; }));
    answer (juce::File());
    // A cancelled chooser gives an empty File, which must lead neither to a save nor to an error
    // dialog.
    EXPECT_FALSE (dialogShown());
}

TEST_F (ControllerTest, AFailedSaveLeavesTheExistingFileAsItWas)
{
    const auto existing = file ("existing.txt");
    ASSERT_TRUE (existing.replaceWithText ("the user's own text"));
    mc->revealSaveLog();

    // A folder that does not exist.
    mc->setTerminalText ("line");
    access->saveLog().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return pendingAnswer != nullptr; }));
    answer (file ("missing/log.txt"));
    EXPECT_TRUE (dialogTexts()[dialogTexts().size() - 1].startsWith ("Could not save log\n\n")) << dialogTexts().joinIntoString ("|");
    EXPECT_FALSE (file ("missing").exists());
    pressOk();

    // The disk fills up half way through: the old file stays whole and no temporary file is left.
    mc->setTerminalText (juce::String::repeatedString ("0123456789abcdef\n", 4096));
    access->saveLog().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return pendingAnswer != nullptr; }));

#if defined(_WIN32)
    // No per-process file-size limit to stand in for a full disk there: the save is cancelled.
    std::cout << "[ NOT CHECKED ] a save onto a full disk: Windows has no file-size limit to simulate one\n";
    answer (juce::File());
#else
    rlimit previous {};
    ASSERT_EQ (getrlimit (RLIMIT_FSIZE, &previous), 0);
    const auto previousHandler = std::signal (SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    small.rlim_cur = 20000;
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &small), 0);
    answer (existing);
    ASSERT_EQ (setrlimit (RLIMIT_FSIZE, &previous), 0);
    std::signal (SIGXFSZ, previousHandler);

    // The file-size limit stands in for a full disk; the system names it.
    EXPECT_TRUE (dialogTexts().contains ("Could not save log\n\n" + existing.getFullPathName() + ":\nFile too large"))
        << dialogTexts().joinIntoString ("|");
    EXPECT_EQ (existing.loadFileAsString(), "the user's own text");
    EXPECT_EQ (listing (folder), juce::StringArray ({ "existing.txt" }));
    pressOk();
#endif

    // Afterwards the same save succeeds and replaces the file as a whole.
    access->saveLog().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return pendingAnswer != nullptr; }));
    answer (existing);
    EXPECT_TRUE (dialogTexts().contains ("Log saved"));
    EXPECT_EQ (existing.getSize(), 4096 * 18 + 2); // and the empty line after the last "\n"
}

TEST_F (ControllerTest, ANameWithoutExtensionAsksBeforeReplacingTheFileItBecomes)
{
    // The chooser asked about "notes"; the log goes to "notes.txt", which holds the user's text.
    const auto notes = file ("notes.txt");
    ASSERT_TRUE (notes.replaceWithText ("the user's notes"));
    mc->revealSaveLog();
    mc->setTerminalText ("line");

    // Takes the save as far as the question, with the file still untouched, so that both answers
    // start from the same point. Its assertions return from the lambda only, not from the test.
    const auto askAboutNotes = [this, &notes] {
        access->saveLog().triggerClick();
        ASSERT_TRUE (pumpUntil ([this] { return pendingAnswer != nullptr; }));
        answer (file ("notes"));
        ASSERT_TRUE (dialogShown());
        EXPECT_TRUE (dialogTexts().contains ("\"notes.txt\" already exists. Replace it?")) << dialogTexts().joinIntoString ("|");
        EXPECT_EQ (notes.loadFileAsString(), "the user's notes");
    };

    askAboutNotes();
    pressDialogButton ("CANCEL");
    EXPECT_FALSE (dialogShown());
    EXPECT_EQ (notes.loadFileAsString(), "the user's notes");

    askAboutNotes();
    // Clicked by hand and not through pressDialogButton(), which waits for fewer open dialogs: the
    // "Log saved" dialog follows the question and may keep that from being seen.
    auto* replace = findButton (*access->topDialog(), "REPLACE");
    ASSERT_NE (replace, nullptr);
    replace->triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return dialogTexts().contains ("Log saved"); }));
    EXPECT_EQ (plexatest::fileBytes (notes).toString(), "line\r\n");
    pressOk();
    // The name as typed is not used, so no file without the extension may appear.
    EXPECT_FALSE (file ("notes").exists());
}

// A system dialog can outlast the window that opened it. Both callbacks are kept here and called
// after the component has been deleted.
TEST_F (ControllerTest, ChooserAnswersArriveSafelyAfterTheWindowHasGone)
{
    mc->revealSaveLog();
    mc->setTerminalText ("line");
    access->saveLog().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return pendingAnswer != nullptr; }));
    // Moved out before the folder chooser opens, because its request would overwrite the stored
    // callback.
    auto saveAnswer = std::move (pendingAnswer);
    mc->chooseTargetFolder();
    auto folderAnswer = std::move (pendingAnswer);

    access.reset();
    mc.reset();
    // The callbacks have to notice by themselves that the component is gone: neither may reach
    // into it, write the log or start work on the folder.
    saveAnswer (file ("late.txt"));
    folderAnswer (folder);
    EXPECT_FALSE (file ("late.txt").exists());
    EXPECT_FALSE (file ("plx").exists());
}

//==============================================================================
namespace
{
/** The run log of the one run in outputs. */
juce::String runLogIn (const juce::File& outputs)
{
    const auto logs = outputs.findChildFiles (juce::File::findFiles, false, "plx log *.txt");
    return logs.size() == 1 ? logs[0].loadFileAsString() : juce::String();
}

/** The log's text as the terminal shows it: every line wrapped, each display line ending in "\n". */
juce::String asTerminalShowsIt (const juce::String& logText)
{
    juce::String out;
    for (const auto& line : juce::StringArray::fromLines (logText.trimEnd()))
        for (const auto& displayLine : MainComponent::wrapTerminalLine (line))
            out << displayLine << "\n";
    return out;
}

/** A tmpfs mounted on a folder while the object lives, when the system allows it. */
struct SmallDisk
{
    SmallDisk (const juce::File& dir, const char* size) : mountPoint (dir)
    {
        (void) dir.createDirectory();
#if ! defined(_WIN32)
        const auto command = juce::String ("mount -t tmpfs -o size=") + size + " plexaendings '" + dir.getFullPathName() + "' 2>/dev/null";
        mounted = plexatest::runningAsRoot() && std::system (command.toRawUTF8()) == 0;
#else
        juce::ignoreUnused (size);
#endif
    }
    ~SmallDisk()
    {
        if (mounted)
            (void) std::system (("umount '" + mountPoint.getFullPathName() + "'").toRawUTF8());
    }
    juce::File mountPoint;
    bool mounted = false;
};
} // namespace

class RunEndingTest : public ControllerTest
{
protected:
    /** A picture of the window with its dialog, kept with the build's test artefacts. */
    void saveSnapshot (const char* name)
    {
        const auto artefacts = juce::File::getCurrentWorkingDirectory().getChildFile ("test-artefacts");
        (void) artefacts.createDirectory();
        const auto picture = artefacts.getChildFile (juce::String ("ending-") + name + ".png");
        (void) picture.deleteFile();
        juce::FileOutputStream out (picture);
        juce::PNGImageFormat png;
        if (out.openedOk())
            (void) png.writeImageToStream (mc->createComponentSnapshot (mc->getLocalBounds(), true, 1.0f), out);
    }

    /** After the run's dialog: the status and the dialog say the same (expectedText, unless empty),
        the terminal ends with the run log's own lines, and the log's last line is endLine (unless
        empty). Returns the dialog's message. */
    juce::String checkEnding (const juce::File& target, const juce::String& expectedText, const juce::String& endLine,
                              const char* pictureName)
    {
        EXPECT_TRUE (pumpUntil ([this] { return dialogShown(); }, 60000));
        pumpFor (300); // the worker's last lines are delivered before its end, in order
        saveSnapshot (pictureName);
        const auto texts = dialogTexts();
        const auto message = texts.isEmpty() ? juce::String() : texts[texts.size() - 1];
        if (expectedText.isNotEmpty())
        {
            EXPECT_EQ (message, expectedText);
        }
        EXPECT_EQ (access->status().getText(), message);
        EXPECT_EQ (access->startStop().getButtonText(), "START");

        const auto log = runLogIn (target.getChildFile ("plx"));
        const auto logLines = juce::StringArray::fromLines (log.trimEnd());
        if (endLine.isNotEmpty())
        {
            EXPECT_EQ (logLines[logLines.size() - 1], endLine) << log;
        }
        EXPECT_TRUE (log.contains ("\nDeets\n"));
        EXPECT_TRUE (access->terminal().getAllText().endsWith (asTerminalShowsIt (log)))
            << "the terminal does not end with the run log:\n"
            << access->terminal().getAllText();
        return message;
    }
};

TEST_F (RunEndingTest, ACompletedRunSaysSoEverywhere)
{
    const auto target = file ("Done");
    writeTones (target, "t", 3);
    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    access->startStop().triggerClick();

    checkEnding (target, "3 output files completed successfully from 3 source files.", "Orvane Plexa | Process complete.",
                 "completed");
    EXPECT_TRUE (access->showFolder().isEnabled());
    pressOk();
    EXPECT_EQ (dropZoneState (access->dropZone()), "newTarget");
}

TEST_F (RunEndingTest, ARunWithFailuresCountsThemBesideTheSuccesses)
{
    // Two sources disappear while the run is busy with the first: they are read failures. The
    // files are resampled, so the run is still far from them when they go.
    const auto target = file ("Gone");
    writeTones (target, "t", 6, 48000 * 60);
    access->sampleRateBox().setSelectedId (2, juce::sendNotificationSync); // 44.1k
    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    access->startStop().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return access->status().getText().startsWith ("Processing file 1 out of 6"); }));
    ASSERT_TRUE (target.getChildFile ("t_04.wav").deleteFile());
    ASSERT_TRUE (target.getChildFile ("t_05.wav").deleteFile());

    checkEnding (target, "4 output files completed successfully from 6 source files. 2 files failed.",
                 "Orvane Plexa | Process complete with errors: 2 files failed.", "failures");
    pressOk();
}

TEST_F (RunEndingTest, AStoppedRunSaysHowFarItGotAndSaveLogKeepsTheFooter)
{
    const auto target = file ("Stopped");
    writeTones (target, "tone", 6, 48000 * 60);
    access->sampleRateBox().setSelectedId (2, juce::sendNotificationSync); // 44.1k: a run long enough to stop
    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    access->startStop().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return access->status().getText().startsWith ("Processing file 2 out of 6"); }));

    mc->onStartStopClicked();
    EXPECT_EQ (access->status().getText(), stoppedText); // at once, while the worker ends its file

    const auto message = checkEnding (target, {}, {}, "stopped");
    // "Stopped after N of 6 source files. M output files completed successfully." and the failed
    // file, if the stop cut one short.
    EXPECT_TRUE (message.startsWith ("Stopped after ") && message.contains (" of 6 source files. ")) << message;
    const auto log = runLogIn (target.getChildFile ("plx"));
    const auto logLines = juce::StringArray::fromLines (log.trimEnd());
    const auto endLine = logLines[logLines.size() - 1];
    EXPECT_TRUE (endLine.startsWith ("Orvane Plexa | Process stopped after ") && endLine.contains (" of 6 source files")) << endLine;
    EXPECT_EQ (endLine.fromFirstOccurrenceOf ("stopped after ", false, false).upToFirstOccurrenceOf (" of", false, false),
               message.fromFirstOccurrenceOf ("Stopped after ", false, false).upToFirstOccurrenceOf (" of", false, false));
    EXPECT_TRUE (access->showFolder().isEnabled()) << "what the stopped run wrote can be shown";
    pressOk();
    EXPECT_EQ (dropZoneState (access->dropZone()), "newFolder");

    // SAVE LOG saves the terminal with the footer.
    access->saveLog().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return pendingAnswer != nullptr; }));
    answer (file ("saved.txt"));
    EXPECT_TRUE (file ("saved.txt").loadFileAsString().contains ("\r\n" + endLine + "\r\n"));
    pressOk();
    settle();
}

TEST_F (RunEndingTest, ADiskThatFillsDuringTheRunIsReportedAsFailures)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no tmpfs to mount as a small disk";
#endif
    // Six sources of 480 kB and room for two more such files: the copies after the second fail.
    SmallDisk disk (file ("Full"), "4200k");
    if (! disk.mounted)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    const auto target = disk.mountPoint.getChildFile ("Session");
    ASSERT_TRUE (target.createDirectory());
    for (int i = 0; i < 6; ++i)
    {
        const auto buffer = plexatest::makeBuffer (1, 48000 * 5, [i] (int, int n) { return plexatest::sine (n, 48000.0, 200.0 + 40.0 * i, 0.4); });
        ASSERT_TRUE (plexatest::writeAudioFile (target.getChildFile ("m_" + juce::String (i) + ".wav"), buffer, 48000.0, 16));
    }

    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    access->startStop().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }, 60000));

    const auto log = runLogIn (target.getChildFile ("plx"));
    int copied = 0, failed = 0;
    for (const auto& line : juce::StringArray::fromLines (log))
    {
        copied += line.startsWith ("Processed: ") && line.endsWith ("-> Mono -> Copied") ? 1 : 0;
        failed += line.startsWith ("Processed: ") && line.contains ("FAILED") ? 1 : 0;
    }
    ASSERT_GT (failed, 0) << log;
    ASSERT_GT (copied, 0) << log;
    EXPECT_TRUE (log.contains ("No space left on device")) << log;
    checkEnding (target,
                 juce::String (copied) + (copied == 1 ? " output file" : " output files") + " completed successfully from 6 source files. "
                     + juce::String (failed) + (failed == 1 ? " file failed." : " files failed."),
                 "Orvane Plexa | Process complete with errors: " + juce::String (failed) + (failed == 1 ? " file failed." : " files failed."),
                 "disk-full");
    pressOk();
    settle();
}

//==============================================================================
#if ! defined(_WIN32)
namespace
{
/** This process's children that have ended and not been reaped. */
int defunctChildren()
{
    int count = 0;
    const auto self = juce::String (static_cast<int> (::getpid()));
    for (const auto& entry : juce::RangedDirectoryIterator (juce::File ("/proc"), false, "*", juce::File::findDirectories))
    {
        const auto stat = entry.getFile().getChildFile ("stat").loadFileAsString();
        // pid (name) state ppid ...: the name may hold spaces, so read after its last ')'.
        const auto fields = juce::StringArray::fromTokens (stat.fromLastOccurrenceOf (")", false, false), " ", "");
        if (fields.size() > 2 && fields[1] == "Z" && fields[2] == self)
            ++count;
    }
    return count;
}
} // namespace
#endif

TEST_F (ControllerTest, ShowFolderThatCannotOpenAFileManagerSaysWhatFailedAndLeavesNoDefunctChild)
{
#if defined(_WIN32)
    // The shell shows the folder: a folder it cannot open gets the shell's reason in the same dialog.
    access->revealer().reveal (file ("nowhere"));
    ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }, 5000));
    EXPECT_TRUE (dialogTexts().joinIntoString ("|").contains (
        "Could not show the output folder in a file manager: the Windows shell could not open it ("))
        << dialogTexts().joinIntoString ("|");
    pressOk();
#else
    const auto target = file ("Show");
    writeTones (target, "t", 1);
    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    access->startStop().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }));
    pressOk();
    settle();
    ASSERT_TRUE (access->showFolder().isEnabled());
    const auto plx = target.getChildFile ("plx").getFullPathName();

    // An opener that ends at once with xdg-open's "no program found" code, and one that is not there.
    const auto opener = file ("fake-xdg-open");
    ASSERT_TRUE (opener.replaceWithText ("#!/bin/sh\nexit 3\n", false, false, "\n"));
    ASSERT_TRUE (opener.setExecutePermission (true));
    const int defunctBefore = defunctChildren();

    struct Case
    {
        juce::String program, reason;
    };
    const Case cases[] = {
        { opener.getFullPathName(), opener.getFullPathName() + " ended with exit code 3 (no program to show folders was found)" },
        { "plexa-no-such-opener", "plexa-no-such-opener was not found" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.program);
        access->revealer().setOpener (c.program);
        access->showFolder().triggerClick();
        ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }, 5000));
        EXPECT_TRUE (dialogTexts().contains ("Could not show the output folder in a file manager: " + c.reason + ".\n\n" + plx))
            << dialogTexts().joinIntoString ("|");
        pressOk();
        EXPECT_EQ (access->revealer().getNumRunning(), 0u);
        EXPECT_EQ (defunctChildren(), defunctBefore) << "the opener was left defunct";
    }

    // An opener that succeeds says nothing, and is reaped too.
    ASSERT_TRUE (opener.replaceWithText ("#!/bin/sh\nexit 0\n", false, false, "\n"));
    ASSERT_TRUE (opener.setExecutePermission (true));
    access->revealer().setOpener (opener.getFullPathName());
    access->showFolder().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return access->revealer().getNumRunning() == 1; }, 5000));
    ASSERT_TRUE (pumpUntil ([this] { return access->revealer().getNumRunning() == 0; }, 5000));
    pumpFor (100);
    EXPECT_FALSE (dialogShown());
    EXPECT_EQ (defunctChildren(), defunctBefore);

    // A folder deleted since the run is named too.
    ASSERT_TRUE (target.getChildFile ("plx").deleteRecursively());
    access->showFolder().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }, 5000));
    EXPECT_TRUE (dialogTexts().contains ("The output folder no longer exists:\n\n" + plx)) << dialogTexts().joinIntoString ("|");
    pressOk();
#endif
}

TEST_F (ControllerTest, StartOnATargetFolderThatHasGoneSaysSoBeforeOfferingTheChooser)
{
    const auto target = file ("Vanishing");
    writeTones (target, "t", 2);
    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    ASSERT_EQ (access->status().getText(), readyText);
    ASSERT_TRUE (target.deleteRecursively());

    access->startStop().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }, 5000));
    EXPECT_TRUE (requests.empty()) << "the chooser opened before the user was told";
    EXPECT_TRUE (dialogTexts().contains ("The target folder no longer exists:\n\n" + target.getFullPathName()
                                         + "\n\nChoose the folder to work on."))
        << dialogTexts().joinIntoString ("|");
    EXPECT_EQ (snapshot(), (Snapshot { "START", true, "The target folder no longer exists.\nSet target folder to begin.", "firstFolder", true, false }));

    pressOk();
    ASSERT_EQ (requests.size(), 1u);
    EXPECT_EQ (requests[0].title, "Choose project root");
    answer (juce::File());
    EXPECT_FALSE (dialogShown());

    // With nothing chosen, START opens the chooser alone, as with no folder at all.
    access->startStop().triggerClick();
    EXPECT_TRUE (pumpUntil ([this] { return requests.size() == 2u; }, 5000));
    EXPECT_FALSE (dialogShown());
}

TEST_F (ControllerTest, ATargetThatCannotBeWrittenIsFoundByThePreflightAndBlocksStart)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no tmpfs to mount read-only";
#endif
    SmallDisk disk (file ("ReadOnly"), "2m");
    if (! disk.mounted)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    const auto target = disk.mountPoint;
    writeTones (target, "t", 2);
    ASSERT_EQ (std::system (("mount -o remount,ro '" + target.getFullPathName() + "'").toRawUTF8()), 0);

    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    settle();
    EXPECT_EQ (snapshot(), (Snapshot { "START", false, "Cannot start: resolve the file or output-setting errors shown in preflight.", "newFolder", true, false }));
    const auto shown = access->terminal().getAllText();
    EXPECT_TRUE (shown.contains ("\nThe plx output folder cannot be created in the target folder: Read-only\nfile system.\n001 ")) << shown;
    EXPECT_TRUE (shown.contains ("START blocked.")) << shown;
    EXPECT_FALSE (target.getChildFile ("plx").exists());
}

TEST_F (ControllerTest, ASaveLogThatFailsNamesTheReason)
{
    // A small disk that is full and one that is read-only, where the system allows mounting them.
    SmallDisk full (file ("FullDisk"), "64k");
    SmallDisk readOnly (file ("ReadOnlyDisk"), "64k");
    const bool disks = full.mounted && readOnly.mounted
                       && std::system (("mount -o remount,ro '" + readOnly.mountPoint.getFullPathName() + "'").toRawUTF8()) == 0;

    mc->revealSaveLog();
    mc->setTerminalText (juce::String::repeatedString ("0123456789abcdef\n", 8192)); // 144 kB saved

    struct Case
    {
        juce::File chosen;
        juce::String reason;
    };
    std::vector<Case> cases { { file ("missing/log.txt"), "the folder " + file ("missing").getFullPathName() + " does not exist" } };
    if (disks)
    {
        cases.push_back ({ readOnly.mountPoint.getChildFile ("log.txt"), "Read-only file system" });
        cases.push_back ({ full.mountPoint.getChildFile ("log.txt"), "No space left on device" });
    }
    else
    {
        std::cout << "[ NOT CHECKED ] a save onto a read-only or a full disk: mounting a small tmpfs needs root (and Linux)\n";
    }

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.chosen.getFullPathName());
        access->saveLog().triggerClick();
        ASSERT_TRUE (pumpUntil ([this] { return pendingAnswer != nullptr; }));
        answer (c.chosen);
        ASSERT_TRUE (dialogShown());
        EXPECT_TRUE (dialogTexts().contains ("Could not save log\n\n" + c.chosen.getFullPathName() + ":\n" + c.reason))
            << dialogTexts().joinIntoString ("|");
        pressOk();
        EXPECT_FALSE (c.chosen.exists());
    }
    if (disks)
    {
        EXPECT_TRUE (full.mountPoint.findChildFiles (juce::File::findFiles, false, "*").isEmpty()) << "a temporary file was left";
    }
}

TEST_F (ControllerTest, NamesWithNewlinesAndEscapesAreOneEscapedLineInTheTerminalAndTheRunLog)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows file names cannot hold control characters";
#endif
    const auto target = file ("Odd");
    ASSERT_TRUE (target.createDirectory());
    const auto tone = [] (double hz) { return plexatest::makeBuffer (1, 4800, [hz] (int, int n) { return plexatest::sine (n, 48000.0, hz, 0.4); }); };
    ASSERT_TRUE (plexatest::writeAudioFile (target.getChildFile ("two\nlines.wav"), tone (440.0), 48000.0, 16));
    ASSERT_TRUE (plexatest::writeAudioFile (target.getChildFile ("red\x1b[31m.wav"), tone (550.0), 48000.0, 16));

    mc->setTargetFolder (target);
    ASSERT_TRUE (pumpUntil ([this] { return preflightDone(); }));
    const auto preflight = access->terminal().getAllText();
    EXPECT_TRUE (preflight.contains ("\n001 red\\x1B[31m.wav (mono, size ")) << preflight;
    EXPECT_TRUE (preflight.contains ("\n002 two\\x0Alines.wav (mono, size ")) << preflight;

    access->startStop().triggerClick();
    ASSERT_TRUE (pumpUntil ([this] { return dialogShown(); }));
    pressOk();
    settle();

    const auto log = runLogIn (target.getChildFile ("plx"));
    EXPECT_TRUE (log.contains ("\nProcessed: 002 two\\x0Alines.wav -> Mono -> Copied\n")) << log;
    EXPECT_TRUE (log.contains ("\nPath: /Odd/two\\x0Alines.wav\n")) << log;
    EXPECT_TRUE (log.contains ("\nProcessed: 001 red\\x1B[31m.wav -> Mono -> Copied\n")) << log;
    EXPECT_FALSE (log.containsChar ('\x1b')) << "a raw escape byte reached the log";
    EXPECT_FALSE (log.contains ("\nlines.wav")) << log;
    EXPECT_TRUE (access->terminal().getAllText().endsWith (asTerminalShowsIt (log)));
    // The outputs keep the real names.
    EXPECT_TRUE (target.getChildFile ("plx/Mono Files/two\nlines.wav").existsAsFile());
}
