// sensitivity.cpp: sensitivity analysis of output states to the parameters
// of conditional probability tables.
#include "inference/analysis/analysis.h"

void _bx_free_sensitivity_data(_bx_sensitivity_record* records, size_t count) noexcept
{
    if (!records) return;
    for (size_t i = 0; i < count; ++i) _bx_free(records[i].sensitivity_set);
    _bx_free(records);
}
