# Cross-builds Plexa for 64-bit Windows with Debian's MinGW-w64 (the posix threads variant, which
# std::thread needs). PLEXA_WINDOWS_PREFIX is the folder that tools/setup-windows.sh fills with the
# cross-built libFLAC, libpng, libjpeg and googletest.
set (CMAKE_SYSTEM_NAME Windows)
set (CMAKE_SYSTEM_PROCESSOR x86_64)

set (PLEXA_MINGW_TRIPLE x86_64-w64-mingw32)
set (CMAKE_C_COMPILER   /usr/bin/${PLEXA_MINGW_TRIPLE}-gcc-posix)
set (CMAKE_CXX_COMPILER /usr/bin/${PLEXA_MINGW_TRIPLE}-g++-posix)
set (CMAKE_RC_COMPILER  /usr/bin/${PLEXA_MINGW_TRIPLE}-windres)
set (CMAKE_AR           /usr/bin/${PLEXA_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set (CMAKE_RANLIB       /usr/bin/${PLEXA_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if (NOT PLEXA_WINDOWS_PREFIX)
    set (PLEXA_WINDOWS_PREFIX "$ENV{PLEXA_WINDOWS_PREFIX}")
endif()
# try_compile projects see only the variables named here.
list (APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PLEXA_WINDOWS_PREFIX)

set (CMAKE_FIND_ROOT_PATH /usr/${PLEXA_MINGW_TRIPLE} ${PLEXA_WINDOWS_PREFIX})
set (CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set (CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set (CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# BOTH, so that Debian's JUCE package (a host-side CMake config with juceaide) is still found.
set (CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

if (NOT JUCE_DIR)
    set (JUCE_DIR /usr/lib/x86_64-linux-gnu/cmake/JUCE-7.0.5 CACHE PATH "")
endif()

# pkg-config answers for the target only: the prefix's and the sysroot's .pc files.
set (ENV{PKG_CONFIG_LIBDIR} "${PLEXA_WINDOWS_PREFIX}/lib/pkgconfig:/usr/${PLEXA_MINGW_TRIPLE}/lib/pkgconfig")
set (ENV{PKG_CONFIG_PATH} "")
set (ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Every executable stands alone: no MinGW runtime DLL beside it.
set (CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Built programs (the artwork generator, the tests, CTest's test discovery) run under wine, through
# a script that starts a program again only when wine failed to start it at all.
set (CMAKE_CROSSCOMPILING_EMULATOR bash "${CMAKE_CURRENT_LIST_DIR}/../tools/windows/wine-run.sh")
