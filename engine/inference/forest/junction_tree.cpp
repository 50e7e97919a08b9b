// junction_tree.cpp: the records of the junction forest (cliques, the
// neighbour links between them, junction trees), their constructors, the
// step that completes every tree once the forest is linked (clique and node
// arrays, the ways to the strong root, the decision orders), the public
// accessors and the total table sizes of a tree.
//
// Tree walks go through the clique walker (clique_walk.h).
#include "inference/forest/forest.h"

#include "inference/forest/clique_walk.h"

namespace {

using clique_t = _bx_clique_structure;
using link_t = _bx_neighbor_structure;

using bx::detail::every_clique_link;
using bx::detail::no_clique_visit;
using bx::detail::walk_cliques;

// Gives every clique beyond `start` (seen from `way`) the neighbour one step
// closer to the root as its way to the strong root; `start` gets `way`.
void assign_way_to_strong_root(clique_t* start, clique_t* way) noexcept
{
    start->way_to_strong_root = way;
    walk_cliques(start, way, every_clique_link{}, [](clique_t* c, link_t* link) {
        if (link) c->way_to_strong_root = c->walk_from;
    }, no_clique_visit{});
}

// Walks from the root through separators without continuous members; behind
// a separator with one, the subtree gets its ways to the strong root.
void cg_identify_strong_roots(clique_t* root) noexcept
{
    auto descend = [](clique_t* c, link_t* link) {
        if (link->separator_control->small_probability->continuous_count == 0) return true;
        assign_way_to_strong_root(link->neighbor, c);
        return false;
    };
    walk_cliques(root, nullptr, descend, no_clique_visit{}, no_clique_visit{});
}

// The total size of a tree's tables: every clique's probability table and
// every separator's, each counted as size (cg = false) or size x CG width
// (cg = true), summed with saturation.
size_t total_size(clique_t* root, bool cg) noexcept
{
    auto table_size = [cg](const _bx_table_structure* table) {
        if (!cg) return table->size;
        if (table->cg_width == 0) return size_t{0};
        return _bx_size_multiply(table->cg_width, table->size);
    };
    size_t total = 0;
    walk_cliques(root, nullptr, every_clique_link{}, [&](clique_t* c, link_t* link) {
        if (link) total = _bx_size_add(total, table_size(link->separator_control->small_probability));
        total = _bx_size_add(total, table_size(c->probability_table));
    }, no_clique_visit{});
    return total;
}

// The count of a tree's members in the domain's order, by tree index, where
// kept_array marks a tree that has its array already.
constexpr size_t kept_array = SIZE_MAX;

// The count (then the next free place) of the array that takes a member of
// the tree, or NULL when the tree keeps its array.
BX_HOT_TEXT
size_t* array_slot(size_t* counts, size_t tree_count, const _bx_jt_structure* tree) noexcept
{
    if (!tree || tree->index > tree_count || counts[tree->index] == kept_array) return nullptr;
    return &counts[tree->index];
}

size_t report_total(_bx_jt_structure* tree, size_t total) noexcept
{
    if (tree->root->utility_table) total = _bx_size_add(total, total);
    if (total == SIZE_MAX) {
        _bx_error_code = bx_error_size_too_large;
        return bx_mark_count;
    }
    _bx_error_code = bx_error_none;
    return total;
}

}  // namespace

// ---------------------------------------------------------------------------
// Constructors

_bx_clique_structure* _bx_new_clique(_bx_domain_structure* domain) noexcept
{
    auto* clique = _bx_allocate_zeroed<_bx_clique_structure>();
    if (!clique) return nullptr;
    clique->index = ++domain->clique_count;
    clique->domain = domain;
    clique->conflict = 1.0;
    clique->next = domain->cliques;
    domain->cliques = clique;
    return clique;
}

BX_HOT_TEXT
bx_error_t _bx_make_clique(_bx_domain_structure* domain, _bx_node_structure* const* nodes) noexcept
{
    clique_t* clique = _bx_new_clique(domain);
    if (!clique) return static_cast<bx_error_t>(_bx_error_code);
    clique->probability_table =
        _bx_create_table(domain, nodes, bx_table_kind_probability, bx_table_role_clique, 0);
    if (!clique->probability_table) return static_cast<bx_error_t>(_bx_error_code);
    if (domain->utility_count != 0) {
        clique->utility_table = _bx_create_table(domain, nodes, bx_table_kind_utility, bx_table_role_clique, 0);
        if (!clique->utility_table) return static_cast<bx_error_t>(_bx_error_code);
    }
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
bx_error_t _bx_add_neighbor(_bx_clique_structure* clique, _bx_clique_structure* neighbor,
                            _bx_control_structure* control) noexcept
{
    auto* link = _bx_allocate_zeroed<link_t>();
    if (!link) return static_cast<bx_error_t>(_bx_error_code);
    link->neighbor = neighbor;
    link->separator_control = control;
    link->next = clique->neighbors;
    clique->neighbors = link;
    return bx_error_none;
}

BX_HOT_TEXT
_bx_jt_structure* _bx_new_junction_tree(_bx_clique_structure* root) noexcept
{
    auto* tree = _bx_allocate_zeroed<_bx_jt_structure>();
    if (!tree) return nullptr;
    _bx_domain_structure* domain = root->domain;
    tree->domain = domain;
    tree->root = root;
    tree->equilibrium = bx_equilibrium_none;
    tree->evidence_mode = bx_evidence_mode_normal;
    tree->running_normalization_constant = 1.0;
    tree->normalization_constant = 1.0;
    tree->conflict = 1.0;
    tree->approximation_factor = 1.0;
    root->junction_tree = tree;
    if (root->probability_table)
        for (_bx_node_structure** node = root->probability_table->nodes; *node; ++node)
            (*node)->junction_tree = tree;
    tree->next = domain->junction_trees;
    domain->junction_trees = tree;
    tree->index = ++domain->junction_tree_count;
    return tree;
}

BX_HOT_TEXT
bx_error_t _bx_domain_finish_jt_creation(_bx_domain_structure* domain) noexcept
{
    // The clique and node arrays of every tree that lacks them, each in the
    // domain's order: one pass over the domain's cliques and nodes counts
    // the members of every tree (by tree index), a second one fills the
    // arrays, so that a forest of many trees costs what one tree of the
    // same size does.
    const size_t tree_count = domain->junction_tree_count;
    bx::detail::owned_block<size_t> counts(_bx_allocate_array<size_t>(_bx_size_multiply(2, tree_count + 1)));
    if (!counts) return static_cast<bx_error_t>(_bx_error_code);
    size_t* clique_counts = counts.get();
    size_t* node_counts = counts.get() + tree_count + 1;
    std::fill(counts.get(), counts.get() + 2 * (tree_count + 1), kept_array);
    for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
        if (BX_NEVER(tree->index == 0 || tree->index > tree_count)) return _bx_set_error(bx_error_error);
        clique_counts[tree->index] = tree->cliques ? kept_array : 0;
        node_counts[tree->index] = tree->nodes ? kept_array : 0;
    }
    for (clique_t* c = domain->cliques; c; c = c->next)
        if (size_t* count = array_slot(clique_counts, tree_count, c->junction_tree)) ++*count;
    for (_bx_node_structure* n = domain->first_node; n; n = n->next)
        if (_bx_has_kind(n))
            if (size_t* count = array_slot(node_counts, tree_count, n->junction_tree)) ++*count;
    for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
        const size_t k = tree->index;
        if (clique_counts[k] != kept_array) {
            tree->cliques = _bx_allocate_array<clique_t*>(clique_counts[k] + 1);
            if (!tree->cliques) return static_cast<bx_error_t>(_bx_error_code);
            tree->cliques[clique_counts[k]] = nullptr;
            clique_counts[k] = 0;
        }
        if (node_counts[k] != kept_array) {
            const size_t count = node_counts[k];
            size_t entries = _bx_size_multiply(2, _bx_size_add(count, 1));
            tree->nodes = _bx_allocate_array<_bx_node_structure*>(entries);
            if (!tree->nodes) return static_cast<bx_error_t>(_bx_error_code);
            tree->nodes[count] = nullptr;
            tree->node_scratch = tree->nodes + count + 1;
            tree->node_scratch[0] = nullptr;
            node_counts[k] = 0;
        }
    }
    for (clique_t* c = domain->cliques; c; c = c->next)
        if (size_t* place = array_slot(clique_counts, tree_count, c->junction_tree))
            c->junction_tree->cliques[(*place)++] = c;
    for (_bx_node_structure* n = domain->first_node; n; n = n->next)
        if (_bx_has_kind(n))
            if (size_t* place = array_slot(node_counts, tree_count, n->junction_tree))
                n->junction_tree->nodes[(*place)++] = n;

    for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
        for (size_t i = 0; tree->cliques[i]; ++i) tree->cliques[i]->tree_position = i;
        if (domain->continuous_count != 0) cg_identify_strong_roots(tree->root);
    }
    if (bx_error_t result = _bx_domain_create_decision_order(domain)) return result;
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
unsigned char* _bx_domain_node_flags(_bx_domain_structure* domain) noexcept
{
    _bx_home_number_nodes(domain);  // a deleted function node leaves a compiled domain compiled
    const size_t size = _bx_size_add(domain->node_count, 1);
    if (domain->node_flags_size < size) {
        auto* flags = _bx_allocate_zeroed<unsigned char>(size);
        if (!flags) return nullptr;
        _bx_free(domain->node_flags);
        domain->node_flags = flags;
        domain->node_flags_size = size;
    }
    return domain->node_flags;
}

int _bx_nodes_belong_to_jt(_bx_jt_structure* tree, _bx_node_structure* const* nodes) noexcept
{
    if (!nodes) return 1;
    for (; *nodes; ++nodes)
        if ((*nodes)->junction_tree != tree) return 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Public accessors

BX_API bx_clique_t bx_domain_get_first_clique(bx_domain_t domain)
{
    BX_REQUIRE(domain && domain->cliques, nullptr);  // the domain must be triangulated
    _bx_error_code = bx_error_none;
    return domain->cliques;
}

BX_API bx_clique_t bx_clique_get_next(bx_clique_t clique)
{
    BX_REQUIRE(clique, nullptr);
    _bx_error_code = bx_error_none;
    return clique->next;
}

BX_API size_t bx_domain_get_number_of_cliques(bx_domain_t domain)
{
    BX_REQUIRE(domain && domain->junction_trees, bx_mark_count);  // the domain must be triangulated
    _bx_error_code = bx_error_none;
    return domain->clique_count;
}

BX_API bx_junction_tree_t bx_clique_get_junction_tree(bx_clique_t clique)
{
    BX_REQUIRE(clique, nullptr);
    _bx_error_code = bx_error_none;
    return clique->junction_tree;
}

BX_API bx_node_t* bx_clique_get_members(bx_clique_t clique)
{
    BX_REQUIRE(clique, nullptr);
    _bx_error_code = bx_error_none;
    return clique->probability_table->nodes;
}

BX_API size_t bx_clique_get_number_of_members(bx_clique_t clique)
{
    BX_REQUIRE(clique, bx_mark_count);
    _bx_error_code = bx_error_none;
    return clique->probability_table->discrete_count + clique->probability_table->continuous_count;
}

BX_API size_t bx_clique_get_number_of_neighbors(bx_clique_t clique)
{
    BX_REQUIRE(clique, bx_mark_count);
    _bx_error_code = bx_error_none;
    size_t count = 0;
    for (link_t* link = clique->neighbors; link; link = link->next) ++count;
    return count;
}

BX_API bx_clique_t* bx_clique_get_neighbors(bx_clique_t clique)
{
    BX_REQUIRE(clique, nullptr);
    _bx_error_code = bx_error_none;
    if (clique->neighbor_array) return clique->neighbor_array;
    size_t count = 0;
    for (link_t* link = clique->neighbors; link; link = link->next) ++count;
    auto* array = _bx_allocate_array<clique_t*>(count + 1);
    if (!array) return nullptr;
    size_t i = 0;
    for (link_t* link = clique->neighbors; link; link = link->next) array[i++] = link->neighbor;
    array[i] = nullptr;
    clique->neighbor_array = array;
    return array;
}

BX_API bx_table_t bx_clique_get_probability_table(bx_clique_t clique)
{
    BX_REQUIRE(clique, nullptr);
    _bx_error_code = bx_error_none;
    return clique->probability_table;
}

BX_API bx_table_t bx_clique_get_utility_table(bx_clique_t clique)
{
    BX_REQUIRE(clique, nullptr);
    _bx_error_code = bx_error_none;
    return clique->utility_table;
}

BX_API bx_junction_tree_t bx_domain_get_first_junction_tree(bx_domain_t domain)
{
    BX_REQUIRE(domain && domain->junction_trees, nullptr);  // the domain must be triangulated
    _bx_error_code = bx_error_none;
    return domain->junction_trees;
}

BX_API bx_junction_tree_t bx_jt_get_next(bx_junction_tree_t tree)
{
    BX_REQUIRE(tree, nullptr);
    _bx_error_code = bx_error_none;
    return tree->next;
}

BX_API bx_clique_t bx_jt_get_root(bx_junction_tree_t tree)
{
    BX_REQUIRE(tree, nullptr);
    _bx_error_code = bx_error_none;
    return tree->root;
}

BX_API bx_clique_t* bx_jt_get_cliques(bx_junction_tree_t tree)
{
    BX_REQUIRE(tree, nullptr);
    _bx_error_code = bx_error_none;
    return tree->cliques;
}

BX_API size_t bx_jt_get_total_size(bx_junction_tree_t tree)
{
    BX_REQUIRE(tree, bx_mark_count);
    return report_total(tree, total_size(tree->root, /*cg=*/false));
}

BX_API size_t bx_jt_get_total_cg_size(bx_junction_tree_t tree)
{
    BX_REQUIRE(tree, bx_mark_count);
    if (tree->domain->continuous_count == 0) {
        _bx_error_code = bx_error_none;
        return 0;
    }
    return report_total(tree, total_size(tree->root, /*cg=*/true));
}

BX_API bx_junction_tree_t bx_node_get_junction_tree(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    BX_REQUIRE(node->category != bx_node_category_function && node->category != bx_node_category_instance,
               nullptr);
    BX_REQUIRE(node->home->junction_trees, nullptr);  // the home must be triangulated
    _bx_error_code = bx_error_none;
    return node->junction_tree;
}

// ---------------------------------------------------------------------------
// Release of the forest: the compiled part of the domain, node and chain-block
// records. The only code that frees or clears those fields.

namespace {

// Releases a clique's binding peer and frees the clique with its links.
void free_clique(clique_t* clique) noexcept
{
    _bx_free(clique->neighbor_array);
    for (link_t* link = clique->neighbors; link;) {
        link_t* next = link->next;
        _bx_free(link);
        link = next;
    }
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    if (clique->backpointer)
        _bx_java_release_peer(clique->domain->java.jni_env, clique->backpointer,
                              clique->domain->java.peer_field_ids[bx_java_field_clique_peer]);
#endif
#if defined(BX_OBJECT_INTERFACE) && BX_OBJECT_INTERFACE
    if (clique->user_data) _bx_cpp_clique_delete(clique->user_data);
#endif
    BX_JAVA_FORGET(clique);
    _bx_free(clique);
}

void free_junction_tree(_bx_jt_structure* tree) noexcept
{
    _bx_free(tree->cliques);
    _bx_free(tree->nodes);  // the node scratch lives in the same block
    _bx_free(tree->decision_order);
    _bx_free(tree->saved_slices);
    _bx_free(tree->chain_blocks);
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    if (tree->backpointer)
        _bx_java_release_peer(tree->domain->java.jni_env, tree->backpointer,
                              tree->domain->java.peer_field_ids[bx_java_field_jt_peer]);
#endif
#if defined(BX_OBJECT_INTERFACE) && BX_OBJECT_INTERFACE
    if (tree->user_data) _bx_cpp_jt_delete(tree->user_data);
#endif
    BX_JAVA_FORGET(tree);
    _bx_free(tree);
}

void free_fill_in_links(_bx_fill_in_link* link) noexcept
{
    while (link) {
        _bx_fill_in_link* next = link->next;
        _bx_free(link);
        link = next;
    }
}

}  // namespace

BX_HOT_TEXT
void _bx_domain_free_forest(_bx_domain_structure* domain) noexcept
{
    // Cliques first, then trees, controls and the forest's tables: the
    // bindings see their records released in that order.
    for (clique_t* clique = domain->cliques; clique;) {
        clique_t* next = clique->next;
        free_clique(clique);
        clique = next;
    }
    domain->cliques = nullptr;
    domain->clique_count = 0;

    for (_bx_jt_structure* tree = domain->junction_trees; tree;) {
        _bx_jt_structure* next = tree->next;
        free_junction_tree(tree);
        tree = next;
    }
    domain->junction_trees = nullptr;
    domain->junction_tree_count = 0;

    while (domain->controls) _bx_free_control(domain->controls);

    _bx_domain_free_tables_except(domain, bx_table_role_node);

    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        free_fill_in_links(node->fill_ins);
        node->fill_ins = nullptr;
        node->junction_tree = nullptr;
        node->belief_control = nullptr;
        node->table_clique = nullptr;
        node->table_control = nullptr;
        node->elimination_number = 0;
        _bx_free(node->moral_neighbors);
        node->moral_neighbors = nullptr;
        node->elimination_class = 0;
        _bx_free(node->decision_descendants);
        node->decision_descendants = nullptr;
    }
    domain->compiled = 0;

    // The block control, potential controls and parent table were freed
    // with the controls and tables above.
    for (_bx_chain_block_structure* block = domain->chain_blocks; block; block = block->next) {
        block->block_control = nullptr;
        _bx_free(block->potential_controls);
        block->potential_controls = nullptr;
        block->parent_table = nullptr;
    }

    _bx_free(domain->decision_order);
    domain->decision_order = nullptr;
    _bx_free(domain->node_flags);
    domain->node_flags = nullptr;
    domain->node_flags_size = 0;
    _bx_domain_drop_elimination_order(domain);
}
