#!/usr/bin/env bash
# Builds the two Debian packages from the build folder (plexa-batch, and plexa with the window),
# checks them with lintian, installs plexa-batch alone on this machine from a state with neither
# installed and checks that it brings no graphical library and runs without a display, then
# installs plexa, checks the installed programs and files from their installed paths only, and
# removes both again; the removal also runs when a check fails or the script is interrupted, so a
# later run on the same machine starts from the same state. Needs root (or sudo) for apt-get and
# dpkg.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${PLEXA_BUILD_DIR:-$here/build}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
# apt-get and dpkg wait for a lock held by another install instead of failing at once.
apt_get() { DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=300 -o Dpkg::Use-Pty=0 "$@"; }

step() { printf '\n== %s\n' "$*"; }
fail() { printf 'package check FAILED: %s\n' "$*" >&2; exit 1; }

# --- Tools, installed only when missing ------------------------------------------------------
tools=(dpkg-dev file lintian man-db desktop-file-utils xvfb xdotool)
missing=()
for p in "${tools[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  step "Installing: ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

# --- Build and package -----------------------------------------------------------------------
step "Building the package"
if [ -f "$build/CMakeCache.txt" ]; then
  cmake --build "$build" --parallel "$(nproc)"
else
  bash "$here/tools/build.sh"
fi
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
arch="$(dpkg --print-architecture)"
deb="$build/package/plexa_${version}_${arch}.deb"
batch_deb="$build/package/plexa-batch_${version}_${arch}.deb"
rm -f "$deb" "$batch_deb"
(cd "$build" && cpack -G DEB -B "$build/package" >/dev/null)
for d in "$batch_deb" "$deb"; do
  [ -f "$d" ] || fail "cpack did not write $d"
  dpkg-deb --info "$d" | sed -n '/Package:/,$p'
done

step "lintian"
# Every tag is shown; only errors fail the check.
lintian_status=0
lintian --display-info --fail-on error "$batch_deb" "$deb" > "$build/package/lintian.txt" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$build/package/lintian.txt" || echo "(no tags)"
[ "$lintian_status" -eq 0 ] || fail "lintian reports errors (exit status $lintian_status)"

# --- Install ---------------------------------------------------------------------------------
work="$(mktemp -d)"
xvfb_pid=""
app_pid=""
installed_here=0

is_installed() { dpkg-query -W -f='${Status}' "${1:-plexa}" 2>/dev/null | grep -q "install ok installed"; }
purge_both() { apt_get purge -y -qq plexa plexa-batch >/dev/null 2>&1 || $SUDO dpkg --purge plexa plexa-batch >/dev/null 2>&1 || true; }

cleanup() {
  local status=$?
  if [ -n "$app_pid" ]; then kill "$app_pid" 2>/dev/null || true; fi
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
  if [ "$installed_here" -eq 1 ] && { is_installed plexa || is_installed plexa-batch; }; then
    echo "Removing the packages after a failed check"
    purge_both
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if is_installed plexa || is_installed plexa-batch; then
  step "Removing plexa packages left by an earlier run"
  purge_both
fi

# Minimal images tell dpkg to leave out manual pages (path-exclude in /etc/dpkg/dpkg.cfg.d).
# The last path-exclude or path-include pattern that matches a path decides, as in dpkg.
dpkg_keeps() {
  local path="$1" keep=1 line pattern
  while IFS= read -r line; do
    case "$line" in
      path-exclude*) pattern="${line#path-exclude}"; pattern="${pattern#[= ]}"
                     # shellcheck disable=SC2053
                     [[ "$path" == $pattern ]] && keep=0 ;;
      path-include*) pattern="${line#path-include}"; pattern="${pattern#[= ]}"
                     # shellcheck disable=SC2053
                     [[ "$path" == $pattern ]] && keep=1 ;;
    esac
  done < <(cat /etc/dpkg/dpkg.cfg /etc/dpkg/dpkg.cfg.d/* 2>/dev/null | sed 's/^[[:space:]]*//')
  [ "$keep" -eq 1 ]
}
dpkg_options=()
for page in /usr/share/man/man1/plexa-batch.1.gz /usr/share/man/man1/Plexa.1.gz; do
  if ! dpkg_keeps "$page"; then
    echo "Note: this machine's dpkg configuration excludes $page; it is included for this install."
    dpkg_options+=(-o "DPkg::Options::=--path-include=$page")
  fi
done

install_debs() {
  if ! apt_get install -y -qq --no-install-recommends "${dpkg_options[@]}" "$@"; then
    # Dependencies may need fresh package lists on a machine that never fetched them.
    apt_get update -qq
    apt_get install -y -qq --no-install-recommends "${dpkg_options[@]}" "$@"
  fi
}
installed_path() {
  grep -x "$1" "$work/installed.txt" >/dev/null || fail "the packages do not install $1"
  [ -e "$1" ] || fail "$1 is listed by dpkg but missing"
  printf '%s\n' "$1"
}

# --- plexa-batch alone -----------------------------------------------------------------------
step "Installing $(basename "$batch_deb") alone (neither package installed before)"
installed_here=1
install_debs "$batch_deb"
is_installed plexa-batch || fail "plexa-batch is not installed after apt-get install"
is_installed plexa && fail "installing plexa-batch installed plexa too"
dpkg -L plexa-batch | sort > "$work/installed.txt"
batch="$(installed_path /usr/bin/plexa-batch)"
installed_path /usr/share/doc/plexa-batch/copyright >/dev/null
installed_path /usr/share/man/man1/plexa-batch.1.gz >/dev/null
if grep -E '^/usr/share/(applications|icons|fonts)/|^/usr/bin/Plexa$' "$work/installed.txt"; then
  fail "plexa-batch installs window files"
fi
# What the package needs, to the end of the chain, and what the program loads: no X11, no font.
graphical='^(libx11|libxext|libxcursor|libxinerama|libxrandr|libxrender|libxcb|libfreetype|libfontconfig|fontconfig|fonts-|libpng|libjpeg|x11-|xorg|libgtk|zenity|kdialog)'
apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances plexa-batch 2>/dev/null \
  | sed -n 's/^\([a-z0-9][^ <>]*\)$/\1/p' | sort -u > "$work/closure.txt"
if grep -E "$graphical" "$work/closure.txt"; then fail "plexa-batch depends, through the packages above, on graphical libraries"; fi
if ldd "$batch" | grep -iE 'libX|freetype|fontconfig|png|jpeg'; then fail "plexa-batch loads a graphical library"; fi
echo "Depends: $(dpkg-query -W -f='${Depends}' plexa-batch)"
echo "$(wc -l < "$work/closure.txt") packages in its dependency closure, none of them graphical; ldd: $(ldd "$batch" | awk '{print $1}' | tr '\n' ' ')"

# --- Checks ----------------------------------------------------------------------------------
step "plexa-batch --version, without a display"
got="$(env -u DISPLAY -u WAYLAND_DISPLAY "$batch" --version)"
[ "$got" = "plexa-batch $version" ] || fail "--version printed '$got', expected 'plexa-batch $version'"
echo "$got"

step "plexa-batch on a generated folder, against the build tree's plexa-batch"
# A 16-bit 48 kHz WAV of half a second: FILE CHANNELS KIND.
cat > "$work/wav.pl" <<'PERL'
use strict; use warnings;
my ($file, $ch, $kind) = @ARGV;
my ($rate, $frames) = (48000, 24000);
my $pi = 4 * atan2(1, 1);
my $data = '';
for my $n (0 .. $frames - 1) {
    my $a = 0.5 * sin(2 * $pi * 440 * $n / $rate);
    my $b = 0.4 * sin(2 * $pi * 660 * $n / $rate);
    my @s = $kind eq 'dual'     ? ($a, $a)
          : $kind eq 'stereo'   ? ($a, $b)
          : $kind eq 'panned'   ? ($a, $a * 0.5)
          : $kind eq 'onesided' ? ($a, 0)
          : $kind eq 'silent'   ? (0)
          : $kind eq 'other'    ? ($b)
          :                       ($a);
    $data .= pack('s<*', map { int($_ * 32767 + ($_ < 0 ? -0.5 : 0.5)) } @s[0 .. $ch - 1]);
}
open(my $fh, '>:raw', $file) or die "$file: $!";
print $fh 'RIFF', pack('V', 36 + length $data), 'WAVE',
          'fmt ', pack('VvvVVvv', 16, 1, $ch, $rate, $rate * $ch * 2, $ch * 2, 16),
          'data', pack('V', length $data), $data;
close $fh;
PERL
make_folder() {
  local f="$1"
  mkdir -p "$f/sub"
  perl "$work/wav.pl" "$f/dual.wav" 2 dual
  perl "$work/wav.pl" "$f/stereo.wav" 2 stereo
  perl "$work/wav.pl" "$f/onesided.wav" 2 onesided
  perl "$work/wav.pl" "$f/kick_L.wav" 1 mono
  perl "$work/wav.pl" "$f/kick_R.wav" 1 other
  perl "$work/wav.pl" "$f/silent.wav" 1 silent
  perl "$work/wav.pl" "$f/sub/panned.wav" 2 panned
  perl "$work/wav.pl" "$f/sub/solo.wav" 1 other
  cp "$f/stereo.wav" "$f/sub/stereo copy.wav"
}
options=(--join-lr --strip-silent-side --pan-bias 12 --sample-rate 44100 --bit-depth 24 --append-mono)
# Both copies are called "session", so the display paths in the texts are the same.
run_batch() {
  local exe="$1" dir="$2" status=0
  make_folder "$dir/session"
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" "$exe" "${options[@]}" "$dir/session" \
    > "$dir/stdout.txt" 2> "$dir/stderr.txt" || status=$?
  echo "$status" > "$dir/status.txt"
  # Texts without the absolute folder and the clock.
  for text in "$dir/stdout.txt" "$dir"/session/plx/plx\ log\ *.txt; do
    sed -e "s|$dir/session|FOLDER|g" -e '/^Started: /d' -e '/^Finished: /d' -e '/^Log file: /d' "$text"
  done > "$dir/texts.txt"
  (cd "$dir/session/plx" && find . -type f ! -name 'plx log *' | sort) > "$dir/outputs.txt"
}
mkdir -p "$work/home" "$work/built" "$work/installed"
run_batch "$build/plexa-batch" "$work/built"
run_batch "$batch" "$work/installed"
for what in status.txt outputs.txt texts.txt stderr.txt; do
  diff -u "$work/built/$what" "$work/installed/$what" \
    || fail "the installed plexa-batch differs from the build tree's in $what"
done
[ "$(cat "$work/installed/status.txt")" = 0 ] || fail "plexa-batch exited with $(cat "$work/installed/status.txt")"
[ -s "$work/installed/outputs.txt" ] || fail "plexa-batch wrote no output files"
while IFS= read -r out; do
  cmp "$work/built/session/plx/$out" "$work/installed/session/plx/$out" \
    || fail "output $out differs between the installed and the build tree's plexa-batch"
done < "$work/installed/outputs.txt"
echo "Same exit status, texts and $(wc -l < "$work/installed/outputs.txt") output files:"
sed 's/^/  /' "$work/installed/outputs.txt"

# --- plexa, the window -----------------------------------------------------------------------
step "Installing $(basename "$deb") beside it"
install_debs "$deb"
is_installed plexa || fail "plexa is not installed after apt-get install"
{ dpkg -L plexa-batch; dpkg -L plexa; } | sort -u > "$work/installed.txt"
app="$(installed_path /usr/bin/Plexa)"
desktop="$(installed_path /usr/share/applications/plexa.desktop)"
installed_path /usr/share/doc/plexa/copyright >/dev/null
installed_path /usr/share/man/man1/Plexa.1.gz >/dev/null
echo "Recommends: $(dpkg-query -W -f='${Recommends}' plexa)(none); Suggests: $(dpkg-query -W -f='${Suggests}' plexa)"

step "Plexa opens its window under Xvfb"
display=""
for n in $(seq 141 190); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  # -noreset: Plexa opens the display once to check it, closes it and opens it again; a server
  # that resets when its last client leaves could drop the second connection.
  Xvfb ":$n" -screen 0 1920x1200x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  [ -e "/tmp/.X11-unix/X$n" ] && { display=":$n"; break; }
  kill "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
done
[ -n "$display" ] || fail "no free display for Xvfb"
DISPLAY="$display" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  "$app" > "$work/app.log" 2>&1 &
app_pid=$!
window="$(DISPLAY="$display" timeout 30 xdotool search --sync --onlyvisible --pid "$app_pid" 2>/dev/null | head -n 1 || true)"
[ -n "$window" ] || { cat "$work/app.log" >&2; fail "Plexa showed no window within 30 seconds"; }
title="$(DISPLAY="$display" xdotool getwindowname "$window")"
[ "$title" = "Plexa" ] || fail "the window is called '$title', expected 'Plexa'"
kill -0 "$app_pid" 2>/dev/null || fail "Plexa ended after opening its window"
DISPLAY="$display" xdotool getwindowgeometry "$window" | sed 's/^/  /'
kill "$app_pid"
wait "$app_pid" 2>/dev/null || true
app_pid=""
kill "$xvfb_pid" 2>/dev/null || true
wait "$xvfb_pid" 2>/dev/null || true
xvfb_pid=""

step "man -w finds the manual pages"
for page in plexa-batch Plexa; do
  found="$(man -w "$page" 2>/dev/null || true)"
  [ "$found" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page gave '$found'"
  echo "$page: $found"
done

step "desktop-file-validate and the icons"
desktop-file-validate "$desktop" || fail "desktop-file-validate rejects $desktop"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
for size in 16 22 24 32 48 64 128 256 512; do
  png="/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
  installed_path "$png" >/dev/null
  file -b "$png" | grep -q "PNG image data, $size x $size," || fail "$png is not a $size x $size PNG"
done
echo "$desktop is valid; icon '$icon' at 9 sizes"

step "Upgrading to a later version of the same packages"
# The same files under a higher version number, as an administrator's upgrade would bring them;
# plexa asks for plexa-batch of its own version.
window_depends="$(sed -n 's/^set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
(cd "$build" && cpack -G DEB -D "CPACK_DEBIAN_PACKAGE_VERSION=${version}+ci" \
   -D "CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS=${window_depends/(= $version)/(= ${version}+ci)}" -B "$work/upgrade" >/dev/null)
install_debs "$work/upgrade/plexa-batch_${version}+ci_${arch}.deb" "$work/upgrade/plexa_${version}+ci_${arch}.deb"
for p in plexa-batch plexa; do
  got="$(dpkg-query -W -f='${Version}' "$p")"
  [ "$got" = "${version}+ci" ] || fail "after the upgrade dpkg reports version '$got' for $p"
done
{ dpkg -L plexa-batch; dpkg -L plexa; } | sort -u | diff -u "$work/installed.txt" - || fail "the upgrade changed the list of installed files"
"$batch" --version >/dev/null || fail "plexa-batch does not run after the upgrade"
echo "Upgraded to $got"

# --- Remove ----------------------------------------------------------------------------------
step "Removing the packages"
apt_get purge -y -qq plexa
is_installed plexa && fail "plexa is still installed after apt-get purge"
is_installed plexa-batch || fail "removing plexa removed plexa-batch"
"$batch" --version >/dev/null || fail "plexa-batch does not run after plexa is removed"
apt_get purge -y -qq plexa-batch
is_installed plexa-batch && fail "plexa-batch is still installed after apt-get purge"
left=0
while IFS= read -r path; do
  [ "$path" = "/." ] && continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    # A folder of the package must be gone unless another package owns it or it holds others' files.
    if ! dpkg -S "$path" >/dev/null 2>&1 && [ -z "$(ls -A "$path")" ]; then
      echo "left behind: empty folder $path" >&2; left=1
    fi
  elif [ -e "$path" ] || [ -L "$path" ]; then
    echo "left behind: $path" >&2; left=1
  fi
done < "$work/installed.txt"
[ "$left" -eq 0 ] || fail "files of the packages are left after removal"
installed_here=0
echo "No file of either package is left."
step "Package checks passed"
