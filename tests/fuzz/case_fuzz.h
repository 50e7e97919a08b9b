// case_fuzz.h: what the fuzz targets of the case-file and data-file readers
// share: a domain with a node of every kind
// and subtype whose names the seeds use.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "bxapi.h"
#include "memory_file.h"

namespace fuzz {

// L labelled (with a shared label), B Boolean, N numbered, M numbered
// without values, I interval with infinite ends, Y and Z continuous, D a
// dotted name, F a function node.
inline bx_domain_t new_fixture()
{
    static const char* const text =
        "net {}\n"
        "node L { states = (\"low\" \"mid\" \"high\" \"mid\"); }\n"
        "node B { subtype = boolean; states = (\"false\" \"true\"); }\n"
        "node N { subtype = number; states = (\"a\" \"b\" \"c\"); state_values = (1 2 1e7); }\n"
        "node M { subtype = number; states = (\"a\" \"b\"); }\n"
        "node I { subtype = interval; states = (\"a\" \"b\" \"c\"); state_values = (-infinity 0 10 infinity); }\n"
        "continuous node Y {}\n"
        "continuous node Z {}\n"
        "node D.x { states = (\"yes\" \"no\"); }\n"
        "function F {}\n";
    bx_domain_t domain = bx_net_parse_domain_from_string(text, nullptr, nullptr);
    if (!domain) std::abort();
    return domain;
}

inline std::vector<bx_node_t> nodes_of(bx_domain_t domain)
{
    std::vector<bx_node_t> nodes;
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
        if (bx_node_get_kind(node) != bx_node_kind_none) nodes.push_back(node);
    return nodes;
}

// A number that the writers print as INF or NAN, which does not read back.
inline bool has_unreadable_number(const std::string& text)
{
    return text.find("INF") != std::string::npos || text.find("NAN") != std::string::npos;
}

}  // namespace fuzz
