/* diagnosis.c: a small diagnosis network built by calls, compiled, given
 * findings, propagated, with the beliefs printed.
 *
 *   Smoking -> Cancer -> XRay
 *   Smoking -> Bronchitis
 *   Cancer, Bronchitis -> Dyspnoea
 *
 * Every node is Boolean: state 0 is "false", state 1 is "true". A patient
 * who smokes and has shortness of breath (dyspnoea) but a clear X-ray: how
 * likely is lung cancer, how likely bronchitis?
 */
#include <bxapi.h>

#include <stdio.h>
#include <stdlib.h>

static void check(int failed, const char *what)
{
    if (failed) {
        fprintf(stderr, "%s failed: %s\n", what, bx_error_description(bx_error_code()));
        exit(EXIT_FAILURE);
    }
}

static bx_node_t boolean_node(bx_domain_t domain, const char *name)
{
    bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    check(node == NULL, "bx_domain_new_node");
    check(bx_node_set_number_of_states(node, 2) != 0, "bx_node_set_number_of_states");
    check(bx_node_set_subtype(node, bx_node_subtype_boolean) != 0, "bx_node_set_subtype");
    check(bx_node_set_name(node, name) != 0, "bx_node_set_name");
    return node;
}

/* Writes a node's table from rows (false, true), one per configuration of
 * the given parents, the first parent most significant. The engine keeps its
 * own order of the table's nodes (a new discrete parent goes to the front of
 * the parent list), so each entry is placed by its configuration. */
static void set_table(bx_node_t node, bx_node_t *parents, size_t parent_count, const bx_number_t *rows)
{
    bx_table_t table = bx_node_get_table(node);
    check(table == NULL, "bx_node_get_table");
    bx_node_t *table_nodes = bx_table_get_nodes(table);
    bx_number_t *data = bx_table_get_data(table);
    size_t size = bx_table_get_size(table);
    size_t states[8];
    for (size_t index = 0; index < size; ++index) {
        check(bx_table_get_configuration_from_index(table, states, index) != 0, "configuration");
        size_t row = 0, own = 0;
        for (size_t p = 0; p < parent_count; ++p)
            for (size_t k = 0; table_nodes[k]; ++k)
                if (table_nodes[k] == parents[p]) row = row * 2 + states[k];
        for (size_t k = 0; table_nodes[k]; ++k)
            if (table_nodes[k] == node) own = states[k];
        data[index] = rows[row * 2 + own];
    }
}

static void print_beliefs(const char *title, bx_node_t *nodes, size_t count)
{
    printf("%s\n", title);
    for (size_t i = 0; i < count; ++i)
        printf("  P(%-10s = true) = %.4f\n", bx_node_get_name(nodes[i]), (double)bx_node_get_belief(nodes[i], 1));
}

int main(void)
{
    bx_domain_t domain = bx_new_domain();
    check(domain == NULL, "bx_new_domain");

    bx_node_t smoking = boolean_node(domain, "Smoking");
    bx_node_t cancer = boolean_node(domain, "Cancer");
    bx_node_t bronchitis = boolean_node(domain, "Bronchitis");
    bx_node_t xray = boolean_node(domain, "XRay");
    bx_node_t dyspnoea = boolean_node(domain, "Dyspnoea");

    check(bx_node_add_parent(cancer, smoking) != 0, "bx_node_add_parent");
    check(bx_node_add_parent(bronchitis, smoking) != 0, "bx_node_add_parent");
    check(bx_node_add_parent(xray, cancer) != 0, "bx_node_add_parent");
    check(bx_node_add_parent(dyspnoea, cancer) != 0, "bx_node_add_parent");
    check(bx_node_add_parent(dyspnoea, bronchitis) != 0, "bx_node_add_parent");

    static const bx_number_t p_smoking[] = {0.5, 0.5};
    static const bx_number_t p_cancer[] = {0.99, 0.01,     /* non-smoker */
                                           0.9, 0.1};      /* smoker */
    static const bx_number_t p_bronchitis[] = {0.7, 0.3,   /* non-smoker */
                                               0.4, 0.6};  /* smoker */
    static const bx_number_t p_xray[] = {0.95, 0.05,       /* no cancer: false positives */
                                         0.02, 0.98};      /* cancer */
    static const bx_number_t p_dyspnoea[] = {0.9, 0.1,     /* (Cancer, Bronchitis) = (false, false) */
                                             0.2, 0.8,     /* (false, true): bronchitis */
                                             0.3, 0.7,     /* (true, false): cancer */
                                             0.1, 0.9};    /* both */
    set_table(smoking, NULL, 0, p_smoking);
    set_table(cancer, &smoking, 1, p_cancer);
    set_table(bronchitis, &smoking, 1, p_bronchitis);
    set_table(xray, &cancer, 1, p_xray);
    bx_node_t cancer_bronchitis[] = {cancer, bronchitis};
    set_table(dyspnoea, cancer_bronchitis, 2, p_dyspnoea);

    check(bx_domain_compile(domain) != 0, "bx_domain_compile");

    bx_node_t nodes[] = {smoking, cancer, bronchitis, xray, dyspnoea};
    const size_t count = sizeof nodes / sizeof nodes[0];
    print_beliefs("Prior beliefs:", nodes, count);

    check(bx_node_select_state(smoking, 1) != 0, "bx_node_select_state");
    check(bx_node_select_state(dyspnoea, 1) != 0, "bx_node_select_state");
    check(bx_node_select_state(xray, 0) != 0, "bx_node_select_state");
    check(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0, "bx_domain_propagate");
    print_beliefs("\nA smoker with dyspnoea and a clear X-ray:", nodes, count);
    printf("  P(evidence) = %.6f\n", bx_domain_get_normalization_constant(domain));

    bx_domain_delete(domain);
    return EXIT_SUCCESS;
}
