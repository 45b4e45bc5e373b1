// The window's preflight path over a large folder, in this process: the real MainComponent, its
// preflight thread, the reports it posts and the terminal they fill, on the real message loop
// (the component is not on the screen unless PLEXA_BENCH_ON_SCREEN is set and a display exists,
// so painting is left out by default). Against it, plexa-batch --preflight-only over the same
// folder. Reported: wall time, peak resident memory of this process during the preflight
// ("peak_rss_mb", the high-water mark reset just before), and the longest stretch the message
// thread was busy ("longest_busy_ms": the longest gap between ticks of a 5 ms timer).
//   BM_WindowPreflight/N     drop the folder, until START is enabled again
//   BM_BatchPreflight/N      plexa-batch --preflight-only FOLDER
//   BM_WindowStopPreflight/N STOP one second into the preflight: "stop_ms" is the time until the
//                            click has been handled, "close_ms" the time to destroy the window
//                            (which waits for the preflight thread) after a second preflight
//                            has run for one second
//   BM_WindowStopRun/N       the same one second into the processing run that follows the
//                            preflight ("longest_busy_ms" from START to the end of STOP)
// PLEXA_BENCH_STOP_AFTER_S moves STOP and closing later than one second.
// Run on one core: taskset -c N build-bench/plexa_window_bench --benchmark_filter=Preflight

#include <benchmark/benchmark.h>

#include "app/MainComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

namespace
{
using Clock = std::chrono::steady_clock;

double msSince (Clock::time_point start)
{
    return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
}

/** The folders made by tinyFolder, deleted by main at the end. */
std::map<int, juce::File>& tinyFolders()
{
    static std::map<int, juce::File> made;
    return made;
}

/** A folder of tiny distinct 16-bit stereo WAVs (64 frames), 5,000 to a subfolder, made once per
    size. Written byte by byte, so 100,000 take a few seconds. */
const juce::File& tinyFolder (int count)
{
    auto& dir = tinyFolders()[count];
    if (dir != juce::File())
        return dir;

    dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("plexa-window-bench", "", false);
    dir.createDirectory();

    constexpr int frames = 64;
    unsigned char bytes[44 + frames * 4];
    const auto put32 = [&] (int at, unsigned v) { for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<unsigned char> (v >> (8 * b)); };
    const auto put16 = [&] (int at, unsigned v) { bytes[at] = static_cast<unsigned char> (v); bytes[at + 1] = static_cast<unsigned char> (v >> 8); };
    std::memcpy (bytes, "RIFF", 4);
    put32 (4, 36 + frames * 4);
    std::memcpy (bytes + 8, "WAVEfmt ", 8);
    put32 (16, 16);
    put16 (20, 1);
    put16 (22, 2);
    put32 (24, 48000);
    put32 (28, 48000 * 4);
    put16 (32, 4);
    put16 (34, 16);
    std::memcpy (bytes + 36, "data", 4);
    put32 (40, frames * 4);

    for (int i = 0; i < count; ++i)
    {
        if (i % 5000 == 0)
            dir.getChildFile ("Part " + juce::String (i / 5000 + 1)).createDirectory();

        for (unsigned n = 0; n < frames; ++n)
        {
            // Distinct content per file: the index in the first frames, a ramp after them.
            const auto index = static_cast<unsigned> (i);
            const unsigned left = (n < 2 ? (index >> (16 * n)) : n * 300u) & 0xffffu;
            put16 (static_cast<int> (44 + n * 4), left);
            put16 (static_cast<int> (46 + n * 4), (n * 977u + 5u) & 0xffffu);
        }

        const auto path = dir.getChildFile ("Part " + juce::String (i / 5000 + 1))
                              .getChildFile ("Tiny " + juce::String (i + 1).paddedLeft ('0', 6) + ".wav")
                              .getFullPathName();
        if (auto* f = std::fopen (path.toRawUTF8(), "wb"))
        {
            std::fwrite (bytes, 1, sizeof (bytes), f);
            std::fclose (f);
        }
    }
    return dir;
}

/** HOME pointed at a fresh folder, so no real settings are touched. */
juce::File makeBenchHome()
{
    const auto home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("plexa-window-bench-home", "", false);
    home.getChildFile (".config").createDirectory();
    setenv ("HOME", home.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    setenv ("PLEXA_APPDATA", home.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    return home;
}

/** The peak resident set of this process since the last reset, in MiB. */
double peakRssMb()
{
    std::ifstream status ("/proc/self/status");
    for (std::string line; std::getline (status, line);)
        if (line.rfind ("VmHWM:", 0) == 0)
            return std::atof (line.c_str() + 6) / 1024.0;
    return -1.0;
}

void resetPeakRss()
{
    std::ofstream ("/proc/self/clear_refs") << "5";
}

/** The longest gap between ticks of a fast timer: how long the message thread was kept busy. */
struct BusyWatch final : juce::Timer
{
    BusyWatch() { startTimer (5); }
    ~BusyWatch() override { stopTimer(); }
    void timerCallback() override
    {
        const auto now = Clock::now();
        if (last != Clock::time_point())
            longestMs = std::max (longestMs, std::chrono::duration<double, std::milli> (now - last).count());
        last = now;
    }
    Clock::time_point last;
    double longestMs = 0.0;
};

juce::TextButton& startStopOf (MainComponent& mc)
{
    return *dynamic_cast<juce::TextButton*> (mc.findChildWithID ("startStopButton"));
}

/** Runs the message loop until the condition holds or the time is up; false when it is up. */
bool pumpUntil (const std::function<bool()>& condition, double timeoutMs)
{
    const auto start = Clock::now();
    while (! condition())
    {
        if (msSince (start) > timeoutMs)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
    }
    return true;
}

std::unique_ptr<MainComponent> makeWindow()
{
    auto mc = std::make_unique<MainComponent>();
    if (std::getenv ("PLEXA_BENCH_ON_SCREEN") != nullptr && std::getenv ("DISPLAY") != nullptr)
    {
        mc->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
        mc->setVisible (true);
    }
    // The start-up splash locks nothing the controller does; let it settle anyway.
    pumpUntil ([&] { return ! mc->isUiLocked(); }, 5000);
    return mc;
}

/** PLEXA_BENCH_STOP_AFTER_S (default 1): how long into a preflight or run STOP and closing come. */
double stopAfterMs()
{
    const char* text = std::getenv ("PLEXA_BENCH_STOP_AFTER_S");
    return (text != nullptr ? std::atof (text) : 1.0) * 1000.0;
}

/** PLEXA_BENCH_TIMEOUT_S (default 600) bounds each preflight. */
double preflightTimeoutMs()
{
    const char* text = std::getenv ("PLEXA_BENCH_TIMEOUT_S");
    return (text != nullptr ? std::atof (text) : 600.0) * 1000.0;
}

void BM_WindowPreflight (benchmark::State& state)
{
    const auto& folder = tinyFolder (static_cast<int> (state.range (0)));
    double peak = 0.0, busy = 0.0;

    for (auto _ : state)
    {
        auto mc = makeWindow();
        BusyWatch watch;
        resetPeakRss();
        const auto start = Clock::now();
        mc->setTargetFolder (folder);
        auto& button = startStopOf (*mc);
        const bool done = pumpUntil ([&] { return button.getButtonText() == "START" && button.isEnabled(); }, preflightTimeoutMs());
        state.SetIterationTime (msSince (start) / 1000.0);
        peak = std::max (peak, peakRssMb());
        busy = std::max (busy, watch.longestMs);
        if (! done)
        {
            state.SkipWithError ("the preflight did not finish in time");
            break;
        }
    }
    state.counters["peak_rss_mb"] = peak;
    state.counters["longest_busy_ms"] = busy;
    state.counters["files"] = static_cast<double> (state.range (0));
}

void BM_BatchPreflight (benchmark::State& state)
{
    const auto& folder = tinyFolder (static_cast<int> (state.range (0)));
    const auto command = juce::String (PLEXA_BATCH_EXECUTABLE) + " --preflight-only '" + folder.getFullPathName() + "' >/dev/null";
    for (auto _ : state)
    {
        const auto start = Clock::now();
        if (std::system (command.toRawUTF8()) != 0)
        {
            state.SkipWithError ("plexa-batch failed");
            break;
        }
        state.SetIterationTime (msSince (start) / 1000.0);
    }
}

void BM_WindowStopPreflight (benchmark::State& state)
{
    const auto& folder = tinyFolder (static_cast<int> (state.range (0)));
    double stopMs = 0.0, closeMs = 0.0;

    for (auto _ : state)
    {
        auto mc = makeWindow();
        auto& button = startStopOf (*mc);
        mc->setTargetFolder (folder);
        pumpUntil ([] { return false; }, stopAfterMs());

        // STOP as a click does: a message behind whatever the workers posted.
        const auto start = Clock::now();
        bool handled = false;
        juce::MessageManager::callAsync ([&] { button.triggerClick(); });
        pumpUntil ([&] { handled = button.getButtonText() == "START"; return handled; }, 120000.0);
        stopMs = std::max (stopMs, handled ? msSince (start) : -1.0);

        // Close while a preflight runs: the window waits for its thread.
        mc->setTargetFolder (folder);
        pumpUntil ([] { return false; }, stopAfterMs());
        const auto closeStart = Clock::now();
        mc.reset();
        closeMs = std::max (closeMs, msSince (closeStart));
        state.SetIterationTime (msSince (start) / 1000.0);
    }
    state.counters["stop_ms"] = stopMs;
    state.counters["close_ms"] = closeMs;
}

void BM_WindowStopRun (benchmark::State& state)
{
    const auto& folder = tinyFolder (static_cast<int> (state.range (0)));
    double stopMs = 0.0, closeMs = 0.0, busy = 0.0;

    for (auto _ : state)
    {
        auto mc = makeWindow();
        auto& button = startStopOf (*mc);
        mc->setTargetFolder (folder);
        if (! pumpUntil ([&] { return button.getButtonText() == "START" && button.isEnabled(); }, preflightTimeoutMs()))
        {
            state.SkipWithError ("the preflight did not finish in time");
            break;
        }

        // START, then STOP one second into the run.
        BusyWatch watch;
        button.triggerClick();
        pumpUntil ([] { return false; }, stopAfterMs());
        const auto start = Clock::now();
        bool handled = false;
        juce::MessageManager::callAsync ([&] { button.triggerClick(); });
        pumpUntil ([&] { handled = button.getButtonText() == "START"; return handled; }, 120000.0);
        stopMs = std::max (stopMs, handled ? msSince (start) : -1.0);
        busy = std::max (busy, watch.longestMs);

        // START again and close one second into the run: the window waits for its thread.
        button.triggerClick();
        pumpUntil ([] { return false; }, stopAfterMs());
        const auto closeStart = Clock::now();
        mc.reset();
        closeMs = std::max (closeMs, msSince (closeStart));
        state.SetIterationTime (msSince (start) / 1000.0);
    }
    state.counters["stop_ms"] = stopMs;
    state.counters["close_ms"] = closeMs;
    state.counters["longest_busy_ms"] = busy;
}
} // namespace

BENCHMARK (BM_WindowPreflight)->Arg (5000)->Arg (10000)->Arg (15000)->Arg (100000)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_BatchPreflight)->Arg (5000)->Arg (10000)->Arg (15000)->Arg (100000)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_WindowStopPreflight)->Arg (15000)->Arg (100000)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_WindowStopRun)->Arg (15000)->Iterations (1)->UseManualTime()->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    const auto home = makeBenchHome();
    {
        // The framework lives exactly as long as the benchmarks that need it.
        juce::ScopedJuceInitialiser_GUI gui;
        benchmark::Initialize (&argc, argv);
        if (benchmark::ReportUnrecognizedArguments (argc, argv))
            return 1;
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    for (auto& [count, dir] : tinyFolders())
        dir.deleteRecursively();
    home.deleteRecursively();
    return 0;
}
