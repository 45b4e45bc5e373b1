# Three test executables: the engine's and the preflight's (plexa_engine_tests, no GUI code
# linked), the window's (plexa_app_tests, everything) and the batch tool's (plexa_batch_tests).
# Each test process points HOME, the XDG folders and PLEXA_APPDATA (the settings folder on Windows
# too) at a fresh temporary folder of its own (TestMain.cpp), so no test reads or writes the real
# user's settings; the HOME set below is only where a test process starts.
find_package (GTest REQUIRED)
include (GoogleTest)

set (PLEXA_TEST_HOME "${CMAKE_BINARY_DIR}/test-home")

# What every test executable shares (its main, temporary folders, fixture writers, child
# processes), compiled once.
add_library (plexa_test_support STATIC tests/common/TestMain.cpp tests/common/TestSupport.cpp tests/common/ByteWriters.cpp tests/common/ToneFit.cpp
    tests/common/Portable.cpp)
target_link_libraries (plexa_test_support PUBLIC plexa_engine GTest::gtest PRIVATE plexa_warnings)
target_include_directories (plexa_test_support PUBLIC "${CMAKE_SOURCE_DIR}/tests")

file (GLOB PLEXA_ENGINE_TEST_SOURCES CONFIGURE_DEPENDS tests/engine/*.cpp tests/preflight/*.cpp)
add_executable (plexa_engine_tests ${PLEXA_ENGINE_TEST_SOURCES})
target_link_libraries (plexa_engine_tests PRIVATE plexa_test_support plexa_engine plexa_warnings)
# Inputs that once made a fuzz target fail, replayed by FuzzRegressionTest.
target_compile_definitions (plexa_engine_tests PRIVATE PLEXA_FUZZ_REGRESSIONS_DIR="${CMAKE_SOURCE_DIR}/fuzz/regressions")

file (GLOB PLEXA_APP_TEST_SOURCES CONFIGURE_DEPENDS tests/app/*.cpp tests/ui/*.cpp)
add_executable (plexa_app_tests ${PLEXA_APP_TEST_SOURCES})
target_link_libraries (plexa_app_tests PRIVATE plexa_test_support plexa_app plexa_version plexa_warnings)
target_compile_definitions (plexa_app_tests PRIVATE
    PLEXA_APP_EXECUTABLE="$<TARGET_FILE:Plexa>"
    PLEXA_BATCH_EXECUTABLE="$<TARGET_FILE:plexa-batch>"
    PLEXA_TEST_ARTEFACTS="${CMAKE_BINARY_DIR}/test-artefacts")
add_dependencies (plexa_app_tests Plexa plexa-batch)
file (GLOB PLEXA_BATCH_TEST_SOURCES CONFIGURE_DEPENDS tests/batch/*.cpp)
add_executable (plexa_batch_tests ${PLEXA_BATCH_TEST_SOURCES})
target_link_libraries (plexa_batch_tests PRIVATE plexa_test_support plexa_batch_core plexa_warnings)
target_include_directories (plexa_batch_tests PRIVATE "${CMAKE_SOURCE_DIR}/tools")
target_compile_definitions (plexa_batch_tests PRIVATE PLEXA_BATCH_EXECUTABLE="$<TARGET_FILE:plexa-batch>"
    PLEXA_BATCH_JSON_SCHEMA="${CMAKE_SOURCE_DIR}/tools/batch/plexa-batch.schema.json")
add_dependencies (plexa_batch_tests plexa-batch)

# Under wine a test process now and then stays behind after its last test has passed; a short limit
# lets the one retry of tools/test-windows.sh take over soon (the slowest test there takes 30 s).
if (WIN32)
    set (PLEXA_TEST_TIMEOUT 120)
else()
    set (PLEXA_TEST_TIMEOUT 600)
endif()

foreach (exe plexa_engine_tests plexa_app_tests plexa_batch_tests)
    gtest_discover_tests (${exe}
        DISCOVERY_MODE PRE_TEST
        # Row names come from the tables' name generators; the raw parameter bytes only add noise.
        NO_PRETTY_VALUES
        DISCOVERY_TIMEOUT 60
        PROPERTIES
            ENVIRONMENT "HOME=${PLEXA_TEST_HOME};XDG_CONFIG_HOME=${PLEXA_TEST_HOME}/.config;XDG_DATA_HOME=${PLEXA_TEST_HOME}/.local/share"
            # ctest -L picks one executable's tests (the sanitizer gates build only some of them).
            LABELS ${exe}
            TIMEOUT ${PLEXA_TEST_TIMEOUT})
endforeach()

# The cross-platform check of plexa-batch (tools/ci/windows.sh): makes a folder, compares two runs.
add_executable (plexa_compare_runs tools/ci/CompareRuns.cpp)
target_link_libraries (plexa_compare_runs PRIVATE plexa_engine plexa_warnings)

# Engine and batch-tool sources include no window header and no GUI module.
include (cmake/IncludeDirection.cmake)
