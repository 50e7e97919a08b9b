#!/bin/sh
# random-calls.sh: the long run of the random call-sequence test. Builds the
# test programs under AddressSanitizer and UndefinedBehaviorSanitizer, with
# the checks of the homes' invariants (the build of scripts/test.sh), and
# runs random call sequences against the double and the single-precision
# engine side by side until the minutes are
# up, each checked call by call against its model.
#   sh scripts/random-calls.sh [minutes per engine, default 15] [first seed, default the time]
# BX_JOBS sets the number of parallel build jobs (default: one per core).
# A failure names the seed of its sequence; BX_RANDOM_CALLS_SEED=<seed>
# BX_RANDOM_CALLS_SEQUENCES=1 with the test program repeats it alone.
set -eu
cd "$(dirname "$0")/.."
sh scripts/setup.sh

minutes=${1:-15}
seed=${2:-$(date +%s)}

cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DBX_SANITIZE=ON -DBX_CHECK_HOMES=ON -DBX_BUILD_LIBRARIES=OFF -DBX_BUILD_BENCHMARKS=OFF -DBX_WERROR=ON
cmake --build build/sanitize -j "${BX_JOBS:-$(nproc)}" --target bx_tests_double bx_tests_single

export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export BX_RANDOM_CALLS_MINUTES="$minutes" BX_RANDOM_CALLS_SEED="$seed"
echo "random call sequences for $minutes minutes per engine from seed $seed"
status=0
build/sanitize/tests/bx_tests_double --gtest_brief=1 --gtest_filter='RandomCalls.*' > build/sanitize/random-calls-double.log 2>&1 &
double_run=$!
build/sanitize/tests/bx_tests_single --gtest_brief=1 --gtest_filter='RandomCalls.*' > build/sanitize/random-calls-single.log 2>&1 &
single_run=$!
wait "$double_run" || status=1
wait "$single_run" || status=1
cat build/sanitize/random-calls-double.log build/sanitize/random-calls-single.log
if [ "$status" -ne 0 ]; then
  echo "random call sequences failed"
  exit 1
fi
echo "random call sequences passed"
