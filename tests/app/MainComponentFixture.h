#pragma once

#include "app/MainComponentTestAccess.h"
#include "app/SettingsStore.h"

#include <gtest/gtest.h>

#include <memory>

/** A main component made for each test over fresh settings, with its private parts at hand, on
    top of another fixture (a temporary folder, say). */
template <typename Base>
class MainComponentFixtureOn : public Base
{
protected:
    void SetUp() override
    {
        Base::SetUp();
        (void) SettingsStore::file().deleteFile();
        remake();
    }

    void TearDown() override
    {
        access.reset();
        mc.reset();
        (void) SettingsStore::file().deleteFile();
        Base::TearDown();
    }

    /** A new component in place of the current one. */
    void remake()
    {
        access.reset();
        mc = std::make_unique<MainComponent>();
        access = std::make_unique<MainComponentTestAccess> (*mc);
        made();
    }

    /** Called for each new component before the test sees it. */
    virtual void made() {}

    std::unique_ptr<MainComponent> mc;
    std::unique_ptr<MainComponentTestAccess> access;
};

using MainComponentFixture = MainComponentFixtureOn<::testing::Test>;
