// control.cpp: index maps between a big and a small table pair, and their
// setup before each table operation.
#include "tables/tables.h"

namespace {

void unlink_control(_bx_control_structure* control) noexcept
{
    _bx_domain_structure* domain = control->domain;
    for (_bx_control_structure** link = &domain->controls; *link; link = &(*link)->next) {
        if (*link == control) {
            *link = control->next;
            --domain->control_count;
            return;
        }
        --(*link)->id;  // newer controls move down one id
    }
}

}  // namespace

void _bx_free_control(_bx_control_structure* control) noexcept
{
    if (!control) return;
    unlink_control(control);
    _bx_free(control->discrete_map);
    _bx_free(control->compressed_map);
    _bx_free(control->continuous_map);
    _bx_free(control);
}
