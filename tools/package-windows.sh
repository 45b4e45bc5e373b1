#!/usr/bin/env bash
# Packs the Windows build for release, into the build folder:
#   Plexa-<version>-windows-x64.zip        the two executables, stripped (static, no DLLs beside
#                                          them), the README and the licence texts of the
#                                          libraries linked into them;
#   Plexa-<version>-windows-x64-debug.zip  their debug information (Plexa.exe.debug and
#                                          plexa-batch.exe.debug), which each stripped executable
#                                          names in its .gnu_debuglink section, for a debugger;
#   Plexa-<version>-setup.exe              the installer (packaging/windows/Plexa.nsi, NSIS).
# Prints each one's path, size and SHA-256. The zip must stay under 12 MB.
#
#   bash tools/package-windows.sh [build folder, default build-win]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-${PLEXA_WINDOWS_BUILD_DIR:-$here/build-win}}"
version="$(sed -n 's/^project (Plexa VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")"
name="Plexa-$version-windows-x64"

app="$(ls "$build"/Plexa_artefacts/*/Plexa.exe | head -1)"
batch="$build/plexa-batch.exe"
for f in "$app" "$batch"; do
  [ -f "$f" ] || { echo "Missing $f: build the Windows executables first" >&2; exit 1; }
  # Only system DLLs may be imported: anything else would have to travel beside the program.
  if x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p' \
       | grep -viE '^(kernel32|user32|gdi32|advapi32|shell32|shlwapi|ole32|oleaut32|comdlg32|imm32|version|wininet|winmm|ws2_32|wsock32|msvcrt|dxgi|d2d1|dwrite|d3d11|comctl32|uxtheme|dwmapi|setupapi|crypt32|rpcrt4|bcrypt)\.dll$'; then
    echo "$f needs a DLL that Windows does not ship" >&2
    exit 1
  fi
done

stage="$build/package/$name"
debug="$build/package/$name-debug"
rm -rf "$build/package"
mkdir -p "$stage/licences" "$debug"
# The debug information goes to its own file; the copy in the package keeps only a link to it.
for f in "$app" "$batch"; do
  exe="$(basename "$f")"
  x86_64-w64-mingw32-objcopy --only-keep-debug "$f" "$debug/$exe.debug"
  x86_64-w64-mingw32-strip --strip-all -o "$stage/$exe" "$f"
  (cd "$debug" && x86_64-w64-mingw32-objcopy --add-gnu-debuglink="$exe.debug" "$stage/$exe")
  sections="$(x86_64-w64-mingw32-objdump -h "$stage/$exe")"
  if grep -q '\.debug_' <<<"$sections" || ! grep -q '\.gnu_debuglink' <<<"$sections"; then
    echo "$stage/$exe still has debug sections or lacks its debug link" >&2
    exit 1
  fi
done
# Stripping keeps the resources: icon, manifest and version, checked again on the packaged copies.
python3 "$here/tools/windows/check-resources.py" "$version" "$stage/Plexa.exe" "$stage/plexa-batch.exe" >/dev/null
cp "$here/README.md" "$stage/"
cp "$build"/deps/licences/* "$stage/licences/"
[ -f /usr/share/doc/juce-modules-source/copyright ] && cp /usr/share/doc/juce-modules-source/copyright "$stage/licences/JUCE.txt"
for d in gcc-mingw-w64-base mingw-w64-common; do
  [ -f "/usr/share/doc/$d/copyright" ] && cp "/usr/share/doc/$d/copyright" "$stage/licences/$d.txt"
done

report() { echo "$1: $2 ($(stat -c %s "$2") bytes, SHA-256 $(sha256sum "$2" | cut -d' ' -f1))"; }

zip="$build/$name.zip"
debug_zip="$build/$name-debug.zip"
rm -f "$zip" "$debug_zip"
(cd "$build/package" && TZ=UTC zip -X -q -r "$zip" "$name" && TZ=UTC zip -X -q -r "$debug_zip" "$name-debug")
limit=$((12 * 1024 * 1024))
if [ "$(stat -c %s "$zip")" -ge "$limit" ]; then
  echo "$zip is $(stat -c %s "$zip") bytes: more than 12 MB" >&2
  exit 1
fi
report "Windows package" "$zip"
report "Debug information" "$debug_zip"

# The installer takes the same stripped files, and the icon from the build.
setup="$build/Plexa-$version-setup.exe"
rm -f "$setup"
cp -r "$stage/." "$build/package/installer"
cp "$build/artwork/plexa.ico" "$build/package/installer/"
makensis -V2 -DVERSION="$version" -DSTAGE="$build/package/installer" -DOUTFILE="$setup" \
  "$here/packaging/windows/Plexa.nsi" >"$build/package/makensis.log" || { cat "$build/package/makensis.log" >&2; exit 1; }
report "Installer" "$setup"
