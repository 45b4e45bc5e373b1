# The JUCE modules are compiled once, into two static libraries that every program links instead
# of compiling them again:
#   plexa_juce_core  core, events, data structures, audio basics, audio formats: all the engine,
#                    the batch tool, the engine tests and the fuzz targets need;
#   plexa_juce_gui   graphics and GUI basics, on top of plexa_juce_core: the window's code only.
# The engine's include path holds only the non-GUI modules (a folder of links to them in the build
# tree), so a GUI header included by engine code is a compile error, not a silent dependency.
set (PLEXA_JUCE_CORE_MODULES juce_core juce_events juce_data_structures juce_audio_basics juce_audio_formats)
set (PLEXA_JUCE_GUI_MODULES juce_graphics juce_gui_basics)
set (PLEXA_JUCE_MODULES ${PLEXA_JUCE_CORE_MODULES} ${PLEXA_JUCE_GUI_MODULES})

get_target_property (PLEXA_JUCE_MODULES_DIR juce::juce_core INTERFACE_JUCE_MODULE_PATH)

# One set of definitions for both libraries and everything built on them, so that every translation
# unit sees the same configuration. Every module is declared available in both halves: the non-GUI
# modules test only juce_gui_basics on macOS and iOS, which Plexa does not build for, and their
# object code stays what it was when all seven modules were one library.
add_library (plexa_juce_config INTERFACE)
foreach (module IN LISTS PLEXA_JUCE_MODULES)
    target_compile_definitions (plexa_juce_config INTERFACE JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()
target_compile_definitions (plexa_juce_config
    INTERFACE
        JUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1
        JUCE_STANDALONE_APPLICATION=1
        JUCE_DISPLAY_SPLASH_SCREEN=0
        JUCE_USE_DARK_SPLASH_SCREEN=1
        JUCE_WEB_BROWSER=0
        JUCE_USE_CURL=0
        JUCE_USE_FLAC=1
        # Debian's modules carry no bundled FLAC; the system libFLAC is linked instead.
        JUCE_INCLUDE_FLAC_CODE=0
        JUCE_USE_OGGVORBIS=0
        JUCE_USE_MP3AUDIOFORMAT=0
        JUCE_USE_LAME_AUDIO_FORMAT=0
        JUCE_USE_WINDOWS_MEDIA_FORMAT=0
        JUCE_STRICT_REFCOUNTEDPOINTER=1
        # Lets window tests pump the real message loop (MessageManager::runDispatchLoopUntil);
        # the program itself opens no modal loop.
        JUCE_MODAL_LOOPS_PERMITTED=1)

# The non-GUI half: JUCE's own module targets bring the sources, flags and system libraries of
# exactly these five (audio formats needs audio basics and core; data structures needs events).
add_library (plexa_juce_core STATIC)
target_link_libraries (plexa_juce_core
    PUBLIC plexa_juce_config PkgConfig::FLAC
    PRIVATE juce::juce_audio_formats juce::juce_data_structures)

set (PLEXA_JUCE_CORE_INCLUDE_DIR "${CMAKE_BINARY_DIR}/juce-core-modules")
file (REMOVE_RECURSE "${PLEXA_JUCE_CORE_INCLUDE_DIR}")
file (MAKE_DIRECTORY "${PLEXA_JUCE_CORE_INCLUDE_DIR}")
foreach (module IN LISTS PLEXA_JUCE_CORE_MODULES)
    file (CREATE_LINK "${PLEXA_JUCE_MODULES_DIR}/${module}" "${PLEXA_JUCE_CORE_INCLUDE_DIR}/${module}" SYMBOLIC)
endforeach()
# SYSTEM, so that JUCE's own headers never trip our -Werror.
target_include_directories (plexa_juce_core SYSTEM INTERFACE "${PLEXA_JUCE_CORE_INCLUDE_DIR}")

# The GUI half compiles only its two modules' sources (linking JUCE's targets would compile the
# five below again) with the usage requirements of all seven, and JUCE's system libraries of the two.
add_library (plexa_juce_gui STATIC)
foreach (module IN LISTS PLEXA_JUCE_GUI_MODULES)
    get_target_property (moduleSources juce::${module} INTERFACE_JUCE_MODULE_SOURCES)
    target_sources (plexa_juce_gui PRIVATE ${moduleSources})
endforeach()
foreach (module IN LISTS PLEXA_JUCE_MODULES)
    foreach (requirement COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES INCLUDE_DIRECTORIES)
        get_target_property (values juce::${module} INTERFACE_${requirement})
        if (values)
            set_property (TARGET plexa_juce_gui APPEND PROPERTY ${requirement} ${values})
        endif()
    endforeach()
endforeach()
foreach (module IN LISTS PLEXA_JUCE_GUI_MODULES)
    get_target_property (moduleLibraries juce::${module} INTERFACE_LINK_LIBRARIES)
    foreach (library IN LISTS moduleLibraries)
        string (REGEX REPLACE "^juce::" "" libraryModule "${library}")
        if (NOT libraryModule IN_LIST PLEXA_JUCE_MODULES)
            target_link_libraries (plexa_juce_gui PRIVATE ${library})
        endif()
    endforeach()
endforeach()
target_link_libraries (plexa_juce_gui PUBLIC plexa_juce_core)
target_include_directories (plexa_juce_gui SYSTEM INTERFACE "${PLEXA_JUCE_MODULES_DIR}")

# Debian's JUCE adds the image libraries only to targets made by juce_add_gui_app; every program
# that draws needs them.
if (WIN32)
    # Cross-built by tools/setup-windows.sh, linked statically. zlib (MinGW's sysroot) is named,
    # not found, so that the linker takes its static archive as for juce_core: the path pkg-config
    # would give is the DLL's import library, and the two would clash.
    pkg_check_modules (PLEXA_WIN_IMG REQUIRED IMPORTED_TARGET libpng libjpeg)
    target_link_libraries (plexa_juce_gui PUBLIC PkgConfig::PLEXA_WIN_IMG z)
else()
    target_link_libraries (plexa_juce_gui PUBLIC juce::pkgconfig_JUCE_IMG_LINUX_DEPS)
endif()

set_target_properties (plexa_juce_core plexa_juce_gui PROPERTIES POSITION_INDEPENDENT_CODE ON)
