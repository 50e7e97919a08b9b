// bif_reader.h: a small reader of BIF network files (the bnlearn dialect)
// for the benchmarks: it parses variables, their states, parents and
// conditional probability tables, and builds the network in a domain through
// the C interface. Benchmark code, not part of the library.
#ifndef BX_BENCH_BIF_READER_H
#define BX_BENCH_BIF_READER_H

#include "bxapi.h"

#include <string>
#include <vector>

namespace bif {

struct variable {
    std::string name;
    std::vector<std::string> states;
    std::vector<size_t> parents;   // indexes into network::variables, in the file's order
    // One row per parent configuration, in the order of the file's rows,
    // with the parents' states of the row (same order as `parents`).
    std::vector<std::vector<size_t>> row_configurations;
    std::vector<std::vector<double>> rows;
};

struct network {
    std::string name;
    std::vector<variable> variables;
};

// The names of the BIF files of a directory without their ".bif", sorted;
// none when the directory cannot be read.
std::vector<std::string> network_names(const std::string& directory);

// Parses a BIF file; throws std::runtime_error with the file and line on a
// syntax error.
network read_file(const std::string& path);
network read_text(const std::string& text, const std::string& origin = "<text>");

// Makes one discrete chance node per variable (named, with its states and
// labels where they are legal) and links it to its parents. Returns the
// nodes by variable index; throws std::runtime_error when a call fails.
std::vector<bx_node_t> build(bx_domain_t domain, const network& net);

// Writes the conditional probability tables into the nodes' tables (made on
// demand by the engine), each row divided by its sum when normalize is set
// (the files print values with few digits, so rows are off by up to 3e-7).
// Throws std::runtime_error when a call fails.
void fill_tables(const std::vector<bx_node_t>& nodes, const network& net, bool normalize);

}  // namespace bif

#endif  // BX_BENCH_BIF_READER_H
