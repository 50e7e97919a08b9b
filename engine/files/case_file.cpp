// case_file.cpp: case files, one set of evidence as entries "name: finding",
// read into the entered evidence of a domain and written from it; and the
// reader of one finding, which the data-file reader shares to fill cases.
#include "files/files.h"

#include "inference/propagation/propagation.h"
#include "learning/learning.h"

#include <cmath>
#include <cstring>

namespace {

// The reading state of one file: the lexer, freed at the end of the scope.
struct case_pass {
    _bx_parse_data record;
    bx_error_t status;
    case_pass(FILE* stream, bx_parse_error_handler_t handler, void* data) noexcept
        : status(_bx_initialize_parse_data(&record, stream, nullptr, handler, data))
    {
    }
    ~case_pass() { _bx_free_parse_data(&record); }
    case_pass(const case_pass&) = delete;
    case_pass& operator=(const case_pass&) = delete;
};

const char* name_of(const _bx_node_structure* node) noexcept
{
    return node->name ? node->name : "";
}

// An engine call that the input asked for: 0, or "API error: <code>" and its
// code, which ends the reading.
bx_error_t api_call(_bx_parse_data* record, bx_status_t status) noexcept
{
    return status ? _bx_report_api_error(record, static_cast<bx_error_t>(status)) : bx_error_none;
}

// Selects the state as evidence (case index negative) or stores it in the
// case (data files).
bx_error_t set_state(_bx_node_structure* node, ptrdiff_t case_index, size_t state,
                     _bx_parse_data* record) noexcept
{
    if (case_index < 0) return api_call(record, bx_node_select_state(node, state));
    return api_call(record, bx_node_set_case_state(node, static_cast<size_t>(case_index), state));
}

// "#" and a state index: a whole number below the number of states, on the
// line of the "#" in a data file.
bx_error_t read_state_index(_bx_node_structure* node, ptrdiff_t case_index, _bx_parse_data* record) noexcept
{
    if (node->kind != bx_node_kind_discrete)
        return _bx_parse_fail(record, '#', "state index can only be specified for discrete nodes");
    const size_t line = record->line;
    const int token = _bx_next_token(record);
    const double x = record->number;
    const bool valid = token == bx_token_number && (case_index < 0 || record->line == line) && x >= 0 &&
                       x < static_cast<double>(node->discrete.number_of_states) && x == std::floor(x);
    if (!valid) return _bx_parse_fail(record, token, "`#' must be followed by a valid state index");
    return set_state(node, case_index, static_cast<size_t>(x), record);
}

// "(" one nonnegative number per state ")", entered as findings.
bx_error_t read_likelihood(_bx_node_structure* node, _bx_parse_data* record) noexcept
{
    if (node->kind != bx_node_kind_discrete)
        return _bx_parse_fail(record, '(', "likelihood can only be specified for discrete nodes");
    for (size_t state = 0; state < node->discrete.number_of_states; ++state) {
        const int token = _bx_next_token(record);
        if (token == ')') return _bx_parse_fail(record, token, "likelihood vector too short");
        if (token != bx_token_number) return _bx_parse_fail(record, token, "number expected");
        if (!(record->number >= 0))  // NaN included
            return _bx_parse_fail(record, token, "likelihood values must be nonnegative");
        const auto value = static_cast<bx_number_t>(record->number);
        if (bx_error_t result = api_call(record, bx_node_enter_finding(node, state, value))) return result;
    }
    const int token = _bx_next_token(record);
    if (token == ')') return bx_error_none;
    if (token == bx_token_number) return _bx_parse_fail(record, token, "likelihood vector too long");
    return _bx_parse_fail(record, token, "')' expected");
}

// The failure for a value of a continuous node that is not finite, however
// it is spelled (a number out of range, or a word for infinity or NaN).
bx_error_t not_finite(_bx_node_structure* node, int token, _bx_parse_data* record) noexcept
{
    return _bx_parse_fail(record, token, "the value of `%s' must be finite", name_of(node));
}

// A number: the value of a continuous node (finite, as evidence and in a
// case), or the state of a numbered or interval node that holds it.
// Unsuitable nodes are counted errors.
bx_error_t read_number(_bx_node_structure* node, ptrdiff_t case_index, _bx_parse_data* record) noexcept
{
    const double x = record->number;
    if (node->kind == bx_node_kind_continuous) {
        // A value must be finite, as bx_node_enter_value and
        // bx_node_set_case_value require: a parse error naming the node,
        // not the setter's usage.
        if (!std::isfinite(x)) return not_finite(node, bx_token_number, record);
        if (case_index < 0) return api_call(record, bx_node_enter_value(node, x));
        return api_call(record, bx_node_set_case_value(node, static_cast<size_t>(case_index), x));
    }
    const int subtype = node->discrete.subtype;
    if (subtype != bx_node_subtype_number && subtype != bx_node_subtype_interval) {
        _bx_report(record, "node %s: numeric findings are only allowed for CG, numbered, and interval nodes",
                   name_of(node));
        return bx_error_none;
    }
    if (!_bx_node_state_values_are_increasing(node)) {
        _bx_report(record, "the state values of `%s' do not form an increasing sequence", name_of(node));
        return bx_error_none;
    }
    const ptrdiff_t state = _bx_node_state_value_to_state_index(node, x);
    if (state < 0) {
        _bx_report(record, "no state of `%s' corresponds to the value %G", name_of(node), x);
        return bx_error_none;
    }
    return set_state(node, case_index, static_cast<size_t>(state), record);
}

// A state label (the text of a name or a string) of a labelled node: it must
// name exactly one state.
BX_HOT_TEXT_CLANG
bx_error_t read_label(_bx_node_structure* node, ptrdiff_t case_index, _bx_parse_data* record) noexcept
{
    if (node->kind != bx_node_kind_discrete || node->discrete.subtype != bx_node_subtype_label) {
        _bx_handle_parse_error(record, "state labels are only allowed for labeled nodes");
        return bx_error_none;
    }
    const ptrdiff_t state = _bx_node_get_state_index(node, record->token_text);
    if (state < 0) {
        _bx_report(record, "\"%s\" is not a (unique) state label of `%s'", record->token_text, name_of(node));
        return bx_error_none;
    }
    return set_state(node, case_index, static_cast<size_t>(state), record);
}

// Whether a name is a word that C's printf writes for an infinity or a NaN
// (inf, infinity, nan, in any case); with a sign or a payload it is read as
// a number.
bool names_non_finite_number(const char* text) noexcept
{
    for (const char* word : {"inf", "infinity", "nan"}) {
        size_t i = 0;
        while (word[i] && (text[i] | 0x20) == word[i]) ++i;
        if (!word[i] && !text[i]) return true;
    }
    return false;
}

// A name: false or true for a Boolean node, else a state label.
bx_error_t read_name(_bx_node_structure* node, ptrdiff_t case_index, _bx_parse_data* record) noexcept
{
    if (node->kind == bx_node_kind_continuous && names_non_finite_number(record->token_text))
        return not_finite(node, bx_token_name, record);
    if (node->kind == bx_node_kind_discrete && node->discrete.subtype == bx_node_subtype_boolean) {
        const char* text = record->token_text;
        if (std::strcmp(text, "false") == 0) return set_state(node, case_index, 0, record);
        if (std::strcmp(text, "true") == 0) return set_state(node, case_index, 1, record);
        _bx_handle_parse_error(record, "state of boolean node should be `false' or `true'");
        return bx_error_none;
    }
    return read_label(node, case_index, record);
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_parse_and_insert_finding(_bx_node_structure* node, ptrdiff_t case_index,
                                        _bx_parse_data* record) noexcept
{
    const int token = _bx_next_token(record);
    switch (token) {
    case '#': return read_state_index(node, case_index, record);
    case '(':
        if (case_index >= 0) break;  // a data file has no likelihoods
        return read_likelihood(node, record);
    case bx_token_end: return _bx_parse_fail(record, token, "unexpected end-of-file");
    case bx_token_string: return read_label(node, case_index, record);
    case bx_token_number: return read_number(node, case_index, record);
    case bx_token_name: return read_name(node, case_index, record);
    default: break;
    }
    return _bx_parse_fail(record, token, "illegal token");
}

namespace {

// ---------------------------------------------------------------------------
// Reading a case file

// The entries of a case file, read into the domain's evidence (retracted
// first). 0, or the code of the failure.
bx_error_t read_case_file(_bx_domain_structure* domain, FILE* stream, bx_parse_error_handler_t handler,
                          void* data) noexcept
{
    case_pass pass(stream, handler, data);
    if (pass.status) return pass.status;
    _bx_parse_data* record = &pass.record;
    record->home = domain;
    if (bx_status_t status = bx_domain_retract_findings(domain)) return static_cast<bx_error_t>(status);
    for (;;) {
        const int token = _bx_next_token(record);
        if (token == bx_token_end) break;
        if (token != bx_token_name && token != bx_token_dotted_name)
            return _bx_parse_fail(record, token, "node name expected");
        _bx_node_structure* node = _bx_home_get_node_by_name(domain, record->token_text);
        if (!node) return _bx_parse_fail(record, token, "the domain has no node named `%s'", record->token_text);
        if (node->kind != bx_node_kind_discrete && node->kind != bx_node_kind_continuous)
            return _bx_parse_fail(record, token, "only chance and decision nodes can have findings");
        // Evidence was retracted at the start: what is entered now comes
        // from this file. The new finding replaces the old.
        if (_bx_node_evidence_is_entered(node)) _bx_report(record, "findings specified twice for `%s'", name_of(node));
        if (bx_error_t result = _bx_expect(record, ':')) return result;
        if (bx_error_t result = _bx_parse_and_insert_finding(node, -1, record)) return result;
    }
    return record->error_count ? _bx_counted_failure(record) : bx_error_none;
}

bx_error_t parse_case(_bx_domain_structure* domain, const char* file_name, bx_parse_error_handler_t handler,
                      void* data) noexcept
{
    FILE* stream = _bx_open_file(file_name, "r");
    if (!stream) return bx_error_io;
    bx_error_t result;
    {
        bx::detail::c_locale_scope c_locale;
        result = c_locale.ok() ? read_case_file(domain, stream, handler, data)
                               : static_cast<bx_error_t>(_bx_error_code);
    }
    if (std::fclose(stream) != 0 && result == bx_error_none) result = bx_error_io;
    // A failed read leaves no evidence at all.
    if (result) (void)bx_domain_retract_findings(domain);
    return _bx_set_error(result);
}

// ---------------------------------------------------------------------------
// Writing a case file

// A number with "%G", or with more digits where "%G" would not read back
// to the same value of its type. false when writing fails.
template <class Number>
bool write_number(FILE* stream, Number value) noexcept
{
    char text[48];
    const int length = bx::detail::format_net_number(text, value, 6);
    return std::fwrite(text, 1, static_cast<size_t>(length), stream) == static_cast<size_t>(length);
}

// The state that a discrete node's entered findings select: exactly one
// finding 1.0 and every other 0.0; -1 for anything else.
ptrdiff_t selected_state(const _bx_node_structure* node) noexcept
{
    ptrdiff_t state = -1;
    for (size_t i = 0; i < node->discrete.number_of_states; ++i) {
        const bx_number_t finding = _bx_node_get_entered_finding(node, i);
        if (finding == 1 && state < 0)
            state = static_cast<ptrdiff_t>(i);
        else if (finding != 0)
            return -1;
    }
    return state;
}

// One line: "name: finding", and the node's label as a comment.
bx_error_t write_evidence(FILE* stream, _bx_node_structure* node) noexcept
{
    const char* name = bx_node_get_name(node);
    if (!name) return static_cast<bx_error_t>(_bx_error_code);
    bool written = std::fprintf(stream, "%s: ", name) >= 0;
    if (written && node->kind == bx_node_kind_continuous) {
        written = write_number(stream, node->continuous.entered_value);
    } else if (written) {
        const ptrdiff_t state = selected_state(node);
        if (state >= 0) {
            if (bx_error_t result = _bx_write_simple_evidence(node, static_cast<size_t>(state), stream)) return result;
        } else {
            for (size_t i = 0; written && i < node->discrete.number_of_states; ++i)
                written = std::fputc(i == 0 ? '(' : ' ', stream) != EOF &&
                          write_number(stream, _bx_node_get_entered_finding(node, i));
            written = written && std::fputc(')', stream) != EOF;
        }
    }
    if (written && node->label && node->label[0]) {
        written = std::fputs("\t% ", stream) >= 0;
        if (written && _bx_write_string(stream, node->label)) return bx_error_io;
    }
    written = written && std::fputc('\n', stream) != EOF;
    return written ? bx_error_none : bx_error_io;
}

bx_error_t write_case_file(_bx_domain_structure* domain, FILE* stream) noexcept
{
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        if (node->kind != bx_node_kind_discrete && node->kind != bx_node_kind_continuous) continue;
        if (!_bx_node_evidence_is_entered(node)) continue;
        if (bx_error_t result = write_evidence(stream, node)) return result;
    }
    return bx_error_none;
}

// Whether every entered finding and value of the domain has a text that
// reads back: an infinite likelihood (which evidence entry accepts) has
// none, so a file holding it could not be parsed again.
bool evidence_is_writable(const _bx_domain_structure* domain) noexcept
{
    for (const _bx_node_structure* node = domain->first_node; node; node = node->next) {
        if (node->kind != bx_node_kind_discrete && node->kind != bx_node_kind_continuous) continue;
        if (!_bx_node_evidence_is_entered(node)) continue;
        if (node->kind == bx_node_kind_continuous) {
            if (!std::isfinite(node->continuous.entered_value)) return false;
            continue;
        }
        for (size_t i = 0; i < node->discrete.number_of_states; ++i)
            if (!std::isfinite(_bx_node_get_entered_finding(node, i))) return false;
    }
    return true;
}

bx_error_t save_case(_bx_domain_structure* domain, const char* file_name) noexcept
{
    // Refused before the file is opened, so that no partial file is left.
    if (!evidence_is_writable(domain)) return _bx_set_error(bx_error_usage);
    return bx::detail::save_text_file(file_name, [&](FILE* stream) {
        bx::detail::c_locale_scope c_locale;
        return c_locale.ok() ? write_case_file(domain, stream) : static_cast<bx_error_t>(_bx_error_code);
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions

BX_HOT_TEXT
BX_API bx_status_t bx_domain_parse_case(bx_domain_t domain, const char* file_name, bx_parse_error_handler_t handler,
                                        void* data)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(file_name, bx_mark_status);
    return bx::detail::call_status([&] { return parse_case(domain, file_name, handler, data); });
}

BX_API bx_status_t bx_domain_save_case(bx_domain_t domain, const char* file_name)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(file_name, bx_mark_status);
    return bx::detail::call_status([&] { return save_case(domain, file_name); });
}
