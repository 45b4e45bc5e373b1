#pragma once

#include "app/MainComponent.h"
#include "app/PlexaApplication.h"
#include "ui/OrvaneRescale.h"

/** The main component shown in the application's window, with that window; null while there is none. */
inline MainComponent* findShownMainComponent (PlexaApplication::MainWindow*& windowOut)
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* window = dynamic_cast<PlexaApplication::MainWindow*> (desktop.getComponent (i)))
            if (auto* content = dynamic_cast<orvaneRescale::AppContent*> (window->getContentComponent()))
                if (content->getSurface() != nullptr)
                {
                    windowOut = window;
                    return dynamic_cast<MainComponent*> (content->getSurface()->getContent());
                }
    return nullptr;
}
