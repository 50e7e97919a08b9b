// em.cpp: EM learning of the tables of the chance nodes that have experience
// tables, from the domain's cases. The E-step counts every complete case
// directly from the node tables and enters and propagates every incomplete
// one, adding the posterior family marginals, weighted by the case count, to
// a count table per node; the M-step turns the counts plus prior counts (the
// experience counts times the tables before learning) into new tables. The
// same machinery gives the log-likelihood of the cases, AIC and BIC, and
// learns the tables of classes from a runtime domain of their instances.
// The CG parts live in em_cg.cpp.
#include "learning/learning.h"

#include "expressions/expressions.h"
#include "inference/inference.h"
#include "model/stable_sort.h"
#include "tables/tables.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

namespace {

using node_t = _bx_node_structure;
using table_t = _bx_table_structure;
using node_vector = bx::detail::engine_vector<node_t*>;

bool is_chance(const node_t* node) noexcept
{
    return node->category == bx_node_category_chance;
}

bool holds_cases(const node_t* node) noexcept
{
    return (node->category == bx_node_category_chance || node->category == bx_node_category_decision) &&
           (_bx_is_discrete(node) || _bx_is_continuous(node));
}

// The sum of the case counts (the number of cases without counts).
double compute_number_of_cases(const _bx_domain_structure* domain) noexcept
{
    if (!domain->case_counts) return double(domain->case_count);
    double sum = 0.0;
    for (size_t c = 0; c < domain->case_count; ++c) sum += double(domain->case_counts[c]);
    return sum;
}

// The class node a runtime node was made from, or NULL.
node_t* get_source(const node_t* node) noexcept
{
    node_t* const* path = node->source_path;
    if (!path || !*path) return nullptr;
    while (path[1]) ++path;
    return *path;
}

// The parent configuration of a family configuration: the index into the
// experience table.
size_t parent_configuration(const node_t* node, size_t family) noexcept
{
    return _bx_is_discrete(node) ? family / node->discrete.number_of_states : family;
}

double experience(const node_t* node, size_t configuration) noexcept
{
    return double(node->experience_table->data[configuration]);
}

// Writes one value of the final report: nothing, and the pending code, when
// computing the value failed.
bx_error_t report_value(_bx_domain_structure* domain, const char* format, double value) noexcept
{
    if (_bx_error_code != bx_error_none) return static_cast<bx_error_t>(_bx_error_code);
    return _bx_domain_log(domain, format, value);
}

void initialize_count_table(table_t* count) noexcept
{
    std::fill(count->data, count->data + count->size, bx_number_t(0));
    if (count->cg_data) std::fill(count->cg_data, count->cg_data + count->size * count->cg_width, 0.0);
    for (size_t m = 0; m < count->continuous_count; ++m)
        count->cg_statuses[m] = static_cast<signed char>(bx_cg_status_head);
}

void free_em_data(node_t* node) noexcept
{
    _bx_free_table(_bx_em_count_table(node));
    _bx_free_table(_bx_em_prior_table(node));
    _bx_em_count_table(node) = nullptr;
    _bx_em_prior_table(node) = nullptr;
}

// The entries of node tables as a call found them, which it puts back when
// it fails.
class kept_tables {
public:
    kept_tables() = default;
    kept_tables(const kept_tables&) = delete;
    kept_tables& operator=(const kept_tables&) = delete;
    ~kept_tables()
    {
        for (const kept_table& k : kept_) {
            _bx_free(k.data);
            _bx_free(k.cg_data);
            _bx_free(k.statuses);
        }
    }

    // Keeps a copy of the table's entries. 0 or no_memory.
    bx_error_t keep(table_t* table) noexcept
    {
        return bx::detail::guard([&] {
            kept_.push_back({table, nullptr, nullptr, nullptr});
            kept_table& k = kept_.back();
            const size_t cg_count = table->cg_data ? _bx_size_multiply(table->size, table->cg_width) : 0;
            if (bx_error_t result = _bx_copy_array(&k.data, table->data, table->data ? table->size : 0))
                return result;
            if (bx_error_t result = _bx_copy_array(&k.cg_data, table->cg_data, cg_count)) return result;
            return _bx_copy_array(&k.statuses, table->cg_statuses, table->cg_statuses ? table->continuous_count : 0);
        });
    }

    // Puts back the entries of every kept table that changed and, with
    // touch set, marks a node's changed table for the next propagation.
    void put_back(bool touch) const noexcept
    {
        for (const kept_table& k : kept_) {
            table_t* table = k.table;
            bool changed = false;
            changed = put_back(table->data, k.data, k.data ? table->size : 0) || changed;
            changed = put_back(table->cg_data, k.cg_data, k.cg_data ? table->size * table->cg_width : 0) || changed;
            changed = put_back(table->cg_statuses, k.statuses, k.statuses ? table->continuous_count : 0) || changed;
            if (changed && touch) _bx_table_touch(table);
        }
    }

private:
    struct kept_table {
        table_t* table;           // the table, which outlives the call
        bx_number_t* data;        // owned; its discrete entries, NULL when it had none
        double* cg_data;          // owned; its CG rows, NULL without continuous nodes
        signed char* statuses;    // owned; its CG statuses, NULL without continuous nodes
    };

    // Copies count kept entries back where they differ; whether they did.
    template <class T>
    static bool put_back(T* entries, const T* kept, size_t count) noexcept
    {
        if (count == 0 || std::memcmp(entries, kept, count * sizeof(T)) == 0) return false;
        std::memcpy(entries, kept, count * sizeof(T));
        return true;
    }

    bx::detail::engine_vector<kept_table> kept_;
};

// The evidence the client had entered when a call that enters cases began,
// so that a call that fails can enter it again (learning refuses
// propagated evidence; after a failed log-likelihood the evidence is
// entered again, not propagated). Holds nothing, and allocates nothing,
// when no evidence was entered.
class entered_evidence {
public:
    // Keeps the entered findings and values of the domain's nodes. 0 or
    // no_memory.
    bx_error_t keep(_bx_domain_structure* domain) noexcept
    {
        return bx::detail::guard([&] {
            for (node_t* node = domain->first_node; node; node = node->next) {
                if (!_bx_has_kind(node) || !_bx_node_evidence_is_entered(node)) continue;
                if (_bx_is_continuous(node)) {
                    kept_.push_back({node, 0, node->continuous.entered_value});
                    continue;
                }
                kept_.push_back({node, findings_.size(), 0.0});
                const bx_number_t* findings = node->discrete.entered_findings;
                findings_.insert(findings_.end(), findings, findings + node->discrete.number_of_states);
            }
            return bx_error_none;
        });
    }

    // Makes the entered evidence what was kept: every other finding is
    // retracted.
    void restore(_bx_domain_structure* domain) const noexcept
    {
        for (node_t* node = domain->first_node; node; node = node->next)
            if (_bx_has_kind(node)) _bx_node_retract_findings(node);
        for (const kept_node& k : kept_) {
            if (_bx_is_continuous(k.node)) {
                _bx_node_enter_value(k.node, k.value);
                continue;
            }
            for (size_t i = 0; i < k.node->discrete.number_of_states; ++i)
                _bx_node_enter_finding(k.node, i, findings_[k.first + i]);
        }
    }

private:
    struct kept_node {
        node_t* node;
        size_t first;   // a discrete node's first finding in findings_
        double value;   // a continuous node's value
    };
    bx::detail::engine_vector<kept_node> kept_;
    bx::detail::engine_vector<bx_number_t> findings_;
};

// What a learning call gives back when it fails, kept before it changes
// anything, and the one place that gives it back: unless the call commits,
// the end of the object rolls the domain back to what the client left.
//
// Kept: the evidence the client entered; the work the client left to the
// next propagation, which is the junction trees with tables to propagate
// (class-table learning allows them), with every node table of theirs
// (utility tables included), and the nodes whose models are still to be
// generated; and what the readers of such trees answered (their propagated
// state: the client's changes are not yet in it). The learning setup keeps
// the tables it may change besides (the learned nodes' and the other node
// tables of their trees, which propagation normalizes). The experience
// tables need no copy: they change last, once every count written is known
// to be finite. The iterations never look at what is kept.
//
// Given back: every kept table; the models' marks (a reset during the call
// generated their tables); and, when the call propagated (entered a case or
// reset the trees), the trees' state: a tree with tables to propagate gets
// its kept state back, and the flag; any other tree that holds a case's
// evidence, another equilibrium or tables the call changed is reset from
// the kept tables, generating nothing: the calibrated prior it held (the
// log-likelihood, which takes propagated evidence, initializes such a tree
// as it does when it succeeds; a tree whose reset fails is left without
// equilibrium, with tables to propagate); the client's evidence is entered
// again, not propagated. A call
// that did not propagate changed no clique table: the flags go back as they
// were and the evidence is left alone. So the readers answer as before the
// call (up to a rounding where a tree was reset), nothing is propagated
// that the client did not ask for, and the client's work still waits for
// the next propagation.
class call_rollback {
public:
    explicit call_rollback(_bx_domain_structure* domain) noexcept : domain_(domain) {}
    call_rollback(const call_rollback&) = delete;
    call_rollback& operator=(const call_rollback&) = delete;
    ~call_rollback()
    {
        if (!begun_ || committed_) return;
        const int code = _bx_error_code;  // the failure's, which the resets must not replace
        roll_back();
        _bx_error_code = code;
    }

    // Keeps the client's evidence and pending work. 0 or no_memory, and
    // then nothing has changed and nothing is rolled back.
    bx_error_t begin() noexcept
    {
        if (bx_error_t result = client_.keep(domain_)) return result;
        if (bx_error_t result = bx::detail::guard([&] {
                for (_bx_jt_structure* tree = domain_->junction_trees; tree; tree = tree->next)
                    if (tree->tables_to_propagate) pending_.push_back(tree);
                std::sort(pending_.begin(), pending_.end());
                // A propagation of a tree with tables to propagate generates
                // tables from models and normalizes touched tables: every
                // node table of such a tree is kept, the utility tables too,
                // whose nodes are in no tree's node list.
                for (node_t* node = domain_->first_node; node; node = node->next) {
                    const bool model = has_model_to_generate(node);
                    if (model) models_.push_back(node);
                    if (node->table && (model || is_pending(node->junction_tree)))
                        if (bx_error_t failure = tables_.keep(node->table)) return failure;
                }
                return bx_error_none;
            }))
            return result;
        if (bx_error_t result = propagation_.keep(domain_, pending_)) return result;
        begun_ = true;
        return bx_error_none;
    }

    // Keeps a copy of a table the call may change (one of a tree with tables
    // to propagate is kept already). 0 or no_memory.
    bx_error_t keep(table_t* table) noexcept
    {
        if (table->owner && table->owner->table == table && is_pending(table->owner->junction_tree))
            return bx_error_none;
        return tables_.keep(table);
    }

    bool is_pending(const _bx_jt_structure* tree) const noexcept
    {
        return std::binary_search(pending_.begin(), pending_.end(), tree);
    }

    // The call is about to enter a case or reset the trees.
    void propagates() noexcept { propagated_ = true; }

    // The call succeeded: nothing is given back.
    void commit() noexcept { committed_ = true; }

private:
    void roll_back() noexcept
    {
        tables_.put_back(/*touch=*/true);
        for (node_t* node : models_) node->model->changed = 1;
        if (!propagated_) {
            for (_bx_jt_structure* tree = domain_->junction_trees; tree; tree = tree->next)
                tree->tables_to_propagate = is_pending(tree) ? 1 : 0;
            return;
        }
        propagation_.put_back();
        {
            bx::detail::worker_scope workers(domain_);
            for (_bx_jt_structure* tree = domain_->junction_trees; tree; tree = tree->next) {
                if (is_pending(tree)) {
                    tree->tables_to_propagate = 1;
                    continue;
                }
                const bool at_rest = tree->equilibrium == bx_equilibrium_sum && !tree->evidence_propagated;
                if (at_rest && !tree->tables_to_propagate) continue;
                if (_bx_jt_reset_inference_engine(tree, /*all_policies=*/1, /*calibrate=*/1, /*generate=*/0))
                    tree->tables_to_propagate = 1;
            }
        }
        // The resets normalized the changed tables in place, which may move
        // an entry by a rounding: the kept entries go back once more, as
        // after a learning call that succeeds (the clique tables keep the
        // normalized ones, equal up to that rounding).
        tables_.put_back(/*touch=*/false);
        client_.restore(domain_);
    }

    // A chance, decision or utility node in a junction tree whose model
    // changed since its table was generated.
    static bool has_model_to_generate(const node_t* node) noexcept
    {
        return node->model && node->model->changed && node->junction_tree &&
               (node->category == bx_node_category_chance || node->category == bx_node_category_decision ||
                node->category == bx_node_category_utility);
    }

    _bx_domain_structure* domain_;
    entered_evidence client_;
    kept_tables tables_;
    bx::detail::kept_propagation propagation_;
    // The trees with tables to propagate at the start, sorted, and the nodes
    // with models to generate at the start.
    bx::detail::engine_vector<_bx_jt_structure*> pending_;
    bx::detail::engine_vector<node_t*> models_;
    bool begun_ = false;
    bool propagated_ = false;
    bool committed_ = false;
};

// Whether a log-likelihood or score lies in the range of the number type,
// which the case counts it sums are of: NaN and the infinities do not, and
// neither does a sum of counts near the largest single-precision number
// that only a double holds.
bool in_number_range(double value) noexcept
{
    return std::fabs(value) <= double(std::numeric_limits<bx_number_t>::max());
}

template <class Number>
bool all_finite(const Number* entries, size_t count) noexcept
{
    return std::all_of(entries, entries + count, [](Number x) { return std::isfinite(x); });
}

// Whether the rows of the learned parent configurations (experience count
// not negative) in the node's table are finite: a count beyond the number
// type's range turns into an infinity, and the quotients and regressions
// made from it into NaN.
bool learned_rows_are_finite(const node_t* node) noexcept
{
    const table_t* table = node->table;
    const table_t* experience_table = node->experience_table;
    const size_t row = _bx_is_discrete(node) ? node->discrete.number_of_states : 1;
    for (size_t j = 0; j < experience_table->size; ++j) {
        if (experience_table->data[j] < 0) continue;  // not learned
        if (!all_finite(table->data + j * row, row)) return false;
        if (table->cg_data && !all_finite(table->cg_data + j * table->cg_width, table->cg_width)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Setup

// The prior counts of a discrete node: e(j) P(k | j) where e(j) > 0.
void fill_discrete_prior(const node_t* node, table_t* prior) noexcept
{
    const size_t n = node->discrete.number_of_states;
    const bx_number_t* data = node->table->data;
    for (size_t i = 0; i < prior->size; ++i) {
        const double e = experience(node, i / n);
        prior->data[i] = bx_number_t(e > 0 ? e * double(data[i]) : 0.0);
    }
}

// Gives a node with some experience count of 0 or more its count table and
// a prior table when some count is positive, after keeping its table for
// the rollback; a discrete node's prior is filled, and a CG node's outside a
// class (class-table learning fills it on the runtime node). Nothing here
// changes a table: a CG node gets its initial distribution once every
// table the call may change is kept. 0, no_memory or the code of the CG
// prior; the caller frees what was made.
bx_error_t node_create_em_data_structures(node_t* node, call_rollback& rollback) noexcept
{
    table_t* experience_table = node->experience_table;
    double largest = -DBL_MAX;
    for (size_t j = 0; j < experience_table->size; ++j) largest = std::max(largest, double(experience_table->data[j]));
    if (largest < 0) return bx_error_none;

    table_t* table = node->table;
    if (bx_error_t result = _bx_allocate_data_arrays(table)) return result;
    if (bx_error_t result = rollback.keep(table)) return result;
    _bx_domain_structure* home = node->home;
    _bx_em_count_table(node) =
        _bx_create_table(home, table->nodes, bx_table_kind_probability, bx_table_role_temporary, 1);
    if (!_bx_em_count_table(node)) return static_cast<bx_error_t>(_bx_error_code);
    if (largest > 0) {
        table_t* prior = _bx_create_table(home, table->nodes, bx_table_kind_probability, bx_table_role_temporary, 1);
        if (!prior) return static_cast<bx_error_t>(_bx_error_code);
        _bx_em_prior_table(node) = prior;
        if (_bx_is_discrete(node)) {
            fill_discrete_prior(node, prior);
        } else if (!home->class_collection) {
            if (bx_error_t result = _bx_em_fill_cg_prior(node, prior)) return result;
        }
    }
    return bx_error_none;
}

// Keeps the tables of the other chance and decision nodes of every junction
// tree that holds a learned node (one with a count table): a propagation
// after an M-step normalizes every node table of the tree again, which may
// move an entry by a rounding, and a call that fails puts them back too
// (the rollback keeps those of the trees with tables to propagate). 0 or
// no_memory.
bx_error_t keep_tree_tables(_bx_domain_structure* domain, call_rollback& rollback) noexcept
{
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
        if (!tree->nodes || rollback.is_pending(tree)) continue;
        bool changing = false;
        for (node_t* const* node = tree->nodes; *node && !changing; ++node) changing = _bx_em_count_table(*node);
        if (!changing) continue;
        for (node_t* const* node = tree->nodes; *node; ++node)
            if (!_bx_em_count_table(*node) && (*node)->table)
                if (bx_error_t result = rollback.keep((*node)->table)) return result;
    }
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// E-step

// A complete case, counted directly from the node tables: its
// log-likelihood in *log_likelihood (before weighting).
bx_error_t process_complete_case(_bx_domain_structure* domain, size_t c, double w, bool counting,
                                 double* log_likelihood) noexcept
{
    double sum = 0.0;
    for (node_t* node = domain->first_node; node; node = node->next) {
        if (!is_chance(node)) continue;
        const table_t* table = node->table;
        size_t i = 0;
        for (size_t d = 0; d < table->discrete_count; ++d) {
            const node_t* member = table->nodes[d];
            i = i * member->discrete.number_of_states + size_t(member->discrete.case_states[c]);
        }
        if (_bx_is_discrete(node)) {
            const double p = double(table->data[i]);
            if (!(p > 0)) return _bx_set_error(bx_error_inconsistency_or_underflow);
            sum += std::log(p);
        } else {
            const double* row = table->cg_data + i * table->cg_width;
            node_t* const* continuous = table->nodes + table->discrete_count;
            double mean = row[_bx_cg_own_offset(0)], scale = std::fabs(mean);
            for (size_t m = 1; m < table->continuous_count; ++m) {
                const double term = row[_bx_cg_pair_offset(m, 0)] * _bx_node_get_case_value(continuous[m], c);
                mean += term;
                scale += std::fabs(term);
            }
            const double variance = row[_bx_cg_pair_offset(0, 0)];
            const double r = _bx_node_get_case_value(node, c) - mean;
            if (variance > 0)
                sum -= 0.5 * (std::log(6.283185307179586 * variance) + r * r / variance);
            else if (std::fabs(r) > 1e-12 * scale)
                return _bx_set_error(bx_error_inconsistency_or_underflow);
        }
        table_t* count = counting ? _bx_em_count_table(node) : nullptr;
        if (!count || experience(node, parent_configuration(node, i)) < 0) continue;
        if (_bx_is_discrete(node))
            count->data[i] += bx_number_t(w);
        else
            _bx_em_add_cg_values(node, count, i, c, w);
    }
    *log_likelihood = w * sum;
    return bx_error_none;
}

// Propagates the entered evidence (sum, normal mode) as bx_domain_propagate
// does, except that the constant of a case may lie beyond the range of the
// number type: EM reads only its logarithm, the case's log-likelihood, and
// the density of a case of many continuous values is a product of as many
// densities (each up to 4 for a variance of 0.01), far beyond any number.
bx_error_t propagate(_bx_domain_structure* domain) noexcept
{
    if (!_bx_domain_evidence_is_valid(domain)) return _bx_set_error(bx_error_invalid_evidence);
    bx::detail::worker_scope workers(domain);
    return _bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal, /*bounded=*/0);
}

// Enters the case and propagates it. A propagation that overflows is done
// again one node at a time, each step normalized.
bx_error_t propagate_case(_bx_domain_structure* domain, size_t c) noexcept
{
    _bx_domain_enter_case(domain, c);
    const bx_error_t result = propagate(domain);
    if (result != bx_error_overflow) return result;
    for (node_t* node = domain->first_node; node; node = node->next)
        if (is_chance(node)) _bx_node_retract_findings(node);
    for (node_t* node = domain->first_node; node; node = node->next) {
        if (!is_chance(node) || !_bx_node_case_is_set(node, c)) continue;
        if (_bx_is_discrete(node))
            _bx_node_select_state(node, size_t(node->discrete.case_states[c]));
        else
            _bx_node_enter_value(node, _bx_node_get_case_value(node, c));
        if (bx_error_t again = propagate(domain)) return again;
    }
    return bx_error_none;
}

// Adds a propagated case to a node's counts: directly when the evidence
// observes the whole family, else its posterior family marginal.
bx_error_t count_propagated_case(node_t* node, table_t* count, size_t c, double w) noexcept
{
    const table_t* table = node->table;
    bool observed = true;
    size_t i = 0;
    for (size_t d = 0; d < table->discrete_count && observed; ++d) {
        const node_t* member = table->nodes[d];
        observed = member->discrete.propagated_state >= 0;
        i = i * member->discrete.number_of_states + size_t(member->discrete.propagated_state);
    }
    for (size_t m = 0; m < table->continuous_count && observed; ++m)
        observed = table->nodes[table->discrete_count + m]->continuous.propagated != 0;
    if (_bx_is_continuous(node)) {
        if (!observed) return _bx_em_add_cg_marginal(node, count, w);
        if (experience(node, i) >= 0) _bx_em_add_cg_values(node, count, i, c, w);
        return bx_error_none;
    }
    if (observed) {
        count->data[i] += bx_number_t(w);
        return bx_error_none;
    }
    if (bx_error_t result = _bx_sum_marginalize(node->table_control, /*restrict_=*/1)) return _bx_set_error(result);
    double* p = static_cast<double*>(node->home->scratch);
    _bx_clear_impossible_entries(table, p);
    double total = 0.0;
    for (size_t k = 0; k < table->size; ++k) total += p[k];
    if (!(total > 0)) return bx_error_none;
    const double scale = w / total;
    for (size_t k = 0; k < table->size; ++k) count->data[k] += bx_number_t(scale * p[k]);
    return bx_error_none;
}

// One case: its weighted log-likelihood in *log_likelihood and, while
// counting, its contribution to every count table. A case of count 0 or
// less is skipped.
bx_error_t em_process_case(_bx_domain_structure* domain, size_t c, bool counting, double* log_likelihood,
                           call_rollback& rollback) noexcept
{
    *log_likelihood = 0.0;
    const double w = domain->case_counts ? double(domain->case_counts[c]) : 1.0;
    if (!(w > 0)) return bx_error_none;
    bool complete = true;
    for (const node_t* node = domain->first_node; node && complete; node = node->next)
        if (holds_cases(node)) complete = _bx_node_case_is_set(node, c) != 0;
    if (complete) return process_complete_case(domain, c, w, counting, log_likelihood);

    rollback.propagates();
    if (bx_error_t result = propagate_case(domain, c)) return result;
    if (counting)
        for (node_t* node = domain->first_node; node; node = node->next)
            if (table_t* count = _bx_em_count_table(node))
                if (bx_error_t result = count_propagated_case(node, count, c, w)) return result;
    const double logarithm = bx_domain_get_log_normalization_constant(domain);
    if (_bx_error_code != bx_error_none) return static_cast<bx_error_t>(_bx_error_code);
    *log_likelihood = w * logarithm;
    return bx_error_none;
}

// The log-likelihood of all cases under the current tables, counting while
// learning. 0 or the first case's error. The rollback learns when a case is
// entered as evidence.
bx_error_t run_e_step(_bx_domain_structure* domain, bool counting, double* log_likelihood,
                      call_rollback& rollback) noexcept
{
    double sum = 0.0;
    for (size_t c = 0; c < domain->case_count; ++c) {
        double value;
        if (bx_error_t result = em_process_case(domain, c, counting, &value, rollback)) return result;
        sum += value;
    }
    *log_likelihood = sum;
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// M-step and experience

// The new table of a node from its counts and prior counts; a learned
// configuration without counts keeps its row.
// The learned entries of a discrete node: for every learned parent
// configuration with a positive total, each count divided by the total.
void write_quotients(node_t* node) noexcept
{
    const table_t* count = _bx_em_count_table(node);
    const size_t n = node->discrete.number_of_states;
    bx_number_t* data = node->table->data;
    for (size_t j = 0; j < count->size / n; ++j) {
        if (experience(node, j) < 0) continue;
        const bx_number_t* row = count->data + j * n;
        double g = 0.0;
        for (size_t k = 0; k < n; ++k) g += double(row[k]);
        if (g > 0)
            for (size_t k = 0; k < n; ++k) data[j * n + k] = bx_number_t(double(row[k]) / g);
    }
}

bx_error_t update_potential_table(node_t* node) noexcept
{
    if (_bx_is_continuous(node)) return _bx_em_update_cg_table(node);
    table_t* count = _bx_em_count_table(node);
    if (const table_t* prior = _bx_em_prior_table(node))
        for (size_t i = 0; i < count->size; ++i) count->data[i] += prior->data[i];
    write_quotients(node);
    return bx_error_none;
}

// The experience counts after learning: the old experience plus the
// expected number of cases of each learned configuration. With write
// unset, only whether every count is finite in the number type; with write
// set, the counts are written (the caller checked them first, so that a
// count beyond the range leaves every experience table as it was without a
// copy of them).
template <bool write>
[[nodiscard]] bool update_experience_table(node_t* node) noexcept
{
    const table_t* count = _bx_em_count_table(node);
    bx_number_t* e = node->experience_table->data;
    bool finite = true;
    if (_bx_is_continuous(node)) {
        for (size_t i = 0; i < count->size; ++i)
            if (e[i] >= 0) {
                const auto updated = bx_number_t(double(e[i]) + double(count->data[i]));
                if constexpr (write) e[i] = updated;
                finite = finite && std::isfinite(updated);
            }
        return finite;
    }
    const size_t n = node->discrete.number_of_states;
    for (size_t j = 0; j < count->size / n; ++j) {
        if (e[j] < 0) continue;
        double g = 0.0;
        for (size_t k = 0; k < n; ++k) g += double(count->data[j * n + k]);
        const auto updated = bx_number_t(g);
        if constexpr (write) e[j] = updated;
        finite = finite && std::isfinite(updated);
    }
    return finite;
}

// The experience update of the learned nodes (their class nodes in
// class-table learning); overflow, with no count written, when a count it
// would write is not finite.
template <class LearnedNodes>
bx_error_t update_experience_tables(LearnedNodes&& learned_nodes) noexcept
{
    bool finite = true;
    learned_nodes([&](node_t* node) { finite = finite && update_experience_table<false>(node); });
    if (!finite) return bx_error_overflow;
    learned_nodes([&](node_t* node) { (void)update_experience_table<true>(node); });
    return bx_error_none;
}

// ---------------------------------------------------------------------------
// The learning loop

bx_error_t write_opening_line(_bx_domain_structure* domain) noexcept
{
    if (!domain->log_file) return bx_error_none;
    bx_error_t result = domain->case_counts
                            ? _bx_domain_log(domain, "\n\nEM learning with %g cases:\n\n", compute_number_of_cases(domain))
                            : _bx_domain_log(domain, "\n\nEM learning with %s cases:\n\n",
                                            _bx_print_size(domain, domain->case_count));
    return result ? result : _bx_domain_flush_log_file(domain);
}

// Iterates E-step and M-step until the log-likelihood settles, the
// iteration limit is reached or the progress handler says stop; then
// checks the learned rows, initializes the domain and writes the final
// report. zero_counts clears the count tables; m_step updates the learned
// tables; learned_nodes(visit) visits the nodes whose tables are learned;
// after_reset runs once the domain is initialized.
template <class ZeroCounts, class MStep, class LearnedNodes, class AfterReset>
bx_error_t iterate(_bx_domain_structure* domain, call_rollback& rollback, ZeroCounts&& zero_counts,
                   MStep&& m_step, LearnedNodes&& learned_nodes, AfterReset&& after_reset) noexcept
{
    double previous = -DBL_MAX;
    size_t iteration = 0;
    const double rounding =
        16.0 * double(std::numeric_limits<bx_number_t>::epsilon()) * std::max(1.0, compute_number_of_cases(domain));
    for (bool going_on = true; going_on;) {
        zero_counts();
        double log_likelihood;
        if (bx_error_t result = run_e_step(domain, /*counting=*/true, &log_likelihood, rollback))
            return result;
        // A log-likelihood beyond the range never settles (a NaN change
        // is never small): the counts or the parameters left it.
        if (!in_number_range(log_likelihood)) return _bx_set_error(bx_error_overflow);
        ++iteration;
        if (domain->log_file) {
            if (bx_error_t result = _bx_domain_log(domain, "    Log-likelihood for iteration %s: %g\n",
                                                  _bx_print_size(domain, iteration), log_likelihood))
                return result;
            if (bx_error_t result = _bx_domain_flush_log_file(domain)) return result;
        }
        // Settled: the change is small against the log-likelihood, or no
        // larger than the rounding of its sum (cases that are all but
        // certain give 0 up to rounding, against which no change is small).
        const double change = std::fabs(log_likelihood - previous);
        if (domain->log_likelihood_tolerance * std::fabs(log_likelihood) >= change || change <= rounding)
            going_on = false;
        if (domain->max_em_iterations != 0 && iteration >= domain->max_em_iterations) going_on = false;
        if (domain->progress_handler &&
            domain->progress_handler(iteration, log_likelihood, domain->progress_data) == 0)
            going_on = false;
        previous = log_likelihood;
        if (bx_error_t result = m_step()) return result;
    }
    // A count beyond the number type's range leaves an infinity or NaN in
    // the learned rows: checked once, before the tables are propagated.
    bool finite = true;
    learned_nodes([&](node_t* node) { finite = finite && learned_rows_are_finite(node); });
    if (!finite) return _bx_set_error(bx_error_overflow);
    rollback.propagates();
    if (auto result = static_cast<bx_error_t>(bx_domain_initialize(domain))) return result;
    after_reset();
    if (domain->log_file) {
        if (bx_error_t result = _bx_domain_log(domain, "\nEM learning - final results:\n\n")) return result;
        if (bx_error_t result = report_value(domain, "    Log-likelihood: %g\n", bx_domain_get_log_likelihood(domain)))
            return result;
        if (bx_error_t result = report_value(domain, "    AIC: %g\n", bx_domain_get_AIC(domain))) return result;
        if (bx_error_t result = report_value(domain, "    BIC: %g\n", bx_domain_get_BIC(domain))) return result;
        if (bx_error_t result = _bx_domain_flush_log_file(domain)) return result;
    }
    return bx_error_none;
}

// Usage unless every junction tree is in sum equilibrium with normal
// evidence mode and has no evidence propagated. A tree without propagated
// evidence is in either mode alike (a fast-retraction propagation that
// found no evidence leaves the flag behind), as everywhere else.
bool trees_are_at_rest(const _bx_domain_structure* domain) noexcept
{
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        if (tree->equilibrium != bx_equilibrium_sum || tree->evidence_propagated) return false;
    return true;
}

bool may_learn_from(const _bx_domain_structure* domain) noexcept
{
    return compute_number_of_cases(domain) > 0 && !domain->chain_blocks;
}

// Frees the EM data of every node of the domain.
void finish_learning(_bx_domain_structure* domain) noexcept
{
    for (node_t* node = domain->first_node; node; node = node->next) free_em_data(node);
}

bx_error_t learn_tables(_bx_domain_structure* domain) noexcept
{
    if (!may_learn_from(domain)) return bx_error_usage;
    if (!domain->compiled) return bx_error_not_compiled;
    if (!trees_are_at_rest(domain) || _bx_domain_tables_to_propagate(domain)) return bx_error_usage;

    call_rollback rollback(domain);
    if (bx_error_t result = rollback.begin()) return result;
    bx_error_t result = bx_error_none;
    bool learnable = false;
    for (node_t* node = domain->first_node; node && !result; node = node->next)
        if (node->experience_table) {
            result = node_create_em_data_structures(node, rollback);
            learnable = learnable || _bx_em_count_table(node);
        }
    if (!result && !learnable) result = bx_error_usage;
    if (!result) result = keep_tree_tables(domain, rollback);
    for (node_t* node = domain->first_node; node && !result; node = node->next)
        if (_bx_is_continuous(node) && _bx_em_count_table(node))
            result = _bx_em_compute_initial_cg_distribution(node);
    if (!result) result = write_opening_line(domain);
    auto learned_nodes = [&](auto&& visit) {
        for (node_t* node = domain->first_node; node; node = node->next)
            if (_bx_em_count_table(node)) visit(node);
    };
    if (!result)
        result = iterate(
            domain, rollback,
            [&] {
                for (node_t* node = domain->first_node; node; node = node->next)
                    if (table_t* count = _bx_em_count_table(node)) initialize_count_table(count);
            },
            [&]() -> bx_error_t {
                for (node_t* node = domain->first_node; node; node = node->next) {
                    if (!_bx_em_count_table(node)) continue;
                    _bx_node_touch_table(node);
                    if (bx_error_t failure = update_potential_table(node)) return failure;
                }
                return bx_error_none;
            },
            learned_nodes,
            [&] {
                // The reset normalized the learned columns again, which may
                // move an entry by a rounding: the entries are the quotients
                // of the last M-step once more (the clique tables keep the
                // normalized ones, equal up to that rounding).
                for (node_t* node = domain->first_node; node; node = node->next)
                    if (_bx_em_count_table(node) && _bx_is_discrete(node)) write_quotients(node);
            });
    if (!result) result = update_experience_tables(learned_nodes);
    finish_learning(domain);
    if (!result) rollback.commit();
    return _bx_set_error(result);
}

// ---------------------------------------------------------------------------
// Class tables

// The runtime domain's nodes match their class nodes: every node has one,
// a discrete node has its number of states, and a node whose class node has
// an experience table has the class node's table shape, member by member.
bool matches_classes(const _bx_domain_structure* domain) noexcept
{
    for (const node_t* node = domain->first_node; node; node = node->next) {
        const node_t* source = get_source(node);
        if (!source) return false;
        if (_bx_is_discrete(node) && node->discrete.number_of_states != source->discrete.number_of_states)
            return false;
    }
    for (const node_t* node = domain->first_node; node; node = node->next) {
        const node_t* source = get_source(node);
        if (!node->experience_table || !source->experience_table) continue;
        const table_t* table = node->table;
        const table_t* class_table = source->table;
        if (!table || !class_table) return false;
        const size_t length = _bx_node_list_length(table->nodes);
        if (length != _bx_node_list_length(class_table->nodes)) return false;
        for (size_t i = 0; i < length; ++i)
            if (get_source(table->nodes[i]) != class_table->nodes[i]) return false;
    }
    return true;
}

// The runtime nodes that share their class nodes' EM tables, grouped by
// class node and in the domain's order within a group: the instances of a
// class node are found by a search, not by a walk over the whole domain per
// class node (which is quadratic in a class of many nodes).
class instance_index {
public:
    // Indexes the runtime nodes with count tables. 0 or no_memory.
    bx_error_t build(_bx_domain_structure* domain) noexcept
    {
        return bx::detail::guard([&] {
            for (node_t* node = domain->first_node; node; node = node->next)
                if (_bx_em_count_table(node)) entries_.push_back({get_source(node), node});
            bx::detail::stable_sort(entries_.data(), entries_.data() + entries_.size(), by_source);
            return bx_error_none;
        });
    }

    // Visits the runtime nodes that share the class node's EM tables.
    template <class Visit>
    void for_each_instance(const node_t* source, Visit&& visit) const noexcept
    {
        const entry key{const_cast<node_t*>(source), nullptr};
        const auto range = std::equal_range(entries_.begin(), entries_.end(), key, by_source);
        for (auto it = range.first; it != range.second; ++it) visit(it->node);
    }

private:
    struct entry {
        node_t* source;
        node_t* node;
    };
    static bool by_source(const entry& a, const entry& b) noexcept { return std::less<>()(a.source, b.source); }

    bx::detail::engine_vector<entry> entries_;
};

// Sets up the class nodes behind the runtime nodes with experience tables,
// appending the learned ones to the list; the runtime nodes share their
// class nodes' count and prior tables.
bx_error_t set_up_class_nodes(_bx_domain_structure* domain, node_vector& sources,
                              call_rollback& rollback) noexcept
{
    for (node_t* node = domain->first_node; node; node = node->next) {
        if (!node->experience_table) continue;
        node_t* source = get_source(node);
        // A CG class node with positive experience learns through one
        // instance only: its prior is that instance's.
        if (_bx_is_continuous(source) && _bx_em_prior_table(source)) return bx_error_usage;
        if (!source->experience_table) continue;
        if (!_bx_em_count_table(source)) {
            if (bx_error_t result = node_create_em_data_structures(source, rollback)) return result;
            if (!_bx_em_count_table(source)) continue;
            if (bx_error_t result = bx::detail::guard([&] {
                    sources.push_back(source);
                    return bx_error_none;
                }))
                return result;
        }
        // The runtime node's tables take the class node's learned ones.
        if (bx_error_t result = rollback.keep(node->table)) return result;
        _bx_em_count_table(node) = _bx_em_count_table(source);
        _bx_em_prior_table(node) = _bx_em_prior_table(source);
    }
    return bx_error_none;
}

// Class-table learning once the domain passed the checks.
bx_error_t learn_class_tables(_bx_domain_structure* domain, node_vector& sources,
                              call_rollback& rollback) noexcept
{
    if (bx_error_t result = set_up_class_nodes(domain, sources, rollback)) return result;
    if (sources.empty()) return bx_error_usage;
    instance_index instances;
    if (bx_error_t result = instances.build(domain)) return result;
    if (bx_error_t result = keep_tree_tables(domain, rollback)) return result;
    if (bx_error_t result = write_opening_line(domain)) return result;

    if (domain->continuous_count > 0)
        for (node_t* node = domain->first_node; node; node = node->next) {
            if (!_bx_is_continuous(node) || !_bx_em_count_table(node)) continue;
            if (table_t* prior = _bx_em_prior_table(node))
                if (bx_error_t result = _bx_em_fill_cg_prior(node, prior)) return result;
            if (bx_error_t result = _bx_em_compute_initial_cg_distribution(node)) return result;
        }

    auto learned_nodes = [&](auto&& visit) {
        for (node_t* source : sources) visit(source);
    };
    if (bx_error_t result = iterate(
            domain, rollback,
            [&] {
                for (node_t* source : sources) initialize_count_table(_bx_em_count_table(source));
            },
            [&]() -> bx_error_t {
                for (node_t* source : sources) {
                    _bx_node_touch_table(source);
                    if (bx_error_t failure = update_potential_table(source)) return failure;
                    instances.for_each_instance(source, [&](node_t* node) {
                        _bx_copy_table_data(node->table, source->table);
                        _bx_node_touch_table(node);
                    });
                }
                return bx_error_none;
            },
            learned_nodes,
            [&] {
                // The reset normalized the runtime tables again, which may
                // move an entry by a rounding; the class tables kept the
                // quotients of the last M-step, which the runtime nodes get
                // back (their clique tables keep the normalized entries).
                for (node_t* source : sources)
                    if (_bx_is_discrete(source))
                        instances.for_each_instance(source,
                                          [&](node_t* node) { _bx_copy_table_data(node->table, source->table); });
            }))
        return result;
    if (bx_error_t result = update_experience_tables(learned_nodes)) return result;
    for (node_t* source : sources)
        instances.for_each_instance(source, [&](node_t* node) {
            _bx_copy_table_data(node->experience_table, source->experience_table);
        });
    return bx_error_none;
}

// Frees the EM data of the class nodes behind the runtime nodes (a class
// node set up before a failure included) and clears the runtime nodes'
// references to it.
void finish_class_learning(_bx_domain_structure* domain) noexcept
{
    for (node_t* node = domain->first_node; node; node = node->next) {
        node_t* source = get_source(node);
        if (!source) continue;
        _bx_em_count_table(node) = nullptr;  // the class node's, freed with it
        _bx_em_prior_table(node) = nullptr;
        free_em_data(source);
    }
}

// ---------------------------------------------------------------------------
// Log-likelihood and scores

double get_log_likelihood(_bx_domain_structure* domain) noexcept
{
    if (domain->log_likelihood_valid) return domain->log_likelihood;
    if (domain->case_count == 0) return 0.0;
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_signed);
    if (_bx_domain_tables_to_propagate(domain)) return _bx_fail(bx_error_usage, bx_mark_signed);
    call_rollback rollback(domain);  // changes no table, but its propagations may generate models' tables
    if (bx_error_t result = rollback.begin()) return _bx_fail(result, bx_mark_signed);
    double sum;
    bx_error_t result = run_e_step(domain, /*counting=*/false, &sum, rollback);
    if (!result && !in_number_range(sum)) result = _bx_set_error(bx_error_overflow);
    if (!result) {
        rollback.propagates();
        result = static_cast<bx_error_t>(bx_domain_initialize(domain));
    }
    if (result) return _bx_fail(result, bx_mark_signed);
    rollback.commit();
    domain->log_likelihood = sum;
    domain->log_likelihood_valid = 1;
    _bx_error_code = bx_error_none;
    return sum;
}

// The number of free parameters of all chance nodes: per parent
// configuration, states - 1 for a discrete node; the intercept, one
// coefficient per continuous parent and the variance for a CG node.
double compute_number_of_parameters(const _bx_domain_structure* domain) noexcept
{
    double k = 0.0;
    for (const node_t* node = domain->first_node; node; node = node->next) {
        if (!is_chance(node)) continue;
        double configurations = 1.0, continuous_parents = 0.0;
        for (node_t* const* parent = _bx_node_parents(node); parent && *parent; ++parent) {
            if (_bx_is_discrete(*parent))
                configurations *= double((*parent)->discrete.number_of_states);
            else
                continuous_parents += 1.0;
        }
        if (_bx_is_discrete(node))
            k += configurations * double(node->discrete.number_of_states - 1);
        else
            k += configurations * (continuous_parents + 2.0);
    }
    return k;
}

// A score with the code set: overflow when the penalty took it beyond the
// range of the number type.
double score(double value) noexcept
{
    if (!in_number_range(value)) return _bx_fail(bx_error_overflow, bx_mark_signed);
    return value;
}

}  // namespace

BX_API bx_status_t bx_domain_learn_tables(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    return bx::detail::call_status([&] { return learn_tables(domain); });
}

BX_API bx_status_t bx_domain_learn_class_tables(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(may_learn_from(domain), bx_mark_status);
    return bx::detail::call_status([&] {
        _bx_domain_forget_deleted_sources(domain);  // the source paths lead to the class nodes
        if (!matches_classes(domain)) return bx_error_usage;
        if (!domain->compiled) return bx_error_not_compiled;
        if (!trees_are_at_rest(domain)) return bx_error_usage;
        call_rollback rollback(domain);
        if (bx_error_t result = rollback.begin()) return result;
        node_vector sources;
        const bx_error_t result = learn_class_tables(domain, sources, rollback);
        finish_class_learning(domain);
        if (!result) rollback.commit();
        return result;
    });
}

BX_API double bx_domain_get_log_likelihood(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_signed);
    BX_REQUIRE(!domain->chain_blocks, bx_mark_signed);
    return bx::detail::call<double>(bx_mark_signed, [&] { return get_log_likelihood(domain); });
}

BX_API double bx_domain_get_AIC(bx_domain_t domain)
{
    const double log_likelihood = bx_domain_get_log_likelihood(domain);
    if (_bx_error_code != bx_error_none) return bx_mark_signed;
    return score(log_likelihood - compute_number_of_parameters(domain));
}

BX_API double bx_domain_get_BIC(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_signed);
    const double cases = compute_number_of_cases(domain);
    BX_REQUIRE(cases > 0, bx_mark_signed);
    const double log_likelihood = bx_domain_get_log_likelihood(domain);
    if (_bx_error_code != bx_error_none) return bx_mark_signed;
    return score(log_likelihood - (compute_number_of_parameters(domain) * 0.5) * std::log(cases));
}

BX_API bx_status_t bx_domain_set_log_likelihood_tolerance(bx_domain_t domain, double tolerance)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(tolerance >= 0, bx_mark_status);  // NaN fails too
    domain->log_likelihood_tolerance = tolerance;
    return _bx_set_error(bx_error_none);
}

BX_API double bx_domain_get_log_likelihood_tolerance(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_number);
    _bx_error_code = bx_error_none;
    return domain->log_likelihood_tolerance;
}

BX_API bx_status_t bx_domain_set_max_number_of_em_iterations(bx_domain_t domain, size_t count)
{
    BX_REQUIRE(domain, bx_mark_status);
    domain->max_em_iterations = count;
    return _bx_set_error(bx_error_none);
}

BX_API size_t bx_domain_get_max_number_of_em_iterations(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_count);
    _bx_error_code = bx_error_none;
    return domain->max_em_iterations;
}

bx_status_t _bx_domain_set_progress_handler(bx_domain_t domain, bx_progress_handler_t handler, void* data)
{
    BX_REQUIRE(domain, bx_mark_status);
    domain->progress_handler = handler;
    domain->progress_data = data;
    return _bx_set_error(bx_error_none);
}
