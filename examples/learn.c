/* learn.c: learns from data files. EM learns the tables of cough.net from
 * cough.dat, whose cases miss some answers; the PC algorithm and a
 * Chow-Liu tree learn links between the nodes of survey.net from
 * survey.dat. The guide (docs/guide.md, "Learn from data") works the
 * numbers out by hand.
 *
 * Usage: learn [directory of the input files, default examples/files]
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

/* A network and its cases. The buffers must outlive the reading only. */
static bx_domain_t load(const char *directory, const char *net, const char *data)
{
    char net_file[1024], data_file[1024];
    snprintf(net_file, sizeof net_file, "%s/%s", directory, net);
    snprintf(data_file, sizeof data_file, "%s/%s", directory, data);
    bx_domain_t domain = bx_net_parse_domain(net_file, print_message, net_file);
    check(domain == NULL, "bx_net_parse_domain");
    check(bx_domain_parse_cases(domain, data_file, print_message, data_file) != 0, "bx_domain_parse_cases");
    return domain;
}

static void print_table(bx_domain_t domain, const char *name)
{
    bx_node_t node = bx_domain_get_node_by_name(domain, name);
    check(node == NULL, name);
    bx_table_t table = bx_node_get_table(node);
    check(table == NULL, "bx_node_get_table");
    bx_number_t *data = bx_table_get_data(table);
    size_t size = bx_table_get_size(table);
    check(data == NULL || size == (size_t)-1, "bx_table_get_data");
    printf("  %-6s", name);
    for (size_t i = 0; i < size; ++i)
        printf(" %.4f", (double)data[i]);
    bx_number_t *experience = bx_table_get_data(bx_node_get_experience_table(node));
    size_t experience_size = bx_table_get_size(bx_node_get_experience_table(node));
    check(experience == NULL, "bx_node_get_experience_table");
    printf("   experience");
    for (size_t i = 0; i < experience_size; ++i)
        printf(" %g", (double)experience[i]);
    printf("\n");
}

static void print_parents(bx_domain_t domain)
{
    for (bx_node_t node = bx_domain_get_first_node(domain); node != NULL; node = bx_node_get_next(node)) {
        bx_node_t *parents = bx_node_get_parents(node);
        check(parents == NULL, "bx_node_get_parents");
        printf("  %-9s <-", bx_node_get_name(node));
        for (; *parents != NULL; ++parents)
            printf(" %s", bx_node_get_name(*parents));
        printf("\n");
    }
}

int main(int argc, char **argv)
{
    const char *directory = argc > 1 ? argv[1] : "examples/files";

    /* EM: the nodes with experience tables learn; the domain is compiled
     * first, since incomplete cases are propagated. A small tolerance lets
     * EM run until the tables stop changing in the digits printed. */
    bx_domain_t survey = load(directory, "cough.net", "cough.dat");
    printf("EM from cough.dat (%zu case lines):\n", bx_domain_get_number_of_cases(survey));
    check(bx_domain_compile(survey) != 0, "bx_domain_compile");
    check(bx_domain_set_log_likelihood_tolerance(survey, 1e-10) != 0, "bx_domain_set_log_likelihood_tolerance");
    check(bx_domain_learn_tables(survey) != 0, "bx_domain_learn_tables");
    print_table(survey, "Smoker");
    print_table(survey, "Cough");
    double log_likelihood = bx_domain_get_log_likelihood(survey);
    check(log_likelihood > 0, "bx_domain_get_log_likelihood");
    printf("  log-likelihood %.4f\n", log_likelihood);
    check(bx_domain_delete(survey) != 0, "bx_domain_delete");

    /* PC: links from independence tests (significance level 0.05). */
    bx_domain_t lawn = load(directory, "survey.net", "survey.dat");
    check(bx_domain_learn_structure(lawn) != 0, "bx_domain_learn_structure");
    printf("PC from survey.dat:\n");
    print_parents(lawn);
    double p_value = bx_node_get_data_independency(bx_domain_get_node_by_name(lawn, "Rain"),
                                                   bx_domain_get_node_by_name(lawn, "Sprinkler"));
    check(p_value < 0, "bx_node_get_data_independency");
    printf("  p-value of Rain and Sprinkler independent: %g\n", p_value);
    check(bx_domain_delete(lawn) != 0, "bx_domain_delete");

    /* Chow-Liu: the tree of the strongest pairwise dependences, its links
     * directed away from the root. */
    lawn = load(directory, "survey.net", "survey.dat");
    bx_node_t root = bx_domain_get_node_by_name(lawn, "Rain");
    check(root == NULL, "Rain");
    check(bx_domain_learn_chow_liu_tree(lawn, root, NULL) != 0, "bx_domain_learn_chow_liu_tree");
    printf("Chow-Liu tree from survey.dat, root Rain:\n");
    print_parents(lawn);
    check(bx_domain_delete(lawn) != 0, "bx_domain_delete");
    return EXIT_SUCCESS;
}
