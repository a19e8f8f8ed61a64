#!/usr/bin/env bash
# Installs every Debian package that building, running and testing Vexlor
# needs. Safe to run again: it only asks apt for what is missing.
#
#   scripts/install-deps.sh          everything (the tests need it all)
#   scripts/install-deps.sh --cli    only what building vexlor-cli needs
set -euo pipefail

CLI_PACKAGES=(g++ cmake ninja-build pkg-config python3 libcurl4-openssl-dev libsqlite3-dev libjpeg62-turbo-dev libwebp-dev)

case "${1:-}" in
  "") ;;
  --cli) ;;
  *) echo "usage: $0 [--cli]" >&2; exit 2 ;;
esac

PACKAGES=(
  # native build and tests
  g++ cmake ninja-build pkg-config python3 git
  libcurl4-openssl-dev googletest libgtest-dev libgmock-dev
  # vexlor-cli's MBTiles archives (the native build only)
  libsqlite3-dev
  # the JPEG and WebP tile checks of the native build, and the encoders the
  # test tile server makes such tiles with
  libjpeg62-turbo-dev libwebp-dev libjpeg-turbo-progs webp
  # decoder tests and benchmarks (references only; the program uses its own decoder)
  libpng-dev zlib1g-dev libspng-dev libdeflate-dev libstb-dev libbenchmark-dev
  # fuzzing and sanitizer runtimes
  clang libclang-rt-14-dev
  # the Windows program: cross compiler, wine, a virtual display, screenshots
  g++-mingw-w64-x86-64-posix wine wine64 xvfb fonts-wine imagemagick x11-utils
  # the download benchmark's reference client
  curl
  # the PMTiles test's reader: the npm package pmtiles, run by node
  nodejs
  # the archives' outside reader of the tests: gdalinfo
  gdal-bin
  # the tests' independent references: shapely for the corridors' buffers,
  # PIL to decode the tiles made PNG
  python3-shapely python3-pil
  # vexlor-cli's man page and completions: man and groff render the page, and
  # the test runs the bash and zsh completions
  man-db groff-base bash zsh
)
# A nodejs that brings its own npm wants no other.
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
[ "${1:-}" = --cli ] && PACKAGES=("${CLI_PACKAGES[@]}")

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  SUDO="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
