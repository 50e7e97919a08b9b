// cg_combine.cpp: the CG half of combining potentials, which multiplies the
// conditional-Gaussian part of a small table into that of a big table.
//
// Only the case without densities is handled so far: a small table without a
// continuous head has nothing to combine. Combining densities is refused
// with the general error until the CG algebra is in place.
#include "tables/tables.h"

namespace bx::detail {

bx_error_t cg_combine(_bx_control_structure* control) noexcept
{
    const _bx_table_structure* small = control->small_probability;
    bool has_head = false;
    if (small && small->cg_statuses)
        for (size_t i = 0; i < small->continuous_count; ++i)
            has_head |= small->cg_statuses[i] == bx_cg_status_head;
    if (!has_head) return _bx_set_error(bx_error_none);
    return _bx_set_error(bx_error_error);
}

}  // namespace bx::detail
