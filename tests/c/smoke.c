/* smoke.c: a C program that uses the engine through its public header,
 * compiled as C99, to show that the header and the libraries serve C. */
#include <bxapi.h>

#include <stdio.h>
#include <string.h>

#define CHECK(condition)                                              \
    do {                                                              \
        if (!(condition)) {                                           \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            return 1;                                                 \
        }                                                             \
    } while (0)

int main(void)
{
    /* bx_new_domain is expected to leave bx_error_none as the thread's error code, and every later
       failing call is expected to set it. */
    bx_domain_t domain = bx_new_domain();
    bx_node_t a, b;
    bx_table_t table;

    CHECK(domain != NULL);
    CHECK(bx_error_code() == bx_error_none);

    /* The second node is expected to get the default name "D2" and to head the domain's node list,
       ahead of node a, which was made first. */
    a = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    b = bx_domain_new_node(domain, bx_node_category_decision, bx_node_kind_discrete);
    CHECK(a != NULL && b != NULL);
    CHECK(bx_node_set_name(a, "Rain") == 0);
    CHECK(bx_domain_get_node_by_name(domain, "Rain") == a);
    CHECK(strcmp(bx_node_get_name(b), "D2") == 0);
    CHECK(bx_domain_get_first_node(domain) == b);

    /* An instance node cannot be made through this call: it is expected to return NULL with the
       usage code, and bx_error_name gives "no_such_error" for a code outside the enumeration, such
       as 99. */
    CHECK(bx_domain_new_node(domain, bx_node_category_instance, bx_node_kind_discrete) == NULL);
    CHECK(bx_error_code() == bx_error_usage);
    CHECK(strcmp(bx_error_name(bx_error_code()), "usage") == 0);
    CHECK(strcmp(bx_error_name((bx_error_t)99), "no_such_error") == 0);

    /* Values outside an enumeration are refused, not trusted. */
    CHECK(sizeof(bx_node_kind_t) == sizeof(int) && sizeof(bx_error_t) == sizeof(int));
    /* Kind 2 and category -1 are forged by casts, and each is expected to be refused with the
       usage code; a NULL node reports the error member of each enumeration. */
    CHECK(bx_domain_new_node(domain, bx_node_category_chance, (bx_node_kind_t)2) == NULL);
    CHECK(bx_error_code() == bx_error_usage);
    CHECK(bx_domain_new_node(domain, (bx_node_category_t)-1, bx_node_kind_discrete) == NULL);
    CHECK(bx_node_get_kind(NULL) == bx_node_kind_error);
    CHECK(bx_node_get_category(NULL) == bx_node_category_error);
    /* A utility node is expected to be made even with the forged kind 7, and to leave no error
       code behind. */
    CHECK(bx_domain_new_node(domain, bx_node_category_utility, (bx_node_kind_t)7) != NULL);
    CHECK(bx_error_code() == bx_error_none);

    /* A NULL table reports the size (size_t)-1. */
    CHECK(bx_table_get_size(NULL) == (size_t)-1);
    (void)table;
    CHECK(sizeof(bx_number_t) == sizeof(double) || sizeof(bx_number_t) == sizeof(float));

    CHECK(bx_node_delete(a) == 0);
    CHECK(bx_domain_delete(domain) == 0);
    puts("ok");
    return 0;
}
