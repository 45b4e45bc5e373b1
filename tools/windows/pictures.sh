#!/usr/bin/env bash
# Pictures of the window: Plexa.exe under wine and the Linux Plexa, each on a private Xvfb with
# fresh settings, at the same size. Three states are taken from each: the main window after the
# start-up splash, the advanced overlay (Ctrl+,), and the dialog that ends a run on a folder of one
# generated file (chosen with Ctrl+O: zenity is stood in for by a script on Linux, the path is
# typed into wine's folder dialog). Then every Windows picture is compared with its Linux one by
# tools/windows/pictures.py (size, block colours, outline rows and columns).
#
#   bash tools/windows/pictures.sh [output folder, default build-win/pictures]
# Needs the Linux build (PLEXA_BUILD_DIR, default build) and the Windows one (build-win).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
linux_build="${PLEXA_BUILD_DIR:-$here/build}"
out="${1:-$build/pictures}"
case "$out" in /*) ;; *) out="$PWD/$out" ;; esac
pictures="$here/tools/windows/pictures.py"
linux_app="$(ls "$linux_build"/Plexa_artefacts/*/Plexa | head -1)"
windows_app="$(ls "$build"/Plexa_artefacts/*/Plexa.exe | head -1)"
for f in "$linux_app" "$windows_app"; do
  [ -f "$f" ] || { echo "Missing $f: build both first" >&2; exit 1; }
done

rm -rf "$out"
mkdir -p "$out/linux" "$out/windows"
work="$(mktemp -d)"
app_pid=""
plexa_xvfb_pid=""
finish() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  wineserver -k </dev/null >/dev/null 2>&1 || true
  [ -n "$plexa_xvfb_pid" ] && kill "$plexa_xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap finish EXIT
# wine's services belong to one display: the prefix's are stopped so that they start on this one.
wineserver -k </dev/null >/dev/null 2>&1 || true
plexa_start_xvfb 141 190

# One stereo WAV of half a second, the same bytes for both runs.
python3 - "$work/folder/Session/tone.wav" <<'PY'
import math, os, struct, sys, wave
os.makedirs(os.path.dirname(sys.argv[1]))
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(2); w.setframerate(48000)
    w.writeframes(b"".join(struct.pack("<hh", round(8000 * math.sin(n / 10)), round(8000 * math.sin(n / 10))) for n in range(24000)))
PY

# settle NAME [BEFORE]: waits until the window's picture differs from BEFORE (the state the last
# key or click leaves), then until it has stayed still (tools/windows/pictures.py still) for three
# half-second steps in a row, so that fades, the splash and the overlay's slide have ended; 30 s
# at most for each. Keeps the last picture as NAME.
settle() {
  local name="$1" before="${2:-}" previous="$work/previous.png" current="$work/current.png" still=0
  python3 "$pictures" capture "$window" "$previous"
  if [ -n "$before" ]; then
    for _ in $(seq 1 60); do
      python3 "$pictures" still "$before" "$previous" || break
      sleep 0.5
      python3 "$pictures" capture "$window" "$previous"
    done
  fi
  for _ in $(seq 1 60); do
    sleep 0.5
    python3 "$pictures" capture "$window" "$current"
    if python3 "$pictures" still "$previous" "$current"; then still=$((still + 1)); else still=0; fi
    mv "$current" "$previous"
    [ "$still" -ge 3 ] && break
  done
  [ "$still" -ge 3 ] || echo "  $(basename "$name"): the window did not settle within 30 s; the last picture is kept"
  mv "$previous" "$name"
}

# The mouse waits in the window's top left corner, where nothing reacts to it: outside the window,
# wine's window would keep the hover of the last place it saw the mouse.
park() { xdotool mousemove --window "$window" 2 2; }
# press KEYS: keys to the window.
press() { xdotool windowfocus --sync "$window" >/dev/null 2>&1 || true; xdotool key "$@"; park; }
click() { xdotool mousemove --window "$window" "$1" "$2" click 1; sleep 0.2; park; }

# take PLATFORM: the three pictures of one platform's window into $out/PLATFORM.
take() {
  local platform="$1" dir="$out/$1"
  window=""
  for _ in $(seq 1 120); do
    window="$(xdotool search --onlyvisible --name '^Plexa$' 2>/dev/null | head -1 || true)"
    [ -n "$window" ] && break
    sleep 0.5
  done
  [ -n "$window" ] || { echo "$platform: no Plexa window within 60 s" >&2; return 1; }
  park
  # The first still picture may be the splash, or a window not painted yet on a slow machine.
  for _ in 1 2 3 4 5; do
    settle "$dir/main.png"
    python3 "$pictures" outlined "$dir/main.png" && break
  done
  press ctrl+comma
  settle "$dir/advanced.png" "$dir/main.png"
  press ctrl+comma
  settle "$work/closed.png" "$dir/advanced.png"
  press ctrl+o
  if [ "$platform" = windows ]; then
    local chooser=""
    # Searched for again and again: a search that meets a window while wine replaces it fails.
    for _ in $(seq 1 60); do
      chooser="$(xdotool search --onlyvisible --name '^Choose project root$' 2>/dev/null | head -1 || true)"
      [ -n "$chooser" ] && break
      sleep 0.5
    done
    [ -n "$chooser" ] || { echo "windows: the folder dialog did not open" >&2; return 1; }
    sleep 1
    # Into wine's file name box (44 pixels above the dialog's bottom edge, right of its label) the
    # folder's path, and Enter, which chooses that folder.
    local size
    size="$(xdotool getwindowgeometry "$chooser" | sed -n 's/^ *Geometry: //p')"
    xdotool mousemove --window "$chooser" $(( ${size%x*} * 2 / 3 )) $(( ${size#*x} - 44 )) click 1
    sleep 0.3
    xdotool type --delay 10 "$(winepath -w "$work/folder/Session")"
    xdotool key Return
  fi
  settle "$work/preflight.png" "$work/closed.png"
  # START, in the window's own coordinates at the default interface size.
  click 120 624
  settle "$dir/dialog.png" "$work/preflight.png"
}

echo "Window pictures (Linux, then wine) on $DISPLAY, into $out"
mkdir -p "$work/home" "$work/bin" "$work/appdata"
printf '#!/bin/sh\necho "%s"\n' "$work/folder/Session" > "$work/bin/zenity"
chmod +x "$work/bin/zenity"
PATH="$work/bin:$PATH" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
  "$linux_app" >"$out/linux/app.log" 2>&1 &
app_pid=$!
take linux
kill "$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
app_pid=""
rm -rf "$work/folder/Session/plx"

wineserver -p </dev/null >/dev/null 2>&1 || true
PLEXA_APPDATA="$(winepath -w "$work/appdata")" "$wine" "$windows_app" </dev/null >"$out/windows/app.log" 2>&1 &
app_pid=$!
take windows
kill "$app_pid" 2>/dev/null || true
wineserver -k </dev/null >/dev/null 2>&1 || true
app_pid=""

status=0
for picture in main advanced dialog; do
  echo "$picture: Linux and wine"
  python3 "$pictures" compare "$out/linux/$picture.png" "$out/windows/$picture.png" || { echo "  DIFFERENT"; status=1; }
done
echo "Window pictures kept in $out/linux and $out/windows"
exit "$status"
