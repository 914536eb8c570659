#!/usr/bin/env bash
# Installs what is missing, builds in Release (in build-pkg, without tests
# or benchmark) and writes the Debian package there: both programs, the
# manual pages, the bash completion, the desktop entry and the icons, with
# the library dependencies dpkg-shlibdeps reads off the programs.
# Arguments go to the configure step, e.g. -DTESSILY_BUILD_UI=OFF for a
# package of tessily-cli alone; the window is named on every run so that such
# a choice does not stick in build-pkg's cache.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake -S . -B build-pkg -DCMAKE_BUILD_TYPE=Release \
  -DTESSILY_BUILD_TESTS=OFF -DTESSILY_BUILD_BENCH=OFF -DTESSILY_BUILD_UI=ON "$@"
cmake --build build-pkg -j"$(nproc)"
rm -f build-pkg/*.deb
(cd build-pkg && cpack -G DEB)
ls build-pkg/*.deb
