#include "app/PlexaApplication.h"
