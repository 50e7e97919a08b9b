/* decide.c: solves a small influence diagram (take an umbrella or not,
 * given the forecast), reads the policy and the expected utilities, and
 * forces the option that the policy excludes to learn what it would be
 * worth. The guide (docs/guide.md, "Solve a decision problem") works the
 * numbers out by hand.
 *
 * Usage: decide [directory of the input files, default examples/files]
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

static void propagate(bx_domain_t domain)
{
    check(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0,
          "bx_domain_propagate");
}

static void print_utilities(bx_domain_t domain, bx_node_t decision)
{
    for (size_t state = 0; state < 2; ++state) {
        bx_number_t utility = bx_node_get_expected_utility(decision, state);
        printf("  EU(%s) = %.4f\n", bx_node_get_state_label(decision, state), (double)utility);
    }
    printf("  EU of the whole diagram = %.4f\n", (double)bx_domain_get_expected_utility(domain));
}

int main(int argc, char **argv)
{
    const char *directory = argc > 1 ? argv[1] : "examples/files";
    char net_file[1024];
    snprintf(net_file, sizeof net_file, "%s/umbrella.net", directory);

    bx_domain_t domain = bx_net_parse_domain(net_file, print_message, net_file);
    check(domain == NULL, "bx_net_parse_domain");
    bx_node_t forecast = bx_domain_get_node_by_name(domain, "Forecast");
    bx_node_t umbrella = bx_domain_get_node_by_name(domain, "Umbrella");
    check(forecast == NULL || umbrella == NULL, "bx_domain_get_node_by_name");

    /* Compile, then improve the policies until none changes. */
    check(bx_domain_compile(domain) != 0, "bx_domain_compile");
    check(bx_domain_update_policies(domain) != 0, "bx_domain_update_policies");

    /* The policy is the decision's table: one row per state of its parent. */
    bx_number_t *policy = bx_table_get_data(bx_node_get_table(umbrella));
    check(policy == NULL, "bx_table_get_data");
    printf("Policy:\n");
    for (size_t f = 0; f < 2; ++f)
        printf("  Forecast = %-5s: take %g, leave %g\n", bx_node_get_state_label(forecast, f),
               (double)policy[2 * f], (double)policy[2 * f + 1]);
    printf("Expected utilities, no evidence:\n");
    print_utilities(domain, umbrella);

    /* The forecast says rain: the policy takes the umbrella, and "leave",
     * which it excludes, shows an expected utility of 0. */
    check(bx_node_select_state(forecast, 0) != 0, "bx_node_select_state");
    propagate(domain);
    printf("Forecast = rainy:\n");
    print_utilities(domain, umbrella);

    /* What leaving it would be worth: decide it, as evidence on the
     * decision, which overrides the policy. */
    check(bx_node_select_state(umbrella, 1) != 0, "bx_node_select_state");
    propagate(domain);
    printf("Forecast = rainy, Umbrella = leave (forced):\n");
    printf("  EU of the whole diagram = %.4f\n", (double)bx_domain_get_expected_utility(domain));

    check(bx_domain_delete(domain) != 0, "bx_domain_delete");
    return EXIT_SUCCESS;
}
