#!/usr/bin/env bash
# Runs every test: builds the image (gcc, and with clang as a compile check)
# and its media, the host tests (GoogleTest through CTest) and the system
# tests (the image booted in QEMU under TCG, pytest).
# KV_QUICK=1 skips the system tests.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=$(nproc)

echo "== image"
make -j"$JOBS" image media
make -j"$JOBS" BUILD=build/clang COMPILER=clang image

echo "== host tests"
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/host -j"$JOBS"
ctest --test-dir build/host -j"$JOBS" --output-on-failure --timeout 300

if [ -z "${KV_QUICK:-}" ]; then
  echo "== system tests"
  XDIST=()
  if /usr/bin/python3 -c 'import xdist' 2>/dev/null; then XDIST=(-n "$(( JOBS > 8 ? 8 : JOBS ))"); fi
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "${XDIST[@]}" testing/system
fi
