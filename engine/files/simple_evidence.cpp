// simple_evidence.cpp: writing a state of a discrete node as a case-file
// finding, with texts quoted as NET string literals.
#include "files/files.h"

#include <cstdio>
#include <cstring>

namespace {

bool is_octal_digit(char c) noexcept
{
    return c >= '0' && c <= '7';
}

// Printable in the C locale: the ASCII graphic characters and the blank.
bool is_printable(unsigned char c) noexcept
{
    return c >= 0x20 && c < 0x7f;
}

}  // namespace

bx_error_t _bx_write_net_string(const char* text, FILE* stream) noexcept
{
    if (std::fputc('"', stream) == EOF) return _bx_set_error(bx_error_io);
    for (const char* p = text; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        int written;
        switch (c) {
        case '\t': written = std::fputs("\\t", stream); break;
        case '\n': written = std::fputs("\\n", stream); break;
        case '\r': written = std::fputs("\\r", stream); break;
        case '"': written = std::fputs("\\\"", stream); break;
        case '\\': written = std::fputs("\\\\", stream); break;
        default:
            if (is_printable(c))
                written = std::fputc(c, stream);
            else
                // Three digits keep a following octal digit out of the escape.
                written = std::fprintf(stream, is_octal_digit(p[1]) ? "\\%03o" : "\\%o", c);
            break;
        }
        if (written < 0) return _bx_set_error(bx_error_io);
    }
    if (std::fputc('"', stream) == EOF) return _bx_set_error(bx_error_io);
    return _bx_set_error(bx_error_none);
}

bx_error_t _bx_write_simple_evidence(const _bx_node_structure* node, size_t state, FILE* stream) noexcept
{
    int written;
    switch (node->discrete.subtype) {
    case bx_node_subtype_label: {
        const char* label = _bx_node_get_state_label(node, state);
        if (label[0] != '\0' && _bx_node_get_state_index(node, label) >= 0)
            return _bx_write_net_string(label, stream);
        written = std::fprintf(stream, "#%s", _bx_print_size(node->home, state));
        break;
    }
    case bx_node_subtype_interval:
        written = std::fprintf(stream, "#%s", _bx_print_size(node->home, state));
        break;
    case bx_node_subtype_boolean:
        written = std::fputs(state != 0 ? "true" : "false", stream);
        break;
    case bx_node_subtype_number:
        if (_bx_node_state_values_are_increasing(node)) {
            bx::detail::c_locale_scope c_locale;  // "." as the decimal point
            written = std::fprintf(stream, "%G", _bx_node_get_state_value(node, state));
        } else {
            written = std::fprintf(stream, "#%s", _bx_print_size(node->home, state));
        }
        break;
    default:
        return _bx_set_error(bx_error_error);
    }
    return _bx_set_error(written < 0 ? bx_error_io : bx_error_none);
}
