// evidence.cpp: evidence entered on nodes (findings and likelihoods of
// discrete nodes, values of continuous nodes), the per-tree bookkeeping of
// what still has to be propagated, the queries on entered and propagated
// evidence, and the marking of changed node tables.
//
// Invariant: in a compiled domain every junction tree's evidence-to-propagate
// count equals the number of its nodes whose entered evidence differs from
// their propagated evidence. The mutators below keep it; a reset recounts it.
#include "inference/propagation/propagation.h"

#include <algorithm>
#include <cmath>

namespace {

// Doubles differ when they compare unequal; a NaN on either side differs.
bool differ(double a, double b) noexcept
{
    return !(a == b);
}

bool in_class(const _bx_node_structure* node) noexcept
{
    // A node with no home domain counts as in a class, so every public entry point that requires
    // `!in_class` also rejects homeless nodes.
    return node->home == nullptr || node->home->class_collection != nullptr;
}

bool is_discrete(const _bx_node_structure* node) noexcept
{
    // These kind checks accept null, so one `BX_REQUIRE` can reject a null handle and a wrong kind
    // at once.
    return node && node->kind == bx_node_kind_discrete;
}

bool is_continuous(const _bx_node_structure* node) noexcept
{
    return node && node->kind == bx_node_kind_continuous;
}

bool has_kind(const _bx_node_structure* node) noexcept
{
    return node && _bx_has_kind(node);
}

const bx_number_t* propagated_findings(const _bx_node_structure* node) noexcept
{
    const _bx_table_structure* table = node->discrete.evidence_table;
    // Propagated findings live in the node's evidence table. A null table means nothing was
    // propagated, and callers then read every state as 1.
    return table ? table->data : nullptr;
}

bool compiled(const _bx_node_structure* node) noexcept
{
    // A node with no home domain is never treated as compiled, so its evidence changes touch no
    // tree count.
    return node->home && node->home->compiled;
}

// Runs a change of entered evidence while keeping the tree's count.
template <class Change>
void keep_count(_bx_node_structure* node, Change&& change) noexcept
{
    // The node's contribution is taken out before the change and put back after it, judged by the
    // new state. Example: entered equals propagated (adds 0); selecting another state makes them
    // differ, so the count goes up by 1. If they differ both before and after, the count is
    // unchanged. In an uncompiled domain the change runs with no counting.
    _bx_jt_structure* tree = compiled(node) ? node->junction_tree : nullptr;
    if (tree && _bx_node_evidence_to_propagate(node)) --tree->evidence_to_propagate;
    change();
    if (tree && _bx_node_evidence_to_propagate(node)) ++tree->evidence_to_propagate;
}

}  // namespace

bx_error_t _bx_node_ensure_entered_findings(_bx_node_structure* node) noexcept
{
    // Allocation is lazy. An all-ones array is the neutral finding, so allocating it changes
    // neither `evidence_is_entered` nor the propagate count. On failure the pointer stays null and
    // `no_memory` is returned.
    if (node->discrete.entered_findings) return bx_error_none;
    auto findings = _bx_allocate_array<bx_number_t>(node->discrete.number_of_states);
    if (!findings) return bx_error_no_memory;
    std::fill_n(findings, node->discrete.number_of_states, bx_number_t(1));
    node->discrete.entered_findings = findings;
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// Predicates

BX_HOT_TEXT
int _bx_node_evidence_is_entered(const _bx_node_structure* node) noexcept
{
    // A continuous node needs only its entered flag. A discrete node has evidence when any finding
    // is not exactly 1, e.g. {1,1,0}. A null array means no evidence.
    if (node->kind == bx_node_kind_continuous) return node->continuous.entered != 0;
    const bx_number_t* findings = node->discrete.entered_findings;
    if (!findings) return 0;
    for (size_t i = 0; i < node->discrete.number_of_states; ++i)
        if (differ(findings[i], 1.0)) return 1;
    return 0;
}

int _bx_node_likelihood_is_entered(const _bx_node_structure* node) noexcept
{
    if (node->kind != bx_node_kind_discrete) return 0;
    const bx_number_t* findings = node->discrete.entered_findings;
    if (!findings) return 0;
    for (size_t i = 0; i < node->discrete.number_of_states; ++i)
        if (!(findings[i] == 0 || findings[i] == 1)) return 1;  // NaN counts as neither
    return 0;
}

BX_HOT_TEXT
bx_number_t _bx_node_get_entered_finding(const _bx_node_structure* node, size_t state) noexcept
{
    // A missing array reads as 1 for every state. The state index is not range-checked here;
    // public callers check it first.
    return node->discrete.entered_findings ? node->discrete.entered_findings[state] : bx_number_t(1);
}

BX_HOT_TEXT
int _bx_node_evidence_to_propagate(const _bx_node_structure* node) noexcept
{
    if (node->kind == bx_node_kind_continuous) {
        const _bx_continuous_part& c = node->continuous;
        // If the entered and propagated flags differ, there is evidence to propagate. If both are
        // set, the values are compared. If both are clear, the stored values are ignored.
        return c.entered != c.propagated || (c.entered && differ(c.entered_value, c.propagated_value));
    }
    const bx_number_t* propagated = propagated_findings(node);
    for (size_t i = 0; i < node->discrete.number_of_states; ++i)
        if (differ(_bx_node_get_entered_finding(node, i), propagated ? propagated[i] : 1.0)) return 1;
    return 0;
}

int _bx_node_evidence_to_retract(const _bx_node_structure* node) noexcept
{
    if (node->kind == bx_node_kind_continuous) {
        const _bx_continuous_part& c = node->continuous;
        // Continuous retraction is needed when a propagated value was removed or changed. Entering
        // a first value needs none.
        return c.propagated && (!c.entered || differ(c.entered_value, c.propagated_value));
    }
    const bx_number_t* propagated = propagated_findings(node);
    if (!propagated) return 0;
    for (size_t i = 0; i < node->discrete.number_of_states; ++i)
        if (propagated[i] == 0 && _bx_node_get_entered_finding(node, i) > 0) return 1;
    return 0;
}

BX_HOT_TEXT
int _bx_node_evidence_is_propagated(const _bx_node_structure* node) noexcept
{
    if (node->kind == bx_node_kind_continuous) return node->continuous.propagated != 0;
    const bx_number_t* propagated = propagated_findings(node);
    // A nonnegative `propagated_state` means hard evidence was propagated. With several states
    // this is always real evidence. For a single-state node, selecting its only state is neutral
    // unless the stored finding differs from 1.
    if (node->discrete.propagated_state >= 0) {
        if (node->discrete.number_of_states != 1) return 1;
        return propagated && differ(propagated[0], 1.0);
    }
    if (!propagated) return 0;
    for (size_t i = 0; i < node->discrete.number_of_states; ++i)
        if (differ(propagated[i], 1.0)) return 1;
    return 0;
}

BX_HOT_TEXT
int _bx_node_likelihood_is_propagated(const _bx_node_structure* node) noexcept
{
    if (node->kind != bx_node_kind_discrete) return 0;
    const bx_number_t* propagated = propagated_findings(node);
    // Same 0-or-1 test as `_bx_node_likelihood_is_entered`, applied to the propagated table; no
    // table means no likelihood.
    if (!propagated) return 0;
    for (size_t i = 0; i < node->discrete.number_of_states; ++i)
        if (!(propagated[i] == 0 || propagated[i] == 1)) return 1;
    return 0;
}

int _bx_node_hard_evidence_is_propagated(const _bx_node_structure* node) noexcept
{
    if (node->kind == bx_node_kind_continuous) return node->continuous.propagated != 0;
    // Only the stored `propagated_state` is consulted for discrete nodes; findings are not
    // rescanned.
    return node->discrete.propagated_state >= 0;
}

ptrdiff_t _bx_node_get_entered_state(const _bx_node_structure* node) noexcept
{
    const bx_number_t* findings = node->discrete.entered_findings;
    // With no array, a single-state node reports state 0, since its only state is implicitly
    // selected; otherwise no state is selected.
    if (!findings) return node->discrete.number_of_states == 1 ? 0 : -1;
    ptrdiff_t state = -1;
    for (size_t i = 0; i < node->discrete.number_of_states; ++i)
        if (findings[i] > 0) {
            // The result is the one state with a positive finding. Both "none positive" and "two
            // or more positive" give -1. Example: {0,0.5,0} gives 1, {0,1,1} gives -1, all zeros
            // gives -1.
            if (state >= 0) return -1;
            state = static_cast<ptrdiff_t>(i);
        }
    return state;
}

int _bx_node_is_instantiated(const _bx_node_structure* node) noexcept
{
    if (node->kind == bx_node_kind_continuous) return node->continuous.entered != 0;
    // A discrete node is instantiated exactly when a single state has a positive finding, as found
    // by `_bx_node_get_entered_state`.
    return _bx_node_get_entered_state(node) >= 0;
}

int _bx_domain_evidence_to_propagate(const _bx_domain_structure* domain) noexcept
{
    // Relies on the count invariant, so no node is rescanned.
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        if (tree->evidence_to_propagate != 0) return 1;
    return 0;
}

int _bx_domain_evidence_is_propagated(const _bx_domain_structure* domain) noexcept
{
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        if (tree->evidence_propagated) return 1;
    return 0;
}

int _bx_jt_equilibrium_is_sum_normal(const _bx_jt_structure* tree) noexcept
{
    // The evidence mode matters only after evidence has been propagated. A sum-equilibrium tree
    // with nothing propagated therefore passes whatever its mode.
    return tree->equilibrium == bx_equilibrium_sum &&
           (tree->evidence_mode == bx_evidence_mode_normal || !tree->evidence_propagated);
}

int _bx_domain_equilibrium_is_sum_normal(const _bx_domain_structure* domain) noexcept
{
    // Every tree must pass; a domain with no junction trees gives 1.
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        if (!_bx_jt_equilibrium_is_sum_normal(tree)) return 0;
    return 1;
}

// ---------------------------------------------------------------------------
// Mutators

void _bx_node_enter_finding(_bx_node_structure* node, size_t state, bx_number_t value) noexcept
{
    // Precondition: `entered_findings` is allocated and `state` is in range. The public wrapper
    // checks the range and calls `_bx_node_ensure_entered_findings` first.
    keep_count(node, [&] { node->discrete.entered_findings[state] = value; });
}

BX_HOT_TEXT_CLANG
void _bx_node_select_state(_bx_node_structure* node, size_t state) noexcept
{
    keep_count(node, [&] {
        bx_number_t* findings = node->discrete.entered_findings;
        // Zero every state, then set the chosen one to 1, giving hard evidence on that state. The
        // array must already be allocated.
        std::fill_n(findings, node->discrete.number_of_states, bx_number_t(0));
        findings[state] = 1;
    });
}

void _bx_node_enter_value(_bx_node_structure* node, double value) noexcept
{
    keep_count(node, [&] {
        // The flag and the value are set inside one counted change, so the count sees both at
        // once.
        node->continuous.entered = 1;
        node->continuous.entered_value = value;
    });
}

BX_HOT_TEXT_CLANG
void _bx_node_retract_findings(_bx_node_structure* node) noexcept
{
    if (node->kind == bx_node_kind_continuous) {
        // Only the entered flag is cleared; the old value stays stored but is ignored while the
        // flag is 0.
        keep_count(node, [&] { node->continuous.entered = 0; });
        return;
    }
    // No array means nothing was ever entered, so there is nothing to reset. Otherwise the
    // allocation is kept and reset to all ones.
    if (!node->discrete.entered_findings) return;
    keep_count(node, [&] {
        std::fill_n(node->discrete.entered_findings, node->discrete.number_of_states, bx_number_t(1));
    });
}

void _bx_node_touch_table(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* domain = node->home;
    // Marks the node's tree as having changed tables, and always clears sensitivity validity.
    // Log-likelihood validity is cleared only for chance nodes. The node is expected to have a
    // home domain.
    if (node->junction_tree) node->junction_tree->tables_to_propagate = 1;
    domain->sensitivity_valid = 0;
    if (node->category == bx_node_category_chance) domain->log_likelihood_valid = 0;
}

void _bx_table_touch(_bx_table_structure* table) noexcept
{
    // Only a table that is its owner node's own table triggers the marking. Tables with no owner,
    // or other tables of a node, are ignored.
    if (table->owner && table->owner->table == table) _bx_node_touch_table(table->owner);
}

// ---------------------------------------------------------------------------
// Public functions on entered evidence

BX_HOT_TEXT
BX_API bx_status_t bx_node_enter_finding(bx_node_t node, size_t state, bx_number_t value)
{
    BX_REQUIRE(is_discrete(node) && !in_class(node), bx_mark_status);
    BX_REQUIRE(state < node->discrete.number_of_states, bx_mark_status);
    // Zero is allowed and makes that state impossible; any positive value is kept as given, so
    // values other than 0 and 1 form a likelihood.
    BX_REQUIRE(value >= 0, bx_mark_status);  // false for NaN too
    return bx::detail::call_status([&] {
        // The allocation runs inside `call_status`, so a `no_memory` result is reported through
        // the usual status path and no finding is written.
        if (bx_error_t result = _bx_node_ensure_entered_findings(node)) return result;
        _bx_node_enter_finding(node, state, value);
        return bx_error_none;
    });
}

BX_HOT_TEXT
BX_API bx_status_t bx_node_select_state(bx_node_t node, size_t state)
{
    BX_REQUIRE(is_discrete(node) && !in_class(node), bx_mark_status);
    BX_REQUIRE(state < node->discrete.number_of_states, bx_mark_status);
    return bx::detail::call_status([&] {
        // The array is allocated before selecting, because `_bx_node_select_state` writes every
        // entry.
        if (bx_error_t result = _bx_node_ensure_entered_findings(node)) return result;
        _bx_node_select_state(node, state);
        return bx_error_none;
    });
}

BX_API bx_status_t bx_node_enter_value(bx_node_t node, double value)
{
    BX_REQUIRE(is_continuous(node) && !in_class(node), bx_mark_status);
    BX_REQUIRE(std::isfinite(value), bx_mark_status);  // no density holds an infinity or NaN
    // Continuous evidence needs no allocation, so the mutator runs directly and always succeeds.
    _bx_node_enter_value(node, value);
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
BX_API bx_status_t bx_node_retract_findings(bx_node_t node)
{
    BX_REQUIRE(has_kind(node) && !in_class(node), bx_mark_status);
    // Retraction runs only when evidence is entered; on a neutral node the call does nothing and
    // still reports success.
    if (_bx_node_evidence_is_entered(node)) _bx_node_retract_findings(node);
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
BX_API bx_status_t bx_domain_retract_findings(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    // Compilation and class membership are not checked here. Every node with a kind is reset, and
    // `keep_count` keeps each tree's count right along the way.
    for (_bx_node_structure* node = domain->first_node; node; node = node->next)
        if (_bx_has_kind(node)) _bx_node_retract_findings(node);
    return _bx_set_error(bx_error_none);
}

BX_API int bx_node_evidence_is_entered(bx_node_t node)
{
    BX_REQUIRE(has_kind(node) && !in_class(node), bx_mark_flag);
    // The error code is cleared explicitly, so a caller can tell a real 0 answer from a failed
    // check.
    _bx_error_code = bx_error_none;
    return _bx_node_evidence_is_entered(node);
}

BX_API int bx_node_likelihood_is_entered(bx_node_t node)
{
    BX_REQUIRE(has_kind(node) && !in_class(node), bx_mark_flag);
    _bx_error_code = bx_error_none;
    return _bx_node_likelihood_is_entered(node);
}

BX_API int bx_node_is_instantiated(bx_node_t node)
{
    BX_REQUIRE(has_kind(node) && !in_class(node), bx_mark_flag);
    _bx_error_code = bx_error_none;
    return _bx_node_is_instantiated(node);
}

BX_API bx_index_t bx_node_get_selected_state(bx_node_t node)
{
    BX_REQUIRE(is_discrete(node) && !in_class(node), bx_mark_index);
    _bx_error_code = bx_error_none;
    // Returns -1 when no single state is selected; see `_bx_node_get_entered_state`.
    return _bx_node_get_entered_state(node);
}

BX_HOT_TEXT
BX_API bx_number_t bx_node_get_entered_finding(bx_node_t node, size_t state)
{
    BX_REQUIRE(is_discrete(node) && !in_class(node), bx_mark_number);
    BX_REQUIRE(state < node->discrete.number_of_states, bx_mark_number);
    _bx_error_code = bx_error_none;
    return _bx_node_get_entered_finding(node, state);
}

BX_API double bx_node_get_entered_value(bx_node_t node)
{
    // Asking for a value that was never entered is a usage error, not a default value.
    BX_REQUIRE(is_continuous(node) && node->continuous.entered, bx_mark_number);
    _bx_error_code = bx_error_none;
    return node->continuous.entered_value;
}

// ---------------------------------------------------------------------------
// Public functions on propagated evidence

namespace {

// The checks shared by the node queries that need an equilibrium: usage,
// not_compiled, no_equilibrium in this order; 0 when they pass.
bx_error_t check_node_equilibrium(const _bx_node_structure* node) noexcept
{
    // Checks run in this order, so a node that is both uncompiled and without an equilibrium
    // reports `not_compiled`.
    if (!has_kind(node)) return bx_error_usage;
    if (!compiled(node)) return bx_error_not_compiled;
    if (!node->junction_tree || node->junction_tree->equilibrium == bx_equilibrium_none)
        return bx_error_no_equilibrium;
    return bx_error_none;
}

template <class Flag>
int any_tree(const _bx_domain_structure* domain, Flag&& flag) noexcept
{
    // Stops at the first tree for which the flag holds; an empty tree list gives 0.
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        if (flag(tree)) return 1;
    return 0;
}

}  // namespace

BX_API int bx_node_evidence_to_propagate(bx_node_t node)
{
    if (bx_error_t code = check_node_equilibrium(node)) return _bx_fail(code, bx_mark_flag);
    _bx_error_code = bx_error_none;
    return _bx_node_evidence_to_propagate(node);
}

BX_API int bx_node_evidence_is_propagated(bx_node_t node)
{
    if (bx_error_t code = check_node_equilibrium(node)) return _bx_fail(code, bx_mark_flag);
    _bx_error_code = bx_error_none;
    return _bx_node_evidence_is_propagated(node);
}

BX_API int bx_node_likelihood_is_propagated(bx_node_t node)
{
    BX_REQUIRE(has_kind(node), bx_mark_flag);
    if (!compiled(node)) return _bx_fail(bx_error_not_compiled, bx_mark_flag);
    _bx_error_code = bx_error_none;
    return _bx_node_likelihood_is_propagated(node);
}

BX_API int bx_node_is_consistent(bx_node_t node)
{
    if (bx_error_t code = check_node_equilibrium(node)) return _bx_fail(code, bx_mark_flag);
    _bx_error_code = bx_error_none;
    // Returns 1 when the node's tree has no evidence left to propagate, or when the node itself is
    // instantiated. Otherwise it returns 0.
    return node->junction_tree->evidence_to_propagate == 0 || _bx_node_is_instantiated(node);
}

BX_API bx_number_t bx_node_get_propagated_finding(bx_node_t node, size_t state)
{
    BX_REQUIRE(is_discrete(node), bx_mark_number);
    BX_REQUIRE(state < node->discrete.number_of_states, bx_mark_number);
    // A compiled node with no evidence table is also reported as `not_compiled`.
    if (!compiled(node) || !propagated_findings(node))
        return _bx_fail(bx_error_not_compiled, bx_mark_number);
    _bx_error_code = bx_error_none;
    return propagated_findings(node)[state];
}

BX_API double bx_node_get_propagated_value(bx_node_t node)
{
    // A value that was never propagated is a usage error, reported before the compilation check.
    BX_REQUIRE(is_continuous(node) && node->continuous.propagated, bx_mark_number);
    if (!compiled(node)) return _bx_fail(bx_error_not_compiled, bx_mark_number);
    _bx_error_code = bx_error_none;
    return node->continuous.propagated_value;
}

BX_API bx_index_t bx_node_get_propagated_state(bx_node_t node)
{
    BX_REQUIRE(is_discrete(node), bx_mark_index);
    if (!compiled(node)) return _bx_fail(bx_error_not_compiled, bx_mark_index);
    _bx_error_code = bx_error_none;
    // A negative result means no hard evidence was propagated; this matches the `>= 0` tests
    // above.
    return node->discrete.propagated_state;
}

BX_API int bx_domain_evidence_to_propagate(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_flag);
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_flag);
    _bx_error_code = bx_error_none;
    // Reads the per-tree counts, so the answer holds only while the count invariant is kept.
    return _bx_domain_evidence_to_propagate(domain);
}

BX_API int bx_domain_evidence_is_propagated(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_flag);
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_flag);
    _bx_error_code = bx_error_none;
    return _bx_domain_evidence_is_propagated(domain);
}

BX_API int bx_domain_likelihood_is_propagated(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_flag);
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_flag);
    _bx_error_code = bx_error_none;
    // True as soon as any one tree has propagated a likelihood.
    return any_tree(domain, [](const _bx_jt_structure* t) { return t->likelihood_propagated != 0; });
}

BX_API int bx_domain_cg_evidence_is_propagated(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_flag);
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_flag);
    _bx_error_code = bx_error_none;
    // Like the likelihood query, true as soon as one tree reports propagated continuous evidence.
    return any_tree(domain, [](const _bx_jt_structure* t) { return t->cg_evidence_propagated != 0; });
}

BX_API int bx_jt_evidence_to_propagate(bx_junction_tree_t tree)
{
    BX_REQUIRE(tree, bx_mark_flag);
    _bx_error_code = bx_error_none;
    // Reduces the stored count to 0 or 1 and never rescans nodes.
    return tree->evidence_to_propagate != 0;
}

BX_API int bx_jt_evidence_is_propagated(bx_junction_tree_t tree)
{
    BX_REQUIRE(tree, bx_mark_flag);
    _bx_error_code = bx_error_none;
    return tree->evidence_propagated;
}

BX_API int bx_jt_likelihood_is_propagated(bx_junction_tree_t tree)
{
    BX_REQUIRE(tree, bx_mark_flag);
    _bx_error_code = bx_error_none;
    return tree->likelihood_propagated;
}

BX_API int bx_jt_cg_evidence_is_propagated(bx_junction_tree_t tree)
{
    BX_REQUIRE(tree, bx_mark_flag);
    _bx_error_code = bx_error_none;
    return tree->cg_evidence_propagated;
}

// ---------------------------------------------------------------------------
// Equilibrium and evidence-mode tests

BX_API int bx_domain_equilibrium_is(bx_domain_t domain, bx_equilibrium_t equilibrium)
{
    BX_REQUIRE(domain, bx_mark_flag);
    BX_REQUIRE(equilibrium == bx_equilibrium_sum || equilibrium == bx_equilibrium_max, bx_mark_flag);
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_flag);
    _bx_error_code = bx_error_none;
    // True only when every tree has the requested equilibrium; a domain with no trees gives 1.
    return !any_tree(domain, [&](const _bx_jt_structure* t) { return t->equilibrium != equilibrium; });
}

BX_API int bx_jt_equilibrium_is(bx_junction_tree_t tree, bx_equilibrium_t equilibrium)
{
    BX_REQUIRE(tree, bx_mark_flag);
    BX_REQUIRE(equilibrium == bx_equilibrium_sum || equilibrium == bx_equilibrium_max, bx_mark_flag);
    _bx_error_code = bx_error_none;
    return tree->equilibrium == equilibrium;
}

BX_API int bx_domain_evidence_mode_is(bx_domain_t domain, bx_evidence_mode_t mode)
{
    BX_REQUIRE(domain, bx_mark_flag);
    BX_REQUIRE(mode == bx_evidence_mode_normal || mode == bx_evidence_mode_fast_retraction, bx_mark_flag);
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_flag);
    // One tree without an equilibrium fails the whole query, even if the other trees could answer.
    if (any_tree(domain, [](const _bx_jt_structure* t) { return t->equilibrium == bx_equilibrium_none; }))
        return _bx_fail(bx_error_no_equilibrium, bx_mark_flag);
    _bx_error_code = bx_error_none;
    // Trees with no propagated evidence match either mode, so only trees that have propagated
    // evidence can make the answer 0.
    return !any_tree(domain, [&](const _bx_jt_structure* t) {
        return t->evidence_propagated && t->evidence_mode != mode;
    });
}

BX_API int bx_jt_evidence_mode_is(bx_junction_tree_t tree, bx_evidence_mode_t mode)
{
    BX_REQUIRE(tree, bx_mark_flag);
    BX_REQUIRE(mode == bx_evidence_mode_normal || mode == bx_evidence_mode_fast_retraction, bx_mark_flag);
    if (tree->equilibrium == bx_equilibrium_none) return _bx_fail(bx_error_no_equilibrium, bx_mark_flag);
    _bx_error_code = bx_error_none;
    // Same rule as the domain version: a tree that has propagated no evidence matches any mode.
    return tree->evidence_mode == mode || !tree->evidence_propagated;
}

// ---------------------------------------------------------------------------
// Touching tables

BX_HOT_TEXT
BX_API bx_status_t bx_node_touch_table(bx_node_t node)
{
    // Only nullness is checked, so nodes in a class and nodes in uncompiled domains are also
    // marked.
    BX_REQUIRE(node, bx_mark_status);
    _bx_node_touch_table(node);
    return _bx_set_error(bx_error_none);
}
