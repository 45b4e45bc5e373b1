// plexa-batch over eight 60 s stereo WAVs (24-bit, 48 kHz, true stereo) resampled to 44.1 kHz:
// the whole program (preflight and run) with --jobs 4 and with --jobs 1, beside four SoX
// processes at a time doing the same conversion ("xargs -P4 sox -D IN OUT rate -v 44100").
// The three are timed in turn in every iteration, so a machine whose load changes treats them
// alike; the iteration time is that of --jobs 4, and the counters give the median of each time
// and the median over the iterations of each ratio of times taken side by side:
//   jobs4_vs_xargs   --jobs 4 time / xargs time (lower is better)
//   jobs1_vs_jobs4   --jobs 1 time / --jobs 4 time (the speed-up of four jobs)
//   cpus             the cores this process may run on; run it under taskset with four.
// When SoX is not installed, its time and ratio are left out.

#include <benchmark/benchmark.h>

#include "BenchSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#if defined(__linux__)
 #include <sched.h>
#endif

namespace
{
constexpr int fileCount = 8;
constexpr int fileSeconds = 60;
constexpr int sourceRate = 48000;
constexpr int targetRate = 44100;

/** The eight files, made once per process in a temporary folder and deleted at exit. */
struct JobsFolder final : BenchRunFolder
{
    static JobsFolder& get()
    {
        static JobsFolder folder;
        return folder;
    }

    juce::File peerOut = root.getSiblingFile (root.getFileName() + "-sox");
    juce::File peerList = root.getSiblingFile (root.getFileName() + "-sox.list");

private:
    JobsFolder() : BenchRunFolder ("plexa-batch-jobs-bench")
    {
        for (int i = 0; i < fileCount; ++i)
        {
            const auto file = root.getChildFile ("Take " + juce::String (i + 1) + ".wav");
            if (writeTrueStereoWav (file, sourceRate, fileSeconds, static_cast<unsigned int> (i) + 1))
                files.push_back (file);
        }
    }
};

/** The cores this process may run on (its affinity, as taskset sets it). */
int usableCores()
{
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO (&set);
    if (sched_getaffinity (0, sizeof (set), &set) == 0)
        return CPU_COUNT (&set);
#endif
    return static_cast<int> (std::max (1u, std::thread::hardware_concurrency()));
}

double median (std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

void BM_BatchJobsEightWavs (benchmark::State& state)
{
    auto& folder = JobsFolder::get();
    if (folder.files.size() != static_cast<size_t> (fileCount))
    {
        state.SkipWithError ("the input files could not be written");
        return;
    }

    const auto batch = [&folder] (int jobs) {
        return juce::String (PLEXA_BATCH_EXECUTABLE) + " --jobs " + juce::String (jobs) + " --sample-rate "
               + juce::String (targetRate) + " " + shellQuoted (folder.root.getFullPathName()) + " >/dev/null 2>&1";
    };

    // xargs reads "IN OUT" pairs, separated by NULs, and gives each pair to its own sh and sox.
    juce::MemoryOutputStream list;
    for (const auto& f : folder.files)
    {
        list << f.getFullPathName();
        list.writeByte (0);
        list << folder.peerOut.getChildFile (f.getFileName()).getFullPathName();
        list.writeByte (0);
    }
    folder.peerList.replaceWithData (list.getData(), list.getDataSize());
    const auto xargs = "xargs -0 -n 2 -P 4 sh -c 'sox -D \"$0\" \"$1\" rate -v " + juce::String (targetRate)
                       + "' < " + shellQuoted (folder.peerList.getFullPathName()) + " 2>/dev/null";
    const bool soxInstalled = std::system ("command -v sox >/dev/null 2>&1") == 0;

    std::vector<double> four, one, peer, speedUps, againstPeer;
    for (auto _ : state)
    {
        const auto fourJobs = timedCommand (batch (4));
        removeRunOutputs (folder.root);
        const auto oneJob = timedCommand (batch (1));
        removeRunOutputs (folder.root);
        if (fourJobs < 0.0 || oneJob < 0.0)
        {
            state.SkipWithError ("plexa-batch failed");
            break;
        }
        four.push_back (fourJobs);
        one.push_back (oneJob);
        speedUps.push_back (oneJob / std::max (fourJobs, 1e-9));

        if (soxInstalled)
        {
            folder.peerOut.createDirectory();
            const auto peerTime = timedCommand (xargs);
            folder.peerOut.deleteRecursively();
            if (peerTime < 0.0)
            {
                state.SkipWithError ("xargs with sox failed");
                break;
            }
            peer.push_back (peerTime);
            againstPeer.push_back (fourJobs / std::max (peerTime, 1e-9));
        }
        state.SetIterationTime (fourJobs);
    }
    folder.peerList.deleteFile();

    state.counters["cpus"] = usableCores();
    state.counters["jobs4_s"] = median (four);
    state.counters["jobs1_s"] = median (one);
    if (! speedUps.empty())
        state.counters["jobs1_vs_jobs4"] = median (speedUps);
    if (! againstPeer.empty())
    {
        state.counters["xargs_s"] = median (peer);
        state.counters["jobs4_vs_xargs"] = median (againstPeer);
    }
    if (usableCores() != 4)
        state.SetLabel ("on " + std::to_string (usableCores()) + " cores; the targets are for four (taskset -c A-B)");
}
} // namespace

BENCHMARK (BM_BatchJobsEightWavs)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (5);
