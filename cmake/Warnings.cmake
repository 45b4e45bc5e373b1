# Warning flags for Plexa's own targets only; the framework libraries are compiled with their defaults.
# Beyond JUCE's recommended set: no C-style casts (each conversion says which kind it is) and no
# == or != between floating-point values (an exact comparison that is meant says so, e.g. with
# std::equal_to).
add_library (plexa_warnings INTERFACE)
target_link_libraries (plexa_warnings INTERFACE juce::juce_recommended_warning_flags)
target_compile_options (plexa_warnings INTERFACE
    "$<$<COMPILE_LANGUAGE:CXX>:-Wold-style-cast;-Wfloat-equal>")
if (PLEXA_WERROR)
    target_compile_options (plexa_warnings INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Werror>)
endif()
