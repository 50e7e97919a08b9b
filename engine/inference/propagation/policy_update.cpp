// policy_update.cpp: single policy updating of the decisions of an influence
// diagram. Each decision's policy (its node table) is replaced in turn by
// one that maximizes the expected utility given the current policies of the
// other decisions, in the tree's decision order (late decisions first), and
// the passes repeat until a whole pass changes nothing; then the tree is
// propagated with the new policies.
//
// The work happens on the cliques that hold a decision to update and on the
// paths between them (the marked cliques). The rest of the tree is folded
// into them once. Between marked cliques, messages (a probability table and
// a table of expected utilities over the separator) are kept on the links
// and recomputed only when a policy behind them changed.
//
// Every walk over a tree goes through the clique walker, which keeps its
// place in the cliques, so a tree of any depth is walked without growing
// the call stack.
#include "inference/propagation/propagation.h"

#include "inference/forest/clique_walk.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

// A message between two marked cliques.
struct _bx_limid_message_structure {
    _bx_table_structure* probability;  // clone of the separator's probability table
    _bx_table_structure* utility;      // clone of the separator's utility table, or NULL
    int valid;                         // 0: must be recomputed
};

namespace {

using clique_t = _bx_clique_structure;
using link_t = _bx_neighbor_structure;
using message_t = _bx_limid_message_structure;
using node_t = _bx_node_structure;
using bx::detail::link_to;

// Expected utilities within this relative distance of the best one of a
// parent configuration count as best too, so that rounding cannot make a
// policy flip between equally good states: 4500 units of the last place in
// double precision, 50 in single precision.
constexpr double tie_tolerance = (std::is_same_v<bx_number_t, float> ? 50.0 : 4500.0) *
                                 double(std::numeric_limits<bx_number_t>::epsilon());

bool is_updatable(const node_t* node) noexcept
{
    return node->category == bx_node_category_decision && !_bx_node_evidence_is_entered(node) &&
           node->discrete.number_of_states > 1;
}

// The policy updating of one junction tree.
class tree_update {
public:
    explicit tree_update(_bx_jt_structure* tree) noexcept : tree_(tree), domain_(tree->domain) {}
    ~tree_update() { free_work(); }
    tree_update(const tree_update&) = delete;
    tree_update& operator=(const tree_update&) = delete;

    // 0, or the error code of the first failure (the tree is then reset by
    // the caller).
    bx_error_t run() noexcept
    {
        node_t* first = nullptr;
        for (node_t** decision = tree_->decision_order; decision && *decision && !first; ++decision)
            if (is_updatable(*decision)) first = *decision;
        if (!first) return _bx_set_error(bx_error_none);  // nothing to update here
        root_ = first->table_clique;

        if (bx_error_t result = _bx_initialize_potentials(tree_)) return result;
        mark_cliques();
        if (bx_error_t result = group_policies()) return result;
        if (bx_error_t result = fold_unmarked_cliques()) return result;
        if (bx_error_t result = make_messages()) return result;
        if (bx_error_t result = update_until_stable()) return result;
        free_work();
        return propagate_policies();
    }

private:
    // The cliques that hold a decision to update and the paths between them.
    void mark_cliques() noexcept
    {
        for (clique_t** clique = tree_->cliques; *clique; ++clique) (*clique)->mark = 0;
        for (node_t** decision = tree_->decision_order; *decision; ++decision)
            if (is_updatable(*decision)) (*decision)->table_clique->mark = 1;
        (void)_bx_mark_subtree(root_, nullptr);
    }

    // The decisions to update grouped by the clique that holds their policy,
    // each group in decision order: the group of a clique at tree position
    // p is policies_[first_policy_[p]] up to policies_[first_policy_[p + 1]].
    bx_error_t group_policies() noexcept
    {
        node_t** const order = tree_->decision_order;
        size_t cliques = 0, length = 0, decisions = 0;
        while (tree_->cliques[cliques]) ++cliques;
        for (; order[length]; ++length) decisions += is_updatable(order[length]);
        first_policy_ = _bx_allocate_zeroed<size_t>(_bx_size_add(cliques, 1));
        policies_ = first_policy_ ? _bx_allocate_array<node_t*>(decisions) : nullptr;
        if (!policies_) return static_cast<bx_error_t>(_bx_error_code);
        // The counts per clique summed into the end of each group; the
        // groups filled from their ends, the decisions taken in reverse,
        // so that each end moves back to its group's start.
        for (size_t i = 0; i < length; ++i)
            if (is_updatable(order[i])) ++first_policy_[order[i]->table_clique->tree_position];
        for (size_t p = 1; p <= cliques; ++p) first_policy_[p] += first_policy_[p - 1];
        for (size_t i = length; i-- > 0;)
            if (is_updatable(order[i]))
                policies_[--first_policy_[order[i]->table_clique->tree_position]] = order[i];
        return bx_error_none;
    }

    // Every unmarked clique is absorbed into its neighbour toward the root,
    // leaves first, as in a collect: the rest of the tree is folded into
    // the marked cliques once.
    bx_error_t fold_unmarked_cliques() noexcept
    {
        return bx::detail::walk_cliques(
            root_, nullptr, bx::detail::every_clique_link{}, bx::detail::no_clique_visit{},
            [](clique_t* clique, link_t* into) -> bx_error_t {
                if (!into || clique->mark) return bx_error_none;
                link_t* up = link_to(clique, clique->walk_from);
                if (BX_NEVER(!up)) return _bx_set_error(bx_error_error);
                return _bx_absorb(clique, clique->walk_from, up->separator_control, into->separator_control,
                                  bx_equilibrium_sum, bx_evidence_mode_normal, /*collecting=*/1, /*restrict_=*/1);
            });
    }

    // Both directions of every edge between marked cliques get a message,
    // with tables cloned from the separator's; the other links of marked
    // cliques get none.
    bx_error_t make_messages() noexcept
    {
        size_t marked = 0, largest = 0;
        for (clique_t** clique = tree_->cliques; *clique; ++clique) {
            clique_t* k = *clique;
            if (!k->mark) continue;
            ++marked;
            for (link_t* link = k->neighbors; link; link = link->next)
                link->incoming_message = link->outgoing_message = nullptr;
            size_t size = k->probability_table->size;
            if (k->utility_table) size = _bx_size_add(size, k->utility_table->size);
            if (size > largest) largest = size;
        }
        backup_ = _bx_allocate_array<bx_number_t>(largest);
        if (!backup_) return static_cast<bx_error_t>(_bx_error_code);
        if (marked <= 1) return bx_error_none;
        message_count_ = 2 * (marked - 1);
        messages_ = _bx_allocate_zeroed<message_t>(message_count_);
        if (!messages_) {
            message_count_ = 0;
            return static_cast<bx_error_t>(_bx_error_code);
        }
        size_t next = 0;
        for (clique_t** clique = tree_->cliques; *clique; ++clique) {
            if (!(*clique)->mark) continue;
            for (link_t* link = (*clique)->neighbors; link; link = link->next) {
                if (!link->neighbor->mark || link->incoming_message) continue;
                link_t* reverse = link_to(link->neighbor, *clique);
                if (BX_NEVER(!reverse || next + 2 > message_count_)) return _bx_set_error(bx_error_error);
                message_t* in = &messages_[next++];
                message_t* out = &messages_[next++];
                link->incoming_message = reverse->outgoing_message = in;
                link->outgoing_message = reverse->incoming_message = out;
                for (message_t* message : {in, out})
                    if (bx_error_t result = clone_separator(message, link->separator_control)) return result;
            }
        }
        return bx_error_none;
    }

    // The message's tables are private to the call: they leave the
    // domain's table list at once (from its head, where the clone went), so
    // that freeing them later costs no search of the list.
    static bx_error_t clone_separator(message_t* message, const _bx_control_structure* control) noexcept
    {
        if (!(message->probability = _bx_clone_table(control->small_probability)))
            return static_cast<bx_error_t>(_bx_error_code);
        _bx_unlink_table(message->probability);
        if (control->small_utility) {
            if (!(message->utility = _bx_clone_table(control->small_utility)))
                return static_cast<bx_error_t>(_bx_error_code);
            _bx_unlink_table(message->utility);
        }
        return bx_error_none;
    }

    // Frees the messages, the backup buffer and the policy groups, and
    // clears the slots that held the messages, so that no link keeps a
    // pointer to a freed message.
    void free_work() noexcept
    {
        if (messages_)
            for (clique_t** clique = tree_->cliques; *clique; ++clique)
                for (link_t* link = (*clique)->neighbors; link; link = link->next)
                    link->incoming_message = link->outgoing_message = nullptr;
        for (size_t i = 0; i < message_count_; ++i) {
            _bx_free_table(messages_[i].probability);
            _bx_free_table(messages_[i].utility);
        }
        _bx_free(messages_);
        messages_ = nullptr;
        message_count_ = 0;
        _bx_free(backup_);
        backup_ = nullptr;
        _bx_free(policies_);
        policies_ = nullptr;
        _bx_free(first_policy_);
        first_policy_ = nullptr;
    }

    // The cycle over the decision order: each decision to update gets the
    // best policy given the others, until the decision that changed last
    // comes round again unchanged, or a first pass changes nothing.
    bx_error_t update_until_stable() noexcept
    {
        const node_t* last_changed = nullptr;
        for (;;) {
            for (node_t** decision = tree_->decision_order; *decision; ++decision) {
                node_t* d = *decision;
                if (!is_updatable(d)) continue;
                if (d == last_changed) return bx_error_none;
                bool changed = false;
                if (bx_error_t result = update_policy(d, &changed)) return result;
                if (changed) last_changed = d;
            }
            if (!last_changed) return bx_error_none;
        }
    }

    bx_error_t update_policy(node_t* decision, bool* changed) noexcept
    {
        clique_t* home = decision->table_clique;
        if (bx_error_t result = collect_messages_toward(home)) return result;
        save(home);
        bx_error_t result = absorb_messages(home, nullptr);
        if (!result) result = combine_policies(home, decision);
        if (!result) result = _bx_marginalize_contraction(decision->table_control, /*restrict_=*/1);
        if (!result && !has_finite_contraction(decision)) result = bx_error_overflow;
        if (result) return _bx_set_error(result);
        *changed = improve_policy(decision);
        restore(home);
        if (*changed) invalidate_messages_from(home);
        return bx_error_none;
    }

    // Brings every message toward the clique up to date: a message is
    // recomputed after the invalid messages it depends on.
    bx_error_t collect_messages_toward(clique_t* target) noexcept
    {
        size_t steps = 0;
        const bx_error_t result = bx::detail::walk_cliques(
            target, nullptr,
            [](clique_t*, link_t* link) { return link->incoming_message && !link->incoming_message->valid; },
            bx::detail::no_clique_visit{},
            [&](clique_t* clique, link_t* into) -> bx_error_t {
                ++steps;
                if (!into) return bx_error_none;
                return compute_message(clique, clique->walk_from);
            });
        bx::detail::count_walk_steps(steps);
        return result;
    }

    // The message from a clique to its neighbour: the clique with its other
    // incoming messages and its policies, marginalized onto their separator
    // (probabilities and expected utilities), the probabilities scaled by
    // their largest entry.
    bx_error_t compute_message(clique_t* clique, clique_t* toward) noexcept
    {
        link_t* link = link_to(clique, toward);
        if (BX_NEVER(!link || !link->outgoing_message)) return _bx_set_error(bx_error_error);
        message_t* message = link->outgoing_message;
        save(clique);
        bx_error_t result = absorb_messages(clique, toward);
        if (!result) result = combine_policies(clique, nullptr);
        if (!result)
            result = _bx_marginalize(link->separator_control, bx_equilibrium_sum, bx_evidence_mode_normal,
                                     /*restrict_=*/1);
        if (result) return _bx_set_error(result);
        _bx_copy_to_table_pair(message->probability, message->utility, bx_equilibrium_sum);
        double largest = 0.0;
        const bx_number_t* entries = message->probability->data;
        for (size_t i = 0; i < message->probability->size; ++i)
            if (entries[i] > largest) largest = entries[i];
        if (bx_error_t check = _bx_check_norm_factor(largest)) return check;
        _bx_normalize_with(message->probability, largest);
        message->valid = 1;
        restore(clique);
        return bx_error_none;
    }

    // Multiplies the incoming messages of the clique, except the one from
    // `except`, into its tables through the separators they stand for.
    static bx_error_t absorb_messages(clique_t* clique, const clique_t* except) noexcept
    {
        for (link_t* link = clique->neighbors; link; link = link->next) {
            message_t* message = link->incoming_message;
            if (!message || link->neighbor == except) continue;
            _bx_control_structure* control = link->separator_control;
            _bx_copy_table_data(control->small_probability, message->probability);
            if (message->utility) _bx_copy_table_data(control->small_utility, message->utility);
            if (bx_error_t result = _bx_combine(control, /*simplify=*/0)) return _bx_set_error(result);
        }
        return bx_error_none;
    }

    // Multiplies the policies of the decisions to update that live in the
    // clique into it, in decision order, except that of `except`.
    bx_error_t combine_policies(const clique_t* clique, const node_t* except) const noexcept
    {
        const size_t first = first_policy_[clique->tree_position],
                     end = first_policy_[clique->tree_position + 1];
        bx::detail::count_walk_steps(end - first);
        for (size_t i = first; i < end; ++i) {
            node_t* d = policies_[i];
            if (d == except) continue;
            if (bx_error_t result = _bx_combine(d->table_control, /*simplify=*/0)) return _bx_set_error(result);
        }
        return bx_error_none;
    }

    // Every message directed away from the clique becomes invalid. A
    // message is computed only after the messages it depends on, so every
    // message beyond an invalid one is invalid already: the walk stops
    // there, and each message is invalidated once per time it was valid.
    void invalidate_messages_from(clique_t* clique) noexcept
    {
        size_t steps = 0;
        bx::detail::walk_cliques(
            clique, nullptr,
            [](clique_t*, link_t* link) { return link->outgoing_message && link->outgoing_message->valid; },
            [&steps](clique_t*, link_t* into) {
                ++steps;
                if (into) into->outgoing_message->valid = 0;
            },
            bx::detail::no_clique_visit{});
        bx::detail::count_walk_steps(steps);
    }

    // Whether the expected utilities of the contraction are finite: sums of
    // finite utilities may leave the range, and no policy is best among
    // infinities or NaN.
    bool has_finite_contraction(const node_t* decision) const noexcept
    {
        const size_t n = decision->table->size;
        const double* values = static_cast<const double*>(domain_->scratch) + n;
        return std::all_of(values, values + n, [](double v) { return std::isfinite(v); });
    }

    // Improves the decision's policy in place from the contraction in the
    // second half of the scratch buffer (the sum of probability times
    // utility per family configuration, in the order of the policy). For each
    // parent configuration, the states within the tolerance of the best are
    // the maximizers; weight on any other state moves to them, in the
    // proportions the maximizers had, or evenly when they had none. A
    // configuration whose weight is all on maximizers keeps its weights.
    // True when some weight moved.
    bool improve_policy(node_t* decision) const noexcept
    {
        _bx_table_structure* policy = decision->table;
        const size_t n = policy->size, states = decision->discrete.number_of_states;
        const double* values = static_cast<const double*>(domain_->scratch) + n;
        bx_number_t* weights = policy->data;
        // The decision's stride in its table: 1 when it is the last node, as
        // the table is made.
        size_t stride = 1;
        for (size_t i = policy->discrete_count; i-- > 0 && policy->nodes[i] != decision;)
            stride *= policy->nodes[i]->discrete.number_of_states;
        const size_t block = states * stride;
        bool changed = false;
        for (size_t outer = 0; outer < n; outer += block)
            for (size_t inner = 0; inner < stride; ++inner) {
                const size_t base = outer + inner;
                double best = values[base];
                for (size_t s = 1; s < states; ++s) best = std::max(best, values[base + s * stride]);
                const double threshold = best >= 0 ? best * (1 - tie_tolerance) : best * (1 + tie_tolerance);
                size_t maximizers = 0;
                double kept = 0.0;
                bool moved = false;
                for (size_t s = 0; s < states; ++s) {
                    bx_number_t& weight = weights[base + s * stride];
                    if (values[base + s * stride] >= threshold) {
                        ++maximizers;
                        kept += weight;
                    } else if (weight > 0) {
                        weight = 0;
                        moved = true;
                    }
                }
                if (!moved) continue;
                changed = true;
                for (size_t s = 0; s < states; ++s) {
                    bx_number_t& weight = weights[base + s * stride];
                    if (kept > 0)
                        weight = bx_number_t(weight / kept);
                    else if (values[base + s * stride] >= threshold)
                        weight = bx_number_t(1.0 / double(maximizers));
                }
            }
        return changed;
    }

    // Propagation with the new policies: they are multiplied into their
    // cliques, the marked cliques collected to the root, the root
    // normalized, and everything distributed from it.
    bx_error_t propagate_policies() noexcept
    {
        if (bx_error_t result = combine_all_policies()) return result;
        if (bx_error_t result =
                _bx_collect_evidence(root_, nullptr, nullptr, bx_equilibrium_sum, bx_evidence_mode_normal))
            return result;
        const double c = _bx_normalization_constant(root_->probability_table, bx_equilibrium_sum,
                                                    bx_evidence_mode_normal, /*restrict_=*/1);
        if (bx_error_t result = _bx_check_norm_factor(c)) return result;
        _bx_normalize_with(root_->probability_table, c);
        tree_->running_normalization_constant *= c;
        tree_->log_running_normalization_constant += std::log(c);
        for (clique_t** clique = tree_->cliques; *clique; ++clique) (*clique)->mark = 1;
        if (bx_error_t result = _bx_distribute_evidence(root_, nullptr, nullptr, bx_equilibrium_sum,
                                                        bx_evidence_mode_normal, /*restrict_=*/1))
            return result;
        // Beliefs changed: values of function nodes computed from them are
        // out of date.
        domain_->function_values_valid[bx_function_values_from_beliefs] = 0;
        if (bx_error_t result =
                _bx_update_beliefs(tree_->nodes, bx_equilibrium_sum, bx_evidence_mode_normal, /*restrict_=*/1))
            return result;
        if (bx_error_t result = _bx_update_utilities(tree_, /*restrict_=*/1)) return result;
        tree_->equilibrium = bx_equilibrium_sum;
        return _bx_set_error(bx_error_none);
    }

    bx_error_t combine_all_policies() const noexcept
    {
        for (node_t** decision = tree_->decision_order; *decision; ++decision)
            if (is_updatable(*decision))
                if (bx_error_t result = _bx_combine((*decision)->table_control, /*simplify=*/0))
                    return _bx_set_error(result);
        return bx_error_none;
    }

    // The clique's tables before a change, probabilities first; the one
    // buffer fits the largest marked clique, and saves never nest.
    void save(const clique_t* clique) noexcept
    {
        const _bx_table_structure* p = clique->probability_table;
        std::memcpy(backup_, p->data, p->size * sizeof(bx_number_t));
        if (const _bx_table_structure* u = clique->utility_table)
            std::memcpy(backup_ + p->size, u->data, u->size * sizeof(bx_number_t));
    }

    void restore(clique_t* clique) const noexcept
    {
        _bx_table_structure* p = clique->probability_table;
        std::memcpy(p->data, backup_, p->size * sizeof(bx_number_t));
        if (_bx_table_structure* u = clique->utility_table)
            std::memcpy(u->data, backup_ + p->size, u->size * sizeof(bx_number_t));
    }

    _bx_jt_structure* tree_;
    _bx_domain_structure* domain_;
    clique_t* root_ = nullptr;
    message_t* messages_ = nullptr;
    size_t message_count_ = 0;
    bx_number_t* backup_ = nullptr;
    node_t** policies_ = nullptr;  // the decisions to update, grouped by clique
    size_t* first_policy_ = nullptr;  // where each clique's group starts, by tree position
};

}  // namespace

BX_API bx_status_t bx_domain_update_policies(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    return bx::detail::call_status([&]() -> bx_error_t {
        if (!domain->compiled) return bx_error_not_compiled;
        if (!_bx_domain_equilibrium_is_sum_normal(domain) || _bx_domain_evidence_to_propagate(domain) ||
            _bx_domain_tables_to_propagate(domain))
            return bx_error_usage;
        if (domain->utility_count == 0) return bx_error_none;
        bx::detail::worker_scope workers(domain);
        for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
            bx_error_t result;
            {
                tree_update update(tree);
                result = update.run();
            }
            if (result) {
                // The messages are freed; the tree goes back to its prior
                // and the first cause is reported.
                (void)_bx_jt_reset_inference_engine(tree, /*all_policies=*/1, /*calibrate=*/1);
                return _bx_set_error(result);
            }
        }
        return bx_error_none;
    });
}
