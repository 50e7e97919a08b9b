// net_potential.cpp: potential declarations of NET texts. A declaration
// names a child (or several children of a chain-graph component) and its
// parents; reading it adds the links, creates the child's table (a
// conditional probability, policy or utility table, or the joint table of
// the component) and reads its fields: table data in the flat or the nested
// form, CG records, a model with its nodes, expressions and samples per
// interval, and experience and fading tables. The table-data reader also
// serves the old dialect.
#include "files/files.h"

#include <cassert>
#include <cmath>
#include <cstring>

#include "tables/tables.h"

namespace {

using node_t = _bx_node_structure;

bool is_class(const _bx_domain_structure* home) noexcept
{
    return home->class_collection != nullptr;
}

bool is_keyword(const _bx_parse_data* record, const char* keyword) noexcept
{
    return std::strcmp(record->token_text, keyword) == 0;
}

const char* name_of(const node_t* node) noexcept
{
    return node->name ? node->name : "";
}

bool has_table_category(const node_t* node) noexcept
{
    return node->category == bx_node_category_chance || node->category == bx_node_category_decision ||
           node->category == bx_node_category_utility;
}

// A NULL-terminated node list that grows while names are read; freed with
// the scope.
struct node_array {
    node_t** nodes = nullptr;
    size_t count = 0;
    size_t capacity = 0;

    node_array() = default;
    node_array(const node_array&) = delete;
    node_array& operator=(const node_array&) = delete;
    ~node_array() { _bx_free(nodes); }

    bx_error_t push(node_t* node) noexcept
    {
        if (count + 2 > capacity) {
            const size_t wanted = capacity < 8 ? 8 : _bx_size_multiply(2, capacity);
            if (_bx_allocate_node_array(&nodes, &capacity, wanted)) return bx_error_no_memory;
        }
        nodes[count++] = node;
        nodes[count] = nullptr;
        return bx_error_none;
    }
};

// Reads names (dotted names too) up to ')' and appends their nodes; a name
// that names no node ends the read with parse after lookup_node's message.
BX_HOT_TEXT
bx_error_t get_parent_list(_bx_parse_data* record, node_array* list, const char* expected) noexcept
{
    for (;;) {
        const int token = _bx_next_token(record);
        if (token == ')') return _bx_set_error(bx_error_none);
        if (token != bx_token_name && token != bx_token_dotted_name) return _bx_parse_fail(record, token, "%s", expected);
        node_t* node = _bx_lookup_node(record->home, record->token_text, record);
        if (!node) return _bx_set_error(bx_error_parse);
        if (bx_error_t result = list->push(node)) return _bx_set_error(result);
    }
}

// 1 when the node occurs in the list after position i.
bool occurs_later(node_t* const* list, size_t count, size_t i) noexcept
{
    for (size_t j = i + 1; j < count; ++j)
        if (list[j] == list[i]) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Table data

// Adds one term of a CG mean, coefficient times the node just named, to the
// entry of that node, which must be a continuous node of the table other
// than the child (the first); otherwise the term is dropped.
void add_coefficient(_bx_table_structure* table, double* entries, double coefficient, _bx_parse_data* record) noexcept
{
    node_t* node = _bx_lookup_node(record->home, record->token_text, record);
    if (!node) return;  // lookup_node has counted its message
    const ptrdiff_t position = _bx_node_index(node, table->nodes + table->discrete_count);
    if (position < 1) {
        _bx_report(record, "node `%s' is not part of the table", record->token_text);
        return;
    }
    entries[_bx_cg_pair_offset(size_t(position), 0)] += coefficient;
}

// Reads the mean of a CG record up to its ',' with the expression reader:
// an optional sign, then terms joined by '+' or '-', each a number, a number
// times a node, or a node.
bx_error_t read_cg_mean(_bx_table_structure* table, double* entries, _bx_parse_data* record) noexcept
{
    static constexpr const char* term_expected = "<number> or <node name> expected in mean value expression";
    double sign = 1.0;
    int token = _bx_get_expr_token(record);
    if (token == '+' || token == '-') {
        sign = token == '-' ? -1.0 : 1.0;
        token = _bx_get_expr_token(record);
    }
    for (;;) {
        if (token == bx_token_number) {
            const double value = sign * record->number;
            const int after = _bx_get_expr_token(record);
            if (after == '*') {
                const int name = _bx_get_expr_token(record);
                if (name != bx_token_name && name != bx_token_dotted_name)
                    return _bx_parse_fail(record, name, "%s", term_expected);
                add_coefficient(table, entries, value, record);
            } else {
                _bx_push_back_token(record, after);
                entries[0] += value;
            }
        } else if (token == bx_token_name || token == bx_token_dotted_name) {
            add_coefficient(table, entries, sign, record);
        } else {
            return _bx_parse_fail(record, token, "%s", term_expected);
        }
        token = _bx_get_expr_token(record);
        if (token == ',') return _bx_set_error(bx_error_none);
        if (token != '+' && token != '-') return _bx_parse_fail(record, token, "expected one of: ,+-");
        sign = token == '-' ? -1.0 : 1.0;
        token = _bx_get_expr_token(record);
    }
}

// A CG mean read whole must have a finite constant and finite
// coefficients, as the setters require: a number beyond the range of a
// double (1E+999), or terms that add up beyond it, would give NaN means and
// variances in every propagation. Counted; reading goes on.
void check_cg_mean(const _bx_table_structure* table, const double* entries, _bx_parse_data* record) noexcept
{
    if (!std::isfinite(entries[_bx_cg_own_offset(0)])) _bx_handle_parse_error(record, "mean value must be finite");
    for (size_t m = 1; m < table->continuous_count; ++m)
        if (!std::isfinite(entries[_bx_cg_pair_offset(m, 0)]))
            _bx_report(record, "coefficient of `%s' must be finite", name_of(table->nodes[table->discrete_count + m]));
}

// Reads one CG record, "normal ( mean , variance )", into the entries of
// one configuration: the constant term at 0, the variance at 1, and the
// coefficient on the continuous node at position i at 1 + i(i+3)/2.
bx_error_t construct_new_cg(_bx_table_structure* table, double* entries, _bx_parse_data* record) noexcept
{
    const int keyword = _bx_next_token(record);
    if (keyword != bx_token_name || !is_keyword(record, "normal"))
        return _bx_parse_fail(record, keyword, "the keyword `normal' was expected");
    if (bx_error_t failure = _bx_expect(record, '(')) return failure;
    if (bx_error_t failure = read_cg_mean(table, entries, record)) return failure;
    check_cg_mean(table, entries, record);
    const int token = _bx_next_token(record);
    if (token != bx_token_number) return _bx_parse_fail(record, token, "variance (a nonnegative <number>) expected");
    if (!(record->number >= 0))
        _bx_handle_parse_error(record, "variance must be nonnegative");  // NaN too
    else if (std::isinf(record->number))
        _bx_handle_parse_error(record, "variance must be finite");
    entries[1] = record->number;
    return _bx_expect(record, ')');
}

// An experience count must be finite in the number type (a count beyond
// its range is infinite there): an infinite count would make every table
// learned or adapted from it NaN. So must a utility, NaN or infinite
// (+NAN, +INF, 1E+999), as CG parameters: it would make every expected
// utility it reaches NaN or infinite. Counted; reading goes on.
void check_entry(_bx_parse_data* record, bx_table_kind_t kind, bx_number_t entry) noexcept
{
    if (kind == bx_table_kind_experience && std::isinf(entry))
        _bx_handle_parse_error(record, "experience counts must be finite");
    else if (kind == bx_table_kind_utility && !std::isfinite(entry))
        _bx_handle_parse_error(record, "utilities must be finite");
}

// The number at the end of the node list, stored at the reader's position.
bx_error_t read_entry(_bx_table_reader* reader, _bx_parse_data* record) noexcept
{
    const int token = _bx_next_token(record);
    if (token != bx_token_number) return _bx_parse_fail(record, token, "number expected");
    if (BX_NEVER(reader->position >= reader->capacity)) return _bx_set_error(bx_error_error);
    const auto entry = static_cast<bx_number_t>(record->number);
    reader->data[reader->position++] = entry;
    if (reader->kind == bx_table_kind_probability && record->number < 0)
        _bx_issue_warning(record, "warning: negative value in probability potential");
    check_entry(record, reader->kind, entry);
    return _bx_set_error(bx_error_none);
}

// The items of a level whose node has no states yet: each item first gives
// the node one more state (and the array room for it); the level ends at the
// ')' that follows an item.
bx_error_t count_states(_bx_table_reader* reader, node_t* const* nodes, _bx_parse_data* record) noexcept
{
    node_t* node = nodes[0];
    for (;;) {
        ++node->discrete.number_of_states;
        if (bx_error_t result = _bx_enlarge_array(reader)) return _bx_set_error(result);
        if (bx_error_t failure = _bx_read_table_recursively(reader, nodes + 1, record)) return failure;
        const int token = _bx_next_token(record);
        if (token == ')') return _bx_set_error(bx_error_none);
        _bx_push_back_token(record, token);
    }
}

// The flat form: one entry per configuration inside one pair of parentheses.
bx_error_t read_flat_data(_bx_table_structure* table, _bx_parse_data* record) noexcept
{
    if (table->continuous_count == 0) {
        if (bx_error_t failure =
                _bx_get_numbers(table->data, table->size, table->kind != bx_table_kind_probability, record))
            return failure;
        for (size_t i = 0; i < table->size; ++i) check_entry(record, table->kind, table->data[i]);
        return _bx_set_error(bx_error_none);
    }
    if (bx_error_t failure = _bx_expect(record, '(')) return failure;
    for (size_t i = 0; i < table->size; ++i)
        if (bx_error_t failure = construct_new_cg(table, table->cg_data + i * table->cg_width, record)) return failure;
    return _bx_expect(record, ')');
}

}  // namespace

bx_error_t _bx_enlarge_array(_bx_table_reader* reader) noexcept
{
    size_t count = 1;
    for (node_t* const* node = reader->nodes; *node && _bx_is_discrete(*node); ++node) {
        const size_t states = (*node)->discrete.number_of_states;
        if (states == 0) return bx_error_none;  // the shape is not known yet
        count = _bx_size_multiply(states, count);
    }
    if (count <= reader->capacity) return bx_error_none;
    auto* grown = _bx_reallocate_array(reader->data, count);
    if (!grown) return bx_error_no_memory;
    reader->data = grown;
    reader->capacity = count;
    return bx_error_none;
}

BX_HOT_TEXT
bx_error_t _bx_read_table_recursively(_bx_table_reader* reader, _bx_node_structure* const* nodes,
                                      _bx_parse_data* record) noexcept
{
    bx::detail::parse_nesting level(record);
    if (level.too_deep()) return _bx_parse_fail(record, 0, "table data nested too deeply");
    node_t* node = nodes[0];
    if (!node) return read_entry(reader, record);
    if (_bx_is_continuous(node)) {
        _bx_table_structure* table = reader->table;
        if (BX_NEVER(!table || reader->position >= table->size)) return _bx_set_error(bx_error_error);
        return construct_new_cg(table, table->cg_data + reader->position++ * table->cg_width, record);
    }
    if (bx_error_t failure = _bx_expect(record, '(')) return failure;
    if (reader->counting && node->discrete.number_of_states == 0) return count_states(reader, nodes, record);
    for (size_t s = 0; s < node->discrete.number_of_states; ++s)
        if (bx_error_t failure = _bx_read_table_recursively(reader, nodes + 1, record)) return failure;
    return _bx_expect(record, ')');
}

BX_HOT_TEXT
bx_error_t _bx_parse_table_data(_bx_table_structure* table, _bx_parse_data* record) noexcept
{
    const size_t d = table->discrete_count;
    bool nested = false;
    if (d >= 2) {
        // The token after the first '(' tells the forms apart: a second '('.
        if (bx_error_t failure = _bx_expect(record, '(')) return failure;
        const int token = _bx_next_token(record);
        _bx_push_back_token(record, token);
        _bx_push_back_token(record, '(');
        nested = token == '(';
    } else if (d == 0) {
        // A single entry, with or without parentheses.
        const int token = _bx_next_token(record);
        _bx_push_back_token(record, token);
        nested = token != '(';
    }
    if (!nested) return read_flat_data(table, record);
    _bx_table_reader reader{table->nodes, table, table->kind, table->data, table->size, 0, 0};
    return _bx_read_table_recursively(&reader, table->nodes, record);
}

// ---------------------------------------------------------------------------
// Potential declarations

namespace {

// What one declaration has read and made so far.
struct potential {
    node_array list;                         // the parents, then the children, as written
    size_t parent_count = 0;
    size_t child_count = 0;
    _bx_table_structure* table = nullptr;    // the potential's table; none for a function child
    bool data_given = false;
    bool model_nodes_given = false;

    node_t* const* parents() const noexcept { return list.nodes; }
    node_t* const* children() const noexcept { return list.nodes + parent_count; }
    node_t* child() const noexcept { return list.nodes[parent_count]; }
    bool chain() const noexcept { return child_count >= 2; }
};

// The node list "( children [ | parents ] )": children are names, or dotted
// names outside classes; parents are names or dotted names.
bx_error_t get_nodes(_bx_parse_data* record, potential* p) noexcept
{
    if (bx_error_t failure = _bx_expect(record, '(')) return failure;
    node_array children;
    int token;
    for (;;) {
        token = _bx_next_token(record);
        if (token == '|' || token == ')') break;
        if (token != bx_token_name && !(token == bx_token_dotted_name && !is_class(record->home)))
            return _bx_parse_fail(record, token, "`|', `)', or a node name expected");
        node_t* node = _bx_lookup_node(record->home, record->token_text, record);
        if (!node) return _bx_set_error(bx_error_parse);
        if (bx_error_t result = children.push(node)) return _bx_set_error(result);
    }
    if (token == '|')
        if (bx_error_t failure = get_parent_list(record, &p->list, "`)' or a node name expected")) return failure;
    if (children.count == 0) return _bx_parse_fail(record, ')', "empty child node list");
    p->parent_count = p->list.count;
    p->child_count = children.count;
    for (size_t i = 0; i < children.count; ++i)
        if (bx_error_t result = p->list.push(children.nodes[i])) return _bx_set_error(result);
    return _bx_set_error(bx_error_none);
}

// The checks made before the declaration changes anything; each problem is
// counted. true when there is none.
bool node_list_is_acceptable(_bx_parse_data* record, const potential& p) noexcept
{
    bool acceptable = true;
    node_t* const* list = p.list.nodes;
    const size_t count = p.list.count;
    node_t* const* parents = p.parents();
    const bool table_child = has_table_category(p.child());

    if (table_child)
        for (size_t i = 0; i < p.parent_count; ++i) {
            if (parents[i]->category == bx_node_category_utility)
                _bx_report(record, "utility node `%s' specified as parent", name_of(parents[i]));
            else if (parents[i]->category == bx_node_category_function)
                _bx_report(record, "function node `%s' specified as parent", name_of(parents[i]));
            if (parents[i]->kind == bx_node_kind_none) acceptable = false;  // instance nodes are reported below
        }
    if (p.chain())
        for (size_t i = 0; i < p.child_count; ++i) {
            const node_t* child = p.children()[i];
            if (child->category != bx_node_category_chance || !_bx_is_discrete(child)) {
                _bx_handle_parse_error(record, "undirected links may only be specified for discrete chance nodes");
                acceptable = false;
                break;
            }
        }
    for (size_t i = 0; i < count; ++i)
        if (occurs_later(list, count, i)) {
            _bx_report(record, "node `%s' appears twice in potential specification", name_of(list[i]));
            acceptable = false;
        }
    for (size_t c = 0; c < p.child_count; ++c) {
        const node_t* child = p.children()[c];
        if (!_bx_is_discrete(child)) continue;
        for (size_t i = 0; i < p.parent_count; ++i)
            if (_bx_is_continuous(parents[i])) {
                _bx_report(record, "continuous node `%s' is not allowed as parent of discrete node `%s'",
                           name_of(parents[i]), name_of(child));
                acceptable = false;
            }
    }
    if (table_child)
        for (size_t i = 0; i + 1 < p.parent_count; ++i)
            if (_bx_is_continuous(parents[i]) && _bx_is_discrete(parents[i + 1])) {
                _bx_handle_parse_error(record, "discrete parents must appear before continuous parents");
                acceptable = false;
                break;
            }
    for (size_t i = 0; i < count; ++i)
        if (list[i]->category == bx_node_category_instance) {
            _bx_report(record, "class instance node `%s' found in potential specification", name_of(list[i]));
            acceptable = false;
        }
    return acceptable;
}

// A decision or function node's links are given by its potential: its
// parent list exists from then on, so that a second potential is noticed.
bx_error_t give_links(_bx_parse_data* record, const potential& p) noexcept
{
    node_t* child = p.child();
    if (child->category != bx_node_category_decision && child->category != bx_node_category_function)
        return bx_error_none;
    if (_bx_node_parents(child)) {
        _bx_report(record, "links specified twice for %s", name_of(child));
        return bx_error_none;
    }
    if (!bx_node_get_parents(child)) return _bx_report_api_error(record, bx_error_code());
    return bx_error_none;
}

// Makes room for one more link in the record's list of added links.
bx_error_t reserve_link(_bx_parse_data* record) noexcept
{
    if (record->link_count < record->link_capacity) return bx_error_none;
    const size_t capacity = record->link_capacity ? _bx_size_multiply(2, record->link_capacity) : 64;
    _bx_link* links = _bx_reallocate_array(record->links, capacity);
    if (!links) return _bx_set_error(bx_error_no_memory);
    record->links = links;
    _bx_parse_link_position* positions = _bx_reallocate_array(record->link_positions, capacity);
    if (!positions) return _bx_set_error(bx_error_no_memory);
    record->link_positions = positions;
    record->link_capacity = capacity;
    return bx_error_none;
}

// The nodes and links that the cycle test of one link may see before the
// link is left to the test of the whole graph.
constexpr size_t link_test_budget = 256;

// Adds the link from every parent to every child that lacks it. Each link
// gets a cycle test of bounded cost (a test to the end could walk a long
// chain once per link); a link that it cannot settle is added untested and
// tested with the whole graph by _bx_parse_check_links.
bx_error_t add_links(_bx_parse_data* record, const potential& p) noexcept
{
    for (size_t i = 0; i < p.parent_count; ++i) {
        node_t* parent = p.parents()[i];
        for (size_t c = 0; c < p.child_count; ++c) {
            node_t* child = p.children()[c];
            if (_bx_node_in_list(parent, _bx_node_parents(child))) continue;
            if (child->table)
                _bx_report(record, "the directed link %s --> %s should have been included in the potential for %s",
                           name_of(parent), name_of(child), name_of(child));
            const int cycle = _bx_path_search(child, parent, link_test_budget);
            if (cycle < 0) return _bx_report_api_error(record, bx_error_no_memory);
            if (cycle == 1 && !record->unsettled) {
                _bx_report(record, "adding the link %s --> %s creates a directed cycle", name_of(parent),
                           name_of(child));
                return _bx_set_error(bx_error_cyclic_network);
            }
            if (bx_error_t result = reserve_link(record)) return _bx_report_api_error(record, result);
            if (bx_error_t result = _bx_node_add_parent_unordered(child, parent))
                return _bx_report_api_error(record, result);
            record->links[record->link_count] = _bx_link{parent, child};
            record->link_positions[record->link_count] = _bx_parse_link_position{record->line, record->text_cursor};
            ++record->link_count;
            // A cycle behind untested links: the first link that closed one
            // is found among them all.
            if (cycle == 1) return _bx_parse_check_links(record);
            if (cycle == bx_path_undecided) record->unsettled = 1;
        }
    }
    return bx_error_none;
}

// A single child takes its parents in the order written.
void order_parents(_bx_parse_data* record, const potential& p) noexcept
{
    if (p.chain()) return;
    node_t* child = p.child();
    if (_bx_node_list_length(_bx_node_parents(child)) != p.parent_count) {
        _bx_report(record, "potential for node %s must include all parents", name_of(child));
        return;
    }
    if (p.parent_count) _bx_link_reorder_parents(child, p.parents());
}

// The table's node list: the parents and the children as written, except
// that a continuous child comes after the discrete parents and before the
// continuous ones, and a utility child is left out of its own table.
bx_error_t table_nodes(const potential& p, node_array* nodes) noexcept
{
    node_t* child = p.child();
    const bool continuous = !p.chain() && _bx_is_continuous(child);
    for (size_t i = 0; i < p.parent_count; ++i) {
        node_t* parent = p.parents()[i];
        if (continuous && _bx_is_continuous(parent)) break;
        if (bx_error_t result = nodes->push(parent)) return result;
    }
    if (continuous) {
        if (bx_error_t result = nodes->push(child)) return result;
        for (size_t i = 0; i < p.parent_count; ++i)
            if (_bx_is_continuous(p.parents()[i]))
                if (bx_error_t result = nodes->push(p.parents()[i])) return result;
        return bx_error_none;
    }
    if (child->category == bx_node_category_utility) return bx_error_none;
    for (size_t c = 0; c < p.child_count; ++c)
        if (bx_error_t result = nodes->push(p.children()[c])) return result;
    return bx_error_none;
}

// Creates the potential's table and makes it the child's table, or the
// joint potential of a chain-graph component.
bx_error_t create_table(_bx_parse_data* record, potential* p) noexcept
{
    node_t* child = p->child();
    if (!p->chain() && child->category == bx_node_category_function) return bx_error_none;
    node_array nodes;
    if (bx_error_t result = table_nodes(*p, &nodes)) return _bx_set_error(result);
    const bx_table_kind_t kind =
        child->category == bx_node_category_utility ? bx_table_kind_utility : bx_table_kind_probability;
    node_t* no_nodes[] = {nullptr};
    _bx_table_structure* table =
        _bx_create_table(record->home, nodes.nodes ? nodes.nodes : no_nodes, kind, bx_table_role_node, 1);
    if (!table) return _bx_report_api_error(record, static_cast<bx_error_t>(_bx_error_code));
    if (table->continuous_count) {
        // The child is the head, the continuous parents are tails, and every
        // configuration starts with variance 1.
        table->cg_statuses[0] = static_cast<signed char>(bx_cg_status_head);
        for (size_t i = 1; i < table->continuous_count; ++i)
            table->cg_statuses[i] = static_cast<signed char>(bx_cg_status_tail);
        for (size_t row = 0; row < table->size; ++row) table->cg_data[row * table->cg_width + 1] = 1.0;
    }
    p->table = table;

    if (p->chain()) {
        const bx_error_t status = _bx_domain_add_chain_potential(record->home, table, p->child_count);
        if (status) {
            p->table = nullptr;
            _bx_free_table(table);
            if (status != bx_error_cyclic_network) return _bx_report_api_error(record, status);
            // A cycle that links read before closed is the one to report.
            if (bx_error_t result = _bx_parse_check_links(record)) return result;
            _bx_handle_parse_error(record, "adding chain potential creates a directed cycle");
            return _bx_set_error(bx_error_cyclic_network);
        }
        if (is_class(record->home)) _bx_handle_parse_error(record, "undirected links are not allowed in classes");
        return _bx_set_error(bx_error_none);
    }
    if (child->table) {
        if (child->category == bx_node_category_utility)
            _bx_report(record, "utility potential specified twice for node `%s'", name_of(child));
        else
            _bx_report(record, "potential specified twice for node `%s'", name_of(child));
        child->table->owner = nullptr;
    }
    child->table = table;
    table->owner = child;
    return _bx_set_error(bx_error_none);
}

// ---------------------------------------------------------------------------
// Fields

bx_error_t parse_data_field(_bx_parse_data* record, potential* p) noexcept
{
    if (!p->table) return _bx_parse_fail(record, 0, "`data' attribute is not allowed for function nodes");
    p->data_given = true;
    return _bx_parse_table_data(p->table, record);
}

bx_error_t parse_model_nodes_field(_bx_parse_data* record, potential* p) noexcept
{
    node_t* child = p->child();
    if (p->chain()) return _bx_parse_fail(record, 0, "models cannot be specified for chain graph potentials");
    if (p->model_nodes_given) return _bx_parse_fail(record, 0, "`model_nodes' attribute specified twice");
    if (!_bx_is_discrete(child) && child->category != bx_node_category_utility &&
        child->category != bx_node_category_function)
        return _bx_parse_fail(record, 0, "models can only be specified for discrete, utility, and function nodes");
    if (bx_error_t failure = _bx_expect(record, '(')) return failure;
    node_array nodes;
    if (bx_error_t failure = get_parent_list(record, &nodes, "`)' or a node name expected")) return failure;

    bool acceptable = true;
    for (size_t i = 0; i < nodes.count; ++i)
        if (occurs_later(nodes.nodes, nodes.count, i)) {
            _bx_report(record, "node `%s' appears twice in `model_nodes' attribute", name_of(nodes.nodes[i]));
            acceptable = false;
        }
    for (size_t i = 0; i < nodes.count; ++i)
        if (!_bx_node_in_list(nodes.nodes[i], _bx_node_parents(child))) {
            _bx_report(record, "node `%s' is not a parent of node `%s'", name_of(nodes.nodes[i]), name_of(child));
            acceptable = false;
        }
    for (size_t i = 0; i < nodes.count; ++i)
        if (!_bx_is_discrete(nodes.nodes[i]))
            return _bx_parse_fail(record, 0, "the `model_nodes' attribute must contain discrete nodes only");
    if (!acceptable) return _bx_set_error(bx_error_parse);

    node_t* no_nodes[] = {nullptr};
    if (!bx_node_new_model(child, nodes.nodes ? nodes.nodes : no_nodes))
        return _bx_report_api_error(record, bx_error_code());
    p->model_nodes_given = true;
    return _bx_set_error(bx_error_none);
}

// The two checks of the fields that need the model of this declaration.
bx_error_t check_model_field(_bx_parse_data* record, const potential& p) noexcept
{
    if (p.chain()) return _bx_parse_fail(record, 0, "models cannot be specified for chain graph potentials");
    if (!p.model_nodes_given) return _bx_parse_fail(record, 0, "`model_nodes' attribute has not been specified");
    if (BX_NEVER(!p.child()->model)) return _bx_set_error(bx_error_error);
    return bx_error_none;
}

// "( [ expression ] { , [ expression ] } )": one entry per configuration of
// the model, an empty entry leaving its slot empty.
bx_error_t parse_model_data_field(_bx_parse_data* record, potential* p) noexcept
{
    if (bx_error_t failure = check_model_field(record, *p)) return failure;
    _bx_model_structure* model = p->child()->model;
    if (model->expressions) return _bx_parse_fail(record, 0, "`model_data' attribute specified twice");
    if (bx_error_t result = _bx_allocate_model_data(model)) return _bx_report_api_error(record, result);
    if (bx_error_t failure = _bx_expect(record, '(')) return failure;
    for (size_t i = 0; i < model->size; ++i) {
        const int separator = i + 1 == model->size ? ')' : ',';
        const int token = _bx_get_expr_token(record);
        if (token == separator) continue;
        _bx_push_back_token(record, token);
        size_t height;
        _bx_expr_structure* expression = _bx_parse_expr(record, &height);
        if (!expression) return static_cast<bx_error_t>(_bx_error_code);
        if (const bx_status_t status = bx_model_set_expression(model, i, expression)) {
            _bx_free_expr(expression);
            return _bx_report_api_error(record, static_cast<bx_error_t>(status));
        }
        if (bx_error_t failure = _bx_expect(record, separator)) return failure;
    }
    return _bx_set_error(bx_error_none);
}

bx_error_t parse_samples_field(_bx_parse_data* record, potential* p) noexcept
{
    if (bx_error_t failure = check_model_field(record, *p)) return failure;
    const int token = _bx_next_token(record);
    if (token != bx_token_number) return _bx_parse_fail(record, token, "number expected");
    const double count = record->number;
    if (!(count >= 1 && count <= 4294967295.0 && count == std::floor(count)))
        return _bx_parse_fail(record, token, "`samples_per_interval' must be a positive integer");
    if (const bx_status_t status = bx_model_set_number_of_samples_per_interval(p->child()->model, size_t(count)))
        return _bx_report_api_error(record, static_cast<bx_error_t>(status));
    return _bx_set_error(bx_error_none);
}

// An experience or fading table of the child, read as table data.
bx_error_t parse_learning_table_field(_bx_parse_data* record, potential* p, int kind) noexcept
{
    node_t* child = p->child();
    const bool experience = kind == bx_table_kind_experience;
    if (p->chain())
        return _bx_parse_fail(record, 0, experience ? "experience data cannot be specified for chain graph potentials"
                                                    : "fading data cannot be specified for chain graph potentials");
    if (experience && child->category != bx_node_category_chance)
        return _bx_parse_fail(record, 0, "experience data can only be specified for chance nodes");
    if (!experience && (child->category != bx_node_category_chance || !_bx_is_discrete(child)))
        return _bx_parse_fail(record, 0, "fading data can only be specified for discrete chance nodes");
    if (experience ? child->experience_table != nullptr : child->fading_table != nullptr)
        return _bx_parse_fail(record, 0, experience ? "`experience' attribute specified twice"
                                                    : "`fading' attribute specified twice");
    _bx_table_structure* table = experience ? bx_node_get_experience_table(child) : bx_node_get_fading_table(child);
    if (!table) return _bx_report_api_error(record, bx_error_code());
    return _bx_parse_table_data(table, record);
}

// The fields of the block, "{ { name = value ; } }".
BX_HOT_TEXT_CLANG
bx_error_t parse_fields(_bx_parse_data* record, potential* p) noexcept
{
    enum field { data, model_nodes, model_data, samples_per_interval, experience, fading };
    static constexpr const char* names[] = {"data", "model_nodes", "model_data", "samples_per_interval",
                                            "experience", "fading"};
    if (bx_error_t failure = _bx_expect(record, '{')) return failure;
    bool any = false;
    for (;;) {
        const int token = _bx_next_token(record);
        if (token == '}') break;
        if (token != bx_token_name) return _bx_parse_fail(record, token, "`}' or an attribute name expected");
        int which = 0;
        while (which < 6 && !is_keyword(record, names[which])) ++which;
        if (which == 6) return _bx_parse_fail(record, token, "unknown field: `%s'", record->token_text);
        if (bx_error_t failure = _bx_expect(record, '=')) return failure;
        bx_error_t status = bx_error_none;
        switch (static_cast<field>(which)) {
        case data: status = parse_data_field(record, p); break;
        case model_nodes: status = parse_model_nodes_field(record, p); break;
        case model_data: status = parse_model_data_field(record, p); break;
        case samples_per_interval: status = parse_samples_field(record, p); break;
        case experience: status = parse_learning_table_field(record, p, bx_table_kind_experience); break;
        case fading: status = parse_learning_table_field(record, p, bx_table_kind_fading); break;
        }
        if (status) return status;
        if (bx_error_t failure = _bx_expect(record, ';')) return failure;
        any = true;
    }
    if (!any) _bx_issue_warning(record, "warning: no potential data specified");
    // The table read from the text stands for the model's generated table
    // until the model changes.
    node_t* child = p->child();
    if (p->data_given && !p->chain() && child->model) child->model->changed = 0;
    return _bx_set_error(bx_error_none);
}

// A parse that fails for want of memory while links are unsettled cannot
// tell whether the messages held lie past a cycle: they go out as they are.
bx_error_t links_left_unsettled(_bx_parse_data* record) noexcept
{
    (void)_bx_release_held_messages(record, SIZE_MAX);
    return _bx_set_error(bx_error_no_memory);
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_parse_check_links(_bx_parse_data* record) noexcept
{
    size_t acyclic = record->checked_link_count, cyclic = record->link_count;
    if (!record->unsettled) {
        record->checked_link_count = cyclic;
        return bx_error_none;
    }
    const int closed = _bx_links_form_cycle(record->home, record->links, cyclic);
    if (closed < 0) return links_left_unsettled(record);
    if (!closed) {
        record->checked_link_count = cyclic;
        record->unsettled = 0;
        return _bx_release_held_messages(record, SIZE_MAX);
    }
    // The shortest list of links, in reading order, that holds a cycle ends
    // with the link that closed it.
    while (cyclic - acyclic > 1) {
        const size_t middle = acyclic + (cyclic - acyclic) / 2;
        const int found = _bx_links_form_cycle(record->home, record->links, middle);
        if (found < 0) return links_left_unsettled(record);
        (found ? cyclic : acyclic) = middle;
    }
    // Reading ends at that link, as it would have ended had the link been
    // tested alone: what was read after it goes unsaid.
    record->unsettled = 0;
    if (bx_error_t failure = _bx_release_held_messages(record, cyclic - 1)) return failure;
    const _bx_link& link = record->links[cyclic - 1];
    const _bx_parse_link_position& position = record->link_positions[cyclic - 1];
    const size_t line = record->line;
    const char* cursor = record->text_cursor;
    record->line = position.line;
    record->text_cursor = position.cursor;
    _bx_report(record, "adding the link %s --> %s creates a directed cycle", name_of(link.parent),
               name_of(link.child));
    record->line = line;
    record->text_cursor = cursor;
    return _bx_set_error(bx_error_cyclic_network);
}

bx_error_t _bx_parse_failure_after_links(_bx_parse_data* record, bx_error_t failure) noexcept
{
    if (failure == bx_error_no_memory) return links_left_unsettled(record);
    if (failure == bx_error_cyclic_network) return _bx_set_error(failure);
    // A cycle read before the failure ends the reading there; links that
    // cannot be settled for want of memory fail it so.
    const bx_error_t result = _bx_parse_check_links(record);
    return _bx_set_error(result ? result : failure);
}

void _bx_parse_forget_links(_bx_parse_data* record) noexcept
{
    assert(record->held_count == 0 && "messages are held only while links are unsettled");
    record->link_count = record->checked_link_count = 0;
    record->unsettled = 0;
}

BX_HOT_TEXT
bx_error_t _bx_parse_potential(_bx_parse_data* record) noexcept
{
    potential p;
    if (bx_error_t failure = get_nodes(record, &p)) return failure;
    if (!node_list_is_acceptable(record, p)) return _bx_set_error(bx_error_parse);
    if (bx_error_t failure = give_links(record, p)) return failure;
    if (bx_error_t failure = add_links(record, p)) return failure;
    order_parents(record, p);
    if (bx_error_t failure = create_table(record, &p)) return failure;
    return parse_fields(record, &p);
}
