#pragma once

#include "common/TestSupport.h"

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
} // namespace plexatest
