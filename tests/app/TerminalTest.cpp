// The terminal at scale: replacing its text keeps what has not changed, lines are kept compactly
// and drawn only where they are seen, and characters its own font lacks come from an installed
// font that has them.

#include "app/MainComponentTestAccess.h"
#include "ui/FontFallback.h"
#include "ui/OrvaneLookAndFeel.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
using Terminal = MainComponent::RichTerminal;

void layoutLine (const juce::String& line, std::vector<Terminal::Line>& out)
{
    for (const auto& displayLine : MainComponent::wrapTerminalLine (line))
        out.push_back (MainComponent::colouriseTerminalLine (displayLine));
}

std::unique_ptr<Terminal> makeTerminal()
{
    auto t = std::make_unique<Terminal>();
    t->setTerminalFont (monoFont (15.0f));
    t->setSize (624, 720);
    return t;
}

/** Every display line as text, with each segment's colour after it. */
std::string describe (const Terminal& t)
{
    std::string out;
    for (size_t i = 0; i < t.getNumLines(); ++i)
    {
        for (const auto& segment : t.getLine (i))
            out += segment.text.toStdString() + "{" + segment.colour.toString().toStdString() + "}";
        out += "\n";
    }
    return out;
}

/** The terminal as drawn, a 624 x 720 image. */
juce::Image snapshot (Terminal& t)
{
    return t.createComponentSnapshot (t.getLocalBounds(), true, 1.0f);
}

bool sameImages (const juce::Image& a, const juce::Image& b)
{
    if (a.getWidth() != b.getWidth() || a.getHeight() != b.getHeight())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt (x, y) != b.getPixelAt (x, y))
                return false;
    return true;
}

/** Rows of the image in which some pixel is not the background. */
int rowsWithInk (const juce::Image& image, int fromY, int toY)
{
    int rows = 0;
    for (int y = fromY; y < toY; ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getAlpha() > 0)
            {
                ++rows;
                break;
            }
    return rows;
}
} // namespace

TEST (RichTerminalTest, EachNewTextShowsWhatAFreshTerminalShowsForIt)
{
    const juce::String longLine = "Path: " + juce::String::repeatedString ("folder/", 12) + "Kick.wav";
    // Each row is a sequence of texts given one after the other, as live text is.
    const std::vector<std::vector<juce::String>> sequences = {
        { "Target folder path:\n/x\n\nReading a.wav...", "Target folder path:\n/x\n\n001 a.wav (stereo, size 1MB)\nReading b.wav...",
          "Target folder path:\n/x\n\n001 a.wav (stereo, size 1MB)\n002 b.wav (mono, size 2MB)\n" },
        { "a\nb\nc\n", "a\nB\nc\n", "a\n", "a\nb\nc\nd", "", "x" },
        { "a\r", "a\r\nb", "a\rb", "a\r\r\n", "a\r\r\nb\n" },
        { longLine + "\n" + longLine, longLine + "\n" + longLine + "X\n007 Snare.wav (stereo, size 12.3MB)" },
        { "same\ntext\n", "same\ntext\n", "same\ntext\n\n" },
    };

    for (const auto& sequence : sequences)
    {
        auto incremental = makeTerminal();
        for (const auto& text : sequence)
        {
            SCOPED_TRACE (text.toStdString());
            incremental->setText (text, layoutLine);
            auto fresh = makeTerminal();
            fresh->setText (text, layoutLine);
            EXPECT_EQ (describe (*incremental), describe (*fresh));

            // What the terminal shows is what StringArray::addLines makes of the text, wrapped.
            juce::StringArray expected;
            juce::StringArray sourceLines;
            sourceLines.addLines (text);
            for (const auto& line : sourceLines)
                expected.addArray (MainComponent::wrapTerminalLine (line));
            EXPECT_EQ (incremental->getAllText(), expected.isEmpty() ? juce::String() : expected.joinIntoString ("\n") + "\n");
        }
    }

    // Lines appended in between are not part of the next text.
    auto t = makeTerminal();
    t->setText ("one\ntwo\n", layoutLine);
    t->appendLine (MainComponent::colouriseTerminalLine ("appended"));
    t->setText ("one\ntwo\nthree", layoutLine);
    EXPECT_EQ (t->getAllText(), "one\ntwo\nthree\n");
    t->clear();
    t->setText ("one\ntwo\nthree", layoutLine);
    EXPECT_EQ (t->getAllText(), "one\ntwo\nthree\n");
}

TEST (RichTerminalTest, ALongTextLaidOutInTimeSlicesEndsAsAWholeOne)
{
    juce::String text;
    for (int i = 1; i <= 3000; ++i)
        text << juce::String (i).paddedLeft ('0', 3) << " Kick " << i << ".wav (stereo, size 1MB)\n";

    // With no time at all, each call lays out one line more and says it is not done.
    auto sliced = makeTerminal();
    sliced->setText ("Target folder path:\n", layoutLine);
    int calls = 1;
    EXPECT_FALSE (sliced->setText (text, layoutLine, 0.0));
    EXPECT_EQ (sliced->getNumLines(), 1u);
    EXPECT_EQ (sliced->getLineText (0), "001 Kick 1.wav (stereo, size 1MB)");
    while (! sliced->setText (text, layoutLine, 0.0))
        ASSERT_LT (++calls, 4000);
    EXPECT_GT (calls, 2000);

    auto whole = makeTerminal();
    EXPECT_TRUE (whole->setText (text, layoutLine));
    EXPECT_EQ (describe (*sliced), describe (*whole));

    // A newer text given before the first is done replaces it.
    EXPECT_FALSE (sliced->setText (text + "more", layoutLine, 0.0));
    EXPECT_TRUE (sliced->setText ("other\n", layoutLine, 0.0) || sliced->setText ("other\n", layoutLine));
    EXPECT_EQ (sliced->getAllText(), "other\n\n");
}

TEST (RichTerminalTest, ManyLinesStayScrolledToTheEndAndTheLinesInViewAreDrawn)
{
    auto t = makeTerminal();
    std::vector<Terminal::Line> lines;
    for (int i = 1; i <= 100'000; ++i)
        lines.push_back (MainComponent::colouriseTerminalLine (juce::String (i).paddedLeft ('0', 6) + " Kick " + juce::String (i) + ".wav (stereo, size 1MB)"));
    t->appendLines (lines);
    t->appendLine (MainComponent::colouriseTerminalLine ("last"));

    ASSERT_EQ (t->getNumLines(), 100'001u);
    const auto middle = t->getLine (49'999);
    ASSERT_EQ (middle.size(), 3u);
    EXPECT_EQ (middle[0].text, "050000 ");
    EXPECT_EQ (middle[1].text, "Kick 50000.wav");
    EXPECT_EQ (middle[1].colour, Orvane::ui::accentPink);
    EXPECT_EQ (t->getLineText (100'000), "last");

    auto& view = t->getViewport();
    const auto* content = view.getViewedComponent();
    EXPECT_EQ (content->getHeight(), 100'001 * t->getLineHeight() + 8);
    EXPECT_EQ (view.getViewPositionY(), content->getHeight() - view.getViewHeight());

    // The lines in view are drawn, down to the last, one display line per line height.
    const auto image = snapshot (*t);
    const int lastLineTop = content->getHeight() - 4 - t->getLineHeight() - view.getViewPositionY();
    EXPECT_GT (rowsWithInk (image, lastLineTop, lastLineTop + t->getLineHeight()), 5);
    EXPECT_GT (rowsWithInk (image, 0, image.getHeight()), image.getHeight() / 2);

    // Scrolled to the top, the first line is drawn there.
    view.setViewPosition (0, 0);
    const auto top = snapshot (*t);
    EXPECT_FALSE (sameImages (image, top));
    EXPECT_GT (rowsWithInk (top, 4, 4 + t->getLineHeight()), 5);

    // The text of every line, each followed by "\n".
    const auto all = t->getAllText();
    EXPECT_TRUE (all.startsWith ("000001 Kick 1.wav (stereo, size 1MB)\n000002 "));
    EXPECT_TRUE (all.endsWith ("100000 Kick 100000.wav (stereo, size 1MB)\nlast\n"));
}

TEST (FontFallbackTest, CharactersTheTerminalFontLacksComeFromAnInstalledFont)
{
    const auto primary = monoFont (15.0f).getTypefacePtr();
    ASSERT_TRUE (primary != nullptr);
    Orvane::ui::FontFallback fallback (primary);

    // The terminal's own face draws Latin letters, accents included.
    for (const juce::juce_wchar c : { juce::juce_wchar ('A'), juce::juce_wchar (0xFC), juce::juce_wchar (0xF8), juce::juce_wchar (0xE9) })
    {
        EXPECT_TRUE (Orvane::ui::FontFallback::hasGlyph (*primary, c)) << static_cast<int> (c);
        EXPECT_EQ (fallback.typefaceFor (c), primary);
    }

    // No font draws a noncharacter: the terminal's own face is kept for it.
    EXPECT_EQ (fallback.typefaceFor (0xFFFF), primary);

    constexpr juce::juce_wchar kanaDo = 0x30C9; // ド
    if (Orvane::ui::FontFallback::hasGlyph (*primary, kanaDo))
        GTEST_SKIP() << "the terminal's own face draws kana";

    const auto kanaFace = fallback.typefaceFor (kanaDo);
    if (kanaFace == primary)
        GTEST_SKIP() << "no installed font draws kana (tools/setup.sh installs fonts-vlgothic)";
    EXPECT_TRUE (Orvane::ui::FontFallback::hasGlyph (*kanaFace, kanaDo)) << kanaFace->getName();
    EXPECT_EQ (fallback.typefaceFor (0x30E9), kanaFace) << "ラ from the same font";

    // In the terminal the kana are drawn with it, not as the boxes of characters the face lacks.
    const auto drawn = [] (const juce::String& name) {
        auto t = makeTerminal();
        t->appendLine (MainComponent::colouriseTerminalLine ("001 " + name + " (stereo, size 1MB)"));
        t->getViewport().setViewPosition (0, 0);
        return snapshot (*t);
    };
    const auto kana = drawn (juce::CharPointer_UTF8 ("\xc3\xbcn\xc3\xaf"
                                                     "c\xc3\xb8"
                                                     "d\xc3\xa9_\xe3\x83\x89\xe3\x83\xa9\xe3\x83\xa0.wav"));
    const auto boxes = drawn (juce::CharPointer_UTF8 ("\xc3\xbcn\xc3\xaf"
                                                      "c\xc3\xb8"
                                                      "d\xc3\xa9_\xef\xbf\xbf\xef\xbf\xbf\xef\xbf\xbf.wav"));
    EXPECT_FALSE (sameImages (kana, boxes));
    EXPECT_GT (rowsWithInk (kana, 4, 4 + 19), 10);
}
