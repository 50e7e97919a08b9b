// compile.cpp: compilation of a domain into a junction forest with its
// table data and first propagation, the log file every compilation step
// writes to, the state queries and the cached elimination order.
#include "inference/inference.h"

bx_error_t _bx_domain_flush_log_file(_bx_domain_structure* domain) noexcept
{
    if (domain->log_file && std::fflush(domain->log_file) != 0) return _bx_set_error(bx_error_io);
    return _bx_set_error(bx_error_none);
}

BX_API bx_status_t bx_domain_set_log_file(bx_domain_t domain, FILE* log_file)
{
    BX_REQUIRE(domain, bx_mark_status);
    domain->log_file = log_file;
    return _bx_set_error(bx_error_none);
}

BX_API bx_status_t bx_class_set_log_file(bx_class_t class_, FILE* log_file)
{
    return bx_domain_set_log_file(_bx_class_domain(class_), log_file);
}

BX_API int bx_domain_is_compiled(bx_domain_t domain)
{
    BX_REQUIRE(domain, -1);
    _bx_error_code = bx_error_none;
    return domain->compiled != 0;
}

BX_API int bx_domain_is_triangulated(bx_domain_t domain)
{
    BX_REQUIRE(domain, -1);
    _bx_error_code = bx_error_none;
    return domain->junction_trees != nullptr;
}
