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

/* Writes a node's table: one row (false, true) per parent configuration,
 * the first parent most significant. */
static void set_table(bx_node_t node, const bx_number_t *rows, size_t count)
{
    bx_table_t table = bx_node_get_table(node);
    check(table == NULL, "bx_node_get_table");
    check(bx_table_get_size(table) != count, "table size");
    bx_number_t *data = bx_table_get_data(table);
    for (size_t i = 0; i < count; ++i) data[i] = rows[i];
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
    static const bx_number_t p_dyspnoea[] = {0.9, 0.1,     /* neither */
                                             0.2, 0.8,     /* bronchitis */
                                             0.3, 0.7,     /* cancer */
                                             0.1, 0.9};    /* both */
    set_table(smoking, p_smoking, 2);
    set_table(cancer, p_cancer, 4);
    set_table(bronchitis, p_bronchitis, 4);
    set_table(xray, p_xray, 4);
    set_table(dyspnoea, p_dyspnoea, 8);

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
