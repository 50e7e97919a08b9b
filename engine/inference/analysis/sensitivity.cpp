// sensitivity.cpp: sensitivity analysis of output states to the parameters
// of conditional probability tables. P(y | e) as a function of one entry x
// of a discrete node's table, the other entries of its column scaled so
// that the column still sums to 1, is (alpha x + beta) / (gamma x + delta).
// A computation stores, per output (node, state), its sensitivity set and,
// per node of a set, the distributions of the node's family given the
// evidence with the output state selected (one column per output) and
// without it (the last column, for nodes whose tables P(e) depends on);
// the constants of any entry follow from them without propagation.
#include "inference/analysis/analysis.h"

#include <algorithm>
#include <cstring>
#include <limits>

BX_HOT_TEXT
void _bx_free_sensitivity_data(_bx_sensitivity_record* records, size_t count) noexcept
{
    if (!records) return;
    for (size_t i = 0; i < count; ++i) _bx_free(records[i].sensitivity_set);
    _bx_free(records);
}

namespace {

using node_t = _bx_node_structure;

// The new sensitivity arrays of one node while a computation runs.
struct node_data {
    node_t* node;
    bx_number_t* block;        // every saved distribution of the node
    bx_number_t** columns;     // outputs + 1 slices of the block, NULL where the node has none
    size_t column_count;       // the columns it has
    size_t sliced;             // the slices of the block given to columns so far
};

// What a computation makes; freed unless installed.
class computation {
public:
    computation(_bx_domain_structure* domain, node_t* const* outputs, const size_t* states, size_t count) noexcept
        : domain_(domain), outputs_(outputs), states_(states), count_(count)
    {
    }
    ~computation()
    {
        _bx_free_sensitivity_data(records_, count_);
        for (size_t i = 0; i < data_count_; ++i) {
            _bx_free(data_[i].block);
            _bx_free(data_[i].columns);
        }
        _bx_free(data_);
        _bx_free(members_);
        _bx_free(member_starts_);
    }
    computation(const computation&) = delete;
    computation& operator=(const computation&) = delete;

    [[nodiscard]] bx_error_t make_records() noexcept;
    [[nodiscard]] bx_error_t make_node_data() noexcept;
    [[nodiscard]] bx_error_t save_distributions() noexcept;
    void install() noexcept;

private:
    [[nodiscard]] bx_error_t list_members() noexcept;
    [[nodiscard]] bx_error_t save_family_distributions(size_t column) noexcept;
    [[nodiscard]] bx_error_t save_distribution(const node_data& data, size_t column) noexcept;

    _bx_domain_structure* domain_;
    node_t* const* outputs_;
    const size_t* states_;
    size_t count_;
    _bx_sensitivity_record* records_ = nullptr;   // count_ records
    node_data* data_ = nullptr;                   // in the order of the domain's node list
    size_t data_count_ = 0;
    // Per output i, the positions in data_ of the discrete nodes of its set,
    // ascending: members_[member_starts_[i] .. member_starts_[i + 1]).
    size_t* members_ = nullptr;
    size_t* member_starts_ = nullptr;  // count_ + 1 entries
};

// One record per output: its sensitivity set (a tree with an approximation
// factor other than 1 has all its nodes, none of them linear), the start of
// the set's non-linear part and P(y | e).
bx_error_t computation::make_records() noexcept
{
    records_ = _bx_allocate_zeroed<_bx_sensitivity_record>(count_);
    if (!records_) return static_cast<bx_error_t>(_bx_error_code);
    for (size_t i = 0; i < count_; ++i) {
        node_t* output = outputs_[i];
        _bx_jt_structure* tree = output->junction_tree;
        ptrdiff_t linear = 0;
        if (tree->approximation_factor == 1.0) {
            linear = _bx_find_sensitivity_set(output);
            if (linear < 0) return static_cast<bx_error_t>(_bx_error_code);
        } else {
            const size_t length = _bx_node_list_length(tree->nodes);
            std::memcpy(tree->node_scratch, tree->nodes, (length + 1) * sizeof(node_t*));
        }
        _bx_sensitivity_record& record = records_[i];
        record.sensitivity_set = _bx_copy_nodes(tree->node_scratch);
        if (!record.sensitivity_set) return static_cast<bx_error_t>(_bx_error_code);
        record.nonlinear_start = record.sensitivity_set + linear;
        record.probability = output->belief_table->data[states_[i]];
    }
    return _bx_set_error(bx_error_none);
}

// The columns of every discrete node of a set: column i when it is in output
// i's set, the last column when it is in some set's non-linear part; one
// block per node holds them in column order.
bx_error_t computation::make_node_data() noexcept
{
    const size_t width = count_ + 1;
    data_ = _bx_allocate_zeroed<node_data>(domain_->node_count);
    if (!data_) return static_cast<bx_error_t>(_bx_error_code);
    for (size_t i = 0; i < count_; ++i)
        for (node_t** node = records_[i].sensitivity_set; *node; ++node)
            if (_bx_is_discrete(*node)) (*node)->mark = 1;
    for (node_t* node = domain_->first_node; node; node = node->next)
        if (node->mark) {
            data_[data_count_].node = node;
            node->mark = static_cast<int>(++data_count_);  // its record's position + 1
        }
    bx_error_t result = bx_error_none;
    for (size_t k = 0; k < data_count_ && !result; ++k)
        if (!(data_[k].columns = _bx_allocate_zeroed<bx_number_t*>(width)))
            result = static_cast<bx_error_t>(_bx_error_code);
    // A marked column holds a placeholder until the block exists.
    static bx_number_t placeholder;
    for (size_t i = 0; i < count_ && !result; ++i)
        for (node_t** node = records_[i].sensitivity_set; *node; ++node) {
            if (!_bx_is_discrete(*node)) continue;
            node_data& data = data_[(*node)->mark - 1];
            data.columns[i] = &placeholder;
            ++data.column_count;
            if (node >= records_[i].nonlinear_start && !data.columns[count_]) {
                data.columns[count_] = &placeholder;
                ++data.column_count;
            }
        }
    if (!result) result = list_members();
    for (size_t k = 0; k < data_count_; ++k) data_[k].node->mark = 0;
    if (result) return result;

    for (size_t k = 0; k < data_count_; ++k) {
        node_data& data = data_[k];
        if (BX_NEVER(!data.node->table)) return _bx_set_error(bx_error_error);
        const size_t size = _bx_size_multiply(data.column_count, data.node->table->size);
        data.block = _bx_allocate_array<bx_number_t>(size);
        if (!data.block) return static_cast<bx_error_t>(_bx_error_code);
    }
    // The slices in column order: the outputs' columns in turn, then the
    // last; each output's through its own set, not through every node.
    auto slice = [](node_data& data) { return data.block + data.sliced++ * data.node->table->size; };
    for (size_t i = 0; i < count_; ++i)
        for (size_t m = member_starts_[i]; m < member_starts_[i + 1]; ++m) {
            node_data& data = data_[members_[m]];
            data.columns[i] = slice(data);
        }
    for (size_t k = 0; k < data_count_; ++k)
        if (data_[k].columns[count_]) data_[k].columns[count_] = slice(data_[k]);
    bx::detail::count_walk_steps(member_starts_[count_] + data_count_);
    return _bx_set_error(bx_error_none);
}

// The positions in data_ of each output's discrete set members, while every
// such node's mark holds its position + 1: an output's column is then saved
// at the cost of its set, not of every node with data.
bx_error_t computation::list_members() noexcept
{
    member_starts_ = _bx_allocate_array<size_t>(_bx_size_add(count_, 1));
    if (!member_starts_) return static_cast<bx_error_t>(_bx_error_code);
    size_t total = 0;
    for (size_t i = 0; i < count_; ++i) {
        member_starts_[i] = total;
        for (node_t** node = records_[i].sensitivity_set; *node; ++node) total += _bx_is_discrete(*node);
    }
    member_starts_[count_] = total;
    members_ = _bx_allocate_array<size_t>(total + 1);
    if (!members_) return static_cast<bx_error_t>(_bx_error_code);
    for (size_t i = 0; i < count_; ++i) {
        size_t* member = members_ + member_starts_[i];
        for (node_t** node = records_[i].sensitivity_set; *node; ++node)
            if (_bx_is_discrete(*node)) *member++ = static_cast<size_t>((*node)->mark - 1);
        // In the order of the domain's node list, as the last column's.
        std::sort(members_ + member_starts_[i], member);
    }
    return bx_error_none;
}

// P(family | the tree's propagated evidence) of one node into its column,
// from its table clique.
bx_error_t computation::save_distribution(const node_data& data, size_t column) noexcept
{
    bx_number_t* distribution = data.columns[column];
    const node_t* node = data.node;
    if (BX_NEVER(!node->table_control)) return _bx_set_error(bx_error_error);
    if (bx_error_t result = _bx_sum_marginalize(node->table_control, /*restrict_=*/1)) return result;
    const double* sums = static_cast<const double*>(domain_->scratch);
    for (size_t e = 0; e < node->table->size; ++e) distribution[e] = static_cast<bx_number_t>(sums[e]);
    return bx_error_none;
}

// The column of every node that has it: an output's column through the
// members of its set, the last column through every node with data.
bx_error_t computation::save_family_distributions(size_t column) noexcept
{
    if (column < count_) {
        bx::detail::count_walk_steps(member_starts_[column + 1] - member_starts_[column]);
        for (size_t m = member_starts_[column]; m < member_starts_[column + 1]; ++m)
            if (bx_error_t result = save_distribution(data_[members_[m]], column)) return result;
    } else {
        bx::detail::count_walk_steps(data_count_);
        for (size_t k = 0; k < data_count_; ++k)
            if (data_[k].columns[column])
                if (bx_error_t result = save_distribution(data_[k], column)) return result;
    }
    return _bx_set_error(bx_error_none);
}

// Propagates each output's state in turn, saving its columns, then the
// evidence alone. The outputs had no evidence, so retracting their findings
// gives the client's evidence back, on failure too; every output's tree is
// propagated again with it. The first failure is the result.
bx_error_t computation::save_distributions() noexcept
{
    bx_error_t failure = bx_error_none;
    for (size_t i = 0; i < count_ && !failure; ++i) {
        node_t* output = outputs_[i];
        if ((failure = _bx_node_ensure_entered_findings(output))) break;
        _bx_node_select_state(output, states_[i]);
        failure = _bx_jt_make_consistent(output->junction_tree, nullptr, bx_equilibrium_sum,
                                         bx_evidence_mode_normal);
        _bx_node_retract_findings(output);
        if (!failure) failure = save_family_distributions(i);
    }
    for (size_t i = 0; i < count_; ++i) {
        bx_status_t result = bx_jt_propagate(outputs_[i]->junction_tree, bx_equilibrium_sum, bx_evidence_mode_normal);
        if (!failure) failure = static_cast<bx_error_t>(result);
    }
    if (!failure) failure = save_family_distributions(count_);
    return _bx_set_error(failure);
}

// The new data replace the old: every node's arrays (none for the nodes
// without data) and the records.
void computation::install() noexcept
{
    size_t k = 0;
    for (node_t* node = domain_->first_node; node; node = node->next) {
        _bx_free(node->sensitivity_block);
        _bx_free(node->sensitivity_columns);
        node->sensitivity_block = nullptr;
        node->sensitivity_columns = nullptr;
        if (k < data_count_ && data_[k].node == node) {
            node->sensitivity_block = data_[k].block;
            node->sensitivity_columns = data_[k].columns;
            data_[k].block = nullptr;
            data_[k].columns = nullptr;
            ++k;
        }
    }
    _bx_free_sensitivity_data(domain_->sensitivity_records, domain_->sensitivity_count);
    domain_->sensitivity_records = records_;
    domain_->sensitivity_count = count_;
    domain_->sensitivity_valid = 1;
    records_ = nullptr;
}

bool is_output(const _bx_domain_structure* domain, const node_t* node, size_t state) noexcept
{
    return node->home == domain && node->category == bx_node_category_chance && _bx_is_discrete(node) &&
           state < node->discrete.number_of_states;
}

// The output's tree holds the evidence as the client entered it, propagated
// in sum equilibrium and normal mode, and the output itself has none.
bool is_ready(const node_t* output) noexcept
{
    const _bx_jt_structure* tree = output->junction_tree;
    return !_bx_node_evidence_is_entered(output) && tree && tree->evidence_to_propagate == 0 &&
           !tree->tables_to_propagate && tree->equilibrium == bx_equilibrium_sum &&
           !(tree->evidence_propagated && tree->evidence_mode == bx_evidence_mode_fast_retraction);
}

bx_error_t compute_sensitivity_data(_bx_domain_structure* domain, node_t* const* outputs,
                                    const size_t* states) noexcept
{
    const size_t count = _bx_node_list_length(outputs);
    for (size_t i = 0; i < count; ++i)
        if (!is_output(domain, outputs[i], states[i])) return bx_error_usage;
    if (!domain->compiled) return bx_error_not_compiled;
    for (size_t i = 0; i < count; ++i)
        if (!is_ready(outputs[i])) return bx_error_usage;
    const bx_number_t smallest = std::numeric_limits<bx_number_t>::min();
    for (size_t i = 0; i < count; ++i)
        if (!(outputs[i]->belief_table->data[states[i]] >= smallest)) return bx_error_inconsistency_or_underflow;

    computation work(domain, outputs, states, count);
    if (bx_error_t result = work.make_records()) return result;
    if (bx_error_t result = work.make_node_data()) return result;
    if (bx_error_t result = work.save_distributions()) return result;
    work.install();
    return bx_error_none;
}

// ----- Constants

// Sums over a saved distribution (or the node's table) of one parent
// configuration's column.
struct column_sums {
    double own;      // the entry of the varied state
    double others;   // the other states of the column
    double outside;  // every entry outside the column
};

column_sums sum_column(const bx_number_t* entries, size_t size, size_t base, size_t state_count,
                       size_t state) noexcept
{
    column_sums sums{0.0, 0.0, 0.0};
    for (size_t e = 0; e < size; ++e) {
        const double entry = static_cast<double>(entries[e]);
        if (e < base || e >= base + state_count)
            sums.outside += entry;
        else if (e == base + state)
            sums.own = entry;
        else
            sums.others += entry;
    }
    return sums;
}

// The output record's data for the node, or usage for a query that the
// data cannot answer.
bx_error_t check_constants_query(const node_t* node, size_t input, size_t output) noexcept
{
    const _bx_domain_structure* domain = node->home;
    if (!domain->compiled) return bx_error_not_compiled;
    if (!domain->sensitivity_valid || !node->table || input >= node->table->size ||
        output >= domain->sensitivity_count)
        return bx_error_usage;
    return bx_error_none;
}

// What the constants of a node for an output are computed from: the
// output's P(y | e) and the node's columns for the output (numerator) and
// for the evidence alone (denominator), NULL where it has none.
struct saved_columns {
    double g;
    const bx_number_t* numerator;
    const bx_number_t* denominator;
};

saved_columns columns_of(const node_t* node, size_t output) noexcept
{
    const _bx_domain_structure* domain = node->home;
    bx_number_t* const* columns = node->sensitivity_columns;
    return {static_cast<double>(domain->sensitivity_records[output].probability),
            columns ? columns[output] : nullptr, columns ? columns[domain->sensitivity_count] : nullptr};
}

}  // namespace

BX_API bx_status_t bx_domain_compute_sensitivity_data(bx_domain_t domain, bx_node_t* nodes, size_t* states)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(nodes && nodes[0], bx_mark_status);   // at least one output
    BX_REQUIRE(states, bx_mark_status);
    BX_REQUIRE(!domain->chain_blocks, bx_mark_status);
    return bx::detail::call_status([&] { return compute_sensitivity_data(domain, nodes, states); });
}

BX_API bx_status_t bx_node_compute_sensitivity_data(bx_node_t node, size_t state)
{
    BX_REQUIRE(node, bx_mark_status);
    bx_node_t nodes[] = {node, nullptr};
    return bx_domain_compute_sensitivity_data(node->home, nodes, &state);
}

BX_API bx_node_t* bx_domain_get_sensitivity_set_by_output(bx_domain_t domain, size_t output)
{
    BX_REQUIRE(domain, nullptr);
    BX_REQUIRE(domain->sensitivity_valid, nullptr);
    BX_REQUIRE(output < domain->sensitivity_count, nullptr);
    _bx_error_code = bx_error_none;
    return domain->sensitivity_records[output].sensitivity_set;
}

BX_API bx_node_t* bx_domain_get_sensitivity_set(bx_domain_t domain)
{
    return bx_domain_get_sensitivity_set_by_output(domain, 0);
}

BX_API bx_status_t bx_node_get_sensitivity_constants_by_output(bx_node_t node, size_t input, size_t output,
                                                               bx_number_t* alpha, bx_number_t* beta,
                                                               bx_number_t* gamma, bx_number_t* delta)
{
    BX_REQUIRE(node && _bx_is_discrete(node), bx_mark_status);
    BX_REQUIRE(alpha && beta && gamma && delta, bx_mark_status);
    return bx::detail::call_status([&] {
        if (bx_error_t result = check_constants_query(node, input, output)) return result;
        const saved_columns saved = columns_of(node, output);
        const double g = saved.g;
        if (!saved.numerator) {
            // Outside the output's sensitivity set the table cannot move P(y | e).
            *alpha = 0;
            *beta = static_cast<bx_number_t>(g);
            *gamma = 0;
            *delta = 1;
            return bx_error_none;
        }
        const _bx_table_structure* table = node->table;
        const size_t state_count = node->discrete.number_of_states;
        const size_t state = input % state_count, base = input - state;
        const column_sums theta = sum_column(table->data, table->size, base, state_count, state);
        const double c = theta.others, f = theta.own;
        if (c * f == 0) return bx_error_usage;  // an entry of 0 or 1 cannot be scaled against the others

        // The sum forms avoid the cancellation of 1 - r when r is large.
        const column_sums d = sum_column(saved.numerator, table->size, base, state_count, state);
        const double r = (c * d.own - d.others * f) / c;
        *alpha = static_cast<bx_number_t>(g * r / f);
        *beta = static_cast<bx_number_t>(r <= 0.5 ? g * (1 - r) : g * (d.others / c + d.outside));

        if (!saved.denominator) {
            *gamma = 0;
            *delta = 1;
            return bx_error_none;
        }
        const column_sums d0 = sum_column(saved.denominator, table->size, base, state_count, state);
        const double q = (c * d0.own - f * d0.others) / c;
        *gamma = static_cast<bx_number_t>(q / f);
        *delta = static_cast<bx_number_t>(q <= 0.5 ? 1 - q : d0.others / c + d0.outside);
        return bx_error_none;
    });
}

BX_API bx_status_t bx_node_get_sensitivity_constants(bx_node_t node, size_t input, bx_number_t* alpha,
                                                     bx_number_t* beta, bx_number_t* gamma, bx_number_t* delta)
{
    return bx_node_get_sensitivity_constants_by_output(node, input, 0, alpha, beta, gamma, delta);
}

#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
namespace {

// Two entries varied together, each at its state of its column: the
// column sums over the other states (of both entries when they share a
// column) and what lies outside the columns.
struct entry_pair {
    size_t base[2];
    size_t state[2];
    bool shared;     // both entries in one column
};

// The r_k of a saved distribution and the sum form of 1 - r1 - r2.
struct pair_terms {
    double r[2];
    double sum_form;
};

// Sums over one column of entries, leaving out the listed states.
double column_rest(const bx_number_t* entries, size_t base, size_t state_count, size_t skip1, size_t skip2) noexcept
{
    double sum = 0.0;
    for (size_t j = 0; j < state_count; ++j)
        if (j != skip1 && j != skip2) sum += static_cast<double>(entries[base + j]);
    return sum;
}

double outside_columns(const bx_number_t* entries, size_t size, const entry_pair& pair, size_t state_count) noexcept
{
    double sum = 0.0;
    for (size_t e = 0; e < size; ++e) {
        bool inside = false;
        for (size_t k = 0; k < 2; ++k) inside |= e >= pair.base[k] && e < pair.base[k] + state_count;
        if (!inside) sum += static_cast<double>(entries[e]);
    }
    return sum;
}

// The rest sums of column k: over its states other than the varied ones.
double rest_of(const bx_number_t* entries, const entry_pair& pair, size_t k, size_t state_count) noexcept
{
    const size_t other = pair.shared ? pair.state[1 - k] : state_count;
    return column_rest(entries, pair.base[k], state_count, pair.state[k], other);
}

pair_terms terms_of(const bx_number_t* theta, const bx_number_t* distribution, size_t size, const entry_pair& pair,
                    size_t state_count) noexcept
{
    pair_terms terms{};
    double sum_form = outside_columns(distribution, size, pair, state_count);
    for (size_t k = 0; k < 2; ++k) {
        const double c = rest_of(theta, pair, k, state_count);
        const double d = rest_of(distribution, pair, k, state_count);
        const double own = static_cast<double>(distribution[pair.base[k] + pair.state[k]]);
        const double entry = static_cast<double>(theta[pair.base[k] + pair.state[k]]);
        terms.r[k] = (own * c - entry * d) / c;
        if (k == 0 || !pair.shared) sum_form += d / c;  // a shared column's rest counts once
    }
    terms.sum_form = sum_form;
    return terms;
}

}  // namespace

BX_API bx_status_t bx_node_get_sensitivity_constants_by_output2(bx_node_t node, size_t input1, size_t input2,
                                                                size_t output, bx_number_t* alpha1,
                                                                bx_number_t* alpha2, bx_number_t* beta,
                                                                bx_number_t* gamma1, bx_number_t* gamma2,
                                                                bx_number_t* delta)
{
    BX_REQUIRE(node && _bx_is_discrete(node), bx_mark_status);
    BX_REQUIRE(alpha1 && alpha2 && beta && gamma1 && gamma2 && delta, bx_mark_status);
    return bx::detail::call_status([&] {
        const _bx_domain_structure* domain = node->home;
        if (!domain->compiled) return bx_error_not_compiled;
        if (input1 == input2) return bx_error_usage;
        if (bx_error_t result = check_constants_query(node, input1, output)) return result;
        if (bx_error_t result = check_constants_query(node, input2, output)) return result;
        const saved_columns saved = columns_of(node, output);
        const double g = saved.g;
        if (!saved.numerator) {
            *alpha1 = *alpha2 = *gamma1 = *gamma2 = 0;
            *beta = static_cast<bx_number_t>(g);
            *delta = 1;
            return bx_error_none;
        }
        const _bx_table_structure* table = node->table;
        const size_t state_count = node->discrete.number_of_states;
        entry_pair pair;
        const size_t inputs[2] = {input1, input2};
        for (size_t k = 0; k < 2; ++k) {
            pair.state[k] = inputs[k] % state_count;
            pair.base[k] = inputs[k] - pair.state[k];
        }
        pair.shared = pair.base[0] == pair.base[1];
        const bx_number_t* theta = table->data;
        const double entry[2] = {static_cast<double>(theta[input1]), static_cast<double>(theta[input2])};
        const double c[2] = {rest_of(theta, pair, 0, state_count), rest_of(theta, pair, 1, state_count)};
        if (entry[0] * c[0] == 0 || entry[1] * c[1] == 0) return bx_error_usage;

        const pair_terms up = terms_of(theta, saved.numerator, table->size, pair, state_count);
        *alpha1 = static_cast<bx_number_t>(g * up.r[0] / entry[0]);
        *alpha2 = static_cast<bx_number_t>(g * up.r[1] / entry[1]);
        const double r = up.r[0] + up.r[1];
        *beta = static_cast<bx_number_t>(r <= 0.5 ? g * (1 - r) : g * up.sum_form);

        if (!saved.denominator) {
            *gamma1 = *gamma2 = 0;
            *delta = 1;
            return bx_error_none;
        }
        const pair_terms down = terms_of(theta, saved.denominator, table->size, pair, state_count);
        *gamma1 = static_cast<bx_number_t>(down.r[0] / entry[0]);
        *gamma2 = static_cast<bx_number_t>(down.r[1] / entry[1]);
        const double q = down.r[0] + down.r[1];
        *delta = static_cast<bx_number_t>(q <= 0.5 ? 1 - q : down.sum_form);
        return bx_error_none;
    });
}
#endif
