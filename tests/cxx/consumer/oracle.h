// oracle.h: a slow, obvious oracle for discrete Bayesian networks, written
// apart from the engine (standard library only): random networks from a
// fixed seed and their joint distribution enumerated configuration by
// configuration. The C++ programs that test the object interface check
// beliefs, joint marginals and normalization constants against it.
#ifndef BXAPI_TEST_ORACLE_H
#define BXAPI_TEST_ORACLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace oracle {

// xorshift64: the same numbers on every platform.
class random_source {
public:
    explicit random_source(std::uint64_t seed) : state_(seed ? seed : 1) {}
    std::uint64_t next()
    {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return state_;
    }
    double uniform() { return double(next() >> 11) * (1.0 / 9007199254740992.0); }  // in [0, 1)
    std::size_t below(std::size_t n) { return std::size_t(next() % n); }

private:
    std::uint64_t state_;
};

// Nodes 0..n-1; the parents of a node precede it. table[i] has one entry per
// configuration of (parents of i in list order, i), the first parent most
// significant and i's own state fastest; each column sums to 1.
struct network {
    std::vector<std::size_t> states;
    std::vector<std::vector<std::size_t>> parents;
    std::vector<std::vector<double>> tables;
};

inline network random_network(random_source& random, std::size_t node_count)
{
    network net;
    for (std::size_t i = 0; i < node_count; ++i) {
        net.states.push_back(2 + random.below(2));
        std::vector<std::size_t> parents;
        for (std::size_t p = 0; p < i; ++p)
            if (parents.size() < 2 && random.below(3) == 0) parents.push_back(p);
        std::size_t columns = 1;
        for (std::size_t p : parents) columns *= net.states[p];
        std::vector<double> table;
        for (std::size_t c = 0; c < columns; ++c) {
            std::vector<double> column;
            double sum = 0;
            for (std::size_t s = 0; s < net.states[i]; ++s) {
                column.push_back(0.05 + random.uniform());
                sum += column.back();
            }
            for (double value : column) table.push_back(value / sum);
        }
        net.parents.push_back(parents);
        net.tables.push_back(table);
    }
    return net;
}

// The table entry of node i in a full configuration.
inline double entry(const network& net, std::size_t i, const std::vector<std::size_t>& config)
{
    std::size_t index = 0;
    for (std::size_t p : net.parents[i]) index = index * net.states[p] + config[p];
    return net.tables[i][index * net.states[i] + config[i]];
}

// Calls visit(config, weight) for every configuration of the network, weight
// being the product of the tables and the findings (findings[i] empty: none).
template <class Visit>
void enumerate(const network& net, const std::vector<std::vector<double>>& findings, Visit visit)
{
    std::size_t n = net.states.size();
    std::vector<std::size_t> config(n, 0);
    for (;;) {
        double weight = 1;
        for (std::size_t i = 0; i < n; ++i) {
            weight *= entry(net, i, config);
            if (!findings[i].empty()) weight *= findings[i][config[i]];
        }
        visit(config, weight);
        std::size_t i = n;
        while (i > 0 && ++config[i - 1] == net.states[i - 1]) config[--i] = 0;
        if (i == 0) return;
    }
}

// The probability of the evidence (the normalization constant).
inline double evidence_probability(const network& net, const std::vector<std::vector<double>>& findings)
{
    double total = 0;
    enumerate(net, findings, [&](const std::vector<std::size_t>&, double weight) { total += weight; });
    return total;
}

// P(node i = s | evidence) per node and state.
inline std::vector<std::vector<double>> posteriors(const network& net, const std::vector<std::vector<double>>& findings)
{
    std::vector<std::vector<double>> result;
    for (std::size_t count : net.states) result.emplace_back(count, 0.0);
    double total = 0;
    enumerate(net, findings, [&](const std::vector<std::size_t>& config, double weight) {
        total += weight;
        for (std::size_t i = 0; i < config.size(); ++i) result[i][config[i]] += weight;
    });
    for (auto& node : result)
        for (double& value : node) value /= total;
    return result;
}

// P(nodes = config | evidence), the first listed node most significant.
inline std::vector<double> joint(const network& net, const std::vector<std::vector<double>>& findings,
                                 const std::vector<std::size_t>& nodes)
{
    std::size_t size = 1;
    for (std::size_t i : nodes) size *= net.states[i];
    std::vector<double> result(size, 0.0);
    double total = 0;
    enumerate(net, findings, [&](const std::vector<std::size_t>& config, double weight) {
        std::size_t index = 0;
        for (std::size_t i : nodes) index = index * net.states[i] + config[i];
        result[index] += weight;
        total += weight;
    });
    for (double& value : result) value /= total;
    return result;
}

}  // namespace oracle

#endif  // BXAPI_TEST_ORACLE_H
