// simple_evidence.cpp: writing a state of a discrete node as a case-file
// finding, with labels quoted as NET string literals.
#include "files/files.h"

#include <cstdio>
#include <cstring>

bx_error_t _bx_write_simple_evidence(const _bx_node_structure* node, size_t state, FILE* stream) noexcept
{
    int written;
    switch (node->discrete.subtype) {
    case bx_node_subtype_label: {
        const char* label = _bx_node_get_state_label(node, state);
        if (label[0] != '\0' && _bx_node_get_state_index(node, label) >= 0)
            return _bx_write_string(stream, label);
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
