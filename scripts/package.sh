#!/usr/bin/env bash
# scripts/package.sh [BUILD_DIR]
# Builds (what is missing) and writes the Debian package
# BUILD_DIR/velto_VERSION_ARCH.deb from the normal build, then names it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$top/build}
"$top/scripts/build.sh" "$build" >/dev/null
cmake --build "$build" --target package >/dev/null
ls "$build"/velto_*.deb
