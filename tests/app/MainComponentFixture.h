#pragma once

#include "app/MainComponentTestAccess.h"
#include "app/SettingsStore.h"

#include <gtest/gtest.h>

#include <memory>

/** A main component made for each test over fresh settings, with its private parts at hand. */
class MainComponentFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        (void) SettingsStore::file().deleteFile();
        remake();
    }

    void TearDown() override
    {
        access.reset();
        mc.reset();
        (void) SettingsStore::file().deleteFile();
    }

    /** A new component in place of the current one. */
    void remake()
    {
        access.reset();
        mc = std::make_unique<MainComponent>();
        access = std::make_unique<MainComponentTestAccess> (*mc);
    }

    std::unique_ptr<MainComponent> mc;
    std::unique_ptr<MainComponentTestAccess> access;
};
