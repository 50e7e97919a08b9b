// text.cpp: the print ring of a domain, opening files, and the switch of the
// calling thread to the C locale.
#include "model/model.h"

#include <cstdio>
#include <locale.h>

const char* _bx_print_size(_bx_domain_structure* domain, size_t n) noexcept
{
    if (n == SIZE_MAX) return "HUGE";
    char* buffer = domain->print_ring[domain->print_ring_index];
    domain->print_ring_index = (domain->print_ring_index + 1) % 8;
    std::snprintf(buffer, sizeof domain->print_ring[0], "%zu", n);
    return buffer;
}

BX_HOT_TEXT
FILE* _bx_open_file(const char* path, const char* mode) noexcept
{
    FILE* stream = std::fopen(path, mode);
    _bx_error_code = stream ? bx_error_none : bx_error_io;
    return stream;
}

namespace {

// The C locale object, made on first use. newlocale for "C" does not depend
// on the environment; the object lives as long as the process.
locale_t c_locale() noexcept
{
    static locale_t object = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return object;
}

}  // namespace

locale_t _bx_select_C_locale() noexcept
{
    // Only the calling thread switches (uselocale), so that other threads
    // that format or parse numbers at the same time keep their locale.
    locale_t c = c_locale();
    if (!c) {
        _bx_error_code = bx_error_locale;
        return static_cast<locale_t>(0);
    }
    locale_t previous = uselocale(c);
    if (!previous) {
        _bx_error_code = bx_error_locale;
        return static_cast<locale_t>(0);
    }
    _bx_error_code = bx_error_none;
    return previous;
}

void _bx_restore_locale(locale_t saved) noexcept
{
    if (saved) uselocale(saved);
}

namespace bx::detail {

BX_HOT_TEXT
c_locale_scope::c_locale_scope() noexcept : saved_(_bx_select_C_locale()) {}

BX_HOT_TEXT
c_locale_scope::~c_locale_scope()
{
    _bx_restore_locale(saved_);
}

}  // namespace bx::detail
