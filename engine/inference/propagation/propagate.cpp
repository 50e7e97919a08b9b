// propagate.cpp: propagation of evidence in a junction tree: the driver that
// decides between an incremental update and a reset, enters new findings
// (as ratios of new to old findings, with hard findings entered once by
// zeroing a slice of one clique), runs collect, normalization and
// distribute over the marked cliques, and updates the beliefs that the new
// evidence can change; after a failure the tree is reset and the first
// cause reported. Also the public propagation functions.
#include "inference/propagation/propagation.h"

#include "inference/forest/clique_walk.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace {

using clique_t = _bx_clique_structure;
using link_t = _bx_neighbor_structure;
using node_t = _bx_node_structure;

// The logarithm of the largest number of the number type: a normalization
// constant at or above it is an overflow.
double log_number_max() noexcept
{
    return std::log(double(std::numeric_limits<bx_number_t>::max()));
}

// The logarithm at or above which a constant of all the evidence is an
// overflow: that of the largest number when bounded, else infinity (only
// an infinite or NaN logarithm is).
double log_constant_limit(int bounded) noexcept
{
    return bounded ? log_number_max() : HUGE_VAL;
}

bool valid_equilibrium(int equilibrium) noexcept
{
    return equilibrium == bx_equilibrium_sum || equilibrium == bx_equilibrium_max;
}

bool valid_mode(int mode) noexcept
{
    return mode == bx_evidence_mode_normal || mode == bx_evidence_mode_fast_retraction;
}

bool tree_has_continuous(const _bx_jt_structure* tree) noexcept
{
    for (node_t* const* node = tree->nodes; *node; ++node)
        if (_bx_is_continuous(*node)) return true;
    return false;
}

// The only state with a non-zero entry, or -1.
ptrdiff_t only_possible_state(const bx_number_t* entries, size_t n) noexcept
{
    ptrdiff_t state = -1;
    for (size_t i = 0; i < n; ++i) {
        if (entries[i] == 0) continue;
        if (state >= 0) return -1;
        state = ptrdiff_t(i);
    }
    return state;
}

bool has_infinite_finding(const node_t* node) noexcept
{
    if (!_bx_is_discrete(node) || !node->discrete.entered_findings) return false;
    for (size_t i = 0; i < node->discrete.number_of_states; ++i)
        if (std::isinf(node->discrete.entered_findings[i])) return true;
    return false;
}

// Copies the entered findings into the node evidence table and sets the
// propagated state from them.
void take_entered_findings(node_t* node) noexcept
{
    const size_t n = node->discrete.number_of_states;
    bx_number_t* propagated = node->discrete.evidence_table->data;
    if (node->discrete.entered_findings)
        std::memcpy(propagated, node->discrete.entered_findings, n * sizeof(bx_number_t));
    else
        for (size_t i = 0; i < n; ++i) propagated[i] = 1;
    node->discrete.propagated_state = only_possible_state(propagated, n);
}

// The most entries of the keep pattern built for a table's innermost nodes:
// blocks of at least a few hundred entries, so that the zeroing of a table
// whose fastest node is fixed runs in long vectorized passes instead of a
// call per run of a few entries. The pattern takes the domain's scratch
// buffer, as far as it holds between the fewest and the most (2 KB and
// 32 KB of doubles): the buffer of a network with large separators holds
// the most, and that of a small network, with small tables to zero, is not
// grown into fresh memory for a pattern longer than they need.
constexpr size_t fewest_pattern_entries = 256;
constexpr size_t most_pattern_entries = 4096;
thread_local size_t t_zeroing_pattern_entries = 0;

// Test counter: the junction trees that domain propagations drove on this
// thread.
thread_local unsigned long t_tree_propagations = 0;

// The entries of the pattern for a domain whose scratch buffer holds
// `scratch_bytes`.
size_t pattern_entries(size_t scratch_bytes) noexcept
{
    if (t_zeroing_pattern_entries) return t_zeroing_pattern_entries;
    return std::clamp(scratch_bytes / sizeof(bx_number_t), fewest_pattern_entries, most_pattern_entries);
}

// The zeroing of one clique table, cut into blocks: the configurations of
// the table's innermost nodes (from level `inner` on) form a block of
// `block` entries, and the outer levels number the blocks. A block whose
// outer states differ from a fixed node's state is zeroed whole; any other
// keeps the entries where the pattern (over the block, one entry per
// configuration of the inner nodes) is 1, or the whole block when no inner
// node is fixed.
struct zeroing_job {
    // The outer levels of two states or more, outermost first (fewer than
    // 64, as their states multiply to at most a table's size), with the
    // fixed state of each (-1: none).
    size_t outer_count;
    size_t states[64];
    ptrdiff_t fixed[64];
    bx_number_t* data;
    size_t block;                // entries per block
    const bx_number_t* pattern;  // NULL when no inner node is fixed
};

// Zeroes the blocks that start within the entries [from, from + length).
BX_HOT_TEXT
void zero_blocks(void* context, size_t from, size_t length) noexcept
{
    const zeroing_job& job = *static_cast<const zeroing_job*>(context);
    const size_t first = (from + job.block - 1) / job.block;
    const size_t count = (from + length + job.block - 1) / job.block - first;
    size_t digit[64];
    for (size_t rest = first, l = job.outer_count; l-- > 0;) {
        digit[l] = rest % job.states[l];
        rest /= job.states[l];
    }
    // Neighbouring blocks to zero are zeroed in one run.
    size_t zero_from = first, zero_count = 0;
    auto flush = [&] {
        if (zero_count) std::memset(job.data + zero_from * job.block, 0, zero_count * job.block * sizeof(bx_number_t));
        zero_count = 0;
    };
    for (size_t b = first; b < first + count; ++b) {
        bool kept = true;
        for (size_t l = 0; l < job.outer_count && kept; ++l)
            kept = job.fixed[l] < 0 || ptrdiff_t(digit[l]) == job.fixed[l];
        if (!kept) {
            if (zero_count++ == 0) zero_from = b;
        } else {
            flush();
            if (const bx_number_t* pattern = job.pattern) {
                bx_number_t* entries = job.data + b * job.block;
                for (size_t j = 0; j < job.block; ++j) entries[j] = pattern[j] != 0 ? entries[j] : bx_number_t(0);
            }
        }
        for (size_t l = job.outer_count; l-- > 0;) {
            if (++digit[l] < job.states[l]) break;
            digit[l] = 0;
        }
    }
    flush();
}

// Zeroes every entry of the table outside the slice where the nodes with a
// propagated state are at that state. The table's last nodes whose
// configurations fit in the pattern (and at least those after the last fixed
// node) form the blocks; `pattern` has room for `most` entries. The blocks
// are shared over the domain's worker team.
BX_HOT_TEXT
void clear_data(_bx_table_structure* table, bx_number_t* pattern, size_t most) noexcept
{
    const size_t d = table->discrete_count;
    node_t* const* nodes = table->nodes;
    size_t last_fixed = d;
    for (size_t i = d; i-- > 0;)
        if (nodes[i]->discrete.propagated_state >= 0) {
            last_fixed = i;
            break;
        }
    if (last_fixed == d) return;
    // inner: the outermost level whose block (its configurations and those
    // of the levels after it) fits the pattern, and at most one past the
    // last fixed node.
    size_t inner = d, block = 1;
    while (inner > 0 && (inner > last_fixed + 1 || block * nodes[inner - 1]->discrete.number_of_states <= most)) {
        --inner;
        block *= nodes[inner]->discrete.number_of_states;
    }
    zeroing_job job;
    job.outer_count = 0;
    for (size_t l = 0; l < inner; ++l) {
        const size_t states = nodes[l]->discrete.number_of_states;
        if (states < 2) continue;
        job.states[job.outer_count] = states;
        job.fixed[job.outer_count++] = nodes[l]->discrete.propagated_state;
    }
    job.data = table->data;
    job.block = block;
    job.pattern = nullptr;
    if (inner <= last_fixed) {
        std::fill_n(pattern, block, bx_number_t(1));
        for (size_t l = inner, stride = block; l < d; ++l) {
            const size_t states = nodes[l]->discrete.number_of_states;
            stride /= states;
            const ptrdiff_t fixed = nodes[l]->discrete.propagated_state;
            if (fixed < 0) continue;
            for (size_t j = 0; j < block; ++j)
                if (ptrdiff_t(j / stride % states) != fixed) pattern[j] = 0;
        }
        job.pattern = pattern;
    }
    _bx_run_over_range(table->domain, table->size, sizeof(bx_number_t), zero_blocks, &job);
}

}  // namespace

void bx::detail::zeroing_pattern_from(size_t entries) noexcept { t_zeroing_pattern_entries = entries; }

unsigned long bx::detail::tree_propagations() noexcept { return t_tree_propagations; }

BX_HOT_TEXT
void _bx_jt_unmark_nodes(_bx_jt_structure* tree) noexcept
{
    size_t count = 0;
    for (node_t** node = tree->nodes; *node; ++node, ++count) (*node)->mark = 0;
    bx::detail::count_walk_steps(count);
}

namespace {

// Enters the marked nodes of a marked clique's table by zeroing (after its
// marked neighbours below it), so that each newly instantiated node is
// entered once, in the first marked clique in post-order that holds it.
BX_HOT_TEXT
bx_error_t enter_clique_evidence(clique_t* k, bx_number_t* pattern, size_t pattern_room) noexcept
{
    _bx_table_structure* table = k->probability_table;
    const size_t d = table->discrete_count;
    bool any = false;
    for (size_t i = 0; i < d; ++i) any = any || table->nodes[i]->mark;
    if (!any) return bx_error_none;
    _bx_jt_structure* tree = k->junction_tree;
    if (tree->equilibrium != bx_equilibrium_none)
        for (size_t i = 0; i < d; ++i)
            if (table->nodes[i]->mark) {
                table->nodes[i]->conflict_clique = k;
                k->conflict *= _bx_probability_of_evidence(table->nodes[i]);
            }
    clear_data(table, pattern, pattern_room);
    for (size_t i = 0; i < d; ++i) table->nodes[i]->mark = 0;
    return bx_error_none;
}

// The instantiation walk: every marked clique reachable from the root
// through marked cliques, each after the marked cliques beyond it
// (post-order).
bx_error_t enter_evidence(clique_t* root, bx_number_t* pattern, size_t pattern_room) noexcept
{
    if (!root->mark) return bx_error_none;
    return bx::detail::walk_cliques(
        root, nullptr, [](clique_t*, link_t* link) { return link->neighbor->mark != 0; },
        bx::detail::no_clique_visit{},
        [=](clique_t* k, link_t*) { return enter_clique_evidence(k, pattern, pattern_room); });
}

// Incorporates the node evidence table of a node: a selection that the
// ratio leaves at exactly 1.0 is left to the instantiation walk (mark 1);
// anything else is multiplied into the evidence clique.
bx_error_t incorporate(node_t* node, ptrdiff_t state) noexcept
{
    _bx_jt_structure* tree = node->junction_tree;
    if (!node->home->compressed && state >= 0 && node->discrete.evidence_table->data[state] == 1) {
        node->mark = 1;
        return bx_error_none;
    }
    if (bx_error_t result = _bx_combine(node->discrete.evidence_control, /*simplify=*/0))
        return _bx_set_error(result);
    clique_t* clique = node->discrete.evidence_clique;
    if (tree->equilibrium != bx_equilibrium_none) {
        node->conflict_clique = clique;
        clique->conflict *= _bx_probability_of_evidence(node);
    }
    clique->mark = 1;
    return bx_error_none;
}

// Writes the tree's marked nodes, in the tree's order, into the list and
// ends it with NULL.
void list_marked_nodes(const _bx_jt_structure* tree, node_t** list) noexcept
{
    size_t length = 0;
    for (node_t* const* node = tree->nodes; *node; ++node)
        if ((*node)->mark) list[length++] = *node;
    list[length] = nullptr;
}

// ---------------------------------------------------------------------------
// The steps of one propagation, in the order the driver runs them

// Clears what a propagation accumulates: the conflict values of the cliques
// and of the tree, the nodes' conflict cliques and the running
// normalization constants.
void start_propagation(_bx_jt_structure* tree) noexcept
{
    for (clique_t** clique = tree->cliques; *clique; ++clique) (*clique)->conflict = 1.0;
    for (node_t** node = tree->nodes; *node; ++node) (*node)->conflict_clique = nullptr;
    tree->conflict = 1.0;
    tree->running_normalization_constant = 1.0;
    tree->log_running_normalization_constant = 0.0;
    tree->log_smallest_scale = HUGE_VAL;
}

// The tree's nodes whose entered evidence differs from their propagated
// evidence, NULL-terminated in the tree's node scratch array.
node_t** nodes_with_new_evidence(_bx_jt_structure* tree) noexcept
{
    node_t** evidence = tree->node_scratch;
    size_t evidence_count = 0;
    if (tree->evidence_to_propagate)
        for (node_t** node = tree->nodes; *node; ++node)
            if (_bx_node_evidence_to_propagate(*node)) evidence[evidence_count++] = *node;
    evidence[evidence_count] = nullptr;
    return evidence;
}

// An infinite finding makes the probability of the evidence infinite, or
// NaN where it meets a state of probability 0: an overflow, whether or not
// the sums and maxima on the way happen to meet it.
bx_error_t refuse_infinite_findings(node_t* const* evidence) noexcept
{
    for (node_t* const* node = evidence; *node; ++node)
        if (has_infinite_finding(*node)) return _bx_set_error(bx_error_overflow);
    return bx_error_none;
}

// The evidence the tree held before this propagation: *hard and *soft
// receive the two NULL-terminated halves of the domain's d-connection
// scratch array.
bx_error_t find_propagated_evidence(_bx_jt_structure* tree, node_t*** hard, node_t*** soft) noexcept
{
    _bx_domain_structure* domain = tree->domain;
    if (bx_error_t result =
            _bx_find_propagated_evidence_nodes(tree, &domain->dconnect_scratch, &domain->dconnect_capacity))
        return result;
    *hard = domain->dconnect_scratch;
    node_t** end_of_hard = *hard;
    while (*end_of_hard) ++end_of_hard;
    *soft = end_of_hard + 1;
    return bx_error_none;
}

// Marks the cliques that take part in a normal-mode propagation and says how
// the new evidence enters. In the same equilibrium only the cliques that new
// evidence reaches take part (after fast retraction, also the evidence
// cliques of the propagated evidence, which the clique tables do not hold);
// in another equilibrium every clique does. True when the clique tables hold
// the propagated evidence (the tree was propagated in normal mode), so that
// the ratio of new to old findings enters; false when all entered evidence
// enters.
bool mark_cliques_for_new_evidence(_bx_jt_structure* tree, bool same_equilibrium, node_t* const* hard,
                                   node_t* const* soft) noexcept
{
    if (!same_equilibrium) {
        for (clique_t** clique = tree->cliques; *clique; ++clique) (*clique)->mark = 1;
        return tree->evidence_mode == bx_evidence_mode_normal;
    }
    for (clique_t** clique = tree->cliques; *clique; ++clique) (*clique)->mark = 0;
    if (tree->evidence_mode != bx_evidence_mode_fast_retraction) return true;
    for (node_t* const* node = hard; *node; ++node)
        if ((*node)->discrete.evidence_clique) (*node)->discrete.evidence_clique->mark = 1;
    for (node_t* const* node = soft; *node; ++node)
        if ((*node)->discrete.evidence_clique) (*node)->discrete.evidence_clique->mark = 1;
    return false;
}

// Multiplies into the tree, for each discrete node with new evidence, the
// ratio of its new to its old findings (an old 0 stays 0), and takes the new
// findings as propagated; then the values of continuous nodes enter.
bx_error_t enter_finding_ratios(_bx_jt_structure* tree, node_t* const* evidence) noexcept
{
    for (node_t* const* node = evidence; *node; ++node) {
        node_t* x = *node;
        if (!_bx_is_discrete(x)) continue;
        const size_t n = x->discrete.number_of_states;
        bx_number_t* table = x->discrete.evidence_table->data;
        for (size_t i = 0; i < n; ++i)
            if (table[i] != 0) table[i] = bx_number_t(_bx_node_get_entered_finding(x, i) / table[i]);
        const ptrdiff_t state = only_possible_state(table, n);
        x->discrete.propagated_state = state;
        if (bx_error_t result = incorporate(x, state)) return result;
        take_entered_findings(x);
    }
    if (tree_has_continuous(tree)) return cg_enter_evidence(tree->root, nullptr);
    return bx_error_none;
}

// Takes the new findings as propagated and multiplies all entered discrete
// evidence into the tree, whose clique tables hold none of it.
bx_error_t enter_all_findings(_bx_jt_structure* tree, node_t* const* evidence) noexcept
{
    for (node_t* const* node = evidence; *node; ++node)
        if (_bx_is_discrete(*node)) take_entered_findings(*node);
    for (node_t** node = tree->nodes; *node; ++node)
        if (_bx_is_discrete(*node) && _bx_node_evidence_is_entered(*node))
            if (bx_error_t result = incorporate(*node, (*node)->discrete.propagated_state)) return result;
    return bx_error_none;
}

// Enters the selections that incorporate left marked by zeroing: the cliques
// that must take part are marked around the selected nodes, and the zeroing
// walk runs from the given root, or else from the root chosen among them.
// The node marks are cleared, except after a failure of the walk (the
// driver's reset clears them then).
bx_error_t instantiate_by_zeroing(_bx_jt_structure* tree, clique_t* root) noexcept
{
    _bx_domain_structure* domain = tree->domain;
    size_t marked = 0;
    for (node_t** node = tree->nodes; *node; ++node) marked += (*node)->mark != 0;
    auto* list = _bx_allocate_array<node_t*>(marked + 1);
    if (!list) {
        _bx_jt_unmark_nodes(tree);
        return bx_error_no_memory;
    }
    list_marked_nodes(tree, list);
    if (root) root->mark = 1;
    clique_t* chosen = _bx_identify_subtree(tree, list);
    _bx_free(list);
    clique_t* start = root ? root : chosen;
    size_t widest = 0;
    for (clique_t** clique = tree->cliques; *clique; ++clique)
        if ((*clique)->mark && (*clique)->probability_table->discrete_count > 0)
            widest = std::max(widest, (*clique)->probability_table->size);
    if (widest > 0 && start) {
        // The pattern lives in the domain's scratch buffer, which no table
        // operation uses meanwhile: memory that the marginalizations have
        // touched already, and that they use again after the zeroing.
        const size_t entries = std::min(widest, pattern_entries(domain->scratch ? domain->scratch_size : 0));
        if (_bx_reserve_scratch_bytes(domain, _bx_size_multiply(entries, sizeof(bx_number_t)))) {
            _bx_jt_unmark_nodes(tree);
            return bx_error_no_memory;
        }
        if (bx_error_t result = enter_evidence(start, static_cast<bx_number_t*>(_bx_scratch(domain)), entries))
            return result;
    }
    _bx_jt_unmark_nodes(tree);
    return bx_error_none;
}

// Normal mode: the new evidence enters the clique tables. *hard and *soft
// receive the evidence propagated before.
bx_error_t enter_new_evidence(_bx_jt_structure* tree, clique_t* root, bool same_equilibrium,
                              node_t* const* evidence, node_t*** hard, node_t*** soft) noexcept
{
    if (bx_error_t result = find_propagated_evidence(tree, hard, soft)) return result;
    const bool ratio = mark_cliques_for_new_evidence(tree, same_equilibrium, *hard, *soft);
    if (bx_error_t result = ratio ? enter_finding_ratios(tree, evidence) : enter_all_findings(tree, evidence))
        return result;
    if (tree->domain->compressed) return bx_error_none;
    return instantiate_by_zeroing(tree, root);
}

// Fast-retraction mode: the findings stay out of the clique tables. In the
// same equilibrium only the cliques that the new evidence reaches take part,
// in another every clique; the new findings are taken as propagated.
void mark_cliques_for_fast_retraction(_bx_jt_structure* tree, clique_t* root, bool same_equilibrium,
                                      node_t* const* evidence) noexcept
{
    if (same_equilibrium) {
        for (clique_t** clique = tree->cliques; *clique; ++clique) (*clique)->mark = 0;
        if (root) root->mark = 1;
        (void)_bx_identify_subtree(tree, evidence);
    } else {
        for (clique_t** clique = tree->cliques; *clique; ++clique) (*clique)->mark = 1;
    }
    for (node_t* const* node = evidence; *node; ++node)
        if (_bx_is_discrete(*node)) take_entered_findings(*node);
}

// The nodes whose beliefs may change, into *update: every node of the tree,
// or, when new evidence is added by sum propagation in normal mode to a tree
// that already holds a sum equilibrium of its propagated evidence, only the
// nodes d-connected to the new evidence (written over the evidence list).
// d-separation from the new evidence keeps a sum-marginal, but not a
// max-marginal: in X -> Y <- Z, the most probable configurations with X = x
// depend on a finding on Z through the maximization over Y. So only sum
// propagation restricts the update; max propagation recomputes every belief.
BX_HOT_TEXT_CLANG
bx_error_t find_nodes_to_update(_bx_jt_structure* tree, int equilibrium, int mode, bool same_equilibrium,
                                node_t** evidence, node_t* const* hard, node_t* const* soft,
                                node_t* const** update) noexcept
{
    *update = tree->nodes;
    const bool sum_equilibrium_holds_evidence =
        equilibrium == bx_equilibrium_sum && same_equilibrium &&
        (tree->evidence_mode == bx_evidence_mode_normal || !tree->evidence_propagated);
    if (!sum_equilibrium_holds_evidence || mode != bx_evidence_mode_normal || tree->approximation_factor != 1.0 ||
        tree->root->utility_table)
        return bx_error_none;
    if (bx_error_t result = _bx_jt_mark_d_connected_nodes(tree, evidence, hard, soft)) {
        _bx_jt_unmark_nodes(tree);
        return result;
    }
    list_marked_nodes(tree, evidence);
    *update = evidence;
    _bx_jt_unmark_nodes(tree);
    return bx_error_none;
}

// After a propagation: the tree's equilibrium and evidence mode, no evidence
// left to propagate, and the flags of what kind of evidence it now holds.
void record_propagated_state(_bx_jt_structure* tree, bx_equilibrium_t equilibrium, bx_evidence_mode_t mode) noexcept
{
    tree->evidence_mode = mode;
    tree->equilibrium = equilibrium;
    tree->evidence_to_propagate = 0;
    tree->evidence_propagated = tree->likelihood_propagated = tree->cg_evidence_propagated = 0;
    for (node_t** node = tree->nodes; *node; ++node) {
        node_t* x = *node;
        if (_bx_is_discrete(x)) {
            if (_bx_node_evidence_is_propagated(x)) tree->evidence_propagated = 1;
            if (_bx_node_likelihood_is_propagated(x)) tree->likelihood_propagated = 1;
        } else if (x->continuous.propagated) {
            tree->cg_evidence_propagated = tree->evidence_propagated = 1;
        }
    }
}

// A propagation of a tree that needs no reset first; a failure is returned
// for the driver's reset.
BX_HOT_TEXT
bx_error_t make_consistent(_bx_jt_structure* tree, clique_t* root, int equilibrium, int mode,
                           int bounded) noexcept
{
    const bool same_equilibrium = equilibrium == tree->equilibrium;
    start_propagation(tree);
    node_t** evidence = nodes_with_new_evidence(tree);
    if (bx_error_t result = refuse_infinite_findings(evidence)) return result;
    node_t** hard = nullptr;
    node_t** soft = nullptr;
    if (mode == bx_evidence_mode_normal) {
        if (bx_error_t result = enter_new_evidence(tree, root, same_equilibrium, evidence, &hard, &soft))
            return result;
    } else {
        mark_cliques_for_fast_retraction(tree, root, same_equilibrium, evidence);
    }
    node_t* const* update = nullptr;
    if (bx_error_t result = find_nodes_to_update(tree, equilibrium, mode, same_equilibrium, evidence, hard, soft,
                                                 &update))
        return result;
    if (bx_error_t result = _bx_jt_global_propagate(tree, root, update, equilibrium, mode, bounded))
        return result;
    record_propagated_state(tree, static_cast<bx_equilibrium_t>(equilibrium), static_cast<bx_evidence_mode_t>(mode));
    return _bx_set_error(bx_error_none);
}

// How the new findings of a tree relate to the propagated ones, for the
// ratio update that multiplies every clique entry by the ratios of its new
// to its old findings, one node after the other (in fast retraction, every
// message by the ratios of its new to its old weights). Zeros are left out:
// a new zero is carried exactly, an old one is the business of the evidence
// to retract.
struct evidence_change {
    bool representable = true;  // every ratio is a number of the number type
    double log_raise = 0.0;     // log of the product of the nodes' largest ratios above 1
    double log_lower = 0.0;     // -log of the product of the nodes' smallest ratios below 1
};

// The largest and smallest ratio of a node's new to its old findings (1
// included), over the states where neither is 0.
struct ratio_bounds {
    double largest = 1.0;
    double smallest = 1.0;
    bool representable = true;  // every ratio is a number of the number type
};

template <class New, class Old>
ratio_bounds bounds_of_ratios(const node_t* x, New fresh, Old old) noexcept
{
    ratio_bounds bounds;
    for (size_t i = 0; i < x->discrete.number_of_states; ++i) {
        const double numerator = fresh(i), denominator = old(i);
        if (numerator == 0 || denominator == 0) continue;
        const double ratio = numerator / denominator;
        if (!(ratio >= std::numeric_limits<bx_number_t>::min() && ratio <= std::numeric_limits<bx_number_t>::max()))
            bounds.representable = false;
        bounds.largest = std::max(bounds.largest, ratio);
        bounds.smallest = std::min(bounds.smallest, ratio);
    }
    return bounds;
}

evidence_change measure_evidence_change(const _bx_jt_structure* tree) noexcept
{
    evidence_change change;
    for (node_t* const* node = tree->nodes; *node; ++node) {
        const node_t* x = *node;
        if (!_bx_is_discrete(x) || !_bx_node_evidence_to_propagate(x)) continue;
        const bx_number_t* old = x->discrete.evidence_table->data;
        const ratio_bounds bounds = bounds_of_ratios(
            x, [x](size_t i) { return _bx_node_get_entered_finding(x, i); },
            [old](size_t i) { return double(old[i]); });
        change.representable = change.representable && bounds.representable;
        change.log_raise += std::log(bounds.largest);
        change.log_lower -= std::log(bounds.smallest);
    }
    return change;
}

// A propagation from a reset multiplies the tables, which sum to 1, by every
// finding at once: the same loss as a ratio update from all ones to the
// propagated findings, which the tree's span starts with.
double log_propagated_findings_span(const _bx_jt_structure* tree) noexcept
{
    double span = 0.0;
    for (node_t* const* node = tree->nodes; *node; ++node) {
        const node_t* x = *node;
        if (!_bx_is_discrete(x) || !_bx_node_evidence_is_propagated(x)) continue;
        const bx_number_t* findings = x->discrete.evidence_table->data;
        const ratio_bounds bounds = bounds_of_ratios(
            x, [findings](size_t i) { return double(findings[i]); }, [](size_t) { return 1.0; });
        span += std::log(bounds.largest) - std::log(bounds.smallest);
    }
    return span;
}

// The ratio update cannot bring back an entry that underflowed to 0 (0 times
// any ratio stays 0), or below MIN to a number of few digits, under the old
// findings or on the way through the ratios of the nodes before; nor can it
// use a ratio that the number type does not hold. After a propagation the
// entries of a clique sum (or, after max, peak) to about 1, so what
// underflow takes from an entry is below MIN. The ratios above 1 raise that
// loss by at most their product and the ratios below 1 shrink the clique's
// new total by at most theirs, in this update and in every update since the
// tree was last reset. So the loss stays below the rounding of the number
// type while the ratios of all those updates together span less than
// epsilon / MIN: a change beyond that resets the tree first, which enters
// all findings afresh.
double log_span_limit() noexcept
{
    return std::log(double(std::numeric_limits<bx_number_t>::epsilon() / std::numeric_limits<bx_number_t>::min()));
}

bool ratio_update_is_exact(const _bx_jt_structure* tree, const evidence_change& change) noexcept
{
    return change.representable && tree->log_ratio_span + change.log_raise + change.log_lower < log_span_limit();
}

// The same loss measured after the update, where zeros among the new
// findings (which the span leaves out) have removed the bulk of a clique's
// entries: the scale the collect took of each clique that took part (its
// message's sum, or the root's constant) is its new total against the old,
// and what underflow may have hidden in a clique of n entries is at most
// n x MIN times the ratios above 1. Unless that is below the rounding of
// every such total, the update has lost what it needed.
bool ratio_update_was_exact(const _bx_jt_structure* tree, const evidence_change& change) noexcept
{
    size_t largest_clique = 1;
    for (clique_t* const* clique = tree->cliques; *clique; ++clique)
        largest_clique = std::max(largest_clique, (*clique)->probability_table->size);
    const double log_hidden = std::log(double(largest_clique) * std::numeric_limits<bx_number_t>::min() /
                                       std::numeric_limits<bx_number_t>::epsilon()) +
                              tree->log_ratio_span + change.log_raise;
    return tree->log_smallest_scale >= log_hidden;
}

// A tree must be reset before it propagates when its tables changed or it
// holds no equilibrium, when the ratio update cannot carry its new findings
// exactly, when normal mode must retract evidence that the clique tables
// hold, when it leaves normal mode with evidence in the clique tables for
// fast retraction, or when a decision node's evidence comes or goes.
bool must_reset(const _bx_jt_structure* tree, int mode, const evidence_change& change) noexcept
{
    if (tree->tables_to_propagate || tree->equilibrium == bx_equilibrium_none) return true;
    if (tree->evidence_to_propagate && !ratio_update_is_exact(tree, change)) return true;
    if (mode == bx_evidence_mode_normal && tree->evidence_to_propagate &&
        tree->evidence_mode != bx_evidence_mode_fast_retraction && tree->evidence_propagated)
        for (node_t* const* node = tree->nodes; *node; ++node)
            if (_bx_node_evidence_to_retract(*node)) return true;
    if (mode == bx_evidence_mode_fast_retraction && tree->evidence_mode == bx_evidence_mode_normal &&
        tree->evidence_propagated)
        return true;
    if (tree->domain->decision_count && tree->evidence_to_propagate)
        for (node_t* const* node = tree->nodes; *node; ++node)
            if ((*node)->category == bx_node_category_decision &&
                (_bx_node_evidence_is_entered(*node) != 0) != (_bx_node_evidence_is_propagated(*node) != 0))
                return true;
    return false;
}

// The tree already holds the asked equilibrium of all its evidence in the
// asked mode (or holds no evidence, for which the modes agree).
bool already_consistent(const _bx_jt_structure* tree, int equilibrium, int mode) noexcept
{
    return equilibrium == tree->equilibrium && tree->evidence_to_propagate == 0 &&
           (tree->evidence_mode == mode || !tree->evidence_propagated);
}

// ---------------------------------------------------------------------------
// The steps of collect, normalize and distribute

// Marks the cliques of the collect and returns its root: the given root,
// with the cliques between it and the marked ones, or the root chosen among
// the marked cliques.
clique_t* mark_collect(_bx_jt_structure* tree, clique_t* root) noexcept
{
    if (!root) return _bx_identify_subtree(tree, nullptr);
    (void)_bx_mark_subtree(root, nullptr);
    return root;
}

// The conflict of the root after the collect: divided by the normalization
// constant and, in fast-retraction mode, multiplied by the probability of
// each propagated finding of its nodes (the clique tables do not hold
// them); it becomes the tree's conflict. Nothing after a reset without
// calibration, which has no conflict to update.
void record_root_conflict(_bx_jt_structure* tree, clique_t* root, double c, int mode) noexcept
{
    if (tree->equilibrium == bx_equilibrium_none) return;
    root->conflict /= c;
    if (mode == bx_evidence_mode_fast_retraction) {
        const _bx_table_structure* table = root->probability_table;
        for (size_t i = 0; i < table->discrete_count; ++i) {
            node_t* x = table->nodes[i];
            if (!_bx_node_evidence_is_propagated(x)) continue;
            x->conflict_clique = root;
            root->conflict *= _bx_probability_of_evidence(x);
        }
    }
    tree->conflict = root->conflict;
}

// Scales the root's table by 1/c: every entry in fast-retraction mode and in
// compressed domains, else only the entries that hard evidence allows.
bx_error_t normalize_root(_bx_domain_structure* domain, clique_t* root, double c, int mode) noexcept
{
    if (mode == bx_evidence_mode_fast_retraction || domain->compressed) {
        _bx_normalize_with(root->probability_table, c);
        return bx_error_none;
    }
    return _bx_table_normalize_possible_entries_with(root->probability_table, c);
}

// The constant of all evidence since the reset, checked with the root's
// constant c: at or above the limit it is an overflow, whatever the cliques
// (the scales of the messages and the root's constant may each be ordinary
// where their product is not). The smallest scale of this propagation is
// kept for the driver's check of the ratio update.
bx_error_t check_normalization_constant(_bx_jt_structure* tree, double c, int bounded) noexcept
{
    const double log_constant = tree->log_normalization_constant + tree->log_running_normalization_constant + std::log(c);
    if (!(log_constant < log_constant_limit(bounded))) return _bx_set_error(bx_error_overflow);
    tree->log_smallest_scale = std::min(tree->log_smallest_scale, std::log(c));
    return bx_error_none;
}

// Folds the root's constant into the running normalization constant and the
// running one into the tree's normalization constant. A product of the
// scales alone can leave the range of a double, or turn into NaN, where the
// constant itself is ordinary; the logarithms stay exact to rounding, so
// each product is checked against them and replaced by the constant they
// give when it went astray (below the smallest number the constant then
// underflows while its logarithm stays). The function values read from
// beliefs are stale from here.
void accumulate_normalization_constant(_bx_jt_structure* tree, double c) noexcept
{
    tree->log_running_normalization_constant += std::log(c);
    tree->running_normalization_constant =
        _bx_sound_constant(tree->running_normalization_constant * c, tree->log_running_normalization_constant);
    tree->log_normalization_constant += tree->log_running_normalization_constant;
    tree->normalization_constant = _bx_sound_constant(
        tree->normalization_constant * tree->running_normalization_constant, tree->log_normalization_constant);
    tree->domain->function_values_valid[bx_function_values_from_beliefs] = 0;
}

// Marks the cliques of the distribution: the cliques that hold a node to
// update, and those between them and the root.
void mark_distribution(_bx_jt_structure* tree, clique_t* root, node_t* const* update) noexcept
{
    for (node_t* const* node = update; *node; ++node) (*node)->mark = 1;
    for (clique_t** clique = tree->cliques; *clique; ++clique) {
        const _bx_table_structure* table = (*clique)->probability_table;
        for (node_t* const* node = table->nodes; *node; ++node)
            if ((*node)->mark) {
                (*clique)->mark = 1;
                break;
            }
    }
    for (node_t* const* node = update; *node; ++node) (*node)->mark = 0;
    (void)_bx_mark_subtree(root, nullptr);
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_jt_global_propagate(_bx_jt_structure* tree, clique_t* root, node_t* const* update, int equilibrium,
                                   int mode, int bounded) noexcept
{
    root = mark_collect(tree, root);
    if (BX_NEVER(!root)) return _bx_set_error(bx_error_error);
    if (bx_error_t result = _bx_collect_evidence(root, nullptr, nullptr, equilibrium, mode)) return result;
    const double c = _bx_normalization_constant(root->probability_table, equilibrium, mode, /*restrict_=*/1);
    if (bx_error_t result = _bx_check_norm_factor(c)) return result;
    if (bx_error_t result = check_normalization_constant(tree, c, bounded)) return result;
    record_root_conflict(tree, root, c, mode);
    if (bx_error_t result = normalize_root(tree->domain, root, c, mode)) return result;
    accumulate_normalization_constant(tree, c);
    mark_distribution(tree, root, update);
    if (bx_error_t result = _bx_distribute_evidence(root, nullptr, nullptr, equilibrium, mode, /*restrict_=*/1))
        return result;
    if (bx_error_t result = _bx_update_beliefs(update, equilibrium, mode, /*restrict_=*/1)) return result;
    return _bx_update_utilities(tree, /*restrict_=*/1);
}

BX_HOT_TEXT
bx_error_t _bx_jt_make_consistent(_bx_jt_structure* tree, clique_t* root, int equilibrium, int mode,
                                  int bounded) noexcept
{
    auto reset = [&] {
        return _bx_jt_reset_inference_engine(tree, /*all_policies=*/0,
                                             /*calibrate=*/mode == bx_evidence_mode_fast_retraction ? 1 : 0);
    };
    const evidence_change change = measure_evidence_change(tree);
    const bool reset_first = must_reset(tree, mode, change);
    if (reset_first)
        if (bx_error_t result = reset()) return result;
    if (already_consistent(tree, equilibrium, mode)) return _bx_set_error(bx_error_none);
    bx_error_t result = make_consistent(tree, root, equilibrium, mode, bounded);
    // An update from the old evidence that ended in underflow (a zero
    // constant, or in fast retraction a message entry lost), or whose new
    // totals are too small to tell what underflow hid, is redone from a
    // reset; one that was exact adds its span to the tree's.
    const bool lost = result ? result == bx_error_inconsistency_or_underflow || result == bx_error_fast_retraction
                             : !ratio_update_was_exact(tree, change);
    if (!reset_first && lost) {
        _bx_jt_unmark_nodes(tree);
        if (bx_error_t failure = reset()) return failure;
        // A calibrating reset takes in the entered evidence and can leave
        // nothing to propagate (every finding retracted).
        result = already_consistent(tree, equilibrium, mode)
                     ? bx_error_none
                     : make_consistent(tree, root, equilibrium, mode, bounded);
    } else if (!reset_first && !result) {
        tree->log_ratio_span += change.log_raise + change.log_lower;
    }
    if ((reset_first || lost) && !result) tree->log_ratio_span = log_propagated_findings_span(tree);
    if (!result) return bx_error_none;
    // After a failure: reset, and report the first cause. A failure while the
    // findings were entered can leave selections marked for the zeroing walk.
    _bx_jt_unmark_nodes(tree);
    (void)_bx_jt_reset_inference_engine(tree, /*all_policies=*/1, /*calibrate=*/1);
    return _bx_set_error(result);
}

namespace {

bool only_discrete_chance_nodes(const _bx_domain_structure* domain) noexcept
{
    for (const node_t* node = domain->first_node; node; node = node->next)
        if (node->category != bx_node_category_chance || !_bx_is_discrete(node)) return false;
    return true;
}

// The checks shared by the tree and clique propagation.
bx_error_t check_tree_propagation(const _bx_jt_structure* tree, int equilibrium, int mode) noexcept
{
    if (!(equilibrium == bx_equilibrium_sum && mode == bx_evidence_mode_normal)) {
        if (tree_has_continuous(tree) || tree->root->utility_table) return bx_error_usage;
        if (mode == bx_evidence_mode_fast_retraction && tree->domain->compressed) return bx_error_compressed;
    }
    if (!tree->domain->compiled) return bx_error_not_compiled;  // no table data before compilation
    if (!_bx_jt_evidence_is_valid(tree)) return bx_error_invalid_evidence;
    return bx_error_none;
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_domain_propagate(_bx_domain_structure* domain, int equilibrium, int mode, int bounded) noexcept
{
    bx_error_t result = bx_error_none;
    size_t tree_count = 0;
    for (_bx_jt_structure* tree = domain->junction_trees; tree && !result; tree = tree->next, ++tree_count)
        result = _bx_jt_make_consistent(tree, nullptr, equilibrium, mode, bounded);
    t_tree_propagations += tree_count;
    // The domain's constant is the product of the trees' constants: above
    // the limit it overflows as it would in one tree.
    if (!result) {
        double log_constant = 0.0;
        for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
            log_constant += tree->log_normalization_constant;
        if (!(log_constant < log_constant_limit(bounded))) result = _bx_set_error(bx_error_overflow);
    }
    if (!result) return bx_error_none;
    (void)_bx_domain_reset_inference_engine(domain);
    return _bx_set_error(result);
}

BX_HOT_TEXT
BX_API bx_status_t bx_domain_propagate(bx_domain_t domain, bx_equilibrium_t equilibrium, bx_evidence_mode_t mode)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(valid_equilibrium(equilibrium), bx_mark_status);
    BX_REQUIRE(valid_mode(mode), bx_mark_status);
    return bx::detail::call_status([&] {
        if (!domain->compiled) return bx_error_not_compiled;
        if (!(equilibrium == bx_equilibrium_sum && mode == bx_evidence_mode_normal)) {
            if (!only_discrete_chance_nodes(domain)) return bx_error_usage;
            if (mode == bx_evidence_mode_fast_retraction && domain->compressed) return bx_error_compressed;
        }
        if (!_bx_domain_evidence_is_valid(domain)) return bx_error_invalid_evidence;
        bx::detail::worker_scope workers(domain);
        return _bx_domain_propagate(domain, equilibrium, mode);
    });
}

BX_API bx_status_t bx_jt_propagate(bx_junction_tree_t tree, bx_equilibrium_t equilibrium, bx_evidence_mode_t mode)
{
    BX_REQUIRE(tree, bx_mark_status);
    BX_REQUIRE(valid_equilibrium(equilibrium), bx_mark_status);
    BX_REQUIRE(valid_mode(mode), bx_mark_status);
    return bx::detail::call_status([&] {
        if (bx_error_t result = check_tree_propagation(tree, equilibrium, mode)) return result;
        bx::detail::worker_scope workers(tree->domain);
        return _bx_jt_make_consistent(tree, nullptr, equilibrium, mode);
    });
}

BX_API bx_status_t bx_clique_propagate(bx_clique_t clique, bx_equilibrium_t equilibrium, bx_evidence_mode_t mode)
{
    BX_REQUIRE(clique && clique->junction_tree, bx_mark_status);
    BX_REQUIRE(valid_equilibrium(equilibrium), bx_mark_status);
    BX_REQUIRE(valid_mode(mode), bx_mark_status);
    return bx::detail::call_status([&] {
        if (bx_error_t result = check_tree_propagation(clique->junction_tree, equilibrium, mode)) return result;
        // Messages may cross a separator with continuous nodes only toward
        // the tree's root: a clique beyond one hands the root's part to the
        // strong clique its ways lead to.
        clique_t* root = clique;
        while (root->way_to_strong_root) root = root->way_to_strong_root;
        bx::detail::worker_scope workers(clique->junction_tree->domain);
        return _bx_jt_make_consistent(clique->junction_tree, root, equilibrium, mode);
    });
}
