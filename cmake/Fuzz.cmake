# libFuzzer targets; configure with clang, e.g.
#   cmake -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DPLEXA_BUILD_FUZZ=ON -DPLEXA_SANITIZE=ON -DPLEXA_BUILD_TESTS=OFF
# Every library is instrumented for coverage, not only the fuzz target itself: otherwise the fuzzer
# sees a few dozen edges and learns nothing about the readers it is meant to explore.
foreach (lib plexa_juce_core plexa_engine)
    target_compile_options (${lib} PRIVATE -fsanitize=fuzzer-no-link)
endforeach()

# One target per source, named after it; what each does with an input lives in fuzz/FuzzHarness.h,
# which the regular suite shares to replay fuzz/regressions/.
set (PLEXA_FUZZ_SOURCES
    fuzz/fuzz_audio_input.cpp
    fuzz/fuzz_header_repair.cpp
    fuzz/fuzz_processing_run.cpp)
foreach (source IN LISTS PLEXA_FUZZ_SOURCES)
    get_filename_component (name "${source}" NAME_WE)
    add_executable (${name} "${source}")
    target_compile_options (${name} PRIVATE -fsanitize=fuzzer)
    target_link_options (${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries (${name} PRIVATE plexa_engine plexa_warnings)
    list (APPEND PLEXA_FUZZ_TARGETS ${name})
endforeach()

# `cmake --build <dir> --target fuzz` builds every fuzz target.
add_custom_target (fuzz DEPENDS ${PLEXA_FUZZ_TARGETS})
