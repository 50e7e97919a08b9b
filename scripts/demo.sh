#!/bin/sh
# demo.sh: installs what the demonstration builds with when it is missing (a
# C and C++ compiler, CMake, Ninja, zlib, the Boost headers: no JDK and no
# test framework), builds the C library and the example programs, and runs
# two of them: a small diagnosis network built by calls, compiled, given
# findings and propagated, with the beliefs printed; and the same task with
# a network read from a NET file and evidence from a case file.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh demo

cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBX_BUILD_TESTS=OFF -DBX_BUILD_BENCHMARKS=OFF
cmake --build build/demo -j "$(nproc)" --target diagnosis query learn decide gaussian classes kb
./build/demo/examples/diagnosis
echo
./build/demo/examples/query examples/files
