#pragma once

#include "common/Portable.h"
#include "common/TestSupport.h"

#include <csignal>

namespace plexatest
{
/** A target folder for plexa-batch ("Session") and a scratch folder beside it for what the tests
    capture (standard output, reports), both made fresh for each test. */
class BatchFolderTest : public TempFolderTest
{
protected:
    void SetUp() override
    {
        TempFolderTest::SetUp();
        target = file ("Session");
        scratch = file ("scratch");
        ASSERT_TRUE (target.createDirectory().wasOk());
        ASSERT_TRUE (scratch.createDirectory().wasOk());
    }

    juce::File target, scratch;
};

/** What plexa-batch did: its exit code and what it wrote to standard output and error. */
struct ToolResult
{
    int exitCode = -1;
    juce::String out, err;
};

/** Runs plexa-batch with stdout and stderr captured to files in scratch (so neither is a terminal). */
inline ToolResult runTool (const juce::StringArray& args, const juce::File& scratch)
{
    juce::StringArray argv { PLEXA_BATCH_EXECUTABLE };
    argv.addArray (args);
    const auto outFile = scratch.getChildFile ("stdout.txt");
    const auto errFile = scratch.getChildFile ("stderr.txt");

    ToolResult result;
    result.exitCode = runChild (argv, outFile, errFile);
    result.out = outFile.loadFileAsString();
    result.err = errFile.loadFileAsString();
    return result;
}
} // namespace plexatest

/** Sends the running tool Ctrl+C (SIGINT); where the platform cannot send one, the test is skipped. */
#if defined(_WIN32)
 #define PLEXA_INTERRUPT_TOOL(tool) \
  if ((tool).interrupt()) {}        \
  else                              \
   GTEST_SKIP() << "this platform could not send the tool an interrupt"
#else
 #define PLEXA_INTERRUPT_TOOL(tool) ASSERT_EQ (::kill (static_cast<pid_t> ((tool).processId()), SIGINT), 0)
#endif
