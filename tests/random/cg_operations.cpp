// cg_operations.cpp: the operation of the random call-sequence test over
// conditional-Gaussian networks. It builds a small random network of its
// own (discrete chance nodes, and continuous chance nodes with discrete and
// continuous parents), sets its parameters, enters discrete findings and
// continuous values, propagates, and holds the beliefs, means, variances,
// distributions and densities to an exact oracle: per configuration of the
// discrete nodes, the joint normal distribution of the continuous nodes,
// conditioned on the entered values, weighted by the probability of the
// configuration and the density of the values.
#include "random/operations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <sstream>

namespace bx::test::random_calls {

namespace {

// Beliefs, means and variances of the CG networks against the oracle, after
// the sequence's operations have rounded them many times.
constexpr double cg_tolerance = per_number_type(2e-3, 1e-7);

// Builds a small random conditional-Gaussian network through the bx calls and keeps a copy of its
// structure, parameters and evidence in cg_network, so that enumerate_cg can give exact answers to
// compare against. run_cg_network creates the nodes and parents, fills the discrete tables and the
// alpha, gamma and beta parameters, and checks that bad parameters and values are refused. It then
// compiles, enters findings and values in both the engine and the copy, and propagates.
// check_propagated compares beliefs, means, variances, distributions, densities and the constant
// with the oracle's components. learn_from_cases sometimes follows to test the log-likelihood and
// EM learning. Any sequence_failure thrown by the checks gets describe(net) appended.
struct cg_discrete {
    bx_node_t handle = nullptr;
    // Number of states; every table over this node has this many entries in each row.
    size_t states = 0;
    std::vector<size_t> parents;        // discrete nodes, in parent order
    // Entry for parent configuration p and state s sits at p * states + s, where p comes from
    // configuration_index over parents. It holds the value read back from the engine, so the
    // oracle uses exactly the engine's rounded numbers.
    std::vector<long double> table;     // normalized, over the parents then the node
    std::vector<long double> finding;   // empty: none
};

// Copy of one continuous node. Its alpha, gamma and beta are indexed by configuration_index over
// discrete_parents, so their order must match the engine's configuration order.
struct cg_continuous {
    bx_node_t handle = nullptr;
    // Kept newest first, because each new parent is inserted at the front. This matches the
    // engine's tables, where the newest discrete parent is the most significant index.
    std::vector<size_t> discrete_parents;
    std::vector<size_t> continuous_parents;  // earlier continuous nodes
    // Per configuration of the discrete parents: intercept, variance and
    // one coefficient per continuous parent.
    std::vector<double> alpha, gamma;
    // beta[c][p] is the coefficient, in configuration c, on continuous_parents[p].
    std::vector<std::vector<double>> beta;
    // When set, value was entered as evidence. Each component then conditions on it and multiplies
    // in its density.
    bool observed = false;
    double value = 0;
};

// Node numbers used in parents lists and configurations are indices into these two vectors.
struct cg_network {
    std::vector<cg_discrete> discrete;
    std::vector<cg_continuous> continuous;
};

// The index of the configuration of some discrete nodes within a full
// configuration (the first node most significant).
size_t configuration_index(const cg_network& net, const std::vector<size_t>& nodes, const std::vector<size_t>& config)
{
    // Mixed-radix digits, with the last node least significant. For example, nodes {2, 0} with 3
    // and 2 states and config[2] = 1, config[0] = 1 give (0 * 3 + 1) * 2 + 1 = 3. An empty node
    // list gives 0.
    size_t index = 0;
    for (size_t k : nodes) index = index * net.discrete[k].states + config[k];
    return index;
}

size_t configuration_count(const cg_network& net, const std::vector<size_t>& nodes)
{
    // Product of the state counts. An empty list gives 1, so a node with no discrete parents has a
    // single configuration.
    size_t count = 1;
    for (size_t k : nodes) count *= net.discrete[k].states;
    return count;
}

// One configuration of the discrete nodes: its weight (probability of the
// configuration and the discrete findings, times the density of the
// continuous values) and the conditional mean and variance of every
// continuous node given the values.
struct cg_component {
    // Not normalized. The sum over all components is the probability of the discrete findings
    // times the density of the entered values.
    long double weight = 0;
    // Indexed like cg_network::continuous. An observed node has its value as its mean and a
    // variance of 0.
    std::vector<long double> mean, variance;
};

// Solves A x = b in place for a small symmetric positive definite A;
// returns the determinant of A.
long double solve(std::vector<std::vector<long double>> a, std::vector<long double>& b)
{
    // Gauss-Jordan elimination with partial pivoting. a is taken by value, so the caller's matrix
    // survives and can be solved again against other right-hand sides. A zero pivot, meaning a
    // singular a, would divide by zero.
    const size_t n = b.size();
    long double determinant = 1;
    for (size_t c = 0; c < n; ++c) {
        size_t pivot = c;
        for (size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        // Each row swap flips the sign of the determinant.
        if (pivot != c) determinant = -determinant;
        // The determinant is the product of the pivots taken before elimination. For a = [[4]] and
        // b = [2] this gives a determinant of 4 and then x = 0.5.
        determinant *= a[c][c];
        // Clears column c in every other row, above as well as below, so that a ends up diagonal
        // and no back-substitution is needed.
        for (size_t r = 0; r < n; ++r) {
            if (r == c) continue;
            const long double factor = a[r][c] / a[c][c];
            for (size_t k = c; k < n; ++k) a[r][k] -= factor * a[c][k];
            b[r] -= factor * b[c];
        }
    }
    // With a diagonal, each unknown is its right-hand side divided by the pivot.
    for (size_t c = 0; c < n; ++c) b[c] /= a[c][c];
    return determinant;
}

// Returns one component per configuration of all discrete nodes, in the order of
// configuration_index over 0..n-1. Run it only after every finding and value has been mirrored
// into net.
std::vector<cg_component> enumerate_cg(const cg_network& net)
{
    std::vector<size_t> all(net.discrete.size());
    for (size_t k = 0; k < all.size(); ++k) all[k] = k;
    // All discrete nodes, listed in index order, so the component index is their full
    // configuration number.
    const size_t count = configuration_count(net, all);
    const size_t m = net.continuous.size();
    std::vector<cg_component> result;
    for (size_t index = 0; index < count; ++index) {
        std::vector<size_t> config(net.discrete.size());
        // Decodes index into states, last node first, as the inverse of configuration_index. With
        // states {2, 3} and index 4: k = 1 gives 4 % 3 = 1 and rest = 1; k = 0 gives 1 % 2 = 1; so
        // config = {1, 1}.
        for (size_t k = net.discrete.size(), rest = index; k-- > 0;) {
            config[k] = rest % net.discrete[k].states;
            rest /= net.discrete[k].states;
        }
        cg_component c;
        c.weight = 1;
        for (size_t k = 0; k < net.discrete.size(); ++k) {
            const cg_discrete& x = net.discrete[k];
            // The product of each node's table entry given its parents is the joint probability of
            // the configuration.
            c.weight *= x.table[configuration_index(net, x.parents, config) * x.states + config[k]];
            // A hard or soft finding multiplies in its likelihood for the node's state.
            if (!x.finding.empty()) c.weight *= x.finding[config[k]];
        }
        // The joint normal distribution of the continuous nodes.
        std::vector<long double> mean(m);
        // Built in node order. Continuous parents are always earlier nodes, so their means and
        // covariances are ready before node j needs them.
        std::vector<std::vector<long double>> cov(m, std::vector<long double>(m));
        for (size_t j = 0; j < m; ++j) {
            const cg_continuous& y = net.continuous[j];
            const size_t at = configuration_index(net, y.discrete_parents, config);
            mean[j] = y.alpha[at];
            // The mean is the intercept plus each coefficient times the parent's mean.
            for (size_t p = 0; p < y.continuous_parents.size(); ++p) mean[j] += y.beta[at][p] * mean[y.continuous_parents[p]];
            // Cov(Y_j, Y_k) for earlier k is the sum of beta_p times Cov(parent_p, Y_k). The noise
            // of node j is independent of all earlier nodes.
            for (size_t k = 0; k < j; ++k) {
                long double sum = 0;
                for (size_t p = 0; p < y.continuous_parents.size(); ++p)
                    sum += y.beta[at][p] * cov[y.continuous_parents[p]][k];
                cov[j][k] = cov[k][j] = sum;
            }
            // Var(Y_j) is gamma plus the sum of beta_p times Cov(Y_j, parent_p), using the row
            // just filled. Example: Y0 with alpha 1 and gamma 2, and Y1 = 0.5 Y0 + noise with
            // gamma 1, give cov[1][0] = 1 and a variance of Y1 of 1 + 0.5 * 1 = 1.5.
            long double variance = y.gamma[at];
            for (size_t p = 0; p < y.continuous_parents.size(); ++p)
                variance += y.beta[at][p] * cov[j][y.continuous_parents[p]];
            cov[j][j] = variance;
        }
        // Conditioning on the observed values.
        std::vector<size_t> seen;
        for (size_t j = 0; j < m; ++j)
            if (net.continuous[j].observed) seen.push_back(j);
        c.mean = mean;
        c.variance.resize(m);
        for (size_t j = 0; j < m; ++j) c.variance[j] = cov[j][j];
        // With no values entered, the weight stays the discrete probability and the means and
        // variances stay as they are.
        if (!seen.empty()) {
            const size_t n = seen.size();
            // s is the covariance of the observed nodes, residual is the values minus their means,
            // and z = s^-1 residual.
            std::vector<std::vector<long double>> s(n, std::vector<long double>(n));
            std::vector<long double> residual(n);
            for (size_t a = 0; a < n; ++a) {
                residual[a] = net.continuous[seen[a]].value - mean[seen[a]];
                for (size_t b = 0; b < n; ++b) s[a][b] = cov[seen[a]][seen[b]];
            }
            std::vector<long double> z = residual;
            const long double determinant = solve(s, z);
            long double quadratic = 0;
            for (size_t a = 0; a < n; ++a) quadratic += residual[a] * z[a];
            const long double pi = 3.14159265358979323846264338327950288L;
            // The weight is multiplied by the multivariate normal density of the values: exp(-r'
            // S^-1 r / 2) / sqrt((2 pi)^n det S). For n = 1, S = 2 and r = 0 this is 1 / sqrt(4
            // pi).
            c.weight *= std::exp(-quadratic / 2) / std::sqrt(std::pow(2 * pi, (long double)n) * determinant);
            for (size_t j = 0; j < m; ++j) {
                if (net.continuous[j].observed) {
                    c.mean[j] = net.continuous[j].value;
                    c.variance[j] = 0;
                    continue;
                }
                // Conditional mean m_j + Sigma_jo S^-1 r and conditional variance Sigma_jj -
                // Sigma_jo S^-1 Sigma_oj, with solved = S^-1 Sigma_oj.
                std::vector<long double> cross(n);
                for (size_t a = 0; a < n; ++a) cross[a] = cov[j][seen[a]];
                std::vector<long double> solved = cross;
                solve(s, solved);
                for (size_t a = 0; a < n; ++a) {
                    c.mean[j] += solved[a] * residual[a];
                    c.variance[j] -= solved[a] * cross[a];
                }
            }
        }
        result.push_back(c);
    }
    return result;
}

// The network, for a failure report.
std::string describe(const cg_network& net)
{
    std::ostringstream out;
    // 17 significant digits, so the printed doubles read back as the same values.
    out.precision(17);
    for (size_t k = 0; k < net.discrete.size(); ++k) {
        const cg_discrete& x = net.discrete[k];
        out << "  discrete " << k << ": " << x.states << " states, parents";
        for (size_t p : x.parents) out << " " << p;
        out << ", table";
        // Long doubles are printed as doubles, at the precision of the engine's parameters.
        for (long double e : x.table) out << " " << double(e);
        out << ", finding";
        for (long double f : x.finding) out << " " << double(f);
        out << "\n";
    }
    for (size_t j = 0; j < net.continuous.size(); ++j) {
        const cg_continuous& y = net.continuous[j];
        out << "  continuous " << j << ": discrete parents";
        for (size_t p : y.discrete_parents) out << " " << p;
        out << ", continuous parents";
        for (size_t p : y.continuous_parents) out << " " << p;
        // One block of alpha, gamma and beta per configuration of the discrete parents.
        for (size_t c = 0; c < y.alpha.size(); ++c) {
            out << "; alpha " << y.alpha[c] << " gamma " << y.gamma[c] << " beta";
            for (double b : y.beta[c]) out << " " << b;
        }
        if (y.observed) out << "; value " << y.value;
        out << "\n";
    }
    return out.str();
}

bool near(long double want, double got, double tolerance)
{
    // Absolute for small values and relative for large ones. With a tolerance of 2e-3, a want of 0
    // allows |got| <= 0.002 and a want of 100 allows a difference of 0.202.
    return std::fabs(double(want) - got) <= tolerance * (1 + std::fabs(double(want)));
}

// Lets the unique_ptr delete the domain on every exit, including the early return after a refused
// propagation and a rethrown sequence_failure.
struct domain_deleter {
    void operator()(_bx_domain_structure* d) const { bx_domain_delete(d); }
};

// The checks after a propagation of the network: beliefs, means, variances,
// distributions and densities against the oracle's components.
void check_propagated(world& w, bx_domain_t d, const cg_network& net, const std::vector<cg_component>& components,
                      long double total, int propagated);

// Complete cases of the network and EM learning of its continuous nodes.
void learn_from_cases(world& w, bx_domain_t d, const cg_network& net);

}  // namespace

// Order matters: the structure and parameters are set before compiling, evidence after compiling,
// and the oracle is computed only after all evidence is mirrored.
void run_cg_network(world& w)
{
    std::unique_ptr<_bx_domain_structure, domain_deleter> owner(bx_new_domain());
    bx_domain_t d = owner.get();
    BX_RC_CHECK(d, "bx_new_domain failed");
    cg_network net;
    const size_t discrete_count = 1 + w.below(3), continuous_count = 1 + w.below(3);
    note(w, text("CG network of %zu discrete and %zu continuous nodes", discrete_count, continuous_count));
    for (size_t k = 0; k < discrete_count; ++k) {
        cg_discrete x;
        x.handle = bx_domain_new_node(d, bx_node_category_chance, bx_node_kind_discrete);
        x.states = 2 + w.below(2);
        expect_code("bx_node_set_number_of_states", bx_node_set_number_of_states(x.handle, x.states), 0);
        // Each earlier discrete node may become a parent, so the discrete part stays acyclic.
        for (size_t p = 0; p < k; ++p)
            if (w.chance(0.5)) {
                // A new discrete parent becomes the first, the most
                // significant index of the tables.
                expect_code("bx_node_add_parent", bx_node_add_parent(x.handle, net.discrete[p].handle), 0);
                // Inserted at the front, mirroring the engine's newest-first order of table
                // indices.
                x.parents.insert(x.parents.begin(), p);
            }
        net.discrete.push_back(x);
    }
    for (cg_discrete& x : net.discrete) {
        bx_table_t table = bx_node_get_table(x.handle);
        number* data = bx_table_get_data(table);
        x.table.resize(bx_table_get_size(table));
        // Each run of states entries is one parent configuration. It is filled with entries,
        // normalized, and then copied back into the mirror.
        for (size_t begin = 0; begin < x.table.size(); begin += x.states) {
            long double sum = 0;
            // Stores each draw in the table and adds it to the row sum.
            for (size_t s = 0; s < x.states; ++s) sum += data[begin + s] = ordinary_entry(w);
            // Rounds the quotient to the number type, so the engine's row sums to 1 within that
            // type's rounding.
            for (size_t s = 0; s < x.states; ++s) data[begin + s] = number(data[begin + s] / sum);
            // Copies the engine's stored values, so the oracle and the engine agree to the last
            // digit.
            for (size_t s = 0; s < x.states; ++s) x.table[begin + s] = data[begin + s];
        }
    }
    for (size_t j = 0; j < continuous_count; ++j) {
        cg_continuous y;
        y.handle = bx_domain_new_node(d, bx_node_category_chance, bx_node_kind_continuous);
        BX_RC_CHECK(y.handle && bx_node_get_kind(y.handle) == bx_node_kind_continuous, "no continuous node");
        for (size_t p = 0; p < discrete_count; ++p)
            if (w.chance(0.5)) {
                expect_code("bx_node_add_parent", bx_node_add_parent(y.handle, net.discrete[p].handle), 0);
                y.discrete_parents.insert(y.discrete_parents.begin(), p);
            }
        // Only earlier continuous nodes may be parents. This keeps the graph acyclic and lets
        // enumerate_cg build means in node order.
        for (size_t p = 0; p < j; ++p)
            if (w.chance(0.5)) {
                expect_code("bx_node_add_parent", bx_node_add_parent(y.handle, net.continuous[p].handle), 0);
                // Appended, so beta[c][p] follows this order.
                y.continuous_parents.push_back(p);
            }
        // A continuous node is no parent of a discrete one.
        expect_code("bx_node_add_parent continuous to discrete",
                    bx_node_add_parent(net.discrete[0].handle, y.handle), usage);
        // One set of alpha, gamma and beta per configuration of the discrete parents. The count is
        // 1 when there are none.
        const size_t configurations = configuration_count(net, y.discrete_parents);
        for (size_t c = 0; c < configurations; ++c) {
            // Quarter steps are exact in binary, so the exact comparisons of the read-backs
            // further down can hold.
            y.alpha.push_back(std::round(w.random.uniform() * 40 - 20) / 4);
            // A gamma of at least 0.5 keeps every variance, and so every covariance matrix that is
            // solved, positive.
            y.gamma.push_back(0.5 + std::round(w.random.uniform() * 12) / 4);
            std::vector<double> beta;
            for (size_t p = 0; p < y.continuous_parents.size(); ++p) beta.push_back(std::round(w.random.uniform() * 8 - 4) / 4);
            y.beta.push_back(beta);
            expect_code("bx_node_set_alpha", bx_node_set_alpha(y.handle, y.alpha[c], c), 0);
            expect_code("bx_node_set_gamma", bx_node_set_gamma(y.handle, y.gamma[c], c), 0);
            for (size_t p = 0; p < beta.size(); ++p)
                expect_code("bx_node_set_beta",
                            bx_node_set_beta(y.handle, beta[p], net.continuous[y.continuous_parents[p]].handle, c), 0);
        }
        // Refusals: a negative variance, a NaN or infinite parameter (no
        // propagation can use it), an index past the last configuration, a
        // coefficient on a node that is no parent, a discrete node's
        // parameters.
        expect_code("bx_node_set_gamma negative", bx_node_set_gamma(y.handle, -1, 0), usage);
        // One non-finite value per node, logged so that a failure can be reproduced.
        const double odd = w.pick(std::vector<double>{std::nan(""), HUGE_VAL, -HUGE_VAL});
        note(w, text("CG parameters %g", odd));
        expect_code("bx_node_set_gamma", bx_node_set_gamma(y.handle, odd, 0), usage);
        expect_code("bx_node_set_alpha", bx_node_set_alpha(y.handle, odd, 0), usage);
        if (!y.continuous_parents.empty())
            expect_code("bx_node_set_beta",
                        bx_node_set_beta(y.handle, odd, net.continuous[y.continuous_parents[0]].handle, 0), usage);
        // configurations is one past the last valid index.
        expect_code("bx_node_set_alpha past the last", bx_node_set_alpha(y.handle, 1, configurations), usage);
        expect_code("bx_node_set_beta on a stranger", bx_node_set_beta(y.handle, 1, y.handle, 0), usage);
        expect_code("bx_node_set_alpha of a discrete node", bx_node_set_alpha(net.discrete[0].handle, 1, 0), usage);
        // The getters signal refusal with -1 and the usage code.
        BX_RC_CHECK(bx_node_get_gamma(y.handle, configurations) == -1 && bx_error_code() == usage, "a variance past the last");
        BX_RC_CHECK(bx_node_get_beta(y.handle, y.handle, 0) == -1 && bx_error_code() == usage, "a coefficient on itself");
        // Exact equality, because every parameter is a multiple of a quarter.
        for (size_t c = 0; c < configurations; ++c) {
            BX_RC_CHECK(bx_node_get_alpha(y.handle, c) == y.alpha[c] && bx_node_get_gamma(y.handle, c) == y.gamma[c],
                        "CG parameters did not stick");
            for (size_t p = 0; p < y.continuous_parents.size(); ++p)
                BX_RC_CHECK(bx_node_get_beta(y.handle, net.continuous[y.continuous_parents[p]].handle, c) == y.beta[c][p],
                            "a coefficient did not stick");
        }
        bx_table_t table = bx_node_get_table(y.handle);
        const size_t cg_size = bx_table_get_cg_size(table);
        // The node table has one entry per discrete configuration. Its CG size must be a positive
        // multiple of that.
        BX_RC_CHECK(bx_table_get_size(table) == configurations && cg_size != size_t(-1) && cg_size > 0 &&
                        cg_size % configurations == 0,
                    "the sizes of a node table: " << bx_table_get_size(table) << ", CG " << cg_size);
        // Without a continuous parent, the table's mean and variance per configuration are the
        // node's alpha and gamma. With a tail, the mean is refused.
        if (y.continuous_parents.empty()) {
            for (size_t c = 0; c < configurations; ++c)
                BX_RC_CHECK(bx_table_get_mean(table, c, y.handle) == y.alpha[c] &&
                                bx_table_get_variance(table, c, y.handle) == y.gamma[c],
                            "the node table's mean or variance is not its parameter");
        } else {
            BX_RC_CHECK(bx_table_get_mean(table, 0, y.handle) == -1 && bx_error_code() == usage,
                        "a mean of a table with a tail");
        }
        net.continuous.push_back(y);
    }
    // A continuous node does not mix with decisions.
    BX_RC_CHECK(!bx_domain_new_node(d, bx_node_category_decision, bx_node_kind_discrete) &&
                    bx_error_code() == bx_error_cg_limids_not_supported,
                "a decision beside continuous nodes");
    note(w, "CG network compile");
    // Compiled before any evidence is entered.
    expect_code("bx_domain_compile", bx_domain_compile(d), 0);
    // Evidence: discrete findings and continuous values near the means.
    for (cg_discrete& x : net.discrete)
        if (w.chance(0.3)) {
            const size_t s = w.below(x.states);
            expect_code("bx_node_select_state", bx_node_select_state(x.handle, s), 0);
            // A hard finding is 1 on the chosen state and 0 elsewhere.
            x.finding.assign(x.states, 0);
            x.finding[s] = 1;
        } else if (w.chance(0.2)) {
            x.finding.resize(x.states);
            for (size_t s = 0; s < x.states; ++s) {
                // Rounded to the number type before both the mirror and the engine use it, so the
                // two agree exactly.
                x.finding[s] = number(ordinary_finding_low + w.random.uniform());
                expect_code("bx_node_enter_finding", bx_node_enter_finding(x.handle, s, number(x.finding[s])), 0);
            }
        }
    for (cg_continuous& y : net.continuous) {
        if (!w.chance(0.35)) continue;
        y.observed = true;
        // A value near the first configuration's intercept, in quarter steps, so it reads back
        // exactly.
        y.value = y.alpha[0] + std::round(w.random.uniform() * 8 - 4) / 4;
        expect_code("bx_node_enter_value", bx_node_enter_value(y.handle, y.value), 0);
        BX_RC_CHECK(bx_node_get_entered_value(y.handle) == y.value, "the entered value did not stick");
    }
    // enter_value on a discrete node must return usage.
    BX_RC_CHECK(bx_node_enter_value(net.discrete[0].handle, 1) == usage, "a value for a discrete node");
    {
        // A value no density holds is refused, and the evidence stays.
        cg_continuous& y = net.continuous[w.below(net.continuous.size())];
        const double bad = w.pick(std::vector<double>{std::nan(""), -std::nan(""), HUGE_VAL, -HUGE_VAL});
        // Read only when a value exists, so it can be compared after the refusal.
        const double before = y.observed ? bx_node_get_entered_value(y.handle) : 0;
        BX_RC_CHECK(bx_node_enter_value(y.handle, bad) == usage && bx_error_code() == usage,
                    "a value that is not finite: " << bad);
        // The evidence flag and any earlier value must be unchanged.
        BX_RC_CHECK(bx_node_evidence_is_entered(y.handle) == (y.observed ? 1 : 0) &&
                        (!y.observed || bx_node_get_entered_value(y.handle) == before),
                    "a refused value changed the evidence");
    }
    note(w, "CG network propagate");
    // Uses the final evidence, because no evidence changes after this point.
    const std::vector<cg_component> components = enumerate_cg(net);
    long double total = 0;
    // total is the probability of the discrete findings times the density of the values, that is,
    // the normalization constant.
    for (const cg_component& c : components) total += c.weight;
    const int propagated = bx_domain_propagate(d, bx_equilibrium_sum, bx_evidence_mode_normal);
    // Evidence of a tiny density may be refused; none at all must be.
    if (!(total > 1e-30L) && propagated != 0) {
        BX_RC_CHECK(propagated == bx_error_low_density || propagated == bx_error_inconsistency_or_underflow ||
                        propagated == bx_error_rounding,
                    "evidence of density " << double(total) << " refused with code " << propagated);
        return;
    }
    // Fails only when total is 0 and the propagation still succeeded.
    BX_RC_CHECK(total > 0 || propagated != 0, "evidence of density 0 propagated");
    try {
        // Failures from either check are rethrown with the network appended.
        check_propagated(w, d, net, components, total, propagated);
        if (w.chance(0.5)) learn_from_cases(w, d, net);
    } catch (const sequence_failure& failure) {
        throw sequence_failure{failure.message + "\nCG network:\n" + describe(net)};
    }
}

namespace {

// Runs only after a successful propagation. Every belief is normalized by total.
void check_propagated(world& w, bx_domain_t d, const cg_network& net, const std::vector<cg_component>& components,
                      long double total, int propagated)
{
    // propagated must be 0 here, because the refused case returned earlier.
    expect_code("bx_domain_propagate", propagated, 0);
    bool values = false;
    for (const cg_continuous& y : net.continuous) values = values || y.observed;
    // The CG evidence flag is set exactly when some continuous value was entered.
    BX_RC_CHECK(bx_domain_cg_evidence_is_propagated(d) == int(values), "CG evidence propagated or not");
    // Discrete beliefs.
    std::vector<size_t> all(net.discrete.size());
    for (size_t k = 0; k < all.size(); ++k) all[k] = k;
    for (size_t k = 0; k < net.discrete.size(); ++k) {
        std::vector<long double> belief(net.discrete[k].states);
        for (size_t index = 0; index < components.size(); ++index) {
            size_t rest = index;
            // Finds node k's digit in the component index by dividing out the states of every
            // later, less significant node. With states {2, 3}, k = 0 and index 4: 4 / 3 = 1, and
            // 1 % 2 = 1.
            for (size_t j = net.discrete.size(); j-- > k + 1;) rest /= net.discrete[j].states;
            belief[rest % net.discrete[k].states] += components[index].weight / total;
        }
        for (size_t s = 0; s < belief.size(); ++s) {
            const double got = bx_node_get_belief(net.discrete[k].handle, s);
            BX_RC_CHECK(near(belief[s], got, cg_tolerance),
                        "discrete node " << k << " state " << s << ": belief " << got << ", the oracle " << double(belief[s]));
        }
    }
    // Means, variances, distributions and densities of continuous nodes.
    for (size_t j = 0; j < net.continuous.size(); ++j) {
        const cg_continuous& y = net.continuous[j];
        // Law of total variance: the mixture variance is E[variance + mean^2] - (E[mean])^2.
        long double mean = 0, second = 0;
        for (const cg_component& c : components) {
            mean += c.weight / total * c.mean[j];
            second += c.weight / total * (c.variance[j] + c.mean[j] * c.mean[j]);
        }
        const long double variance = second - mean * mean;
        const double got_mean = bx_node_get_mean(y.handle), got_variance = bx_node_get_variance(y.handle);
        // The variance tolerance is scaled by the second moment, since the subtraction can cancel
        // most of the digits.
        BX_RC_CHECK(bx_error_code() == 0 && near(mean, got_mean, cg_tolerance) &&
                        std::fabs(double(variance) - got_variance) <= cg_tolerance * (1 + std::fabs(double(second))),
                    "continuous node " << j << ": mean " << got_mean << ", variance " << got_variance << ", the oracle "
                                       << double(mean) << ", " << double(variance));
        // An observed node reports its entered value, and asking for its distribution is refused.
        if (y.observed) {
            BX_RC_CHECK(bx_node_get_propagated_value(y.handle) == y.value, "the propagated value");
            BX_RC_CHECK(!bx_node_get_distribution(y.handle) && bx_error_code() == usage, "a distribution of a value");
            continue;
        }
        bx_table_t distribution = bx_node_get_distribution(y.handle);
        BX_RC_CHECK(distribution && bx_error_code() == 0, "no distribution, code " << bx_error_code());
        const number* weights = bx_table_get_data(distribution);
        long double mixture_mean = 0, weight_sum = 0;
        for (size_t k = 0; k < bx_table_get_size(distribution); ++k) {
            weight_sum += weights[k];
            // Only components of positive weight contribute to the mixture mean.
            if (weights[k] > 0) mixture_mean += weights[k] * bx_table_get_mean(distribution, k, y.handle);
            BX_RC_CHECK(bx_table_get_variance(distribution, k, y.handle) ==
                            bx_table_get_covariance(distribution, k, y.handle, y.handle),
                        "a variance is not the covariance with itself");
        }
        // The mixture weights must sum to 1 and reproduce the node's mean.
        BX_RC_CHECK(near(1, double(weight_sum), cg_tolerance) && near(mean, double(mixture_mean), cg_tolerance),
                    "the distribution's weights sum to " << double(weight_sum) << ", its mean " << double(mixture_mean));
        // The density at mean - 0.5 and mean + 1.5 is compared with the mixture of normals over
        // the components of positive weight.
        for (int k = 0; k < 2; ++k) {
            const double x = double(mean) + (k ? 1.5 : -0.5);
            long double density = 0;
            for (const cg_component& c : components)
                if (c.weight > 0)
                    density += c.weight / total * std::exp(-(x - c.mean[j]) * (x - c.mean[j]) / (2 * c.variance[j])) /
                               std::sqrt(2 * 3.14159265358979323846264338327950288L * c.variance[j]);
            const double got = bx_table_compute_density(distribution, x);
            BX_RC_CHECK(near(density, got, cg_tolerance),
                        "continuous node " << j << ": density at " << x << " " << got << ", the oracle " << double(density));
        }
        // The distribution table is owned by the caller and deleted here.
        expect_code("bx_table_delete", bx_table_delete(distribution), 0);
    }
    // The constant is compared only without continuous values. total then has no density factor
    // and is a probability.
    if (!values) {
        const double constant = bx_domain_get_normalization_constant(d);
        BX_RC_CHECK(near(total, constant, cg_tolerance), "CG constant " << constant << ", the oracle " << double(total));
    }
    // Sizes of the forest.
    bx_junction_tree_t tree = bx_node_get_junction_tree(net.continuous[0].handle);
    BX_RC_CHECK(bx_jt_get_total_cg_size(tree) > 0 && bx_jt_get_total_cg_size(tree) != size_t(-1),
                "a tree with a continuous node has no CG size");
    BX_RC_CHECK(bx_jt_cg_evidence_is_propagated(tree) >= 0, "CG evidence of a tree");
    // Random deviates: the same seed gives the same numbers.
    const int seed = int(w.below(1000));
    // Reseeding with the same seed must repeat both the uniform and the normal deviate. The
    // uniform deviate must lie in [0, 1).
    expect_code("bx_domain_seed_random", bx_domain_seed_random(d, seed), 0);
    const double u = bx_domain_get_uniform_deviate(d), z = bx_domain_get_normal_deviate(d, 2, 3);
    expect_code("bx_domain_seed_random", bx_domain_seed_random(d, seed), 0);
    BX_RC_CHECK(u >= 0 && u < 1 && bx_domain_get_uniform_deviate(d) == u && bx_domain_get_normal_deviate(d, 2, 3) == z,
                "deviates do not repeat with their seed");
    // A negative variance is refused with -1 and the usage code.
    BX_RC_CHECK(bx_domain_get_normal_deviate(d, 5, -1) == -1 && bx_error_code() == usage, "a negative variance");
}

// Complete cases drawn near the network's means, now and then with one
// value whose square (or whose sum with the others) is beyond the range of
// a double, though the value is finite; values that are not finite are
// refused. The log-likelihood is held to the network's densities, or fails
// with overflow on such a value; so does EM learning of the continuous
// nodes (experience 0), which must end either way and, when it fails,
// leave every parameter as it was.
void learn_from_cases(world& w, bx_domain_t d, const cg_network& net)
{
    // Between 6 and 15 cases, so that EM has data for every node.
    const size_t count = 6 + w.below(10);
    note(w, text("CG network %zu complete cases", count));
    expect_code("bx_domain_initialize", bx_domain_initialize(d), 0);
    expect_code("bx_domain_set_number_of_cases", bx_domain_set_number_of_cases(d, count), 0);
    // When huge is set, one case and one node get the finite huge_value. Both the log-likelihood
    // and the learning must then fail with overflow.
    const bool huge = w.chance(0.3);
    const size_t huge_case = w.below(count), huge_node = w.below(net.continuous.size());
    const double huge_value = w.pick(std::vector<double>{1e200, -1e200, 1e155, std::numeric_limits<double>::max() / 3});
    long double log_likelihood = 0;
    for (size_t c = 0; c < count; ++c) {
        std::vector<size_t> config(net.discrete.size());
        for (size_t k = 0; k < net.discrete.size(); ++k) {
            const cg_discrete& x = net.discrete[k];
            config[k] = w.below(x.states);
            expect_code("bx_node_set_case_state", bx_node_set_case_state(x.handle, c, config[k]), 0);
            // Putting the node last in its family makes configuration_index equal parents * states
            // + state, which is the table layout.
            std::vector<size_t> family = x.parents;
            family.push_back(k);
            log_likelihood += std::log(x.table[configuration_index(net, family, config)]);
        }
        std::vector<double> values(net.continuous.size());
        for (size_t j = 0; j < net.continuous.size(); ++j) {
            const cg_continuous& y = net.continuous[j];
            // Values are set in node order, so the values of the continuous parents are already
            // drawn.
            const size_t i = configuration_index(net, y.discrete_parents, config);
            long double mean = y.alpha[i];
            for (size_t p = 0; p < y.continuous_parents.size(); ++p) mean += y.beta[i][p] * values[y.continuous_parents[p]];
            // The conditional mean plus a quarter-step offset.
            values[j] = double(mean) + std::round(w.random.uniform() * 16 - 8) / 4;
            if (huge && c == huge_case && j == huge_node) values[j] = huge_value;
            // In the first case, each node also gets a refused non-finite value, which must leave
            // the case unset.
            if (c == 0) {
                const double odd = w.pick(std::vector<double>{std::nan(""), HUGE_VAL, -HUGE_VAL});
                expect_code("bx_node_set_case_value not finite", bx_node_set_case_value(y.handle, c, odd), usage);
                BX_RC_CHECK(bx_node_case_is_set(y.handle, c) == 0, "a refused case value was stored");
            }
            expect_code("bx_node_set_case_value", bx_node_set_case_value(y.handle, c, values[j]), 0);
            const long double r = values[j] - mean;
            // Log of the normal density with variance gamma. With a huge value this sum is not
            // used.
            log_likelihood -= 0.5L * (std::log(2 * 3.14159265358979323846264338327950288L * y.gamma[i]) + r * r / y.gamma[i]);
        }
    }
    note(w, huge ? text("CG network log-likelihood, value %g in case %zu", huge_value, huge_case)
                 : std::string("CG network log-likelihood"));
    const double got = bx_domain_get_log_likelihood(d);
    if (huge) {
        // On overflow, the log-likelihood must return 1 with the overflow code.
        BX_RC_CHECK(got == 1 && bx_error_code() == bx_error_overflow,
                    "the log-likelihood of a value whose square overflows: " << got << ", code " << bx_error_code());
    } else {
        BX_RC_CHECK(bx_error_code() == 0 && near(log_likelihood, got, cg_tolerance),
                    "CG log-likelihood " << got << ", code " << bx_error_code() << ", the oracle " << double(log_likelihood));
    }
    // Zero experience, so EM is not weighted toward the current parameters.
    for (const cg_continuous& y : net.continuous) {
        bx_table_t experience = bx_node_get_experience_table(y.handle);
        BX_RC_CHECK(experience, "no experience table");
        std::fill_n(bx_table_get_data(experience), bx_table_get_size(experience), number(0));
    }
    note(w, "CG network learn tables");
    const int result = bx_domain_learn_tables(d);
    if (huge) {
        expect_code("bx_domain_learn_tables", result, bx_error_overflow);
    } else {
        // Without huge values, learning must either succeed or report a rounding failure.
        expect_one_of("bx_domain_learn_tables", result, {0, bx_error_rounding});
    }
    for (const cg_continuous& y : net.continuous)
        for (size_t i = 0; i < y.alpha.size(); ++i) {
            const double alpha = bx_node_get_alpha(y.handle, i), gamma = bx_node_get_gamma(y.handle, i);
            // A failure must leave every parameter exactly as it was. A success must leave finite
            // values and a non-negative gamma.
            if (result != 0)
                BX_RC_CHECK(alpha == y.alpha[i] && gamma == y.gamma[i], "a failed learning changed the parameters");
            else
                BX_RC_CHECK(std::isfinite(alpha) && std::isfinite(gamma) && gamma >= 0,
                            "learned parameters " << alpha << ", " << gamma);
        }
}

}  // namespace

}  // namespace bx::test::random_calls
