# The Windows resources of both executables: the icon drawn by the artwork generator, an
# application manifest (per-monitor DPI awareness, common controls 6, UTF-8 code page) and the
# version information, all from project(). JUCE's own resource file for Plexa (version only, no
# icon or manifest) is taken out so that each program carries one set, made the same way.
set (PLEXA_RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set (PLEXA_RC_VERSION_DOTS "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set (PLEXA_RC_ICON "${PLEXA_ART_DIR}/plexa.ico")
set (PLEXA_RC_DIR "${CMAKE_BINARY_DIR}/windows")

get_target_property (plexaAppSources Plexa SOURCES)
list (FILTER plexaAppSources EXCLUDE REGEX "JuceLibraryCode/resources\\.rc$")
set_property (TARGET Plexa PROPERTY SOURCES ${plexaAppSources})

foreach (program Plexa plexa-batch)
    set (PLEXA_RC_NAME "${program}")
    set (PLEXA_RC_FILE "${program}.exe")
    if (program STREQUAL "Plexa")
        set (PLEXA_RC_DESCRIPTION "Plexa")
    else()
        set (PLEXA_RC_DESCRIPTION "Plexa batch tool")
    endif()
    set (PLEXA_RC_MANIFEST "${PLEXA_RC_DIR}/${program}.manifest")
    configure_file (packaging/windows/Plexa.manifest.in "${PLEXA_RC_MANIFEST}" @ONLY)
    configure_file (packaging/windows/resources.rc.in "${PLEXA_RC_DIR}/${program}.rc" @ONLY)
    target_sources (${program} PRIVATE "${PLEXA_RC_DIR}/${program}.rc")
    set_source_files_properties ("${PLEXA_RC_DIR}/${program}.rc" PROPERTIES
        OBJECT_DEPENDS "${PLEXA_RC_ICON};${PLEXA_RC_MANIFEST}")
endforeach()
# The icon is drawn with the other artwork, which the batch tool does not otherwise need.
add_dependencies (plexa-batch plexa_icons)
