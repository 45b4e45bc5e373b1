#include "app/PlexaApplication.h"

START_JUCE_APPLICATION (PlexaApplication)
