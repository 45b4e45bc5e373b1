// plexa-batch: the preflight and the processing run from a terminal, with the window's texts.

#include "batch/BatchOptions.h"
#include "batch/BatchRun.h"
#include "batch/ConsoleControl.h"
#include "engine/PlatformFiles.h"
#include "PlexaVersion.h"

#if defined(__GLIBC__)
 #include <malloc.h>
#endif
#if defined(_WIN32)
 #include <windows.h>
 #include <shellapi.h>
#endif

namespace
{
/** The arguments after the program's name. Windows hands main() its arguments in the ANSI code
    page, which cannot hold most names ("Müller", "日本"), so there they are taken from the UTF-16
    command line instead; elsewhere they are UTF-8 bytes. */
juce::StringArray commandLineArguments ([[maybe_unused]] int argc, [[maybe_unused]] char** argv)
{
    juce::StringArray args;
#if defined(_WIN32)
    int count = 0;
    if (auto** wide = CommandLineToArgvW (GetCommandLineW(), &count); wide != nullptr)
    {
        for (int i = 1; i < count; ++i)
            args.add (juce::String (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (wide[i]))));
        LocalFree (wide);
        return args;
    }
#endif
    for (int i = 1; i < argc; ++i)
        args.add (juce::String::fromUTF8 (argv[i]));
    return args;
}
} // namespace

int main (int argc, char** argv)
{
#if defined(__GLIBC__)
    // Whole-file buffers of up to 32 MiB come from the heap and stay there once freed, so each
    // job's next file reuses pages it has already touched instead of faulting in fresh ones.
    mallopt (M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt (M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
#endif
    const auto parsed = parseBatchArguments (commandLineArguments (argc, argv));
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
    // Each job holds a few files open: the soft limit is raised as far as the system allows, and
    // the jobs are no more than what is left of it serves, or healthy files would be refused.
    raiseOpenFileLimit();
    auto options = parsed.options;
    juce::String notice;
    options.jobs = jobsTheOpenFileLimitServes (options, spareFileDescriptors(), openFileLimit(), notice);
    if (notice.isNotEmpty() && ! options.quiet)
        writeToStream (BatchStream::err, notice + "\n");

    const auto code = runBatch (options);
    batchConsoleFinished();
    return code;
}
