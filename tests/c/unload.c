/* unload.c: loads a C library with dlopen, calls it (a domain whose table
 * operations run on worker threads), closes it, and checks with
 * RTLD_NOLOAD that it is gone: the library holds nothing (such as a unique
 * symbol of the C++ runtime) that pins it in the process. On the way it
 * reads the library's number type from the marker it defines.
 * Usage: unload <library file>. */
#include <dlfcn.h>
#include <stdio.h>

/* The program links no C library, so it refers to no number-type marker. */
#define BX_NO_NUMBER_TYPE_CHECK
#include <bxapi.h>

#define CHECK(condition)                                                      \
    do {                                                                      \
        if (!(condition)) {                                                   \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition);   \
            return 1;                                                         \
        }                                                                     \
    } while (0)

typedef bx_domain_t (*new_domain_t)(void);
typedef bx_node_t (*new_node_t)(bx_domain_t, bx_node_category_t, bx_node_kind_t);
typedef bx_status_t (*set_count_t)(bx_node_t, size_t);
typedef bx_status_t (*set_size_t)(bx_domain_t, size_t);
typedef bx_status_t (*domain_status_t)(bx_domain_t);
typedef bx_status_t (*add_parent_t)(bx_node_t, bx_node_t);

int main(int argc, char** argv)
{
    void* library;
    CHECK(argc == 2);
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!library) fprintf(stderr, "%s\n", dlerror());
    CHECK(library != NULL);
    {
        /* The library tells its number type by the one marker it defines. */
        const int* as_double = (const int*)dlsym(library, "bx_double_precision_library");
        const int* as_single = (const int*)dlsym(library, "bx_single_precision_library");
        CHECK((as_double != NULL) != (as_single != NULL));
        CHECK(as_double ? *as_double == (int)sizeof(double) : *as_single == (int)sizeof(float));
    }
    {
        new_domain_t new_domain = (new_domain_t)dlsym(library, "bx_new_domain");
        new_node_t new_node = (new_node_t)dlsym(library, "bx_domain_new_node");
        set_count_t set_states = (set_count_t)dlsym(library, "bx_node_set_number_of_states");
        add_parent_t add_parent = (add_parent_t)dlsym(library, "bx_node_add_parent");
        set_size_t set_level = (set_size_t)dlsym(library, "bx_domain_set_concurrency_level");
        set_size_t set_grain = (set_size_t)dlsym(library, "bx_domain_set_grain_size");
        domain_status_t compile = (domain_status_t)dlsym(library, "bx_domain_compile");
        domain_status_t delete_domain = (domain_status_t)dlsym(library, "bx_domain_delete");
        bx_domain_t domain;
        bx_node_t a, b, c;
        CHECK(new_domain && new_node && set_states && add_parent && set_level && set_grain && compile &&
              delete_domain);
        /* Three nodes of 40 states in one clique of 64000 entries, split over
         * four workers in shares of 1000. */
        domain = new_domain();
        CHECK(domain != NULL);
        a = new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        b = new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        c = new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        CHECK(a && b && c);
        CHECK(set_states(a, 40) == 0 && set_states(b, 40) == 0 && set_states(c, 40) == 0);
        CHECK(add_parent(c, a) == 0 && add_parent(c, b) == 0 && add_parent(b, a) == 0);
        CHECK(set_level(domain, 4) == 0 && set_grain(domain, 1000) == 0);
        CHECK(compile(domain) == 0);
        CHECK(delete_domain(domain) == 0);
    }
    CHECK(dlclose(library) == 0);
    CHECK(dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == NULL);
    printf("unloaded\n");
    return 0;
}
