// report.cpp: belief reports: the current beliefs of nodes written as text
// to the domain's log file (state beliefs with expected utilities in
// influence diagrams, means, variances and standard deviations of continuous
// nodes, and the expected utilities of utility nodes with their total).
#include "inference/analysis/analysis.h"

#include "files/files.h"

#include <cmath>

namespace {

// A failed formatted write is io.
}  // namespace

bx_error_t _bx_node_report_beliefs(_bx_node_structure* node) noexcept
{
    // The node must belong to a compiled domain and to a junction tree in some equilibrium.
    if (!node || !_bx_has_kind(node)) return _bx_set_error(bx_error_usage);
    _bx_domain_structure* domain = node->home;
    if (!domain->compiled) return _bx_set_error(bx_error_not_compiled);
    if (!node->junction_tree || node->junction_tree->equilibrium == bx_equilibrium_none)
        return _bx_set_error(bx_error_no_equilibrium);
    bx::detail::log_writer log(domain);
    // When no log file is set, nothing is written and the call succeeds.
    if (!log) return _bx_set_error(bx_error_none);
    const char* name = bx_node_get_name(node);
    if (!name) return static_cast<bx_error_t>(_bx_error_code);
    // When the domain has utility nodes, each discrete state line ends with its expected utility.
    bool utilities = domain->utility_count != 0;

    if (node->kind == bx_node_kind_continuous) {
        double mean = bx_node_get_mean(node), variance = bx_node_get_variance(node);
        // A zero variance prints one line, "name --> mean".
        if (variance == 0.0) {
            if (bx_error_t result = log.format("\n    %s --> %g\n", name, mean)) return result;
        } else {
            // A failed mean or variance query left its code in _bx_error_code, and it is returned
            // before anything is written.
            if (_bx_error_code) return static_cast<bx_error_t>(_bx_error_code);
            if (bx_error_t result = log.format("\n    %s:\n", name)) return result;
            if (bx_error_t result = log.format("\tMean: %g   Variance: %g   SD: %g\n", mean, variance, std::sqrt(variance)))
                return result;
        }
        // The log is flushed after every node, so a report ends complete up to any failure.
        return _bx_domain_flush_log_file(domain);
    }

    const bx_number_t* belief = node->belief_table->data;
    const bx_number_t* utility = node->expected_utility_table ? node->expected_utility_table->data : nullptr;
    size_t count = node->discrete.number_of_states;
    // The only state with a positive belief, or -1 when none or several are.
    ptrdiff_t only = -1;
    size_t positive = 0;
    // Beliefs {0, 1, 0} give positive 1 and only 1; beliefs {0.5, 0.5, 0} give positive 2, so only
    // becomes -1.
    for (size_t i = 0; i < count; ++i)
        if (belief[i] > 0 && positive++ == 0) only = static_cast<ptrdiff_t>(i);
    if (positive != 1) only = -1;

    // Ends a state line: a bare newline without utility nodes, otherwise the expected utility in
    // parentheses. It prints 0 when the node has no expected-utility table.
    auto utility_tail = [&](size_t state) {
        if (!utilities) return log.put("\n");
        return log.format(" (%g)\n", utility ? static_cast<double>(utility[state]) : 0.0);
    };

    // With one state certain, the node prints as "name --> " followed by that state, written
    // through _bx_write_simple_evidence.
    if (only >= 0) {
        if (bx_error_t result = log.format("\n    %s --> ", name)) return result;
        if (bx_error_t result = _bx_write_simple_evidence(node, static_cast<size_t>(only), log.stream())) return result;
        if (bx_error_t result = utility_tail(static_cast<size_t>(only))) return result;
    } else {
        if (bx_error_t result = log.format("\n    %s:\n", name)) return result;
        for (size_t i = 0; i < count; ++i) {
            const char* label = _bx_node_get_state_label(node, i);
            // An empty label prints as "state" followed by the index; other labels are padded to
            // 10 columns.
            bx_error_t written = label[0] == '\0'
                                     ? log.format("\tstate%s   %g", _bx_print_size(domain, i),
                                                  static_cast<double>(belief[i]))
                                     : log.format("\t%-10s %g", label, static_cast<double>(belief[i]));
            if (written) return written;
            if (bx_error_t result = utility_tail(i)) return result;
        }
    }
    return _bx_domain_flush_log_file(domain);
}

// Reports decision nodes, then chance nodes, then utility nodes, each in node-list order. The
// first error from any node ends the report, including a tree with no equilibrium.
bx_error_t _bx_domain_report_beliefs(_bx_domain_structure* domain) noexcept
{
    if (!domain) return _bx_set_error(bx_error_usage);
    if (!domain->compiled) return _bx_set_error(bx_error_not_compiled);
    bx::detail::log_writer log(domain);
    // As for one node, a missing log file is a silent success.
    if (!log) return _bx_set_error(bx_error_none);
    bool utilities = domain->utility_count != 0;

    // The header is chosen by whether utilities exist, and every node of the category is reported.
    auto section = [&](int category, const char* with_utilities, const char* without) -> bx_error_t {
        if (bx_error_t result = log.put(utilities ? with_utilities : without)) return result;
        for (_bx_node_structure* node = domain->first_node; node; node = node->next)
            if (node->category == category)
                if (bx_error_t result = _bx_node_report_beliefs(node)) return result;
        return bx_error_none;
    };
    // A section is skipped entirely when the domain has no nodes of its category.
    if (domain->decision_count != 0)
        if (bx_error_t result = section(bx_node_category_decision,
                                        "\n\nBeliefs (and expected utilities) for decision nodes:\n",
                                        "\n\nBeliefs for decision nodes:\n"))
            return result;
    if (domain->chance_count != 0)
        if (bx_error_t result = section(bx_node_category_chance,
                                        "\n\nBeliefs (and expected utilities) for chance nodes:\n",
                                        "\n\nBeliefs for chance nodes:\n"))
            return result;
    // Each utility node's expected utility is listed and summed; utilities 2 and 3.5 give an
    // overall 5.5.
    if (utilities) {
        double total = 0.0;
        if (bx_error_t result = log.put("\n\nExpected utilities for utility nodes:\n"))
            return result;
        for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
            if (node->category != bx_node_category_utility) continue;
            const char* name = bx_node_get_name(node);
            if (!name) return static_cast<bx_error_t>(_bx_error_code);
            double utility = static_cast<double>(node->utility.expected_utility);
            if (bx_error_t result = log.format("\n    %s: %g\n", name, utility)) return result;
            total += utility;
        }
        if (bx_error_t result = log.format("\nOverall expected utility: %g\n", total))
            return result;
    }
    return _bx_set_error(bx_error_none);
}
