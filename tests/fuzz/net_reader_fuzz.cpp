// net_reader_fuzz.cpp: libFuzzer target of the NET reader. Each input is
// read as a NET text from a string and from a stream; the two readings of
// an input without NUL bytes must agree on success and on the error code,
// since files and strings share one lexer and one number scanner. The
// sanitizers catch crashes, leaks and undefined behaviour; the depth limit
// keeps crafted nesting from exhausting the stack.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bxapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    bx_domain_t from_string = bx_net_parse_domain_from_string(text.c_str(), nullptr, nullptr);
    const bx_error_t string_code = bx_error_code();

    std::string bytes = text;
    FILE* stream = fmemopen(bytes.data(), bytes.size(), "r");
    bx_domain_t from_stream = stream ? bx_net_parse(stream, nullptr) : nullptr;
    const bx_error_t stream_code = bx_error_code();
    if (stream) std::fclose(stream);

    if (stream && std::memchr(data, 0, size) == nullptr &&
        ((from_string != nullptr) != (from_stream != nullptr) || string_code != stream_code))
        std::abort();

    if (from_string) bx_domain_delete(from_string);
    if (from_stream) bx_domain_delete(from_stream);
    return 0;
}
