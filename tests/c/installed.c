/* installed.c: a C program built against an installed copy of the library
 * (found through pkg-config or through the CMake package, shared or static),
 * to show that the installation is complete and usable: it compiles a small
 * network and checks a posterior. EXPECT_SINGLE selects the single-precision
 * library. */
#include <bxapi.h>

#include <stdio.h>
#include <string.h>

#define CHECK(condition)                                                     \
    do {                                                                     \
        if (!(condition)) {                                                  \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            return 1;                                                        \
        }                                                                    \
    } while (0)

static double distance(double a, double b)
{
    return a > b ? a - b : b - a;
}

int main(void)
{
    bx_domain_t domain = bx_new_domain();
    bx_node_t node;

    CHECK(domain != NULL);
#ifdef EXPECT_SINGLE
    CHECK(sizeof(bx_number_t) == sizeof(float));
#else
    CHECK(sizeof(bx_number_t) == sizeof(double));
#endif
    node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    CHECK(node != NULL);
    CHECK(bx_node_set_name(node, "Installed") == 0);
    CHECK(bx_domain_get_node_by_name(domain, "Installed") == node);
    CHECK(bx_node_set_name(node, "not valid") == bx_error_invalid_name);
    CHECK(strcmp(bx_error_name(bx_error_code()), "invalid_name") == 0);

    /* A number crosses the interface in the library's precision. */
    CHECK(bx_node_enter_finding(node, 0, (bx_number_t)0.25) == 0);
    CHECK(bx_node_get_entered_finding(node, 0) == (bx_number_t)0.25);

    CHECK(bx_domain_delete(domain) == 0);

    /* Rain -> WetGrass: P(Rain) = 0.2, P(WetGrass | Rain) = 0.9, P(WetGrass |
     * no Rain) = 0.2, so P(Rain | WetGrass) = 0.18 / (0.18 + 0.16). */
    {
        bx_domain_t network = bx_new_domain();
        bx_node_t rain, grass;
        bx_number_t *data;
        CHECK(network != NULL);
        rain = bx_domain_new_node(network, bx_node_category_chance, bx_node_kind_discrete);
        grass = bx_domain_new_node(network, bx_node_category_chance, bx_node_kind_discrete);
        CHECK(rain != NULL && grass != NULL);
        CHECK(bx_node_set_number_of_states(rain, 2) == 0);
        CHECK(bx_node_set_number_of_states(grass, 2) == 0);
        CHECK(bx_node_add_parent(grass, rain) == 0);
        CHECK((data = bx_table_get_data(bx_node_get_table(rain))) != NULL);
        data[0] = (bx_number_t)0.2;
        data[1] = (bx_number_t)0.8;
        CHECK((data = bx_table_get_data(bx_node_get_table(grass))) != NULL);
        data[0] = (bx_number_t)0.9;
        data[1] = (bx_number_t)0.1;
        data[2] = (bx_number_t)0.2;
        data[3] = (bx_number_t)0.8;
        CHECK(bx_domain_compile(network) == 0);
        CHECK(bx_node_select_state(grass, 0) == 0);
        CHECK(bx_domain_propagate(network, bx_equilibrium_sum, bx_evidence_mode_normal) == 0);
        CHECK(distance(bx_node_get_belief(rain, 0), 0.18 / 0.34) < 1e-5);
        CHECK(distance(bx_domain_get_normalization_constant(network), 0.34) < 1e-5);
        CHECK(bx_domain_delete(network) == 0);
    }
    puts("installed library ok");
    return 0;
}
