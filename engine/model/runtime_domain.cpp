// runtime_domain.cpp: unfolding a class into a runtime domain, a plain
// domain in which every instance node is replaced by a copy of its class's
// nodes (level by level, down the instance hierarchy), every bound input by
// the node it is bound to, and every output clone by the copy of the output
// it stands for; the dotted names and source paths of the runtime nodes;
// and the registries that keep a source path from outliving a node it names.
//
// The levels of the hierarchy are unfolded one inside the other, each level
// complete (its links, tables and bindings made) before the enclosing one
// goes on, into the one runtime domain: each node is made once, with its
// whole source path, where it stays, and the nodes and tables are numbered
// once at the end, so that a class nested deep costs what its runtime domain
// holds. While a level is made, the domain's counts of nodes are those of
// the level's part, as if the part were a domain of its own: the mix of
// continuous nodes with decision and utility nodes is refused within each
// part, and where a part joins the enclosing one, as nodes are made. The
// levels wait on an explicit stack, so the depth of the hierarchy is not
// limited by the call stack.
#include "model/model.h"

#include "expressions/expressions.h"
#include "tables/tables.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

using node_t = _bx_node_structure;
using domain_t = _bx_domain_structure;

// Test hook: what unfolding_steps counts, per calling thread.
thread_local unsigned long t_unfolding_steps = 0;

void count_unfolding_steps(size_t steps) noexcept
{
    t_unfolding_steps += steps;
}

// Makes an owned array hold at least `wanted` entries (growing it by
// doubling); false, with the array as it was, when it cannot.
template <class Entry>
bool grow(Entry*& array, size_t& capacity, size_t wanted) noexcept
{
    if (wanted <= capacity) return true;
    const size_t grown = std::max(wanted, _bx_size_multiply(2, capacity));
    Entry* larger = _bx_reallocate_array(array, grown);
    if (!larger) return false;
    array = larger;
    capacity = grown;
    return true;
}

// Takes entry i out of one side's registrations: the last entry takes its
// place, and its counterpart, among the registrations `mirror` of its
// domain, learns the new place.
void remove_registration(_bx_source_links& links, size_t i, _bx_source_links _bx_source_registry::* mirror) noexcept
{
    const size_t last = --links.count;
    if (i == last) return;
    links.entries[i] = links.entries[last];
    (links.entries[i].domain->sources->*mirror).entries[links.entries[i].position].position = i;
}

// Ends the registration of the runtime domain at entry i of the home's
// runtime domains, on both sides.
void unregister(domain_t* home, size_t i) noexcept
{
    const _bx_source_link link = home->sources->runtime_domains.entries[i];
    remove_registration(link.domain->sources->homes, link.position, &_bx_source_registry::runtime_domains);
    remove_registration(home->sources->runtime_domains, i, &_bx_source_registry::homes);
}

// The domain's registrations, made empty on first use; NULL with no_memory.
_bx_source_registry* registry_of(domain_t* domain) noexcept
{
    if (!domain->sources) domain->sources = _bx_allocate_zeroed<_bx_source_registry>();
    return domain->sources;
}

// Frees one side's registrations, which are empty.
void free_links(_bx_source_links& links) noexcept
{
    _bx_free(links.entries);
    links = {};
}

// ---------------------------------------------------------------------------
// Unfolding

// The domain's counts of nodes, which count a level's part while it is made.
struct node_counts {
    size_t nodes, discrete, continuous, chance, decision, utility, function, instance;

    static node_counts of(const domain_t* domain) noexcept
    {
        return {domain->node_count,     domain->discrete_count, domain->continuous_count,
                domain->chance_count,   domain->decision_count, domain->utility_count,
                domain->function_count, domain->instance_count};
    }
    void store(domain_t* domain) const noexcept
    {
        domain->node_count = nodes;
        domain->discrete_count = discrete;
        domain->continuous_count = continuous;
        domain->chance_count = chance;
        domain->decision_count = decision;
        domain->utility_count = utility;
        domain->function_count = function;
        domain->instance_count = instance;
    }
    node_counts plus(const node_counts& other) const noexcept
    {
        return {nodes + other.nodes,       discrete + other.discrete, continuous + other.continuous,
                chance + other.chance,     decision + other.decision, utility + other.utility,
                function + other.function, instance + other.instance};
    }
    bool continuous_nodes() const noexcept { return continuous != 0; }
    bool limid_nodes() const noexcept { return decision + utility != 0; }
};

// One level of the unfolding: a class (the class being unfolded at depth 0,
// the class of an instance node below) and the part of the runtime domain
// made from it.
struct unfold_level {
    domain_t* class_;
    size_t depth;
    node_t* instance;         // the instance node this level stands for; NULL at depth 0
    node_t** enclosing_map;   // the node map of the enclosing level; NULL at depth 0
    domain_t* domain;         // the runtime domain, which every level shares
    node_t** map;             // class node (by serial number) -> the runtime node playing its part; owned
    node_t* next_node;        // the next class node of the first pass
    node_t*** placeholders;   // instance node (by serial number) -> the runtime nodes of its class's
                              // inputs, in input order (owned), for the instances with bound inputs;
                              // owned, NULL until one is handed up
    node_t* older;            // the domain's newest node when the level began: the level's part is
                              // the nodes before it in the node list (made since)
    node_counts enclosing;    // the counts of the enclosing level's part, put aside meanwhile
};

// The order in which the runtime nodes were made, which the nodes of a
// level's part keep in the node list (the part's nodes one after the other,
// their instance nodes at the front of their source paths), as far as the
// names and the registrations need it: for each node, by its serial number
// (which counts the nodes made), how many entries of its source path the
// path of the node made before it, of those left, has too. The stack of
// the open levels gives it without a comparison of the paths.
class made_order {
public:
    made_order() noexcept = default;
    made_order(const made_order&) = delete;
    made_order& operator=(const made_order&) = delete;
    ~made_order() { _bx_free(shared_); }

    // A node was made at the innermost open level, whose instance nodes are
    // its source path's first `depth` entries. False (no_memory) when it
    // cannot be noted.
    [[nodiscard]] bool made(const node_t* node, size_t depth) noexcept
    {
        if (!reserve(node->serial_number)) return false;
        shared_[node->serial_number] = std::min(newest_, depth);
        newest_ = depth;
        return true;
    }
    // Room for the nodes up to the serial number; false (no_memory) when it
    // cannot be made.
    [[nodiscard]] bool reserve(size_t serial_number) noexcept
    {
        return grow(shared_, capacity_, _bx_size_add(serial_number, 1));
    }
    // The innermost level closed; `depth` levels below the outermost remain
    // open.
    void closed(size_t depth) noexcept { newest_ = std::min(newest_, depth); }
    // A node is deleted: what the node made after it shares with it, it
    // shares with the node before it as far as that node shares it too.
    void left(const node_t* node) noexcept
    {
        const size_t shared = shared_[node->serial_number];
        if (node->previous)
            shared_[node->previous->serial_number] = std::min(shared_[node->previous->serial_number], shared);
        else
            newest_ = std::min(newest_, shared);
    }
    size_t shared(const node_t* node) const noexcept { return shared_[node->serial_number]; }

private:
    size_t* shared_ = nullptr;  // by serial number; owned
    size_t capacity_ = 0;
    size_t newest_ = 0;  // the entries the newest node's path shares with the instances of the open levels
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

// Copies an ordinary class node of the innermost open level: category,
// kind, label, attributes, position, states with their labels, subtype and
// values, and entered evidence. Its source path is the instance nodes of
// the open levels (given outermost first), and the class node.
bx_error_t copy_node(const unfold_level& level, node_t* const* instances, made_order& order,
                     node_t* source) noexcept
{
    node_t* node = _bx_domain_new_node(level.domain, source->category, source->kind, bx_node_subtype_label);
    if (!node) return static_cast<bx_error_t>(_bx_error_code);
    level.map[source->serial_number] = node;
    if (!order.made(node, level.depth)) return _bx_set_error(bx_error_no_memory);
    node->source_path = _bx_allocate_array<node_t*>(level.depth + 2);
    if (!node->source_path) return bx_error_no_memory;
    if (level.depth > 0) std::memcpy(node->source_path, instances, level.depth * sizeof *instances);
    node->source_path[level.depth] = source;
    node->source_path[level.depth + 1] = nullptr;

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
    node_t* const* parents = _bx_node_parents(source);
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
    for (node_t* const* parent = _bx_node_parents(source); !result && parent && *parent; ++parent)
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
bx_error_t bind_inputs(const unfold_level& level, const node_t* instance, made_order& order,
                       bool* bound_any) noexcept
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
        while (_bx_node_has_children(placeholder)) {
            node_t* child = _bx_node_children(placeholder)[0];
            if (_bx_node_in_list(actual, _bx_node_parents(child)))
                return _bx_set_error(bx_error_illegal_binding);
            if (bx_error_t result = _bx_node_switch_parent(child, placeholder, actual)) return result;
        }
        order.left(placeholder);
        (void)_bx_node_delete(placeholder);
        *bound_any = true;
    }
    return bx_error_none;
}

// cyclic_network when the links of the level's part form a directed cycle:
// the nodes whose parents have all been taken are taken in turn, and a
// cycle keeps some back. The part is the newest nodes of the domain, down to
// the level's `older`, and its links stay within it (the enclosing levels
// link theirs later); each node's mark counts its parents not yet taken,
// and is 0 again at the end.
bx_error_t check_acyclic(const unfold_level& level) noexcept
{
    const size_t node_count = level.domain->node_count;  // the part's
    auto ready = _bx_allocate_array<node_t*>(node_count);
    if (!ready) return _bx_set_error(bx_error_no_memory);
    size_t ready_count = 0, taken = 0;
    for (node_t* node = level.domain->first_node; node != level.older; node = node->next)
        if ((node->mark = static_cast<int>(_bx_node_list_length(_bx_node_parents(node)))) == 0)
            ready[ready_count++] = node;
    while (ready_count > 0) {
        node_t* node = ready[--ready_count];
        ++taken;
        for (node_t** child = _bx_node_children(node); child && *child; ++child)
            if (--(*child)->mark == 0) ready[ready_count++] = *child;
    }
    for (node_t* node = level.domain->first_node; node != level.older; node = node->next) node->mark = 0;
    _bx_free(ready);
    return _bx_set_error(taken == node_count ? bx_error_none : bx_error_cyclic_network);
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

bx_error_t link_level(const unfold_level& level, made_order& order) noexcept
{
    bool bound_any = false;
    for (node_t* source = level.class_->first_node; source; source = source->next) {
        if (source->master) continue;  // output clones are played by their outputs' copies
        if (source->category == bx_node_category_instance) {
            if (bx_error_t result = bind_inputs(level, source, order, &bound_any)) return result;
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
        if (bx_error_t result = check_acyclic(level)) return result;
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
    const size_t input_count = part_level.class_->input_count;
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

// A complete part joins the enclosing level's: the counts of both parts
// together become the domain's again. Continuous nodes do not mix with
// decision and utility nodes.
bx_error_t join_enclosing_part(const unfold_level& part_level) noexcept
{
    domain_t* domain = part_level.domain;
    const node_counts part = node_counts::of(domain), enclosing = part_level.enclosing;
    enclosing.plus(part).store(domain);
    if ((part.continuous_nodes() && enclosing.limid_nodes()) || (part.limid_nodes() && enclosing.continuous_nodes()))
        return _bx_set_error(bx_error_cg_limids_not_supported);
    return bx_error_none;
}

// Names every node by the names along its source path joined with dots,
// without the name checks (the parts are valid names, the whole is unique),
// walking the nodes in the order they were made (from the oldest, the end
// of the node list, before it is reversed), which is the order of the node
// list once it is: class and instance nodes without a name get their
// default names in that order, entry by entry. The text of the entries
// that a node's path shares with the path before (which the order of the
// nodes made tells) is kept, so that each node costs its own entries and
// the bytes of its name. With `homes`, the homes of the entries are
// gathered there, each once.
bx_error_t name_runtime_nodes(domain_t* domain, const made_order& order,
                              bx::detail::small_array<domain_t*, 16>* homes, size_t* home_count) noexcept
{
    bx::detail::small_array<char, 256> text;
    bx::detail::small_array<size_t, 32> ends;  // the length of the text up to the end of each entry
    size_t steps = 0;
    bx_error_t result = bx_error_none;
    node_t* oldest = domain->first_node;
    while (oldest && oldest->next) oldest = oldest->next;
    for (node_t* node = oldest; node && !result; node = node->previous) {
        node_t* const* path = node->source_path;
        const size_t shared = order.shared(node);
        size_t length = shared ? ends[shared - 1] : 0;
        for (size_t k = shared; path[k] && !result; ++k, ++steps) {
            const char* name = path[k]->name ? path[k]->name : bx_node_get_name(path[k]);
            if (!name) {
                result = static_cast<bx_error_t>(_bx_error_code);
                break;
            }
            const size_t part = std::strlen(name);
            const size_t end = _bx_size_add(_bx_size_add(length, part), 2);  // a dot, and the terminator
            if (!text.reserve(end) || !ends.reserve(k + 1)) {
                result = _bx_set_error(bx_error_no_memory);
                break;
            }
            if (k > 0) text[length++] = '.';
            std::memcpy(text.data() + length, name, part);
            length += part;
            ends[k] = length;
            domain_t* home = path[k]->home;
            if (homes && !home->class_mark) {
                if (!homes->reserve(*home_count + 1)) {
                    result = _bx_set_error(bx_error_no_memory);
                    break;
                }
                home->class_mark = 1;
                (*homes)[(*home_count)++] = home;
            }
        }
        if (result) break;
        text[length] = '\0';
        result = _bx_node_set_name(node, text.data());
    }
    for (size_t i = 0; homes && i < *home_count; ++i) (*homes)[i]->class_mark = 0;
    count_unfolding_steps(steps);
    return result;
}

// Registers the runtime domain with the home, and the home with it.
bx_error_t register_with(domain_t* home, domain_t* runtime) noexcept
{
    _bx_source_registry *at_home = registry_of(home), *at_runtime = registry_of(runtime);
    if (!at_home || !at_runtime) return _bx_set_error(bx_error_no_memory);
    _bx_source_links &domains = at_home->runtime_domains, &homes = at_runtime->homes;
    if (!grow(domains.entries, domains.capacity, domains.count + 1) ||
        !grow(homes.entries, homes.capacity, homes.count + 1))
        return _bx_set_error(bx_error_no_memory);
    domains.entries[domains.count] = {runtime, homes.count};
    homes.entries[homes.count++] = {home, domains.count++};
    return bx_error_none;
}

// Unfolds a class level by level into one runtime domain. The levels of the
// instances being unfolded wait on a stack; when the work fails, the domain
// is deleted with what it holds.
class unfolder {
public:
    unfolder() noexcept = default;
    unfolder(const unfolder&) = delete;
    unfolder& operator=(const unfolder&) = delete;
    ~unfolder()
    {
        bx_error_t code = static_cast<bx_error_t>(_bx_error_code);  // the cause, not the clean-up's
        while (count_ > 0) {
            unfold_level& level = levels_[--count_];
            // The parts still open count in the domain's counts again.
            if (domain_ && count_ > 0) level.enclosing.plus(node_counts::of(domain_)).store(domain_);
            drop(level);
        }
        if (domain_) (void)bx_domain_delete(domain_);
        _bx_free(levels_);
        _bx_error_code = code;
    }

    // The runtime domain of the class, its nodes named; registered with the
    // homes its source paths point into when asked to. NULL with the failing
    // step's code.
    domain_t* run(domain_t* class_, bool registered) noexcept
    {
        if (!(domain_ = bx_new_domain())) return fail(bx_error_no_memory);
        if (bx_error_t result = copy_class_settings(class_, domain_)) return fail(result);
        // The nodes of the class itself at least (all of a plain domain's).
        if (!order_.reserve(class_->node_count)) return fail(bx_error_no_memory);
        if (bx_error_t result = push(class_, 0, nullptr, nullptr)) return fail(result);
        while (count_ > 0) {
            unfold_level& level = levels_[count_ - 1];
            if (node_t* source = level.next_node) {
                level.next_node = source->next;
                if (source->master) continue;  // output clones have no copy of their own
                bx_error_t result =
                    source->category == bx_node_category_instance
                        ? push(source->instance_part.class_, level.depth + 1, source, level.map)
                        : copy_node(level, instances_.data(), order_, source);
                if (result) return fail(result);
                continue;
            }
            if (bx_error_t result = link_level(level, order_)) return fail(result);
            hand_outputs_up(level);
            free_placeholders(level);
            unfold_level done = level;
            --count_;
            if (count_ == 0) {
                _bx_free(done.map);
                return finish(registered);
            }
            order_.closed(count_ - 1);
            bx_error_t result = keep_placeholders(done, levels_[count_ - 1]);
            _bx_free(done.map);
            if (bx_error_t joined = join_enclosing_part(done); !result) result = joined;
            if (result) return fail(result);
        }
        return fail(_bx_set_error(bx_error_error));  // not reached: the bottom level returns
    }

private:
    domain_t* domain_ = nullptr;  // owned until handed out
    unfold_level* levels_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
    bx::detail::small_array<node_t*, 32> instances_;  // the instance nodes of the open levels but the first
    made_order order_;

    bx_error_t push(domain_t* class_, size_t depth, node_t* instance, node_t** enclosing_map) noexcept
    {
        if (count_ == capacity_) {
            size_t capacity = capacity_ ? _bx_size_multiply(2, capacity_) : 8;
            auto grown = _bx_reallocate_array(levels_, capacity);
            if (!grown) return bx_error_no_memory;
            levels_ = grown;
            capacity_ = capacity;
        }
        unfold_level level{class_,  depth,   instance, enclosing_map, domain_, nullptr, class_->first_node,
                           nullptr, domain_->first_node, node_counts{}};
        if (depth > 0) {
            if (!instances_.reserve(depth)) return bx_error_no_memory;
            instances_[depth - 1] = instance;
        }
        _bx_home_number_nodes(class_);  // the node map and the placeholders are by serial number
        level.map = _bx_allocate_zeroed<node_t*>(_bx_size_add(class_->node_count, 1));
        if (!level.map) return bx_error_no_memory;
        // The enclosing part's counts wait while this one is made.
        level.enclosing = node_counts::of(domain_);
        node_counts{}.store(domain_);
        levels_[count_++] = level;
        return bx_error_none;
    }

    // The nodes are named (and their homes registered when asked). The
    // nodes were made, and the tables, innermost level first, each at the
    // head of its list: the lists are reversed and numbered once, so that
    // serial numbers and table ids follow the creation order that unfolding
    // each level's part into a domain of its own gave (its lists reversed
    // as each part was complete and moved up).
    domain_t* finish(bool registered) noexcept
    {
        bx::detail::small_array<domain_t*, 16> homes;
        size_t home_count = 0;
        if (bx_error_t result = name_runtime_nodes(domain_, order_, registered ? &homes : nullptr, &home_count))
            return fail(result);
        _bx_home_reverse_nodes(domain_);
        _bx_domain_reverse_tables(domain_);
        count_unfolding_steps(domain_->node_count + domain_->table_count + home_count);
        for (size_t i = 0; i < home_count; ++i)
            if (bx_error_t result = register_with(homes[i], domain_)) return fail(result);  // the deletion unregisters
        domain_t* runtime = domain_;
        domain_ = nullptr;
        return runtime;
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
        _bx_free(level.map);
        free_placeholders(level);
    }

    static domain_t* fail(bx_error_t code) noexcept
    {
        _bx_error_code = code;
        return nullptr;
    }
};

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

// Frees at once the runtime domain's source paths that name the node.
void free_paths_naming(domain_t* runtime, const node_t* node) noexcept
{
    for (node_t* runtime_node = runtime->first_node; runtime_node; runtime_node = runtime_node->next)
        if (path_names(runtime_node->source_path, node)) {
            _bx_free(runtime_node->source_path);
            runtime_node->source_path = nullptr;
        }
    bx::detail::count_deletion_steps(runtime->node_count);
}

// The home goes: the runtime domain notes its nodes, so that the paths that
// enter it are freed before they are next read; when a note cannot be
// made, those paths are freed at once.
void leave_home(domain_t* runtime, const domain_t* home) noexcept
{
    for (const node_t* node = home->first_node; node; node = node->next) {
        if (note_deleted_source(runtime, node)) continue;
        _bx_domain_forget_deleted_sources(runtime);  // the paths are followed below
        for (node_t* runtime_node = runtime->first_node; runtime_node; runtime_node = runtime_node->next)
            if (path_enters(runtime_node->source_path, home)) {
                _bx_free(runtime_node->source_path);
                runtime_node->source_path = nullptr;
            }
        bx::detail::count_deletion_steps(runtime->node_count);
        return;
    }
}

}  // namespace

domain_t* _bx_unfold_class(domain_t* class_, int registered) noexcept
{
    domain_t* runtime;
    {
        unfolder unfolding;
        runtime = unfolding.run(class_, registered != 0);
    }
    if (runtime) _bx_error_code = bx_error_none;
    return runtime;
}

void _bx_node_detach_source_paths(const node_t* node) noexcept
{
    const _bx_source_registry* registry = node->home->sources;
    for (size_t i = 0; registry && i < registry->runtime_domains.count; ++i) {
        domain_t* runtime = registry->runtime_domains.entries[i].domain;
        if (!note_deleted_source(runtime, node)) free_paths_naming(runtime, node);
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
    _bx_free(domain->deleted_sources);
    domain->deleted_sources = nullptr;
    domain->deleted_source_count = domain->deleted_source_capacity = 0;
    _bx_source_registry* registry = domain->sources;
    if (!registry) return;
    // As a runtime domain: it leaves the registries of its homes.
    while (registry->homes.count > 0) {
        const _bx_source_link link = registry->homes.entries[registry->homes.count - 1];
        unregister(link.domain, link.position);
    }
    free_links(registry->homes);
    // As a home: the paths of its runtime domains that enter it go, each
    // runtime domain in proportion to the home's nodes.
    while (registry->runtime_domains.count > 0) {
        const size_t last = registry->runtime_domains.count - 1;
        leave_home(registry->runtime_domains.entries[last].domain, domain);
        unregister(domain, last);
    }
    free_links(registry->runtime_domains);
    _bx_free(registry);
    domain->sources = nullptr;
}

namespace bx::detail {

unsigned long unfolding_steps() noexcept { return t_unfolding_steps; }

}  // namespace bx::detail

BX_API bx_domain_t bx_class_create_domain(bx_class_t class_)
{
    BX_REQUIRE(class_, nullptr);
    return bx::detail::call<bx_domain_t>(nullptr, [&]() -> bx_domain_t {
        return _bx_unfold_class(_bx_class_domain(class_), /*registered=*/1);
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
