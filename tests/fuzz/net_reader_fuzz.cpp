// net_reader_fuzz.cpp: libFuzzer target of the NET reader. Each input is
// read as a NET text from a string and from a stream; the two readings of
// an input without NUL bytes must agree on success and on the error code,
// since files and strings share one lexer and one number scanner. A domain
// that reads is walked: every node table, experience and fading table and
// every model expression (printed) is looked at, so that what potentials
// built is reached. The sanitizers catch crashes, leaks and undefined
// behaviour; the depth limit keeps crafted nesting from exhausting the
// stack.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bxapi.h"

// A few kilobytes of text can declare tables of many gigabytes; the
// allocator refuses single blocks above 256 MB (the reader then fails with
// no_memory), so that such inputs do not exhaust the fuzzer's memory.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

namespace {

// Reads everything a parsed domain holds through the interface.
void walk(bx_domain_t domain)
{
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) {
        if (bx_node_has_experience_table(node) == 1) (void)bx_table_get_data(bx_node_get_experience_table(node));
        if (bx_node_get_kind(node) == bx_node_kind_discrete && bx_node_has_fading_table(node) == 1)
            (void)bx_table_get_data(bx_node_get_fading_table(node));
        bx_model_t model = bx_node_get_model(node);
        if (!model) continue;
        const size_t size = bx_model_get_size(model);
        for (size_t i = 0; i < size && size != size_t(-1); ++i)
            if (bx_expression_t expression = bx_model_get_expression(model, i))
                std::free(bx_expression_to_string(expression));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    bx_domain_t from_string = bx_net_parse_domain_from_string(text.c_str(), nullptr, nullptr);
    const bx_error_t string_code = bx_error_code();
    const bool string_read = from_string != nullptr;
    if (from_string) {
        walk(from_string);
        bx_domain_delete(from_string);
    }

    std::string bytes = text;
    FILE* stream = fmemopen(bytes.data(), bytes.size(), "r");
    bx_domain_t from_stream = stream ? bx_net_parse(stream, nullptr) : nullptr;
    const bx_error_t stream_code = bx_error_code();
    if (stream) std::fclose(stream);

    if (stream && std::memchr(data, 0, size) == nullptr &&
        (string_read != (from_stream != nullptr) || string_code != stream_code))
        std::abort();

    if (from_stream) bx_domain_delete(from_stream);
    return 0;
}
