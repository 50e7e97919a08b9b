/* query.c: loads a network from a NET file, enters the evidence of a case
 * file and reads beliefs. The guide (docs/guide.md, "Load a network and
 * query it") works the numbers out by hand.
 *
 * Usage: query [directory of the input files, default examples/files]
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

/* Parse messages: the line number and the text. */
static void print_message(size_t line, const char *message, void *data)
{
    fprintf(stderr, "%s:%zu: %s\n", (const char *)data, line, message);
}

static bx_node_t node(bx_domain_t domain, const char *name)
{
    bx_node_t found = bx_domain_get_node_by_name(domain, name);
    check(found == NULL, name);
    return found;
}

static void print_belief(bx_node_t node, size_t state)
{
    bx_number_t belief = bx_node_get_belief(node, state);
    check(belief < 0, "bx_node_get_belief");
    printf("  P(%s = %s) = %.5f\n", bx_node_get_name(node), bx_node_get_state_label(node, state),
           (double)belief);
}

int main(int argc, char **argv)
{
    const char *directory = argc > 1 ? argv[1] : "examples/files";
    char net_file[1024], case_file[1024];
    snprintf(net_file, sizeof net_file, "%s/car.net", directory);
    snprintf(case_file, sizeof case_file, "%s/car.case", directory);

    bx_domain_t domain = bx_net_parse_domain(net_file, print_message, net_file);
    check(domain == NULL, "bx_net_parse_domain");
    check(bx_domain_compile(domain) != 0, "bx_domain_compile");
    bx_node_t battery = node(domain, "Battery");
    bx_node_t fuel = node(domain, "Fuel");

    printf("Before any evidence:\n");
    print_belief(battery, 1);
    print_belief(fuel, 1);

    /* The case file: the engine does not start, yet the gauge reads full. */
    check(bx_domain_parse_case(domain, case_file, print_message, case_file) != 0, "bx_domain_parse_case");
    check(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0,
          "bx_domain_propagate");
    printf("Given car.case (Starts = no, Gauge = full):\n");
    print_belief(battery, 1);
    print_belief(fuel, 1);
    double evidence = bx_domain_get_normalization_constant(domain);
    check(evidence < 0, "bx_domain_get_normalization_constant");
    printf("  P(evidence) = %.7f\n", evidence);

    check(bx_domain_delete(domain) != 0, "bx_domain_delete");
    return EXIT_SUCCESS;
}
