// Linked into every executable of a sanitizer build (PLEXA_SANITIZE): the undefined-behaviour
// runtime reads its suppressions for faults inside JUCE from ubsan.supp without each caller
// having to name the file. UBSAN_OPTIONS still adds to or overrides these defaults.

extern "C" const char* __ubsan_default_options();

extern "C" const char* __ubsan_default_options()
{
    return "suppressions=" PLEXA_UBSAN_SUPPRESSIONS;
}
