// kb_format.cpp: what the KB writers and readers share: the size encoding,
// the operator codes of the old prefix form of expressions and the
// scrambling of passwords.
#include "files/files.h"

#include <iterator>

size_t _bx_kb_encode_size(uint32_t value, unsigned char (&bytes)[5]) noexcept
{
    if (value < 128) {
        bytes[0] = static_cast<unsigned char>(value);
        return 1;
    }
    if (value <= 32383) {
        bytes[0] = static_cast<unsigned char>(((value - 128) >> 8) + 128);
        bytes[1] = static_cast<unsigned char>((value - 128) & 255);
        return 2;
    }
    bytes[0] = 255;
    for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<unsigned char>(value >> (8 * i));
    return 5;
}

namespace {

constexpr uint32_t park_miller_modulus = 2147483647;  // 2^31 - 1

// One step of the minimal standard generator with multiplier 48271, by
// Schrage's method so that no product leaves 32 bits.
uint32_t next_state(uint32_t s) noexcept
{
    constexpr int64_t a = 48271, m = park_miller_modulus, q = m / a, r = m % a;
    int64_t next = a * (s % q) - r * (s / q);
    if (next <= 0) next += m;
    return static_cast<uint32_t>(next);
}

}  // namespace

void _bx_kb_scramble_password(const unsigned char* password, size_t length, unsigned char* bytes) noexcept
{
    const _bx_kb_password_setting& setting = bx_kb_password_setting;
    const uint64_t seed = (static_cast<uint64_t>(length % park_miller_modulus) * setting.seed_multiplier +
                           setting.seed_increment) % park_miller_modulus;
    uint32_t s = seed == 0 ? 1 : static_cast<uint32_t>(seed);
    for (size_t i = 0; i < length; ++i) {
        s = next_state(s);
        uint32_t r = (s + password[i]) % setting.modulus;
        if (r >= setting.threshold) r += setting.offset;
        bytes[i] = static_cast<unsigned char>(r);
    }
}

int _bx_kb_translate_old_operator(int version, int old_code) noexcept
{
    // Each version's codes, in old-code order from 60: runs of current codes.
    struct run {
        int first, last;
    };
    static constexpr run versions_6_and_7[] = {{60, 60}, {62, 66}, {69, 70}, {72, 72}, {74, 74}, {76, 78},
                                               {81, 81}, {88, 88}, {93, 112}};
    static constexpr run version_8[] = {{60, 60}, {62, 66}, {69, 72}, {74, 74}, {76, 88}, {93, 112}};
    static constexpr run versions_9_to_11[] = {{60, 60}, {62, 66}, {69, 74}, {76, 112}};
    const run* runs;
    size_t run_count;
    if (version <= 7) {
        runs = versions_6_and_7;
        run_count = std::size(versions_6_and_7);
    } else if (version == 8) {
        runs = version_8;
        run_count = std::size(version_8);
    } else {
        runs = versions_9_to_11;
        run_count = std::size(versions_9_to_11);
    }
    int position = old_code - 60;
    if (position < 0) return -1;
    for (size_t i = 0; i < run_count; ++i) {
        const int length = runs[i].last - runs[i].first + 1;
        if (position < length) return runs[i].first + position;
        position -= length;
    }
    return -1;
}
