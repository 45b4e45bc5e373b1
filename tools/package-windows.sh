#!/usr/bin/env bash
# Packs the Windows build into Plexa-<version>-windows-x64.zip: the two executables (static, no
# DLLs beside them), the README and the licence texts of the libraries linked into them. Prints
# the zip's path and SHA-256.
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
rm -rf "$build/package"
mkdir -p "$stage/licences"
cp "$app" "$batch" "$stage/"
cp "$here/README.md" "$stage/"
cp "$build"/deps/licences/* "$stage/licences/"
[ -f /usr/share/doc/juce-modules-source/copyright ] && cp /usr/share/doc/juce-modules-source/copyright "$stage/licences/JUCE.txt"
for d in gcc-mingw-w64-base mingw-w64-common; do
  [ -f "/usr/share/doc/$d/copyright" ] && cp "/usr/share/doc/$d/copyright" "$stage/licences/$d.txt"
done

zip="$build/$name.zip"
rm -f "$zip"
(cd "$build/package" && TZ=UTC zip -X -q -r "$zip" "$name")
echo "Windows package: $zip"
sha256sum "$zip" | awk '{print "SHA-256: " $1}'
