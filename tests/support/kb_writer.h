// kb_writer.h: a writer of KB streams for the tests, written from the
// format's description on its own (it shares only the size encoding, the
// password bytes and the old operator codes with the engine): any version
// from 6 to 15, either byte order, either number size, compressed domains
// (stored entry counts and 16-bit maps), and for versions 6 to 10 the forest
// byte 1 (elimination numbers without the forest's records). It writes what a domain's records hold, so a test that changes
// the records before writing makes a file that breaks an invariant.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bxapi.h"
#include "files/files.h"
#include "inference/forest/forest.h"

namespace bx::test {

// The layout of one stream. The version decides which header bytes and record fields appear; a
// number_size of 4 writes each number as a float, and any other size writes a double.
struct kb_layout {
    int version = 15;
    bool big_endian = false;
    size_t number_size = sizeof(bx_number_t);
    const char* password = nullptr;  // version 10 always has the section ("" when NULL)
    bool forest_records = true;      // false: only the elimination numbers (versions 6 to 10)
};

// Walks one domain's records and appends bytes to out_ and ids to table_ids_ as it goes, so one
// writer gives one stream; kb_stream builds a fresh writer for each call.
class kb_test_writer {
public:
    kb_test_writer(bx_domain_t domain, const kb_layout& layout) : d_(domain), l_(layout) {}

    // The decompressed stream; empty when an expression has no old code in
    // the version.
    std::vector<unsigned char> write()
    {
        // The forest's records are written only when the domain has junction trees and the layout
        // asks for them, and compressed tables only come with those records.
        const bool forest = d_->junction_trees != nullptr;
        records_ = forest && l_.forest_records;
        compressed_ = records_ && d_->compressed;
        // Table ids: every table, or only the node tables without records.
        size_t next_id = 0;
        // Tables go into slots by id - 1 so they come out in id order. The ids written are
        // renumbered from 1 over the tables kept: without records, a node table with id 5 after
        // two dropped tables is written as 3.
        std::vector<_bx_table_structure*> tables(d_->table_count);
        for (_bx_table_structure* t = d_->tables; t; t = t->next) tables[t->id - 1] = t;
        for (_bx_table_structure* t : tables)
            if (records_ || t->role == bx_table_role_node) table_ids_[t] = ++next_id;

        byte(125);
        byte(0);
        // Versions 11 and later add a byte 1 after the version.
        byte(l_.version);
        if (l_.version >= 11) byte(1);
        // The byte-order flag: 1 for big-endian, 2 for little-endian.
        byte(l_.big_endian ? 1 : 2);
        // Version 10 always carries a password section. Versions 11 and later carry one only when
        // the layout has a password and flag it in the next byte. Earlier versions have neither,
        // and write a fixed 4 in the flag's place.
        const bool password = l_.version == 10 || (l_.version >= 11 && l_.password);
        if (l_.version >= 11) {
            byte(password ? 1 : 0);
        } else {
            byte(4);
        }
        size(l_.number_size);
        for (int b : {8, 1, 2, 4}) byte(b);
        size(d_->node_count);
        // next_id is now the number of tables kept, which is the count the reader expects.
        size(next_id);
        size(records_ ? d_->control_count : 0);
        size(records_ ? d_->clique_count : 0);
        size(records_ ? d_->junction_tree_count : 0);
        // Versions 11 and later use one byte: 2 for compressed, 1 for a forest, 0 for none. Older
        // versions use a compressed flag, then a forest byte that is 1 when only elimination
        // numbers follow and 2 when the records follow.
        if (l_.version >= 11) {
            byte(compressed_ ? 2 : forest ? 1 : 0);
        } else {
            byte(compressed_ ? 1 : 0);
            byte(!forest ? 0 : records_ ? 2 : 1);
        }
        size(uint32_t(d_->default_node_width));
        size(uint32_t(d_->default_node_height));
        attributes(d_->attributes);

        // Node records are written in serial-number order, so a node's place in the stream matches
        // the serial numbers that node lists refer to.
        std::vector<bx_node_t> nodes(d_->node_count);
        for (bx_node_t n = d_->first_node; n; n = n->next) nodes[n->serial_number - 1] = n;
        for (bx_node_t n : nodes) node_record(n);
        // The length is written first, then the bytes scrambled by the engine's own routine, so a
        // load can recover the text.
        if (password) {
            const char* text = l_.password ? l_.password : "";
            const size_t length = std::strlen(text);
            size(length);
            std::vector<unsigned char> stored(length);
            _bx_kb_scramble_password(reinterpret_cast<const unsigned char*>(text), length, stored.data());
            for (unsigned char b : stored) byte(b);
        }
        for (_bx_table_structure* t : tables)
            if (table_ids_.count(t)) table_record(t);
        // Each control refers to four tables in id order. A compressed domain adds one 16-bit map
        // entry per entry of the big table, taken from the probability table or else the utility
        // table, with 0 when there is no map.
        if (records_) {
            std::vector<_bx_control_structure*> controls(d_->control_count);
            for (_bx_control_structure* c = d_->controls; c; c = c->next) controls[c->id - 1] = c;
            for (_bx_control_structure* c : controls) {
                table(c->big_probability), table(c->big_utility);
                table(c->small_probability), table(c->small_utility);
                if (!compressed_) continue;
                const _bx_table_structure* big = c->big_probability ? c->big_probability : c->big_utility;
                for (size_t i = 0; i < big->size; ++i) item(uint16_t(c->compressed_map ? c->compressed_map[i] : 0));
            }
        }
        // Each chain block is introduced by a byte 1, and the list ends with the byte 0 written
        // after the loop. Without records, a block carries only its members and potentials.
        for (_bx_chain_block_structure* block = d_->chain_blocks; block; block = block->next) {
            byte(1);
            node_list(block->members);
            const size_t k = _bx_table_list_length(block->potentials);
            size(k);
            for (size_t i = 0; i < k; ++i) table(block->potentials[i]);
            if (!records_) continue;
            table(block->parent_table);
            control(block->block_control);
            for (size_t i = 0; i < k; ++i) control(block->potential_controls[i]);
        }
        byte(0);
        if (records_) {
            std::vector<_bx_clique_structure*> cliques(d_->clique_count);
            for (_bx_clique_structure* c = d_->cliques; c; c = c->next) cliques[c->index - 1] = c;
            for (_bx_clique_structure* c : cliques) table(c->probability_table), table(c->utility_table);
            std::vector<_bx_jt_structure*> trees(d_->junction_tree_count);
            for (_bx_jt_structure* t = d_->junction_trees; t; t = t->next) trees[t->index - 1] = t;
            // A tree without a root is written as 0.
            for (_bx_jt_structure* t : trees) size(t->root ? t->root->index : 0);
        }
        // Structure records follow the domain's node list order, not serial order.
        for (bx_node_t n = d_->first_node; n; n = n->next) structure_record(n, forest);
        if (records_)
            for (_bx_clique_structure* c = d_->cliques; c; c = c->next) {
                // Each clique lists its neighbours with their separator controls and ends with
                // size 0. Clique indexes start at 1, so 0 cannot be taken for a neighbour.
                for (_bx_neighbor_structure* link = c->neighbors; link; link = link->next) {
                    size(link->neighbor->index);
                    control(link->separator_control);
                }
                size(0);
            }
        // Bytes were still appended after an unrepresentable part, so the whole stream is dropped.
        return unrepresentable_ ? std::vector<unsigned char>() : out_;
    }

private:
    void byte(int b) { out_.push_back(static_cast<unsigned char>(b)); }
    template <class T>
    void item(T value)
    {
        unsigned char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        if (l_.big_endian) std::reverse(raw, raw + sizeof(T));
        out_.insert(out_.end(), raw, raw + sizeof(T));
    }
    // Values below 128 take one byte. Values up to 32383 take two: the first is 128 + ((v - 128)
    // >> 8) and the second is the low byte, so 1000 gives 131, 104 and 32383 gives 253, 255.
    // Anything larger is written as byte 255 followed by four bytes.
    void size(uint64_t v)
    {
        if (v < 128) {
            byte(int(v));
        } else if (v <= 32383) {
            byte(int(((v - 128) >> 8) + 128));
            byte(int((v - 128) & 255));
        } else {
            byte(255);
            item(uint32_t(v));
        }
    }
    void number(double v)
    {
        if (l_.number_size == 4) {
            item(float(v));
        } else {
            item(v);
        }
    }
    // A null string is written as size 0. Otherwise the size is the length plus 1, followed by the
    // characters without the terminator, so "" (size 1, no bytes) stays distinct from null.
    void string(const char* text)
    {
        if (!text) {
            byte(0);
            return;
        }
        size(std::strlen(text) + 1);
        out_.insert(out_.end(), text, text + std::strlen(text));
    }
    void node_list(bx_node_t const* list)
    {
        size(_bx_node_list_length(list));
        for (; list && *list; ++list) size((*list)->serial_number);
    }
    // A table without an id, dropped when there are no records, is written as 0, as is a null
    // table.
    void table(const _bx_table_structure* t) { size(t && table_ids_.count(t) ? table_ids_.at(t) : 0); }
    void control(const _bx_control_structure* c) { size(c ? c->id : 0); }
    void clique(const _bx_clique_structure* c) { size(c ? c->index : 0); }
    void attributes(const _bx_attribute_structure* a)
    {
        for (; a; a = a->next) string(a->key), string(a->value);
        byte(0);
    }

    void node_record(bx_node_t n)
    {
        byte(n->category);
        byte(n->kind == bx_node_kind_continuous ? 1 : 0);
        string(n->name);
        string(n->label);
        item(int32_t(n->position_x));
        item(int32_t(n->position_y));
        attributes(n->attributes);
        if (n->kind == bx_node_kind_continuous) {
            byte(n->continuous.entered);
            if (n->continuous.entered) item(n->continuous.entered_value);
        } else if (n->kind == bx_node_kind_discrete) {
            const size_t states = n->discrete.number_of_states;
            size(states);
            byte(n->discrete.subtype);
            byte(n->discrete.state_labels ? 1 : 0);
            for (size_t s = 0; n->discrete.state_labels && s < states; ++s) string(n->discrete.state_labels[s]);
            byte(n->discrete.state_values ? 1 : 0);
            // State values run from 0 to states inclusive, which is one more value than the number
            // of states.
            for (size_t s = 0; n->discrete.state_values && s <= states; ++s) item(n->discrete.state_values[s]);
            const bx_number_t* f = n->discrete.entered_findings;
            bool entered = false;
            // Findings count as entered only when some entry differs from 1. All ones is written
            // as 0 with no numbers after it.
            for (size_t s = 0; f && s < states; ++s) entered |= f[s] != 1;
            // Every entered evidence as the general form: any reader must
            // take it.
            byte(entered ? 3 : 0);
            for (size_t s = 0; entered && s < states; ++s) number(f[s]);
        }
    }

    // Only node tables carry their numbers. Clique and separator tables carry only their size, and
    // only in a compressed domain. A missing data array is filled with 1 for kinds 0 and 3 and
    // with 0 otherwise.
    void table_record(const _bx_table_structure* t)
    {
        node_list(t->nodes);
        byte(t->kind);
        byte(t->role);
        if (compressed_ && (t->role == bx_table_role_clique || t->role == bx_table_role_separator)) size(t->size);
        if (t->role != bx_table_role_node) return;
        for (size_t i = 0; i < t->size; ++i) number(t->data ? double(t->data[i]) : t->kind == 0 || t->kind == 3 ? 1 : 0);
        for (size_t i = 0; i < t->size * t->cg_width; ++i) item(t->cg_data ? t->cg_data[i] : 0.0);
        for (size_t i = 0; i < t->continuous_count; ++i) byte(t->cg_statuses ? t->cg_statuses[i] : 2);
    }

    // Writes the prefix form: the first code from 60 upward that this version translates to the
    // operator, then either the leaf's payload or the operand count followed by each operand. When
    // no code matches, the stream is marked unrepresentable.
    void old_expression(const _bx_expr_structure* e)
    {
        int old_code = -1;
        for (int c = 60; c < 256 && old_code < 0; ++c)
            if (_bx_kb_translate_old_operator(l_.version, c) == e->operator_code) old_code = c;
        if (old_code < 0) {
            unrepresentable_ = true;
            return;
        }
        byte(old_code);
        switch (e->operator_code) {
        case bx_operator_number: item(e->value.number); return;
        case bx_operator_label: string(e->value.label); return;
        case bx_operator_node: size(e->value.node->serial_number); return;
        case bx_operator_boolean: byte(e->value.boolean); return;
        default: break;
        }
        size(_bx_expr_list_length(e->value.operands));
        for (_bx_expr_structure** o = e->value.operands; *o; ++o) old_expression(*o);
    }

    // Instance nodes have no structure record. Which fields appear depends on the version and on
    // the node's category and kind.
    void structure_record(bx_node_t n, bool forest)
    {
        if (n->category == bx_node_category_instance) return;
        const bool chance = n->category == bx_node_category_chance;
        const bool utility = n->category == bx_node_category_utility;
        const bool discrete = n->kind == bx_node_kind_discrete;
        const int v = l_.version;
        node_list(_bx_node_parents(n));
        node_list(_bx_node_children(n));
        // Before version 11, only chance and utility nodes carry a table reference.
        if (v >= 11 || chance || utility) table(n->table);
        // Experience and fading tables belong to chance nodes, and to continuous ones only from
        // version 14.
        if (chance && (v >= 14 || discrete)) table(n->experience_table), table(n->fading_table);
        if (v >= 11 || utility || (chance && discrete)) {
            byte(n->model ? 1 : 0);
            if (n->model) {
                _bx_model_structure* m = n->model;
                // Version 12 and later write each expression as text and an empty slot as a null
                // string. Older versions use the prefix form and cannot express an empty slot.
                if (_bx_allocate_model_data(m)) unrepresentable_ = true;
                node_list(m->nodes);
                for (size_t i = 0; m->expressions && i < m->size; ++i) {
                    if (v >= 12) {
                        char* text = m->expressions[i] ? bx_expression_to_string(m->expressions[i]) : nullptr;
                        string(text);
                        std::free(text);
                    } else if (!m->expressions[i]) {
                        unrepresentable_ = true;  // the prefix form has no empty slot
                    } else {
                        old_expression(m->expressions[i]);
                    }
                }
                // Samples per interval and the changed flag exist from version 7.
                if (v >= 7) size(m->samples_per_interval), byte(m->changed);
            }
        } else if (n->model) {
            unrepresentable_ = true;
        }
        // Without a forest the record stops here. With a forest but no records, only the
        // elimination number is written.
        if (!forest) return;
        size(n->elimination_number);
        if (!records_) return;
        size(n->junction_tree ? n->junction_tree->index : 0);
        if (v >= 11 || chance || utility) control(n->table_control);
        if (v >= 13) clique(n->table_clique);
        // Before version 11 the belief table is stored by reference.
        if (v < 11 && n->kind >= 0) table(n->belief_table);
        if (n->kind >= 0) control(n->belief_control);
        if (discrete) {
            table(n->discrete.evidence_table);
            control(n->discrete.evidence_control);
            clique(n->discrete.evidence_clique);
        }
    }

    bx_domain_t d_;
    kb_layout l_;
    bool records_ = false;
    bool compressed_ = false;
    bool unrepresentable_ = false;
    std::map<const _bx_table_structure*, size_t> table_ids_;
    std::vector<unsigned char> out_;
};

// The stream of the domain in the layout (empty when it cannot be written).
inline std::vector<unsigned char> kb_stream(bx_domain_t domain, const kb_layout& layout)
{
    return kb_test_writer(domain, layout).write();
}

}  // namespace bx::test
