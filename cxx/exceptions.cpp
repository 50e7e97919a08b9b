// exceptions.cpp: the exception classes of the object interface and
// throwException, the one place where an engine error code becomes an
// exception.
#include "internal.h"

namespace BXAPI {

// ExceptionBexil's destructor is defaulted out of line, like every destructor in this file, and
// its what() gives one fixed text that does not depend on any engine error code.
ExceptionBexil::~ExceptionBexil() = default;
// The returned pointer refers to a string literal, so it stays valid for the whole run, even after
// the exception object is destroyed; the three fixed-text classes further down rely on the same
// rule.
const char* ExceptionBexil::what() const noexcept { return "Bexil threw an exception."; }

// Classes of engine error codes: what() is the code's description.
#define BXAPI_CODE_EXCEPTION(name, code)                                                           \
    name::~name() = default;                                                                       \
    const char* name::what() const noexcept { return bx_error_description(code); }
// Each expansion defines the class's destructor and a what() that calls bx_error_description on
// the class's one code each time it is asked. The text therefore comes from the engine's own
// table, so every class here must be named with the matching code, e.g. ExceptionIO with
// bx_error_io.
BXAPI_CODE_EXCEPTION(ExceptionUsage, bx_error_usage)
BXAPI_CODE_EXCEPTION(ExceptionIO, bx_error_io)
BXAPI_CODE_EXCEPTION(ExceptionMemory, bx_error_no_memory)
BXAPI_CODE_EXCEPTION(ExceptionCGLIMIDsNotSupported, bx_error_cg_limids_not_supported)
BXAPI_CODE_EXCEPTION(ExceptionTwice, bx_error_twice)
BXAPI_CODE_EXCEPTION(ExceptionInvalidName, bx_error_invalid_name)
BXAPI_CODE_EXCEPTION(ExceptionCyclicNetwork, bx_error_cyclic_network)
BXAPI_CODE_EXCEPTION(ExceptionSizeTooLarge, bx_error_size_too_large)
BXAPI_CODE_EXCEPTION(ExceptionFastRetraction, bx_error_fast_retraction)
BXAPI_CODE_EXCEPTION(ExceptionRounding, bx_error_rounding)
BXAPI_CODE_EXCEPTION(ExceptionBadKBPassword, bx_error_bad_kb_password)
BXAPI_CODE_EXCEPTION(ExceptionBadKBVersion, bx_error_bad_kb_version)
BXAPI_CODE_EXCEPTION(ExceptionBadKBFormat, bx_error_bad_kb_format)
BXAPI_CODE_EXCEPTION(ExceptionNotCompiled, bx_error_not_compiled)
BXAPI_CODE_EXCEPTION(ExceptionInvalidProbabilityPotential, bx_error_invalid_probability_potential)
BXAPI_CODE_EXCEPTION(ExceptionChainGraph, bx_error_chain_graph)
BXAPI_CODE_EXCEPTION(ExceptionEnumeration, bx_error_enumeration)
BXAPI_CODE_EXCEPTION(ExceptionNoEquilibrium, bx_error_no_equilibrium)
BXAPI_CODE_EXCEPTION(ExceptionLowDensity, bx_error_low_density)
BXAPI_CODE_EXCEPTION(ExceptionZeroVariance, bx_error_zero_variance)
BXAPI_CODE_EXCEPTION(ExceptionInconsistencyOrUnderflow, bx_error_inconsistency_or_underflow)
BXAPI_CODE_EXCEPTION(ExceptionOverflow, bx_error_overflow)
BXAPI_CODE_EXCEPTION(ExceptionCGEvidenceIncorporated, bx_error_cg_evidence_incorporated)
BXAPI_CODE_EXCEPTION(ExceptionNormalization, bx_error_normalization)
BXAPI_CODE_EXCEPTION(ExceptionCompressed, bx_error_compressed)
BXAPI_CODE_EXCEPTION(ExceptionTableTooLarge, bx_error_table_too_large)
BXAPI_CODE_EXCEPTION(ExceptionInvalidEvidence, bx_error_invalid_evidence)
BXAPI_CODE_EXCEPTION(ExceptionCaseStateTooLarge, bx_error_case_state_too_large)
BXAPI_CODE_EXCEPTION(ExceptionNoValue, bx_error_no_value)
BXAPI_CODE_EXCEPTION(ExceptionParse, bx_error_parse)
BXAPI_CODE_EXCEPTION(ExceptionLocale, bx_error_locale)
BXAPI_CODE_EXCEPTION(ExceptionInvalidExpression, bx_error_invalid_expression)
BXAPI_CODE_EXCEPTION(ExceptionSyntax, bx_error_syntax)
BXAPI_CODE_EXCEPTION(ExceptionDivisionByZero, bx_error_division_by_zero)
BXAPI_CODE_EXCEPTION(ExceptionInappropriateArguments, bx_error_inappropriate_arguments)
BXAPI_CODE_EXCEPTION(ExceptionComputationFailed, bx_error_computation_failed)
BXAPI_CODE_EXCEPTION(ExceptionInsufficientStateRange, bx_error_insufficient_state_range)
BXAPI_CODE_EXCEPTION(ExceptionInvalidStateValues, bx_error_invalid_state_values)
BXAPI_CODE_EXCEPTION(ExceptionCyclicInstanceHierarchy, bx_error_cyclic_instance_hierarchy)
BXAPI_CODE_EXCEPTION(ExceptionIllegalBinding, bx_error_illegal_binding)
// The impossible error is code 44 in this build (45 only in the Java
// build, whose row 44 is jni): the text is that of this build's own row, so
// that it is never "No such error.".
BXAPI_CODE_EXCEPTION(ExceptionError, bx_error_error)
#undef BXAPI_CODE_EXCEPTION

// Failures found by this layer alone.
ExceptionAttribute::~ExceptionAttribute() = default;
// throwException never throws these three classes, because no engine code maps to them; their
// what() returns a literal rather than calling bx_error_description.
const char* ExceptionAttribute::what() const noexcept
{
    return "Attempted to read a value associated with a non-existing attribute.";
}
ExceptionNoFileName::~ExceptionNoFileName() = default;
const char* ExceptionNoFileName::what() const noexcept
{
    return "The NetworkModel does not have a file name associated with it.";
}
ExceptionTableSize::~ExceptionTableSize() = default;
const char* ExceptionTableSize::what() const noexcept
{
    return "Attempted to use a table of wrong dimensions, e.g., while setting data of a table.";
}

// Turns one engine status into a throw: zero returns, and each listed code throws a freshly built
// object of its own class. Control only gets past the switch for a value no case names. Because
// success costs one comparison, a caller can pass every engine status straight through it.
void throwException(bx_error_t code)
{
    // The switch has no default label. An unlisted value leaves the switch instead of throwing a
    // generic error, and the check below decides what happens to it.
    switch (code) {
    // Only bx_error_none returns from inside the switch; every other case ends in a throw, so none
    // falls through into the next case.
    case bx_error_none: return;
    // Every case from here down must pair with a macro line above that names the same code.
    // Otherwise the exception thrown would describe a different error than the one reported by the
    // engine.
    case bx_error_usage: throw ExceptionUsage();
    case bx_error_io: throw ExceptionIO();
    case bx_error_no_memory: throw ExceptionMemory();
    case bx_error_cg_limids_not_supported: throw ExceptionCGLIMIDsNotSupported();
    case bx_error_twice: throw ExceptionTwice();
    case bx_error_invalid_name: throw ExceptionInvalidName();
    case bx_error_cyclic_network: throw ExceptionCyclicNetwork();
    case bx_error_size_too_large: throw ExceptionSizeTooLarge();
    case bx_error_fast_retraction: throw ExceptionFastRetraction();
    case bx_error_rounding: throw ExceptionRounding();
    case bx_error_bad_kb_password: throw ExceptionBadKBPassword();
    case bx_error_bad_kb_version: throw ExceptionBadKBVersion();
    case bx_error_bad_kb_format: throw ExceptionBadKBFormat();
    case bx_error_not_compiled: throw ExceptionNotCompiled();
    case bx_error_invalid_probability_potential: throw ExceptionInvalidProbabilityPotential();
    case bx_error_chain_graph: throw ExceptionChainGraph();
    case bx_error_enumeration: throw ExceptionEnumeration();
    case bx_error_no_equilibrium: throw ExceptionNoEquilibrium();
    case bx_error_low_density: throw ExceptionLowDensity();
    case bx_error_zero_variance: throw ExceptionZeroVariance();
    case bx_error_inconsistency_or_underflow: throw ExceptionInconsistencyOrUnderflow();
    case bx_error_overflow: throw ExceptionOverflow();
    case bx_error_cg_evidence_incorporated: throw ExceptionCGEvidenceIncorporated();
    case bx_error_normalization: throw ExceptionNormalization();
    case bx_error_compressed: throw ExceptionCompressed();
    case bx_error_table_too_large: throw ExceptionTableTooLarge();
    case bx_error_invalid_evidence: throw ExceptionInvalidEvidence();
    case bx_error_case_state_too_large: throw ExceptionCaseStateTooLarge();
    case bx_error_no_value: throw ExceptionNoValue();
    case bx_error_parse: throw ExceptionParse();
    case bx_error_locale: throw ExceptionLocale();
    case bx_error_invalid_expression: throw ExceptionInvalidExpression();
    case bx_error_syntax: throw ExceptionSyntax();
    case bx_error_division_by_zero: throw ExceptionDivisionByZero();
    case bx_error_inappropriate_arguments: throw ExceptionInappropriateArguments();
    case bx_error_computation_failed: throw ExceptionComputationFailed();
    case bx_error_insufficient_state_range: throw ExceptionInsufficientStateRange();
    case bx_error_invalid_state_values: throw ExceptionInvalidStateValues();
    case bx_error_cyclic_instance_hierarchy: throw ExceptionCyclicInstanceHierarchy();
    case bx_error_illegal_binding: throw ExceptionIllegalBinding();
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    case bx_error_jni: throw ExceptionError();
#endif
    // A code added to the engine needs both a macro line above and a case here; without the case,
    // it reaches the check below and, unless it equals 45, throws nothing.
    case bx_error_error: throw ExceptionError();
    }
    // The impossible error of this build is 44; 45 is what the Java build
    // numbers it. Both throw, so that an impossible error never reads as
    // success. Other values (41 to 43, above 45, negative) are no error
    // code: nothing is thrown.
    if (static_cast<int>(code) == 45) throw ExceptionError();
    // The plain return keeps throwException defined for any integer, including negative values,
    // without reaching a throw for values outside the table.
    return;
}

}  // namespace BXAPI
