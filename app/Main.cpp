// The framework's standard start-up: creates the one PlexaApplication, runs the message loop and
// deletes the application when the loop ends. The command line is not used.
#include "app/PlexaApplication.h"

START_JUCE_APPLICATION (PlexaApplication)
