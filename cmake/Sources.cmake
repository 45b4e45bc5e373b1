# Which file builds into which library. Adding a source file means adding it to one list here.
#
#   plexa_engine      engine/, the non-view files of preflight/ and the settings record: no GUI
#                     types, only the non-GUI JUCE modules on its include path (cmake/Juce.cmake),
#                     so the batch tool, the engine tests and the fuzz targets link it alone.
#   plexa_ui          ui/: look and feel, panel painter, dialogs, scaling surface.
#   plexa_app         app/ and every MainComponent:: part, whatever folder its file sits in.
#   plexa_batch_core  tools/batch/ without its main(), so the batch tests can use it.
# The include-direction test (cmake/IncludeDirection.cmake) checks that the engine's and the batch
# tool's sources include no window header and no GUI module.

set (PLEXA_ENGINE_SOURCES
    app/ProcessingSettings.cpp
    engine/AudioInput.cpp
    engine/AudioMetadata.cpp
    engine/Dither.cpp
    engine/EngineBasics.cpp
    engine/FileMeasurements.cpp
    engine/JobThreads.cpp
    engine/MonoConversion.cpp
    engine/OutputWriting.cpp
    engine/PlatformFiles.cpp
    engine/PortableMath.cpp
    engine/ProcessingRun.cpp
    engine/ProcessingRunActions.cpp
    engine/ProcessingRunAdmission.cpp
    engine/ProcessingRunResults.cpp
    engine/ProcessingRunScheduling.cpp
    engine/ProcessingRunScreening.cpp
    engine/Resampler.cpp
    engine/RifxReader.cpp
    engine/SourceProof.cpp
    engine/StereoAnalysis.cpp
    engine/StrictFlacReader.cpp
    preflight/ContentHash.cpp
    preflight/DisplayText.cpp
    preflight/LRPairs.cpp
    preflight/OutputPlace.cpp
    preflight/Preflight.cpp
    preflight/PreflightRecords.cpp
    preflight/PreflightReport.cpp
    preflight/RunLogWriter.cpp
    preflight/TerminalLines.cpp)

set (PLEXA_UI_SOURCES
    ui/FontFallback.cpp
    ui/ModalMessageLabel.cpp
    ui/OrvaneDialog.cpp
    ui/OrvaneLookAndFeel.cpp
    ui/OrvanePanel.cpp
    ui/OrvaneRescale.cpp
    ui/SettingsLocation.cpp)

# The nested MainComponent:: classes that live beside the engine code they drive.
set (PLEXA_APP_PARTS
    engine/ScanThread.cpp
    preflight/FolderScanThread.cpp
    preflight/DropZoneComponent.cpp
    preflight/RichTerminal.cpp)

set (PLEXA_APP_SOURCES
    app/AdvancedOverlay.cpp
    app/ConfirmDialog.cpp
    app/MainComponent.cpp
    app/MainComponentParts.cpp
    app/PlexaApplication.cpp
    app/RepaintFallback.cpp
    app/SettingsStore.cpp
    ${PLEXA_APP_PARTS})

set (PLEXA_BATCH_SOURCES
    tools/batch/BatchJson.cpp
    tools/batch/BatchOptions.cpp
    tools/batch/BatchOutput.cpp
    tools/batch/BatchRun.cpp
    tools/batch/ConsoleControl.cpp)

# A source file in one of these folders that no list names would silently not be built.
file (GLOB plexaListedFolders RELATIVE "${CMAKE_SOURCE_DIR}" CONFIGURE_DEPENDS
    app/*.cpp engine/*.cpp preflight/*.cpp ui/*.cpp tools/batch/*.cpp)
foreach (source IN LISTS plexaListedFolders)
    if (NOT source IN_LIST PLEXA_ENGINE_SOURCES AND NOT source IN_LIST PLEXA_UI_SOURCES
        AND NOT source IN_LIST PLEXA_APP_SOURCES AND NOT source IN_LIST PLEXA_BATCH_SOURCES
        AND NOT source STREQUAL "app/Main.cpp" AND NOT source STREQUAL "tools/batch/BatchMain.cpp"
        AND NOT source STREQUAL "tools/batch/BatchManPage.cpp")
        message (FATAL_ERROR "${source} is in no source list of cmake/Sources.cmake")
    endif()
endforeach()

# The program's version from project(), as plexaVersion in the generated PlexaVersion.h.
configure_file (cmake/PlexaVersion.h.in "${CMAKE_BINARY_DIR}/generated/PlexaVersion.h" @ONLY)
add_library (plexa_version INTERFACE)
target_include_directories (plexa_version INTERFACE "${CMAKE_BINARY_DIR}/generated")

add_library (plexa_engine STATIC ${PLEXA_ENGINE_SOURCES})
# The resampler's kernels give the same bits everywhere only if no multiply and add are fused.
set_source_files_properties (engine/Resampler.cpp PROPERTIES COMPILE_OPTIONS "$<$<CXX_COMPILER_ID:GNU,Clang,AppleClang>:-ffp-contract=off>")
target_include_directories (plexa_engine PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries (plexa_engine PUBLIC plexa_juce_core PRIVATE plexa_warnings)
# xxHash is compiled from its single header (Debian's libxxhash-dev). A cross build sees only its
# own sysroot, so the header is copied into the build tree and found there on every platform.
find_path (PLEXA_XXHASH_INCLUDE xxhash.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
if (NOT PLEXA_XXHASH_INCLUDE)
    message (FATAL_ERROR "xxhash.h not found: run tools/setup.sh (libxxhash-dev)")
endif()
configure_file ("${PLEXA_XXHASH_INCLUDE}/xxhash.h" "${CMAKE_BINARY_DIR}/xxhash/xxhash.h" COPYONLY)
target_include_directories (plexa_engine SYSTEM PRIVATE "${CMAKE_BINARY_DIR}/xxhash")

add_library (plexa_ui STATIC ${PLEXA_UI_SOURCES})
target_include_directories (plexa_ui PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries (plexa_ui PUBLIC plexa_juce_gui plexa_assets PRIVATE plexa_warnings)

add_library (plexa_app STATIC ${PLEXA_APP_SOURCES})
target_include_directories (plexa_app PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries (plexa_app PUBLIC plexa_ui plexa_engine plexa_assets PRIVATE plexa_version plexa_warnings)

juce_add_gui_app (Plexa
    PRODUCT_NAME "Plexa"
    COMPANY_NAME "Orvane"
    VERSION ${PROJECT_VERSION})
target_sources (Plexa PRIVATE app/Main.cpp)
target_link_libraries (Plexa PRIVATE plexa_app plexa_warnings)

add_library (plexa_batch_core STATIC ${PLEXA_BATCH_SOURCES})
target_include_directories (plexa_batch_core PUBLIC "${CMAKE_SOURCE_DIR}/tools")
target_link_libraries (plexa_batch_core PUBLIC plexa_engine PRIVATE plexa_version plexa_warnings)

add_executable (plexa-batch tools/batch/BatchMain.cpp)
target_link_libraries (plexa-batch PRIVATE plexa_batch_core plexa_version plexa_warnings)

# Writes the manual page of plexa-batch with its option list made from the option table, while
# building (cmake/Install.cmake). Not on Windows: there is no manual page there, and a cross build
# cannot run what it builds.
if (NOT WIN32)
    add_executable (plexa_batch_man_page tools/batch/BatchManPage.cpp)
    target_link_libraries (plexa_batch_man_page PRIVATE plexa_batch_core plexa_warnings)
endif()
