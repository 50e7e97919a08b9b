// tests/support/refusal.h: refusal tests set a stale error code before the
// refused call, so that a code left by an earlier call cannot pass for the
// refusal's own.
#ifndef BX_TESTS_SUPPORT_REFUSAL_H
#define BX_TESTS_SUPPORT_REFUSAL_H

#include "model/base.h"

// Gives the calling thread the general error code, which none of the checks
// under test sets: the refused call must set its own code for the test to
// see the one it expects.
inline void stale_error_code()
{
    _bx_error_code = bx_error_error;
}

#endif  // BX_TESTS_SUPPORT_REFUSAL_H
