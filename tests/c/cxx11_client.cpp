// cxx11_client.cpp: the public header in a C++11 program, the oldest C++ a
// client may use, linked against the C library.
#include <bxapi.h>

#include <cstdio>
#include <cstring>

int main()
{
    bx_domain_t domain = bx_new_domain();
    if (domain == nullptr) return 1;
    bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
    const bool ok = node != nullptr && bx_node_set_name(node, "Client") == 0 &&
                    bx_domain_get_node_by_name(domain, "Client") == node &&
                    bx_node_set_name(node, "not valid") == bx_error_invalid_name &&
                    std::strcmp(bx_error_name(bx_error_code()), "invalid_name") == 0 &&
                    bx_node_get_kind(nullptr) == bx_node_kind_error;
    if (bx_domain_delete(domain) != 0 || !ok) return 1;
    std::puts("ok");
    return 0;
}
