// plexa-batch over a mixed folder (WAV and FLAC, 30 s of 24-bit true stereo at 48 kHz each) beside
// a script of its peers doing the same job, both as whole programs, timed in turn in every
// iteration:
//   Check/jobs:N      default settings (everything copied, each copy verified) against each file
//                     checked by its peer ("flac -t" or "sox FILE -n stats") and then copied with cp,
//                     then one sync;
//   Rate16/jobs:N     --sample-rate 44100 --bit-depth 16 against "sox -D IN -b 16 OUT rate -v 44100";
//   Normalise/jobs:N  --normalise -1 against "sox --norm=-1 IN OUT".
// With N jobs the peers run N at a time under "xargs -P N"; every peer ends with a sync, since
// plexa-batch syncs each output. Counters: plexa_s and peer_s (medians), vs_peer (the median over
// the iterations of plexa-batch's time over the peer's taken side by side; lower is better).
// Run it under taskset with as many cores as jobs. Left out when a peer is not installed.

#include <benchmark/benchmark.h>

#include "BenchSupport.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace
{
constexpr int filesPerKind = 10;
constexpr int fileSeconds = 30;

struct MixedFolder final : BenchRunFolder
{
    static MixedFolder& get()
    {
        static MixedFolder folder;
        return folder;
    }

    juce::File peerOut = root.getSiblingFile (root.getFileName() + "-peer");

private:
    MixedFolder() : BenchRunFolder ("plexa-batch-mixed-bench")
    {
        for (int i = 0; i < filesPerKind; ++i)
            for (const char* extension : { ".wav", ".flac" })
            {
                const auto file = root.getChildFile ("Take " + juce::String (i + 1) + extension);
                if (writeTrueStereoWav (file, 48000, fileSeconds, static_cast<unsigned int> (2 * i) + (extension[1] == 'f' ? 2u : 1u)))
                    files.push_back (file);
            }
    }
};

double medianOf (std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort (values.begin(), values.end());
    const auto middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

enum class Job
{
    Check,
    Rate16,
    Normalise
};

/** The peer's command for every file: $1 is the source, $0 the output folder (xargs puts the file last). */
juce::String peerCommandFor (Job job)
{
    switch (job)
    {
        case Job::Check:
            return "case \"$1\" in *.flac) flac -t -s \"$1\" ;; *) sox \"$1\" -n stats 2>/dev/null ;; esac && cp \"$1\" \"$0\"/";
        case Job::Rate16: return "sox -D \"$1\" -b 16 \"$0/${1##*/}\" rate -v 44100";
        case Job::Normalise: return "sox --norm=-1 \"$1\" \"$0/${1##*/}\"";
    }
    return {};
}

const char* plexaOptionsFor (Job job)
{
    switch (job)
    {
        case Job::Check: return "";
        case Job::Rate16: return " --sample-rate 44100 --bit-depth 16";
        case Job::Normalise: return " --normalise -1";
    }
    return "";
}

void BM_MixedFolder (benchmark::State& state, Job job)
{
    auto& folder = MixedFolder::get();
    if (folder.files.size() != static_cast<size_t> (2 * filesPerKind))
    {
        state.SkipWithError ("the input files could not be written");
        return;
    }
    if (std::system ("command -v sox >/dev/null 2>&1 && command -v flac >/dev/null 2>&1") != 0)
    {
        state.SkipWithError ("sox and flac are needed for the peer");
        return;
    }

    const auto jobs = static_cast<int> (state.range (0));
    const auto root = shellQuoted (folder.root.getFullPathName());
    const auto plexa = juce::String (PLEXA_BATCH_EXECUTABLE) + " --jobs " + juce::String (jobs) + plexaOptionsFor (job) + " "
                       + root + " >/dev/null 2>&1";
    const auto peer = "find " + root + " -maxdepth 1 -type f \\( -name '*.wav' -o -name '*.flac' \\) -print0 | xargs -0 -n 1 -P "
                      + juce::String (jobs) + " sh -c " + shellQuoted (peerCommandFor (job)) + " "
                      + shellQuoted (folder.peerOut.getFullPathName()) + " && sync";

    std::vector<double> ours, theirs, ratios;
    for (auto _ : state)
    {
        const auto plexaTime = timedCommand (plexa);
        removeRunOutputs (folder.root);
        folder.peerOut.createDirectory();
        const auto peerTime = timedCommand (peer);
        folder.peerOut.deleteRecursively();
        if (plexaTime < 0.0 || peerTime < 0.0)
        {
            state.SkipWithError ("a command failed");
            break;
        }
        ours.push_back (plexaTime);
        theirs.push_back (peerTime);
        ratios.push_back (plexaTime / std::max (peerTime, 1e-9));
        state.SetIterationTime (plexaTime);
    }

    state.counters["plexa_s"] = medianOf (ours);
    state.counters["peer_s"] = medianOf (theirs);
    state.counters["vs_peer"] = medianOf (ratios);
}
} // namespace

BENCHMARK_CAPTURE (BM_MixedFolder, Check, Job::Check)->ArgName ("jobs")->Arg (1)->Arg (4)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (5);
BENCHMARK_CAPTURE (BM_MixedFolder, Rate16, Job::Rate16)->ArgName ("jobs")->Arg (1)->Arg (4)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (5);
BENCHMARK_CAPTURE (BM_MixedFolder, Normalise, Job::Normalise)->ArgName ("jobs")->Arg (1)->Arg (4)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (5);
