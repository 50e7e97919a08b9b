// error.cpp: the calling thread's error code and the table of error names
// and descriptions behind it.
#include "model/base.h"

// The code left by this thread's most recent API call, starting at bx_error_none. Being
// thread_local, each thread has its own, so one thread's failure never shows in another thread's
// bx_error_code. constinit makes the starting value a constant initialization, in place before any
// dynamic initialization runs.
constinit thread_local int _bx_error_code = bx_error_none;

// The marker of this build's number type, which every program compiled for
// that type refers to through bxapi.h: a program compiled for the other type
// does not link with this library.
#if defined(BX_SINGLE_PRECISION) && BX_SINGLE_PRECISION
const int bx_single_precision_library = sizeof(bx_number_t);
#else
// Each build defines only one of the two names, chosen by whether BX_SINGLE_PRECISION is defined
// and nonzero. The value is the byte size of bx_number_t.
const int bx_double_precision_library = sizeof(bx_number_t);
#endif

namespace {

// One row of the error table: a code with its name and description. A NULL name marks a code that
// has no row.
struct error_row {
    // Equals the row's index in error_text, which rows_are_indexed_by_code proves at compile time.
    int code;
    // The stringized identifier from the list, e.g. "no_memory" for code 3. It is NULL for codes
    // 41 to 43.
    const char* name;
    // A string literal with static storage, so the pointer that bx_error_description hands out
    // stays valid for the life of the program.
    const char* description;
};

// X(name, code, description): one row per assigned code.
#define BX_ERROR_LIST(X)                                                                          \
    X(none, 0,                                                                                    \
      "The most recent call to a Bexil API function was successful (or no function has been "     \
      "called).")                                                                                 \
    X(usage, 1,                                                                                   \
      "An API function was called with an invalid argument (e.g., a NULL object was passed to a " \
      "function that expects a non-NULL argument).")                                              \
    X(io, 2,                                                                                      \
      "A fatal error occurred during an input or output operation.  This could be a failure to "  \
      "open a specified file, a failure to create a file due to wrong permissions, a failure "    \
      "during a write operation due to the disk running full, etc.")                              \
    X(no_memory, 3, "Bexil ran out of memory while carrying out some operation.")                 \
    X(cg_limids_not_supported, 4, "LIMIDs with CG nodes are not supported.")                      \
    X(twice, 5,                                                                                   \
      "An attempt has been made to assign a name that is already in use to a node or a class.")   \
    X(invalid_name, 6,                                                                            \
      "Names used for classes, nodes, and attributes must have the same form as a C identifier.") \
    X(cyclic_network, 7, "An attempt was made to create a cycle in the network.")                 \
    X(size_too_large, 8, "The true size is too large to represent within type `size_t'.")         \
    X(fast_retraction, 9,                                                                         \
      "Logical relations in the distribution has caused a fast-retraction propagation to fail")   \
    X(rounding, 10, "Possibly significant floating-point rounding error detected.")               \
    X(bad_kb_password, 11,                                                                        \
      "The supplied password does not match the password stored in the Bexil KB file.")          \
    X(bad_kb_version, 12,                                                                         \
      "This Bexil KB file is not supported.  That is, the file was produced by a version of the " \
      "Bexil API that is either very old or newer than 7.3.")                                     \
    X(bad_kb_format, 13,                                                                          \
      "This file is not a valid Bexil KB file.  Either the file is not a Bexil KB file, or the "  \
      "file has been damaged.")                                                                   \
    X(not_compiled, 14, "The operation requires a compiled domain.")                              \
    X(invalid_probability_potential, 15,                                                          \
      "A negative value or a zero-sum distribution was found in a probability potential.")        \
    X(chain_graph, 16, "Chain graph: Zero probability found in parent potential.")                \
    X(enumeration, 17,                                                                            \
      "The specified elimination sequence is invalid.  Possible causes: It contains a utility or " \
      "a function node, a node appears twice, the nodes are `out-of-order', or the sequence is "  \
      "incomplete.")                                                                              \
    X(no_equilibrium, 18, "The junction tree potentials are invalid.")                            \
    X(low_density, 19,                                                                            \
      "The density of the evidence presented is too low to represent as a positive "              \
      "floating-point number")                                                                    \
    X(zero_variance, 20, "Zero variance detected during a conditioning operation.")               \
    X(inconsistency_or_underflow, 21,                                                             \
      "Propagation of inconsistent evidence has been attempted, or underflow has occurred")       \
    X(overflow, 22, "Overflow occurred during propagation")                                       \
    X(cg_evidence_incorporated, 23,                                                               \
      "This operation is not supported when the junction tree potentials have CG evidence "       \
      "incorporated.")                                                                            \
    X(normalization, 24,                                                                          \
      "Normalization with a zero (or underflowed) normalization constant has been attempted.")    \
    X(compressed, 25, "The operation is not supported on compressed domains.")                    \
    X(table_too_large, 26, "The compressed version of some non-clique table is too large")        \
    X(invalid_evidence, 27,                                                                       \
      "The specified evidence violates the \"free will\" condition, or evidence on a decision "   \
      "node is not an instantiation.")                                                            \
    X(case_state_too_large, 28, "A case state index larger than 32767 has been specified.")       \
    X(no_value, 29,                                                                               \
      "No value has been specified (or the specified value has become invalid).")                 \
    X(parse, 30,                                                                                  \
      "An error occurred during parsing.  If a parse error handling function was specified, it "  \
      "will have been called with a description of the error and its location in the source.")   \
    X(locale, 31, "The Bexil API could not establish the C locale!")                              \
    X(invalid_expression, 32, "The supplied expression is invalid (e.g., wrong type).")           \
    X(syntax, 33, "A syntax error has been detected while parsing an expression.")                \
    X(division_by_zero, 34, "Division by zero has been attempted.")                               \
    X(inappropriate_arguments, 35,                                                                \
      "Invalid arguments have been passed to a standard mathematical or probability/density "     \
      "function.")                                                                                \
    X(computation_failed, 36, "The probability/density function could not be computed.")         \
    X(insufficient_state_range, 37,                                                               \
      "The state range of the node is insufficient for the chosen standard distribution.")        \
    X(invalid_state_values, 38,                                                                   \
      "The state values of a numeric node do not form an increasing sequence.")                   \
    X(cyclic_instance_hierarchy, 39, "Cyclic hierarchies of class instances are not allowed.")    \
    X(illegal_binding, 40,                                                                        \
      "An actual input node is incompatible with the formal input node, or there are multiple "   \
      "occurrences of the same parent.")

// Turns one list entry into an aggregate initializer with a trailing comma.
// BX_ERROR_LIST(BX_ERROR_ROW) therefore expands to rows 0 to 40 in list order, and the rows
// written after it continue the same initializer. #name stringizes the identifier: X(twice, 5,
// ...) becomes {5, "twice", ...}.
#define BX_ERROR_ROW(name, code, description) {code, #name, description},

#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
// Exists only when BX_JAVA_BUILD is defined and nonzero. There it fills code 44, and the last row
// moves to 45.
constexpr const char* jni_description = "A JNI function has thrown an exception.";
#endif
// Shared by both branches of the table's last row, which takes code 44 or 45 depending on the
// build.
constexpr const char* error_description =
    "This is an \"impossible\" error.  It should never occur.  It might be caused by an error in "
    "the Bexil API.";

// Indexed by code; codes 41 to 43 have no row (name NULL).
constexpr error_row error_text[] = {
    BX_ERROR_LIST(BX_ERROR_ROW)
    {41, nullptr, nullptr},
    {42, nullptr, nullptr},
    {43, nullptr, nullptr},
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    {44, "jni", jni_description},
    {45, "error", error_description},
#else
    {44, "error", error_description},
#endif
};

// The table has 41 listed rows, 3 empty rows and then 1 or 2 final rows, so this holds only when
// bx_largest_error_code is 44 in the plain build or 45 in the other. It also keeps row_of's range
// check from letting an index past the end of the array.
static_assert(sizeof(error_text) / sizeof(error_text[0]) == bx_largest_error_code + 1);

// Evaluated at compile time: each row's stored code must equal its index. A row added out of order
// would otherwise shift names and descriptions onto the wrong codes; instead it fails the build.
constexpr bool rows_are_indexed_by_code()
{
    // Stops at bx_largest_error_code, which the size assert makes the last valid index.
    for (int i = 0; i <= bx_largest_error_code; ++i)
        if (error_text[i].code != i) return false;
    return true;
}
// Together with the size assert, this lets row_of index the table directly by code, with no
// search.
static_assert(rows_are_indexed_by_code());

// Maps a code to its row, or to NULL when the code is out of range or unassigned. The two public
// lookups turn NULL into their own fallback strings.
const error_row* row_of(bx_error_t code)
{
    // Unsigned comparison: negative codes are out of range too.
    if (static_cast<unsigned>(code) > static_cast<unsigned>(bx_largest_error_code)) return nullptr;
    // Direct indexing holds here because the code is known to lie in 0..bx_largest_error_code and
    // each row sits at the index equal to its code.
    const error_row* row = &error_text[code];
    // Codes 41 to 43 have rows with a NULL name. Treating them as missing gives them the same
    // fallback as out-of-range codes, e.g. bx_error_name(42) returns "no_such_error".
    return row->name ? row : nullptr;
}

}  // namespace

// Reads the code without clearing or changing it, so calling this again returns the same value
// until another API call on this thread sets a new one.
BX_API bx_error_t bx_error_code(void)
{
    // The stored int is always one of the bx_error_t values that the API sets, so the cast only
    // restores the enum type.
    return static_cast<bx_error_t>(_bx_error_code);
}

BX_API const char* bx_error_name(bx_error_t code)
{
    // Any int passes through, including negative codes, since row_of rejects them.
    const error_row* row = row_of(code);
    // Never returns NULL. Unknown codes, such as -1, 46 or 41, all give "no_such_error".
    return row ? row->name : "no_such_error";
}

BX_API const char* bx_error_description(bx_error_t code)
{
    // Uses the same lookup as bx_error_name, so a code has a description exactly when it has a
    // name.
    const error_row* row = row_of(code);
    // Never returns NULL. Every code without a row gets "No such error.".
    return row ? row->description : "No such error.";
}
