// kb_save.cpp: the KB writer. It stores a domain in any state (built,
// triangulated, compiled, compressed) as a gzip-compressed KB file of
// version 14, or 15 when the domain has a function node: its nodes with
// their evidence, its tables with the data of the node tables, its models
// as expression texts, its chain-graph blocks and the structure of its
// junction forest. The file goes where bx::detail::replaced_file puts it:
// a regular file is replaced only by a complete one, so that a failed save
// leaves the old file.
#include "files/files.h"

#include "inference/forest/forest.h"

#include <bit>
#include <cstring>
#include <vector>

#include <unistd.h>
#include <zlib.h>

namespace {

using bx::detail::engine_vector;

using node_t = _bx_node_structure;
using table_t = _bx_table_structure;
using control_t = _bx_control_structure;
using clique_t = _bx_clique_structure;

// Failures inside the writer travel as bx::detail::failure to the one guard
// in save_domain_as_kb.
using bx::detail::ensure;
using bx::detail::fail;

// The output stream with the item encodings of the format. Every item is
// written little-endian.
class kb_output {
public:
    explicit kb_output(gzFile file) noexcept : file_(file) {}

    void byte(int value)
    {
        if (gzputc(file_, value) == -1) fail(bx_error_io);
    }

    // A count, serial number or id; a value beyond the 4-byte form cannot be
    // stored.
    void size(uint64_t value)
    {
        if (value > bx_kb_largest_size) fail(bx_error_size_too_large);
        unsigned char bytes[5];
        block(bytes, _bx_kb_encode_size(static_cast<uint32_t>(value), bytes));
    }

    void int32(int32_t value) { items(&value, 1); }
    void doubles(const double* values, size_t count) { items(values, count); }
    void numbers(const bx_number_t* values, size_t count) { items(values, count); }
    void u16s(const uint16_t* values, size_t count) { items(values, count); }

    // A string: its length plus one, then its bytes; 0 for no text.
    void string(const char* text)
    {
        if (!text) {
            byte(0);
            return;
        }
        const size_t length = std::strlen(text);
        size(static_cast<uint64_t>(length) + 1);
        block(text, length);
    }

    void node(const node_t* node) { size(node ? node->serial_number : 0); }
    void table(const table_t* table) { size(table ? table->id : 0); }
    void control(const control_t* control) { size(control ? control->id : 0); }
    void clique(const clique_t* clique) { size(clique ? clique->index : 0); }
    void tree(const _bx_jt_structure* tree) { size(tree ? tree->index : 0); }

    void node_list(node_t* const* list)
    {
        size(_bx_node_list_length(list));
        for (; list && *list; ++list) node(*list);
    }

    void table_pair(const table_t* probability, const table_t* utility)
    {
        table(probability);
        table(utility);
    }

    // Key-value pairs in list order, then a null key.
    void attributes(const _bx_attribute_structure* list)
    {
        for (; list; list = list->next) {
            string(list->key);
            string(list->value);
        }
        byte(0);
    }

private:
    // Elements of a multi-byte type, reversed on a big-endian machine.
    template <class T>
    void items(const T* values, size_t count)
    {
        if constexpr (std::endian::native == std::endian::little || sizeof(T) == 1) {
            block(values, _bx_size_multiply(sizeof(T), count));
        } else {
            for (size_t i = 0; i < count; ++i) {
                unsigned char bytes[sizeof(T)];
                std::memcpy(bytes, values + i, sizeof(T));
                for (size_t j = 0; j < sizeof(T) / 2; ++j) std::swap(bytes[j], bytes[sizeof(T) - 1 - j]);
                block(bytes, sizeof(T));
            }
        }
    }

    // A block through gzwrite, in pieces that its int count can hold.
    void block(const void* data, size_t byte_count)
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (byte_count > 0) {
            const unsigned piece = static_cast<unsigned>(std::min<size_t>(byte_count, INT32_MAX));
            if (gzwrite(file_, bytes, piece) != static_cast<int>(piece)) fail(bx_error_io);
            bytes += piece;
            byte_count -= piece;
        }
    }

    gzFile file_;
};

// The records of a domain list by ascending id (ids run 1 to count without
// gaps); next and id say how the list is linked and numbered.
template <class T, class Next, class Id>
engine_vector<T*> by_id(T* head, size_t count, Next next, Id id)
{
    engine_vector<T*> records(count, nullptr);
    for (T* r = head; r; r = next(r)) {
        const size_t i = id(r);
        if (BX_NEVER(i == 0 || i > count || records[i - 1])) fail(bx_error_error);
        records[i - 1] = r;
    }
    return records;
}

// Gives every node that a model expression refers to its name (a default
// one when it has none), so that the texts of the expressions and the node
// records agree. The trees are walked with a stack of their own.
void name_expression_nodes(_bx_domain_structure* domain)
{
    engine_vector<_bx_expr_structure*> stack;
    for (node_t* node = domain->first_node; node; node = node->next) {
        const _bx_model_structure* model = node->model;
        if (!model || !model->expressions) continue;
        for (size_t i = 0; i < model->size; ++i) {
            if (model->expressions[i]) stack.push_back(model->expressions[i]);
            while (!stack.empty()) {
                _bx_expr_structure* e = stack.back();
                stack.pop_back();
                if (_bx_expr_is_composite(e)) {
                    for (_bx_expr_structure** operand = e->value.operands; operand && *operand; ++operand)
                        stack.push_back(*operand);
                } else if (e->operator_code == bx_operator_node && !bx_node_get_name(e->value.node)) {
                    fail(static_cast<bx_error_t>(_bx_error_code));
                }
            }
        }
    }
}

// The evidence of a discrete node: 0 none, 1 one state selected, 2 one
// state with a finding other than 1, 3 any other findings.
void write_discrete_evidence(kb_output& out, const node_t* node)
{
    const _bx_discrete_part& part = node->discrete;
    const bx_number_t* findings = part.entered_findings;
    const size_t states = part.number_of_states;
    bool entered = false;
    size_t positive = 0, state = 0;
    for (size_t s = 0; findings && s < states; ++s) {
        entered |= findings[s] != bx_number_t(1);
        if (findings[s] > 0) {
            ++positive;
            state = s;
        }
    }
    if (!entered) {
        out.byte(0);
    } else if (positive == 1 && findings[state] == bx_number_t(1)) {
        out.byte(1);
        out.size(state);
    } else if (positive == 1) {
        out.byte(2);
        out.size(state);
        out.numbers(findings + state, 1);
    } else {
        out.byte(3);
        out.numbers(findings, states);
    }
}

void write_node_record(kb_output& out, const node_t* node)
{
    out.byte(node->category);
    out.byte(node->kind == bx_node_kind_continuous ? 1 : 0);
    out.string(node->name);
    out.string(node->label);
    out.int32(node->position_x);
    out.int32(node->position_y);
    out.attributes(node->attributes);
    if (_bx_is_continuous(node)) {
        out.byte(node->continuous.entered ? 1 : 0);
        if (node->continuous.entered) out.doubles(&node->continuous.entered_value, 1);
    } else if (_bx_is_discrete(node)) {
        const _bx_discrete_part& part = node->discrete;
        out.size(part.number_of_states);
        out.byte(part.subtype);
        out.byte(part.state_labels ? 1 : 0);
        for (size_t s = 0; part.state_labels && s < part.number_of_states; ++s) out.string(part.state_labels[s]);
        out.byte(part.state_values ? 1 : 0);
        if (part.state_values) out.doubles(part.state_values, part.number_of_states + 1);
        write_discrete_evidence(out, node);
    }
}

// The data of a node table; a table whose arrays were never made is
// written with the contents they would be made with.
void write_table_data(kb_output& out, const table_t* table)
{
    if (table->size == SIZE_MAX) fail(bx_error_size_too_large);
    const size_t cg_count = _bx_size_multiply(table->size, table->cg_width == 0 ? 1 : table->cg_width);
    if (cg_count == SIZE_MAX) fail(bx_error_size_too_large);
    if (table->data) {
        out.numbers(table->data, table->size);
        if (table->cg_width) out.doubles(table->cg_data, cg_count);
        for (size_t i = 0; i < table->continuous_count; ++i) out.byte(table->cg_statuses[i]);
        return;
    }
    const bool ones = table->kind == bx_table_kind_probability || table->kind == bx_table_kind_fading;
    const bx_number_t fill = ones ? bx_number_t(1) : bx_number_t(0);
    for (size_t i = 0; i < table->size; ++i) out.numbers(&fill, 1);
    const double zero = 0.0;
    for (size_t i = 0; table->cg_width && i < cg_count; ++i) out.doubles(&zero, 1);
    for (size_t i = 0; i < table->continuous_count; ++i) out.byte(bx_cg_status_absent);
}

void write_table_record(kb_output& out, const table_t* table, bool compressed)
{
    out.node_list(table->nodes);
    out.byte(table->kind);
    out.byte(table->role);
    if (compressed && (table->role == bx_table_role_clique || table->role == bx_table_role_separator))
        out.size(table->size);
    if (table->role == bx_table_role_node) write_table_data(out, table);
}

void write_control_record(kb_output& out, const control_t* control, bool compressed)
{
    out.table_pair(control->big_probability, control->big_utility);
    out.table_pair(control->small_probability, control->small_utility);
    if (!compressed) return;
    const table_t* big = control->big_probability ? control->big_probability : control->big_utility;
    if (BX_NEVER(!control->compressed_map)) fail(bx_error_error);
    out.u16s(control->compressed_map, big->size);
}

void write_chain_blocks(kb_output& out, const _bx_domain_structure* domain)
{
    const bool forest = domain->junction_trees != nullptr;
    for (const _bx_chain_block_structure* block = domain->chain_blocks; block; block = block->next) {
        out.byte(1);
        out.node_list(block->members);
        const size_t count = _bx_table_list_length(block->potentials);
        out.size(count);
        for (size_t i = 0; i < count; ++i) out.table(block->potentials[i]);
        if (!forest) continue;
        out.table(block->parent_table);
        out.control(block->block_control);
        for (size_t i = 0; i < count; ++i) out.control(block->potential_controls[i]);
    }
    out.byte(0);
}

void write_model(kb_output& out, _bx_model_structure* model)
{
    ensure(_bx_allocate_model_data(model));
    out.node_list(model->nodes);
    for (size_t i = 0; i < model->size; ++i) {
        if (!model->expressions[i]) {
            out.string(nullptr);
            continue;
        }
        bx::detail::owned_block<char> text(bx_expression_to_string(model->expressions[i]));
        if (!text) fail(static_cast<bx_error_t>(_bx_error_code));
        out.string(text.get());
    }
    out.size(model->samples_per_interval);
    out.byte(model->changed ? 1 : 0);
}

void write_node_structure(kb_output& out, node_t* node, bool forest)
{
    out.node_list(_bx_node_parents(node));
    out.node_list(_bx_node_children(node));
    out.table(node->table);
    if (node->category == bx_node_category_chance) {
        out.table(node->experience_table);
        out.table(node->fading_table);
    }
    out.byte(node->model ? 1 : 0);
    if (node->model) write_model(out, node->model);
    if (!forest) return;
    out.size(node->elimination_number);
    out.tree(node->junction_tree);
    out.control(node->table_control);
    out.clique(node->table_clique);
    if (_bx_has_kind(node)) out.control(node->belief_control);
    if (_bx_is_discrete(node)) {
        out.table(node->discrete.evidence_table);
        out.control(node->discrete.evidence_control);
        out.clique(node->discrete.evidence_clique);
    }
}

void write_kb(kb_output& out, _bx_domain_structure* domain, const char* password)
{
    // Nodes and tables are written, and referred to, by their places.
    _bx_home_number_nodes(domain);
    _bx_domain_number_tables(domain);
    const bool forest = domain->junction_trees != nullptr;
    const bool compressed = forest && domain->compressed;
    const size_t password_length = password ? std::strlen(password) : 0;

    out.byte(bx_kb_magic[0]);
    out.byte(bx_kb_magic[1]);
    out.byte(domain->function_count ? bx_kb_version_with_functions : bx_kb_version_written);
    out.byte(1);
    out.byte(bx_kb_little_endian);
    out.byte(password ? 1 : 0);
    out.size(sizeof(bx_number_t));
    for (int fixed : {8, 1, 2, 4}) out.byte(fixed);
    out.size(domain->node_count);
    out.size(domain->table_count);
    out.size(domain->control_count);
    out.size(domain->clique_count);
    out.size(domain->junction_tree_count);
    out.byte(compressed ? 2 : forest ? 1 : 0);
    // Node sizes are ints: stored as their 32-bit patterns, so that a
    // negative one comes back too.
    out.size(static_cast<uint32_t>(domain->default_node_width));
    out.size(static_cast<uint32_t>(domain->default_node_height));
    out.attributes(domain->attributes);

    const auto nodes = by_id(domain->first_node, domain->node_count, [](node_t* n) { return n->next; },
                             [](node_t* n) { return n->serial_number; });
    for (const node_t* node : nodes) write_node_record(out, node);

    if (password) {
        out.size(password_length);
        engine_vector<unsigned char> bytes(password_length);
        _bx_kb_scramble_password(reinterpret_cast<const unsigned char*>(password), password_length, bytes.data());
        for (unsigned char b : bytes) out.byte(b);
    }

    const auto tables = by_id(domain->tables, domain->table_count, [](table_t* t) { return t->next; },
                              [](table_t* t) { return t->id; });
    for (const table_t* table : tables) write_table_record(out, table, compressed);
    const auto controls = by_id(domain->controls, domain->control_count, [](control_t* c) { return c->next; },
                                [](control_t* c) { return c->id; });
    for (const control_t* control : controls) write_control_record(out, control, compressed);
    write_chain_blocks(out, domain);

    const auto cliques = by_id(domain->cliques, domain->clique_count, [](clique_t* c) { return c->next; },
                               [](clique_t* c) { return c->index; });
    for (const clique_t* clique : cliques) out.table_pair(clique->probability_table, clique->utility_table);
    const auto trees = by_id(domain->junction_trees, domain->junction_tree_count,
                             [](_bx_jt_structure* t) { return t->next; }, [](_bx_jt_structure* t) { return t->index; });
    for (const _bx_jt_structure* tree : trees) out.clique(tree->root);

    for (node_t* node = domain->first_node; node; node = node->next)
        if (node->category != bx_node_category_instance) write_node_structure(out, node, forest);

    for (const clique_t* clique = domain->cliques; clique; clique = clique->next) {
        for (const _bx_neighbor_structure* link = clique->neighbors; link; link = link->next) {
            out.clique(link->neighbor);
            out.control(link->separator_control);
        }
        out.clique(nullptr);
    }
}

bx_error_t save_domain_as_kb(_bx_domain_structure* domain, const char* file_name, const char* password) noexcept
{
    char* name_copy = nullptr;
    bx::detail::replaced_file output;
    gzFile file = nullptr;
    bx_error_t result = bx::detail::guard([&] {
        name_expression_nodes(domain);
        name_copy = _bx_copy_file_name(file_name);
        if (!name_copy) fail(bx_error_no_memory);
        ensure(output.open(file_name));
        const int fd = output.new_descriptor();
        if (fd < 0) fail(bx_error_io);
        file = gzdopen(fd, "wb9");
        if (!file) {
            close(fd);
            fail(bx_error_io);
        }
        kb_output out(file);
        write_kb(out, domain, password);
        const int closed = gzclose(file);
        file = nullptr;
        if (closed != Z_OK) fail(bx_error_io);
        return output.commit();
    });
    if (file) (void)gzclose(file);
    output.abandon();
    if (result) {
        _bx_free(name_copy);
        return _bx_set_error(result);
    }
    _bx_free(domain->file_name);
    domain->file_name = name_copy;
    domain->file_name_is_kb = 1;
    return _bx_set_error(bx_error_none);
}

bool has_instance_nodes(const _bx_domain_structure* domain) noexcept
{
    return domain->instance_count != 0;
}

// A compressed domain in which a clique or separator table keeps no entry
// (an approximation that zeroed every entry, then compression): the file
// stores at least one entry per such table, so it could not be read back.
bool has_empty_compressed_table(const _bx_domain_structure* domain) noexcept
{
    if (!domain->compressed) return false;
    for (const table_t* table = domain->tables; table; table = table->next)
        if ((table->role == bx_table_role_clique || table->role == bx_table_role_separator) && table->size == 0)
            return true;
    return false;
}

bool can_be_saved(const _bx_domain_structure* domain) noexcept
{
    return !has_instance_nodes(domain) && !has_empty_compressed_table(domain);
}

}  // namespace

BX_API bx_status_t bx_domain_save_as_kb(bx_domain_t domain, const char* file_name, const char* password)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(file_name, bx_mark_status);
    BX_REQUIRE(can_be_saved(domain), bx_mark_status);  // else the file could not be read back
    return bx::detail::call_status([&] { return save_domain_as_kb(domain, file_name, password); });
}

BX_API bx_status_t bx_domain_save(bx_domain_t domain, const char* file_name, int mode)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(mode >= 0 && mode <= 2, bx_mark_status);
    BX_REQUIRE(file_name || domain->file_name, bx_mark_status);
    // The current file name may be the NET file the domain came from: only
    // a name that a KB load or save gave may be written over.
    BX_REQUIRE(file_name || domain->file_name_is_kb, bx_mark_status);
    BX_REQUIRE(can_be_saved(domain), bx_mark_status);
    const char* name = file_name ? file_name : domain->file_name;
    return bx::detail::call_status([&]() -> bx_error_t {
        // The name may be the domain's own, which the save replaces.
        engine_vector<char> copy(name, name + std::strlen(name) + 1);
        return save_domain_as_kb(domain, copy.data(), nullptr);
    });
}
