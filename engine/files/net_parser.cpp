// net_parser.cpp: the NET parser of nets and nodes: the public entry points
// for files, streams and strings, recognition of the old dialect, the net
// block, node declarations of every category and kind with their states,
// subtypes, state values and attributes, resolution of node names (through
// class instances too), and reading lists of node names.
#include "files/files.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>

#include "tables/tables.h"

namespace {

// A home counts as a class when it has a class collection; only then are dotted node names split
// into an instance name and the rest, and plain declarations may not use a dotted name.
bool is_class(const _bx_domain_structure* home) noexcept
{
    return home->class_collection != nullptr;
}

// Compares against the text of the current token, so it is only meaningful right after a name
// token has been read.
bool is_keyword(const _bx_parse_data* record, const char* keyword) noexcept
{
    return std::strcmp(record->token_text, keyword) == 0;
}

// Deletes a domain that a failed parse made, keeping the failure's code.
void delete_partial_domain(_bx_domain_structure* domain) noexcept
{
    // bx_domain_delete may overwrite the global error code, so the code of the failure that led
    // here is saved before and put back after, letting callers still report the original cause.
    const int code = _bx_error_code;
    bx_domain_delete(domain);
    _bx_error_code = code;
}

// Lets a unique_ptr delete a half-built domain on every early return from parse_net; release()
// hands the domain over on success, and a null pointer never reaches the deleter.
struct partial_domain_deleter {
    void operator()(_bx_domain_structure* domain) const noexcept { delete_partial_domain(domain); }
};
using partial_domain = std::unique_ptr<_bx_domain_structure, partial_domain_deleter>;

// The parse data record of one pass, freed at the end of the scope.
struct parse_pass {
    // Owns the tokenizer state of one pass over the input; status holds the result of
    // initialization, and the destructor frees the record whatever that status was.
    _bx_parse_data record;
    bx_error_t status;
    parse_pass(FILE* stream, const char* text, bx_parse_error_handler_t handler, void* data) noexcept
        : status(_bx_initialize_parse_data(&record, stream, text, handler, data))
    {
    }
    ~parse_pass() { _bx_free_parse_data(&record); }
    parse_pass(const parse_pass&) = delete;
    parse_pass& operator=(const parse_pass&) = delete;
};

// ---------------------------------------------------------------------------
// Node attributes

// Frees a partly built array of state labels and the labels in it.
void free_state_labels(char** labels, size_t count) noexcept
{
    // Only the first count entries are filled, so entries past count are never freed.
    for (size_t i = 0; i < count; ++i) _bx_free(labels[i]);
    _bx_free(labels);
}

bx_error_t parse_subtype(_bx_node_structure* node, _bx_parse_data* record) noexcept
{
    // A non-discrete node gets a report but the subtype word is still read, so the parse stays in
    // step with the input and can go on to find more errors.
    static constexpr const char* expected = "`label', `boolean', `number', or `interval' expected";
    const bool discrete = node->kind == bx_node_kind_discrete;
    if (!discrete) _bx_handle_parse_error(record, "subtype designations only make sense for discrete nodes");
    const int token = _bx_next_token(record);
    if (token != bx_token_name) return _bx_parse_fail(record, token, "%s", expected);
    bx_node_subtype_t subtype = bx_node_subtype_label;
    // An unknown word is reported but not fatal: the subtype then stays label and parsing
    // continues, the error counted for the final result.
    if (is_keyword(record, "boolean"))
        subtype = bx_node_subtype_boolean;
    else if (is_keyword(record, "number"))
        subtype = bx_node_subtype_number;
    else if (is_keyword(record, "interval"))
        subtype = bx_node_subtype_interval;
    else if (!is_keyword(record, "label"))
        _bx_handle_parse_error(record, expected);
    if (discrete) node->discrete.subtype = subtype;
    return bx_error_none;
}

bx_error_t parse_state_values(_bx_node_structure* node, _bx_parse_data* record) noexcept
{
    if (node->kind != bx_node_kind_discrete)
        return _bx_parse_fail(record, 0, "only discrete nodes can have state values");
    // Only number and interval nodes carry values: a number node has one value per state, an
    // interval node one bound more than its states.
    const int subtype = node->discrete.subtype;
    if (subtype != bx_node_subtype_number && subtype != bx_node_subtype_interval)
        return _bx_parse_fail(record, 0, "only numeric nodes can have state values");
    if (!node->discrete.state_labels) return _bx_parse_fail(record, 0, "states must be specified before state values");
    if (node->discrete.state_values) return _bx_parse_fail(record, 0, "state values have already been specified");

    const size_t n = node->discrete.number_of_states;
    // The array always has n + 1 slots, enough for either subtype, and is zeroed so that a short
    // list leaves zeros in the slots it did not reach.
    double* values = _bx_allocate_zeroed<double>(_bx_size_add(n, 1));
    if (!values) return bx_error_no_memory;
    // Once attached, the node frees the values with itself, so the early returns below leave no
    // block behind.
    node->discrete.state_values = values;  // the node owns them from here on
    if (bx_error_t failure = _bx_expect(record, '(')) return failure;

    size_t count = 0;
    for (;;) {
        // Expression tokens are read here so that a leading + or - arrives as its own token; the
        // sign is applied after the magnitude is known.
        int token = _bx_get_expr_token(record);
        if (token == ')') break;
        double sign = 1.0;
        if (token == '+' || token == '-') {
            sign = token == '-' ? -1.0 : 1.0;
            token = _bx_get_expr_token(record);
        }
        double value;
        if (token == bx_token_number)
            value = record->number;
        else if (token == bx_token_name && is_keyword(record, "infinity"))
            value = DBL_MAX;  // the writer prints the largest double as the word again
        else
            return _bx_parse_fail(record, token, "state value expected");
        // A number beyond the range of a double converts to an infinity;
        // it is stored as the largest finite double of its sign, as
        // bx_node_set_state_value stores it, the value that stands for an
        // infinite bound everywhere.
        if (std::isinf(value)) value = DBL_MAX;
        // Values past slot n are counted but not stored, so an overlong list cannot write past the
        // array and still yields the count error below.
        if (count <= n) values[count] = sign * value;
        ++count;
    }
    // For example, an interval node with 3 states needs 4 bounds such as (0 1 2 infinity); a
    // number node with 3 states needs exactly 3 values.
    if (count != (subtype == bx_node_subtype_number ? n : n + 1))
        _bx_handle_parse_error(record, "incorrect number of state values");
    return bx_error_none;
}

// One attribute of a node block, after its name and '='.
bx_error_t parse_node_attribute(_bx_node_structure* node, _bx_parse_data* record) noexcept
{
    // Each branch reads the value after `=' but leaves the closing `;' to _bx_parse_node.
    if (is_keyword(record, "label")) {
        const int token = _bx_next_token(record);
        if (token != bx_token_string) return _bx_parse_fail(record, token, "string expected");
        if (bx_node_set_label(node, record->token_text)) return _bx_report_api_error(record, bx_error_code());
        return bx_error_none;
    }
    if (is_keyword(record, "position")) {
        double position[2] = {0.0, 0.0};
        // Positions may be negative and are truncated toward zero without the half-unit rounding
        // used for sizes, since the rounding argument is 0.0.
        if (bx_error_t failure = _bx_get_numbers(position, 2, /*negatives_allowed=*/1, record)) return failure;
        (void)bx_node_set_position(node, _bx_coordinate(position[0], 0.0), _bx_coordinate(position[1], 0.0));
        return bx_error_none;
    }
    if (is_keyword(record, "states")) {
        // Only a discrete node owns state labels: any other node would leak them.
        bool discard = true;
        // With discard set, _bx_get_states still reads the whole list and frees it, so a misplaced
        // or repeated states attribute costs only a report.
        if (node->kind != bx_node_kind_discrete)
            _bx_handle_parse_error(record, "only discrete nodes can have states");
        else if (node->discrete.state_labels)
            _bx_handle_parse_error(record, "states specified twice (or more)");
        else
            discard = false;
        return _bx_get_states(node, discard, record);
    }
    if (is_keyword(record, "subtype")) return parse_subtype(node, record);
    if (is_keyword(record, "state_values")) return parse_state_values(node, record);
    // Any attribute name not recognised above is taken as a user attribute with a string value.
    return _bx_parse_user_attribute(record, &node->attributes);
}

// The end of a node block.
void finish_node(_bx_node_structure* node, _bx_parse_data* record) noexcept
{
    // Attributes were collected one by one during the block; the list is reversed once here, at
    // the end, so its order flips exactly once.
    node->attributes = _bx_reverse_attribute_list(node->attributes);
    // The check runs at the end of the block because states and subtype may appear in either order
    // within it.
    if (node->kind == bx_node_kind_discrete && node->discrete.subtype == bx_node_subtype_boolean &&
        node->discrete.number_of_states != 2)
        _bx_handle_parse_error(record, "a boolean node must have exactly two states");
}

// ---------------------------------------------------------------------------
// The top level

bx_error_t parse_net_block(_bx_parse_data* record) noexcept
{
    _bx_domain_structure* home = record->home;
    // The net block is `net { name = value; ... }'; node_size is the one attribute given numbers
    // rather than a string.
    if (bx_error_t failure = _bx_expect(record, '{')) return failure;
    for (;;) {
        const int token = _bx_next_token(record);
        if (token == '}') {
            // As with node attributes, the domain's attribute list is reversed once, when the
            // block closes.
            home->attributes = _bx_reverse_attribute_list(home->attributes);
            return _bx_set_error(bx_error_none);
        }
        if (token != bx_token_name) return _bx_parse_fail(record, token, "`}' or an attribute name expected");
        if (bx_error_t failure = _bx_expect(record, '=')) return failure;
        bx_error_t status = is_keyword(record, "node_size") ? _bx_parse_node_size(record)
                                                            : _bx_parse_user_attribute(record, &home->attributes);
        if (status) return status;
        if (bx_error_t failure = _bx_expect(record, ';')) return failure;
    }
}

// The declarations of a NET text up to the end of input.
BX_HOT_TEXT_CLANG
bx_error_t parse_declarations(_bx_parse_data* record) noexcept
{
    // Each declaration begins with a name token naming its type: one of the node keywords,
    // `potential' or `net'; anything else ends the parse at once.
    for (;;) {
        const int token = _bx_next_token(record);
        if (token == bx_token_end) break;
        if (token != bx_token_name) return _bx_parse_fail(record, token, "unexpected token");
        bx_error_t status;
        if (_bx_is_node_keyword(record->token_text))
            status = _bx_parse_node_declaration(record);
        else if (is_keyword(record, "potential"))
            status = _bx_parse_potential(record);
        else if (is_keyword(record, "net"))
            status = parse_net_block(record);
        else
            return _bx_parse_fail(record, token, "unknown object type: %s", record->token_text);
        if (status) return status;
    }
    // Links can be checked only after every declaration is read, because a potential may name
    // nodes declared after it.
    if (bx_error_t failure = _bx_parse_check_links(record)) return failure;
    // Errors reported through _bx_handle_parse_error or _bx_report do not stop the parse, but each
    // is counted; a nonzero count turns the whole parse into a failure here.
    if (record->error_count)
        return _bx_counted_failure(record);
    return bx_error_none;
}

// true when the input starts as the old dialect does: a name, a string and
// three numbers. Read with a record of its own that reports nothing.
bool starts_as_old_dialect(FILE* stream, const char* text, bx_error_t* status) noexcept
{
    // The probe has no handler, so a text that is not in the old dialect produces no reports while
    // its first tokens are read with the old tokenizer.
    parse_pass probe(stream, text, nullptr, nullptr);
    *status = probe.status;
    if (probe.status) return false;
    probe.record.token_reader = _bx_get_old_token;
    static constexpr int header[] = {bx_token_name, bx_token_string, bx_token_number, bx_token_number,
                                     bx_token_number};
    // The header must be exactly a name, a string and three numbers, in that order; the first
    // token that differs means the new dialect.
    for (int expected : header)
        if (_bx_next_token(&probe.record) != expected) return false;
    return true;
}

// Reads a domain from a stream (file_name: its name, or NULL) or a text.
BX_HOT_TEXT
_bx_domain_structure* parse_net(FILE* stream, const char* file_name, const char* text,
                                bx_parse_error_handler_t handler, void* data) noexcept
{
    // The stream position is saved before the probe so that the real parse can start again from
    // the same place; a text needs no rewinding, since each pass reads it from its start.
    long start = 0;
    if (stream && (start = std::ftell(stream)) < 0) return _bx_fail(bx_error_io, nullptr);
    bx_error_t status;
    const bool old_dialect = starts_as_old_dialect(stream, text, &status);
    if (status) return _bx_fail(status, nullptr);
    if (stream && std::fseek(stream, start, SEEK_SET) != 0) return _bx_fail(bx_error_io, nullptr);
    // The probe may have left a code in the global error state; it is cleared so that only the
    // real parse decides the result.
    _bx_error_code = bx_error_none;
    if (old_dialect) return _bx_parse_old_net(stream, file_name, text, handler, data);

    // A fresh pass over the same input, now with the caller's handler, so reports from the probe
    // never reach the caller.
    parse_pass pass(stream, text, handler, data);
    if (pass.status) return _bx_fail(pass.status, nullptr);
    partial_domain domain(bx_new_domain());
    if (!domain) return nullptr;
    if (file_name && !(domain->file_name = _bx_copy_file_name(file_name))) return nullptr;
    pass.record.home = domain.get();
    // On failure the domain is deleted by the partial_domain guard as this function returns, with
    // the error code of the parse kept.
    if (bx_error_t failure = parse_declarations(&pass.record)) {
        (void)_bx_parse_failure_after_links(&pass.record, failure);
        return nullptr;
    }
    // Nodes and tables are listed in the reverse of their creation order, and this puts them in
    // the order they were read.
    _bx_reorder_parsed_lists(domain.get());
    _bx_error_code = bx_error_none;
    return domain.release();
}

// ---------------------------------------------------------------------------
// Name resolution

// The output clone of a class output in an instance of the class, or NULL.
_bx_node_structure* output_clone(const _bx_node_structure* instance, const _bx_node_structure* output) noexcept
{
    // An index is looked up only when the output really belongs to the instance's class; otherwise
    // it is -1 and no clone is returned.
    const _bx_domain_structure* class_ = instance->instance_part.class_;
    const ptrdiff_t index = class_ && output->home == class_ ? _bx_output_index(output) : -1;
    const _bx_instance_part& part = instance->instance_part;
    // The index is checked against the instance's clone count before use, so an output without a
    // clone yields NULL rather than a read past the array.
    if (index < 0 || static_cast<size_t>(index) >= part.clone_count) return nullptr;
    return part.output_clones[index];
}

// Resolves inst.rest: the rest in the instance's class, then the instance's
// clone of that output. The recursion follows the instance hierarchy, which
// has no cycles, so it is no deeper than the classes that exist.
_bx_node_structure* resolve_through_instance(_bx_domain_structure* home, _bx_node_structure* node, char* rest,
                                             _bx_parse_data* record) noexcept
{
    // Only an instance node has outputs to reach through a dot; any other node named before a dot
    // is reported and resolution fails.
    if (node->category != bx_node_category_instance) {
        const char* name = node->name ? node->name : "";
        if (home->class_name)
            _bx_report(record, "node `%s' is not an instance node in class `%s'", name, home->class_name);
        else
            _bx_report(record, "node `%s' is not an instance node", name);
        return nullptr;
    }
    _bx_domain_structure* class_ = node->instance_part.class_;
    if (!class_) return nullptr;
    // rest may itself contain dots, so this lookup recurses: for "a.b.c", a is found here, then
    // "b.c" is looked up in a's class, and so on down the hierarchy.
    _bx_node_structure* output = _bx_lookup_node(class_, rest, record);
    if (!output) return nullptr;
    _bx_node_structure* clone = output_clone(node, output);
    if (!clone) {
        if (class_->class_name)
            _bx_report(record, "node `%s' is not an output node in class `%s'", rest, class_->class_name);
        else
            _bx_report(record, "node `%s' is not an output node", rest);
    }
    return clone;
}

}  // namespace

// ---------------------------------------------------------------------------
// Parser pieces shared with the parsers of potentials, classes and the old
// dialect

int _bx_coordinate(double value, double rounding) noexcept
{
    // The rounding is added and the result truncated toward zero, so with 0.5: 2.3 gives 2, 2.6
    // gives 3, and -2.6 gives -2.
    value += rounding;
    // NaN maps to 0 and values beyond the int range are clamped to INT_MIN or INT_MAX, so the
    // conversion never overflows.
    if (std::isnan(value)) return 0;
    if (value <= static_cast<double>(INT_MIN)) return INT_MIN;
    if (value >= static_cast<double>(INT_MAX)) return INT_MAX;
    return static_cast<int>(value);
}

BX_HOT_TEXT_CLANG
bool _bx_is_node_keyword(const char* name) noexcept
{
    // These are the six words that can open a node declaration; the following word, if any, is
    // read by _bx_parse_node_declaration.
    static constexpr const char* keywords[] = {"node", "decision", "utility", "function", "continuous", "discrete"};
    for (const char* keyword : keywords)
        if (std::strcmp(name, keyword) == 0) return true;
    return false;
}

BX_HOT_TEXT
bx_error_t _bx_parse_node_declaration(_bx_parse_data* record) noexcept
{
    // Chance and discrete are the defaults, so `node' alone and `decision' alone both give
    // discrete nodes; utility and function nodes get no kind.
    int category = bx_node_category_chance, kind = bx_node_kind_discrete;
    if (is_keyword(record, "decision")) {
        category = bx_node_category_decision;
    } else if (is_keyword(record, "utility")) {
        category = bx_node_category_utility;
        kind = bx_node_kind_none;
    } else if (is_keyword(record, "function")) {
        category = bx_node_category_function;
        kind = bx_node_kind_none;
    } else if (is_keyword(record, "continuous")) {
        // `continuous' and `discrete' are prefixes and must be followed by a second keyword;
        // `discrete decision' makes a discrete decision node.
        const int token = _bx_next_token(record);
        if (token != bx_token_name || !is_keyword(record, "node"))
            return _bx_parse_fail(record, token, "keyword `node' expected");
        kind = bx_node_kind_continuous;
    } else if (is_keyword(record, "discrete")) {
        const int token = _bx_next_token(record);
        if (token != bx_token_name || !(is_keyword(record, "node") || is_keyword(record, "decision")))
            return _bx_parse_fail(record, token, "keyword `node' or keyword `decision' expected");
        if (is_keyword(record, "decision")) category = bx_node_category_decision;
    }
    return _bx_parse_node(category, kind, record);
}

BX_HOT_TEXT
bx_error_t _bx_parse_node(int category, int kind, _bx_parse_data* record) noexcept
{
    _bx_domain_structure* home = record->home;
    // The node exists in the home before its name is read, and the attribute loop below fills it
    // in place.
    _bx_node_structure* node =
        bx_domain_new_node(home, static_cast<bx_node_category_t>(category), static_cast<bx_node_kind_t>(kind));
    if (!node) return _bx_report_api_error(record, bx_error_code());

    const int token = _bx_next_token(record);
    // Dotted names are accepted as plain node names only outside classes, where no instance
    // resolution splits them.
    if (token != bx_token_name && !(token == bx_token_dotted_name && !is_class(home)))
        return _bx_parse_fail(record, token, "name expected");
    if (bx_error_t status = static_cast<bx_error_t>(bx_node_set_name(node, record->token_text))) {
        // A duplicate name gets its own message naming the clash; every other failure of the
        // setter is reported as an API error.
        if (status != bx_error_twice) return _bx_report_api_error(record, status);
        _bx_report(record, "a node with name `%s' already exists", record->token_text);
        return _bx_set_error(bx_error_twice);
    }

    if (bx_error_t failure = _bx_expect(record, '{')) return failure;
    for (;;) {
        const int attribute = _bx_next_token(record);
        if (attribute == '}') break;
        if (attribute != bx_token_name)
            return _bx_parse_fail(record, attribute, "`}' or an attribute name expected");
        if (bx_error_t failure = _bx_expect(record, '=')) return failure;
        if (bx_error_t failure = parse_node_attribute(node, record)) return failure;
        if (bx_error_t failure = _bx_expect(record, ';')) return failure;
    }
    finish_node(node, record);
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
bx_error_t _bx_get_states(_bx_node_structure* node, bool discard, _bx_parse_data* record) noexcept
{
    if (bx_error_t failure = _bx_expect(record, '(')) return failure;
    // The labels gather in a local array while they fit, so that a node of
    // a few states costs one array of its exact size; longer lists move to
    // a growing block of the allocator.
    char* few[16];
    // labels starts on the local array and switches to an allocated block only after 16 labels;
    // the fail lambda checks which one is in use to free the right way.
    char** labels = few;
    size_t capacity = sizeof few / sizeof *few, count = 0;
    auto fail = [&](bx_error_t status) noexcept {
        // An allocated array is freed together with its strings; the local array itself is not
        // freed, only the strings in it.
        if (labels != few) {
            free_state_labels(labels, count);
        } else {
            for (size_t i = 0; i < count; ++i) _bx_free(few[i]);
        }
        return status;
    };
    for (;;) {
        const int token = _bx_next_token(record);
        if (token == ')') break;
        if (token != bx_token_string) return fail(_bx_parse_fail(record, token, "state or `)' expected"));
        // When the local array fills, its 16 pointers are copied into a block of twice that size;
        // later growth reallocates the block itself.
        if (count == capacity) {
            const size_t grown_capacity = _bx_size_multiply(2, capacity);
            char** grown = labels == few ? _bx_allocate_array<char*>(grown_capacity)
                                         : _bx_reallocate_array(labels, grown_capacity);
            if (!grown) return fail(bx_error_no_memory);
            // The copy happens after the allocation succeeds, so on failure the labels are still
            // in few and are freed from there.
            if (labels == few) std::memcpy(grown, few, sizeof few);
            labels = grown;
            capacity = grown_capacity;
        }
        if (!(labels[count] = _bx_allocate_string(record->token_text))) return fail(bx_error_no_memory);
        ++count;
    }
    // An empty list `()' is an error reported at the closing parenthesis.
    if (count == 0) return fail(_bx_parse_fail(record, ')', "empty list of states"));
    // Discarding still succeeds: the labels are read so the parse stays in step, then freed as on
    // failure.
    if (discard) return fail(_bx_set_error(bx_error_none));
    if (labels == few) {
        labels = _bx_allocate_array<char*>(count);
        if (!labels) {
            // labels is pointed back at few so that fail frees the strings without treating few as
            // an allocated block.
            labels = few;
            return fail(bx_error_no_memory);
        }
        std::memcpy(labels, few, count * sizeof *labels);
    } else {
        // A grown block is trimmed to the exact count so the node keeps no spare capacity.
        labels = static_cast<char**>(_bx_shrink(labels, count * sizeof *labels));
    }
    node->discrete.state_labels = labels;
    node->discrete.number_of_states = count;
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
bx_error_t _bx_parse_node_size(_bx_parse_data* record) noexcept
{
    double size[2] = {0.0, 0.0};
    // Negative sizes are rejected here, and each value is rounded to the nearest integer by adding
    // 0.5 before truncating.
    if (bx_error_t failure = _bx_get_numbers(size, 2, /*negatives_allowed=*/0, record)) return failure;
    (void)bx_domain_set_node_size(record->home, _bx_coordinate(size[0], 0.5), _bx_coordinate(size[1], 0.5));
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
bx_error_t _bx_parse_user_attribute(_bx_parse_data* record, _bx_attribute_structure** list) noexcept
{
    // The key must outlive the value's token; short keys need no allocation.
    char short_key[64];
    // The key must be copied because reading the value's token replaces record->token_text; keys
    // shorter than 64 bytes fit with their terminator in the stack buffer.
    const size_t length = std::strlen(record->token_text);
    char* key = length < sizeof short_key ? short_key : _bx_allocate_array<char>(length + 1);
    if (!key) return bx_error_no_memory;
    std::memcpy(key, record->token_text, length + 1);
    const int token = _bx_next_token(record);
    bx_error_t status;
    if (token != bx_token_string)
        status = _bx_parse_fail(record, token, "value of a user-defined attribute must be a string");
    else if ((status = _bx_insert_attribute(list, key, record->token_text, /*check=*/1)))
        status = _bx_report_api_error(record, status);
    // The key is released on every path, success or failure, before the status is returned.
    if (key != short_key) _bx_free(key);
    return status;
}

_bx_attribute_structure* _bx_reverse_attribute_list(_bx_attribute_structure* list) noexcept
{
    // Reverses the list in place by turning each next pointer around, using no allocation; an
    // empty list returns NULL.
    _bx_attribute_structure* reversed = nullptr;
    while (list) {
        _bx_attribute_structure* next = list->next;
        list->next = reversed;
        reversed = list;
        list = next;
    }
    return reversed;
}

BX_HOT_TEXT_CLANG
void _bx_reorder_parsed_lists(_bx_domain_structure* home) noexcept
{
    // Both reversals flip the node and table lists once, so this must run once per parse, after
    // the last declaration.
    _bx_home_reverse_nodes(home);
    _bx_domain_reverse_tables(home);
}

BX_HOT_TEXT
_bx_node_structure* _bx_lookup_node(_bx_domain_structure* home, char* name, _bx_parse_data* record) noexcept
{
    // Only inside a class does a dot separate an instance name from the rest; in a domain the
    // whole dotted name is looked up as it stands.
    char* dot = is_class(home) ? std::strchr(name, '.') : nullptr;
    // The name is cut at its first dot in place, so the caller's buffer must be writable; the dot
    // is put back below on every path.
    if (dot) *dot = '\0';  // the instance's name, up to the first dot
    _bx_node_structure* node = _bx_home_get_node_by_name(home, name);
    _bx_node_structure* result = nullptr;
    if (!node) {
        if (home->class_name)
            _bx_report(record, "class `%s' has no node named `%s'", home->class_name, name);
        else
            _bx_report(record, "node `%s' not found", name);
    } else if (!dot) {
        result = node;
    } else {
        result = resolve_through_instance(home, node, dot + 1, record);
    }
    if (dot) *dot = '.';
    // The global error code tells callers whether the lookup failed, since a NULL result carries
    // no reason of its own.
    _bx_set_error(result ? bx_error_none : bx_error_parse);
    return result;
}

// ---------------------------------------------------------------------------
// Public functions

namespace {

// The parse of a domain from an open stream or a text, under the C locale.
BX_HOT_TEXT_CLANG
_bx_domain_structure* parse_domain_in_c_locale(FILE* stream, const char* file_name, const char* text,
                                               bx_parse_error_handler_t handler, void* data) noexcept
{
    // Numbers are read under the C locale so that a decimal point parses the same whatever the
    // process locale is; if the locale cannot be set, nothing is read.
    bx::detail::c_locale_scope c_locale;
    if (!c_locale.ok()) return nullptr;
    return parse_net(stream, file_name, text, handler, data);
}

// Reads node names from a file into a new NULL-terminated array.
_bx_node_structure** parse_node_names(_bx_domain_structure* home, const char* file_name,
                                      bx_parse_error_handler_t handler, void* data) noexcept
{
    // The file holds whitespace-separated node names, each of which must exist in home.
    FILE* stream = _bx_open_file(file_name, "r");
    if (!stream) return nullptr;
    _bx_node_structure** nodes = nullptr;
    {
        bx::detail::c_locale_scope c_locale;
        if (!c_locale.ok()) {
            std::fclose(stream);
            return nullptr;
        }
        // Capacity starts at one more than the node count, leaving room for the terminating NULL;
        // the same node may be listed more than once.
        size_t capacity = _bx_size_add(home->node_count, 1), count = 0;
        nodes = _bx_allocate_array<_bx_node_structure*>(capacity);
        parse_pass pass(stream, nullptr, handler, data);
        bx_error_t status = nodes ? pass.status : bx_error_no_memory;
        while (status == bx_error_none) {
            const int token = _bx_next_token(&pass.record);
            if (token == bx_token_end) break;
            if (token != bx_token_name && token != bx_token_dotted_name) {
                status = _bx_parse_fail(&pass.record, token, "node name expected");
                break;
            }
            _bx_node_structure* node = _bx_home_get_node_by_name(home, pass.record.token_text);
            if (!node) {
                _bx_report(&pass.record, "node `%s' not found", pass.record.token_text);
                status = bx_error_parse;
                break;
            }
            // Growth happens while one slot is still free, keeping room for the NULL: with 2 nodes
            // capacity is 3, and after two names count + 1 equals 3, so the array doubles to 6
            // before a third name is stored.
            if (count + 1 == capacity) {
                auto** grown = _bx_reallocate_array(nodes, _bx_size_multiply(2, capacity));
                if (!grown) {
                    status = bx_error_no_memory;
                    break;
                }
                nodes = grown;
                capacity *= 2;
            }
            nodes[count++] = node;
        }
        // A NUL byte or a read failure was reported and counted: the list may be short.
        if (status == bx_error_none && pass.record.error_count)
            status = _bx_counted_failure(&pass.record);
        // On any failure the partial array is freed and the stream closed here, since the caller
        // receives nothing.
        if (status) {
            _bx_free(nodes);
            std::fclose(stream);
            _bx_set_error(status);
            return nullptr;
        }
        nodes[count] = nullptr;
        // The array is trimmed to the names read plus the terminator.
        nodes = static_cast<_bx_node_structure**>(_bx_shrink(nodes, (count + 1) * sizeof *nodes));
    }
    // A failing fclose discards an otherwise complete list and reports an I/O error.
    if (std::fclose(stream) != 0) {
        _bx_free(nodes);
        return _bx_fail(bx_error_io, nullptr);
    }
    _bx_error_code = bx_error_none;
    return nodes;
}

}  // namespace

BX_HOT_TEXT
BX_API bx_domain_t bx_net_parse_domain(const char* file_name, bx_parse_error_handler_t handler, void* data)
{
    BX_REQUIRE(file_name, nullptr);
    return bx::detail::call<bx_domain_t>(nullptr, [&]() -> bx_domain_t {
        FILE* stream = _bx_open_file(file_name, "r");
        if (!stream) return nullptr;
        _bx_domain_structure* domain = parse_domain_in_c_locale(stream, file_name, nullptr, handler, data);
        // The parse's error code is saved so that fclose cannot change it; it is restored after a
        // successful close.
        const int code = _bx_error_code;
        // A close failure after a successful parse deletes the domain and fails with an I/O error;
        // after a failed parse the parse's own code is kept.
        if (std::fclose(stream) != 0 && domain) {
            delete_partial_domain(domain);
            return _bx_fail(bx_error_io, nullptr);
        }
        _bx_error_code = code;
        return domain;
    });
}

BX_API bx_domain_t bx_net_parse_domain_from_string(const char* text, bx_parse_error_handler_t handler, void* data)
{
    BX_REQUIRE(text, nullptr);
    return bx::detail::call<bx_domain_t>(
        nullptr, [&] { return parse_domain_in_c_locale(nullptr, nullptr, text, handler, data); });
}

BX_API bx_domain_t bx_net_parse(FILE* stream, bx_old_parse_error_handler_t handler)
{
    BX_REQUIRE(stream, nullptr);
    return bx::detail::call<bx_domain_t>(nullptr, [&] {
        // The adapter gets the address of the local handler as its data; that pointer is used only
        // during the call, which ends before handler goes out of scope.
        return parse_domain_in_c_locale(stream, nullptr, nullptr, _bx_old_handler_adapter, &handler);
    });
}

BX_API bx_domain_t bx_net_parse_from_string(const char* text, bx_old_parse_error_handler_t handler)
{
    BX_REQUIRE(text, nullptr);
    return bx::detail::call<bx_domain_t>(nullptr, [&] {
        // The string entry point runs the same parse as the stream one, with no stream and no file
        // name.
        return parse_domain_in_c_locale(nullptr, nullptr, text, _bx_old_handler_adapter, &handler);
    });
}

BX_API bx_node_t* bx_domain_parse_nodes(bx_domain_t domain, const char* file_name, bx_parse_error_handler_t handler,
                                        void* data)
{
    BX_REQUIRE(domain, nullptr);
    BX_REQUIRE(file_name, nullptr);
    // Both arguments are checked before the call; the names are resolved against the given domain.
    return bx::detail::call<bx_node_t*>(nullptr, [&] { return parse_node_names(domain, file_name, handler, data); });
}

BX_API bx_node_t* bx_class_parse_nodes(bx_class_t class_, const char* file_name, bx_parse_error_handler_t handler,
                                       void* data)
{
    // A class is read through its domain, so names are resolved as whole names by
    // _bx_home_get_node_by_name, dotted or not.
    return bx_domain_parse_nodes(_bx_class_domain(class_), file_name, handler, data);
}
