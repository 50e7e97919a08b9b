// data_file_fuzz.cpp: libFuzzer target of the data-file reader and writer.
// Each input is read as a data file into a domain with a node of every kind
// and subtype that holds one case already. A failed read must append no
// case and leave the old one as it was. Cases that read are saved (through
// the name of a descriptor of an in-memory file; with the count column, and
// without it, each case as many lines as its count, when every count is a
// small whole number) and read back into a new domain, and must come back
// exactly (unless the text holds a number with no readable text); a save
// of them over a file under a file size limit must fail and keep that
// file. Every value read is finite (NaN and infinities are refused), and
// EM learning of the continuous nodes from values of any size ends, with
// finite parameters or a code, as does their log-likelihood. The
// sanitizers catch crashes, leaks and undefined behaviour.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "case_fuzz.h"

extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

namespace {

// Cases from `from` on: per case its count, then per node its state or
// value, or -1e300 when missing.
std::vector<double> cases_of(bx_domain_t domain, size_t from)
{
    std::vector<double> values;
    for (size_t c = from; c < bx_domain_get_number_of_cases(domain); ++c) {
        values.push_back(bx_domain_get_case_count(domain, c));
        for (bx_node_t node : fuzz::nodes_of(domain)) {
            if (!bx_node_case_is_set(node, c))
                values.push_back(-1e300);
            else if (bx_node_get_kind(node) == bx_node_kind_continuous)
                values.push_back(bx_node_get_case_value(node, c));
            else
                values.push_back(double(bx_node_get_case_state(node, c)));
        }
    }
    return values;
}

// The cases as they read back without the count column: a case of count k
// as k cases of count 1.
std::vector<double> expanded_cases(bx_domain_t domain)
{
    const std::vector<double> values = cases_of(domain, 0);
    const size_t width = fuzz::nodes_of(domain).size() + 1;
    std::vector<double> expanded;
    for (size_t row = 0; row < values.size(); row += width)
        for (double k = 0; k < values[row]; ++k) {
            expanded.push_back(1);
            expanded.insert(expanded.end(), values.begin() + long(row + 1), values.begin() + long(row + width));
        }
    return expanded;
}

void check_round_trip(bx_domain_t domain, int include_counts, const char* separator, const char* missing)
{
    std::vector<bx_node_t> nodes = fuzz::nodes_of(domain);
    nodes.push_back(nullptr);
    fuzz::memory_file saved;
    if (bx_domain_save_cases(domain, saved.path.c_str(), nodes.data(), nullptr, include_counts, separator, missing))
        std::abort();
    fuzz::check_save_under_size_limit(saved.contents(), [&](const char* name) {
        return bx_domain_save_cases(domain, name, nodes.data(), nullptr, include_counts, separator, missing);
    });
    if (fuzz::has_unreadable_number(saved.contents())) return;
    bx_domain_t copy = fuzz::new_fixture();
    if (bx_domain_parse_cases(copy, saved.path.c_str(), nullptr, nullptr) != 0) std::abort();
    if (cases_of(copy, 0) != (include_counts ? cases_of(domain, 0) : expanded_cases(domain))) std::abort();
    bx_domain_delete(copy);
}

// The continuous nodes, when some case gives one a value.
std::vector<bx_node_t> continuous_nodes_with_values(bx_domain_t domain)
{
    std::vector<bx_node_t> nodes;
    bool valued = false;
    for (bx_node_t node : fuzz::nodes_of(domain)) {
        if (bx_node_get_kind(node) != bx_node_kind_continuous) continue;
        nodes.push_back(node);
        for (size_t c = 0; c < bx_domain_get_number_of_cases(domain); ++c) {
            if (!bx_node_case_is_set(node, c)) continue;
            if (!std::isfinite(bx_node_get_case_value(node, c))) std::abort();
            valued = true;
        }
    }
    return valued ? nodes : std::vector<bx_node_t>{};
}

// EM learning of the continuous nodes (no iteration limit) and the
// log-likelihood: each ends with a finite number or a code.
void check_learning(bx_domain_t domain)
{
    const std::vector<bx_node_t> nodes = continuous_nodes_with_values(domain);
    if (nodes.empty()) return;
    for (bx_node_t node : nodes)
        if (!bx_node_get_experience_table(node)) return;  // out of memory
    if (bx_domain_compile(domain) != 0) return;
    const double log_likelihood = bx_domain_get_log_likelihood(domain);
    if (bx_error_code() == 0 && !std::isfinite(log_likelihood)) std::abort();
    if (bx_domain_learn_tables(domain) != 0) return;
    for (bx_node_t node : nodes)
        if (!std::isfinite(bx_node_get_alpha(node, 0)) || !std::isfinite(bx_node_get_gamma(node, 0))) std::abort();
}

bool counts_are_small_whole_numbers(bx_domain_t domain)
{
    for (size_t c = 0; c < bx_domain_get_number_of_cases(domain); ++c) {
        const double count = bx_domain_get_case_count(domain, c);
        if (count != std::floor(count) || count > 3) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::memory_file input;
    if (!input.write_all(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    bx_domain_t domain = fuzz::new_fixture();
    if (bx_domain_new_case(domain) != 0) std::abort();
    const bx_node_t first = bx_domain_get_first_node(domain);
    if (bx_node_set_case_state(first, 0, 1) != 0 || bx_domain_set_case_count(domain, 0, 2) != 0) std::abort();
    const std::vector<double> before = cases_of(domain, 0);
    const bx_status_t status = bx_domain_parse_cases(domain, input.path.c_str(), nullptr, nullptr);
    if (status != 0 && cases_of(domain, 0) != before) std::abort();  // a failed read appends nothing
    if (status == 0) {
        check_round_trip(domain, 1, ", ", "*");
        if (counts_are_small_whole_numbers(domain)) check_round_trip(domain, 0, " ,\t", "");
        check_learning(domain);
    }
    bx_domain_delete(domain);
    return 0;
}
