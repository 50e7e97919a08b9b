// tests/random/random_calls_test.cpp: the driver of the random
// call-sequence test. By default it runs a fixed number of sequences from a
// fixed seed; the environment makes it longer:
//   BX_RANDOM_CALLS_SEQUENCES  number of sequences (default 150)
//   BX_RANDOM_CALLS_LENGTH     calls per sequence (default 500)
//   BX_RANDOM_CALLS_SEED       seed of the first sequence (default 1); the
//                              sequence k uses seed + k
//   BX_RANDOM_CALLS_MINUTES    run sequences until this time is up (then the
//                              number of sequences is not bounded)
// A failing sequence reports its seed and its latest calls; running that
// seed alone (SEED=s, SEQUENCES=1) repeats it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "random/random_calls.h"

namespace {

using namespace bx::test::random_calls;

unsigned long long setting(const char* name, unsigned long long fallback)
{
    const char* value = std::getenv(name);
    return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

TEST(RandomCalls, SequencesAgreeWithTheModel)
{
    const unsigned long long sequences = setting("BX_RANDOM_CALLS_SEQUENCES", 150);
    const unsigned long long length = setting("BX_RANDOM_CALLS_LENGTH", 500);
    const unsigned long long first_seed = setting("BX_RANDOM_CALLS_SEED", 1);
    const unsigned long long minutes = setting("BX_RANDOM_CALLS_MINUTES", 0);
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(minutes);
    unsigned long long run = 0;
    for (unsigned long long k = 0; minutes ? std::chrono::steady_clock::now() < end : k < sequences; ++k) {
        const unsigned long long seed = first_seed + k;
        try {
            run_sequence(seed, length);
        } catch (const sequence_failure& failure) {
            FAIL() << "sequence with seed " << seed << " failed: " << failure.message;
        }
        ++run;
    }
    if (minutes) std::printf("%llu sequences of %llu calls from seed %llu\n", run, length, first_seed);
}

}  // namespace
