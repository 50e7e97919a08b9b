// net_old_dialect.cpp: NET texts in the old, compact dialect (a header of a
// name, a string and three numbers, then nodes with their tables). Its
// reader is not part of the engine yet: such a text is refused with a
// message, so that it is never read as the current dialect.
#include "files/files.h"

_bx_domain_structure* _bx_parse_old_net(FILE* stream, const char* /*file_name*/, const char* text,
                                        bx_parse_error_handler_t handler, void* data) noexcept
{
    _bx_parse_data record;
    if (_bx_initialize_parse_data(&record, stream, text, handler, data)) return nullptr;
    _bx_handle_parse_error(&record, "old NET dialect not supported yet");
    _bx_free_parse_data(&record);
    _bx_set_error(bx_error_parse);
    return nullptr;
}
