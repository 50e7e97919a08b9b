// case_file_fuzz.cpp: libFuzzer target of the case-file reader and writer.
// Each input is read as a case file into a domain with a node of every kind
// and subtype. A failed read must leave no evidence. Evidence that reads is
// saved (through the name of a descriptor of an in-memory file), retracted
// and read back, and must come back exactly (unless the text holds a
// number with no readable text); a save of it over a file under a file
// size limit must fail and keep that file. The sanitizers catch crashes,
// leaks and undefined behaviour.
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

void count_message(size_t, const char*, void* data)
{
    ++*static_cast<size_t*>(data);
}

// Every node's entered findings, or its flag and value.
std::vector<double> evidence(bx_domain_t domain)
{
    std::vector<double> values;
    for (bx_node_t node : fuzz::nodes_of(domain)) {
        const int entered = bx_node_evidence_is_entered(node);
        values.push_back(entered);
        if (bx_node_get_kind(node) == bx_node_kind_continuous) {
            if (entered) values.push_back(bx_node_get_entered_value(node));
        } else {
            for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s)
                values.push_back(bx_node_get_entered_finding(node, s));
        }
    }
    return values;
}

bool any_evidence(bx_domain_t domain)
{
    for (bx_node_t node : fuzz::nodes_of(domain))
        if (bx_node_evidence_is_entered(node)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::memory_file input;
    if (!input.write_all(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    bx_domain_t domain = fuzz::new_fixture();
    size_t messages = 0;
    const bx_status_t status = bx_domain_parse_case(domain, input.path.c_str(), count_message, &messages);
    if (status != 0 && any_evidence(domain)) std::abort();  // a failed read leaves no evidence
    if (status == bx_error_parse && messages == 0) std::abort();  // a parse error is always told
    if (status == 0) {
        // Values of continuous nodes are finite in every spelling that reads
        // (a NaN or an infinity is a parse error naming the node).
        for (bx_node_t node : fuzz::nodes_of(domain))
            if (bx_node_get_kind(node) == bx_node_kind_continuous && bx_node_evidence_is_entered(node) == 1 &&
                !std::isfinite(bx_node_get_entered_value(node)))
                std::abort();
        const std::vector<double> before = evidence(domain);
        fuzz::memory_file saved;
        if (const bx_status_t code = bx_domain_save_case(domain, saved.path.c_str())) {
            // An infinite likelihood (a number beyond the largest double)
            // reads, and the writer refuses it with usage and no file.
            bool infinite = false;
            for (double value : before) infinite = infinite || std::isinf(value);
            if (code != bx_error_usage || !infinite) std::abort();
            bx_domain_delete(domain);
            return 0;
        }
        const std::string text = saved.contents();
        fuzz::check_save_under_size_limit(
            text, [&](const char* name) { return bx_domain_save_case(domain, name); });
        if (!fuzz::has_unreadable_number(text)) {
            if (bx_domain_retract_findings(domain) != 0) std::abort();
            if (bx_domain_parse_case(domain, saved.path.c_str(), nullptr, nullptr) != 0) std::abort();
            // NaN findings compare unequal to themselves; they print as NAN and were skipped.
            if (evidence(domain) != before) std::abort();
        }
    }
    bx_domain_delete(domain);
    return 0;
}
