// case_files.h: a domain with a node of every kind and subtype for the tests
// of case and data files, and reads of case and data texts through
// temporary files with their messages and codes.
#pragma once

#include <string>
#include <vector>

#include "bxapi.h"
#include "support/net_text.h"
#include "support/parse_messages.h"
#include "support/parsed_domain.h"

namespace bx::test {

// L labelled (low, mid, high), B Boolean, N numbered (1, 2, 3), M numbered
// without values, I interval (-infinity, 0, 10, infinity), Y continuous, F a
// function node. CG and function nodes may share a domain; utility nodes may
// not (no CG LIMIDs).
inline const char* const case_fixture_net =
    "net {}\n"
    "node L { states = (\"low\" \"mid\" \"high\"); }\n"
    "node B { subtype = boolean; states = (\"false\" \"true\"); }\n"
    "node N { subtype = number; states = (\"a\" \"b\" \"c\"); state_values = (1 2 3); }\n"
    "node M { subtype = number; states = (\"a\" \"b\"); }\n"
    "node I { subtype = interval; states = (\"a\" \"b\" \"c\"); state_values = (-infinity 0 10 infinity); }\n"
    "continuous node Y {}\n"
    "function F {}\n";

// The fixture domain; the test fails when it does not read.
inline domain_ptr case_fixture()
{
    parsed_domain parsed = parse_net_string(case_fixture_net);
    EXPECT_NE(nullptr, parsed.domain) << "the fixture must read";
    return std::move(parsed.domain);
}

// The entry of a missing value in stored_cases.
inline constexpr double missing_entry = -1000;

// The cases from `from` on, one row each: the case's count, then per node
// its state, its value, or missing_entry.
inline std::vector<std::vector<double>> stored_cases(bx_domain_t domain, const std::vector<bx_node_t>& nodes,
                                                     size_t from = 0)
{
    std::vector<std::vector<double>> rows;
    for (size_t c = from; c < bx_domain_get_number_of_cases(domain); ++c) {
        std::vector<double> row{double(bx_domain_get_case_count(domain, c))};
        for (bx_node_t node : nodes) {
            if (!bx_node_case_is_set(node, c))
                row.push_back(missing_entry);
            else if (bx_node_get_kind(node) == bx_node_kind_continuous)
                row.push_back(bx_node_get_case_value(node, c));
            else
                row.push_back(double(bx_node_get_case_state(node, c)));
        }
        rows.push_back(row);
    }
    return rows;
}

// A read of a text through a temporary file: its code and messages.
struct file_read {
    bx_status_t code;
    std::vector<parse_message> messages;
};

inline file_read parse_case_text(bx_domain_t domain, const std::string& text)
{
    file_read read;
    temporary_file file(text);
    read.code = bx_domain_parse_case(domain, file.path.c_str(), collect_message, &read.messages);
    return read;
}

inline file_read parse_cases_text(bx_domain_t domain, const std::string& text)
{
    file_read read;
    temporary_file file(text);
    read.code = bx_domain_parse_cases(domain, file.path.c_str(), collect_message, &read.messages);
    return read;
}

// The text bx_domain_save_case writes; "" and the code on failure.
inline std::string case_text(bx_domain_t domain, bx_status_t* code = nullptr)
{
    temporary_file file("");
    const bx_status_t status = bx_domain_save_case(domain, file.path.c_str());
    if (code) *code = status;
    return status == 0 ? file_contents(file.path) : std::string();
}

// The text bx_domain_save_cases writes; "" and the code on failure.
inline std::string cases_text(bx_domain_t domain, std::vector<bx_node_t> nodes, const size_t* cases,
                              int include_counts, const char* separator, const char* missing,
                              bx_status_t* code = nullptr)
{
    temporary_file file("");
    nodes.push_back(nullptr);
    const bx_status_t status =
        bx_domain_save_cases(domain, file.path.c_str(), nodes.data(), cases, include_counts, separator, missing);
    if (code) *code = status;
    return status == 0 ? file_contents(file.path) : std::string();
}

}  // namespace bx::test
