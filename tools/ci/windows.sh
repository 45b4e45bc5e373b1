#!/usr/bin/env bash
# The Windows half of CI: cross-builds Plexa.exe, plexa-batch.exe and the tests with MinGW-w64,
# runs every test under wine (printing how many were skipped and why), checks the executables'
# icon, manifest and version resources, checks that plexa-batch on Linux and plexa-batch.exe under
# wine turn one generated folder into the same audio and log, packages the zip, the debug archive
# and the installer, installs and uninstalls the installer under wine, and takes pictures of the
# window under wine and on Linux and compares them (kept in build-win/pictures). Needs the Linux build (tools/test.sh) first for that comparison.
#
#   bash tools/ci/windows.sh            (PLEXA_WINDOWS_BUILD_DIR, default build-win)
# The Windows libraries are cached in ~/.cache/plexa-windows, keyed by their versions.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../windows/env.sh"
linux_build="${PLEXA_BUILD_DIR:-$here/build}"
start=$(date +%s)

bash "$here/tools/test-windows.sh"
plexa_windows_start

# The icon, manifest and version information of both executables, read from their resources.
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
python3 "$here/tools/windows/check-resources.py" "$version" \
  "$(ls "$build"/Plexa_artefacts/*/Plexa.exe | head -1)" "$build/plexa-batch.exe"

# The same generated folder through both builds: same files, same audio, same log lines.
if [ -x "$linux_build/plexa-batch" ] && [ -x "$linux_build/plexa_compare_runs" ]; then
  work="$(mktemp -d)"
  # The same folder name on both sides: the log names files as "/<folder>/<file>".
  a="$work/linux/Session" b="$work/windows/Session"
  mkdir -p "$work/linux" "$work/windows"
  "$linux_build/plexa_compare_runs" make "$a"
  cp -r "$a" "$b"
  for opts in "--bit-depth 24 --normalise -1 --join-lr --prefix --same-folder" "--sample-rate 44100 --bit-depth 16 --strip-silent-side --convert-to-wav"; do
    rm -rf "$a/plx" "$b/plx"
    # shellcheck disable=SC2086
    "$linux_build/plexa-batch" $opts "$a" >"$work/linux.out"
    # shellcheck disable=SC2086
    "$wine" "$build/plexa-batch.exe" $opts "$(winepath -w "$b")" >"$work/windows.out" </dev/null
    echo "Linux and Windows runs with $opts:"
    "$linux_build/plexa_compare_runs" compare "$a" "$b"
    # Byte for byte: WAV and AIFF outputs must be identical; a FLAC output may be encoded
    # differently (README, Windows), so its difference is only reported.
    identical=0 flac_differ=""
    while IFS= read -r f; do
      if cmp -s "$a/plx/$f" "$b/plx/$f"; then
        identical=$((identical + 1))
      elif [ "${f##*.}" = flac ]; then
        flac_differ="$flac_differ $f"
      else
        echo "$f differs byte for byte between Linux and Windows" >&2
        exit 1
      fi
    done < <(cd "$a/plx" && find . -type f ! -name 'plx log *' | sed 's|^\./||' | sort)
    echo "byte for byte: $identical output files identical${flac_differ:+; FLAC encoded differently:$flac_differ}"
  done
  rm -rf "$work"
else
  echo "No Linux build in $linux_build: the cross-platform comparison needs tools/test.sh first" >&2
  exit 1
fi

bash "$here/tools/package-windows.sh" "$build"
bash "$here/tools/windows/installer-check.sh"
# Pictures of the window under wine beside the Linux window's, kept as artefacts.
bash "$here/tools/windows/pictures.sh" "$build/pictures"
echo "Windows CI: $(( $(date +%s) - start )) s"
