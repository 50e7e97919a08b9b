// parsed_domain.h: a NET text read into a domain through the string and
// the file entry points, with the messages and the error code of the read.
#pragma once

#include <string>
#include <vector>

#include "bxapi.h"
#include "support/parse_messages.h"
#include "support/test_domain.h"

namespace bx::test {

struct parsed_domain {
    domain_ptr domain;                    // NULL when the read failed
    std::vector<parse_message> messages;
    bx_error_t code;
    bx_node_t node(const char* name) const { return bx_domain_get_node_by_name(domain.get(), name); }
};

inline parsed_domain parse_net_string(const std::string& text)
{
    parsed_domain result;
    result.domain.reset(bx_net_parse_domain_from_string(text.c_str(), collect_message, &result.messages));
    result.code = bx_error_code();
    return result;
}

inline parsed_domain parse_net_file(const std::string& text)
{
    parsed_domain result;
    temporary_file file(text);
    result.domain.reset(bx_net_parse_domain(file.path.c_str(), collect_message, &result.messages));
    result.code = bx_error_code();
    return result;
}

}  // namespace bx::test
