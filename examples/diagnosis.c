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
 *
 * Worked by hand: before any finding P(Cancer) = 0.5 x 0.01 + 0.5 x 0.1 =
 * 0.055 and P(XRay) = 0.055 x 0.98 + 0.945 x 0.05 = 0.10115. P(Smoking =
 * true, Cancer, Bronchitis) is 0.18, 0.27, 0.02, 0.03 for (false, false),
 * (false, true), (true, false), (true, true); times P(clear X-ray | Cancer)
 * and P(dyspnoea | Cancer, Bronchitis) that is 0.0171, 0.2052, 0.00028 and
 * 0.00054, so P(evidence) = 0.22312, P(Cancer | evidence) = 0.00082 / 0.22312 = 0.00368 and
 * P(Bronchitis | evidence) = 0.20574 / 0.22312 = 0.92210.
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

/* Fills a node's table from rows (false, true), one row per configuration of
 * the given parents, the first parent most significant. The engine orders a
 * table's parents newest first; bx_table_reorder_nodes puts them in the
 * order of the rows (the node itself stays last), so that the rows are
 * copied as they are. */
static void set_table(bx_node_t node, bx_node_t *parents, size_t parent_count, const bx_number_t *rows)
{
    bx_node_t order[8];
    bx_table_t table = bx_node_get_table(node);
    check(table == NULL, "bx_node_get_table");
    for (size_t p = 0; p < parent_count; ++p)
        order[p] = parents[p];
    order[parent_count] = node;
    order[parent_count + 1] = NULL;
    check(bx_table_reorder_nodes(table, order) != 0, "bx_table_reorder_nodes");

    bx_number_t *data = bx_table_get_data(table);
    check(data == NULL, "bx_table_get_data");
    size_t size = bx_table_get_size(table);
    check(size == (size_t)-1, "bx_table_get_size");
    for (size_t index = 0; index < size; ++index)
        data[index] = rows[index];
}

static void print_beliefs(const char *title, bx_node_t *nodes, size_t count)
{
    printf("%s\n", title);
    for (size_t i = 0; i < count; ++i) {
        const char *name = bx_node_get_name(nodes[i]);
        bx_number_t belief = bx_node_get_belief(nodes[i], 1);
        check(name == NULL, "bx_node_get_name");
        check(belief < 0, "bx_node_get_belief");
        printf("  P(%-10s = true) = %.5f\n", name, (double)belief);
    }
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
    double evidence = bx_domain_get_normalization_constant(domain);
    check(evidence < 0, "bx_domain_get_normalization_constant");
    printf("  P(evidence) = %.6f\n", evidence);

    check(bx_domain_delete(domain) != 0, "bx_domain_delete");
    return EXIT_SUCCESS;
}
