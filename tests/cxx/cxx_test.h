// tests/cxx/cxx_test.h: what the suites of the object interface share:
// tolerances of the number type, networks built through the classes from
// the oracle's description, node classes that count their objects, and a
// watch on live allocations.
#ifndef BXAPI_TESTS_CXX_TEST_H
#define BXAPI_TESTS_CXX_TEST_H

#include <cstddef>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "bxapicpp.h"
#include "consumer/oracle.h"

namespace cxx_test {

// Results agree with the oracle within this.
inline constexpr double kTolerance = std::is_same_v<BXAPI::Number, float> ? 2e-5 : 1e-11;

// Node objects that count themselves: made, alive, and destroyed by the
// engine (handle cleared first) or by the client.
struct counts {
    int alive = 0;
    int by_engine = 0;
    int by_client = 0;
};

template <class Base> class counted : public Base {
public:
    counted(counts& tally, BXAPI::NetworkModel* home) : Base(home), tally_(tally) { ++tally_.alive; }
    ~counted() override
    {
        --tally_.alive;
        ++(this->handle_ ? tally_.by_client : tally_.by_engine);
    }

private:
    counts& tally_;
};

class counted_class : public BXAPI::Class {
public:
    counted_class(counts& tally, BXAPI::ClassCollection* collection) : Class(collection), tally_(tally)
    {
        ++tally_.alive;
    }
    ~counted_class() override
    {
        --tally_.alive;
        ++(handle_ ? tally_.by_client : tally_.by_engine);
    }

private:
    counts& tally_;
};

// The oracle's network built through the classes: node i is nodes[i].
struct built_network {
    BXAPI::Domain* domain = nullptr;
    std::vector<BXAPI::LabelledDCNode*> nodes;
};

// Fills each node's table from the oracle's, reading the table's own node
// order from getNodes.
inline void fill_tables(const oracle::network& net, const built_network& built)
{
    for (std::size_t i = 0; i < net.states.size(); ++i) {
        BXAPI::Table* table = built.nodes[i]->getTable();
        std::vector<BXAPI::Node*> order = table->getNodes();
        std::vector<std::size_t> which(order.size());
        for (std::size_t k = 0; k < order.size(); ++k)
            for (std::size_t j = 0; j < built.nodes.size(); ++j)
                if (order[k] == built.nodes[j]) which[k] = j;
        std::vector<BXAPI::Number> data(table->getSize());
        std::vector<std::size_t> config(net.states.size(), 0);
        for (std::size_t index = 0; index < data.size(); ++index) {
            std::size_t rest = index;
            for (std::size_t k = order.size(); k > 0; --k) {
                std::size_t node = which[k - 1];
                config[node] = rest % net.states[node];
                rest /= net.states[node];
            }
            data[index] = BXAPI::Number(oracle::entry(net, i, config));
        }
        table->setData(data);
    }
}

inline built_network build(const oracle::network& net)
{
    built_network built;
    built.domain = new BXAPI::Domain;
    for (std::size_t i = 0; i < net.states.size(); ++i) {
        auto* node = new BXAPI::LabelledDCNode(built.domain);
        std::string name = "N";
        name += std::to_string(i);  // (GCC 12 warns falsely about "N" + ...)
        node->setName(name);
        node->setNumberOfStates(static_cast<unsigned int>(net.states[i]));
        for (std::size_t p : net.parents[i]) node->addParent(built.nodes[p]);
        built.nodes.push_back(node);
    }
    fill_tables(net, built);
    return built;
}

inline void write_file(const std::string& name, const std::string& text)
{
    std::ofstream(name, std::ios::binary) << text;
}

// Which allocations are live, while the watch exists (live_objects.cpp).
class live_watch {
public:
    live_watch();
    ~live_watch();
    live_watch(const live_watch&) = delete;
    live_watch& operator=(const live_watch&) = delete;
    bool is_live(const void* object) const;
};

}  // namespace cxx_test

#endif  // BXAPI_TESTS_CXX_TEST_H
