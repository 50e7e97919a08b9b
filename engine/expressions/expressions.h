// expressions.h: expression records with their reference counts, models
// (one expression per configuration of the model nodes) and the hooks by
// which models follow edits of the network.
#ifndef BX_EXPRESSIONS_EXPRESSIONS_H
#define BX_EXPRESSIONS_EXPRESSIONS_H

#include "model/log.h"
#include "model/model.h"

#include <cstdarg>
#include <type_traits>

// Operator codes below bx_operator_number are composite: such a record owns
// its operand array (the operands themselves are shared and counted). The
// codes from bx_operator_number to bx_operator_boolean are leaves.
inline constexpr bx_operator_t bx_operator_first_leaf = bx_operator_number;

// Whether a code is one of the composite operators (Normal to >=), the codes
// that bx_make_composite_expression accepts.
inline constexpr bool _bx_is_composite_operator(int code) noexcept
{
    return code >= bx_operator_Normal && code < bx_operator_first_leaf;
}

// Expression types. "Numeric" means number or undecided node, "Boolean
// valued" means Boolean or undecided node.
enum bx_expression_type_t : int {
    bx_expression_type_none = 0,                          // not yet assigned (a new conditional)
    bx_expression_type_number = 1,
    bx_expression_type_label = 2,
    bx_expression_type_boolean = 3,
    bx_expression_type_undecided_node = 4,                // a discrete node, subtype not looked at
    bx_expression_type_distribution = 5,                  // over the states of the model's node
    bx_expression_type_distribution_or_number = 6,        // conditionals mixing a distribution ...
    bx_expression_type_distribution_or_label = 7,         // ... and a value of the named type
    bx_expression_type_distribution_or_boolean = 8,
    bx_expression_type_distribution_or_undecided_node = 9,
};

// An expression: a leaf (number, label, node, Boolean) or an operator applied
// to operands. Trees are acyclic: a composite is built from expressions that
// exist before it.
struct _bx_expr_structure {
    bx_operator_t operator_code;    // Normal to >= for a composite, number to boolean for a leaf
    bx_expression_type_t type;      // recomputed by every type assignment
    int reference_count;            // holders: composite operands (per occurrence) and model slots
    union {
        double number;                          // number leaf
        char* label;                            // label leaf: owned text
        _bx_node_structure* node;               // node leaf: not owned
        int boolean;                            // Boolean leaf: 0 or 1
        _bx_expr_structure** operands;          // composite: owned NULL-terminated array
    } value;
    // Fixed when the record is made, so that a new operator record is checked
    // against its operands without walking their trees again: the type that
    // lax assignment gives the tree (a discrete node's kind never changes),
    // and the tree's height (a leaf is 1 high).
    bx_expression_type_t lax_type;
    unsigned height;
};
static_assert(std::is_standard_layout_v<_bx_expr_structure>);

// The highest tree that the constructors build (a leaf is 1 high). The
// readers of expression texts and KB files accept exactly these heights, so
// that every tree that can be built is written and read back; the walks over
// a tree (typing, evaluation, text, copies, release) recurse at most this
// deep.
inline constexpr unsigned bx_expression_height_limit = 500;

// The text form's tables: function names indexed by operator - 60 (Normal
// to not), infix symbols indexed by operator - 97 (+ to >=).
inline constexpr int bx_operator_name_count = 37;
inline constexpr int bx_operator_symbol_count = 12;
extern const char* const _bx_operator_names[bx_operator_name_count];
extern const char* const _bx_operator_symbols[bx_operator_symbol_count];

inline bool _bx_expr_is_composite(const _bx_expr_structure* expression) noexcept
{
    return expression->operator_code < bx_operator_first_leaf;
}

// A deep copy of an expression (every record new, each occurrence of a
// shared operand copied on its own), held by nobody; NULL with no_memory and
// nothing left over.
[[nodiscard]] _bx_expr_structure* _bx_clone_expr(const _bx_expr_structure* expression) noexcept;

// The number of operands before the NULL terminator.
size_t _bx_expr_list_length(_bx_expr_structure* const* operands) noexcept;

// Makes an operator record over the NULL-terminated operand array, checking
// the operator (usage), the number of operands and their types under lax
// assignment (invalid_expression). On success the record takes the array
// and every operand gains a holder; on failure the array stays the caller's
// and nothing is counted. NULL with the error code.
[[nodiscard]] _bx_expr_structure* _bx_make_apply_expr(bx_operator_t operator_code,
                                                      _bx_expr_structure** operands) noexcept;

// _bx_make_apply_expr over a copy of the operand array, which stays the
// caller's; on failure the operands are untouched.
[[nodiscard]] _bx_expr_structure* _bx_make_composite_expression(bx_operator_t operator_code,
                                                                _bx_expr_structure* const* operands) noexcept;

// Recomputes the types of a tree; 1 when it is well typed, else 0. Lax
// assignment (strict 0) gives discrete node leaves the undecided type;
// strict assignment (before evaluation) gives them the type of their
// subtype. Sets no error code.
int _bx_assign_types(_bx_expr_structure* expression, int strict) noexcept;

// The text form of an expression, with the measure and format passes that
// bx_expression_to_string runs under the C locale: 0 with the size of the
// text (without terminator), or the error code when a node cannot be named;
// the text written at out with its terminator, returning the terminator's
// position, or NULL when a node cannot be named.
[[nodiscard]] bx_error_t _bx_compute_size_of_formatted_expression(_bx_expr_structure* expression,
                                                                  size_t* size) noexcept;
char* _bx_format_expression(_bx_expr_structure* expression, char* out) noexcept;

// The model of a node: one expression per configuration of the model nodes
// (discrete parents of the owner). Slot of a configuration: the model nodes
// form a mixed-radix number, the first most significant and the last
// varying fastest, index = (...((s1 n2 + s2) n3 + s3) ...), as a table's
// index does.
struct _bx_model_structure {
    _bx_node_structure** nodes;             // owned copy of the model-node list
    _bx_expr_structure** expressions;       // one slot per configuration; NULL until made
    size_t size;                            // number of slots, valid once the array exists
    _bx_node_structure* owner;
    void* user_data;                        // the client's (object interface: its wrapper)
    unsigned char changed;                  // the owner's table must be generated again
    size_t samples_per_interval;            // default 25, never 0
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    void* backpointer;
#endif
};
static_assert(std::is_standard_layout_v<_bx_model_structure>);

// A model for the owner over an owned copy of the node list (empty for
// NULL); not attached to the owner. NULL with no_memory.
[[nodiscard]] _bx_model_structure* _bx_new_model(_bx_node_structure* owner,
                                                 _bx_node_structure* const* nodes) noexcept;
// A copy of a model for another owner, not attached to it: the same model
// nodes, size, changed flag and samples per interval, and a deep copy of
// every expression (empty slots stay empty), so that no expression record is
// shared with the source. Node cloning and class unfolding call it and then
// put the copy's own nodes in place with _bx_model_replace_node, which cannot
// fail on such a copy. NULL with no_memory, nothing left over.
[[nodiscard]] _bx_model_structure* _bx_model_clone(const _bx_model_structure* model,
                                                   _bx_node_structure* owner) noexcept;
// Makes the expression array when there is none: one empty slot per
// configuration of the model nodes (size = the saturating product of their
// state counts). 0 (also for an existing array), or no_memory when the array
// cannot be made, the count not fitting included.
[[nodiscard]] bx_error_t _bx_allocate_model_data(_bx_model_structure* model) noexcept;
// Frees a model with its expressions, clears the owner's model field and
// releases the bindings' peer. NULL is ignored.
void _bx_free_model(_bx_model_structure* model) noexcept;
// Releases every expression of the model and frees the expression array
// (the size is kept until the array is made again).
void _bx_model_free_data(_bx_model_structure* model) noexcept;
// Adapts a model to the loss of a parent node: a model node takes the whole
// model with it (the owner has none afterwards); otherwise the slots whose
// expressions name the node are emptied and the owner's model touched.
void _bx_model_remove_node(_bx_model_structure* model, _bx_node_structure* node) noexcept;
// Puts new_node in place of old_node in the model-node list (same position)
// and in every node leaf of the model's expressions. An expression whose
// changed records another holder shares (another model or composite, or a
// second occurrence) is first replaced by a private copy, so that no other
// holder sees the change. 0, or no_memory with the model unchanged.
[[nodiscard]] bx_error_t _bx_model_replace_node(_bx_model_structure* model, _bx_node_structure* old_node,
                                                _bx_node_structure* new_node) noexcept;
// Marks the node's model changed (function nodes: clears the home's
// function-value flags) and touches the node's table.
void _bx_node_touch_model(_bx_node_structure* node) noexcept;
// Touches the models of the node, of its children and, for a class output,
// of its output clones' children.
void _bx_node_touch_all_models(_bx_node_structure* node) noexcept;

// Brings the values of the domain's function nodes for the source up to
// date when the domain's flag for it is clear, then sets and returns the
// node's status for that source (0 when its value may be read).
[[nodiscard]] bx_error_t _bx_node_check_function_value(_bx_node_structure* node,
                                                       _bx_function_value_source source) noexcept;

// ---------------------------------------------------------------------------
// Evaluation
//
// The evaluators take an expression that has passed strict type assignment
// and read two fields of every node a node leaf names: its evaluation state
// (the state of a labelled or Boolean node, the truth value 0 or 1 of a
// Boolean one) and its evaluation value (the number of a numbered, interval,
// continuous, utility or function node), which the caller sets. They never
// allocate. Each returns 0 with its result, or the error code that it
// sets: inappropriate_arguments (35) and division_by_zero (34) from the
// numeric rules, error for an expression of the wrong kind.

// A label text (the expression's or the node's, not a copy).
[[nodiscard]] bx_error_t _bx_eval_label_expr(const _bx_expr_structure* expression,
                                             const char** label) noexcept;
// A truth value, 1 or 0. "and" and "or" stop at the first operand that
// decides them, so later operands are not evaluated.
[[nodiscard]] bx_error_t _bx_eval_boolean_expr(const _bx_expr_structure* expression, int* truth) noexcept;
// A number.
[[nodiscard]] bx_error_t _bx_eval_numeric_expr(const _bx_expr_structure* expression, double* value) noexcept;
// The distribution (operator Normal to NoisyOR) that the conditionals and
// truncations of the expression lead to, narrowing the truncation bounds
// (low, high) by every truncation on the way.
[[nodiscard]] bx_error_t _bx_eval_distribution_expr(const _bx_expr_structure* expression, double* low,
                                                    double* high,
                                                    const _bx_expr_structure** distribution) noexcept;
// Evaluation of an expression that gives either a distribution or a value of
// one kind: 0 with *distribution set (bounds narrowed), or with it NULL and
// the value; or the error code.
[[nodiscard]] bx_error_t _bx_eval_distribution_or_numeric_expr(const _bx_expr_structure* expression, double* value,
                                                               const _bx_expr_structure** distribution,
                                                               double* low, double* high) noexcept;
[[nodiscard]] bx_error_t _bx_eval_distribution_or_label_expr(const _bx_expr_structure* expression,
                                                             const char** label,
                                                             const _bx_expr_structure** distribution,
                                                             double* low, double* high) noexcept;
[[nodiscard]] bx_error_t _bx_eval_distribution_or_boolean_expr(const _bx_expr_structure* expression, int* truth,
                                                               const _bx_expr_structure** distribution,
                                                               double* low, double* high) noexcept;
// The points at which an interval node is evaluated in its evaluation
// state: origin + (k + 0.5) x width for k = 0 .. count - 1. A finite
// interval [l, u) gives the midpoints of `samples` equal parts; a half-open
// one a single point (width 0) just inside its finite end: u x 0.999 or
// u x 1.001 below a finite upper end u (-1 for u = 0), l x 1.001 or l x 0.999
// above a finite lower end l (1 for l = 0); an interval open at both ends 0.
struct _bx_sample_points {
    double origin;
    double width;
    size_t count;
};
_bx_sample_points _bx_sample_points_of(const _bx_node_structure* node, size_t samples) noexcept;
inline double _bx_sample_point(const _bx_sample_points& points, size_t k) noexcept
{
    return points.origin + (static_cast<double>(k) + 0.5) * points.width;
}

// Evaluates a numeric expression over the nodes of a table in the states
// their evaluation states give: a numbered node stands for its state value,
// an interval node for `samples` points evenly spread over a finite interval
// (the midpoints of equal parts) or one point inside a half-open one. The
// mean of the values over all point combinations, the least and the
// greatest. 0 or the error code.
[[nodiscard]] bx_error_t _bx_compute_value(const _bx_expr_structure* expression,
                                           _bx_node_structure* const* nodes, double* mean, double* least,
                                           double* greatest, size_t samples) noexcept;

// ---------------------------------------------------------------------------
// Distributions over states

// For one configuration of the table nodes (the child last, its parents in
// their evaluation states), the probability of each of the child's n states
// from the configuration's expression: a value selects one state; a
// distribution is spread over the states, interval parents being sampled as
// _bx_compute_value does. The block receives three arrays of n doubles: the
// probabilities (averaged over the sample points), the least and the
// greatest value each state took; it is followed by room for 3n doubles per
// table node. Messages go to the log file. 0 or the error code.
[[nodiscard]] bx_error_t _bx_compute_distribution(const _bx_expr_structure* expression,
                                                  _bx_node_structure* const* nodes, double* block, size_t n,
                                                  size_t samples) noexcept;
// 0 when the bounds b(0) .. b(n) of an interval node cover [from, to]; else
// a message about the distribution (truncated or not) and
// insufficient_state_range (37).
[[nodiscard]] bx_error_t _bx_check_state_range(_bx_node_structure* node, const double* bounds, size_t n,
                                               double from, double to, bx_operator_t operator_code,
                                               int truncated) noexcept;
// 0 unless the node is a numbered or interval node whose state values do not
// strictly increase (or were never set): then a message and
// invalid_state_values (38).
[[nodiscard]] bx_error_t _bx_check_state_values(_bx_node_structure* node) noexcept;


// ---------------------------------------------------------------------------
// Special functions
//
// Interval probabilities P(a < X < b) of the standard distributions; an
// empty interval gives 0, and a difference that rounding could make
// slightly negative is clamped at 0. The counting distributions take
// P(ceil(a) <= K < ceil(b)). A bound of DBL_MAX (or -DBL_MAX) is infinite.
// The functions marked "-1" return -1 when a ratio under them fails, with
// the ratio's error code; those marked "clears" clear the error code first.

// The error functions that _bx_calerf computes.
enum bx_erf_kind_t : int {
    bx_erf_kind_erf = 0,          // erf(x)
    bx_erf_kind_erfc = 1,         // erfc(x) = 1 - erf(x)
    bx_erf_kind_scaled_erfc = 2,  // exp(x^2) erfc(x)
};
double _bx_calerf(double x, bx_erf_kind_t kind) noexcept;
double _bx_Gauss_cdf(double a, double b, double mean, double variance) noexcept;
// ln X normal with the mean and variance.
double _bx_LogNormal_cdf(double a, double b, double mean, double variance) noexcept;
// Survival function exp(-(x / scale)^shape) for x from 0.
double _bx_Weibull_cdf(double a, double b, double shape, double scale) noexcept;
// Survival function exp(-x / scale): the scale is the mean.
double _bx_Exponential_cdf(double a, double b, double scale) noexcept;
double _bx_Uniform_cdf(double a, double b, double low, double high) noexcept;
double _bx_Triangular_cdf(double a, double b, double low, double mode, double high) noexcept;
// The beta distribution with the two shapes stretched to [low, high]; -1, clears.
double _bx_Beta_cdf(double a, double b, double alpha, double beta, double low, double high) noexcept;
// -1.
double _bx_Gamma_cdf(double a, double b, double shape, double scale) noexcept;
// n trials, success probability p, q = 1 - p; -1, clears.
double _bx_Binomial_cdf(double a, double b, double n, double p, double q) noexcept;
// The number of failures before the r-th success; -1, clears.
double _bx_NegativeBinomial_cdf(double a, double b, double r, double p, double q) noexcept;
// -1, clears.
double _bx_Poisson_cdf(double a, double b, double mean) noexcept;
// P(X > x) for X chi-square with the degrees of freedom; -1.
double _bx_chi_square_c(double x, size_t degrees) noexcept;
// The regularized incomplete beta function w = I_x(a, b) and w1 = 1 - w,
// with y = 1 - x given by the caller (the smaller of the two is taken as
// exact). 0 with error code 0; usage for a or b negative, x or y outside
// [0, 1], x + y off 1 by more than 3 x 2^-52, or a limit that does not
// exist (a = b = 0, x = a = 0, y = b = 0); computation_failed (36) when the
// computation fails.
[[nodiscard]] int _bx_beta_ratio(double a, double b, double x, double y, double* w, double* w1) noexcept;
// The regularized incomplete gamma functions p = P(a, x) and q = Q(a, x).
// 0 with error code 0; usage for a or x negative or both 0;
// computation_failed (36) when the computation fails.
[[nodiscard]] bx_error_t _bx_gamma_ratio(double a, double x, double* p, double* q) noexcept;

// Lowers an expression's count by one and frees it at 0. NULL is ignored.
void _bx_expr_decrement_ref_count_and_free(_bx_expr_structure* expression) noexcept;
// Frees an expression whose count is 0; nothing for NULL or a held one.
void _bx_free_expr(_bx_expr_structure* expression) noexcept;
// Adds a holder to an expression.
void _bx_expr_hold(_bx_expr_structure* expression) noexcept;

#endif  // BX_EXPRESSIONS_EXPRESSIONS_H
