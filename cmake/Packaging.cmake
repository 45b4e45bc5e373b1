# The Debian package, made by CPack from the install rules: `cpack -G DEB` in the build folder
# (or `cmake --build build --target package`) writes plexa_<version>_<arch>.deb.
set (CPACK_GENERATOR "DEB")
set (CPACK_PACKAGE_NAME "plexa")
set (CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set (CPACK_PACKAGE_VENDOR "Orvane")
set (CPACK_PACKAGE_CONTACT "${PLEXA_PACKAGE_CONTACT}")
set (CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set (CPACK_STRIP_FILES ON)
set (CPACK_PACKAGE_DESCRIPTION_SUMMARY "batch tool for folders of WAV, AIFF and FLAC files")
# The summary above is the synopsis line; this is the extended description below it.
set (CPACK_PACKAGE_DESCRIPTION "Plexa prepares folders of audio files for a session. Drop a folder on its
window: it finds the WAV, AIFF and FLAC files, runs a read-only preflight that
opens and analyses every one and prints exactly what it will do, and on START
writes verified results into a new folder inside the target.
.
Stereo files that are really mono become mono, left/right mono pairs can be
joined, files can be resampled, converted in bit depth or to WAV, and
peak-normalised; duplicates, empty and clipped files are found; untouched
files are copied byte for byte. No existing file is ever changed or
overwritten.
.
The package holds the window (Plexa) and the same work from a terminal
(plexa-batch), for scripts and machines without a display.")

set (CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set (CPACK_DEBIAN_PACKAGE_SECTION "sound")
set (CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set (CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The libraries the programs link are found by dpkg-shlibdeps. The X11 libraries are not linked:
# the framework opens them with dlopen when the window starts, so they are named here; the
# folder chooser runs zenity or kdialog.
set (CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set (CPACK_DEBIAN_PACKAGE_DEPENDS "libx11-6, libxext6, libxcursor1, libxinerama1, libxrandr2, libxrender1")
set (CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity | kdialog")

include (CPack)
