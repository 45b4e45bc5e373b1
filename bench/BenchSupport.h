#pragma once

#include <benchmark/benchmark.h>

#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdlib>

/** Times a peer program per iteration (the benchmark must use UseManualTime). Stops with an error
    naming the program when it fails, e.g. because it is not installed. */
inline void timePeerCommand (benchmark::State& state, const juce::String& command, const char* program)
{
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        if (std::system (command.toRawUTF8()) != 0)
        {
            state.SkipWithError ((juce::String (program) + " failed (is it installed?)").toRawUTF8());
            break;
        }
        state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count());
    }
}
