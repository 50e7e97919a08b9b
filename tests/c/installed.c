/* installed.c: a C program built against an installed copy of the library
 * (found through pkg-config or through the CMake package), to show that the
 * installation is complete and usable. EXPECT_SINGLE selects the
 * single-precision library. */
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
    puts("installed library ok");
    return 0;
}
