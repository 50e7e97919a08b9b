// net_writer.cpp: the NET writer: a domain, a class or a whole class
// collection as NET text that the readers take back into an equal network:
// the net or class block, node and instance declarations, one potential per
// node with its table data, model, experience and fading tables, and the
// chain-graph potentials. Table data are nested by discrete node, and each
// row is followed by a comment that names its configuration. Numbers are
// printed in the C locale; the string-literal and state-name writers also
// serve the case-file writer.
#include "files/files.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <utility>

#include "tables/tables.h"

namespace {

using node_t = _bx_node_structure;
using table_t = _bx_table_structure;

bool is_class(const _bx_domain_structure* home) noexcept
{
    return home->class_collection != nullptr;
}

// The indentation of a domain's or a class's text.
struct layout {
    const char* declaration;  // before node, potential, instance and the '}' of a declaration
    const char* field;        // before the fields of a declaration
    const char* data;         // at the start of each continuation line of table and model data
};
constexpr layout domain_layout{"", "    ", "\t"};
constexpr layout class_layout{"    ", "\t", "\t\t"};

// ---------------------------------------------------------------------------
// Output

// The stream with the first failure of a text: once an output call or a
// name lookup has failed, nothing more is written and status() keeps that
// failure's code, so that the writers check it where stopping early pays.
class net_output {
public:
    explicit net_output(FILE* stream) noexcept : stream_(stream) {}
    net_output(const net_output&) = delete;
    net_output& operator=(const net_output&) = delete;

    bx_error_t status() const noexcept { return status_; }
    FILE* stream() const noexcept { return stream_; }

    // Keeps the first failure.
    void fail(bx_error_t code) noexcept
    {
        if (!status_) status_ = code;
    }
    void put(const char* text) noexcept
    {
        if (!status_ && std::fputs(text, stream_) < 0) status_ = bx_error_io;
    }
    void format(const char* format, ...) noexcept __attribute__((format(printf, 2, 3)))
    {
        if (status_) return;
        va_list arguments;
        va_start(arguments, format);
        if (std::vfprintf(stream_, format, arguments) < 0) status_ = bx_error_io;
        va_end(arguments);
    }
    // A number with "%.<digits>G", or more digits where those do not give
    // the value back.
    template <class Number>
    void number(Number value, int digits = 6) noexcept
    {
        char text[48];
        bx::detail::format_net_number(text, value, digits);
        put(text);
    }
    void string(const char* text) noexcept
    {
        if (!status_) fail(_bx_write_string(stream_, text));
    }
    void state_value(double value) noexcept
    {
        if (!status_) fail(_bx_write_state_value(stream_, value));
    }
    void state_identification(node_t* node, size_t state) noexcept
    {
        if (!status_) fail(_bx_write_state_identification(node, state, stream_));
    }
    // The node's name (a default one given on demand); "" after the
    // failure of naming it.
    const char* name(node_t* node) noexcept
    {
        const char* name = bx_node_get_name(node);
        if (name) return name;
        fail(static_cast<bx_error_t>(_bx_error_code));
        return "";
    }
    const char* class_name(_bx_domain_structure* class_) noexcept
    {
        const char* name = bx_class_get_name(_bx_domain_class(class_));
        if (name) return name;
        fail(static_cast<bx_error_t>(_bx_error_code));
        return "";
    }

private:
    FILE* stream_;
    bx_error_t status_ = bx_error_none;
};

// "<indent><field> = (A B C);" with the nodes' names.
void write_node_list_attribute(net_output& out, const char* name, node_t* const* nodes, const char* indent) noexcept
{
    out.format("%s%s = (", indent, name);
    for (size_t i = 0; nodes && nodes[i]; ++i) {
        if (i) out.put(" ");
        out.put(out.name(nodes[i]));
    }
    out.put(");\n");
}

void write_attributes(net_output& out, const _bx_attribute_structure* attributes, const char* indent) noexcept
{
    for (const _bx_attribute_structure* a = attributes; a; a = a->next) {
        out.format("%s%s = ", indent, a->key);
        out.string(a->value);
        out.put(";\n");
    }
}

// ---------------------------------------------------------------------------
// Table data

// A table to write: a table record, or the table that the engine would
// make for a node that has none yet (compilation makes it), whose entries
// are the initial values of its kind.
struct table_view {
    node_t* const* nodes;        // discrete nodes first
    size_t discrete_count;
    size_t continuous_count;
    size_t size;                 // discrete configurations
    size_t cg_width;
    int kind;                    // bx_table_kind_t
    const bx_number_t* data;     // NULL: the kind's initial value everywhere
    const double* cg_data;       // NULL: mean 0, no coefficients, variance 1
};

table_view view_of(const table_t* table) noexcept
{
    return {table->nodes, table->discrete_count, table->continuous_count, table->size,
            table->cg_width,  table->kind,           table->data,            table->cg_data};
}

bx_number_t initial_entry(int kind) noexcept
{
    return kind == bx_table_kind_utility || kind == bx_table_kind_experience ? bx_number_t(0) : bx_number_t(1);
}

// The node list of the table that the engine makes for a node without one:
// a utility node's parents; otherwise the discrete parents, the node, and
// the continuous parents. The list is allocated (the caller frees it with
// _bx_free); NULL with no_memory.
node_t** initial_table_nodes(node_t* node) noexcept
{
    node_t* const* parents = _bx_node_parents(node);
    const size_t parent_count = _bx_node_list_length(parents);
    node_t** nodes = _bx_allocate_array<node_t*>(_bx_size_add(parent_count, 2));
    if (!nodes) return nullptr;
    size_t count = 0, i = 0;
    for (; i < parent_count && _bx_is_discrete(parents[i]); ++i) nodes[count++] = parents[i];
    if (node->category != bx_node_category_utility) nodes[count++] = node;
    for (; i < parent_count; ++i) nodes[count++] = parents[i];
    nodes[count] = nullptr;
    return nodes;
}

table_view initial_view(node_t* const* nodes, int kind) noexcept
{
    table_view view{nodes, 0, 0, 1, 0, kind, nullptr, nullptr};
    for (; nodes[view.discrete_count] && _bx_is_discrete(nodes[view.discrete_count]); ++view.discrete_count)
        view.size = _bx_size_multiply(nodes[view.discrete_count]->discrete.number_of_states, view.size);
    view.continuous_count = _bx_node_list_length(nodes) - view.discrete_count;
    view.cg_width = _bx_cg_width(view.continuous_count);
    return view;
}

// True when the data go on the line of the field: a table without discrete
// nodes, or a probability table of one discrete node and no continuous one.
bool data_fits_on_one_line(const table_view& t) noexcept
{
    return t.discrete_count == 0 ||
           (t.kind == bx_table_kind_probability && t.discrete_count == 1 && t.continuous_count == 0);
}

// The CG record of configuration i: "normal ( mean, variance )", the mean
// as the constant and the terms of the continuous parents with a
// coefficient other than 0. Every number is finite: the writer refuses
// others beforehand, as the reader does.
void write_cg_record(net_output& out, const table_view& t, size_t i) noexcept
{
    double constant = 0, variance = 1;
    const double* row = t.cg_data ? t.cg_data + i * t.cg_width : nullptr;
    if (row) {
        constant = row[_bx_cg_own_offset(0)];
        variance = row[_bx_cg_pair_offset(0, 0)];
    }
    out.put("normal ( ");
    bool written = false;
    if (constant != 0) {
        out.number(constant);
        written = true;
    }
    for (size_t m = 1; row && m < t.continuous_count; ++m) {
        const double coefficient = row[_bx_cg_pair_offset(m, 0)];
        if (coefficient == 0) continue;
        if (coefficient > 0)
            out.put(written ? " + " : "");
        else
            out.put(written ? " - " : "-");
        const double magnitude = coefficient < 0 ? -coefficient : coefficient;
        if (magnitude != 1) {
            out.number(magnitude);
            out.put(" * ");
        }
        out.put(out.name(t.nodes[t.discrete_count + m]));
        written = true;
    }
    if (!written) out.number(0.0);
    out.put(", ");
    out.number(variance);
    out.put(" )");
}

void write_entry(net_output& out, const table_view& t, size_t i) noexcept
{
    if (t.continuous_count)
        write_cg_record(out, t, i);
    else
        out.number(t.data ? t.data[i] : initial_entry(t.kind));
}

// "\t%  A=a1  B=b2": the first k discrete nodes at the given states.
void write_comment(net_output& out, const table_view& t, const size_t* states, size_t k) noexcept
{
    out.put("\t%");
    for (size_t m = 0; m < k; ++m) {
        out.format("  %s=", out.name(t.nodes[m]));
        out.state_identification(t.nodes[m], states[m]);
    }
}

// Every entry in index order inside one pair of parentheses: for tables
// nested deeper than the readers accept.
void write_flat_table(net_output& out, const table_view& t, const char* terminator) noexcept
{
    out.put("(");
    for (size_t i = 0; i < t.size && !out.status(); ++i) {
        out.put(" ");
        write_entry(out, t, i);
    }
    out.format(" )%s\n", terminator);
}

// The table data, nested by discrete node (the first discrete node
// outermost), followed by the terminator. A level is "(" with its items
// and ")"; before each item of a level but the first, a line break when
// the level is not the innermost (or every item goes on its own line): a
// comment naming the configuration of the item just finished, a newline,
// the prefix and one blank per enclosing level. Innermost items and the
// innermost ")" are preceded by a blank.
bx_error_t write_table(net_output& out, const table_view& t, const char* prefix, const char* terminator) noexcept
{
    const size_t d = t.discrete_count;
    if (d == 0) {
        write_entry(out, t, 0);
        out.format("%s\n", terminator);
        return out.status();
    }
    // The readers nest one level per discrete node and one for the entries.
    if (d + 1 > bx_parse_depth_limit || t.size == 0) {
        write_flat_table(out, t, terminator);
        return out.status();
    }
    const bool plain_probability = t.kind == bx_table_kind_probability && t.continuous_count == 0;
    const size_t k = plain_probability ? d - 1 : d;        // the nodes named in comments
    const bool every_item_on_its_own_line = !plain_probability;
    std::unique_ptr<size_t, bx::detail::free_with<void, _bx_free>> buffer(_bx_allocate_array<size_t>(2 * d));
    if (!buffer) return bx_error_no_memory;
    size_t* states = buffer.get();       // the current configuration
    size_t* named = states + d;          // the configuration a comment names
    for (size_t j = 0; j < d; ++j) states[j] = 0;

    for (size_t j = 0; j < d; ++j) out.put("(");
    for (size_t i = 0;;) {
        out.put(" ");
        write_entry(out, t, i);
        if (out.status()) return out.status();
        // The next configuration: close the levels that are complete.
        size_t j = d;
        while (j > 0) {
            --j;
            if (++states[j] < t.nodes[j]->discrete.number_of_states) break;
            out.put(j == d - 1 ? " )" : ")");
            states[j] = 0;
            if (j == 0) {
                out.put(terminator);
                for (size_t m = 0; m < k; ++m) named[m] = t.nodes[m]->discrete.number_of_states - 1;
                if (k) write_comment(out, t, named, k);
                out.put("\n");
                return out.status();
            }
        }
        // A new item of level j.
        if (j < d - 1 || every_item_on_its_own_line) {
            for (size_t m = 0; m < k; ++m)
                named[m] = m < j ? states[m] : m == j ? states[m] - 1 : t.nodes[m]->discrete.number_of_states - 1;
            if (k) write_comment(out, t, named, k);
            out.format("\n%s", prefix);
            for (size_t m = 0; m < j; ++m) out.put(" ");
        }
        for (size_t m = j + 1; m < d; ++m) out.put("(");
        ++i;
    }
}

// ---------------------------------------------------------------------------
// Node declarations

const char* category_word(const node_t* node) noexcept
{
    switch (node->category) {
    case bx_node_category_chance: return "node";
    case bx_node_category_decision: return "decision";
    case bx_node_category_utility: return "utility";
    case bx_node_category_function:
    case bx_node_category_instance:
    case bx_node_category_error: return "function";
    }
    return "function";
}

// The label, position and attribute lines that every declaration may have.
void write_label_and_position(net_output& out, const node_t* node, const char* field) noexcept
{
    if (node->label) {
        out.format("%slabel = ", field);
        out.string(node->label);
        out.put(";\n");
    }
    if (node->position_x != 0 || node->position_y != 0)
        out.format("%sposition = (%d %d);\n", field, node->position_x, node->position_y);
}

void write_states(net_output& out, node_t* node, const char* field) noexcept
{
    const _bx_discrete_part& part = node->discrete;
    out.format("%sstates = (", field);
    for (size_t s = 0; s < part.number_of_states && !out.status(); ++s) {
        if (s) out.put(" ");
        out.string(_bx_node_get_state_label(node, s));
    }
    out.put(");\n");
    if (part.subtype != bx_node_subtype_label || node->model) {
        const char* word = nullptr;
        switch (part.subtype) {
        case bx_node_subtype_label: word = "label"; break;
        case bx_node_subtype_boolean: word = "boolean"; break;
        case bx_node_subtype_number: word = "number"; break;
        case bx_node_subtype_interval: word = "interval"; break;
        case bx_node_subtype_error: break;
        }
        if (!word) {
            out.fail(bx_error_error);
            return;
        }
        out.format("%ssubtype = %s;\n", field, word);
    }
    const bool numeric = part.subtype == bx_node_subtype_number || part.subtype == bx_node_subtype_interval;
    if (numeric && part.state_values) {
        const size_t count = part.number_of_states + (part.subtype == bx_node_subtype_interval ? 1 : 0);
        out.format("%sstate_values = (", field);
        for (size_t i = 0; i < count && !out.status(); ++i) {
            if (i) out.put(" ");
            out.state_value(part.state_values[i]);
        }
        out.put(");\n");
    }
}

void write_node(net_output& out, node_t* node, const layout& l) noexcept
{
    out.format("\n%s%s%s %s\n%s{\n", l.declaration, _bx_is_continuous(node) ? "continuous " : "", category_word(node),
               out.name(node), l.declaration);
    write_label_and_position(out, node, l.field);
    if (_bx_is_discrete(node)) write_states(out, node, l.field);
    write_attributes(out, node->attributes, l.field);
    out.format("%s}\n", l.declaration);
}

// True when an output clone's name is not the default "<instance>_<output>"
// that naming it on demand gives.
bool has_name_of_its_own(const node_t* clone) noexcept
{
    const char* name = clone->name;
    if (!name) return false;
    const char* instance = clone->instance ? clone->instance->name : nullptr;
    const char* output = clone->master ? clone->master->name : nullptr;
    if (!instance || !output) return true;
    const size_t length = std::strlen(instance);
    return !(std::strncmp(name, instance, length) == 0 && name[length] == '_' &&
             std::strcmp(name + length + 1, output) == 0);
}

// Marks (value 1 marks, 0 clears) every node that an instance node of the
// home binds to an input, so that the instances are written in one pass
// over the bindings rather than one per output clone.
void mark_bound_nodes(_bx_domain_structure* home, int value) noexcept
{
    for (node_t* node = home->first_node; node; node = node->next) {
        if (node->category != bx_node_category_instance) continue;
        const _bx_instance_part& part = node->instance_part;
        for (size_t i = 0; i < part.number_of_bindings; ++i)
            if (part.input_bindings[i]) part.input_bindings[i]->mark = value;
    }
}

// True when some instance node of the clone's home binds the clone to an
// input (mark_bound_nodes has marked them).
bool is_bound_as_input(const node_t* clone) noexcept
{
    return clone->mark != 0;
}

// True when the clone is one of its class's outputs: the outputs list names
// it, so its instance must declare it.
bool is_class_output(const node_t* clone) noexcept
{
    return _bx_output_index(clone) >= 0;
}

// "instance I : C (X = A, Y = B; O = out)" with the bound inputs in input
// order and the output clones worth naming: those with a name of their
// own, with children, bound to an input of another instance, or outputs of
// the class.
void write_instance(net_output& out, node_t* instance, const layout& l) noexcept
{
    const _bx_instance_part& part = instance->instance_part;
    _bx_domain_structure* class_ = part.class_;
    out.format("\n%sinstance %s : %s (", l.declaration, out.name(instance), out.class_name(class_));
    bool first = true;
    for (size_t i = 0; class_->inputs && class_->inputs[i]; ++i) {
        node_t* bound = i < part.number_of_bindings ? part.input_bindings[i] : nullptr;
        if (!bound) continue;
        out.format("%s%s = ", first ? "" : ", ", out.name(class_->inputs[i]));
        out.put(out.name(bound));
        first = false;
    }
    first = true;
    for (node_t* const* clone = part.output_clones; clone && *clone; ++clone) {
        if (!has_name_of_its_own(*clone) && _bx_node_list_length(_bx_node_children(*clone)) == 0 &&
            !is_bound_as_input(*clone) && !is_class_output(*clone))
            continue;
        out.format("%s%s = ", first ? "; " : ", ", out.name(*clone));
        out.put(out.name((*clone)->master));
        first = false;
    }
    out.format(")\n%s{\n", l.declaration);
    write_label_and_position(out, instance, l.field);
    write_attributes(out, instance->attributes, l.field);
    out.format("%s}\n", l.declaration);
}

// ---------------------------------------------------------------------------
// Potentials

void write_model(net_output& out, const _bx_model_structure* model, const layout& l, bool in_class) noexcept
{
    write_node_list_attribute(out, "model_nodes", model->nodes, l.field);
    if (model->samples_per_interval != 25)
        out.format("%ssamples_per_interval = %s;\n", l.field,
                   _bx_print_size(model->owner->home, model->samples_per_interval));
    if (!model->expressions) return;
    out.format("%smodel_data%s", l.field, model->size < 2 ? " = ( " : in_class ? "  = ( " : "\n\t    = ( ");
    if (model->size == 0) out.put(" );\n");  // a model node without states
    for (size_t i = 0; i < model->size && !out.status(); ++i) {
        if (_bx_expr_structure* expression = model->expressions[i]) {
            char* text = bx_expression_to_string(expression);
            if (!text) {
                out.fail(static_cast<bx_error_t>(_bx_error_code));
                return;
            }
            out.put(text);
            std::free(text);
        }
        if (i + 1 < model->size)
            out.format(",\n%s\t", l.data);
        else
            out.put(" );\n");
    }
}

// "<field>data = ..." (or experience, fading) with its table; data that do
// not fit on the field's line start on the next one.
bx_error_t write_table_field(net_output& out, const char* field_name, const table_view& t, const layout& l,
                             bool in_class) noexcept
{
    out.format("%s%s", l.field, field_name);
    if (!data_fits_on_one_line(t)) {
        if (std::strcmp(field_name, "data") == 0) {
            if (!in_class) out.format("\n%s", l.field);
        } else {
            out.format("\n%s    ", in_class ? "\t" : "");
        }
    }
    out.put(" = ");
    return write_table(out, t, l.data, ";");
}

bool may_have_table(const node_t* node) noexcept
{
    return node->category == bx_node_category_chance || node->category == bx_node_category_decision ||
           node->category == bx_node_category_utility;
}

bx_error_t write_potential(net_output& out, node_t* node, const layout& l, bool in_class) noexcept
{
    out.format("\n%spotential (%s", l.declaration, out.name(node));
    node_t* const* parents = node->table ? node->table->nodes : _bx_node_parents(node);
    if (_bx_node_list_length(_bx_node_parents(node)) != 0) {
        out.put(" |");
        for (node_t* const* p = parents; *p; ++p)
            if (*p != node) out.format(" %s", out.name(*p));
    }
    out.put(")");
    const _bx_model_structure* model = node->model;
    const bool data = (node->table || may_have_table(node)) && !(model && model->changed);
    if (!model && !data) {
        out.put(" {}\n");
        return out.status();
    }
    out.format("\n%s{\n", l.declaration);
    if (model) write_model(out, model, l, in_class);
    if (data && node->table) {
        if (bx_error_t result = write_table_field(out, "data", view_of(node->table), l, in_class)) return result;
    } else if (data) {
        // A node whose table was never made: the table the engine would make.
        std::unique_ptr<node_t*, bx::detail::free_with<void, _bx_free>> nodes(initial_table_nodes(node));
        if (!nodes) return bx_error_no_memory;
        const int kind =
            node->category == bx_node_category_utility ? bx_table_kind_utility : bx_table_kind_probability;
        if (bx_error_t result = write_table_field(out, "data", initial_view(nodes.get(), kind), l, in_class))
            return result;
    }
    if (node->experience_table)
        if (bx_error_t result = write_table_field(out, "experience", view_of(node->experience_table), l, in_class))
            return result;
    if (node->fading_table)
        if (bx_error_t result = write_table_field(out, "fading", view_of(node->fading_table), l, in_class))
            return result;
    out.format("%s}\n", l.declaration);
    return out.status();
}

// The joint potentials of the chain-graph components, oldest component
// first, so that reading them back builds the components in the same order.
bx_error_t write_chain_potentials(net_output& out, _bx_domain_structure* home, const layout& l) noexcept
{
    if (!home->chain_blocks) return out.status();
    bx::detail::owned_block<_bx_chain_block_structure*> blocks(_bx_chain_blocks_oldest_first(home));
    if (!blocks) return bx_error_no_memory;
    for (_bx_chain_block_structure* const* each = blocks.get(); *each; ++each) {
        const _bx_chain_block_structure* block = *each;
        for (table_t* const* potential = block->potentials; potential && *potential; ++potential) {
            const table_t* table = *potential;
            size_t first_child = 0;
            while (table->nodes[first_child] && table->nodes[first_child]->chain_block != block) ++first_child;
            out.format("\n%spotential (", l.declaration);
            for (size_t i = first_child; table->nodes[i]; ++i)
                out.format("%s%s", i > first_child ? " " : "", out.name(table->nodes[i]));
            if (first_child) {
                out.put(" |");
                for (size_t i = 0; i < first_child; ++i) out.format(" %s", out.name(table->nodes[i]));
            }
            out.format(")\n%s{\n%sdata = ", l.declaration, l.field);
            if (bx_error_t result = write_table(out, view_of(table), l.data, ";")) return result;
            out.format("%s}\n", l.declaration);
            if (out.status()) return out.status();
        }
    }
    return out.status();
}

// ---------------------------------------------------------------------------
// Domains and classes

// Whether a table's numbers read back as they are written: a negative
// entry of a probability table is refused by the reader where the table is
// written in one flat list (a table over one discrete node, or one too deep
// to nest), an infinite experience count always, an infinite or NaN utility
// (written through the table's data, or brought in by a KB file) always,
// and CG parameters other than the setters take (a NaN or infinite mean or
// coefficient, a negative, NaN or infinite variance, which a KB file
// written before the setters refused them may bring in) always.
bool table_reads_back(const table_view& t) noexcept
{
    if (t.kind == bx_table_kind_experience)
        return !t.data || std::none_of(t.data, t.data + t.size, [](bx_number_t e) { return std::isinf(e); });
    if (t.kind == bx_table_kind_utility)
        return !t.data || std::all_of(t.data, t.data + t.size, [](bx_number_t u) { return std::isfinite(u); });
    if (t.continuous_count) {
        for (size_t i = 0; t.cg_data && i < t.size; ++i)
            if (!_bx_cg_row_is_usable(t.cg_data + i * t.cg_width, t.continuous_count)) return false;
        return true;
    }
    const bool flat = t.discrete_count == 1 || t.discrete_count + 1 > bx_parse_depth_limit;
    if (t.kind != bx_table_kind_probability || !flat || !t.data) return true;
    for (size_t i = 0; i < t.size; ++i)
        if (t.data[i] < 0) return false;
    return true;
}

// Whether the state values of a node read back: NaN has no text in a
// state-value list (a file of an older version may have brought one in).
bool state_values_read_back(const node_t* node) noexcept
{
    const _bx_discrete_part& part = node->discrete;
    if (node->kind != bx_node_kind_discrete || !part.state_values) return true;
    if (part.subtype != bx_node_subtype_number && part.subtype != bx_node_subtype_interval) return true;
    const size_t count = part.number_of_states + (part.subtype == bx_node_subtype_interval ? 1 : 0);
    return std::none_of(part.state_values, part.state_values + count, [](double value) { return std::isnan(value); });
}

// Whether everything write_home writes for a domain or class reads back
// (the numbers above, state values, and a node size that is not negative);
// checked before anything is written, so that a refused write leaves no
// partial text.
bool home_reads_back(const _bx_domain_structure* home) noexcept
{
    if (home->default_node_width < 0 || home->default_node_height < 0) return false;
    for (const node_t* node = home->first_node; node; node = node->next) {
        if (node->master || node->category == bx_node_category_instance) continue;
        if (!state_values_read_back(node)) return false;
        if (node->experience_table && !table_reads_back(view_of(node->experience_table))) return false;
        if (!node->table) continue;
        if (node->model && node->model->changed) continue;  // the model is written, not the table
        if (!table_reads_back(view_of(node->table))) return false;
    }
    for (const _bx_chain_block_structure* block = home->chain_blocks; block; block = block->next)
        for (table_t* const* potential = block->potentials; potential && *potential; ++potential)
            if (!table_reads_back(view_of(*potential))) return false;
    return true;
}

// Whether a table of this many discrete configurations and this CG width
// can be held: its size is not the too-large mark, and its entries and CG
// data fit in the address space (what the reader allocates for it).
bool table_size_fits(size_t size, size_t cg_width) noexcept
{
    if (size == SIZE_MAX || size > SIZE_MAX / sizeof(bx_number_t)) return false;
    return cg_width == 0 || size <= SIZE_MAX / sizeof(double) / cg_width;
}

// The size and CG width of the table that the writer prints for a node
// without one (initial_table_nodes): SIZE_MAX as the size when the product
// of the state counts does not fit.
std::pair<size_t, size_t> initial_table_shape(const node_t* node) noexcept
{
    size_t size = 1, continuous_count = 0;
    auto count = [&](const node_t* n) {
        if (_bx_is_discrete(n))
            size = _bx_size_multiply(n->discrete.number_of_states, size);
        else
            ++continuous_count;
    };
    if (node->category != bx_node_category_utility) count(node);
    for (node_t* const* parent = _bx_node_parents(node); parent && *parent; ++parent) count(*parent);
    return {size, _bx_cg_width(continuous_count)};
}

// Whether every state count and every table that write_home writes for a
// domain or class can be read back into a node and a table: size_too_large
// otherwise. Checked before anything is written, so that a refused write
// leaves no partial text (a count of 2^40 states would otherwise be
// written label by label until the disk is full).
bx_error_t home_sizes_fit(const _bx_domain_structure* home) noexcept
{
    auto fits = [](const table_t* table) { return !table || table_size_fits(table->size, table->cg_width); };
    for (const node_t* node = home->first_node; node; node = node->next) {
        if (node->master || node->category == bx_node_category_instance) continue;
        if (_bx_is_discrete(node) && node->discrete.number_of_states > bx_largest_state_count)
            return bx_error_size_too_large;
        if (!fits(node->table) || !fits(node->experience_table) || !fits(node->fading_table))
            return bx_error_size_too_large;
        if (!node->table && may_have_table(node) && !(node->model && node->model->changed)) {
            const auto [size, cg_width] = initial_table_shape(node);
            if (!table_size_fits(size, cg_width)) return bx_error_size_too_large;
        }
    }
    for (const _bx_chain_block_structure* block = home->chain_blocks; block; block = block->next)
        for (table_t* const* potential = block->potentials; potential && *potential; ++potential)
            if (!fits(*potential)) return bx_error_size_too_large;
    return bx_error_none;
}

// The checks of everything written before anything is: sizes that no table
// can hold (size_too_large), then numbers that would not read back (usage).
bx_error_t check_home(_bx_domain_structure* home) noexcept
{
    if (bx_error_t result = home_sizes_fit(home)) return result;
    return home_reads_back(home) ? bx_error_none : bx_error_usage;
}

// The text of a domain or a class, under the C locale.
bx_error_t write_home(net_output& out, _bx_domain_structure* home) noexcept
{
    const bool in_class = is_class(home);
    const layout& l = in_class ? class_layout : domain_layout;
    if (in_class) {
        out.format("class %s\n{\n", out.class_name(home));
        write_node_list_attribute(out, "inputs", home->inputs, "    ");
        write_node_list_attribute(out, "outputs", home->outputs, "    ");
        out.format("    node_size = (%d %d);\n", home->default_node_width, home->default_node_height);
        write_attributes(out, home->attributes, "    ");
    } else {
        out.format("net\n{\n    node_size = (%d %d);\n", home->default_node_width, home->default_node_height);
        write_attributes(out, home->attributes, "    ");
        out.put("}\n");
    }
    mark_bound_nodes(home, 1);
    for (node_t* node = home->first_node; node && !out.status(); node = node->next) {
        if (node->master) continue;  // output clones are declared by their instance
        if (node->category == bx_node_category_instance)
            write_instance(out, node, l);
        else
            write_node(out, node, l);
    }
    mark_bound_nodes(home, 0);
    for (node_t* node = home->first_node; node && !out.status(); node = node->next) {
        if (node->master || node->category == bx_node_category_instance) continue;
        if (bx_error_t result = write_potential(out, node, l, in_class)) return result;
    }
    if (bx_error_t result = write_chain_potentials(out, home, l)) return result;
    if (in_class) out.format("} %% class %s\n", out.class_name(home));
    if (!out.status() && std::fflush(out.stream()) != 0) out.fail(bx_error_io);
    return out.status();
}

bx_error_t write_net(_bx_domain_structure* home, FILE* stream) noexcept
{
    if (bx_error_t result = check_home(home)) return _bx_set_error(result);
    bx::detail::c_locale_scope c_locale;
    if (!c_locale.ok()) return static_cast<bx_error_t>(_bx_error_code);
    net_output out(stream);
    return _bx_set_error(write_home(out, home));
}

bx_error_t save_as_net(_bx_domain_structure* home, const char* file_name) noexcept
{
    // Refused before the file is opened, so that no partial file is left.
    if (bx_error_t result = check_home(home)) return _bx_set_error(result);
    // The name's copy first: once the file is saved, nothing fails.
    bx::detail::owned_block<char> copy(_bx_copy_file_name(file_name));
    if (!copy) return _bx_set_error(bx_error_no_memory);
    if (bx_error_t result =
            bx::detail::save_text_file(file_name, [&](FILE* stream) { return write_net(home, stream); }))
        return result;
    _bx_free(home->file_name);
    home->file_name = copy.release();
    home->file_name_is_kb = 0;
    return _bx_set_error(bx_error_none);
}

// Every class, each after the classes it instantiates: a class's mark
// counts the instance nodes it holds of classes not yet written, and the
// first class in collection order whose mark is 0 goes next. The classes
// whose marks are 0 wait in a queue by their slots (which the members'
// positions are), so that no class is searched for.
bx_error_t write_classes(_bx_cc_structure* collection, bx::detail::class_queue& ready, FILE* stream) noexcept
{
    bx_class_t* members = _bx_cc_members(collection);
    for (size_t i = 0; i < collection->count; ++i) {
        _bx_domain_structure* class_ = _bx_class_domain(members[i]);
        class_->class_mark = static_cast<int>(class_->instance_count);
        if (class_->class_mark == 0) ready.push(class_);
    }
    bx_error_t result = bx_error_none;
    size_t steps = collection->count;
    for (size_t written = 0; written < collection->count && !result; ++written) {
        _bx_domain_structure* next = ready.pop();
        if (BX_NEVER(!next)) {  // the instance hierarchy has no cycles
            result = _bx_set_error(bx_error_error);
            break;
        }
        result = write_net(next, stream);
        if (!result && written + 1 < collection->count && std::fputs("\n", stream) < 0)
            result = _bx_set_error(bx_error_io);
        for (node_t* const* instance = _bx_class_instances(next); instance && *instance; ++instance, ++steps)
            if (--(*instance)->home->class_mark == 0) ready.push((*instance)->home);
        next->class_mark = -1;
    }
    for (size_t i = 0; i < collection->count; ++i) _bx_class_domain(members[i])->class_mark = 0;
    bx::detail::count_class_steps(steps);
    return result;
}

bx_error_t save_collection_as_net(_bx_cc_structure* collection, const char* file_name) noexcept
{
    bx_class_t* members = _bx_cc_members(collection);
    for (size_t i = 0; i < collection->count; ++i)
        if (bx_error_t result = check_home(_bx_class_domain(members[i]))) return _bx_set_error(result);
    // Every copy of the name first, before the file is saved, so that a
    // failure changes no class's file name, and nothing fails once the
    // file is saved.
    const size_t count = collection->count;
    bx::detail::class_queue ready;
    if (!ready.reserve(count)) return _bx_set_error(bx_error_no_memory);
    std::unique_ptr<char*, bx::detail::free_with<void, _bx_free>> copies(_bx_allocate_zeroed<char*>(count));
    if (!copies) return _bx_set_error(bx_error_no_memory);
    const auto free_copies = [&] {
        for (size_t i = 0; i < count; ++i) _bx_free(copies.get()[i]);
    };
    for (size_t i = 0; i < count; ++i)
        if (!(copies.get()[i] = _bx_copy_file_name(file_name))) {
            free_copies();
            return _bx_set_error(bx_error_no_memory);
        }
    if (bx_error_t result = bx::detail::save_text_file(
            file_name, [&](FILE* stream) { return write_classes(collection, ready, stream); })) {
        free_copies();
        return result;
    }
    for (size_t i = 0; i < count; ++i) {
        _bx_domain_structure* class_ = _bx_class_domain(members[i]);
        _bx_free(class_->file_name);
        class_->file_name = copies.get()[i];
        class_->file_name_is_kb = 0;
    }
    return _bx_set_error(bx_error_none);
}

}  // namespace

// ---------------------------------------------------------------------------
// Texts shared with the case-file writer

bx_error_t _bx_write_string(FILE* stream, const char* text) noexcept
{
    const bool written = bx::detail::quote_net_string(text, [&](const char* piece, size_t length) {
        return std::fwrite(piece, 1, length, stream) == length;
    });
    return _bx_set_error(written ? bx_error_none : bx_error_io);
}

bx_error_t _bx_write_state_value(FILE* stream, double value) noexcept
{
    char text[48];
    if (value >= DBL_MAX)
        std::strcpy(text, "infinity");
    else if (value <= -DBL_MAX)
        std::strcpy(text, "-infinity");
    else
        bx::detail::format_net_number(text, value, 8);
    return _bx_set_error(std::fputs(text, stream) < 0 ? bx_error_io : bx_error_none);
}

bx_error_t _bx_write_state_identification(_bx_node_structure* node, size_t state, FILE* stream) noexcept
{
    const _bx_discrete_part& part = node->discrete;
    const char* label = part.state_labels ? part.state_labels[state] : nullptr;
    if (label && label[0] != '\0') {
        // A control byte written raw (a newline above all) would end the
        // comment that holds the label and turn the rest into NET text.
        for (const char* p = label; *p; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            char escape[8];
            const size_t length = c < 0x20 || c == 0x7f ? bx::detail::escape_net_byte(p, escape) : 0;
            const bool written =
                length ? std::fwrite(escape, 1, length, stream) == length : std::fputc(c, stream) != EOF;
            if (!written) return _bx_set_error(bx_error_io);
        }
        return _bx_set_error(bx_error_none);
    }
    int written = 0;
    if (part.subtype == bx_node_subtype_boolean && state < 2) {
        written = std::fputs(state ? "true" : "false", stream);
    } else if (part.subtype == bx_node_subtype_number && part.state_values) {
        return _bx_write_state_value(stream, part.state_values[state]);
    } else if (part.subtype == bx_node_subtype_interval && part.state_values) {
        bx_error_t result = std::fputs("interval(", stream) < 0 ? bx_error_io : bx_error_none;
        if (!result) result = _bx_write_state_value(stream, part.state_values[state]);
        if (!result && std::fputc(',', stream) == EOF) result = bx_error_io;
        if (!result) result = _bx_write_state_value(stream, part.state_values[state + 1]);
        if (!result && std::fputc(')', stream) == EOF) result = bx_error_io;
        return _bx_set_error(result);
    } else {
        written = std::fprintf(stream, "<%s>", _bx_print_size(node->home, state));
    }
    return _bx_set_error(written < 0 ? bx_error_io : bx_error_none);
}

// ---------------------------------------------------------------------------
// Public functions

BX_API bx_status_t bx_domain_write_net(bx_domain_t domain, FILE* stream)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(stream, bx_mark_status);
    return bx::detail::call_status([&] { return write_net(domain, stream); });
}

BX_API bx_status_t bx_domain_save_as_net(bx_domain_t domain, const char* file_name)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(file_name, bx_mark_status);
    return bx::detail::call_status([&] { return save_as_net(domain, file_name); });
}

BX_API bx_status_t bx_class_save_as_net(bx_class_t class_, const char* file_name)
{
    return bx_domain_save_as_net(_bx_class_domain(class_), file_name);
}

BX_API bx_status_t bx_cc_save_as_net(bx_class_collection_t collection, const char* file_name)
{
    BX_REQUIRE(collection, bx_mark_status);
    BX_REQUIRE(file_name, bx_mark_status);
    BX_REQUIRE(collection->count != 0, bx_mark_status);  // nothing to write
    return bx::detail::call_status([&] { return save_collection_as_net(collection, file_name); });
}
