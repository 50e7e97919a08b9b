// npc_support.h: reading the NPC graph of a domain for the tests: its
// regions, their edges and solutions as texts such as "A-B", and a dump of
// the regions with their edges' rules for failure messages.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "bxapi.h"
#include "learning/structure.h"

namespace bx::test {

inline std::string edge_text(bx_uncertain_edge_t edge)
{
    std::string text = bx_node_get_name(bx_uncertain_edge_get_first_node(edge));
    text.append("-").append(bx_node_get_name(bx_uncertain_edge_get_second_node(edge)));
    return text;
}

inline std::vector<std::string> edge_texts(bx_uncertain_edge_t* edges)
{
    std::vector<std::string> texts;
    for (; edges && *edges; ++edges) texts.push_back(edge_text(*edges));
    return texts;
}

// The edges of each region, newest region first.
inline std::vector<std::vector<std::string>> region_texts(bx_domain_t domain)
{
    std::vector<std::vector<std::string>> regions;
    for (bx_ambiguous_region_t region = bx_domain_get_first_ambiguous_region(domain); region;
         region = bx_ambiguous_region_get_next(region))
        regions.push_back(edge_texts(bx_ambiguous_region_get_edges(region)));
    return regions;
}

// The edges of each solution of a region, newest first.
inline std::vector<std::vector<std::string>> solution_texts(bx_ambiguous_region_t region)
{
    std::vector<std::vector<std::string>> solutions;
    for (bx_solution_t solution = bx_ambiguous_region_get_first_solution(region); solution;
         solution = bx_solution_get_next(solution))
        solutions.push_back(edge_texts(bx_solution_get_edges(solution)));
    return solutions;
}

// Every region with each edge's rules, e.g. "region 0: A-B {A-C A-D} {};".
inline std::string describe_regions(bx_domain_t domain)
{
    std::ostringstream text;
    for (bx_ambiguous_region_t region = bx_domain_get_first_ambiguous_region(domain); region;
         region = bx_ambiguous_region_get_next(region)) {
        text << "region " << region->index << ':';
        for (bx_uncertain_edge_t* edge = bx_ambiguous_region_get_edges(region); edge && *edge; ++edge) {
            text << ' ' << edge_text(*edge);
            for (_bx_rule_structure** rule = (*edge)->rules; rule && *rule; ++rule) {
                text << " {";
                for (bx_uncertain_edge_t* listed = (*rule)->edges; listed && *listed; ++listed)
                    text << (listed == (*rule)->edges ? "" : " ") << edge_text(*listed);
                text << '}';
            }
            text << ';';
        }
        text << '\n';
    }
    return text.str();
}

}  // namespace bx::test
