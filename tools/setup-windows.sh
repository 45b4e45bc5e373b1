#!/usr/bin/env bash
# Installs what a Debian machine lacks to cross-build Plexa for Windows and run it under wine, then
# cross-builds the libraries Debian ships only for Linux (libFLAC, libpng, libjpeg, from Debian's
# own sources) and googletest into <build folder>/deps. The libraries are built once per version
# and kept in ~/.cache/plexa-windows (PLEXA_WINDOWS_CACHE); later runs copy them. Safe to run again.
#
#   bash tools/setup-windows.sh [build folder, default build-win]
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${PLEXA_WINDOWS_BUILD_DIR:-$here/build-win}}"
case "$build" in /*) ;; *) build="$PWD/$build" ;; esac
source "$here/tools/common.sh"

# The Linux build's packages (JUCE, fonts) are needed too.
bash "$here/tools/setup.sh"

plexa_install_missing mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev \
  wine wine64 dpkg-dev googletest zip xvfb xdotool x11-apps python3 nsis

# Source packages, each with the revisions tried in order (a mirror may lack one revision's .dsc).
flac_versions=(1.4.2+ds-2)
jpeg_versions=(1:2.1.5-2)
png_versions=(1.6.39-2+deb12u5 1.6.39-2+deb12u6 1.6.39-2+deb12u4 1.6.39-2)
gtest_version="$(dpkg-query -W -f='${Version}' googletest)"
gcc_version="$(/usr/bin/x86_64-w64-mingw32-g++-posix -dumpfullversion)"
# Raise when the recipe below changes, so that caches built by the old one are not used.
recipe=1
upstream() { local v="${1#*:}"; v="${v%%-*}"; echo "${v%%+*}"; }
key="r${recipe}-flac$(upstream "${flac_versions[0]}")-jpeg$(upstream "${jpeg_versions[0]}")"
key="$key-png$(upstream "${png_versions[0]}")-gtest$(upstream "$gtest_version")-gcc${gcc_version%%-*}"

cache="${PLEXA_WINDOWS_CACHE:-$HOME/.cache/plexa-windows}/$key"
prefix="$build/deps"

if [ -f "$prefix/.plexa-deps" ] && [ "$(cat "$prefix/.plexa-deps")" = "$key" ]; then
  echo "Windows libraries ready in $prefix ($key)."
  exit 0
fi

if [ ! -f "$cache/prefix/.plexa-deps" ]; then
  echo "Cross-building the Windows libraries ($key) into $cache"
  rm -rf "$cache"
  work="$cache/work"
  mkdir -p "$work/apt/lists/partial" "$work/apt/parts" "$work/src"
  stage="$cache/prefix.partial"

  # A private deb-src list with the same mirrors and suites as the machine's own, so that
  # /etc/apt is never touched.
  {
    shopt -s nullglob
    for f in /etc/apt/sources.list.d/*.sources; do
      sed -e 's/^Types:.*/Types: deb-src/' "$f"
      echo
    done
  } > "$work/apt/sources.list.d.sources"
  if [ ! -s "$work/apt/sources.list.d.sources" ] && [ -f /etc/apt/sources.list ]; then
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$work/apt/sources.list"
  fi
  aptopts=(-o "Dir::Etc::SourceParts=$work/apt/parts" -o "Dir::State::Lists=$work/apt/lists"
           -o "Dir::Cache=$work/apt/cache" -o "APT::Sandbox::User=root")
  if [ -s "$work/apt/sources.list.d.sources" ]; then
    cp "$work/apt/sources.list.d.sources" "$work/apt/parts/deb-src.sources"
    aptopts+=(-o "Dir::Etc::SourceList=/dev/null")
  else
    aptopts+=(-o "Dir::Etc::SourceList=$work/apt/sources.list")
  fi
  mkdir -p "$work/apt/cache/archives/partial"
  apt-get "${aptopts[@]}" update -qq

  fetch() {  # fetch <source package> <revision>...: unpacks the first revision the mirror has
    local name="$1"; shift
    for v in "$@"; do
      if (cd "$work/src" && apt-get "${aptopts[@]}" source -qq --only-source "$name=$v" >/dev/null 2>&1); then
        return 0
      fi
    done
    echo "No source of $name ($*) on the mirror" >&2
    return 1
  }
  fetch flac "${flac_versions[@]}"
  fetch libjpeg-turbo "${jpeg_versions[@]}"
  fetch libpng1.6 "${png_versions[@]}"

  toolchain="$here/cmake/MinGW-w64.cmake"
  jobs="$(nproc)"
  common=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DPLEXA_WINDOWS_PREFIX="$stage"
          -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=OFF)
  build_one() {  # build_one <source folder> <build folder> <cmake options>...
    local src="$1" bin="$2"; shift 2
    { cmake -S "$src" -B "$bin" "${common[@]}" "$@" \
        && cmake --build "$bin" --parallel "$jobs" \
        && cmake --install "$bin"; } >"$bin.log" 2>&1 \
      || { tail -40 "$bin.log"; return 1; }
  }

  sysroot=/usr/x86_64-w64-mingw32
  # libFLAC: the C library only. The hardening options pull in symbols MinGW's static runtime lacks.
  build_one "$(ls -d "$work"/src/flac-*/)" "$work/flac" \
    -DBUILD_CXXLIBS=OFF -DBUILD_PROGRAMS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF \
    -DBUILD_DOCS=OFF -DINSTALL_MANPAGES=OFF -DWITH_OGG=OFF \
    -DWITH_STACK_PROTECTOR=OFF -DWITH_FORTIFY_SOURCE=OFF
  # A static libFLAC must not be declared dllimport by its header.
  sed -i 's/^Cflags: \(.*\)$/Cflags: \1 -DFLAC__NO_DLL/' "$stage/lib/pkgconfig/flac.pc"

  build_one "$(ls -d "$work"/src/libpng1.6-*/)" "$work/png" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DZLIB_LIBRARY="$sysroot/lib/libz.a" -DZLIB_INCLUDE_DIR="$sysroot/include"

  jpegsrc="$(ls -d "$work"/src/libjpeg-turbo-*/)"
  build_one "$jpegsrc" "$work/jpeg" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF
  # JUCE's JPEG code uses the library's internal header, and includes jconfig.h inside its own
  # namespace after <windows.h>, where the type 'boolean' must be declared again.
  cp "$jpegsrc/jpegint.h" "$stage/include/"
  sed -i 's|^#ifndef __RPCNDR_H__.*|#if 1 /* always: JUCE reads this file again inside its namespace */|' \
    "$stage/include/jconfig.h"

  build_one /usr/src/googletest "$work/gtest" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON

  # The licence texts travel with the Windows package.
  mkdir -p "$stage/licences"
  cp "$(ls -d "$work"/src/flac-*/)/COPYING.Xiph" "$stage/licences/libFLAC.txt"
  cp "$(ls -d "$work"/src/libpng1.6-*/)/LICENSE" "$stage/licences/libpng.txt"
  cp "$jpegsrc/LICENSE.md" "$stage/licences/libjpeg-turbo.md"
  cp "$jpegsrc/README.ijg" "$stage/licences/libjpeg-turbo-README.ijg"
  [ -f /usr/share/doc/libz-mingw-w64-dev/copyright ] && cp /usr/share/doc/libz-mingw-w64-dev/copyright "$stage/licences/zlib.txt"

  echo "$key" > "$stage/.plexa-deps"
  echo "$stage" > "$stage/.plexa-built-in"
  rm -rf "$cache/prefix"
  [ -n "${PLEXA_WINDOWS_KEEP_WORK:-}" ] || rm -rf "$work"
  mv "$stage" "$cache/prefix"
fi

rm -rf "$prefix"
mkdir -p "$build"
cp -a "$cache/prefix" "$prefix"
# pkg-config and CMake files name the folder they were installed into; point them at the copy.
built_in="$(cat "$prefix/.plexa-built-in")"
grep -rlIF --exclude=.plexa-built-in "$built_in" "$prefix" | while read -r f; do
  sed -i "s|$built_in|$prefix|g" "$f"
done
echo "Windows libraries ready in $prefix ($key)."
