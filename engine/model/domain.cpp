// domain.cpp: the domain record's lifecycle: creation with its defaults, the
// file-name accessors, uncompilation (drops everything compilation built and
// keeps the model) and deletion (frees everything the domain owns).
#include "model/model.h"

#include "expressions/expressions.h"
#include "inference/inference.h"
#include "learning/learning.h"
#include "tables/tables.h"

#include <cstring>

namespace {

// Releases a clique's binding peer and frees the clique with its links.
void free_clique(_bx_clique_structure* clique) noexcept
{
    _bx_free(clique->neighbor_array);
    for (_bx_neighbor_structure* link = clique->neighbors; link;) {
        _bx_neighbor_structure* next = link->next;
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

void _bx_uncompile_domain_safely(_bx_domain_structure* domain) noexcept
{
    for (_bx_clique_structure* clique = domain->cliques; clique;) {
        _bx_clique_structure* next = clique->next;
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
        _bx_free(node->sensitivity_block);
        _bx_free(node->sensitivity_columns);
        node->sensitivity_block = nullptr;
        node->sensitivity_columns = nullptr;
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
        node->belief_table = nullptr;
        node->expected_utility_table = nullptr;
        node->conflict_clique = nullptr;
        _bx_free(node->decision_descendants);
        node->decision_descendants = nullptr;
        if (node->kind == bx_node_kind_discrete) {
            node->discrete.evidence_control = nullptr;
            node->discrete.evidence_clique = nullptr;
            node->discrete.evidence_table = nullptr;
            node->discrete.propagated_state = -1;
        } else if (node->kind == bx_node_kind_continuous) {
            node->continuous.propagated = 0;
        }
    }

    domain->sensitivity_valid = 0;
    _bx_free_sensitivity_data(domain->sensitivity_records, domain->sensitivity_count);
    domain->sensitivity_records = nullptr;
    domain->sensitivity_count = 0;
    domain->compiled = 0;

    for (_bx_chain_block_structure* block = domain->chain_blocks; block; block = block->next) {
        block->block_control = nullptr;
        _bx_free(block->potential_controls);
        block->potential_controls = nullptr;
    }
    for (_bx_chain_block_structure* block = domain->chain_blocks; block; block = block->next)
        block->parent_table = nullptr;

    _bx_free(domain->decision_order);
    domain->decision_order = nullptr;
    _bx_free(domain->elimination_order);
    domain->elimination_order = nullptr;
    for (void*& saved : domain->saved_potentials) {
        _bx_free(saved);
        saved = nullptr;
    }

    domain->compressed = 0;
    domain->log_likelihood_valid = 0;

    if (domain->map_count != 0) {
        for (size_t i = 0; i < domain->map_count; ++i) _bx_free(domain->map_configurations[i]);
        domain->map_count = 0;
        _bx_free(domain->map_configurations);
        domain->map_configurations = nullptr;
        _bx_free(domain->map_probabilities);
        domain->map_probabilities = nullptr;
    }
    domain->map_node_count = 0;
}

void _bx_domain_uncompile(_bx_domain_structure* domain) noexcept
{
    domain->sample_valid = 0;
    domain->function_values_valid[0] = domain->function_values_valid[1] = 0;
    if (domain->junction_trees) {
        _bx_uncompile_domain_safely(domain);
    } else {
        // The order of a domain without nodes is cached without a forest;
        // it goes with the next structural change or with the domain.
        _bx_free(domain->elimination_order);
        domain->elimination_order = nullptr;
    }
}

BX_API bx_domain_t bx_new_domain(void)
{
    return bx::detail::call<bx_domain_t>(nullptr, []() -> bx_domain_t {
        auto* domain = _bx_allocate_zeroed<_bx_domain_structure>();
        if (!domain) return nullptr;
        domain->grain_size = 10000;
        domain->concurrency_level = 1;
        domain->significance_level = 0.05;
        domain->log_likelihood_tolerance = 0.0001;
        domain->max_em_iterations = 0;
        domain->max_separators = 0;
        domain->requisite_parents_marker = -1;
        _bx_random_seed(domain, 310952);
        _bx_error_code = bx_error_none;
        return domain;
    });
}

BX_API bx_status_t bx_domain_uncompile(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    return bx::detail::call_status([&] {
        _bx_domain_uncompile(domain);
        return bx_error_none;
    });
}

BX_API bx_status_t bx_domain_delete(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    // A class goes through its collection or bx_class_delete, which take it
    // out of the collection first.
    BX_REQUIRE(!domain->class_collection, bx_mark_status);
    return bx::detail::call_status([&] {
        _bx_domain_uncompile(domain);
        _bx_free(domain->file_name);
        _bx_domain_release_sources(domain);
        while (domain->first_node) _bx_free_node(domain->first_node);
        _bx_domain_free_hash_table(domain);
        while (domain->chain_blocks) _bx_free_chain_block(domain->chain_blocks);
        while (domain->tables) _bx_free_table(domain->tables);
        _bx_free(domain->scratch);
        _bx_free(domain->dsep_result);
        _bx_free(domain->dconnect_scratch);
        _bx_free(domain->walk_stack);
        _bx_free(domain->case_counts);
        _bx_free_test_results(domain);
        _bx_free_attribute_list(domain->attributes);
        _bx_free(domain->class_name);
        _bx_free(domain->inputs);
        _bx_free(domain->outputs);
        _bx_free(domain->instances);
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
        for (void* reference : domain->java.peer_classes)
            if (reference) _bx_java_release_reference(domain->java.jni_env, reference);
        if (domain->java.backpointer)
            _bx_java_release_peer(domain->java.jni_env, domain->java.backpointer,
                                  domain->java.peer_field_ids[bx_java_field_domain_model_peer]);
        if (domain->log_file) std::fclose(domain->log_file);
#endif
        BX_JAVA_FORGET(domain);
        _bx_free(domain);
        return bx_error_none;
    });
}

BX_API const char* bx_domain_get_file_name(bx_domain_t domain)
{
    BX_REQUIRE(domain, nullptr);
    _bx_error_code = bx_error_none;
    return domain->file_name;
}

BX_API const char* bx_domain_get_filename(bx_domain_t domain)
{
    return bx_domain_get_file_name(domain);
}

BX_API const char* bx_class_get_file_name(bx_class_t class_)
{
    return bx_domain_get_file_name(_bx_class_domain(class_));
}

BX_API bx_status_t bx_domain_set_node_size(bx_domain_t domain, int width, int height)
{
    BX_REQUIRE(domain, bx_mark_status);
    domain->default_node_width = width;
    domain->default_node_height = height;
    return _bx_set_error(bx_error_none);
}

BX_API bx_status_t bx_domain_get_node_size(bx_domain_t domain, int* width, int* height)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(width && height, bx_mark_status);   // both out pointers are needed
    BX_REQUIRE(width != height, bx_mark_status);   // and must be distinct
    *width = domain->default_node_width;
    *height = domain->default_node_height;
    return _bx_set_error(bx_error_none);
}

BX_API bx_status_t bx_class_set_node_size(bx_class_t class_, int width, int height)
{
    return bx_domain_set_node_size(_bx_class_domain(class_), width, height);
}

BX_API bx_status_t bx_class_get_node_size(bx_class_t class_, int* width, int* height)
{
    return bx_domain_get_node_size(_bx_class_domain(class_), width, height);
}
