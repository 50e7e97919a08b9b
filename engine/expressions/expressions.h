// expressions.h: expression records with their reference counts, models
// (one expression per configuration of the model nodes) and the hooks by
// which models follow edits of the network.
#ifndef BX_EXPRESSIONS_EXPRESSIONS_H
#define BX_EXPRESSIONS_EXPRESSIONS_H

#include "model/model.h"

#include <type_traits>

// Operator codes below bx_operator_number are composite: such a record owns
// its operand array (the operands themselves are shared and counted). The
// codes from bx_operator_number to bx_operator_boolean are leaves.
inline constexpr int bx_operator_first_leaf = bx_operator_number;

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
    int operator_code;              // bx_operator_t, 60..112
    int type;                       // bx_expression_type_t, recomputed by every type assignment
    int reference_count;            // holders: composite operands (per occurrence) and model slots
    union {
        double number;                          // number leaf
        char* label;                            // label leaf: owned text
        _bx_node_structure* node;               // node leaf: not owned
        int boolean;                            // Boolean leaf: 0 or 1
        _bx_expr_structure** operands;          // composite: owned NULL-terminated array
    } value;
};
static_assert(std::is_standard_layout_v<_bx_expr_structure>);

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
[[nodiscard]] _bx_expr_structure* _bx_make_apply_expr(int operator_code,
                                                      _bx_expr_structure** operands) noexcept;

// _bx_make_apply_expr over a copy of the operand array, which stays the
// caller's; on failure the operands are untouched.
[[nodiscard]] _bx_expr_structure* _bx_make_composite_expression(int operator_code,
                                                                _bx_expr_structure* const* operands) noexcept;

// Recomputes the types of a tree; 1 when it is well typed, else 0. Lax
// assignment (strict 0) gives discrete node leaves the undecided type;
// strict assignment (before evaluation) gives them the type of their
// subtype. Sets no error code.
int _bx_assign_types(_bx_expr_structure* expression, int strict) noexcept;

// The text form of an expression, with the measure and format passes that
// bx_expression_to_string runs under the C locale: the size of the text
// (without terminator), or -1 when a node cannot be named; the text written
// at out with its terminator, returning the terminator's position, or NULL
// when a node cannot be named.
ptrdiff_t _bx_compute_size_of_formatted_expression(_bx_expr_structure* expression) noexcept;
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

// Brings the values of the domain's function nodes for the source (0: the
// propagated beliefs, 1: the sampled configuration) up to date when the
// domain's flag for it is clear, then sets and returns the node's status
// for that source (0 when its value may be read).
[[nodiscard]] bx_error_t _bx_node_check_function_value(_bx_node_structure* node, int mode) noexcept;

// Lowers an expression's count by one and frees it at 0. NULL is ignored.
void _bx_expr_decrement_ref_count_and_free(_bx_expr_structure* expression) noexcept;
// Frees an expression whose count is 0; nothing for NULL or a held one.
void _bx_free_expr(_bx_expr_structure* expression) noexcept;
// Adds a holder to an expression.
void _bx_expr_hold(_bx_expr_structure* expression) noexcept;

#endif  // BX_EXPRESSIONS_EXPRESSIONS_H
