// tests/cxx/header_check.cpp: the public header alone after <cmath>, whose
// INFINITY macro it must survive; compiled as C++17 and C++20 with
// -pedantic -Wall -Wextra -Werror.
#include <cmath>

#include "bxapicpp.h"

#pragma push_macro("INFINITY")
#undef INFINITY
double header_check_largest(const BXAPI::Domain& domain) { return domain.INFINITY(); }
#pragma pop_macro("INFINITY")

float header_check_macro_still_there() { return INFINITY; }
