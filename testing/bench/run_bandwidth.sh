#!/bin/sh
# Builds the bandwidth benchmark as the image builds its test loops (the
# Makefile's own code generation: 32-bit, i586 without SSE, vector kernels
# chosen at run time), with the host's reference loops at -O3 -march=native,
# and runs it. Arguments go to the benchmark, for example:
#   testing/bench/run_bandwidth.sh --mib 1024 --threads 1
#   taskset -c 0-14 testing/bench/run_bandwidth.sh
#
# A 32-bit process cannot map much more than 2 GiB in one piece, so --mib
# stays at or below 2048 here; the CMake build (64-bit, ordinary code
# generation) takes 4096 and more.
set -eu
cd "$(dirname "$0")/../.."
out=build/bench32
mkdir -p "$out"
# The image's compiler and flags, as the Makefile has them, with the host's
# primitives instead of the machine's (the kernels decide on SSE2 by CPUID).
eval "$(printf 'print:\n\t@echo "cxx=\\"$(CXX32)\\" flags=\\"$(CXXFLAGS32)\\""\n' | make -s --no-print-directory -f Makefile -f - print)"
flags=$(echo "$flags" | sed -e 's/-DKV_IMAGE=1/-DKV_HOST=1/')
common="-m32 -std=c++20 -fno-strict-aliasing -DKV_HOST=1 -I. -Itesting/host -Itesting/bench"
for f in tests/wide.cpp tests/wide_lanes.cpp tests/wide_modulo.cpp tests/lanes.cpp tests/rowhammer_patterns.cpp testing/bench/bandwidth_loops.cpp; do
    $cxx $flags -Itesting/bench -c "$f" -o "$out/$(basename "$f" .cpp).o"
done
g++ $common -O3 -march=native -DKV_BENCH_SPLIT -c testing/bench/bandwidth_ref.cpp -o "$out/bandwidth_ref.o"
g++ $common -O2 -DKV_BENCH_SPLIT -c testing/bench/bandwidth_bench.cpp -o "$out/bandwidth_bench.o"
g++ -m32 -pthread "$out"/*.o -o "$out/bandwidth_bench32"
exec "$out/bandwidth_bench32" "$@"
