# The Debian packages, made by CPack from the install rules: `cpack -G DEB` in the build folder
# (or `cmake --build build --target package`) writes two packages:
#   plexa-batch_<version>_<arch>.deb  the terminal program alone, with only the libraries it links
#                                     (no X11, fonts or desktop files), for servers and containers;
#   plexa_<version>_<arch>.deb        the window, its desktop entry and icons; it depends on
#                                     plexa-batch of the same version, so installing it gives both.
set (CPACK_GENERATOR "DEB")
set (CPACK_PACKAGE_NAME "plexa")
set (CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set (CPACK_PACKAGE_VENDOR "Orvane")
set (CPACK_PACKAGE_CONTACT "${PLEXA_PACKAGE_CONTACT}")
set (CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set (CPACK_STRIP_FILES ON)

set (CPACK_DEB_COMPONENT_INSTALL ON)
set (CPACK_COMPONENTS_ALL batch window)
set (CPACK_DEBIAN_BATCH_PACKAGE_NAME "plexa-batch")
set (CPACK_DEBIAN_WINDOW_PACKAGE_NAME "plexa")

set (plexaDescription "Plexa prepares folders of audio files for a session: it finds the WAV,
AIFF and FLAC files, runs a read-only preflight that opens and analyses
every one and prints exactly what it will do, then writes verified results
into a new folder inside the target.
.
Stereo files that are really mono become mono, left/right mono pairs can be
joined, files can be resampled, converted in bit depth or to WAV, and
peak-normalised; duplicates, empty and clipped files are found; untouched
files are copied byte for byte. No existing file is ever changed or
overwritten.")
# The first line of each is the package's synopsis.
set (CPACK_DEBIAN_BATCH_DESCRIPTION "batch tool for folders of WAV, AIFF and FLAC files (terminal)
${plexaDescription}
.
This package holds plexa-batch, the same work from a terminal, for scripts
and machines without a display; it needs no graphical libraries.")
set (CPACK_DEBIAN_WINDOW_DESCRIPTION "batch tool for folders of WAV, AIFF and FLAC files (window)
${plexaDescription}
.
This package holds the window (Plexa): drop a folder on it, check the
preflight, press START. plexa-batch comes with it.")

set (CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set (CPACK_DEBIAN_PACKAGE_SECTION "sound")
set (CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set (CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries the programs link are found by dpkg-shlibdeps, for each package. The X11 libraries
# are not linked: the framework opens them with dlopen when the window starts, so they are named
# here. The folder chooser runs zenity or kdialog when one is installed and the framework's own
# chooser otherwise, so they are only suggested (zenity's recommendations alone pull in a desktop).
set (CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set (CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS
    "plexa-batch (= ${PROJECT_VERSION}), libx11-6, libxext6, libxcursor1, libxinerama1, libxrandr2, libxrender1")
set (CPACK_DEBIAN_WINDOW_PACKAGE_SUGGESTS "zenity | kdialog")
# Earlier versions had plexa-batch inside the plexa package.
set (CPACK_DEBIAN_BATCH_PACKAGE_REPLACES "plexa (<< ${PROJECT_VERSION})")
set (CPACK_DEBIAN_BATCH_PACKAGE_BREAKS "plexa (<< ${PROJECT_VERSION})")

include (CPack)
