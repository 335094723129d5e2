#!/usr/bin/env bash
# Runs every test: builds the image (gcc, and with clang as a compile check)
# and its media, the host tests (GoogleTest through CTest), the tests of the
# watch command (pytest), a short run of
# every fuzz target (clang's libFuzzer, when it is there) and the system
# tests (the image booted in QEMU under TCG, pytest, longest first).
# KV_QUICK=1 skips the system tests; KV_LONG=1 adds the long runs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
JOBS=$(nproc)

echo "== image"
make -j"$JOBS" image efi64 media
make -j"$JOBS" BUILD=build/clang COMPILER=clang image efi64
echo "== stack depth of the application processors"
make -j"$JOBS" stack-check

echo "== host tests"
cmake -S . -B build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/host -j"$JOBS"
ctest --test-dir build/host -j"$JOBS" --output-on-failure --timeout 300

echo "== watch command"
/usr/bin/python3 -m pytest -q -p no:cacheprovider watch/tests

echo "== fuzz targets"
if command -v clang++ >/dev/null; then
  cmake -S . -B build/fuzz -DKV_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build/fuzz -j"$JOBS"
  ctest --test-dir build/fuzz -j"$JOBS" --output-on-failure
else
  echo "no clang++: fuzz targets skipped"
fi

if [ -z "${KV_QUICK:-}" ]; then
  echo "== system tests"
  # One test per work unit, handed out in the order of the collection, which
  # puts the longest first (conftest.py): no worker is left with a long test
  # at the end.
  XDIST=()
  if /usr/bin/python3 -c 'import xdist' 2>/dev/null; then
    XDIST=(-n "$(( JOBS > 8 ? 8 : JOBS ))" --dist loadgroup)
  fi
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --durations=25 "${XDIST[@]}" testing/system
fi
