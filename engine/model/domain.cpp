// domain.cpp: the domain record's lifecycle: creation with its defaults, the
// file-name accessors, uncompilation (drops everything compilation built and
// keeps the model) and deletion (frees everything the domain owns).
#include "model/model.h"

#include "inference/inference.h"   // the random generator, seeded at creation
#include "tables/tables.h"

#include <algorithm>
#include <cstring>

namespace {

// The bindings' part of the domain: the Java build releases the cached peer
// classes and the domain's own peer, and closes the log file.
void release_domain_peers(_bx_domain_structure* domain) noexcept
{
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    for (void* reference : domain->java.peer_classes)
        if (reference) _bx_java_release_reference(domain->java.jni_env, reference);
    if (domain->java.backpointer)
        _bx_java_release_peer(domain->java.jni_env, domain->java.backpointer,
                              domain->java.peer_field_ids[bx_java_field_domain_model_peer]);
    if (domain->log_file) std::fclose(domain->log_file);
#endif
    (void)domain;
}

}  // namespace

void _bx_uncompile_domain_safely(_bx_domain_structure* domain) noexcept
{
    _bx_domain_free_forest(domain);
    _bx_domain_free_results(domain);
    _bx_domain_reset_learning(domain);
}

BX_HOT_TEXT
void _bx_domain_uncompile(_bx_domain_structure* domain) noexcept
{
    _bx_domain_drop_sample(domain);
    _bx_domain_drop_function_values(domain);
    if (domain->junction_trees) {
        _bx_uncompile_domain_safely(domain);
    } else {
        // The order of a domain without nodes is cached without a forest;
        // it goes with the next structural change or with the domain.
        _bx_domain_drop_elimination_order(domain);
    }
}

namespace {

// The random generator's state after seeding with the default seed.
BX_HOT_TEXT
_bx_random_state seeded_random_state() noexcept
{
    _bx_domain_structure seeding{};
    _bx_random_seed(&seeding, 310952);
    return seeding.random;
}

// Seeding runs the generator some thousand steps; every new domain starts
// from the same state, so it is computed once, not once per domain (an
// unfolding makes a domain per instance).
BX_HOT_TEXT_CLANG
const _bx_random_state& default_random_state() noexcept
{
    static const _bx_random_state state = seeded_random_state();
    return state;
}

}  // namespace

BX_HOT_TEXT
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
        domain->random = default_random_state();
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

namespace {

// Takes the home's instance nodes out of the instance lists of their
// classes, each where it stands (its place), so that freeing a class with
// many instances costs what they do.
BX_HOT_TEXT
void leave_instance_lists(_bx_domain_structure* home) noexcept
{
    if (home->instance_count == 0) return;
    for (_bx_node_structure* node = home->first_node; node; node = node->next)
        if (node->category == bx_node_category_instance && node->instance_part.class_) {
            _bx_instance_list_remove(node->instance_part.class_, node);
            node->instance_part.class_ = nullptr;
        }
}

}  // namespace

BX_HOT_TEXT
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
        leave_instance_lists(domain);
        _bx_free_home_nodes(domain);
        _bx_domain_free_hash_table(domain);
        while (domain->chain_blocks) _bx_free_chain_block(domain->chain_blocks);
        while (domain->tables) _bx_free_table(domain->tables);
        _bx_free_spare_table_block(domain);
        _bx_free(domain->scratch);
        for (bx_number_t* buffer : domain->factor_buffers) _bx_free(buffer);
        _bx_domain_free_dseparation_arrays(domain);
        _bx_free(domain->walk_stack);
        _bx_domain_free_learning(domain);
        _bx_free_attribute_list(domain->attributes);
        _bx_free(domain->class_name);
        _bx_free(domain->inputs);
        _bx_free(domain->outputs);
        _bx_instance_list_free(domain);
        release_domain_peers(domain);
        BX_JAVA_FORGET(domain);
        bx::detail::forget_home(domain);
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

BX_HOT_TEXT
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
