#!/usr/bin/env bash
# Installs Plexa-<version>-setup.exe silently under wine with /PATH, checks the installed files,
# Start menu entry and uninstaller registration, runs the installed plexa-batch.exe (by its path,
# through cmd and the PATH, and on a generated folder, whose outputs must equal those of the build
# tree's plexa-batch.exe), uninstalls silently and checks that nothing of it is left: no file or
# folder under Program Files, ProgramData or the user's folders that was not there before, no
# registry key, and the user's PATH as it was. Then once more without /PATH: the PATH stays as it
# was.
#
#   bash tools/windows/installer-check.sh      (after tools/package-windows.sh)
# Needs the Linux build's plexa_compare_runs (PLEXA_BUILD_DIR, default build).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
linux_build="${PLEXA_BUILD_DIR:-$here/build}"
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
setup="$build/Plexa-$version-setup.exe"
[ -f "$setup" ] || { echo "Missing $setup: run tools/package-windows.sh first" >&2; exit 1; }
# The Start menu entry must not reach the real desktop's menus through winemenubuilder.
export WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winemenubuilder.exe=d"
plexa_windows_start

fail() { echo "installer check FAILED: $*" >&2; exit 1; }
work="$(mktemp -d)"
trap 'rm -rf "$work"; plexa_windows_cleanup' EXIT

drive="$WINEPREFIX/drive_c"
home_dir="$drive/Program Files/Plexa"
menu_entry="$drive/ProgramData/Microsoft/Windows/Start Menu/Programs/Plexa.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Plexa'
# Everything under the folders an installer may touch, without the temporary ones.
tree() {
  (cd "$drive" && find "Program Files" ProgramData users 2>/dev/null | grep -viE '/(temp|AppData/Local/Temp)(/|$)' | sort)
}
user_path() { { "$wine" reg query 'HKCU\Environment' /v Path 2>/dev/null || true; } | tr -d '\r' | sed -n 's/^ *Path *REG_[A-Z_]* *//p'; }
has_key() { "$wine" reg query "$1" >/dev/null 2>&1; }
run() { "$wine" "$@" </dev/null 2>/dev/null | tr -d '\r'; }

# The user's PATH holds two other entries during the check, so that the uninstaller is seen to
# take out only its own; the prefix's own value comes back at the end.
path_saved="$(user_path)"
restore_path() {
  if [ -n "$path_saved" ]; then
    "$wine" reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d "$path_saved" /f >/dev/null 2>&1 || true
  else
    "$wine" reg delete 'HKCU\Environment' /v Path /f >/dev/null 2>&1 || true
  fi
}
trap 'restore_path; rm -rf "$work"; plexa_windows_cleanup' EXIT
"$wine" reg add 'HKCU\Environment' /v Path /t REG_EXPAND_SZ /d 'C:\Check\First;C:\Check\Last' /f >/dev/null 2>&1
tree > "$work/before.txt"
path_before="$(user_path)"
has_key "$uninstall_key" && fail "an earlier Plexa installation is registered in this prefix"

start=$(date +%s)
echo "Installing $(basename "$setup") /S /PATH under wine"
"$wine" "$setup" /S /PATH </dev/null >/dev/null 2>&1 || fail "the installer exited with status $?"
for f in Plexa.exe bin/plexa-batch.exe Uninstall.exe README.md; do
  [ -f "$home_dir/$f" ] || fail "the installer did not put $f into Program Files\\Plexa"
done
[ -f "$menu_entry" ] || fail "no Start menu entry"
shown="$("$wine" reg query "$uninstall_key" /v DisplayVersion 2>/dev/null | tr -d '\r' | sed -n 's/^ *DisplayVersion *REG_SZ *//p')"
[ "$shown" = "$version" ] || fail "the uninstaller is registered with version '$shown', expected $version"
echo "  installed: $(cd "$home_dir" && find . -type f | sort | sed 's|^\./||' | tr '\n' ' ')"
echo "  Start menu entry, uninstaller registered as version $shown"

want="plexa-batch $version"
got="$(run "C:\\Program Files\\Plexa\\bin\\plexa-batch.exe" --version)"
[ "$got" = "$want" ] || fail "the installed plexa-batch.exe --version printed '$got'"
echo "  C:\\Program Files\\Plexa\\bin\\plexa-batch.exe --version: $got"
path_after="$(user_path)"
case ";$path_after;" in *";C:\\Program Files\\Plexa\\bin;"*) ;; *) fail "/PATH did not add the bin folder to the user's PATH ('$path_after')" ;; esac
got="$(run cmd /c plexa-batch --version)"
[ "$got" = "$want" ] || fail "plexa-batch --version through cmd and the PATH printed '$got'"
echo "  cmd /c plexa-batch --version (found on the PATH): $got"

# The installed program on a generated folder, against the build tree's program on a copy.
a="$work/installed/Session" b="$work/built/Session"
mkdir -p "$work/installed" "$work/built"
"$linux_build/plexa_compare_runs" make "$a"
cp -r "$a" "$b"
run "C:\\Program Files\\Plexa\\bin\\plexa-batch.exe" --join-lr --bit-depth 24 "$(winepath -w "$a")" >"$work/installed.out" \
  || fail "the installed plexa-batch.exe failed on a generated folder"
run "$build/plexa-batch.exe" --join-lr --bit-depth 24 "$(winepath -w "$b")" >"$work/built.out"
echo "  the installed plexa-batch.exe on a generated folder, against the build tree's:"
"$linux_build/plexa_compare_runs" compare "$b" "$a" | sed 's/^/  /'

# uninstall: silently, then checks that nothing is left.
uninstall() {
  "$wine" "C:\\Program Files\\Plexa\\Uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the uninstaller exited with status $?"
  # The uninstaller runs from a copy of itself in the temporary folder and returns at once.
  for _ in $(seq 1 120); do
    [ -e "$home_dir" ] || break
    sleep 0.5
  done
  [ -e "$home_dir" ] && fail "Program Files\\Plexa is still there 60 s after the uninstaller started: $(find "$home_dir" | head -5 | tr '\n' ' ')"
  sleep 1
  tree > "$work/after.txt"
  diff -u "$work/before.txt" "$work/after.txt" > "$work/tree.diff" || { cat "$work/tree.diff" >&2; fail "files or folders differ from before the installation"; }
  has_key "$uninstall_key" && fail "the uninstaller's registration is left"
  has_key 'HKLM\Software\Orvane\Plexa' && fail "HKLM\\Software\\Orvane\\Plexa is left"
  [ "$(user_path)" = "$path_before" ] || fail "the user's PATH is '$(user_path)', before the installation it was '$path_before'"
  echo "  nothing left: the same files and folders as before, no registry key, the user's PATH as before"
}
echo "Uninstalling silently"
uninstall

echo "Installing without /PATH, and uninstalling"
"$wine" "$setup" /S </dev/null >/dev/null 2>&1 || fail "the installer exited with status $?"
[ -f "$home_dir/bin/plexa-batch.exe" ] || fail "the installer did not install plexa-batch.exe"
[ "$(user_path)" = "$path_before" ] || fail "without /PATH the user's PATH changed to '$(user_path)'"
[ "$(run cmd /c plexa-batch --version || true)" != "$want" ] || fail "without /PATH plexa-batch is found on the PATH"
echo "  the user's PATH is untouched, plexa-batch is not found through it"
uninstall

echo "Installer check: $(( $(date +%s) - start )) s"
