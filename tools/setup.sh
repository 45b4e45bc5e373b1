#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build, run and test Plexa. Safe to run again.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$here/tools/common.sh"

packages=(
  build-essential cmake ninja-build pkg-config ccache
  juce-modules-source libflac-dev libfreetype-dev libpng-dev libjpeg-dev
  libx11-dev libxrandr-dev libxinerama-dev libxcursor-dev libxext-dev
  libgtest-dev libbenchmark-dev libxxhash-dev fonts-dejavu-core fonts-vlgothic
  sox samplerate-programs # the resampler's peers in its benchmarks and quality comparison
  xvfb xdotool imagemagick file
)
# npm comes with Node.js on some machines; Debian's package only where none is on PATH.
command -v npm >/dev/null 2>&1 || packages+=(npm)
plexa_install_missing "${packages[@]}"

# Typefaces come from the npm registry and are never committed.
fonts="$here/assets/fonts"
mkdir -p "$fonts"
need_fonts=0
for f in MontserratMedium.ttf MontserratBold.ttf MontserratLight.ttf JostBlack.ttf; do
  [ -s "$fonts/$f" ] || need_fonts=1
done
if [ "$need_fonts" -eq 1 ]; then
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent @expo-google-fonts/montserrat@0.4.2 @expo-google-fonts/jost@0.4.2 >/dev/null)
  mkdir -p "$tmp/m" "$tmp/j"
  tar -xzf "$tmp"/expo-google-fonts-montserrat-0.4.2.tgz -C "$tmp/m"
  tar -xzf "$tmp"/expo-google-fonts-jost-0.4.2.tgz -C "$tmp/j"
  cp "$tmp/m/package/500Medium/Montserrat_500Medium.ttf" "$fonts/MontserratMedium.ttf"
  cp "$tmp/m/package/700Bold/Montserrat_700Bold.ttf" "$fonts/MontserratBold.ttf"
  cp "$tmp/m/package/300Light/Montserrat_300Light.ttf" "$fonts/MontserratLight.ttf"
  cp "$tmp/j/package/900Black/Jost_900Black.ttf" "$fonts/JostBlack.ttf"
  rm -rf "$tmp"
fi
# The monospaced face stands in for the terminal's typeface.
cp -f /usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf "$fonts/DejaVuSansMono.ttf"

echo "Setup complete."
