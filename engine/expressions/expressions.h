// expressions.h: expression records with their reference counts, models
// (one expression per configuration of the model nodes) and the hooks by
// which models follow edits of the network.
#ifndef BX_EXPRESSIONS_EXPRESSIONS_H
#define BX_EXPRESSIONS_EXPRESSIONS_H

#include "model/model.h"

#include <type_traits>

// Operator codes 109..112 are leaves; every code below 109 is composite and
// owns its operand array (the operands themselves are shared and counted).
inline constexpr int bx_operator_first_leaf = 109;
inline constexpr int bx_operator_number_code = 109;
inline constexpr int bx_operator_label_code = 110;
inline constexpr int bx_operator_node_code = 111;
inline constexpr int bx_operator_boolean_code = 112;

// An expression: a leaf (number, label, node, Boolean) or an operator applied
// to operands.
struct _bx_expr_structure {
    int operator_code;              // bx_operator_t, 60..112
    int type;                       // expression type
    int reference_count;            // holders: composite operands and model slots
    union {
        double number;                          // number leaf
        char* label;                            // label leaf: owned text
        _bx_node_structure* node;               // node leaf: not owned
        int boolean;                            // Boolean leaf
        _bx_expr_structure** operands;          // composite: owned NULL-terminated array
    } value;
};
static_assert(std::is_standard_layout_v<_bx_expr_structure>);

// The model of a node.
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
// Frees a model with its expressions, clears the owner's model field and
// releases the bindings' peer. NULL is ignored.
void _bx_free_model(_bx_model_structure* model) noexcept;
// Releases every expression of the model and frees the expression array.
void _bx_model_free_data(_bx_model_structure* model) noexcept;
// Adapts a model to the loss of a parent node.
void _bx_model_remove_node(_bx_model_structure* model, _bx_node_structure* node) noexcept;
// Puts new_node in place of old_node in the model-node list and expressions.
void _bx_model_replace_node(_bx_model_structure* model, _bx_node_structure* old_node,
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
