// plexa-batch: the preflight and the processing run from a terminal, with the window's texts.

#include "batch/BatchOptions.h"
#include "batch/BatchRun.h"
#include "batch/ConsoleControl.h"
#include "PlexaVersion.h"

#if defined(__GLIBC__)
 #include <malloc.h>
#endif

int main (int argc, char** argv)
{
#if defined(__GLIBC__)
    // Whole-file buffers of up to 32 MiB come from the heap and stay there once freed, so each
    // job's next file reuses pages it has already touched instead of faulting in fresh ones.
    mallopt (M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt (M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
#endif
    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));

    const auto parsed = parseBatchArguments (args);
    if (! parsed.ok())
    {
        writeToStream (BatchStream::err, "plexa-batch: " + parsed.error + "\n"
                                             + "Try 'plexa-batch --help' for more information.\n");
        return batchExitUsage;
    }
    if (parsed.options.showHelp)
    {
        writeToStream (BatchStream::out, batchUsageText());
        return 0;
    }
    if (parsed.options.showVersion)
    {
        writeToStream (BatchStream::out, juce::String ("plexa-batch ") + plexaVersion + "\n");
        return 0;
    }
    const auto code = runBatch (parsed.options);
    batchConsoleFinished();
    return code;
}
