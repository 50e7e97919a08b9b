// data_file.cpp: data files, many cases as a table of text: a header line
// of node names (after '#' when a count column comes first), then one line
// per case with one item per header node. Read cases are appended to the
// case data of a domain; chosen cases of chosen nodes are written.
#include "files/files.h"

#include "learning/learning.h"

#include <cmath>
#include <cstring>
#include <memory>

namespace {

using node_array = std::unique_ptr<_bx_node_structure*, bx::detail::free_with<void, _bx_free>>;

// The reading state of one file: the lexer, the header's nodes (a
// NULL-terminated list whose marks are cleared at the end) and the lines
// where the header and the current case start.
struct data_pass {
    _bx_parse_data record;
    bx_error_t status;
    node_array nodes;
    size_t node_count = 0;
    bool counts = false;  // the lines start with a count column
    data_pass(FILE* stream, size_t capacity, bx_parse_error_handler_t handler, void* data) noexcept
        : status(_bx_initialize_parse_data(&record, stream, nullptr, handler, data)),
          nodes(_bx_allocate_zeroed<_bx_node_structure*>(capacity))
    {
        if (!status && !nodes) status = bx_error_no_memory;
    }
    ~data_pass()
    {
        if (nodes) _bx_unmark_nodes(nodes.get());
        _bx_free_parse_data(&record);
    }
    data_pass(const data_pass&) = delete;
    data_pass& operator=(const data_pass&) = delete;
};

// Reports a counted message at the given line (the line where an
// incomplete header or case started) rather than where reading stopped.
void report_at_line(_bx_parse_data* record, size_t line, const char* message) noexcept
{
    const size_t current = record->line;
    record->line = line;
    _bx_handle_parse_error(record, message);
    record->line = current;
}

bx_error_t incomplete_line(_bx_parse_data* record, size_t line) noexcept
{
    report_at_line(record, line, "line is incomplete");
    return _bx_set_error(bx_error_parse);
}

// The error token of the lexer: its own code (its message was given), or
// "syntax error" when it left none.
bx_error_t lexer_failure(_bx_parse_data* record) noexcept
{
    if (record->token_error) return _bx_set_error(static_cast<bx_error_t>(record->token_error));
    return _bx_parse_fail(record, bx_token_error, "syntax error");
}

// The header: an optional '#' (count column) and ',', then node names
// separated by optional commas, all on the first line of the file. On
// return *token is the first token after the header.
bx_error_t read_header(_bx_domain_structure* domain, data_pass& pass, int* token) noexcept
{
    _bx_parse_data* record = &pass.record;
    int t = _bx_next_token(record);
    const size_t line = record->line;
    if (t == '#') {
        pass.counts = true;
        t = _bx_next_token(record);
        if (record->line != line) return incomplete_line(record, line);
        if (t == ',') {
            t = _bx_next_token(record);
            if (record->line != line) return incomplete_line(record, line);
        }
    }
    for (;;) {
        if (t != bx_token_name && t != bx_token_dotted_name) return _bx_parse_fail(record, t, "node name expected");
        _bx_node_structure* node = _bx_home_get_node_by_name(domain, record->token_text);
        if (!node) return _bx_parse_fail(record, t, "the domain has no node named `%s'", record->token_text);
        if (node->kind != bx_node_kind_discrete && node->kind != bx_node_kind_continuous)
            return _bx_parse_fail(record, t, "node `%s' is not a chance or a decision node", record->token_text);
        if (node->mark) return _bx_parse_fail(record, t, "node `%s' listed twice", record->token_text);
        node->mark = 1;
        pass.nodes.get()[pass.node_count++] = node;
        t = _bx_next_token(record);
        if (record->line != line) break;  // the header is complete
        if (t == ',') {
            t = _bx_next_token(record);
            if (record->line != line) return incomplete_line(record, line);
        }
    }
    *token = t;
    return bx_error_none;
}

// The count column of a case: a nonnegative number, finite in the number
// type (a count beyond its range is infinite there), then an optional
// comma. *ended tells that the line ended after the comma (every item
// missing).
bx_error_t read_count(_bx_domain_structure* domain, data_pass& pass, size_t index, size_t line, int* token,
                      bool* ended) noexcept
{
    _bx_parse_data* record = &pass.record;
    if (*token != bx_token_number) return _bx_parse_fail(record, *token, "case count expected");
    if (!(record->number >= 0)) return _bx_parse_fail(record, *token, "case counts must be nonnegative");
    const auto count = static_cast<bx_number_t>(record->number);
    if (std::isinf(count)) return _bx_parse_fail(record, *token, "case counts must be finite");
    if (bx_status_t status = bx_domain_set_case_count(domain, index, count))
        return _bx_report_api_error(record, static_cast<bx_error_t>(status));
    *token = _bx_next_token(record);
    if (record->line != line) return incomplete_line(record, line);
    if (*token == ',') {
        *token = _bx_next_token(record);
        if (record->line != line) {
            if (pass.node_count > 1) report_at_line(record, line, "the case has too few data items");
            *ended = true;
        }
    }
    return bx_error_none;
}

// The items of one case line, one per header node; on return *token is the
// first token of a later line.
bx_error_t read_case(_bx_domain_structure* domain, data_pass& pass, int* token) noexcept
{
    _bx_parse_data* record = &pass.record;
    const size_t line = record->line;
    const size_t index = bx_domain_new_case(domain);
    if (index == bx_mark_count) return _bx_report_api_error(record, static_cast<bx_error_t>(_bx_error_code));
    bool ended = false;
    if (pass.counts)
        if (bx_error_t result = read_count(domain, pass, index, line, token, &ended)) return result;
    // The line ends early: the remaining items are missing, which is an
    // error when any node after the current one is left.
    auto line_ended = [&](size_t i) noexcept {
        if (record->line == line) return false;
        if (i + 1 < pass.node_count) report_at_line(record, line, "the case has too few data items");
        return true;
    };
    for (size_t i = 0; i < pass.node_count && !ended; ++i) {
        if (*token == bx_token_end) return _bx_parse_fail(record, *token, "unexpected end-of-file");
        if (*token == bx_token_error) return lexer_failure(record);
        if (i > 0 && *token == ',') {  // the separator
            *token = _bx_next_token(record);
            if ((ended = line_ended(i))) break;
            if (*token == bx_token_end) return _bx_parse_fail(record, *token, "unexpected end-of-file");
            if (*token == bx_token_error) return lexer_failure(record);
        }
        if (*token == ',') continue;  // nothing before the comma: missing, and the comma separates the next
        if (*token != '*' && *token != '?') {
            _bx_push_back_token(record, *token);
            if (bx_error_t result = _bx_parse_and_insert_finding(pass.nodes.get()[i], static_cast<ptrdiff_t>(index),
                                                                 record))
                return result;
        }
        *token = _bx_next_token(record);
        ended = line_ended(i);
    }
    if (record->line == line) {
        if (*token == bx_token_end) return _bx_parse_fail(record, *token, "unexpected end-of-file");
        return _bx_parse_fail(record, *token, "the case has extra stuff at the end");
    }
    return bx_error_none;
}

// The cases of a data file, appended to the domain's. 0, or the code of
// the failure.
bx_error_t read_data_file(_bx_domain_structure* domain, FILE* stream, bx_parse_error_handler_t handler,
                          void* data) noexcept
{
    data_pass pass(stream, _bx_size_add(domain->node_count, 1), handler, data);
    if (pass.status) return _bx_set_error(pass.status);
    _bx_parse_data* record = &pass.record;
    record->home = domain;
    int token = bx_token_end;
    if (bx_error_t result = read_header(domain, pass, &token)) return result;
    if (token == bx_token_end) {
        _bx_issue_warning(record, "warning: file contains no cases");
    } else {
        while (token != bx_token_end)
            if (bx_error_t result = read_case(domain, pass, &token)) return result;
    }
    return record->error_count ? _bx_counted_failure(record) : bx_error_none;
}

bx_error_t parse_cases(_bx_domain_structure* domain, const char* file_name, bx_parse_error_handler_t handler,
                       void* data) noexcept
{
    FILE* stream = _bx_open_file(file_name, "r");
    if (!stream) return bx_error_io;
    const size_t case_count = domain->case_count;
    bx_error_t result;
    {
        bx::detail::c_locale_scope c_locale;
        result = c_locale.ok() ? read_data_file(domain, stream, handler, data)
                               : static_cast<bx_error_t>(_bx_error_code);
    }
    if (std::fclose(stream) != 0 && result == bx_error_none) result = bx_error_io;
    // A failed read appends no case; the cases from before stay as they were.
    if (result) (void)_bx_domain_set_number_of_cases(domain, case_count);
    return _bx_set_error(result);
}

// ---------------------------------------------------------------------------
// Writing a data file

// Counts are written as repeated lines without the count column, so each
// must then be a whole number of lines.
bool count_is_whole(bx_number_t count) noexcept
{
    return count == std::floor(count) && count < bx_number_t(4294967295.0);
}

// The arguments of a save, checked before the file is opened.
bool valid_save(_bx_domain_structure* domain, _bx_node_structure* const* nodes, const size_t* cases,
                int include_counts) noexcept
{
    if (!nodes[0] || !_bx_nodes_are_distinct(domain, nodes)) return false;
    for (_bx_node_structure* const* node = nodes; *node; ++node)
        if ((*node)->kind != bx_node_kind_discrete && (*node)->kind != bx_node_kind_continuous) return false;
    if (include_counts != 0 && include_counts != 1) return false;
    if (cases)
        for (const size_t* c = cases; *c != bx_mark_count; ++c)
            if (*c >= domain->case_count) return false;
    if (include_counts || !domain->case_counts) return true;
    if (cases) {
        for (const size_t* c = cases; *c != bx_mark_count; ++c)
            if (!count_is_whole(domain->case_counts[*c])) return false;
    } else {
        for (size_t c = 0; c < domain->case_count; ++c)
            if (!count_is_whole(domain->case_counts[c])) return false;
    }
    return true;
}

bool is_blank(const char* text) noexcept
{
    for (; *text; ++text)
        if (*text != ' ' && *text != '\t') return false;
    return true;
}

// Whether a save would write a missing item that the reader cannot see: a
// blank missing text leaves nothing but the separators, so a missing item
// reads back only between commas; and with one node and no count column, a
// missing case would be a blank line, which the reader skips (the case
// would be lost).
bool hides_missing_items(const _bx_domain_structure* domain, _bx_node_structure* const* nodes, const size_t* cases,
                         int include_counts, const char* separator, const char* missing) noexcept
{
    if (!is_blank(missing)) return false;
    const bool comma = std::strchr(separator, ',') != nullptr;
    if (comma && (include_counts || nodes[1])) return false;
    auto has_missing_item = [&](size_t index) noexcept {
        if (domain->case_counts && !include_counts && domain->case_counts[index] < 1) return false;  // no line
        for (_bx_node_structure* const* node = nodes; *node; ++node)
            if (!_bx_node_case_is_set(*node, index)) return true;
        return false;
    };
    if (cases) {
        for (const size_t* c = cases; *c != bx_mark_count; ++c)
            if (has_missing_item(*c)) return true;
    } else {
        for (size_t c = 0; c < domain->case_count; ++c)
            if (has_missing_item(c)) return true;
    }
    return false;
}

// The output of a save: the stream, the separator and missing texts, and
// the first failure (later writes are skipped).
struct data_output {
    FILE* stream;
    const char* separator;
    const char* missing;
    bx_error_t status = bx_error_none;

    void put(const char* text) noexcept
    {
        if (!status && std::fputs(text, stream) < 0) status = bx_error_io;
    }
    template <class Number>
    void number(Number value) noexcept
    {
        char text[48];
        bx::detail::format_net_number(text, value, 6);
        put(text);
    }
};

// The header: "#" and the separator with the count column, the node names
// joined by the separator, then a blank line.
void write_header(data_output& out, _bx_node_structure* const* nodes, int include_counts) noexcept
{
    if (include_counts) {
        out.put("#");
        out.put(out.separator);
    }
    for (_bx_node_structure* const* node = nodes; *node && !out.status; ++node) {
        const char* name = bx_node_get_name(*node);
        if (!name) {
            out.status = static_cast<bx_error_t>(_bx_error_code);
            return;
        }
        if (node != nodes) out.put(out.separator);
        out.put(name);
    }
    out.put("\n\n");
}

// One data line: each node's value or the missing text, joined by the
// separator.
void output_case_data_by_index(data_output& out, _bx_node_structure* const* nodes, size_t index) noexcept
{
    for (_bx_node_structure* const* node = nodes; *node && !out.status; ++node) {
        if (node != nodes) out.put(out.separator);
        if (!_bx_node_case_is_set(*node, index)) {
            out.put(out.missing);
        } else if ((*node)->kind == bx_node_kind_continuous) {
            out.number(_bx_node_get_case_value(*node, index));
        } else if (bx_error_t result = _bx_write_simple_evidence(
                       *node, static_cast<size_t>((*node)->discrete.case_states[index]), out.stream)) {
            out.status = result;
        }
    }
    out.put("\n");
}

// One case: with the count column its count and a data line; without it
// the data line once per unit of its count.
void save_case_by_index(_bx_domain_structure* domain, data_output& out, _bx_node_structure* const* nodes,
                        size_t index, int include_counts) noexcept
{
    const bx_number_t count = domain->case_counts ? domain->case_counts[index] : bx_number_t(1);
    if (include_counts) {
        out.number(count);
        out.put(out.separator);
        output_case_data_by_index(out, nodes, index);
        return;
    }
    const auto lines = static_cast<unsigned long>(count);
    for (unsigned long line = 0; line < lines && !out.status; ++line) output_case_data_by_index(out, nodes, index);
}

bx_error_t write_data_file(_bx_domain_structure* domain, FILE* stream, _bx_node_structure* const* nodes,
                           const size_t* cases, int include_counts, const char* separator,
                           const char* missing) noexcept
{
    data_output out{stream, separator, missing};
    write_header(out, nodes, include_counts);
    if (cases) {
        for (const size_t* c = cases; *c != bx_mark_count && !out.status; ++c)
            save_case_by_index(domain, out, nodes, *c, include_counts);
    } else {
        for (size_t c = 0; c < domain->case_count && !out.status; ++c)
            save_case_by_index(domain, out, nodes, c, include_counts);
    }
    return out.status;
}

bx_error_t save_cases(_bx_domain_structure* domain, const char* file_name, _bx_node_structure* const* nodes,
                      const size_t* cases, int include_counts, const char* separator, const char* missing) noexcept
{
    return bx::detail::save_text_file(file_name, [&](FILE* stream) {
        bx::detail::c_locale_scope c_locale;
        return c_locale.ok()
                   ? write_data_file(domain, stream, nodes, cases, include_counts, separator, missing)
                   : static_cast<bx_error_t>(_bx_error_code);
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Public functions

BX_API bx_status_t bx_domain_parse_cases(bx_domain_t domain, const char* file_name,
                                         bx_parse_error_handler_t handler, void* data)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(file_name, bx_mark_status);
    return bx::detail::call_status([&] { return parse_cases(domain, file_name, handler, data); });
}

BX_API bx_status_t bx_domain_save_cases(bx_domain_t domain, const char* file_name, bx_node_t* nodes,
                                        const size_t* cases, int include_counts, const char* separator,
                                        const char* missing)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(file_name, bx_mark_status);
    BX_REQUIRE(nodes, bx_mark_status);
    BX_REQUIRE(separator, bx_mark_status);
    BX_REQUIRE(missing, bx_mark_status);
    BX_REQUIRE(valid_save(domain, nodes, cases, include_counts), bx_mark_status);  // nodes, cases and counts
    // Every missing item must be seen by the reader.
    BX_REQUIRE(!hides_missing_items(domain, nodes, cases, include_counts, separator, missing), bx_mark_status);
    return bx::detail::call_status(
        [&] { return save_cases(domain, file_name, nodes, cases, include_counts, separator, missing); });
}
