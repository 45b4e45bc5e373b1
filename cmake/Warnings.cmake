# Warning flags for Plexa's own targets only; the framework library is compiled with its defaults.
add_library (plexa_warnings INTERFACE)
target_link_libraries (plexa_warnings INTERFACE juce::juce_recommended_warning_flags)
if (PLEXA_WERROR)
    target_compile_options (plexa_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()
