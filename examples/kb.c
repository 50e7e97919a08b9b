/* kb.c: saves a compiled domain with its evidence as a KB file with a
 * password and loads it back. The password only deters casual opening:
 * the file is not encrypted. The guide (docs/guide.md, "Save and load a KB
 * file") says what each state of a domain keeps.
 *
 * Usage: kb [directory of the input files, default examples/files]
 * It writes car.kb into a scratch directory that it makes under $TMPDIR
 * (or /tmp) and removes at the end, so that it leaves no file where it
 * runs (mkdtemp and rmdir are POSIX).
 */
#define _POSIX_C_SOURCE 200809L

#include <bxapi.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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

static void print_state(const char *title, bx_domain_t domain)
{
    printf("%s: compiled %d, triangulated %d, compressed %d\n", title, bx_domain_is_compiled(domain),
           bx_domain_is_triangulated(domain), bx_domain_is_compressed(domain));
}

int main(int argc, char **argv)
{
    const char *directory = argc > 1 ? argv[1] : "examples/files";
    char net_file[1024];
    snprintf(net_file, sizeof net_file, "%s/car.net", directory);

    const char *temporary = getenv("TMPDIR");
    char scratch[1024], kb_file[1100];
    snprintf(scratch, sizeof scratch, "%s/bxapi-kb-XXXXXX", temporary && *temporary ? temporary : "/tmp");
    check(mkdtemp(scratch) == NULL, "mkdtemp");
    snprintf(kb_file, sizeof kb_file, "%s/car.kb", scratch);

    bx_domain_t domain = bx_net_parse_domain(net_file, print_message, net_file);
    check(domain == NULL, "bx_net_parse_domain");
    check(bx_domain_compile(domain) != 0, "bx_domain_compile");
    bx_node_t starts = bx_domain_get_node_by_name(domain, "Starts");
    check(starts == NULL, "Starts");
    check(bx_node_select_state(starts, 1) != 0, "bx_node_select_state"); /* does not start */
    print_state("saved", domain);
    check(bx_domain_save_as_kb(domain, kb_file, "garage") != 0, "bx_domain_save_as_kb");
    check(bx_domain_delete(domain) != 0, "bx_domain_delete");

    /* Without the password, or with another one, the load fails. */
    bx_domain_t refused = bx_kb_load_domain(kb_file, "house!");
    printf("load with a wrong password: %s\n", refused == NULL ? bx_error_name(bx_error_code()) : "loaded");

    domain = bx_kb_load_domain(kb_file, "garage");
    check(domain == NULL, "bx_kb_load_domain");
    /* A compiled domain comes back triangulated: compiling it again fills
     * its tables without triangulating. Its evidence comes back too. */
    print_state("loaded", domain);
    check(bx_domain_compile(domain) != 0, "bx_domain_compile");
    check(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0,
          "bx_domain_propagate");
    bx_node_t battery = bx_domain_get_node_by_name(domain, "Battery");
    check(battery == NULL, "Battery");
    printf("P(Battery = flat | Starts = no) = %.5f\n", (double)bx_node_get_belief(battery, 1));

    /* A compressed domain keeps only the nonzero entries of its clique
     * tables and comes back compiled. */
    double ratio = bx_domain_compress(domain);
    check(ratio < 0, "bx_domain_compress");
    check(bx_domain_save_as_kb(domain, kb_file, NULL) != 0, "bx_domain_save_as_kb");
    check(bx_domain_delete(domain) != 0, "bx_domain_delete");
    domain = bx_load_domain(kb_file);
    check(domain == NULL, "bx_load_domain");
    print_state("compressed, loaded", domain);
    check(bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0,
          "bx_domain_propagate");
    battery = bx_domain_get_node_by_name(domain, "Battery");
    printf("P(Battery = flat | Starts = no) = %.5f\n", (double)bx_node_get_belief(battery, 1));
    check(bx_domain_delete(domain) != 0, "bx_domain_delete");

    check(remove(kb_file) != 0 || rmdir(scratch) != 0, "removing the scratch directory");
    return EXIT_SUCCESS;
}
