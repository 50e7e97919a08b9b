// net_old_dialect.cpp: NET texts in the old, compact dialect: a header of
// the network's name, label, node size and scale factor, then one
// definition per node (name, label, position, states, parents and the
// nested table over the parents and the node). Every node is a discrete
// chance node. A node may be named as a parent before its definition; it
// then takes its number of states from the shape of the table data that
// use it.
#include "files/files.h"

#include <cstring>

#include "tables/tables.h"

namespace {

using node_t = _bx_node_structure;

// What the parse knows of a node beyond the record: where it was first
// named and where it was defined.
struct node_history {
    size_t first_mention;   // line
    size_t definition;      // line, valid when defined
    int defined;
};

// The histories of the domain's nodes, by serial number: the parse is the
// only maker of nodes in its domain and deletes none but the newest, so the
// serial numbers stay 1..n.
struct history_table {
    node_history* entries = nullptr;
    size_t capacity = 0;

    history_table() = default;
    history_table(const history_table&) = delete;
    history_table& operator=(const history_table&) = delete;
    ~history_table() { _bx_free(entries); }

    node_history& of(const node_t* node) noexcept { return entries[node->serial_number - 1]; }
    bx_error_t reserve(size_t count) noexcept
    {
        if (count <= capacity) return bx_error_none;
        const size_t wanted = count < 2 * capacity ? 2 * capacity : count < 16 ? 16 : count;
        auto* grown = _bx_reallocate_array(entries, wanted);
        if (!grown) return bx_error_no_memory;
        entries = grown;
        capacity = wanted;
        return bx_error_none;
    }
};

struct old_parse {
    _bx_parse_data* record;
    _bx_domain_structure* domain;
    history_table histories;
};

// The node of the name, or a new discrete chance node of that name (set
// unchecked) with no states yet, first named at the current line. NULL with
// the code of the failure, a node made in vain deleted again.
node_t* retrieve_node(old_parse& parse, const char* name) noexcept
{
    if (node_t* node = _bx_home_get_node_by_name(parse.domain, name)) return node;
    if (parse.histories.reserve(_bx_size_add(parse.domain->node_count, 1)))
        return _bx_fail(bx_error_no_memory, nullptr);
    node_t* node =
        _bx_domain_new_node(parse.domain, bx_node_category_chance, bx_node_kind_discrete, bx_node_subtype_label);
    if (!node) return nullptr;
    node->discrete.number_of_states = 0;
    if (bx_error_t result = _bx_node_set_name(node, name)) {
        (void)_bx_node_delete(node);
        _bx_set_error(result);
        return nullptr;
    }
    parse.histories.of(node) = {parse.record->line, 0, 0};
    return node;
}

bx_error_t read_number(_bx_parse_data* record, double* value) noexcept
{
    const int token = _bx_next_token(record);
    if (token != bx_token_number) return _bx_parse_fail(record, token, "number expected");
    *value = record->number;
    return bx_error_none;
}

// The header: name, label, node width and height, and the scale factor.
bx_error_t parse_header(old_parse& parse) noexcept
{
    _bx_parse_data* record = parse.record;
    int token = _bx_next_token(record);
    if (token != bx_token_name) return _bx_parse_fail(record, token, "name expected");
    if (const bx_status_t status = bx_domain_set_attribute(parse.domain, "name", record->token_text))
        return _bx_report_api_error(record, static_cast<bx_error_t>(status));
    token = _bx_next_token(record);
    if (token != bx_token_string) return _bx_parse_fail(record, token, "string expected");
    if (record->token_text[0] != '\0')
        if (const bx_status_t status = bx_domain_set_attribute(parse.domain, "label", record->token_text))
            return _bx_report_api_error(record, static_cast<bx_error_t>(status));
    double width = 0, height = 0, scale = 0;
    if (bx_error_t failure = read_number(record, &width)) return failure;
    if (bx_error_t failure = read_number(record, &height)) return failure;
    if (bx_error_t failure = read_number(record, &scale)) return failure;
    if (width < 0 || height < 0 || scale < 0)
        return _bx_parse_fail(record, 0, "node width and height, and scale factor must be nonnegative");
    (void)bx_domain_set_node_size(parse.domain, _bx_coordinate(scale * width, 0.5),
                                  _bx_coordinate(scale * height, 0.5));
    record->scale = scale;
    return _bx_set_error(bx_error_none);
}

// The parents up to the '(' of the table, linked in the order written and
// appended to the table's node list.
bx_error_t parse_parents(old_parse& parse, node_t* node, node_t*** list, size_t* count, size_t* capacity) noexcept
{
    _bx_parse_data* record = parse.record;
    for (;;) {
        const int token = _bx_next_token(record);
        if (token == '(') {
            _bx_push_back_token(record, token);
            return bx_error_none;
        }
        if (token != bx_token_name)
            return _bx_parse_fail(record, token, "parent node name or a left parenthesis expected");
        node_t* parent = retrieve_node(parse, record->token_text);
        if (!parent) return _bx_report_api_error(record, static_cast<bx_error_t>(_bx_error_code));
        const bx_status_t status = bx_node_add_parent(node, parent);
        if (status == bx_error_usage)
            return _bx_parse_fail(record, 0, "node `%s' appears twice as a parent of `%s'", parent->name, node->name);
        if (status == bx_error_cyclic_network) {
            _bx_report(record, "adding the link %s --> %s creates a directed cycle", parent->name, node->name);
            return _bx_set_error(bx_error_cyclic_network);
        }
        if (status) return _bx_report_api_error(record, static_cast<bx_error_t>(status));
        if (*count + 2 > *capacity &&
            _bx_allocate_node_array(list, capacity, *capacity < 8 ? 8 : _bx_size_multiply(2, *capacity)))
            return bx_error_no_memory;
        (*list)[(*count)++] = parent;
    }
}

// The nested table over the parents and the node; the parents that have no
// states yet take their counts from the data.
bx_error_t parse_table(old_parse& parse, node_t* node, node_t** list, size_t count) noexcept
{
    list[count] = node;
    list[count + 1] = nullptr;
    _bx_table_reader reader{list, nullptr, bx_table_kind_probability, nullptr, 0, 0, /*counting=*/1};
    bx_error_t result = _bx_enlarge_array(&reader);
    if (!result) result = _bx_read_table_recursively(&reader, list, parse.record);
    _bx_table_structure* table = nullptr;
    if (!result) {
        table = _bx_create_table(parse.domain, list, bx_table_kind_probability, bx_table_role_node, /*allocate=*/0);
        if (!table) result = _bx_report_api_error(parse.record, static_cast<bx_error_t>(_bx_error_code));
        else if (BX_NEVER(reader.position != table->size || reader.capacity < table->size))
            result = _bx_set_error(bx_error_error);
    }
    if (result) {
        _bx_free_table(table);
        _bx_free(reader.data);
        return result;
    }
    table->data = static_cast<bx_number_t*>(_bx_shrink(reader.data, table->size * sizeof(bx_number_t)));
    table->owner = node;
    node->table = table;
    return _bx_set_error(bx_error_none);
}

// One node definition, after its name.
bx_error_t parse_definition(old_parse& parse) noexcept
{
    _bx_parse_data* record = parse.record;
    node_t* node = retrieve_node(parse, record->token_text);
    if (!node) return _bx_report_api_error(record, static_cast<bx_error_t>(_bx_error_code));
    node_history& history = parse.histories.of(node);  // valid until the parents are read
    if (history.defined)
        return _bx_parse_fail(record, 0, "node `%s' has already been defined (at line %s)", node->name,
                              _bx_print_size(parse.domain, history.definition));
    history.defined = 1;
    history.definition = record->line;
    const size_t first_mention = history.first_mention;

    int token = _bx_next_token(record);
    if (token != bx_token_string) return _bx_parse_fail(record, token, "string expected");
    if (const bx_status_t status = bx_node_set_label(node, record->token_text))
        return _bx_report_api_error(record, static_cast<bx_error_t>(status));
    double x = 0, y = 0;
    if (bx_error_t failure = read_number(record, &x)) return failure;
    if (bx_error_t failure = read_number(record, &y)) return failure;
    (void)bx_node_set_position(node, _bx_coordinate(record->scale * x, 0.5),
                               _bx_coordinate(record->scale * y, 0.5));

    // A count taken from earlier tables must agree with the list.
    const size_t previous = node->discrete.number_of_states;
    node->discrete.number_of_states = 0;
    if (bx_error_t failure = _bx_get_states(node, /*discard=*/false, record)) {
        node->discrete.number_of_states = previous;
        return failure;
    }
    if (previous != 0 && node->discrete.number_of_states != previous)
        _bx_report(record, "number of states (%s) does not match previous usage (line %s)",
                   _bx_print_size(parse.domain, node->discrete.number_of_states),
                   _bx_print_size(parse.domain, first_mention));

    node_t** list = nullptr;
    size_t count = 0, capacity = 0;
    bx_error_t result = parse_parents(parse, node, &list, &count, &capacity);
    if (!result && _bx_allocate_node_array(&list, &capacity, _bx_size_add(count, 2))) result = bx_error_no_memory;
    if (!result) result = parse_table(parse, node, list, count);
    _bx_free(list);
    return result;
}

bx_error_t parse_definitions(old_parse& parse) noexcept
{
    _bx_parse_data* record = parse.record;
    for (;;) {
        const int token = _bx_next_token(record);
        if (token == bx_token_end) break;
        if (token != bx_token_name) return _bx_parse_fail(record, token, "node name (or end-of-file) expected");
        if (bx_error_t failure = parse_definition(parse)) return failure;
    }
    for (node_t* node = parse.domain->first_node; node; node = node->next) {
        const node_history& history = parse.histories.of(node);
        if (!history.defined)
            _bx_report(record, "node `%s' (used at line %s) has not been defined", node->name,
                       _bx_print_size(parse.domain, history.first_mention));
    }
    if (record->error_count)
        return _bx_counted_failure(record);
    return bx_error_none;
}

}  // namespace

_bx_domain_structure* _bx_parse_old_net(FILE* stream, const char* file_name, const char* text,
                                        bx_parse_error_handler_t handler, void* data) noexcept
{
    _bx_parse_data record;
    if (bx_error_t result = _bx_initialize_parse_data(&record, stream, text, handler, data)) {
        _bx_free_parse_data(&record);
        return _bx_fail(result, nullptr);
    }
    record.token_reader = _bx_get_old_token;
    _bx_domain_structure* domain = bx_new_domain();
    bx_error_t result = domain ? bx_error_none : static_cast<bx_error_t>(_bx_error_code);
    if (!result && file_name && !(domain->file_name = _bx_copy_file_name(file_name))) result = bx_error_no_memory;
    if (!result) {
        record.home = domain;
        old_parse parse{&record, domain, {}};
        result = parse_header(parse);
        if (!result) result = parse_definitions(parse);
    }
    if (!result) result = _bx_convert_node_names(domain);
    _bx_free_parse_data(&record);
    if (result) {
        if (domain) (void)bx_domain_delete(domain);
        return _bx_fail(result, nullptr);
    }
    _bx_reorder_parsed_lists(domain);
    _bx_error_code = bx_error_none;
    return domain;
}
