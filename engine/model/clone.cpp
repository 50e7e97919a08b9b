// clone.cpp: copies of whole domains. A domain is copied by the unfolding
// of classes (a plain domain has no instances, so each node is copied once
// and keeps its name), which copies what the network holds; the copy then
// takes the case data of the source and drops its source paths.
#include "model/model.h"

namespace {

// The cases of the source: their number, the capacity of the case arrays,
// the per-case counts and each node's case arrays. A node of the copy gets
// the arrays of the node it was copied from; nodes unfolded from instances
// (a source path that starts with an instance node) have none.
bx_error_t copy_case_data(const _bx_domain_structure* source, _bx_domain_structure* copy) noexcept
{
    const size_t capacity = source->case_capacity;
    copy->case_count = source->case_count;
    copy->case_capacity = capacity;
    if (_bx_copy_array(&copy->case_counts, source->case_counts, capacity)) return bx_error_no_memory;
    for (_bx_node_structure* node = copy->first_node; node; node = node->next) {
        const _bx_node_structure* from = node->source_path ? node->source_path[0] : nullptr;
        if (!from) continue;
        if (bx_error_t result = _bx_clone_case_data(from, node)) return result;
    }
    // Learning data that later subsystems keep per domain and copy with it
    // are added here.
    return bx_error_none;
}

}  // namespace

BX_API bx_domain_t bx_domain_clone(bx_domain_t domain)
{
    BX_REQUIRE(domain, nullptr);
    return bx::detail::call<bx_domain_t>(nullptr, [&]() -> bx_domain_t {
        _bx_domain_structure* copy = _bx_unfold_class(domain, /*registered=*/0);
        if (!copy) return nullptr;
        if (bx_error_t result = copy_case_data(domain, copy)) {
            (void)bx_domain_delete(copy);
            _bx_error_code = result;
            return nullptr;
        }
        // The copy stands on its own: it names no node of the source.
        for (_bx_node_structure* node = copy->first_node; node; node = node->next) {
            _bx_free(node->source_path);
            node->source_path = nullptr;
        }
        _bx_error_code = bx_error_none;
        return copy;
    });
}
