// tests/cxx/exceptions_test.cpp: every engine error code and its exception
// class, the codes that throw nothing, the texts of the layer's own classes,
// and the mapping of the interface's enumerations to the engine's codes.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "cxx_test.h"

namespace {

using namespace BXAPI;

// Calls throwException(code) and reports the class it threw, by catching each
// class by reference, or "" when nothing was thrown.
template <class E> bool throws_class(int code)
{
    // Catching E by const reference means a class derived from E also counts as E, so this tests
    // "is an E", not "is exactly E".
    try {
        throwException(static_cast<bx_error_t>(code));
    } catch (const E&) {
        // The thrown object is an E, or of a class derived from E.
        return true;
    } catch (...) {
        // Any other exception gives false, including other ExceptionBexil classes that do not
        // derive from E.
        return false;
    }
    // Reached only when throwException returns without throwing, as it does for the codes of
    // CodesWithoutAClassReturn.
    return false;
}

// One row of kCodes. It holds the engine's integer code, the class name as text for traces and for
// the distinctness check, and a predicate that tells whether a code throws that class.
struct code_case {
    int code;
    const char* name;
    std::function<bool(int)> is_class;
};

// #cls turns the class token into the name string, and throws_class<cls> makes the catch test for
// that same class, so the two cannot disagree.
#define CODE(code, cls) code_case{code, #cls, throws_class<cls>}
// Codes 41 to 43 have no row on purpose: CodesWithoutAClassReturn expects them to throw nothing.
const code_case kCodes[] = {
    CODE(1, ExceptionUsage), CODE(2, ExceptionIO), CODE(3, ExceptionMemory), CODE(4, ExceptionCGLIMIDsNotSupported),
    CODE(5, ExceptionTwice), CODE(6, ExceptionInvalidName), CODE(7, ExceptionCyclicNetwork),
    CODE(8, ExceptionSizeTooLarge), CODE(9, ExceptionFastRetraction), CODE(10, ExceptionRounding),
    CODE(11, ExceptionBadKBPassword), CODE(12, ExceptionBadKBVersion), CODE(13, ExceptionBadKBFormat),
    CODE(14, ExceptionNotCompiled), CODE(15, ExceptionInvalidProbabilityPotential), CODE(16, ExceptionChainGraph),
    CODE(17, ExceptionEnumeration), CODE(18, ExceptionNoEquilibrium), CODE(19, ExceptionLowDensity),
    CODE(20, ExceptionZeroVariance), CODE(21, ExceptionInconsistencyOrUnderflow), CODE(22, ExceptionOverflow),
    CODE(23, ExceptionCGEvidenceIncorporated), CODE(24, ExceptionNormalization), CODE(25, ExceptionCompressed),
    CODE(26, ExceptionTableTooLarge), CODE(27, ExceptionInvalidEvidence), CODE(28, ExceptionCaseStateTooLarge),
    CODE(29, ExceptionNoValue), CODE(30, ExceptionParse), CODE(31, ExceptionLocale),
    CODE(32, ExceptionInvalidExpression), CODE(33, ExceptionSyntax), CODE(34, ExceptionDivisionByZero),
    CODE(35, ExceptionInappropriateArguments), CODE(36, ExceptionComputationFailed),
    CODE(37, ExceptionInsufficientStateRange), CODE(38, ExceptionInvalidStateValues),
    CODE(39, ExceptionCyclicInstanceHierarchy), CODE(40, ExceptionIllegalBinding),
    // The impossible error: this build's own code 44, and 45, the code the
    // Java build gives it.
    CODE(44, ExceptionError), CODE(45, ExceptionError)};
#undef CODE

// The descriptions of the error table, as the engine's rows give them.
std::string description(int code)
{
    // Only these codes have their text pinned. The empty default makes the caller skip the exact
    // comparison for every other code.
    switch (code) {
    case 1: return "An API function was called with an invalid argument (e.g., a NULL object was passed to a function that expects a non-NULL argument).";
    case 14: return "The operation requires a compiled domain.";
    case 33: return "A syntax error has been detected while parsing an expression.";
    case 40: return "An actual input node is incompatible with the formal input node, or there are multiple occurrences of the same parent.";
    // Codes 44 and 45 fall through to one text, as both rows map to ExceptionError.
    case 44:
    case 45: return "This is an \"impossible\" error.  It should never occur.  It might be caused by an error in the Bexil API.";
    default: return "";
    }
}

// For each row this checks three things in order: the catch predicate, the what() text, and that
// no class of another row also catches the code.
TEST(Exceptions, EveryCodeThrowsItsClassWithItsDescription)
{
    for (const code_case& c : kCodes) {
        SCOPED_TRACE(c.name);
        // Passes when the code throws the row's class or a class derived from it.
        EXPECT_TRUE(c.is_class(c.code));
        try {
            throwException(static_cast<bx_error_t>(c.code));
            // Reached only if throwException returns. The handler below assumes every class of the
            // table derives from ExceptionBexil.
            ADD_FAILURE() << "nothing thrown";
        } catch (const ExceptionBexil& e) {
            // Every class is one level below the root, and what() is virtual.
            std::string what = e.what();
            // Getting the root's own text back would mean the class does not override what().
            EXPECT_NE("Bexil threw an exception.", what);
            // A code that has a class must not yield this text either.
            EXPECT_NE("No such error.", what);
            // Only codes 1, 14, 33, 40, 44 and 45 have a text here, so only they are compared word
            // for word.
            if (!description(c.code).empty()) {
                EXPECT_EQ(description(c.code), what);
            }
        }
        // Each class is its own: no other class of the table catches it.
        for (const code_case& other : kCodes)
            if (other.code != c.code && std::string(other.name) != c.name) {
                // Rows that share the code or the name are skipped. For example, 44 and 45 both
                // name ExceptionError, so the name test keeps them from checking each other.
                // Because catching is by base class, this also shows that no table class derives
                // from another.
                EXPECT_FALSE(other.is_class(c.code));
            }
    }
}

TEST(Exceptions, CodesWithoutAClassReturn)
{
    // The list covers 0, the gaps 41 to 43 and 46 that neighbour the ExceptionError codes, a large
    // value, and negatives. The -45 value mirrors a code that does throw.
    for (int code : {0, 41, 42, 43, 46, 100, -1, -45}) {
        SCOPED_TRACE(code);
        // The int is cast straight to bx_error_t, so values outside the named enumerators reach
        // throwException unchanged.
        EXPECT_NO_THROW(throwException(static_cast<bx_error_t>(code)));
    }
}

TEST(Exceptions, TheRootHasNoStandardBase)
{
    // A default-constructed root gives its fallback text, the same text the loop above rejects for
    // table codes.
    EXPECT_STREQ("Bexil threw an exception.", ExceptionBexil().what());
    bool caught_as_standard = false;
    try {
        throwException(bx_error_usage);
    } catch (const std::exception&) {
        caught_as_standard = true;
    } catch (const ExceptionBexil&) {
    }
    EXPECT_FALSE(caught_as_standard);
    // These three classes have no row in kCodes and no engine code, so their fixed texts are
    // checked on directly built objects.
    EXPECT_STREQ("Attempted to read a value associated with a non-existing attribute.", ExceptionAttribute().what());
    EXPECT_STREQ("The NetworkModel does not have a file name associated with it.", ExceptionNoFileName().what());
    EXPECT_STREQ("Attempted to use a table of wrong dimensions, e.g., while setting data of a table.",
                 ExceptionTableSize().what());
    // noexcept(...) is an unevaluated operand: this is a compile-time check of the declaration,
    // and what() is not called.
    static_assert(noexcept(ExceptionBexil().what()));
}

TEST(Enumerations, ReachTheEngineAsItsCodes)
{
    // Each interface value converts to the engine's value of the same meaning, checked one by one.
    EXPECT_EQ(bx_equilibrium_sum, convertEquilibrium(EQUILIBRIUM_SUM));
    EXPECT_EQ(bx_equilibrium_max, convertEquilibrium(EQUILIBRIUM_MAX));
    EXPECT_EQ(bx_evidence_mode_fast_retraction, convertEvidenceMode(EVIDENCE_MODE_FAST_RETRACTION));
    // Best greedy and total weight run the other way round in the engine.
    EXPECT_EQ(bx_triangulation_method_best_greedy, convertTriangulationMethod(TRIANGULATION_METHOD_BEST_GREEDY));
    // This is the other half of the swap: total weight must not come back as best greedy.
    EXPECT_EQ(bx_triangulation_method_total_weight, convertTriangulationMethod(TRIANGULATION_METHOD_TOTAL_WEIGHT));
    EXPECT_EQ(bx_triangulation_method_clique_size, convertTriangulationMethod(TRIANGULATION_METHOD_CLIQUE_SIZE));
    // Constraint c maps to engine code 100 + c and back. For example, c = 3 goes to 103, and 103
    // comes back as 3.
    for (int c = 0; c <= 6; ++c) {
        EXPECT_EQ(100 + c, convertConstraint(static_cast<Constraint>(c)));
        // The overload is chosen by the argument's type: the engine type converts in the other
        // direction.
        EXPECT_EQ(c, convertConstraint(static_cast<bx_edge_constraint_t>(100 + c)));
    }
    // Out-of-range interface values are a caller's mistake and throw ExceptionUsage.
    EXPECT_THROW(convertEquilibrium(static_cast<Equilibrium>(2)), ExceptionUsage);
    EXPECT_THROW(convertEvidenceMode(static_cast<EvidenceMode>(-1)), ExceptionUsage);
    EXPECT_THROW(convertTriangulationMethod(static_cast<TriangulationMethod>(6)), ExceptionUsage);
    EXPECT_THROW(convertConstraint(static_cast<Constraint>(7)), ExceptionUsage);
    // Out-of-range engine values (just past 106 with the mark 107 skipped, and just below 100)
    // throw ExceptionError instead.
    EXPECT_THROW(convertConstraint(static_cast<bx_edge_constraint_t>(108)), ExceptionError);
    EXPECT_THROW(convertConstraint(static_cast<bx_edge_constraint_t>(99)), ExceptionError);

    // 107 is the engine's error mark: the exception of the code it left.
    Domain domain;
    LabelledDCNode a(&domain);
    // A null node makes the engine return the mark 107, which is turned into the exception of the
    // code the engine left, here a usage error.
    EXPECT_THROW(a.getEdgeConstraint(nullptr), ExceptionUsage);
    LabelledDCNode b(&domain);
    // Two nodes with no constraint set read back as CONSTRAINT_NONE.
    EXPECT_EQ(CONSTRAINT_NONE, a.getEdgeConstraint(&b));
    a.setEdgeConstraint(&b, CONSTRAINT_FORWARD_EDGE_REQUIRED);
    EXPECT_EQ(CONSTRAINT_FORWARD_EDGE_REQUIRED, a.getEdgeConstraint(&b));
    // The same constraint seen from the other node reads in the opposite direction.
    EXPECT_EQ(CONSTRAINT_BACKWARD_EDGE_REQUIRED, b.getEdgeConstraint(&a));
    EXPECT_THROW(a.setEdgeConstraint(&b, static_cast<Constraint>(7)), ExceptionUsage);
    // The rejected value left the stored constraint as it was.
    EXPECT_EQ(CONSTRAINT_FORWARD_EDGE_REQUIRED, a.getEdgeConstraint(&b));
}

TEST(Enumerations, OperatorsAreTheEngineCodesLessSixty)
{
    // Both ends of the range are checked: OPERATOR_NORMAL gives 60 and OPERATOR_BOOLEAN gives 112.
    EXPECT_EQ(60, convertOperator(OPERATOR_NORMAL));
    EXPECT_EQ(112, convertOperator(OPERATOR_BOOLEAN));
    // Unlike the other enumerations, out-of-range operator values throw ExceptionError rather than
    // ExceptionUsage.
    EXPECT_THROW(convertOperator(static_cast<Operator>(53)), ExceptionError);
    EXPECT_THROW(convertOperator(static_cast<Operator>(-1)), ExceptionError);
}

}  // namespace
