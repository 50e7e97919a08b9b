/* bxapi_types.h: the types that the C interface (bxapi.h) and the C++ object
 * interface (bxapicpp.h) share: the number type, the opaque record types and
 * the enumerations of error codes, node categories, kinds and subtypes,
 * equilibria, evidence modes, triangulation methods, table kinds and roles,
 * CG statuses, edge constraints and expression operators. Each header
 * includes this one, so that both can be included in either order. It
 * declares no function.
 */
#ifndef BXAPI_TYPES_H
#define BXAPI_TYPES_H

#include <stddef.h>

/* ------------------------------------------------------------------------ */
/* Basic types                                                              */
/* ------------------------------------------------------------------------ */

/* The number type of discrete table entries, findings and expected
 * utilities: float when built with BX_SINGLE_PRECISION=1, else double. */
#if defined(BX_SINGLE_PRECISION) && BX_SINGLE_PRECISION
typedef float bx_number_t;
#else
typedef double bx_number_t;
#endif

/* A program and its library must agree on the number type. Each library
 * defines a marker object of its own number type, and bxapi.h and
 * bxapicpp.h make every file that includes them refer to the marker of the
 * type it is compiled for (see "The number type of the library" in bxapi.h),
 * so that the other library neither links nor loads in its place. Not in the
 * engine's own sources (the library builds: BX_EXPORT_C_API,
 * BX_OBJECT_INTERFACE, BX_JAVA_BUILD), which define the markers, nor where
 * BX_NO_NUMBER_TYPE_CHECK is defined. BX_NUMBER_TYPE_REFERENCE_ keeps the
 * reference through optimization and through the linker's removal of unused
 * sections (--gc-sections). */
#if defined(__GNUC__) && !defined(BX_NO_NUMBER_TYPE_CHECK) && !defined(BX_EXPORT_C_API) &&        \
    !(defined(BX_OBJECT_INTERFACE) && BX_OBJECT_INTERFACE) && !(defined(BX_JAVA_BUILD) && BX_JAVA_BUILD)
#  if defined(__has_attribute)
#    if __has_attribute(retain)
#      define BX_NUMBER_TYPE_REFERENCE_ __attribute__((used, retain))
#    endif
#  endif
#  ifndef BX_NUMBER_TYPE_REFERENCE_
#    define BX_NUMBER_TYPE_REFERENCE_ __attribute__((used))
#  endif
#endif

typedef int bx_status_t;      /* 0 or an error code */
typedef size_t bx_count_t;    /* counts and sizes; (size_t)-1 is the error mark */
typedef ptrdiff_t bx_index_t; /* indexes; -1 is the error mark */

typedef struct _bx_domain_structure *bx_domain_t;
typedef struct _bx_class_structure *bx_class_t;
typedef struct _bx_node_structure *bx_node_t;
typedef struct _bx_table_structure *bx_table_t;
typedef struct _bx_clique_structure *bx_clique_t;
typedef struct _bx_jt_structure *bx_junction_tree_t;
typedef struct _bx_model_structure *bx_model_t;
typedef struct _bx_expr_structure *bx_expression_t;
typedef struct _bx_cc_structure *bx_class_collection_t;
typedef struct _bx_attribute_structure *bx_attribute_t;

/* ------------------------------------------------------------------------ */
/* Enumerations                                                             */
/* ------------------------------------------------------------------------ */

/* Every enumeration is an int. C++ callers get that as a fixed underlying
 * type, so that any int (an error value, or a value the engine refuses with
 * bx_error_usage) is a valid value of the enumeration type there too. */
#ifdef __cplusplus
#  define BX_ENUM_BASE : int
#else
#  define BX_ENUM_BASE
#endif

typedef enum BX_ENUM_BASE {
    bx_error_none = 0,
    bx_error_usage = 1,
    bx_error_io = 2,
    bx_error_no_memory = 3,
    bx_error_cg_limids_not_supported = 4,
    bx_error_twice = 5,
    bx_error_invalid_name = 6,
    bx_error_cyclic_network = 7,
    bx_error_size_too_large = 8,
    bx_error_fast_retraction = 9,
    bx_error_rounding = 10,
    bx_error_bad_kb_password = 11,
    bx_error_bad_kb_version = 12,
    bx_error_bad_kb_format = 13,
    bx_error_not_compiled = 14,
    bx_error_invalid_probability_potential = 15,
    bx_error_chain_graph = 16,
    bx_error_enumeration = 17,
    bx_error_no_equilibrium = 18,
    bx_error_low_density = 19,
    bx_error_zero_variance = 20,
    bx_error_inconsistency_or_underflow = 21,
    bx_error_overflow = 22,
    bx_error_cg_evidence_incorporated = 23,
    bx_error_normalization = 24,
    bx_error_compressed = 25,
    bx_error_table_too_large = 26,
    bx_error_invalid_evidence = 27,
    bx_error_case_state_too_large = 28,
    bx_error_no_value = 29,
    bx_error_parse = 30,
    bx_error_locale = 31,
    bx_error_invalid_expression = 32,
    bx_error_syntax = 33,
    bx_error_division_by_zero = 34,
    bx_error_inappropriate_arguments = 35,
    bx_error_computation_failed = 36,
    bx_error_insufficient_state_range = 37,
    bx_error_invalid_state_values = 38,
    bx_error_cyclic_instance_hierarchy = 39,
    bx_error_illegal_binding = 40,
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    bx_error_jni = 44,  /* raised only by the Java binding */
    bx_error_error = 45
#else
    bx_error_error = 44
#endif
} bx_error_t;

typedef enum BX_ENUM_BASE {
    bx_node_category_error = -1,
    bx_node_category_function = 5,
    bx_node_category_instance = 6,
    bx_node_category_chance = 7,
    bx_node_category_decision = 8,
    bx_node_category_utility = 9
} bx_node_category_t;

typedef enum BX_ENUM_BASE {
    bx_node_kind_error = -2,
    bx_node_kind_none = -1,
    bx_node_kind_discrete = 0,
    bx_node_kind_continuous = 1
} bx_node_kind_t;

typedef enum BX_ENUM_BASE {
    bx_node_subtype_label = 30,
    bx_node_subtype_boolean = 31,
    bx_node_subtype_number = 32,
    bx_node_subtype_interval = 33,
    bx_node_subtype_error = 34
} bx_node_subtype_t;

typedef enum BX_ENUM_BASE {
    bx_equilibrium_none = 10,
    bx_equilibrium_sum = 11,
    bx_equilibrium_max = 12
} bx_equilibrium_t;

typedef enum BX_ENUM_BASE {
    bx_evidence_mode_normal = 20,
    bx_evidence_mode_fast_retraction = 21
} bx_evidence_mode_t;

typedef enum BX_ENUM_BASE {
    bx_triangulation_method_clique_size = 15,
    bx_triangulation_method_clique_weight = 16,
    bx_triangulation_method_fill_in_size = 17,
    bx_triangulation_method_fill_in_weight = 18,
    bx_triangulation_method_total_weight = 19,
    bx_triangulation_method_best_greedy = 20
} bx_triangulation_method_t;

typedef enum BX_ENUM_BASE {
    bx_table_kind_probability = 0,
    bx_table_kind_utility = 1,
    bx_table_kind_experience = 2,
    bx_table_kind_fading = 3
} bx_table_kind_t;

typedef enum BX_ENUM_BASE {
    bx_table_role_internal = -1,
    bx_table_role_node = 0,
    bx_table_role_temporary = 1,
    bx_table_role_clique = 2,
    bx_table_role_separator = 3,
    bx_table_role_belief = 4,
    bx_table_role_evidence = 5
} bx_table_role_t;

typedef enum BX_ENUM_BASE {
    bx_cg_status_head = 0,
    bx_cg_status_tail = 1,
    bx_cg_status_absent = 2
} bx_cg_status_t;

typedef enum BX_ENUM_BASE {
    bx_edge_constraint_none = 100,
    bx_edge_constraint_edge_required = 101,
    bx_edge_constraint_forward_edge_required = 102,
    bx_edge_constraint_backward_edge_required = 103,
    bx_edge_constraint_edge_forbidden = 104,
    bx_edge_constraint_forward_edge_forbidden = 105,
    bx_edge_constraint_backward_edge_forbidden = 106,
    bx_edge_constraint_error = 107
} bx_edge_constraint_t;

/* Expression operators: the standard distributions, the functions and the
 * operators of expressions (60 to 108), and the leaves (109 to 112). */
typedef enum BX_ENUM_BASE {
    bx_operator_Normal = 60,           /* (mean, variance) */
    bx_operator_LogNormal = 61,        /* (mean, variance [, offset]) of the logarithm */
    bx_operator_Beta = 62,             /* (a, b [, lower, upper]) */
    bx_operator_Gamma = 63,            /* (shape, scale [, offset]) */
    bx_operator_Exponential = 64,      /* (scale [, offset]) */
    bx_operator_Weibull = 65,          /* (shape, scale [, offset]) */
    bx_operator_Uniform = 66,          /* (lower, upper) */
    bx_operator_Triangular = 67,       /* (a, mode, b) */
    bx_operator_PERT = 68,             /* (a, mode, b [, weight]) */
    bx_operator_Binomial = 69,         /* (n, p) */
    bx_operator_Poisson = 70,          /* (mean) */
    bx_operator_NegativeBinomial = 71, /* (r, p) */
    bx_operator_Geometric = 72,        /* (p) */
    bx_operator_Distribution = 73,     /* one weight per state, at least one */
    bx_operator_NoisyOR = 74,          /* (condition, probability, ...), pairs */
    bx_operator_truncate = 75,         /* ([lower,] distribution [, upper]) */
    bx_operator_min = 76,
    bx_operator_max = 77,
    bx_operator_log = 78,
    bx_operator_log2 = 79,
    bx_operator_log10 = 80,
    bx_operator_exp = 81,
    bx_operator_sin = 82,
    bx_operator_cos = 83,
    bx_operator_tan = 84,
    bx_operator_sinh = 85,
    bx_operator_cosh = 86,
    bx_operator_tanh = 87,
    bx_operator_sqrt = 88,
    bx_operator_abs = 89,
    bx_operator_floor = 90,
    bx_operator_ceil = 91,
    bx_operator_mod = 92,
    bx_operator_if = 93,               /* (condition, then, else) */
    bx_operator_and = 94,              /* any number of operands, none included */
    bx_operator_or = 95,
    bx_operator_not = 96,
    bx_operator_add = 97,
    bx_operator_subtract = 98,
    bx_operator_multiply = 99,
    bx_operator_divide = 100,
    bx_operator_power = 101,
    bx_operator_negate = 102,
    bx_operator_equals = 103,
    bx_operator_less_than = 104,
    bx_operator_greater_than = 105,
    bx_operator_not_equals = 106,
    bx_operator_less_than_or_equals = 107,
    bx_operator_greater_than_or_equals = 108,
    bx_operator_number = 109,          /* leaves */
    bx_operator_label = 110,
    bx_operator_node = 111,
    bx_operator_boolean = 112,
    bx_operator_error = 113            /* no expression */
} bx_operator_t;

#endif /* BXAPI_TYPES_H */
