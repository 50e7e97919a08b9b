// runtime_domain.cpp: unfolding a class into a runtime domain, a plain
// domain in which every instance node is replaced by a copy of its class's
// nodes (level by level, down the instance hierarchy), every bound input by
// the node it is bound to, and every output clone by the copy of the output
// it stands for; the dotted names and source paths of the runtime nodes;
// and the registries that keep a source path from outliving a node it names.
//
// Each level of the hierarchy is unfolded into a domain of its own, which is
// handed up into the enclosing level's domain when complete. The levels wait
// on an explicit stack, so the depth of the hierarchy is not limited by the
// call stack.
#include "model/model.h"

#include "expressions/expressions.h"
#include "tables/tables.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using node_t = _bx_node_structure;
using domain_t = _bx_domain_structure;

// ---------------------------------------------------------------------------
// Lists of domains (NULL-terminated, owned)

size_t domain_list_length(domain_t* const* list) noexcept
{
    size_t length = 0;
    if (list)
        while (list[length]) ++length;
    return length;
}

bx_error_t domain_list_append(domain_t*** list, domain_t* domain) noexcept
{
    size_t length = domain_list_length(*list);
    auto grown = _bx_reallocate_array(*list, length + 2);
    if (!grown) return bx_error_no_memory;
    grown[length] = domain;
    grown[length + 1] = nullptr;
    *list = grown;
    return bx_error_none;
}

void domain_list_remove(domain_t** list, const domain_t* domain) noexcept
{
    if (!list) return;
    size_t i = 0;
    while (list[i] && list[i] != domain) ++i;
    for (; list[i]; ++i) list[i] = list[i + 1];
}

// ---------------------------------------------------------------------------
// Unfolding

// One level of the unfolding: a class (the class being unfolded at depth 0,
// the class of an instance node below) and the part of the runtime domain
// made from it.
struct unfold_level {
    domain_t* class_;
    size_t depth;
    node_t* instance;         // the instance node this level stands for; NULL at depth 0
    node_t** enclosing_map;   // the node map of the enclosing level; NULL at depth 0
    domain_t* domain;         // this level's part of the runtime domain; owned
    node_t** map;             // class node (by serial number) -> the runtime node playing its part; owned
    node_t* next_node;        // the next class node of the first pass
    node_t*** placeholders;   // instance node (by serial number) -> the runtime nodes of its class's
                              // inputs, in input order (owned), for the instances with bound inputs;
                              // owned, NULL until one is handed up
};

bool is_class_node(const unfold_level& level, const node_t* node) noexcept
{
    return node && node->home == level.class_;
}

// The runtime node of a node of the level's class, or NULL.
node_t* runtime_node(const unfold_level& level, const node_t* node) noexcept
{
    return is_class_node(level, node) ? level.map[node->serial_number] : nullptr;
}

// A copy of a node list of the level's class with every node replaced by its
// runtime node; NULL with no_memory, or with error when a node has none.
node_t** runtime_nodes(const unfold_level& level, node_t* const* nodes) noexcept
{
    size_t length = _bx_node_list_length(nodes);
    auto list = _bx_allocate_array<node_t*>(length + 1);
    if (!list) return nullptr;
    for (size_t i = 0; i < length; ++i) {
        list[i] = runtime_node(level, nodes[i]);
        if (BX_NEVER(!list[i])) {
            _bx_free(list);
            _bx_error_code = bx_error_error;
            return nullptr;
        }
    }
    list[length] = nullptr;
    return list;
}

// A table of the runtime domain over the runtime nodes of a class table's
// nodes, with its kind, role, owner and data.
_bx_table_structure* copy_table(const unfold_level& level, const _bx_table_structure* source,
                                node_t* owner) noexcept
{
    node_t** nodes = runtime_nodes(level, source->nodes);
    if (!nodes) return nullptr;
    _bx_table_structure* table =
        _bx_create_table(level.domain, nodes, source->kind, source->role, source->data != nullptr);
    _bx_free(nodes);
    if (!table) return nullptr;
    table->owner = owner;
    if (source->data) _bx_copy_table_data(table, source);
    return table;
}

// ----- First pass: the nodes of the level

// Copies an ordinary class node: category, kind, label, attributes,
// position, states with their labels, subtype and values, and entered
// evidence. Its source path has room for the instance nodes above it.
bx_error_t copy_node(unfold_level& level, node_t* source) noexcept
{
    node_t* node = _bx_domain_new_node(level.domain, source->category, source->kind, bx_node_subtype_label);
    if (!node) return static_cast<bx_error_t>(_bx_error_code);
    level.map[source->serial_number] = node;
    node->source_path = _bx_allocate_zeroed<node_t*>(level.depth + 2);
    if (!node->source_path) return bx_error_no_memory;
    node->source_path[level.depth] = source;

    if (bx_error_t result = _bx_clone_common_fields(source, node)) return result;
    if (source->kind == bx_node_kind_discrete) {
        node->discrete.number_of_states = source->discrete.number_of_states;
        if (bx_error_t result = _bx_clone_state_descriptions(source, node)) return result;
    }
    if (bx_error_t result = _bx_clone_entered_evidence(source, node)) return result;
    return bx_error_none;
}

// ----- Second pass: links, tables, models, constraints and bindings

// The parents in the class node's order: continuous ones are appended and
// discrete ones go to the front, so the continuous ones come in list order
// and the discrete ones in reverse.
bx_error_t copy_parents(const unfold_level& level, const node_t* source, node_t* node) noexcept
{
    node_t* const* parents = source->parents;
    const size_t parent_count = _bx_node_list_length(parents);
    size_t first_other = 0;
    while (first_other < parent_count && parents[first_other]->kind == bx_node_kind_discrete) ++first_other;
    // The links copy those of the class, which passed the link checks, so
    // they are added without them; only a binding can close a cycle, and
    // levels with bindings are tested once complete (check_acyclic).
    auto add = [&](const node_t* parent) {
        node_t* runtime_parent = runtime_node(level, parent);
        if (BX_NEVER(!runtime_parent)) return _bx_set_error(bx_error_error);
        return _bx_node_add_parent(node, runtime_parent);
    };
    for (size_t k = first_other; k < parent_count; ++k)
        if (bx_error_t result = add(parents[k])) return result;
    for (size_t k = first_other; k-- > 0;)
        if (bx_error_t result = add(parents[k])) return result;
    return bx_error_none;
}

// The node table, and the experience and fading tables of learning, over
// the runtime nodes of the class node's tables.
bx_error_t copy_node_tables(const unfold_level& level, const node_t* source, node_t* node) noexcept
{
    auto failed = [] { return static_cast<bx_error_t>(_bx_error_code); };
    if (source->table && !(node->table = copy_table(level, source->table, node))) return failed();
    // The learning tables are copied directly as well: over the runtime nodes
    // of the class node's learning tables, which are the node's discrete
    // parents, the nodes learning itself makes them over. Learning data that
    // later subsystems attach to nodes are copied here too.
    if (source->experience_table &&
        !(node->experience_table = copy_table(level, source->experience_table, node)))
        return failed();
    if (source->fading_table && !(node->fading_table = copy_table(level, source->fading_table, node)))
        return failed();
    return bx_error_none;
}

// The model, with a copy of every expression, over the runtime nodes.
bx_error_t copy_model(const unfold_level& level, const node_t* source, node_t* node) noexcept
{
    if (!source->model) return bx_error_none;
    _bx_model_structure* model = _bx_model_clone(source->model, node);
    if (!model) return static_cast<bx_error_t>(_bx_error_code);
    node->model = model;
    // The copies still name class nodes: the node itself, its parents and the
    // model nodes become their runtime nodes. The copy shares no expression,
    // so the replacements need no memory.
    bx_error_t result = _bx_model_replace_node(model, const_cast<node_t*>(source), node);
    for (node_t* const* parent = source->parents; !result && parent && *parent; ++parent)
        result = _bx_model_replace_node(model, *parent, runtime_node(level, *parent));
    for (node_t* const* model_node = source->model->nodes; !result && *model_node; ++model_node)
        if (node_t* runtime_model_node = runtime_node(level, *model_node))
            result = _bx_model_replace_node(model, *model_node, runtime_model_node);
    return result;
}

// The learning constraints between the node and its partners' runtime
// nodes (an instance node as partner has none and is left out).
bx_error_t copy_edge_constraints(const unfold_level& level, const node_t* source, node_t* node) noexcept
{
    for (const _bx_edge_constraint_entry* entry = source->edge_constraints; entry && entry->node; ++entry) {
        node_t* partner = runtime_node(level, entry->node);
        if (!partner) continue;
        if (bx_status_t result = bx_node_set_edge_constraint(node, partner,
                                                             entry->constraint))
            return static_cast<bx_error_t>(result);
    }
    return bx_error_none;
}

// Replaces the placeholder of every bound input of the instance (the
// runtime node of the input, whose source path has the instance at the
// level's depth and the input right after it) by the runtime node of the
// node it is bound to: the placeholder's children move over and the
// placeholder is deleted. Unbound inputs stay as nodes of their own. A child
// that has the bound node as a parent already cannot move. The moves may
// close a cycle, which the caller tests for once the level is complete;
// *bound_any tells whether an input was bound.
bx_error_t bind_inputs(const unfold_level& level, const node_t* instance, bool* bound_any) noexcept
{
    const _bx_instance_part& part = instance->instance_part;
    node_t* const* inputs = part.class_->inputs;
    node_t* const* placeholders = level.placeholders ? level.placeholders[instance->serial_number] : nullptr;
    for (size_t i = 0; inputs && inputs[i] && i < part.number_of_bindings; ++i) {
        const node_t* bound = part.input_bindings[i];
        if (!bound) continue;
        node_t* placeholder = placeholders ? placeholders[i] : nullptr;
        node_t* actual = runtime_node(level, bound);
        if (BX_NEVER(!placeholder || !actual)) return _bx_set_error(bx_error_error);
        if (!_bx_nodes_are_compatible(placeholder, actual)) return _bx_set_error(bx_error_illegal_binding);
        while (placeholder->children && placeholder->children[0]) {
            node_t* child = placeholder->children[0];
            if (_bx_node_in_list(actual, child->parents)) return _bx_set_error(bx_error_illegal_binding);
            if (bx_error_t result = _bx_node_switch_parent(child, placeholder, actual)) return result;
        }
        (void)_bx_node_delete(placeholder);
        *bound_any = true;
    }
    return bx_error_none;
}

// cyclic_network when the level's links form a directed cycle: the nodes
// whose parents have all been taken are taken in turn, and a cycle keeps
// some back.
bx_error_t check_acyclic(domain_t* domain) noexcept
{
    _bx_home_number_nodes(domain);  // the deleted placeholders left gaps
    const size_t node_count = domain->node_count;
    auto waiting = _bx_allocate_array<size_t>(_bx_size_add(node_count, 1));  // by serial number
    auto ready = _bx_allocate_array<node_t*>(node_count);
    bx_error_t result = bx_error_no_memory;
    if (waiting && ready) {
        size_t ready_count = 0, taken = 0;
        for (node_t* node = domain->first_node; node; node = node->next)
            if ((waiting[node->serial_number] = _bx_node_list_length(node->parents)) == 0) ready[ready_count++] = node;
        while (ready_count > 0) {
            node_t* node = ready[--ready_count];
            ++taken;
            for (node_t** child = node->children; child && *child; ++child)
                if (--waiting[(*child)->serial_number] == 0) ready[ready_count++] = *child;
        }
        result = taken == node_count ? bx_error_none : bx_error_cyclic_network;
    }
    _bx_free(waiting);
    _bx_free(ready);
    return _bx_set_error(result);
}

// A copy of a chain block over the runtime nodes, with copies of its
// potentials; NULL with the code (the copied potentials stay in the table
// list, which the failed unfolding deletes).
_bx_chain_block_structure* copy_chain_block(const unfold_level& level,
                                            const _bx_chain_block_structure* from) noexcept
{
    _bx_chain_block_structure* block = _bx_new_chain_block(level.domain);
    if (!block) return nullptr;
    size_t potential_count = _bx_table_list_length(from->potentials);
    block->members = runtime_nodes(level, from->members);
    block->potentials = block->members ? _bx_allocate_zeroed<_bx_table_structure*>(potential_count + 1) : nullptr;
    bool complete = block->potentials != nullptr;
    for (size_t i = 0; complete && i < potential_count; ++i) {
        const _bx_table_structure* potential = from->potentials[i];
        block->potentials[i] = copy_table(level, potential, runtime_node(level, potential->owner));
        complete = block->potentials[i] != nullptr;
    }
    if (!complete) {
        bx_error_t result = static_cast<bx_error_t>(_bx_error_code);
        _bx_free_chain_block(block);
        _bx_error_code = result;
        return nullptr;
    }
    for (node_t** member = block->members; *member; ++member) (*member)->chain_block = block;
    return block;
}

// The chain-graph blocks of the level's class (only plain domains have
// them), in the same order.
bx_error_t copy_chain_blocks(const unfold_level& level) noexcept
{
    if (!level.class_->chain_blocks) return bx_error_none;
    // New blocks go to the head of the list: copy the oldest first.
    bx::detail::owned_block<_bx_chain_block_structure*> blocks(_bx_chain_blocks_oldest_first(level.class_));
    if (!blocks) return _bx_set_error(bx_error_no_memory);
    for (_bx_chain_block_structure* const* from = blocks.get(); *from; ++from)
        if (!copy_chain_block(level, *from)) return static_cast<bx_error_t>(_bx_error_code);
    return bx_error_none;
}

bx_error_t link_level(const unfold_level& level) noexcept
{
    bool bound_any = false;
    for (node_t* source = level.class_->first_node; source; source = source->next) {
        if (source->master) continue;  // output clones are played by their outputs' copies
        if (source->category == bx_node_category_instance) {
            if (bx_error_t result = bind_inputs(level, source, &bound_any)) return result;
            continue;
        }
        node_t* node = level.map[source->serial_number];
        if (bx_error_t result = copy_parents(level, source, node)) return result;
        if (bx_error_t result = copy_node_tables(level, source, node)) return result;
        if (bx_error_t result = copy_model(level, source, node)) return result;
        if (bx_error_t result = copy_edge_constraints(level, source, node)) return result;
        // What later subsystems attach to a node, and copy with it, is copied
        // here.
    }
    // Without bindings the level's links are those of acyclic classes, with
    // the parts reached only through their outputs.
    if (bound_any)
        if (bx_error_t result = check_acyclic(level.domain)) return result;
    return copy_chain_blocks(level);
}

// The enclosing level's links and tables that name an output clone of the
// instance use the runtime node of the output it stands for.
void hand_outputs_up(const unfold_level& level) noexcept
{
    if (!level.enclosing_map) return;
    node_t* const* outputs = level.class_->outputs;
    node_t* const* clones = level.instance->instance_part.output_clones;
    for (size_t i = 0; outputs && outputs[i] && clones && clones[i]; ++i)
        level.enclosing_map[clones[i]->serial_number] = level.map[outputs[i]->serial_number];
}

// A node's serial number, a table's id.
size_t number_of(const node_t* node) noexcept { return node->serial_number; }
size_t number_of(const _bx_table_structure* table) noexcept { return table->id; }
void set_number(node_t* node, size_t number) noexcept { node->serial_number = number; }
void set_number(_bx_table_structure* table, size_t number) noexcept { table->id = number; }

// Puts every record of a node or table list at the head of another list,
// each numbered one above the head it comes before, and counts it in
// *count; moved(record) updates what else points to the list's owner.
template <class Record, class Moved>
void move_list(Record** from, Record** to, size_t* count, Moved&& moved) noexcept
{
    while (Record* record = *from) {
        *from = record->next;
        moved(record);
        Record* newest = *to;
        set_number(record, (newest ? number_of(newest) : 0) + 1);
        ++*count;
        record->next = newest;
        record->previous = nullptr;
        if (newest) newest->previous = record;
        *to = record;
    }
}

// Reverses the node and table lists, numbering them in the order met, so
// that serial numbers and table ids follow the class's order of creation
// and both lists are newest first again.
void renumber(domain_t* domain) noexcept
{
    _bx_home_reverse_nodes(domain);
    _bx_domain_reverse_tables(domain);
}

// Moves the nodes, tables and chain blocks of a complete level's part into
// the enclosing level's domain, below the instance node the part stands for,
// and deletes the emptied part.
// Keeps the runtime nodes of the inputs of the part's class, in input
// order, for the instance's bindings (nothing when it binds no input).
bx_error_t keep_placeholders(const unfold_level& part_level, unfold_level& level) noexcept
{
    const _bx_instance_part& part = part_level.instance->instance_part;
    node_t* const* inputs = part_level.class_->inputs;
    bool binds = false;
    for (size_t i = 0; inputs && inputs[i] && i < part.number_of_bindings; ++i)
        if (part.input_bindings[i]) binds = true;
    if (!binds) return bx_error_none;
    if (!level.placeholders &&
        !(level.placeholders = _bx_allocate_zeroed<node_t**>(_bx_size_add(level.class_->node_count, 1))))
        return _bx_set_error(bx_error_no_memory);
    const size_t input_count = _bx_node_list_length(inputs);
    auto copies = _bx_allocate_array<node_t*>(_bx_size_add(input_count, 1));
    if (!copies) return _bx_set_error(bx_error_no_memory);
    for (size_t i = 0; i < input_count; ++i) copies[i] = part_level.map[inputs[i]->serial_number];
    copies[input_count] = nullptr;
    _bx_free(level.placeholders[part_level.instance->serial_number]);
    level.placeholders[part_level.instance->serial_number] = copies;
    return bx_error_none;
}

// Frees a level's placeholder lists.
void free_placeholders(unfold_level& level) noexcept
{
    if (!level.placeholders) return;
    for (size_t i = 0; i <= level.class_->node_count; ++i) _bx_free(level.placeholders[i]);
    _bx_free(level.placeholders);
    level.placeholders = nullptr;
}

bx_error_t hand_part_up(const unfold_level& part_level, unfold_level& level) noexcept
{
    domain_t* part = part_level.domain;
    domain_t* domain = level.domain;
    // Continuous nodes do not mix with decision and utility nodes.
    bool part_cg = part->continuous_count != 0, part_limid = part->decision_count + part->utility_count != 0;
    bool cg = domain->continuous_count != 0, limid = domain->decision_count + domain->utility_count != 0;
    if ((part_cg && limid) || (part_limid && cg)) return _bx_set_error(bx_error_cg_limids_not_supported);

    _bx_home_close_link_holes(part);  // the holes are counted by home
    move_list(&part->first_node, &domain->first_node, &domain->node_count,
              [&](node_t* node) {
                  node->source_path[level.depth] = part_level.instance;
                  node->home = domain;
              });
    domain->discrete_count += part->discrete_count;
    domain->continuous_count += part->continuous_count;
    domain->chance_count += part->chance_count;
    domain->decision_count += part->decision_count;
    domain->utility_count += part->utility_count;
    domain->function_count += part->function_count;
    domain->instance_count += part->instance_count;
    part->node_count = 0;
    domain->link_ranks_broken |= part->link_ranks_broken;
    move_list(&part->tables, &domain->tables, &domain->table_count,
              [&](_bx_table_structure* table) { table->domain = domain; });
    part->table_count = 0;

    if (part->chain_blocks) {
        while (_bx_chain_block_structure* block = part->chain_blocks) {
            part->chain_blocks = block->next;
            block->domain = domain;
            block->next = domain->chain_blocks;
            domain->chain_blocks = block;
        }
        _bx_link_chain_blocks(domain);
    }
    (void)bx_domain_delete(part);
    return bx_error_none;
}

// Unfolds a class level by level. The levels of the instances being
// unfolded wait on a stack; whatever is on it when the work fails is
// deleted.
class unfolder {
public:
    unfolder() noexcept = default;
    unfolder(const unfolder&) = delete;
    unfolder& operator=(const unfolder&) = delete;
    ~unfolder()
    {
        bx_error_t code = static_cast<bx_error_t>(_bx_error_code);  // the cause, not the clean-up's
        while (count_ > 0) drop(levels_[--count_]);
        _bx_free(levels_);
        _bx_error_code = code;
    }

    // The runtime domain of the class, or NULL with the failing step's code.
    domain_t* run(domain_t* class_) noexcept
    {
        if (bx_error_t result = push(class_, 0, nullptr, nullptr)) return fail(result);
        if (bx_error_t result = copy_class_settings(class_, levels_[0].domain)) return fail(result);
        while (count_ > 0) {
            unfold_level& level = levels_[count_ - 1];
            if (node_t* source = level.next_node) {
                level.next_node = source->next;
                if (source->master) continue;  // output clones have no copy of their own
                bx_error_t result =
                    source->category == bx_node_category_instance
                        ? push(source->instance_part.class_, level.depth + 1, source, level.map)
                        : copy_node(level, source);
                if (result) return fail(result);
                continue;
            }
            if (bx_error_t result = link_level(level)) return fail(result);
            hand_outputs_up(level);
            renumber(level.domain);
            free_placeholders(level);
            unfold_level done = level;
            --count_;
            bx_error_t kept = count_ > 0 ? keep_placeholders(done, levels_[count_ - 1]) : bx_error_none;
            _bx_free(done.map);
            done.map = nullptr;
            if (count_ == 0) return done.domain;
            if (bx_error_t result = kept ? kept : hand_part_up(done, levels_[count_ - 1])) {
                drop(done);
                return fail(result);
            }
        }
        return fail(_bx_set_error(bx_error_error));  // not reached: the bottom level returns
    }

private:
    unfold_level* levels_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;

    bx_error_t push(domain_t* class_, size_t depth, node_t* instance, node_t** enclosing_map) noexcept
    {
        if (count_ == capacity_) {
            size_t capacity = capacity_ ? _bx_size_multiply(2, capacity_) : 8;
            auto grown = _bx_reallocate_array(levels_, capacity);
            if (!grown) return bx_error_no_memory;
            levels_ = grown;
            capacity_ = capacity;
        }
        unfold_level level{class_, depth, instance, enclosing_map, nullptr, nullptr, class_->first_node, nullptr};
        _bx_home_number_nodes(class_);  // the node map and the placeholders are by serial number
        level.map = _bx_allocate_zeroed<node_t*>(_bx_size_add(class_->node_count, 1));
        if (!level.map) return bx_error_no_memory;
        level.domain = bx_new_domain();
        if (!level.domain) {
            _bx_free(level.map);
            return bx_error_no_memory;
        }
        levels_[count_++] = level;
        return bx_error_none;
    }

    // Only the class being unfolded gives its attributes and default node
    // size; no other setting is copied.
    static bx_error_t copy_class_settings(const domain_t* class_, domain_t* domain) noexcept
    {
        if (class_->attributes && !(domain->attributes = _bx_clone_attribute_list(class_->attributes)))
            return bx_error_no_memory;
        domain->default_node_width = class_->default_node_width;
        domain->default_node_height = class_->default_node_height;
        return bx_error_none;
    }

    static void drop(unfold_level& level) noexcept
    {
        (void)bx_domain_delete(level.domain);
        _bx_free(level.map);
        free_placeholders(level);
    }

    static domain_t* fail(bx_error_t code) noexcept
    {
        _bx_error_code = code;
        return nullptr;
    }
};

// Names every node by the names along its source path joined with dots,
// without the name checks (the parts are valid names, the whole is unique).
// Class and instance nodes without a name get their default names.
bx_error_t name_runtime_nodes(domain_t* domain) noexcept
{
    for (node_t* node = domain->first_node; node; node = node->next) {
        size_t length = 0;
        for (node_t** entry = node->source_path; *entry; ++entry) {
            const char* name = bx_node_get_name(*entry);
            if (!name) return static_cast<bx_error_t>(_bx_error_code);
            length = _bx_size_add(length, std::strlen(name) + 1);
        }
        auto text = _bx_allocate_array<char>(length);
        if (!text) return bx_error_no_memory;
        char* end = text;
        for (node_t** entry = node->source_path; *entry; ++entry) {
            if (end != text) *end++ = '.';
            size_t part = std::strlen((*entry)->name);
            std::memcpy(end, (*entry)->name, part);
            end += part;
        }
        *end = '\0';
        bx_error_t result = _bx_node_set_name(node, text);
        _bx_free(text);
        if (result) return result;
    }
    return bx_error_none;
}

// Registers the runtime domain with every home its source paths point into
// (each once), and those homes with it.
bx_error_t register_with_sources(domain_t* runtime) noexcept
{
    size_t home_count = 0;
    for (node_t* node = runtime->first_node; node; node = node->next)
        for (node_t** entry = node->source_path; entry && *entry; ++entry)
            if (!(*entry)->home->class_mark) {
                (*entry)->home->class_mark = 1;
                ++home_count;
            }
    auto homes = _bx_allocate_array<domain_t*>(home_count + 1);
    size_t collected = 0;
    for (node_t* node = runtime->first_node; node; node = node->next)
        for (node_t** entry = node->source_path; entry && *entry; ++entry)
            if ((*entry)->home->class_mark) {
                (*entry)->home->class_mark = 0;
                if (homes) homes[collected++] = (*entry)->home;
            }
    if (!homes) return bx_error_no_memory;
    homes[collected] = nullptr;
    for (size_t i = 0; i < collected; ++i)
        if (domain_list_append(&homes[i]->runtime_domains, runtime) != bx_error_none) {
            while (i-- > 0) domain_list_remove(homes[i]->runtime_domains, runtime);
            _bx_free(homes);
            return _bx_set_error(bx_error_no_memory);
        }
    runtime->source_homes = homes;
    return bx_error_none;
}

bool path_names(node_t* const* path, const node_t* node) noexcept
{
    for (; path && *path; ++path)
        if (*path == node) return true;
    return false;
}

bool path_enters(node_t* const* path, const domain_t* home) noexcept
{
    for (; path && *path; ++path)
        if ((*path)->home == home) return true;
    return false;
}

// Notes in the runtime domain that the node goes; once the notes outnumber
// the domain's nodes, the paths that name them are freed, so that a walk
// over the domain is paid by as many deletions. False when the note cannot
// be made.
bool note_deleted_source(domain_t* runtime, const node_t* node) noexcept
{
    if (runtime->deleted_source_count == runtime->deleted_source_capacity) {
        if (runtime->deleted_source_count > runtime->node_count) _bx_domain_forget_deleted_sources(runtime);
        const size_t count = runtime->deleted_source_count, capacity = runtime->deleted_source_capacity;
        if (count == capacity) {
            const size_t grown = capacity ? _bx_size_multiply(2, capacity) : 16;
            auto notes = _bx_reallocate_array(runtime->deleted_sources, grown);
            if (!notes) return false;
            runtime->deleted_sources = notes;
            runtime->deleted_source_capacity = grown;
        }
    }
    runtime->deleted_sources[runtime->deleted_source_count++] = const_cast<node_t*>(node);
    return true;
}

}  // namespace

domain_t* _bx_unfold_class(domain_t* class_) noexcept
{
    domain_t* runtime;
    {
        unfolder unfolding;
        runtime = unfolding.run(class_);
    }
    if (!runtime) return nullptr;
    if (bx_error_t result = name_runtime_nodes(runtime)) {
        (void)bx_domain_delete(runtime);
        _bx_error_code = result;
        return nullptr;
    }
    _bx_error_code = bx_error_none;
    return runtime;
}

void _bx_node_detach_source_paths(const node_t* node) noexcept
{
    for (domain_t** runtime = node->home->runtime_domains; runtime && *runtime; ++runtime) {
        if (note_deleted_source(*runtime, node)) continue;
        for (node_t* runtime_node = (*runtime)->first_node; runtime_node; runtime_node = runtime_node->next)
            if (path_names(runtime_node->source_path, node)) {
                _bx_free(runtime_node->source_path);
                runtime_node->source_path = nullptr;
            }
        bx::detail::count_deletion_steps((*runtime)->node_count);
    }
}

void _bx_domain_forget_deleted_sources(domain_t* domain) noexcept
{
    if (domain->deleted_source_count == 0) return;
    node_t** begin = domain->deleted_sources;
    node_t** end = begin + domain->deleted_source_count;
    std::sort(begin, end, std::less<node_t*>());
    for (node_t* node = domain->first_node; node; node = node->next)
        for (node_t** entry = node->source_path; entry && *entry; ++entry)
            if (std::binary_search(begin, end, *entry, std::less<node_t*>())) {
                _bx_free(node->source_path);
                node->source_path = nullptr;
                break;
            }
    domain->deleted_source_count = 0;
    bx::detail::count_deletion_steps(domain->node_count);
}

BX_HOT_TEXT
void _bx_domain_release_sources(domain_t* domain) noexcept
{
    for (domain_t** home = domain->source_homes; home && *home; ++home)
        domain_list_remove((*home)->runtime_domains, domain);
    _bx_free(domain->source_homes);
    domain->source_homes = nullptr;
    _bx_free(domain->deleted_sources);
    domain->deleted_sources = nullptr;
    domain->deleted_source_count = domain->deleted_source_capacity = 0;
    for (domain_t** runtime = domain->runtime_domains; runtime && *runtime; ++runtime) {
        _bx_domain_forget_deleted_sources(*runtime);  // the paths are followed below
        for (node_t* node = (*runtime)->first_node; node; node = node->next)
            if (path_enters(node->source_path, domain)) {
                _bx_free(node->source_path);
                node->source_path = nullptr;
            }
        domain_list_remove((*runtime)->source_homes, domain);
    }
    _bx_free(domain->runtime_domains);
    domain->runtime_domains = nullptr;
}

BX_API bx_domain_t bx_class_create_domain(bx_class_t class_)
{
    BX_REQUIRE(class_, nullptr);
    return bx::detail::call<bx_domain_t>(nullptr, [&]() -> bx_domain_t {
        domain_t* runtime = _bx_unfold_class(_bx_class_domain(class_));
        if (!runtime) return nullptr;
        if (bx_error_t result = register_with_sources(runtime)) {
            (void)bx_domain_delete(runtime);
            _bx_error_code = result;
            return nullptr;
        }
        _bx_error_code = bx_error_none;
        return runtime;
    });
}

BX_API bx_node_t* bx_node_get_source(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    _bx_domain_forget_deleted_sources(node->home);  // the path may name a deleted node
    BX_REQUIRE(node->source_path, nullptr);
    _bx_error_code = bx_error_none;
    return node->source_path;
}
