// compile.cpp: compilation of a domain into a junction forest with its
// table data and first propagation, the log file every compilation step
// writes to and the state queries.
#include "inference/analysis/analysis.h"

#include "expressions/expressions.h"
#include "files/files.h"

// Compiles a domain into its junction forest and runs the first propagation, with the log-file
// setters and the compiled/triangulated queries. bx_domain_compile triangulates first when the
// domain has no junction trees, then compile allocates the table block and the data arrays of
// every non-node table. When a log file is set, compile checks the node tables and reports beliefs
// into it. It marks every tree for propagation, refuses invalid evidence and propagates with sum
// equilibrium in normal mode. On any failure undo_compile releases the data again and removes the
// triangulation only if this call made it.
BX_API bx_status_t bx_domain_set_log_file(bx_domain_t domain, FILE* log_file)
{
    BX_REQUIRE(domain, bx_mark_status);
    domain->log_file = log_file;
    return _bx_set_error(bx_error_none);
}

// A class goes through its domain, so the log file is shared with that domain's compilations.
BX_API bx_status_t bx_class_set_log_file(bx_class_t class_, FILE* log_file)
{
    return bx_domain_set_log_file(_bx_class_domain(class_), log_file);
}

BX_API int bx_domain_is_compiled(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_flag);
    _bx_error_code = bx_error_none;
    return domain->compiled != 0;
}

// The junction trees outlive a failed compile unless that compile triangulated, so this can stay
// true while bx_domain_is_compiled is false.
BX_API int bx_domain_is_triangulated(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_flag);
    _bx_error_code = bx_error_none;
    return domain->junction_trees != nullptr;
}

// ---------------------------------------------------------------------------
// Compilation

namespace {

// Writes the states of a configuration of the table's discrete nodes (the
// last one only when asked for), one "    name = state" line each.
bx_error_t print_configuration(const _bx_table_structure* table, size_t index, bool with_last) noexcept
{
    bx::detail::log_writer log(table->domain);
    const size_t d = table->discrete_count;
    // Callers pass with_last false only for tables with more than one discrete node, where the
    // last node is the table's own node and is left out of the column's description.
    const size_t count = with_last ? d : d - 1;
    // The state of node i is (index / stride_i) mod states_i.
    for (size_t i = 0; i < count; ++i) {
        size_t stride = 1;
        for (size_t j = i + 1; j < d; ++j) stride *= table->nodes[j]->discrete.number_of_states;
        const size_t state = (index / stride) % table->nodes[i]->discrete.number_of_states;
        const char* name = bx_node_get_name(table->nodes[i]);
        if (!name) return static_cast<bx_error_t>(_bx_error_code);
        if (log.format("    %s = ", name)) return _bx_set_error(bx_error_io);
        if (bx_error_t result = _bx_write_simple_evidence(table->nodes[i], state, log.stream())) return result;
        if (log.put("\n")) return _bx_set_error(bx_error_io);
    }
    return bx_error_none;
}

bool model_about_to_regenerate(const _bx_node_structure* node) noexcept
{
    // A changed model will regenerate the table, so checking the current one is pointless.
    return node->model && node->model->changed;
}

// Checks one node's table; *bad is set for a negative entry or a zero-sum
// column. Returns 0 or the code of a failed write.
bx_error_t check_node_table(_bx_node_structure* node, bool* bad) noexcept
{
    bx::detail::log_writer log(node->home);
    const _bx_table_structure* table = node->table;
    const size_t s = node->discrete.number_of_states;
    const char* name = bx_node_get_name(node);
    if (!name) return static_cast<bx_error_t>(_bx_error_code);
    bool faulty = false, first = true;
    double minimum = 0.0, maximum = 0.0;
    // Each run of s consecutive entries is one distribution of the node, given one parent
    // configuration; s of zero skips the table.
    for (size_t begin = 0; s && begin < table->size; begin += s) {
        bool negative = false;
        double sum = 0.0;
        // Negative entries are logged and left out of the sum.
        for (size_t i = begin; i < begin + s; ++i) {
            const double entry = table->data[i];
            if (entry < 0.0) {
                if (log.format("\nPotential for %s has a negative value (%g) for:\n", name, entry))
                    return _bx_set_error(bx_error_io);
                if (bx_error_t result = print_configuration(table, i, true)) return result;
                negative = true;
            } else {
                sum += entry;
            }
        }
        // The first column seeds minimum and maximum, whatever its sum.
        if (first) {
            minimum = maximum = sum;
            first = false;
        }
        if (negative) {
            faulty = true;
        } else if (sum == 0.0) {
            if (table->discrete_count > 1) {
                if (log.format("\nPotential for %s has a zero-sum distribution for:\n", name))
                    return _bx_set_error(bx_error_io);
                if (bx_error_t result = print_configuration(table, begin, false)) return result;
            } else if (log.format("\nPotential for %s is a zero-sum distribution\n", name)) {
                return _bx_set_error(bx_error_io);
            }
            faulty = true;
        } else if (sum < minimum) {
            minimum = sum;
        } else if (sum > maximum) {
            maximum = sum;
        }
    }
    if (faulty) {
        *bad = true;
    } else if (maximum - minimum > minimum * 0.0001) {
        if (log.format("\nWarning: Conditional distributions for %s sum to different values:\n"
                              "    min = %g\n    max = %g\n", name, minimum, maximum))
            return _bx_set_error(bx_error_io);
    }
    return bx_error_none;
}

bx_error_t check_probability_tables(_bx_domain_structure* domain) noexcept
{
    if (bx::detail::log_writer(domain).put("\n\nChecking conditional probability potentials:\n"))
        return _bx_set_error(bx_error_io);
    // bad is only ever set, so every faulty table is logged before the error is returned.
    bool bad = false;
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        // Only discrete chance and decision nodes that have a table are checked.
        if (!_bx_is_discrete(node) || !node->table || model_about_to_regenerate(node)) continue;
        if (node->category != bx_node_category_chance && node->category != bx_node_category_decision) continue;
        if (bx_error_t result = check_node_table(node, &bad)) return result;
    }
    return bad ? _bx_set_error(bx_error_invalid_probability_potential) : bx_error_none;
}

bx_error_t compile(_bx_domain_structure* domain) noexcept
{
    domain->compiled = 1;
    if (bx_error_t result = _bx_allocate_table_block(domain)) return result;
    // Node tables keep their own data; every other table gets its arrays here.
    for (_bx_table_structure* table = domain->tables; table; table = table->next)
        if (table->role != bx_table_role_node)
            if (bx_error_t result = _bx_allocate_data_arrays(table)) return result;
    if (domain->log_file)
        if (bx_error_t result = check_probability_tables(domain)) return result;
    // Every tree is marked so the first propagation covers the whole forest.
    for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) tree->tables_to_propagate = 1;
    // The first propagation is refused, as every propagation is, when a
    // decision holds evidence that is not an instantiation.
    if (!_bx_domain_evidence_is_valid(domain)) return _bx_set_error(bx_error_invalid_evidence);
    if (bx_error_t result = _bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal))
        return result;
    if (domain->log_file) {
        if (bx_error_t result = _bx_domain_report_beliefs(domain)) return result;
        if (bx_error_t result = _bx_domain_flush_log_file(domain)) return result;
    }
    return bx_error_none;
}

void undo_compile(_bx_domain_structure* domain, bool triangulated_here) noexcept
{
    for (_bx_table_structure* table = domain->tables; table; table = table->next) {
        // Node tables are skipped, matching compile, which allocated arrays only for the others.
        if (table->role == bx_table_role_node) continue;
        _bx_release_table_data(table);
        _bx_free(table->cg_data);
        _bx_free(table->cg_statuses);
        // Nulled so that a later compile starts from empty arrays.
        table->cg_data = nullptr;
        table->cg_statuses = nullptr;
    }
    (void)_bx_domain_flush_log_file(domain);
    domain->compiled = 0;
    // A triangulation that existed before this call is kept.
    if (triangulated_here) {
        _bx_uncompile_domain_safely(domain);
        (void)_bx_domain_flush_log_file(domain);
    }
}

}  // namespace

BX_HOT_TEXT
BX_API bx_status_t bx_domain_compile(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    // The domain needs at least one chance or decision node and must not already be compiled.
    BX_REQUIRE(domain->chance_count + domain->decision_count > 0, bx_mark_status);
    BX_REQUIRE(!domain->compiled, bx_mark_status);
    // The lambda's error code becomes the returned status through call_status, with workers scoped
    // to the lambda's run.
    return bx::detail::call_status([&]() -> bx_error_t {
        bx::detail::worker_scope workers(domain);
        bool triangulated_here = false;
        // Without junction trees the domain is triangulated with the best-greedy method first.
        if (!domain->junction_trees) {
            if (bx_status_t result = bx_domain_triangulate(domain, bx_triangulation_method_best_greedy))
                return static_cast<bx_error_t>(result);
            triangulated_here = true;
        }
        bx_error_t result = compile(domain);
        // On failure, triangulated_here decides whether undo_compile also removes the
        // triangulation.
        if (result) undo_compile(domain, triangulated_here);
        return result;
    });
}
