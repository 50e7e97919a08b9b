#!/bin/sh
# demo.sh: installs what is missing, builds the C library and the example
# program, and runs it: a small diagnosis network built by calls, compiled,
# given findings, propagated, with the beliefs printed.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh

cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBX_BUILD_TESTS=OFF -DBX_BUILD_BENCHMARKS=OFF
cmake --build build/demo -j "$(nproc)" --target diagnosis
./build/demo/examples/diagnosis
