# The JUCE modules are compiled once into one static library that the app, the batch tool,
# the tests and the benchmarks all link, instead of once per executable.
add_library (plexa_juce STATIC)

set (PLEXA_JUCE_MODULES
    juce_core juce_events juce_data_structures juce_graphics
    juce_gui_basics juce_audio_basics juce_audio_formats)

set (plexa_juce_module_defs "")
foreach (module IN LISTS PLEXA_JUCE_MODULES)
    target_link_libraries (plexa_juce PRIVATE juce::${module})
    list (APPEND plexa_juce_module_defs JUCE_MODULE_AVAILABLE_${module}=1)
endforeach()

target_compile_definitions (plexa_juce
    PUBLIC
        ${plexa_juce_module_defs}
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

# Re-export the module include paths as SYSTEM so that JUCE's own headers never trip our -Werror.
target_include_directories (plexa_juce SYSTEM INTERFACE
    $<TARGET_PROPERTY:plexa_juce,INCLUDE_DIRECTORIES>)

# Debian's JUCE adds the image libraries only to targets made by juce_add_gui_app; every
# executable that links this library needs them, as it needs libFLAC.
if (WIN32)
    # Cross-built by tools/setup-windows.sh (zlib from MinGW's sysroot), linked statically.
    pkg_check_modules (PLEXA_WIN_IMG REQUIRED IMPORTED_TARGET libpng libjpeg zlib)
    target_link_libraries (plexa_juce
        PUBLIC
            PkgConfig::PLEXA_WIN_IMG
            PkgConfig::FLAC)
else()
    target_link_libraries (plexa_juce
        PUBLIC
            juce::pkgconfig_JUCE_IMG_LINUX_DEPS
            PkgConfig::FLAC)
endif()

set_target_properties (plexa_juce PROPERTIES POSITION_INDEPENDENT_CODE ON)
