// cg_marginalize.cpp: the CG half of sum marginalization, for small tables
// that keep a density of a continuous head.
//
// Not in place yet: such a marginalization is refused with the general
// error until the CG algebra is built.
#include "tables/tables.h"

bx_error_t _bx_cg_sum_marginalize(_bx_control_structure*, int) noexcept
{
    return _bx_set_error(bx_error_error);
}
