// gaussian_oracle.cpp: enumeration of the discrete configurations of small
// CG networks with Gaussian conditioning per configuration, random CG
// networks and evidence, and building them in a domain.
#include "support/gaussian_oracle.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace bx::test {

namespace {

// Used in the normal density of each entered value during the conditioning in
// cg_oracle_components.
constexpr double kPi = 3.141592653589793;

// The index of a node's configuration of its discrete parents, the first
// parent most significant.
size_t parent_index(const cg_network& net, const cg_node& node, const std::vector<size_t>& states)
{
    // Mixed radix over the discrete parents only, in the order of node.parents, the first most
    // significant; e.g. discrete parents with 3 and 2 states, in states 2 and 1, give 2*2 + 1 = 5.
    // Continuous parents are skipped, so their entries in states are never read.
    size_t index = 0;
    for (size_t p : node.parents)
        if (!net.nodes[p].continuous) index = index * net.nodes[p].states + states[p];
    return index;
}

std::vector<size_t> continuous_parents(const cg_network& net, const cg_node& node)
{
    // Keeps the order of node.parents, so position k here matches coefficient k of each beta list.
    std::vector<size_t> result;
    for (size_t p : node.parents)
        if (net.nodes[p].continuous) result.push_back(p);
    return result;
}

// Calls visit(states, weight) for every configuration of the discrete
// nodes, the first node most significant, with the product of the discrete
// tables and findings.
template <class Visit>
void enumerate(const cg_network& net, const cg_evidence& evidence, Visit&& visit)
{
    const size_t n = net.nodes.size();
    // One state per node index so that parent_index can read states directly; the entries of
    // continuous nodes stay 0 throughout.
    std::vector<size_t> states(n, 0);
    for (;;) {
        double weight = 1.0;
        // Multiplying stops once the weight reaches 0, but that configuration is still visited
        // with weight 0 and the callers drop it. A findings vector shorter than the nodes, or an
        // empty entry, means no findings for that node.
        for (size_t i = 0; i < n && weight != 0.0; ++i) {
            const cg_node& node = net.nodes[i];
            if (node.continuous) continue;
            weight *= node.table[parent_index(net, node, states) * node.states + states[i]];
            if (i < evidence.findings.size() && !evidence.findings[i].empty())
                weight *= evidence.findings[i][states[i]];
        }
        visit(states, weight);
        // Odometer step: the last discrete node varies fastest, continuous nodes are skipped, and
        // carrying past the first discrete node ends the enumeration. With no discrete node the
        // single all-zero configuration is visited once.
        size_t i = n;
        for (;;) {
            if (i == 0) return;
            --i;
            if (net.nodes[i].continuous) continue;
            if (++states[i] < net.nodes[i].states) break;
            states[i] = 0;
        }
    }
}

}  // namespace

std::vector<cg_component> cg_oracle_components(const cg_network& net, const cg_evidence& evidence)
{
    const size_t n = net.nodes.size();
    std::vector<cg_component> components;
    enumerate(net, evidence, [&](const std::vector<size_t>& states, double weight) {
        // The negated comparison also drops NaN weights.
        if (!(weight > 0.0)) return;
        cg_component c;
        c.states = states;
        c.mean.assign(n, 0.0);
        c.covariance.assign(n, std::vector<double>(n, 0.0));
        auto& mu = c.mean;
        auto& cov = c.covariance;
        // The joint Gaussian of the continuous nodes from the regressions,
        // parents first.
        std::vector<size_t> done;
        // Nodes are taken in index order, so every continuous parent is already in done with its
        // mean and covariances filled; the mean is alpha plus the coefficients times the parents'
        // means.
        for (size_t i = 0; i < n; ++i) {
            const cg_node& node = net.nodes[i];
            if (!node.continuous) continue;
            const size_t config = parent_index(net, node, states);
            const std::vector<size_t> cp = continuous_parents(net, node);
            const std::vector<double>& beta = node.beta[config];
            mu[i] = node.alpha[config];
            for (size_t k = 0; k < cp.size(); ++k) mu[i] += beta[k] * mu[cp[k]];
            // The covariance with each earlier continuous node j is the coefficient-weighted sum
            // of the parents' covariances with j. This must run before the diagonal, which reads
            // the cov[cp[k]][i] entries written here.
            for (size_t j : done) {
                double s = 0.0;
                for (size_t k = 0; k < cp.size(); ++k) s += beta[k] * cov[cp[k]][j];
                cov[i][j] = cov[j][i] = s;
            }
            // Variance is gamma plus the quadratic form of beta with the parents' covariance.
            // Example: X ~ N(0, 1) and Y = X + N(0, 1) give cov[Y][X] = 1 and cov[Y][Y] = 1 + 1*1
            // = 2.
            double v = node.gamma[config];
            for (size_t k = 0; k < cp.size(); ++k) v += beta[k] * cov[cp[k]][i];
            cov[i][i] = v;
            done.push_back(i);
        }
        // Condition on the values one at a time.
        for (size_t o = 0; o < n && weight > 0.0; ++o) {
            // A values vector shorter than the nodes, or an empty entry, means no value.
            if (o >= evidence.values.size() || !evidence.values[o]) continue;
            const double y = *evidence.values[o], v = cov[o][o];
            // A discrete node's row stays 0, and a node fixed by earlier values is left with no
            // variance, so a value on either makes the weight 0 and the component is dropped.
            if (!(v > 0.0)) {
                weight = 0.0;
                break;
            }
            const double d = y - mu[o];
            // The density of y under the marginal already conditioned on earlier values, so by the
            // chain rule the product over all values is their joint density.
            weight *= std::exp(-0.5 * d * d / v) / std::sqrt(2.0 * kPi * v);
            // Copied because the update below overwrites row o while still reading it. Example: Y
            // with mean 0, variance 2, cov[X][Y] = 1, y = 2: d = 2, X's mean becomes 0 + 1*2/2 = 1
            // and its variance 1 - 1*1/2 = 0.5.
            const std::vector<double> column = cov[o];
            for (size_t i = 0; i < n; ++i) {
                mu[i] += column[i] * d / v;
                for (size_t j = 0; j < n; ++j) cov[i][j] -= column[i] * column[j] / v;
            }
            // Pins the observed node exactly to y with a zero row and column, which the update
            // leaves only up to rounding.
            mu[o] = y;
            for (size_t i = 0; i < n; ++i) cov[o][i] = cov[i][o] = 0.0;
        }
        // The conditioning loop may have ended with weight 0.
        if (!(weight > 0.0)) return;
        c.weight = weight;
        components.push_back(std::move(c));
    });
    return components;
}

cg_posterior cg_oracle_posterior(const cg_network& net, const cg_evidence& evidence)
{
    const size_t n = net.nodes.size();
    // The weights are unnormalized; their sum is the density of all the evidence.
    const std::vector<cg_component> components = cg_oracle_components(net, evidence);
    cg_posterior result;
    result.beliefs.resize(n);
    result.means.assign(n, 0.0);
    result.variances.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i)
        if (!net.nodes[i].continuous) result.beliefs[i].assign(net.nodes[i].states, 0.0);
    // Beliefs and means accumulate weight-scaled and are divided by the total afterwards; discrete
    // nodes keep mean and variance 0.
    for (const cg_component& c : components) {
        result.density += c.weight;
        for (size_t i = 0; i < n; ++i) {
            if (net.nodes[i].continuous)
                result.means[i] += c.weight * c.mean[i];
            else
                result.beliefs[i][c.states[i]] += c.weight;
        }
    }
    const double total = result.density;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (size_t i = 0; i < n; ++i) {
        // With no component the total is 0, and every belief and continuous mean becomes NaN
        // instead of being divided by 0.
        for (double& b : result.beliefs[i]) b = total > 0.0 ? b / total : nan;
        if (net.nodes[i].continuous) result.means[i] = total > 0.0 ? result.means[i] / total : nan;
    }
    // The mixture's variance: the weighted component variances plus the
    // spread of the component means.
    for (const cg_component& c : components)
        for (size_t i = 0; i < n; ++i) {
            if (!net.nodes[i].continuous) continue;
            // Uses the normalized mixture mean, so this pass must follow the division above.
            // Example: weights 0.5 and 0.5, means 0 and 2, variances 1: 0.5*(1 + 1) + 0.5*(1 + 1)
            // = 2 before dividing by the total of 1.
            const double d = c.mean[i] - result.means[i];
            result.variances[i] += c.weight * (c.covariance[i][i] + d * d);
        }
    for (size_t i = 0; i < n; ++i)
        if (net.nodes[i].continuous) result.variances[i] = total > 0.0 ? result.variances[i] / total : nan;
    return result;
}

cg_network cg_two_component_mixture()
{
    // D has no parents, so its table is one column of two; X gets one alpha and gamma per state of
    // D and empty coefficient lists, having no continuous parent.
    cg_node d, x;
    d.states = 2;
    d.table = {0.5, 0.5};
    x.continuous = true;
    x.parents = {0};
    x.alpha = {0.0, 2.0};
    x.gamma = {1.0, 1.0};
    x.beta = {{}, {}};
    cg_network net;
    net.nodes = {d, x};
    return net;
}

cg_network cg_random_network(bf_random& random, const cg_network_options& options)
{
    const size_t discrete = random.below(options.max_discrete + 1);
    // Requires max_continuous >= min_continuous, since the difference is unsigned.
    const size_t continuous =
        options.min_continuous + random.below(options.max_continuous - options.min_continuous + 1);
    // Interleave the kinds at random.
    std::vector<bool> kinds(discrete, false);
    kinds.insert(kinds.end(), continuous, true);
    // Shuffle of the kinds; this order fixes the node indices, and parents are drawn only from
    // lower indices, so the network is acyclic.
    for (size_t i = kinds.size(); i > 1; --i) {
        const size_t j = random.below(i);
        const bool t = kinds[i - 1];
        kinds[i - 1] = kinds[j];
        kinds[j] = t;
    }
    cg_network net;
    for (size_t i = 0; i < kinds.size(); ++i) {
        cg_node node;
        node.continuous = kinds[i];
        std::vector<size_t> earlier_discrete, earlier_continuous;
        for (size_t p = 0; p < i; ++p) (net.nodes[p].continuous ? earlier_continuous : earlier_discrete).push_back(p);
        // Partial shuffle of the pool: its first wanted entries become distinct parents, wanted
        // capped at the pool's size.
        auto pick = [&](std::vector<size_t>& pool, size_t wanted) {
            wanted = std::min(wanted, pool.size());
            for (size_t k = 0; k < wanted; ++k) {
                const size_t j = k + random.below(pool.size() - k);
                std::swap(pool[k], pool[j]);
                node.parents.push_back(pool[k]);
            }
        };
        // Discrete nodes draw only discrete parents, as the network requires; the draws happen in
        // a fixed order, so a seed reproduces the same network.
        pick(earlier_discrete, random.below(options.max_discrete_parents + 1));
        if (node.continuous) pick(earlier_continuous, random.below(options.max_continuous_parents + 1));
        // Parent lists in a random order, the kinds mixed.
        for (size_t k = node.parents.size(); k > 1; --k) std::swap(node.parents[k - 1], node.parents[random.below(k)]);
        // Only discrete parents count: parents with 2 and 3 states plus a continuous one give 6
        // columns.
        size_t configurations = 1;
        for (size_t p : node.parents)
            if (!net.nodes[p].continuous) configurations *= net.nodes[p].states;
        if (!node.continuous) {
            node.states = options.min_states + random.below(options.max_states - options.min_states + 1);
            node.table.resize(configurations * node.states);
            for (size_t c = 0; c < configurations; ++c) {
                double sum = 0.0;
                for (size_t s = 0; s < node.states; ++s) {
                    // An entry is 0 with probability zero_probability, otherwise 0.05 plus a
                    // uniform draw, keeping nonzero entries away from 0.
                    const double v = random.uniform() < options.zero_probability ? 0.0 : 0.05 + random.uniform();
                    node.table[c * node.states + s] = v;
                    sum += v;
                }
                // An all-zero column gets a 1 at a random state, so the normalization never
                // divides by 0.
                if (sum == 0.0) {
                    node.table[c * node.states + random.below(node.states)] = sum = 1.0;
                }
                for (size_t s = 0; s < node.states; ++s) node.table[c * node.states + s] /= sum;
            }
        } else {
            // One coefficient per continuous parent in every configuration.
            const size_t cp = continuous_parents(net, node).size();
            for (size_t c = 0; c < configurations; ++c) {
                node.alpha.push_back(4.0 * random.uniform() - 2.0);
                node.gamma.push_back(0.2 + 2.0 * random.uniform());
                std::vector<double> beta(cp);
                for (double& b : beta)
                    b = random.uniform() < options.zero_coefficient ? 0.0 : 3.0 * random.uniform() - 1.5;
                node.beta.push_back(std::move(beta));
            }
        }
        net.nodes.push_back(std::move(node));
    }
    return net;
}

cg_evidence cg_random_evidence(bf_random& random, const cg_network& net, double probability)
{
    const size_t n = net.nodes.size();
    cg_evidence evidence;
    evidence.findings.resize(n);
    evidence.values.resize(n);
    // The prior moments place each value at the prior mean plus (4u - 2) standard deviations, u
    // being a uniform draw.
    const cg_posterior prior = cg_oracle_posterior(net, {});
    for (size_t i = 0; i < n; ++i) {
        const cg_node& node = net.nodes[i];
        // This draw is made for every node, observed or not, so the sequence of draws depends only
        // on the seed and the network.
        if (random.uniform() >= probability) continue;
        if (node.continuous) {
            evidence.values[i] = prior.means[i] + (4.0 * random.uniform() - 2.0) * std::sqrt(prior.variances[i]);
            continue;
        }
        std::vector<double> findings(node.states, 0.0);
        // Half the time a selection; otherwise a likelihood whose entries are 0 with probability
        // 0.2, an all-zero one getting 0.5 at a random state.
        if (random.uniform() < 0.5) {
            findings[random.below(node.states)] = 1.0;
        } else {
            bool positive = false;
            for (double& f : findings) {
                f = random.uniform() < 0.2 ? 0.0 : random.uniform();
                positive = positive || f > 0.0;
            }
            if (!positive) findings[random.below(node.states)] = 0.5;
        }
        evidence.findings[i] = std::move(findings);
    }
    return evidence;
}

bx_domain_t cg_build_domain(const cg_network& net, std::vector<bx_node_t>& nodes)
{
    bx_domain_t domain = bx_new_domain();
    // Returns before nodes is cleared when no domain is made.
    if (!domain) return nullptr;
    nodes.clear();
    // Maps engine handles back to network indices to read each table's node order.
    std::unordered_map<bx_node_t, size_t> index_of;
    // Scratch states per network index, decoded from each table index and read by parent_index;
    // entries outside the current table hold values left from earlier nodes.
    std::vector<size_t> states(net.nodes.size(), 0);
    bool ok = true;
    for (size_t i = 0; i < net.nodes.size() && ok; ++i) {
        const cg_node& described = net.nodes[i];
        bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance,
                                            described.continuous ? bx_node_kind_continuous : bx_node_kind_discrete);
        // Each step runs only while ok; nodes[p] exists because parents precede the node.
        ok = node && (described.continuous || bx_node_set_number_of_states(node, described.states) == 0);
        for (size_t p : described.parents) ok = ok && bx_node_add_parent(node, nodes[p]) == 0;
        bx_table_t table = ok ? bx_node_get_table(node) : nullptr;
        ok = ok && table;
        if (!ok) break;
        index_of.emplace(node, i);
        nodes.push_back(node);
        // The engine orders the table's nodes its own way: map each of its
        // configurations to ours.
        std::vector<size_t> order;  // network index of each discrete table node
        // The table's node list is read up to a null entry or the first non-discrete node; only
        // the discrete ones index configurations.
        for (bx_node_t* t = bx_table_get_nodes(table); t && *t; ++t) {
            if (bx_node_get_kind(*t) != bx_node_kind_discrete) break;
            order.push_back(index_of.at(*t));
        }
        const size_t size = bx_table_get_size(table);
        for (size_t e = 0; e < size && ok; ++e) {
            size_t rest = e;
            // Decodes e in mixed radix, the last table node fastest. Example: order {2, 0} with 3
            // and 2 states, e = 4: node 0 gets 4 % 2 = 0, rest 2, then node 2 gets 2 % 3 = 2.
            for (size_t j = order.size(); j-- > 0;) {
                states[order[j]] = rest % net.nodes[order[j]].states;
                rest /= net.nodes[order[j]].states;
            }
            // Our column for the decoded configuration; a discrete node's own state is also among
            // the table nodes and picks the entry within that column.
            const size_t mine = parent_index(net, described, states);
            if (!described.continuous) {
                bx_table_get_data(table)[e] = bx_number_t(described.table[mine * described.states + states[i]]);
                continue;
            }
            // For a continuous node e indexes the configurations of its discrete parents, and the
            // CG parameters are set per e, the coefficients per continuous parent.
            ok = bx_node_set_alpha(node, described.alpha[mine], e) == 0 && bx_node_set_gamma(node, described.gamma[mine], e) == 0;
            const std::vector<size_t> cp = continuous_parents(net, described);
            for (size_t k = 0; k < cp.size() && ok; ++k)
                ok = bx_node_set_beta(node, described.beta[mine][k], nodes[cp[k]], e) == 0;
        }
    }
    // On any failure the partly built domain is deleted and nodes emptied, so the caller gets
    // either a complete build or null.
    if (!ok || nodes.size() != net.nodes.size()) {
        bx_domain_delete(domain);
        nodes.clear();
        return nullptr;
    }
    return domain;
}

bx_status_t cg_enter_case(const cg_evidence& evidence, const std::vector<bx_node_t>& nodes)
{
    // Findings go first; the first nonzero status from either step is returned at once, with the
    // earlier entries left entered.
    if (bx_status_t status = bf_enter_evidence(evidence.findings, nodes)) return status;
    // Stops at the shorter of the two vectors.
    for (size_t i = 0; i < evidence.values.size() && i < nodes.size(); ++i)
        if (evidence.values[i])
            if (bx_status_t status = bx_node_enter_value(nodes[i], *evidence.values[i])) return status;
    return 0;
}

}  // namespace bx::test
