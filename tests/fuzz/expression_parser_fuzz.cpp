// expression_parser_fuzz.cpp: libFuzzer target of the expression parser.
// Each input is read as an expression over a small domain; a tree that
// reads is printed, and the printed text must read back and print to the
// same text, since the text form is canonical (infinite numbers included).
// The sanitizers catch crashes, leaks and undefined behaviour.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bxapi.h"

namespace {

bx_domain_t make_domain()
{
    bx_domain_t domain = bx_new_domain();
    const struct {
        const char* name;
        bx_node_kind_t kind;
    } nodes[] = {{"a", bx_node_kind_continuous}, {"b", bx_node_kind_continuous}, {"L", bx_node_kind_discrete},
                 {"N", bx_node_kind_discrete}, {"P.Q", bx_node_kind_discrete}};
    for (const auto& n : nodes) bx_node_set_name(bx_domain_new_node(domain, bx_node_category_chance, n.kind), n.name);
    bx_node_t numbered = bx_domain_get_node_by_name(domain, "N");
    bx_node_set_number_of_states(numbered, 3);
    bx_node_set_subtype(numbered, bx_node_subtype_number);
    return domain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bx_domain_t domain = make_domain();
    const std::string text(reinterpret_cast<const char*>(data), size);
    bx_expression_t e = bx_domain_string_to_expression(domain, text.c_str(), nullptr, nullptr);
    if (!e) return 0;

    char* printed = bx_expression_to_string(e);
    if (!printed) std::abort();
    bx_expression_t back = bx_domain_string_to_expression(domain, printed, nullptr, nullptr);
    if (!back) std::abort();
    char* again = bx_expression_to_string(back);
    if (!again || std::strcmp(printed, again) != 0) std::abort();
    std::free(again);
    bx_expression_delete(back);
    std::free(printed);
    bx_expression_delete(e);
    return 0;
}
