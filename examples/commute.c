/* commute.c: likelihood evidence, max propagation and the log file.
 *
 *   Weather -> Traffic -> Late
 *
 * Weather is sunny or rainy, Traffic light or heavy, Late no or yes. A
 * forecast is evidence that is not certain: it is entered as a likelihood,
 * the probability of that forecast in each state of Weather. Then we turn
 * out to be late (a certain finding), and max propagation finds the most
 * probable explanation. The log file is where the engine says what is wrong
 * with a table: the first compilation, of a table with a mistake, fails and
 * the log names the node and the parent configuration. The log here is a
 * temporary file (tmpfile), which goes when it is closed: the example
 * leaves no file behind.
 *
 * Worked by hand: P(Weather) = (0.7, 0.3); P(Traffic = heavy | Weather) = 0.2
 * and 0.6; P(Late = yes | Traffic) = 0.1 and 0.5; the forecast has
 * likelihood 0.2 when sunny and 0.6 when rainy.
 * - With the forecast: P(evidence) = 0.7 x 0.2 + 0.3 x 0.6 = 0.32;
 *   P(rainy) = 0.18 / 0.32 = 0.5625; P(heavy) = (0.14 x 0.2 + 0.18 x 0.6) /
 *   0.32 = 0.425; P(late) = (0.575 x 0.1 + 0.425 x 0.5) = 0.27.
 * - Late as well: P(evidence) = 0.32 x 0.27 = 0.0864; P(rainy) = 0.18 x
 *   (0.4 x 0.1 + 0.6 x 0.5) / 0.0864 = 0.0612 / 0.0864 = 0.70833; P(heavy) =
 *   0.136 x 0.5 / 0.0864 = 0.78704.
 * - The configurations (Weather, Traffic) with the evidence: sunny-light
 *   0.0112, sunny-heavy 0.014, rainy-light 0.0072, rainy-heavy 0.054. The
 *   most probable is rainy-heavy; max propagation gives each state the best
 *   configuration it is part of, relative to the best of all: sunny 0.014 /
 *   0.054 = 0.25926, light 0.0112 / 0.054 = 0.20741.
 */
#include <bxapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static void check(int failed, const char *what)
{
    if (failed) {
        fprintf(stderr, "%s failed: %s\n", what, bx_error_description(bx_error_code()));
        exit(EXIT_FAILURE);
    }
}

static bx_node_t labelled_node(bx_domain_t domain, const char *name, const char *first, const char *second)
{
    bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    check(node == NULL, "bx_domain_new_node");
    check(bx_node_set_name(node, name) != 0, "bx_node_set_name");
    check(bx_node_set_number_of_states(node, 2) != 0, "bx_node_set_number_of_states");
    check(bx_node_set_state_label(node, 0, first) != 0, "bx_node_set_state_label");
    check(bx_node_set_state_label(node, 1, second) != 0, "bx_node_set_state_label");
    return node;
}

/* Copies rows into the node's table: one row per state of its parent (or a
 * single row), which is the table's own order for a node with one parent. */
static void set_table(bx_node_t node, const bx_number_t *rows, size_t count)
{
    bx_table_t table = bx_node_get_table(node);
    check(table == NULL, "bx_node_get_table");
    check(bx_table_get_size(table) != count, "bx_table_get_size");
    bx_number_t *data = bx_table_get_data(table);
    check(data == NULL, "bx_table_get_data");
    memcpy(data, rows, count * sizeof *data);
}

static void print_belief(bx_node_t node, size_t state)
{
    bx_number_t belief = bx_node_get_belief(node, state);
    check(belief < 0, "bx_node_get_belief");
    printf("  P(%s = %s) = %.5f\n", bx_node_get_name(node), bx_node_get_state_label(node, state), (double)belief);
}

static void print_evidence(bx_domain_t domain)
{
    double evidence = bx_domain_get_normalization_constant(domain);
    check(evidence < 0, "bx_domain_get_normalization_constant");
    printf("  P(evidence) = %.5f\n", evidence);
}

/* After max propagation the best state of a node has belief 1; the other
 * state's belief is its best configuration relative to the best of all. */
static void print_explanation(bx_node_t node)
{
    bx_number_t first = bx_node_get_belief(node, 0), second = bx_node_get_belief(node, 1);
    check(first < 0 || second < 0, "bx_node_get_belief");
    size_t best = first >= second ? 0 : 1;
    printf("  %s = %s (%s: %.5f of the best)\n", bx_node_get_name(node), bx_node_get_state_label(node, best),
           bx_node_get_state_label(node, 1 - best), (double)(best == 0 ? second : first));
}

/* Prints the lines of the log from the first one that starts with "Potential"
 * to the blank line after it, reading the log from its start. */
static void print_table_diagnostics(FILE *log)
{
    check(fflush(log) != 0, "fflush of the log");
    rewind(log);
    char line[256];
    int printing = 0;
    while (fgets(line, sizeof line, log)) {
        if (strncmp(line, "Potential", 9) == 0) printing = 1;
        else if (printing && line[0] == '\n') break;
        if (printing) printf("  %s", line);
    }
    check(fseek(log, 0, SEEK_END) != 0, "fseek of the log");  /* the engine writes on at the end */
}

int main(void)
{
    FILE *log = tmpfile();
    check(log == NULL, "tmpfile for the log");

    bx_domain_t domain = bx_new_domain();
    check(domain == NULL, "bx_new_domain");
    check(bx_domain_set_log_file(domain, log) != 0, "bx_domain_set_log_file");

    bx_node_t weather = labelled_node(domain, "Weather", "sunny", "rainy");
    bx_node_t traffic = labelled_node(domain, "Traffic", "light", "heavy");
    bx_node_t late = labelled_node(domain, "Late", "no", "yes");
    check(bx_node_add_parent(traffic, weather) != 0, "bx_node_add_parent");
    check(bx_node_add_parent(late, traffic) != 0, "bx_node_add_parent");

    static const bx_number_t p_weather[] = {0.7, 0.3};
    static const bx_number_t p_traffic[] = {0.8, 0.2,   /* sunny */
                                            0.4, 0.6};  /* rainy */
    static const bx_number_t p_late_mistyped[] = {0.9, 0.1,   /* light traffic */
                                                  0.0, 0.0};  /* heavy: forgotten */
    static const bx_number_t p_late[] = {0.9, 0.1,   /* light traffic */
                                         0.5, 0.5};  /* heavy */
    set_table(weather, p_weather, 2);
    set_table(traffic, p_traffic, 4);
    set_table(late, p_late_mistyped, 4);

    check(bx_domain_compile(domain) == 0, "bx_domain_compile of a faulty table");
    printf("Compiling with a mistake in the table of Late: %s\n", bx_error_name(bx_error_code()));
    printf("The log says:\n");
    print_table_diagnostics(log);

    set_table(late, p_late, 4);
    check(bx_domain_compile(domain) != 0, "bx_domain_compile");

    /* The forecast: P(forecast | sunny) = 0.2, P(forecast | rainy) = 0.6. */
    check(bx_node_enter_finding(weather, 0, 0.2) != 0, "bx_node_enter_finding");
    check(bx_node_enter_finding(weather, 1, 0.6) != 0, "bx_node_enter_finding");
    check(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0, "bx_domain_propagate");
    printf("\nA forecast three times as likely under rain as under sun:\n");
    print_belief(weather, 1);
    print_belief(traffic, 1);
    print_belief(late, 1);
    print_evidence(domain);

    check(bx_node_select_state(late, 1) != 0, "bx_node_select_state");
    check(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0, "bx_domain_propagate");
    printf("\nAnd we were late:\n");
    print_belief(weather, 1);
    print_belief(traffic, 1);
    print_evidence(domain);

    check(bx_domain_propagate(domain, bx_equilibrium_max, bx_evidence_mode_normal) != 0, "bx_domain_propagate");
    printf("\nThe most probable explanation (max propagation):\n");
    print_explanation(weather);
    print_explanation(traffic);

    check(bx_domain_delete(domain) != 0, "bx_domain_delete");
    check(fclose(log) != 0, "fclose of the log");
    return EXIT_SUCCESS;
}
