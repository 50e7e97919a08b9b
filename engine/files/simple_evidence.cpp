// simple_evidence.cpp: writing a state of a discrete node as a case-file
// finding, with labels quoted as NET string literals and numbered states by
// a value that reads back into the same state.
#include "files/files.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Writes into text a numbered node's state value with "%G" (more digits
// where that does not give the value back), and tells whether the text reads
// back into the same state: the values must increase, and a value too close
// to an earlier one, infinite or NaN, names another state or none.
bool value_names_state(const _bx_node_structure* node, size_t state, char (&text)[48]) noexcept
{
    if (!_bx_node_state_values_are_increasing(node)) return false;
    bx::detail::c_locale_scope c_locale;  // "." as the decimal point
    bx::detail::format_net_number(text, _bx_node_get_state_value(node, state), 6);
    const double read_back = std::strtod(text, nullptr);
    return _bx_node_state_value_to_state_index(node, read_back) == static_cast<ptrdiff_t>(state);
}

}  // namespace

bx_error_t _bx_write_simple_evidence(const _bx_node_structure* node, size_t state, FILE* stream) noexcept
{
    int written = 0;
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
    case bx_node_subtype_number: {
        char text[48];
        if (value_names_state(node, state, text)) {
            written = std::fputs(text, stream);
        } else {
            written = std::fprintf(stream, "#%s", _bx_print_size(node->home, state));
        }
        break;
    }
    case bx_node_subtype_error:
        return _bx_set_error(bx_error_error);
    }
    return _bx_set_error(written < 0 ? bx_error_io : bx_error_none);
}
