/* gaussian.c: a conditional-Gaussian network. A value entered for a
 * continuous node (the gauge reading) changes the belief in the discrete
 * node (the machine) and the mean and variance of the other continuous node
 * (the true width); the density of the evidence and of a posterior
 * distribution are read too. The guide (docs/guide.md, "A
 * conditional-Gaussian network") works the numbers out by hand.
 *
 * Usage: gaussian [directory of the input files, default examples/files]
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

static void print_message(size_t line, const char *message, void *data)
{
    fprintf(stderr, "%s:%zu: %s\n", (const char *)data, line, message);
}

int main(int argc, char **argv)
{
    const char *directory = argc > 1 ? argv[1] : "examples/files";
    char net_file[1024];
    snprintf(net_file, sizeof net_file, "%s/machine.net", directory);

    bx_domain_t domain = bx_net_parse_domain(net_file, print_message, net_file);
    check(domain == NULL, "bx_net_parse_domain");
    bx_node_t machine = bx_domain_get_node_by_name(domain, "Machine");
    bx_node_t width = bx_domain_get_node_by_name(domain, "Width");
    bx_node_t reading = bx_domain_get_node_by_name(domain, "Reading");
    check(machine == NULL || width == NULL || reading == NULL, "bx_domain_get_node_by_name");
    check(bx_domain_compile(domain) != 0, "bx_domain_compile");

    printf("Before any evidence:\n");
    printf("  Reading: mean %.4f, variance %.4f\n", bx_node_get_mean(reading), bx_node_get_variance(reading));

    /* The distribution of a continuous node is a mixture of normal
     * distributions, a table the caller deletes; its density at a value. */
    bx_table_t distribution = bx_node_get_distribution(reading);
    check(distribution == NULL, "bx_node_get_distribution");
    double density = bx_table_compute_density(distribution, 12.0);
    check(density < 0, "bx_table_compute_density");
    printf("  density of Reading at 12: %.6f\n", density);
    check(bx_table_delete(distribution) != 0, "bx_table_delete");

    check(bx_node_enter_value(reading, 12.0) != 0, "bx_node_enter_value");
    check(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0,
          "bx_domain_propagate");
    printf("Given Reading = 12:\n");
    printf("  P(Machine = worn) = %.6f\n", (double)bx_node_get_belief(machine, 1));
    printf("  Width: mean %.6f, variance %.6f\n", bx_node_get_mean(width), bx_node_get_variance(width));
    /* With a value entered, the normalization constant is the density of
     * the evidence. */
    printf("  density of the evidence: %.6f\n", bx_domain_get_normalization_constant(domain));
    distribution = bx_node_get_distribution(width);
    check(distribution == NULL, "bx_node_get_distribution");
    for (size_t state = 0; state < 2; ++state)
        printf("  Width given Machine = %s: weight %.6f, mean %.6f, variance %.6f\n",
               bx_node_get_state_label(machine, state), (double)bx_table_get_data(distribution)[state],
               bx_table_get_mean(distribution, state, width), bx_table_get_variance(distribution, state, width));
    printf("  density of Width at 11: %.6f\n", bx_table_compute_density(distribution, 11.0));
    check(bx_table_delete(distribution) != 0, "bx_table_delete");

    check(bx_domain_delete(domain) != 0, "bx_domain_delete");
    return EXIT_SUCCESS;
}
