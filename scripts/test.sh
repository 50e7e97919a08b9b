#!/bin/sh
# test.sh: installs what is missing, builds every library variant with the test
# suite, runs every test, builds the double-precision engine's release code,
# the C examples and the benchmarks with the second compiler (clang) and runs
# the hot-text checks there, then builds the suite once more under
# AddressSanitizer and UndefinedBehaviorSanitizer (with clang) and runs it
# again, and runs the readers' fuzz targets. The compilers it builds with are those that the
# README calls verified: the system's c++ (GCC 12 on Debian 12) and clang
# (Clang 14 there).
#   sh scripts/test.sh            all of it (CI)
#   sh scripts/test.sh release    the release build and its tests only
set -eu
cd "$(dirname "$0")/.."
case "${1:-all}" in
  all | release) ;;
  *)
    echo "usage: sh scripts/test.sh [release]" >&2
    exit 2
    ;;
esac
sh scripts/setup.sh all

jobs=$(nproc)

# Each stage starts with a line that gives the time so far: the wall-clock
# time, and the processor time of everything the script has run (which grows
# far less than the wall-clock time when other work shares the machine).
# times must run in this shell, not in a command substitution, to see the
# finished children.
mkdir -p build
started=$(date +%s)
stage() {
  elapsed=$(($(date +%s) - started))
  times >build/test-times.txt
  cpu=$(awk 'NR == 2 { split($1, u, /[ms]/); split($2, s, /[ms]/);
                       printf "%.1f", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) / 60 }' build/test-times.txt)
  printf '== %s: %d:%02d so far, %s processor minutes\n' "$1" $((elapsed / 60)) $((elapsed % 60)) "$cpu"
}

# ctest shows a skipped test as "Skipped", without its reason, and only the
# output of the tests that failed: after each run, the skipped tests are
# listed with their reasons, and the tests that passed without some of the
# standard networks with the networks that went untested
# (scripts/skipped-tests.py, from ctest's JUnit file), whether the run
# passed or not.
# run_tests BUILD_DIRECTORY [CTEST_ARGUMENTS...]
run_tests() {
  directory=$1
  shift
  status=0
  ctest --test-dir "$directory" --output-on-failure -j "$jobs" --output-junit "$(pwd)/$directory/test-results.xml" \
    "$@" || status=$?
  if command -v python3 >/dev/null 2>&1; then
    python3 scripts/skipped-tests.py "$directory/test-results.xml" || true
  else
    echo "python3 is not installed: the skipped tests' reasons, and the standard networks not tested, are in" \
      "$directory/test-results.xml"
  fi
  return "$status"
}

# Warnings are errors here (not for users: a newer compiler's new warning must
# not break their build), and the Java build is required. The engine's
# sources that include Boost are compiled against Boost.Math 1.91's headers
# as well, whatever Boost is installed.
stage "release build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBX_WERROR=ON -DBX_BUILD_JAVA=ON \
  -DBX_CHECK_BOOST_MATH="$(pwd)/tests/third_party/boost-math-1.91/include"
cmake --build build/release -j "$jobs"
stage "release tests"
run_tests build/release
if [ "${1:-all}" = release ]; then
  stage "release tests passed"
  exit 0
fi

# The second compiler, clang: what it inlines decides which functions the
# hot text must hold (docs/conventions.md), so the hot-text checks run on its
# release build too. It builds the double-precision engine's release code
# (libbxapi.so) with the C examples and the benchmarks over it, warnings as
# errors; the sanitizer build below compiles the rest (the test programs, the
# single-precision, Java and object-interface builds) with it. About two
# minutes on 2 cores.
stage "clang release build"
cmake -S . -B build/clang -G Ninja -DCMAKE_BUILD_TYPE=Release -DBX_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBX_BUILD_JAVA=OFF -DBX_BUILD_CXX=OFF
cmake --build build/clang -j "$jobs" --target capi examples/all bench_double no_engine_work
stage "clang hot-text tests"
run_tests build/clang -R '^hot_text_'

# The sanitizer build needs only the test programs. It is also the checking
# build (BX_CHECK_HOMES): every public call that changed a home ends with a
# check of the home's invariants (the lists' holes and places, bindings,
# clone lists, member slots, link ranks), which stops the test with what
# broke. It is compiled with clang,
# whose instrumented builds take about a third of GCC's time (and a second
# compiler's warnings come with it). Its debugging information is the line
# tables, all that the sanitizers' reports read (full information cost a
# fifth of the build). Tests that make the allocator fail on purpose ask for
# impossible sizes, which ASan must answer with NULL instead of aborting.
stage "sanitizer build"
debug_flags="-O2 -gline-tables-only -DNDEBUG"
cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$debug_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$debug_flags" \
  -DBX_SANITIZE=ON -DBX_CHECK_HOMES=ON -DBX_BUILD_LIBRARIES=OFF -DBX_BUILD_BENCHMARKS=OFF -DBX_WERROR=ON
cmake --build build/sanitize -j "$jobs"
stage "sanitizer tests"
(
  export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_tests build/sanitize
)

# Fuzzing: each reader's libFuzzer target (tests/fuzz) runs over its seed
# corpus plus a fixed number of new inputs from a fixed seed, a few tens of
# seconds in all. It needs clang; without it the step is skipped.
if command -v clang >/dev/null 2>&1 && command -v clang++ >/dev/null 2>&1; then
  stage "fuzz build"
  cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$debug_flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$debug_flags" \
    -DBX_BUILD_FUZZERS=ON -DBX_WERROR=OFF \
    -DBX_BUILD_TESTS=OFF -DBX_BUILD_LIBRARIES=OFF -DBX_BUILD_BENCHMARKS=OFF
  cmake --build build/fuzz -j "$jobs" --target fuzz_net_reader fuzz_net_classes fuzz_expression_parser \
    fuzz_case_file fuzz_data_file fuzz_kb_loader
  stage "fuzzing"
  for target in net_reader:40000 net_classes:20000 expression_parser:500000 case_file:40000 \
    data_file:40000 kb_loader:20000; do
    name=${target%%:*}
    runs=${target#*:}
    rm -rf "build/fuzz/new_inputs/$name"
    mkdir -p "build/fuzz/new_inputs/$name"
    ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "build/fuzz/tests/fuzz/fuzz_$name" -runs="$runs" -seed=1 -max_len=4096 -timeout=10 \
        -print_final_stats=1 "build/fuzz/new_inputs/$name" "tests/fuzz/corpus/$name"
  done
else
  echo "clang is not installed: the fuzz targets are skipped"
fi

stage "all tests passed"
