/* classes.c: reads a file of classes (a sensor class and a plant class with
 * two instances of it), unfolds the plant class into a plain domain and
 * queries it. The guide (docs/guide.md, "Classes and instances") works the
 * numbers out by hand.
 *
 * Usage: classes [directory of the input files, default examples/files]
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
    char file[1024];
    snprintf(file, sizeof file, "%s/plant.net", directory);

    bx_class_collection_t collection = bx_new_class_collection();
    check(collection == NULL, "bx_new_class_collection");
    /* No class loader: every class instantiated is in the file. */
    check(bx_net_parse_classes(file, collection, NULL, print_message, file) != 0, "bx_net_parse_classes");
    bx_class_t plant = bx_cc_get_class_by_name(collection, "Plant");
    check(plant == NULL, "bx_cc_get_class_by_name");

    /* Unfold: each instance becomes a copy of its class's nodes, named
     * <instance>.<node>; a bound input becomes the node it is bound to. */
    bx_domain_t domain = bx_class_create_domain(plant);
    check(domain == NULL, "bx_class_create_domain");
    printf("Nodes of the unfolded domain:");
    for (bx_node_t node = bx_domain_get_first_node(domain); node != NULL; node = bx_node_get_next(node))
        printf(" %s", bx_node_get_name(node));
    printf("\n");

    bx_node_t level = bx_domain_get_node_by_name(domain, "Level");
    bx_node_t first = bx_domain_get_node_by_name(domain, "First.Signal");
    bx_node_t second = bx_domain_get_node_by_name(domain, "Second.Signal");
    check(level == NULL || first == NULL || second == NULL, "bx_domain_get_node_by_name");
    check(bx_domain_compile(domain) != 0, "bx_domain_compile");

    check(bx_node_select_state(first, 0) != 0, "bx_node_select_state");   /* on */
    check(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0,
          "bx_domain_propagate");
    printf("First sensor on:                  P(Level = high) = %.6f\n", (double)bx_node_get_belief(level, 1));
    check(bx_node_select_state(second, 1) != 0, "bx_node_select_state");  /* off */
    check(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0,
          "bx_domain_propagate");
    printf("First sensor on, second one off:  P(Level = high) = %.6f\n", (double)bx_node_get_belief(level, 1));

    check(bx_domain_delete(domain) != 0, "bx_domain_delete");
    check(bx_cc_delete(collection) != 0, "bx_cc_delete");
    return EXIT_SUCCESS;
}
