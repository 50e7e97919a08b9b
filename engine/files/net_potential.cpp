// net_potential.cpp: potential declarations of NET texts, which give nodes
// their parents, tables and models. The reader of their blocks is not part
// of the engine yet: a text that declares a potential is refused with a
// message instead of being read into a network without its links.
#include "files/files.h"

bx_error_t _bx_parse_potential(_bx_parse_data* record) noexcept
{
    return _bx_parse_fail(record, bx_token_name, "potential declarations are not supported yet");
}
