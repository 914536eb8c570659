#!/usr/bin/env bash
# Installs the Debian packages that are missing, and only those.
#   scripts/deps.sh run    what building, running and packaging need
#   scripts/deps.sh test   that, and what the tests, the sanitizer builds and
#                          the fuzz targets need
#   scripts/deps.sh bench  what building needs, and what the benchmark and its
#                          profiling need (bench/README.md)
# Uses sudo when not run as root, and only when something is missing.
set -euo pipefail

RUN_PACKAGES=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  fonts-liberation
  dpkg-dev file
  libpsl-dev liburiparser-dev libidn2-dev publicsuffix
  libxxhash-dev
)
TEST_PACKAGES=(
  libgtest-dev googletest
  xvfb xauth x11-apps x11-utils imagemagick xdotool openbox
  clang clang-format
  groff-base desktop-file-utils lintian
  psl idn2 python3 nodejs
  python3-distributed
)

# perf for the profiles the benchmark's figures come from; Dask for its
# --dask runs.
BENCH_PACKAGES=(
  linux-perf
  python3-distributed
)

set_name="${1:-test}"
case "$set_name" in
  run) wanted=("${RUN_PACKAGES[@]}") ;;
  test) wanted=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
  bench) wanted=("${RUN_PACKAGES[@]}" "${BENCH_PACKAGES[@]}") ;;
  *) echo "usage: $0 run|test|bench" >&2; exit 2 ;;
esac

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

updated=""
install_missing() {
  local missing=() p
  for p in "$@"; do
    is_installed "$p" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  echo "Installing: ${missing[*]}"
  if [ -z "$updated" ]; then
    $sudo apt-get update -qq
    updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The sanitizer runtime belongs to the clang that `clang` stands for on this
# release (clang-NN, whose runtime is libclang-rt-NN-dev), so it is looked up
# once clang is there rather than named with a fixed version.
clang_runtime_package() {
  local major
  major=$(dpkg-query -W -f='${Depends}' clang | grep -o 'clang-[0-9]\+' | head -n 1)
  major="${major#clang-}"
  if [ -z "$major" ]; then
    echo "cannot tell which clang the clang package stands for" >&2
    return 1
  fi
  echo "libclang-rt-${major}-dev"
}

install_missing "${wanted[@]}"
if [ "$set_name" = test ]; then
  install_missing "$(clang_runtime_package)"
fi
