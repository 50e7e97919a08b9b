// log.cpp: the domain's log file: one formatted write and the flush that
// ends every run of log lines (the writer itself is in log.h).
#include "model/log.h"

bx_error_t _bx_domain_log_list(_bx_domain_structure* domain, const char* format, va_list arguments) noexcept
{
    bx::detail::log_writer log(domain);
    return log.vformat(format, arguments);
}

bx_error_t _bx_domain_log(_bx_domain_structure* domain, const char* format, ...) noexcept
{
    va_list arguments;
    va_start(arguments, format);
    const bx_error_t result = _bx_domain_log_list(domain, format, arguments);
    va_end(arguments);
    return result;
}

BX_HOT_TEXT
bx_error_t _bx_domain_flush_log_file(_bx_domain_structure* domain) noexcept
{
    bx::detail::log_writer log(domain);
    return log.flush();
}
