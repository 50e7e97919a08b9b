// net_text.h: NET text written by the engine's writers into strings, and
// read back, for the tests of the NET writer and of round trips.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bxapi.h"
#include "support/parse_messages.h"

namespace bx::test {

// The text that bx_domain_write_net writes for a domain or class; "" and the
// code in *code (when given) on failure.
inline std::string net_text(bx_domain_t domain, bx_status_t* code = nullptr)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    const bx_status_t status = bx_domain_write_net(domain, stream);
    std::fclose(stream);
    std::string text = status == 0 ? std::string(buffer, size) : std::string();
    std::free(buffer);
    if (code) *code = status;
    return text;
}

inline std::string net_text(bx_class_t class_, bx_status_t* code = nullptr)
{
    return net_text(reinterpret_cast<bx_domain_t>(class_), code);
}

// The whole contents of a file; "" when it cannot be read.
inline std::string file_contents(const std::string& path)
{
    std::string text;
    if (FILE* stream = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, n);
        std::fclose(stream);
    }
    return text;
}

// The text of every class of a collection, as bx_cc_save_as_net writes it.
inline std::string collection_text(bx_class_collection_t collection, bx_status_t* code = nullptr)
{
    temporary_file file("");
    const bx_status_t status = bx_cc_save_as_net(collection, file.path.c_str());
    if (code) *code = status;
    return status == 0 ? file_contents(file.path) : std::string();
}

}  // namespace bx::test
