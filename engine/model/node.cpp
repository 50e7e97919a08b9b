// node.cpp: the node record: creation with the rule against mixing
// continuous nodes with decisions and utilities, the category, kind and home
// accessors, iteration over a home's nodes, graphics information, deletion,
// and the serial numbers that deletion leaves to be renumbered.
#include "model/model.h"

#include <algorithm>

#include "tables/tables.h"

namespace {

bool is_class(const _bx_domain_structure* home) noexcept
{
    return home->class_collection != nullptr;
}

void raise_counts(_bx_domain_structure* home, int category, int kind, ptrdiff_t step) noexcept
{
    size_t* category_count = nullptr;
    switch (category) {
    case bx_node_category_function: category_count = &home->function_count; break;
    case bx_node_category_instance: category_count = &home->instance_count; break;
    case bx_node_category_chance: category_count = &home->chance_count; break;
    case bx_node_category_decision: category_count = &home->decision_count; break;
    case bx_node_category_utility: category_count = &home->utility_count; break;
    }
    if (category_count) *category_count += step;
    if (kind == bx_node_kind_discrete) home->discrete_count += step;
    if (kind == bx_node_kind_continuous) home->continuous_count += step;
}

// The bindings' part of the node: the object interface's wrapper and the
// Java peer, released just before the node is freed.
void release_node_peers(_bx_node_structure* node) noexcept
{
#if defined(BX_OBJECT_INTERFACE) && BX_OBJECT_INTERFACE
    if (node->user_data) _bx_cpp_node_delete(node->user_data);
#endif
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    if (node->backpointer)
        _bx_java_release_peer(node->home->java.jni_env, node->backpointer,
                              node->home->java.peer_field_ids[bx_java_field_node_peer]);
#endif
    (void)node;
}

// Test hook: the serial numbers lowered by _bx_home_number_nodes, per
// calling thread.
thread_local unsigned long t_serial_numbers_lowered = 0;
// Test hook: what deletion_steps counts, per calling thread.
thread_local unsigned long t_deletion_steps = 0;

}  // namespace

namespace bx::detail {

unsigned long serial_numbers_lowered() noexcept { return t_serial_numbers_lowered; }
unsigned long deletion_steps() noexcept { return t_deletion_steps; }
void count_deletion_steps(size_t steps) noexcept { t_deletion_steps += steps; }

}  // namespace bx::detail

BX_HOT_TEXT
bx_error_t _bx_allocate_node_array(_bx_node_structure*** array, size_t* capacity, size_t n) noexcept
{
    if (*capacity < n) {
        auto grown = _bx_reallocate_array(*array, n);
        if (!grown) return bx_error_no_memory;
        *array = grown;
        *capacity = n;
    }
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT_CLANG
_bx_node_structure* _bx_domain_new_node(_bx_domain_structure* home, int category, int kind,
                                        int subtype) noexcept
{
    // Continuous nodes cannot be mixed with decision and utility nodes (LIMIDs
    // with CG nodes are not supported).
    bool exempt = category == bx_node_category_function || category == bx_node_category_instance ||
                  (category == bx_node_category_chance && home->decision_count == 0 &&
                   home->utility_count == 0);
    if (!exempt && (kind == bx_node_kind_continuous || home->continuous_count > 0)) {
        _bx_error_code = bx_error_cg_limids_not_supported;
        return nullptr;
    }

    auto* node = _bx_allocate_zeroed<_bx_node_structure>();
    if (!node) return nullptr;
    node->home = home;
    // The callers pass values of the enumerations (checked at the boundary).
    node->category = static_cast<bx_node_category_t>(category);
    node->kind = static_cast<bx_node_kind_t>(kind);
    node->evaluation_value = 0.0;
    switch (node->kind) {
    case bx_node_kind_discrete:
        node->discrete.number_of_states = subtype == bx_node_subtype_boolean ? 2 : 1;
        node->discrete.propagated_state = -1;
        node->discrete.sampled_state = -1;
        node->discrete.subtype = static_cast<bx_node_subtype_t>(subtype);
        break;
    case bx_node_kind_continuous:
        node->continuous.entered = 0;
        node->continuous.propagated = 0;
        break;
    case bx_node_kind_none:
    case bx_node_kind_error:
        node->utility.expected_utility = 0;
        break;
    }

    if (category == bx_node_category_function)
        _bx_domain_drop_function_values(home);
    else
        _bx_domain_uncompile(home);

    _bx_link_node_into_home(node);
    _bx_error_code = bx_error_none;
    return node;
}

BX_HOT_TEXT
void _bx_link_node_into_home(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* home = node->home;
    bx::detail::note_home(home);
    // The test results and the NPC graph cover the nodes they were made for.
    _bx_free_test_results(home);
    _bx_node_structure* newest = home->first_node;
    // One above the newest node's number, which deletions may have left
    // above the count: the numbers keep falling along the list.
    node->serial_number = (newest ? newest->serial_number : 0) + 1;
    ++home->node_count;
    // The highest rank, past every other.
    _bx_rank_new_node(node);
    // A clone comes with its parents' links.
    for (_bx_node_structure** parent = _bx_node_parents(node); parent && *parent; ++parent)
        _bx_note_link(*parent, node);
    raise_counts(home, node->category, node->kind, +1);
    node->next = newest;
    node->previous = nullptr;
    if (newest) newest->previous = node;
    home->first_node = node;
}

BX_HOT_TEXT
void _bx_home_number_nodes(_bx_domain_structure* home) noexcept
{
    // The numbers fall and stay above 0 along the list, so a node numbered
    // by its place has every older node numbered so too: the walk ends at
    // the first such node (at once when there is no gap).
    size_t number = home->node_count;
    for (_bx_node_structure* node = home->first_node; node && node->serial_number != number;
         node = node->next, --number) {
        node->serial_number = number;
        ++t_serial_numbers_lowered;
    }
}

BX_HOT_TEXT
void _bx_home_reverse_nodes(_bx_domain_structure* home) noexcept
{
    _bx_node_structure* reversed = nullptr;
    size_t number = 0;
    for (_bx_node_structure* node = home->first_node; node;) {
        _bx_node_structure* next = node->next;
        node->serial_number = ++number;
        node->next = reversed;
        node->previous = next;
        reversed = node;
        node = next;
    }
    home->first_node = reversed;
}

BX_HOT_TEXT
BX_API bx_node_t bx_domain_new_node(bx_domain_t domain, bx_node_category_t category,
                                    bx_node_kind_t kind)
{
    BX_REQUIRE(domain, nullptr);
    int node_kind;
    if (category == bx_node_category_chance || category == bx_node_category_decision) {
        // Compared unsigned, so that a negative kind fails too.
        BX_REQUIRE(static_cast<unsigned>(kind) <= bx_node_kind_continuous, nullptr);
        node_kind = kind;
    } else {
        BX_REQUIRE(category == bx_node_category_utility || category == bx_node_category_function,
                   nullptr);
        node_kind = bx_node_kind_none;  // the given kind is ignored
    }
    return bx::detail::call<bx_node_t>(nullptr, [&] {
        return _bx_domain_new_node(domain, category, node_kind, bx_node_subtype_label);
    });
}

BX_API bx_node_t bx_class_new_node(bx_class_t class_, bx_node_category_t category,
                                   bx_node_kind_t kind)
{
    return bx_domain_new_node(_bx_class_domain(class_), category, kind);
}

namespace {

// Frees a node that has left its home's node list, with everything it owns.
BX_HOT_TEXT
void release_node(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* home = node->home;
    --home->node_count;
    raise_counts(home, node->category, node->kind, -1);

    _bx_free(node->name);
    _bx_link_lists_free(node);
    _bx_free(node->scratch);
    _bx_free(node->label);
    _bx_node_free_requisite_parents(node);
    _bx_node_free_learning(node);
    release_node_peers(node);
    _bx_free_attribute_list(node->attributes);
    _bx_node_free_model(node);
    _bx_free(node->source_path);

    bool output_clone = node->master != nullptr;
    switch (node->kind) {
    case bx_node_kind_discrete:
        if (!output_clone && node->discrete.state_labels) {
            for (size_t i = 0; i < node->discrete.number_of_states; ++i)
                _bx_free(node->discrete.state_labels[i]);
            _bx_free(node->discrete.state_labels);
        }
        _bx_free(node->discrete.entered_findings);
        if (!output_clone) _bx_free(node->discrete.state_values);
        break;
    case bx_node_kind_continuous:
        break;
    case bx_node_kind_none:
    case bx_node_kind_error:
        if (node->category == bx_node_category_instance) {
            if (_bx_domain_structure* class_ = node->instance_part.class_)
                _bx_instance_list_remove(class_, node);
            _bx_free(node->instance_part.output_clones);
            _bx_free(node->instance_part.input_bindings);
        }
        break;
    }
    if (node->binders) _bx_free(node->binders);  // the instances binding it go with it or have let go
    BX_JAVA_FORGET(node);
    _bx_free(node);
}

// What deleting a node does before it leaves its home's node list: its
// class roles, bindings, source paths, tables, model and links go.
void detach_node(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* home = node->home;

    if (is_class(home)) {
        if (_bx_input_index(node) >= 0) (void)_bx_class_remove_input(node);
        if (_bx_output_index(node) >= 0) (void)_bx_class_remove_output(node);
        if (node->category == bx_node_category_instance) {
            // The clones go first to last, the instance's list given up at
            // once rather than shortened from the front clone by clone.
            _bx_instance_part& part = node->instance_part;
            _bx_node_structure** clones = part.output_clones;
            const size_t clone_count = part.clone_count;
            part.output_clones = nullptr;
            part.clone_count = part.clone_room = 0;
            for (size_t i = 0; i < clone_count; ++i) _bx_delete_output_clone(clones[i]);
            _bx_free(clones);
            _bx_instance_unbind_all(node);
        }
        _bx_node_unbind_from_instances(node);
    }
    if (node->master && node->instance && node->instance->instance_part.output_clones)
        _bx_instance_remove_clone(node);
    _bx_node_detach_source_paths(node);  // runtime nodes copied from it lose their paths

    _bx_free_table(node->table);
    node->table = nullptr;
    _bx_node_free_model(node);
    _bx_node_free_experience_tables(node);

    // Each link leaves the front of the node's own list, and its place in
    // the partner's list is known: a hub's children, or a sink's parents,
    // go at a constant cost each.
    while (_bx_node_structure* parent = _bx_node_first_parent(node))
        (void)_bx_node_remove_parent(node, parent, 0);
    while (_bx_node_structure* child = _bx_node_first_child(node))
        (void)_bx_node_remove_parent(child, node, 0);

    if (node->name && home->name_index) _bx_free(_bx_node_remove_from_hash_table(node));

    if (node->category != bx_node_category_function) _bx_domain_uncompile(home);
}

}  // namespace

BX_HOT_TEXT
void _bx_free_node(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* home = node->home;
    bx::detail::note_home(home);
    // The test results and the NPC graph are indexed by the serial numbers
    // that the deletion changes.
    _bx_free_test_results(home);

    // Unlink; the newer nodes keep their numbers until the home is numbered
    // again.
    if (node->previous)
        node->previous->next = node->next;
    else
        home->first_node = node->next;
    if (node->next) node->next->previous = node->previous;
    _bx_unrank_node(node);
    release_node(node);
}

BX_HOT_TEXT
void _bx_free_home_nodes(_bx_domain_structure* home) noexcept
{
    bx::detail::note_home(home);
    _bx_free_test_results(home);
    while (_bx_node_structure* node = home->first_node) {
        home->first_node = node->next;
        if (node->next) node->next->previous = nullptr;
        release_node(node);
    }
    home->lowest_ranked = home->highest_ranked = nullptr;
}

bx_error_t _bx_node_delete(_bx_node_structure* node) noexcept
{
    detach_node(node);
    _bx_free_node(node);
    return _bx_set_error(bx_error_none);
}

BX_API bx_status_t bx_node_delete(bx_node_t node)
{
    BX_REQUIRE(node, bx_mark_status);
    BX_REQUIRE(!node->master, bx_mark_status);       // output clones go with their instance
    BX_REQUIRE(!node->chain_block, bx_mark_status);  // members of a chain block stay
    return bx::detail::call_status([&] { return _bx_node_delete(node); });
}

BX_API bx_node_category_t bx_node_get_category(bx_node_t node)
{
    BX_REQUIRE(node, bx_node_category_error);
    _bx_error_code = bx_error_none;
    return static_cast<bx_node_category_t>(node->category);
}

BX_API bx_node_kind_t bx_node_get_kind(bx_node_t node)
{
    BX_REQUIRE(node, bx_node_kind_error);
    _bx_error_code = bx_error_none;
    return static_cast<bx_node_kind_t>(node->kind);
}

BX_API bx_domain_t bx_node_get_domain(bx_node_t node)
{
    BX_REQUIRE(node && node->home, nullptr);
    BX_REQUIRE(!is_class(node->home), nullptr);  // a node of a class has no domain
    _bx_error_code = bx_error_none;
    return node->home;
}

BX_API bx_domain_t bx_node_get_home_domain(bx_node_t node)
{
    return bx_node_get_domain(node);
}

BX_API bx_class_t bx_node_get_home_class(bx_node_t node)
{
    BX_REQUIRE(node && node->home, nullptr);
    BX_REQUIRE(is_class(node->home), nullptr);
    _bx_error_code = bx_error_none;
    return _bx_domain_class(node->home);
}

BX_HOT_TEXT
BX_API bx_node_t bx_domain_get_first_node(bx_domain_t domain)
{
    BX_REQUIRE(domain, nullptr);
    _bx_error_code = bx_error_none;
    return domain->first_node;
}

BX_API bx_node_t bx_class_get_first_node(bx_class_t class_)
{
    return bx_domain_get_first_node(_bx_class_domain(class_));
}

BX_HOT_TEXT
BX_API bx_node_t bx_node_get_next(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    _bx_error_code = bx_error_none;
    return node->next;
}

BX_HOT_TEXT
BX_API bx_status_t bx_node_set_position(bx_node_t node, int x, int y)
{
    BX_REQUIRE(node, bx_mark_status);
    node->position_x = x;
    node->position_y = y;
    return _bx_set_error(bx_error_none);
}

BX_API bx_status_t bx_node_get_position(bx_node_t node, int* x, int* y)
{
    BX_REQUIRE(node, bx_mark_status);
    BX_REQUIRE(x && y, bx_mark_status);
    BX_REQUIRE(x != y, bx_mark_status);  // two results need two places
    *x = node->position_x;
    *y = node->position_y;
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
BX_API bx_status_t bx_node_set_label(bx_node_t node, const char* label)
{
    BX_REQUIRE(node, bx_mark_status);
    BX_REQUIRE(label, bx_mark_status);
    return bx::detail::call_status([&] {
        char* copy = _bx_allocate_string(label);
        if (!copy) return bx_error_no_memory;  // the old label stays
        _bx_free(node->label);
        node->label = copy;
        return bx_error_none;
    });
}

BX_API const char* bx_node_get_label(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    _bx_error_code = bx_error_none;
    return node->label ? node->label : "";
}
