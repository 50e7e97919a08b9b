/* bxapi.h: the C interface of the inference engine.
 *
 * A client builds a network (a domain of nodes joined by links, each node
 * with a table) through these functions or loads it from a file, compiles it
 * into a junction forest, enters evidence, propagates it and reads beliefs.
 *
 * Conventions
 * - Every function sets the calling thread's error code (bx_error_code()):
 *   0 on success, bx_error_usage for an invalid argument, or the code of the
 *   failure. The three error functions leave the code unchanged.
 * - Status functions return 0 or the error code. Other functions return an
 *   error mark on failure: NULL for pointers, (size_t)-1 for counts and
 *   sizes, -1 for indexes and most numbers, the enumeration's error value for
 *   categories (-1), kinds (-2), subtypes (34) and edge constraints (107), and
 *   +1.0 for quantities that may be negative.
 * - Threads: the engine takes no locks. A domain and everything it owns is
 *   used by one thread at a time; different domains may be used from
 *   different threads at once. The error code is per thread. The switch to
 *   the C locale around names, parsing and writing changes only the calling
 *   thread's locale.
 * - Memory: records belong to their domain and are freed with it; results
 *   made for the caller say so where they are declared.
 * - Files: the user's guide, docs/guide.md, describes the formats that the
 *   readers take and the writers make (NET files of networks and classes,
 *   case files, data files, KB files), with the messages of the readers,
 *   and walks through the main tasks with the programs of examples/.
 */
#ifndef BXAPI_H
#define BXAPI_H

#include <stddef.h>
#include <stdio.h>

#include "bxapi_types.h"

#if defined(BX_EXPORT_C_API)
#  define BX_API __attribute__((visibility("default")))
#else
#  define BX_API
#endif

#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD && defined(BX_SINGLE_PRECISION) && BX_SINGLE_PRECISION
#  error "the Java build uses double precision only"
#endif
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD && defined(BX_OBJECT_INTERFACE) && BX_OBJECT_INTERFACE
#  error "the Java build and the object-interface build are different libraries"
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* The number type of the library                                           */
/* ------------------------------------------------------------------------ */

/* A program must be compiled for the number type of the library it uses:
 * bx_number_t is double for libbxapi.so and libbxapi_objects.a, float
 * (BX_SINGLE_PRECISION=1) for libbxapi_single.so. A mismatch fails before
 * the program runs:
 * - Each library defines the marker of its number type below, and this
 *   header makes every file that includes it refer to the marker of the type
 *   it is compiled for. Linking the other library fails: the linker reports
 *   an undefined reference to `bx_double_precision_library' (a program
 *   compiled for double) or `bx_single_precision_library' (for float).
 * - The shared libraries give every name they export the symbol version of
 *   their number type, BXAPI_DOUBLE or BXAPI_SINGLE, and a program records
 *   the version it was linked with. Put in the place of the program's own
 *   library (a changed link, another LD_LIBRARY_PATH), the other library does
 *   not load: the loader reports "version `BXAPI_DOUBLE' not found (required
 *   by <program>)", or `BXAPI_SINGLE'.
 * A program that includes this header but links no C library (it loads one
 * with dlopen) defines BX_NO_NUMBER_TYPE_CHECK before the #include; whether
 * dlsym finds "bx_double_precision_library" (or the single one) in the
 * loaded library tells it the library's number type.
 *
 * The markers are constants, not functions; the value is the size of the
 * library's bx_number_t in bytes (8 or 4). */
extern BX_API const int bx_double_precision_library;
extern BX_API const int bx_single_precision_library;

#if defined(BX_NUMBER_TYPE_REFERENCE_)
#  if defined(BX_SINGLE_PRECISION) && BX_SINGLE_PRECISION
static const int *const bx_number_type_check BX_NUMBER_TYPE_REFERENCE_ = &bx_single_precision_library;
#  else
static const int *const bx_number_type_check BX_NUMBER_TYPE_REFERENCE_ = &bx_double_precision_library;
#  endif
#endif

/* ------------------------------------------------------------------------ */
/* Errors                                                                   */
/* ------------------------------------------------------------------------ */

/* The calling thread's error code: the outcome of the last engine call on
 * this thread (0 before any). Leaves the code unchanged. */
BX_API bx_error_t bx_error_code(void);

/* The name ("usage", "no_memory", ...) of an error code; "no_such_error" for
 * a code without a row (negative codes included). Leaves the code unchanged.
 * The text is a constant; do not free it. */
BX_API const char *bx_error_name(bx_error_t code);

/* The description of an error code; "No such error." for a code without a
 * row. Leaves the code unchanged. The text is a constant. */
BX_API const char *bx_error_description(bx_error_t code);

/* ------------------------------------------------------------------------ */
/* Domains                                                                  */
/* ------------------------------------------------------------------------ */

/* A new empty domain, or NULL with bx_error_no_memory. The caller deletes it
 * with bx_domain_delete. */
BX_API bx_domain_t bx_new_domain(void);

/* Frees the domain and everything it owns (nodes, tables, junction forest,
 * cases, attributes). Returns 0; bx_error_usage (1) for NULL. */
BX_API bx_status_t bx_domain_delete(bx_domain_t domain);

/* Drops the junction forest and everything compilation built; nodes, tables,
 * models, findings and cases stay. Returns 0; bx_error_usage for NULL. */
BX_API bx_status_t bx_domain_uncompile(bx_domain_t domain);

/* The name of the file the domain was read from or saved to, or NULL (with
 * error 0) when there is none. NULL with bx_error_usage for a NULL domain.
 * The text belongs to the domain. */
BX_API const char *bx_domain_get_file_name(bx_domain_t domain);
BX_API const char *bx_domain_get_filename(bx_domain_t domain);
BX_API const char *bx_class_get_file_name(bx_class_t class_);

/* Graphics information: the default size of nodes. get fails with
 * bx_error_usage when an out pointer is NULL or both are the same. */
BX_API bx_status_t bx_domain_set_node_size(bx_domain_t domain, int width, int height);
BX_API bx_status_t bx_domain_get_node_size(bx_domain_t domain, int *width, int *height);
BX_API bx_status_t bx_class_set_node_size(bx_class_t class_, int width, int height);
BX_API bx_status_t bx_class_get_node_size(bx_class_t class_, int *width, int *height);

/* The first node of the node list of a domain or class, NULL for an empty
 * one (error 0); NULL with bx_error_usage for a NULL argument. A new node
 * goes to the head of the list, so nodes made by calls come newest first; a
 * domain or class read from NET text lists the text's nodes in the order of
 * their declarations (and nodes made after the read before them). */
BX_API bx_node_t bx_domain_get_first_node(bx_domain_t domain);
BX_API bx_node_t bx_class_get_first_node(bx_class_t class_);

/* The node with the given name, or NULL with error 0 when there is none. */
BX_API bx_node_t bx_domain_get_node_by_name(bx_domain_t domain, const char *name);
BX_API bx_node_t bx_class_get_node_by_name(bx_class_t class_, const char *name);

/* ------------------------------------------------------------------------ */
/* Worker threads of table operations                                       */
/*                                                                          */
/* A large table operation (multiplication, division, marginalization) may  */
/* split its outer loop over POSIX worker threads. The concurrency level is */
/* the largest number of threads one operation uses (default 1: no thread   */
/* is started), the grain size the least work per thread (default 10000    */
/* table entries). Results do not depend on the split.                      */
/* ------------------------------------------------------------------------ */

/* Set the grain size, respectively the concurrency level, of the domain.
 * Return 0; bx_error_usage (1) for a NULL domain or a value of 0, the setting
 * unchanged. */
BX_API bx_status_t bx_domain_set_grain_size(bx_domain_t domain, size_t size);
BX_API bx_status_t bx_domain_set_concurrency_level(bx_domain_t domain, size_t level);

/* The grain size, respectively the concurrency level; (size_t)-1 with
 * bx_error_usage for a NULL domain. */
BX_API size_t bx_domain_get_grain_size(bx_domain_t domain);
BX_API size_t bx_domain_get_concurrency_level(bx_domain_t domain);

/* ------------------------------------------------------------------------ */
/* Nodes                                                                    */
/* ------------------------------------------------------------------------ */

/* A new node. Chance and decision nodes take kind discrete or continuous;
 * utility and function nodes have kind none (the kind is ignored). Fails with
 * bx_error_usage for other categories (instance included), with
 * bx_error_cg_limids_not_supported when continuous nodes would be mixed with
 * decision or utility nodes, and with bx_error_no_memory. A new discrete node
 * has one state and subtype label. Every node but a function node uncompiles
 * the domain. */
BX_API bx_node_t bx_domain_new_node(bx_domain_t domain, bx_node_category_t category,
                                    bx_node_kind_t kind);
BX_API bx_node_t bx_class_new_node(bx_class_t class_, bx_node_category_t category,
                                   bx_node_kind_t kind);

/* Deletes a node with its links and tables. bx_error_usage for NULL, an
 * output clone or a member of a chain-graph block. */
BX_API bx_status_t bx_node_delete(bx_node_t node);

/* A new node of the node's home with its category, kind, states, labels,
 * values, subtype, parents, tables (over the new node in its place), model
 * (with copies of the expressions), edge constraints, cases, entered
 * evidence, label, attributes and position, but without a name and without
 * children. A clone of an output clone has labels and values of its own. A
 * clone of an instance node is a new instance of the same class with the
 * same input bindings and its own output clones. Every node but a function
 * node uncompiles the domain. NULL with bx_error_usage for a NULL node,
 * bx_error_no_memory, or the code of a failed step; nothing of the clone
 * remains then. */
BX_API bx_node_t bx_node_clone(bx_node_t node);

BX_API bx_node_category_t bx_node_get_category(bx_node_t node); /* -1 on failure */
BX_API bx_node_kind_t bx_node_get_kind(bx_node_t node);         /* -2 on failure */

/* The home of the node when it is a plain domain (bx_node_get_domain and
 * bx_node_get_home_domain), or when it is a class (bx_node_get_home_class);
 * NULL with bx_error_usage otherwise. */
BX_API bx_domain_t bx_node_get_domain(bx_node_t node);
BX_API bx_domain_t bx_node_get_home_domain(bx_node_t node);
BX_API bx_class_t bx_node_get_home_class(bx_node_t node);

/* The next node of the home's node list, NULL after the last. */
BX_API bx_node_t bx_node_get_next(bx_node_t node);

/* Graphics information. The label is copied; bx_node_get_label returns ""
 * for a node without one (the text belongs to the node). */
BX_API bx_status_t bx_node_set_position(bx_node_t node, int x, int y);
BX_API bx_status_t bx_node_get_position(bx_node_t node, int *x, int *y);
BX_API bx_status_t bx_node_set_label(bx_node_t node, const char *label);
BX_API const char *bx_node_get_label(bx_node_t node);

/* Names: a C identifier, unique in the home; in a plain domain also
 * identifiers joined by dots. bx_error_twice (5) when another node has the
 * name, bx_error_invalid_name (6) for bad syntax. bx_node_get_name makes a
 * default name (C12, D3, U4, F1, I2 by category and serial number) for a node
 * without one; the text belongs to the node. */
BX_API bx_status_t bx_node_set_name(bx_node_t node, const char *name);
BX_API const char *bx_node_get_name(bx_node_t node);

/* ------------------------------------------------------------------------ */
/* States, labels, state values and subtypes                                */
/* ------------------------------------------------------------------------ */

/* Discrete (chance and decision) nodes only: every function below fails with
 * bx_error_usage for a NULL node or a node whose kind is not discrete. Output
 * clones show their master's labels, values and subtype and follow its state
 * count; the setters refuse them with bx_error_usage. */

/* The number of states; (size_t)-1 on failure. */
BX_API size_t bx_node_get_number_of_states(bx_node_t node);

/* Gives the node count states (at least 1; a Boolean node only 2). New
 * states get copies of state 0's slice in every table that holds the node
 * (its own, its children's node, experience and fading tables, chain-graph
 * potentials, the tables of its output clones' children); removed states
 * lose theirs, with their labels and values. Uncompiles the domain and drops
 * the node's entered findings. Returns 0; bx_error_usage for count 0, an
 * output clone or a Boolean node; bx_error_no_memory (3) when a table or
 * array cannot be made to fit, and then nothing has changed. */
BX_API bx_status_t bx_node_set_number_of_states(bx_node_t node, size_t count);

/* The label of a state: the text set for it, else "false" (state 0) or
 * "true" for a Boolean node and "" for others. The text belongs to the node
 * and stays valid until the label or the state count changes. NULL with
 * bx_error_usage when state is not below the number of states. */
BX_API const char *bx_node_get_state_label(bx_node_t node, size_t state);

/* Sets the label of a state to a copy of label. Returns 0; bx_error_usage
 * for a state out of range, a NULL label or an output clone;
 * bx_error_no_memory, with the old label kept. */
BX_API bx_status_t bx_node_set_state_label(bx_node_t node, size_t state, const char *label);

/* The only state whose label (defaults included) is label; -1 with error 0
 * when no state, or more than one, has it; -1 with bx_error_usage for a NULL
 * label. */
BX_API bx_index_t bx_node_get_state_index_from_label(bx_node_t node, const char *label);

/* The state of a numbered node whose value equals value (relative tolerance
 * 1e-10), or of an interval node whose interval [v[i], v[i+1]) holds it (the
 * last interval is closed); -1 with error 0 when none does. -1 with
 * bx_error_usage when the node has no state values, is neither numbered nor
 * interval, or is an interval node whose bounds do not increase. */
BX_API bx_index_t bx_node_get_state_index_from_value(bx_node_t node, double value);

/* Sets the subtype (label, boolean, number or interval); labels and values
 * are kept. Returns 0; bx_error_usage for any other value, an output clone,
 * or subtype boolean on a node without exactly two states. */
BX_API bx_status_t bx_node_set_subtype(bx_node_t node, bx_node_subtype_t subtype);

/* The subtype; bx_node_subtype_error (34) on failure. */
BX_API bx_node_subtype_t bx_node_get_subtype(bx_node_t node);

/* State values: value index of a numbered node (index below the number of
 * states) or bound index of an interval node (index up to the number of
 * states); label and Boolean nodes have none. A node without values reads
 * -1.0, except an interval node's outer bounds -DBL_MAX and DBL_MAX. set
 * stores an infinite value as the largest finite double of its sign
 * (DBL_MAX or -DBL_MAX), the engine's infinity, which NET files write as
 * `infinity'; it returns 0, bx_error_usage for an index out of range, an
 * output clone or a NaN value (the value is then unchanged),
 * bx_error_no_memory when the values cannot be made; get returns -1.0 with
 * bx_error_usage for an index out of range. */
BX_API bx_status_t bx_node_set_state_value(bx_node_t node, size_t index, double value);
BX_API double bx_node_get_state_value(bx_node_t node, size_t index);

/* ------------------------------------------------------------------------ */
/* Links                                                                    */
/* ------------------------------------------------------------------------ */

/* Links run from a parent to a child of the same home. Every link edit
 * whose child is not a function node uncompiles the domain. */

/* Adds the link parent -> child; the child's table (and its experience and
 * fading tables) take the parent: a discrete parent becomes the most
 * significant index with the old entries repeated for each of its states, a
 * continuous parent becomes a tail of the CG part. Returns 0, or
 * bx_error_usage (1) when a node is NULL, the homes differ, the link exists,
 * the child is an output clone or a class input, or the categories and kinds
 * do not fit (a function node takes function, chance, decision and utility
 * parents; an instance node takes none; a chance, decision or utility node
 * takes discrete or continuous parents, and a discrete one no continuous
 * parent); bx_error_cyclic_network (7) when the link would close a directed
 * cycle (a chain-graph block counts as one node; a link from a node to
 * itself too); bx_error_no_memory (3). On failure nothing has changed. */
BX_API bx_status_t bx_node_add_parent(bx_node_t child, bx_node_t parent);

/* Removes the link parent -> child. The child's tables keep state 0 of a
 * discrete parent (bx_node_remove_parent) or the given state
 * (bx_node_remove_discrete_parent); a continuous parent leaves their CG
 * parts. bx_error_usage when child is NULL, parent is not a parent of child,
 * or (bx_node_remove_discrete_parent) parent is not discrete or the state is
 * not below its number of states. */
BX_API bx_status_t bx_node_remove_parent(bx_node_t child, bx_node_t parent);
BX_API bx_status_t bx_node_remove_discrete_parent(bx_node_t child, bx_node_t parent, size_t state);

/* Puts new_parent in old_parent's place: in the child's parent list (the
 * order is kept) and in the node lists of its tables and model, whose data
 * are not touched. Returns 0, or bx_error_usage when child or new_parent is
 * NULL, the homes differ, new_parent already is a parent, old_parent is not
 * one, or the two parents are not compatible (same category and kind; for
 * discrete nodes the same number of states, subtype and state labels, values
 * or interval boundaries); bx_error_cyclic_network; bx_error_no_memory. A
 * function-node child leaves the domain compiled. On failure nothing has
 * changed. */
BX_API bx_status_t bx_node_switch_parent(bx_node_t child, bx_node_t old_parent, bx_node_t new_parent);

/* Reverses the link between two chance nodes of the same kind, whichever
 * way it points, keeping the joint distribution: for the link X -> Y, Y
 * becomes a parent of X, X takes Y's other parents and Y takes X's, and the
 * two node tables become P(Y | parents) and P(X | Y, parents) by Bayes'
 * rule (a zero column of the new table of X becomes uniform). Both nodes
 * lose their models and their experience and fading tables; the domain is
 * uncompiled. Returns 0; bx_error_usage (1) when a node is NULL, not a
 * chance node or of the other's kind, a member of a chain-graph block, the
 * nodes are not linked, or X is an output clone or a class input;
 * bx_error_cyclic_network (7) when another path leads from X to Y;
 * bx_error_invalid_probability_potential (15) for a negative entry or a
 * column summing to 0 in either table; bx_error_rounding and other codes of
 * the table algebra; bx_error_no_memory. On failure nothing has changed. */
BX_API bx_status_t bx_node_reverse_edge(bx_node_t a, bx_node_t b);

/* The node's parents, respectively children (discrete nodes first), as a
 * NULL-terminated list that belongs to the node: do not free it. An empty
 * list when there are none. NULL with bx_error_usage for a NULL node, with
 * bx_error_no_memory. The array holds the list until the next edit of the
 * node's links (a link to or from it added, removed, switched or reversed,
 * the node or one of its parents or children deleted, a clone of it made):
 * after that edit, a kept array may have been freed (a list that grew
 * moves), and a link taken out of its middle leaves there an entry that is
 * no node, until the list is read again. Call the function again after an
 * edit: it returns the list as it then is. */
BX_API bx_node_t *bx_node_get_parents(bx_node_t node);
BX_API bx_node_t *bx_node_get_children(bx_node_t node);

/* The node followed by its ancestors (breadth first; the parents of decision
 * nodes are not followed), respectively its descendants (decision nodes are
 * neither listed nor followed below the node itself), as a NULL-terminated
 * list in a scratch array of the node: valid until the next ancestor or
 * descendant query on the same node; do not free it. NULL with
 * bx_error_usage for a NULL node, with bx_error_no_memory. */
BX_API bx_node_t *bx_node_get_ancestors(bx_node_t node);
BX_API bx_node_t *bx_node_get_descendants(bx_node_t node);

/* ------------------------------------------------------------------------ */
/* Tables                                                                   */
/*                                                                          */
/* A table is a function over the configurations of its discrete nodes. The */
/* index of a configuration is mixed radix: the first discrete node is the  */
/* most significant, the last varies fastest.                               */
/* ------------------------------------------------------------------------ */

/* The table's node list (discrete nodes first); it belongs to the table and
 * stays valid until the table changes or is freed. */
BX_API bx_node_t *bx_table_get_nodes(bx_table_t table);

/* The discrete data (size entries), allocated and filled by kind on first
 * use; NULL with bx_error_no_memory when they cannot be allocated. */
BX_API bx_number_t *bx_table_get_data(bx_table_t table);

/* The number of configurations; (size_t)-1 with bx_error_size_too_large when
 * it does not fit in size_t. */
BX_API size_t bx_table_get_size(bx_table_t table);

/* size x CG width (the number of CG numbers); (size_t)-1 with
 * bx_error_size_too_large when the product does not fit. */
BX_API size_t bx_table_get_cg_size(bx_table_t table);

/* Mean, variance and covariance of continuous head nodes in the
 * configuration at index; -1.0 with bx_error_usage when the table has a tail
 * node, a node is not a continuous head of it, or index is out of range, and
 * with bx_error_overflow when the number is infinite or NaN (finite but
 * extreme CG parameters can give a distribution such moments). */
BX_API double bx_table_get_mean(bx_table_t table, size_t index, bx_node_t node);
BX_API double bx_table_get_variance(bx_table_t table, size_t index, bx_node_t node);
BX_API double bx_table_get_covariance(bx_table_t table, size_t index, bx_node_t node1,
                                      bx_node_t node2);

/* Conversion between a configuration (one state per discrete node, in table
 * order) and its index. */
BX_API bx_index_t bx_table_get_index_from_configuration(bx_table_t table, const size_t *states);
BX_API bx_status_t bx_table_get_configuration_from_index(bx_table_t table, size_t *states,
                                                         size_t index);

/* Deletes a table made for the caller (a marginal or distribution), or an
 * experience or fading table (the node loses it). Other tables belong to the
 * domain: the call leaves them alone and returns 0. */
BX_API bx_status_t bx_table_delete(bx_table_t table);

/* ------------------------------------------------------------------------ */
/* Node tables and CG parameters                                            */
/* ------------------------------------------------------------------------ */

/* The node's table, made on first call: for a chance or decision node its
 * discrete parents (in parent order), the node, then its continuous parents,
 * every entry 1.0 (a continuous node: CG rows with mean 0, variance 1 and
 * coefficients 0); for a utility node its parents, every entry 0.0. The
 * table belongs to the node. NULL with bx_error_usage for a NULL node, a
 * function or instance node or an output clone; with bx_error_no_memory. */
BX_API bx_table_t bx_node_get_table(bx_node_t node);

/* Gives the table's nodes the order given (a NULL-terminated list of the
 * same nodes, discrete nodes first) and permutes the data to match. A node's
 * own table keeps the node in its place (last discrete, or first continuous
 * node); its experience and fading tables are reordered with it, and they
 * with it. Node, experience and fading tables and tables made for the caller
 * may be reordered; reordering a table of the domain uncompiles it. Returns
 * 0; bx_error_usage (1) for a NULL argument, another table of the domain or
 * an invalid order; bx_error_no_memory (3) with every table unchanged. */
BX_API bx_status_t bx_table_reorder_nodes(bx_table_t table, bx_node_t *order);

/* CG parameters of a continuous chance node for the configuration index of
 * its discrete parents: the intercept alpha, the conditional variance gamma
 * (not negative) and the regression coefficient beta on a continuous parent.
 * The node's table is made if needed. Setters store the value, keep the
 * domain compiled and have the next propagation use it; they return 0, or
 * bx_error_usage (1) when the value is NaN or infinite (no propagation can
 * use it: it would give NaN means and variances), the node is not a
 * continuous chance node, index is not below the number of configurations,
 * gamma is negative or parent is not a continuous parent; a refused value
 * leaves the table as it was. Getters return -1.0 with the same codes;
 * since -1.0 is also a legal alpha or beta, tell a failure by
 * bx_error_code(). */
BX_API bx_status_t bx_node_set_alpha(bx_node_t node, double alpha, size_t index);
BX_API bx_status_t bx_node_set_gamma(bx_node_t node, double gamma, size_t index);
BX_API bx_status_t bx_node_set_beta(bx_node_t node, double beta, bx_node_t parent, size_t index);
BX_API double bx_node_get_alpha(bx_node_t node, size_t index);
BX_API double bx_node_get_gamma(bx_node_t node, size_t index);
BX_API double bx_node_get_beta(bx_node_t node, bx_node_t parent, size_t index);

/* ------------------------------------------------------------------------ */
/* Attributes and user data                                                 */
/* ------------------------------------------------------------------------ */

/* Attributes are key-value texts of a domain, class or node, saved with the
 * network; the newest key comes first. */

/* Sets the attribute key to a copy of value, replacing the value of an
 * existing key in its place, or deletes it when value is NULL (deleting an
 * absent key is no error). Returns 0, or bx_error_usage (1) for a NULL
 * record or key, bx_error_invalid_name (6) when key is not a C identifier,
 * bx_error_locale (31), bx_error_no_memory (3) with the attributes as they
 * were. */
BX_API bx_status_t bx_domain_set_attribute(bx_domain_t domain, const char *key, const char *value);
BX_API bx_status_t bx_node_set_attribute(bx_node_t node, const char *key, const char *value);
BX_API bx_status_t bx_class_set_attribute(bx_class_t class_, const char *key, const char *value);

/* The value of key, or NULL with error 0 when the key is absent; NULL with
 * bx_error_usage for a NULL record or key. The text belongs to the record
 * and stays valid until the attribute changes or the record is freed. */
BX_API const char *bx_domain_get_attribute(bx_domain_t domain, const char *key);
BX_API const char *bx_node_get_attribute(bx_node_t node, const char *key);
BX_API const char *bx_class_get_attribute(bx_class_t class_, const char *key);

/* Iteration: the first attribute (the newest key), the next one, NULL after
 * the last or for an empty list (error 0); NULL with bx_error_usage for a
 * NULL argument. Attributes, keys and values belong to the record and stay
 * valid until the attribute changes or the record is freed. */
BX_API bx_attribute_t bx_domain_get_first_attribute(bx_domain_t domain);
BX_API bx_attribute_t bx_node_get_first_attribute(bx_node_t node);
BX_API bx_attribute_t bx_class_get_first_attribute(bx_class_t class_);
BX_API bx_attribute_t bx_attribute_get_next(bx_attribute_t attribute);
BX_API const char *bx_attribute_get_key(bx_attribute_t attribute);
BX_API const char *bx_attribute_get_value(bx_attribute_t attribute);

/* User data: one client pointer per domain (or class), node, clique,
 * junction tree, table and model, NULL until set. The engine never reads,
 * copies or frees what it points to; cliques and junction trees, with their
 * pointers, end at uncompilation. Setters return 0 and getters the pointer
 * (error 0); bx_error_usage (getters: NULL) for a NULL record. */
BX_API bx_status_t bx_domain_set_user_data(bx_domain_t domain, void *data);
BX_API void *bx_domain_get_user_data(bx_domain_t domain);
BX_API bx_status_t bx_node_set_user_data(bx_node_t node, void *data);
BX_API void *bx_node_get_user_data(bx_node_t node);
BX_API bx_status_t bx_clique_set_user_data(bx_clique_t clique, void *data);
BX_API void *bx_clique_get_user_data(bx_clique_t clique);
BX_API bx_status_t bx_jt_set_user_data(bx_junction_tree_t jt, void *data);
BX_API void *bx_jt_get_user_data(bx_junction_tree_t jt);
BX_API bx_status_t bx_table_set_user_data(bx_table_t table, void *data);
BX_API void *bx_table_get_user_data(bx_table_t table);
BX_API bx_status_t bx_model_set_user_data(bx_model_t model, void *data);
BX_API void *bx_model_get_user_data(bx_model_t model);

/* ------------------------------------------------------------------------ */
/* Class collections and classes                                            */
/*                                                                          */
/* A class is a domain record that belongs to a class collection; the      */
/* collection owns its classes. Some nodes of a class are its inputs       */
/* (placeholders that an instance binds to nodes of the enclosing class)   */
/* or outputs (nodes that the enclosing class sees through output clones). */
/* Node lists returned here belong to the engine and stay valid until the  */
/* class changes them or is deleted.                                       */
/* ------------------------------------------------------------------------ */

/* A new empty collection, or NULL with bx_error_no_memory. */
BX_API bx_class_collection_t bx_new_class_collection(void);

/* Makes a plain domain a class of the collection (appended to its members);
 * the domain is uncompiled and its independence-test results are freed.
 * Returns 0; bx_error_usage (1) for a NULL argument, a domain that already
 * belongs to a collection, has chain-graph blocks or a node whose name
 * contains a dot; bx_error_twice (5) when the domain's class name is the name
 * of a member; bx_error_no_memory. On failure nothing has changed. */
BX_API bx_status_t bx_cc_add_domain(bx_class_collection_t collection, bx_domain_t domain);

/* A new empty class of the collection; NULL with bx_error_usage for NULL, or
 * with the code of the failure (nothing is left behind). */
BX_API bx_class_t bx_cc_new_class(bx_class_collection_t collection);

/* The classes in the order they were added, NULL-terminated (engine-owned;
 * valid until a class is added or deleted). NULL with bx_error_usage. */
BX_API bx_class_t *bx_cc_get_members(bx_class_collection_t collection);

/* The first class with that name, or NULL with error 0 when there is none;
 * NULL with bx_error_usage for a NULL argument. */
BX_API bx_class_t bx_cc_get_class_by_name(bx_class_collection_t collection, const char *name);

/* Deletes every class (each time one that no class instantiates) and the
 * collection. Returns 0; bx_error_usage for NULL. */
BX_API bx_status_t bx_cc_delete(bx_class_collection_t collection);

/* Deletes a class and everything it owns. Returns 0; bx_error_usage for
 * NULL, a plain domain (delete it with bx_domain_delete) or a class that
 * still has instance nodes. bx_domain_delete refuses a class that belongs to
 * a collection with bx_error_usage. */
BX_API bx_status_t bx_class_delete(bx_class_t class_);

/* The class's collection; NULL with error 0 for a plain domain, with
 * bx_error_usage for NULL. */
BX_API bx_class_collection_t bx_class_get_class_collection(bx_class_t class_);

/* Names a class (a C identifier, unique in its collection). Returns 0;
 * bx_error_usage for a NULL argument, bx_error_twice (5) when another class
 * of the collection has the name, bx_error_invalid_name (6),
 * bx_error_locale (31), bx_error_no_memory. bx_class_get_name gives an
 * unnamed class the first free name of C1, C2, ...; the text belongs to the
 * class. */
BX_API bx_status_t bx_class_set_name(bx_class_t class_, const char *name);
BX_API const char *bx_class_get_name(bx_class_t class_);

/* Declares a discrete or continuous node of a class without parents an
 * input of its class (nothing when it is one already); new inputs take the
 * next input index. bx_error_usage for NULL, a node without kind, a node of a
 * plain domain, an output, an output clone or a node with parents;
 * bx_error_no_memory. */
BX_API bx_status_t bx_node_add_to_inputs(bx_node_t node);
/* Removes an input; the bindings of the later inputs move down one index in
 * every instance of the class. bx_error_usage for NULL or a node that is no
 * input. */
BX_API bx_status_t bx_node_remove_from_inputs(bx_node_t node);
BX_API bx_node_t *bx_class_get_inputs(bx_class_t class_);

/* Declares a node of a class with a kind (not an input) an output of its
 * class and gives every instance of the class an output clone of it
 * (nothing when it is an output already). bx_error_usage for NULL, a node
 * without kind, a node of a plain domain or an input; the code of a clone
 * that cannot be made, with the declaration undone. */
BX_API bx_status_t bx_node_add_to_outputs(bx_node_t node);
/* Removes an output and deletes its clone in every instance (and the clones
 * of those clones). bx_error_usage for NULL or a node that is no output. */
BX_API bx_status_t bx_node_remove_from_outputs(bx_node_t node);
BX_API bx_node_t *bx_class_get_outputs(bx_class_t class_);

/* User data of a class (the domain record's slot) and of a collection. */
BX_API bx_status_t bx_class_set_user_data(bx_class_t class_, void *data);
BX_API void *bx_class_get_user_data(bx_class_t class_);
BX_API bx_status_t bx_cc_set_user_data(bx_class_collection_t collection, void *data);
BX_API void *bx_cc_get_user_data(bx_class_collection_t collection);

/* ------------------------------------------------------------------------ */
/* Instances, output clones and input bindings                              */
/* ------------------------------------------------------------------------ */

/* A new instance node in class_ of the class instantiated (both of one
 * collection), with one output clone per output of that class. NULL with
 * bx_error_usage for a NULL argument, plain domains or classes of different
 * collections; bx_error_cyclic_instance_hierarchy (39) when the instantiated
 * class is class_ or contains an instance of it, directly or through nested
 * instances; bx_error_cg_limids_not_supported when a clone would mix
 * continuous with decision or utility nodes; bx_error_no_memory. Nothing is
 * left behind on failure. */
BX_API bx_node_t bx_class_new_instance(bx_class_t class_, bx_class_t instantiated);

/* The class of an instance node; bx_error_usage for other nodes. */
BX_API bx_class_t bx_node_get_instance_class(bx_node_t node);
/* The instance nodes of a class, which live in other classes, as a
 * NULL-terminated list that belongs to the class: do not free it. As with
 * bx_node_get_parents, a kept array holds the list until the next instance
 * of the class is made or deleted; call the function again after that. */
BX_API bx_node_t *bx_class_get_instances(bx_class_t class_);

/* An output clone is a node of the instance's home that stands for an
 * output of the instance's class, its master: it shows the master's labels,
 * values and subtype and follows its state count. The master, respectively
 * the instance node, of an output clone; bx_error_usage for other nodes. */
BX_API bx_node_t bx_node_get_master(bx_node_t node);
BX_API bx_node_t bx_node_get_instance(bx_node_t node);
/* The instance's clone of an output of its class; bx_error_usage when
 * instance is no instance node or output is no output of its class. */
BX_API bx_node_t bx_node_get_output(bx_node_t instance, bx_node_t output);

/* Binds a node of the instance's home to an input of the instance's class
 * (same category and kind; states are checked at unfolding). Returns 0;
 * bx_error_usage for a NULL or foreign node, an instance that is no instance
 * node, an input that is no input of its class, or another category or
 * kind; bx_error_no_memory. bx_node_unset_input clears the binding;
 * bx_node_get_input returns the bound node, NULL with error 0 when unbound. */
BX_API bx_status_t bx_node_set_input(bx_node_t instance, bx_node_t input, bx_node_t node);
BX_API bx_status_t bx_node_unset_input(bx_node_t instance, bx_node_t input);
BX_API bx_node_t bx_node_get_input(bx_node_t instance, bx_node_t input);

/* Gives an instance node another class of the same collection. Every input
 * of the old class needs an input of the same name, category and kind in the
 * new class, which takes over its binding; every output of the old class
 * needs a compatible output of the same name, whose clone stays (with its
 * children and name); the other outputs of the new class get new clones.
 * Returns 0; bx_error_usage when an argument is wrong or the interfaces do
 * not match; bx_error_cyclic_instance_hierarchy (39); bx_error_no_memory.
 * On failure nothing has changed. */
BX_API bx_status_t bx_node_substitute_class(bx_node_t instance, bx_class_t class_);

/* ------------------------------------------------------------------------ */
/* Runtime domains and domain cloning                                       */
/* ------------------------------------------------------------------------ */

/* Unfolds a class into a new plain, uncompiled domain that the caller
 * deletes: every instance node is replaced by a copy of its class's nodes
 * (recursively), every bound input by the node it is bound to, and every
 * output clone by the copy of its output. Each node is named by the names
 * along its source path joined with dots (I1.C7 for node C7 of the class of
 * instance I1; unnamed class and instance nodes get their default names).
 * Tables, models, labels, attributes, positions, evidence, edge constraints
 * and learning tables are copied; user data are not. NULL with
 * bx_error_usage for NULL; bx_error_illegal_binding (40) when a bound node
 * does not match its input (category, kind, states, subtype, labels or
 * values) or a child cannot be moved to it; bx_error_cg_limids_not_supported
 * when continuous nodes would meet decision or utility nodes;
 * bx_error_cyclic_network; bx_error_no_memory. No domain is left behind on
 * failure. */
BX_API bx_domain_t bx_class_create_domain(bx_class_t class_);

/* The source path of a node of a runtime domain: the instance nodes from
 * the outermost class inwards, then the class node it was copied from
 * (engine-owned, NULL-terminated). Deleting a node of the path, or its class
 * or domain, frees the path. NULL with bx_error_usage for NULL or a node
 * without a source path. */
BX_API bx_node_t *bx_node_get_source(bx_node_t node);

/* A copy of a domain (or class, unfolded) as a new plain domain with the
 * source's case data and chain-graph blocks and without source paths;
 * unnamed nodes of the source get their default names, which the copy
 * shares. NULL as for bx_class_create_domain. */
BX_API bx_domain_t bx_domain_clone(bx_domain_t domain);

/* ------------------------------------------------------------------------ */
/* Worker threads of table operations                                       */
/* ------------------------------------------------------------------------ */

/* ------------------------------------------------------------------------ */
/* Junction trees and cliques                                               */
/* ------------------------------------------------------------------------ */

/* The junction forest of a triangulated domain. Cliques form a list whose
 * head carries the highest index; junction trees a list, newest first. The
 * arrays returned by bx_jt_get_cliques, bx_clique_get_neighbors and
 * bx_clique_get_members belong to the engine and stay valid until the domain
 * is uncompiled. NULL arguments fail with bx_error_usage and the mark (NULL,
 * or (size_t)-1 for counts); so do the first-clique, first-tree and
 * clique-count queries on a domain that is not triangulated. */
BX_API bx_clique_t bx_domain_get_first_clique(bx_domain_t domain);
BX_API bx_clique_t bx_clique_get_next(bx_clique_t clique);
BX_API size_t bx_domain_get_number_of_cliques(bx_domain_t domain);
BX_API bx_junction_tree_t bx_clique_get_junction_tree(bx_clique_t clique);
BX_API bx_node_t *bx_clique_get_members(bx_clique_t clique);
BX_API size_t bx_clique_get_number_of_members(bx_clique_t clique);
BX_API size_t bx_clique_get_number_of_neighbors(bx_clique_t clique);
/* NULL-terminated, newest link first; built on the first call (NULL with
 * bx_error_no_memory when that fails) and returned again afterwards. */
BX_API bx_clique_t *bx_clique_get_neighbors(bx_clique_t clique);
BX_API bx_table_t bx_clique_get_probability_table(bx_clique_t clique);
/* NULL with error 0 when the domain has no utility nodes. */
BX_API bx_table_t bx_clique_get_utility_table(bx_clique_t clique);
BX_API bx_junction_tree_t bx_domain_get_first_junction_tree(bx_domain_t domain);
BX_API bx_junction_tree_t bx_jt_get_next(bx_junction_tree_t tree);
BX_API bx_clique_t bx_jt_get_root(bx_junction_tree_t tree);
BX_API bx_clique_t *bx_jt_get_cliques(bx_junction_tree_t tree);
/* The sum of the sizes (respectively sizes x CG widths) of the tree's clique
 * and separator tables, doubled when the tree has utility tables; a total
 * that does not fit gives (size_t)-1 with bx_error_size_too_large. The CG
 * total of a domain without continuous nodes is 0. */
BX_API size_t bx_jt_get_total_size(bx_junction_tree_t tree);
BX_API size_t bx_jt_get_total_cg_size(bx_junction_tree_t tree);
/* The tree holding the node; usage for a function or instance node and for
 * a node whose domain is not triangulated. */
BX_API bx_junction_tree_t bx_node_get_junction_tree(bx_node_t node);
/* The total table cost of a triangulated domain: the sum over its cliques of
 * size x (CG width + 1); (size_t)-1 with usage when it is not triangulated. */
BX_API size_t bx_domain_get_jt_cost(bx_domain_t domain);

/* ------------------------------------------------------------------------ */
/* Triangulation and compilation                                            */
/* ------------------------------------------------------------------------ */

/* Sets the stream that receives the log of compilation and other
 * operations (NULL: none). The engine only writes to it and flushes it; the
 * caller keeps it open while it is set and closes it. */
BX_API bx_status_t bx_domain_set_log_file(bx_domain_t domain, FILE *log_file);
BX_API bx_status_t bx_class_set_log_file(bx_class_t class_, FILE *log_file);

/* Triangulates an uncompiled domain by a method (15 clique size, 16 clique
 * weight, 17 fill-in size, 18 fill-in weight, 19 total weight, 20 best
 * greedy) and builds its junction forest without table data. Total weight
 * searches the minimal separators of each prime component for the least sum
 * of clique weights (see bx_domain_set_max_number_of_separators). Usage for
 * a NULL domain, a domain without chance and decision nodes, a triangulated
 * domain or another method; cyclic_network for a directed cycle. A failure
 * leaves the domain untriangulated. */
BX_API bx_status_t bx_domain_triangulate(bx_domain_t domain, bx_triangulation_method_t method);
/* Triangulates by a NULL-terminated elimination order, first eliminated
 * first, continuous nodes before discrete ones. Usage for NULL arguments, a
 * domain without chance and decision nodes, a triangulated domain or a node
 * of another domain; enumeration (17) for a node listed twice, a node
 * without kind, a continuous node after a discrete one or a missing node.
 * A failure leaves the domain untriangulated. */
BX_API bx_status_t bx_domain_triangulate_with_order(bx_domain_t domain, bx_node_t *order);
/* The node's neighbours in the moral graph (engine-owned, NULL-terminated);
 * usage for a node without kind or in a domain that is not triangulated. */
BX_API bx_node_t *bx_node_get_moral_neighbors(bx_node_t node);
/* The elimination order of a triangulated domain, first eliminated first
 * (engine-owned, cached until the domain is uncompiled). Usage when the
 * nodes are not numbered; enumeration when the numbers are not a
 * permutation. */
BX_API bx_node_t *bx_domain_get_elimination_order(bx_domain_t domain);

/* 1 when the domain is compiled (triangulated, table data allocated and
 * propagated), or triangulated (it has a junction forest); -1 for NULL. */
BX_API int bx_domain_is_compiled(bx_domain_t domain);
BX_API int bx_domain_is_triangulated(bx_domain_t domain);

/* Compiles the domain: triangulates it with the best-greedy method when it
 * has no junction forest yet, allocates the table data, checks the
 * conditional probability tables (reported to the log file when one is set),
 * divides each of their columns by its sum, in place (a column whose numbers
 * do not sum to exactly 1 in floating point may change in its last bits at
 * each compilation), and propagates once in sum equilibrium and normal mode.
 * bx_error_usage for NULL, a domain without chance and decision nodes, or a
 * compiled domain; bx_error_invalid_probability_potential for a table with a
 * negative entry or a zero column, or CG parameters that bx_domain_propagate
 * refuses; bx_error_overflow for a utility table with an infinite or NaN
 * entry; the errors of triangulation and propagation. On failure the domain
 * is as before (a forest made by this call is freed again). */
BX_API bx_status_t bx_domain_compile(bx_domain_t domain);

/* ------------------------------------------------------------------------ */
/* Total-weight triangulation                                               */
/* ------------------------------------------------------------------------ */

/* The most minimal separators that the total-weight method (19) enumerates
 * in one prime component before it splits the component on one separator
 * and triangulates each part alone (the result then need not have the least
 * total weight); 0, the default, means no limit. Any value is accepted and
 * takes effect at the next triangulation. bx_error_usage for NULL (the
 * getter then returns (size_t)-1). */
BX_API bx_status_t bx_domain_set_max_number_of_separators(bx_domain_t domain, size_t count);
BX_API size_t bx_domain_get_max_number_of_separators(bx_domain_t domain);

/* ------------------------------------------------------------------------ */
/* Evidence                                                                 */
/*                                                                          */
/* Evidence is entered on nodes in any state of a domain and survives       */
/* uncompilation; it reaches the junction trees when they are propagated.   */
/* A finding is a weight per state: 0 excludes the state, 1 leaves it       */
/* untouched, anything else is a likelihood. Nodes of classes take none.    */
/* Predicates return 1 or 0, and -1 on failure.                             */
/* ------------------------------------------------------------------------ */

/* Sets the finding of one state of a discrete node (value >= 0). */
BX_API bx_status_t bx_node_enter_finding(bx_node_t node, size_t state, bx_number_t value);
/* Selects a state: finding 1 on it, 0 on every other state. */
BX_API bx_status_t bx_node_select_state(bx_node_t node, size_t state);
/* Enters a value for a continuous node. */
BX_API bx_status_t bx_node_enter_value(bx_node_t node, double value);
/* Retracts the evidence of a node, or of every node of a domain. */
BX_API bx_status_t bx_node_retract_findings(bx_node_t node);
BX_API bx_status_t bx_domain_retract_findings(bx_domain_t domain);

BX_API int bx_node_evidence_is_entered(bx_node_t node);
BX_API int bx_node_likelihood_is_entered(bx_node_t node);
BX_API int bx_node_is_instantiated(bx_node_t node);
/* The only state with a positive finding, -1 when none or several have one
 * (also -1 with bx_error_usage for a bad node). */
BX_API bx_index_t bx_node_get_selected_state(bx_node_t node);
/* The entered finding of a state (1 for a node without findings); -1 on
 * failure. */
BX_API bx_number_t bx_node_get_entered_finding(bx_node_t node, size_t state);
/* The entered value of a continuous node; -1 with bx_error_usage when none. */
BX_API double bx_node_get_entered_value(bx_node_t node);

/* Propagated evidence: these need a compiled domain (bx_error_not_compiled)
 * and, where marked, a junction tree in equilibrium (bx_error_no_equilibrium). */
BX_API int bx_node_evidence_to_propagate(bx_node_t node);     /* equilibrium */
BX_API int bx_node_evidence_is_propagated(bx_node_t node);    /* equilibrium */
BX_API int bx_node_likelihood_is_propagated(bx_node_t node);
/* 1 when the node's tree has nothing to propagate or the node is
 * instantiated. Needs an equilibrium. */
BX_API int bx_node_is_consistent(bx_node_t node);
BX_API bx_number_t bx_node_get_propagated_finding(bx_node_t node, size_t state);
BX_API double bx_node_get_propagated_value(bx_node_t node);
BX_API bx_index_t bx_node_get_propagated_state(bx_node_t node);
BX_API int bx_domain_evidence_to_propagate(bx_domain_t domain);
BX_API int bx_domain_evidence_is_propagated(bx_domain_t domain);
BX_API int bx_domain_likelihood_is_propagated(bx_domain_t domain);
BX_API int bx_domain_cg_evidence_is_propagated(bx_domain_t domain);
BX_API int bx_jt_evidence_to_propagate(bx_junction_tree_t tree);
BX_API int bx_jt_evidence_is_propagated(bx_junction_tree_t tree);
BX_API int bx_jt_likelihood_is_propagated(bx_junction_tree_t tree);
BX_API int bx_jt_cg_evidence_is_propagated(bx_junction_tree_t tree);

/* Equilibrium (sum or max; none is not accepted) and evidence-mode tests. */
BX_API int bx_domain_equilibrium_is(bx_domain_t domain, bx_equilibrium_t equilibrium);
BX_API int bx_jt_equilibrium_is(bx_junction_tree_t tree, bx_equilibrium_t equilibrium);
BX_API int bx_domain_evidence_mode_is(bx_domain_t domain, bx_evidence_mode_t mode);
BX_API int bx_jt_evidence_mode_is(bx_junction_tree_t tree, bx_evidence_mode_t mode);

/* Tells the engine that the client changed the data of the node's table:
 * the next propagation rebuilds the node's junction tree from the tables,
 * each column of its probability and policy tables divided by its sum first,
 * in place, as bx_domain_compile does. */
BX_API bx_status_t bx_node_touch_table(bx_node_t node);

/* ------------------------------------------------------------------------ */
/* Propagation, beliefs and normalization constants                         */
/* ------------------------------------------------------------------------ */

/* Brings every junction tree of the domain into the equilibrium (sum or max)
 * with the entered evidence in the evidence mode (normal, or fast retraction:
 * each node's belief leaves out its own findings). Other than (sum, normal)
 * needs a domain of discrete chance nodes only (bx_error_usage); fast
 * retraction is refused in a compressed domain (bx_error_compressed).
 * bx_error_not_compiled, bx_error_invalid_evidence (decision evidence that is
 * not an instantiation, or evidence on a chance node that a decision without
 * evidence reaches through chance nodes),
 * bx_error_inconsistency_or_underflow (the evidence is impossible or its
 * probability underflows), bx_error_overflow,
 * bx_error_fast_retraction; bx_error_invalid_probability_potential (15)
 * when a table changed since the last propagation is no probability
 * potential (a negative or infinite entry, a column without mass), or when
 * a continuous node's table holds a NaN or infinite mean or coefficient or
 * a negative, NaN or infinite variance: the setters and the NET reader take
 * none, but a KB file written before they refused them may hold one, and
 * its first propagation (its compilation) then fails; bx_error_overflow
 * when a utility table changed since the last propagation holds an
 * infinite or NaN entry (written through its data: the NET reader and table
 * generation take none); for values of continuous nodes
 * bx_error_zero_variance (a value where the node has no variance),
 * bx_error_low_density (no configuration gives the value a density) and
 * bx_error_rounding. After a failure the trees are reset and the
 * entered evidence is kept, so a retraction and a new propagation recover. */
BX_API bx_status_t bx_domain_propagate(bx_domain_t domain, bx_equilibrium_t equilibrium,
                                       bx_evidence_mode_t mode);
/* The same for one junction tree, and for the tree of a clique with the
 * clique as the root of the propagation (in a tree with continuous nodes,
 * a clique beyond a separator with a continuous node hands that part to the
 * clique its ways to the strong root lead to). */
BX_API bx_status_t bx_jt_propagate(bx_junction_tree_t tree, bx_equilibrium_t equilibrium,
                                   bx_evidence_mode_t mode);
BX_API bx_status_t bx_clique_propagate(bx_clique_t clique, bx_equilibrium_t equilibrium,
                                       bx_evidence_mode_t mode);
/* Rebuilds every junction tree that is not a calibrated prior (tables
 * changed, another equilibrium, or evidence propagated) from the node tables
 * and calibrates it; entered evidence is not changed. Every such tree is
 * reset even after one fails; the first failure is returned. A tree whose
 * reset fails is left without equilibrium (its readers fail with
 * bx_error_no_equilibrium), with its changed tables still to propagate,
 * and the next propagation resets it again. bx_error_not_compiled. */
BX_API bx_status_t bx_domain_reset_inference_engine(bx_domain_t domain);
/* bx_domain_reset_inference_engine, then every finding is retracted. */
BX_API bx_status_t bx_domain_initialize(bx_domain_t domain);
/* 1 when some junction tree must be rebuilt from changed node tables at the
 * next propagation, else 0; -1 with bx_error_usage or bx_error_not_compiled. */
BX_API int bx_domain_tables_to_propagate(bx_domain_t domain);
BX_API int bx_jt_tables_to_propagate(bx_junction_tree_t tree);

/* Readers of propagation results. Each needs a compiled domain
 * (bx_error_not_compiled) whose junction trees are in equilibrium
 * (bx_error_no_equilibrium); they return -1 on failure except where said. */

/* The belief in a state of a discrete node. */
BX_API bx_number_t bx_node_get_belief(bx_node_t node, size_t state);
/* Mean and variance of a continuous node (its value and 0.0 when a value
 * is propagated). -1.0 on failure is also a legal mean: read
 * bx_error_code(). bx_error_overflow when the propagated moment is beyond
 * the range of a double (finite but extreme CG parameters, such as a huge
 * coefficient on a parent of huge variance). */
BX_API double bx_node_get_mean(bx_node_t node);
BX_API double bx_node_get_variance(bx_node_t node);
/* The expected utility of a state of a discrete node, or of a utility node
 * (state 0). In a domain without utility nodes: 0.0 in sum equilibrium and
 * normal mode, otherwise bx_error_usage. bx_error_overflow when it is beyond
 * the range of the number type (sums of finite utilities near the largest
 * number). A state of probability 0 has
 * expected utility 0: after bx_domain_update_policies this is what a
 * decision option that the policy never takes reports, which is not the
 * utility of taking it. For that, select the option (bx_node_select_state)
 * and propagate: bx_domain_get_expected_utility then gives it. */
BX_API bx_number_t bx_node_get_expected_utility(bx_node_t node, size_t state);
/* The sum of the expected utilities of all utility nodes; bx_error_overflow
 * when it is beyond the range of the number type. */
BX_API bx_number_t bx_domain_get_expected_utility(bx_domain_t domain);
/* The value of a function node computed from the current beliefs; -1 with
 * the error code of its computation when it cannot be computed. */
BX_API double bx_node_get_value(bx_node_t node);
/* The probability of the evidence propagated since the trees were last
 * reset (in sum equilibrium and normal mode), and its logarithm, which stays
 * finite where the constant underflows; the logarithm's failure mark is
 * +1.0. In a compressed or approximated domain the constant is relative to
 * the tables, whose mass is the approximation constant
 * (bx_domain_get_approximation_constant): the product of the two is the
 * probability of all the evidence the tables hold, the evidence that
 * compression made permanent included. */
BX_API double bx_domain_get_normalization_constant(bx_domain_t domain);
BX_API double bx_domain_get_log_normalization_constant(bx_domain_t domain);

/* ------------------------------------------------------------------------ */
/* Distributions, joint marginals, conflict, entropy, mutual information    */
/* ------------------------------------------------------------------------ */

/* The distribution of a continuous node as a mixture of normal
 * distributions: a new table over discrete nodes and the node, whose entries
 * are the weights of the configurations and whose CG data hold the node's
 * mean and variance in each (read them with bx_table_get_mean and
 * bx_table_get_variance). The discrete nodes are those d-connected to the
 * node given the propagated evidence (all of the clique's in a compressed or
 * approximated domain). The caller deletes the table with bx_table_delete.
 * NULL with bx_error_usage (NULL or not a continuous node, a propagated
 * value, or a tree not in sum equilibrium and normal mode with evidence),
 * bx_error_not_compiled, bx_error_no_equilibrium or bx_error_no_memory. */
BX_API bx_table_t bx_node_get_distribution(bx_node_t node);
/* The density at value of a table with one continuous node, a head (such as
 * a distribution): the weighted sum of the normal densities of its
 * configurations, DBL_MAX when value lies on the point mass of a
 * configuration without variance. -1.0 with bx_error_usage for a NULL table,
 * a table with no or several continuous nodes, a tail node or no data. */
BX_API double bx_table_compute_density(bx_table_t table, double value);
/* The joint distribution of distinct nodes of one junction tree (discrete
 * nodes before continuous ones), as a new table over exactly those nodes in
 * the given order: given the propagated evidence in normal mode; in fast-
 * retraction mode given the evidence on the other nodes, normalized. An
 * empty list gives a table with the single entry 1.0. The caller deletes it
 * with bx_table_delete. NULL with bx_error_usage (bad list, several trees),
 * bx_error_not_compiled, bx_error_no_equilibrium, bx_error_compressed (two
 * or more nodes), bx_error_normalization or bx_error_no_memory. */
BX_API bx_table_t bx_domain_get_marginal(bx_domain_t domain, bx_node_t *nodes);

/* Conflict values: the product of the probabilities of the findings, each
 * under the beliefs before it was propagated, divided by the probability of
 * all of them (1.0 after a reset; a value above 1 hints at conflicting
 * findings). The domain's is the product of its trees'. -1.0 with
 * bx_error_usage (NULL, a domain with decision nodes, max equilibrium),
 * bx_error_not_compiled, bx_error_no_equilibrium or
 * bx_error_cg_evidence_incorporated (values of continuous nodes propagated). */
BX_API double bx_clique_get_conflict(bx_clique_t clique);
BX_API double bx_jt_get_conflict(bx_junction_tree_t tree);
BX_API double bx_domain_get_conflict(bx_domain_t domain);
/* The clique that received the node's finding (NULL without one), with the
 * failures of the conflict values; influence diagrams are answered too. */
BX_API bx_clique_t bx_node_get_conflict_clique(bx_node_t node);
/* The entropy -sum p ln p of a discrete node's beliefs; -1.0 with
 * bx_error_usage (NULL, not discrete, not sum equilibrium with normal mode
 * or no evidence), bx_error_not_compiled or bx_error_no_equilibrium. */
BX_API double bx_node_get_entropy(bx_node_t node);
/* The mutual information of two nodes of one domain (natural logarithm; a
 * node with itself gives its entropy; 0.0 for nodes of different trees or
 * with hard evidence). Discrete nodes only, except in the Java build, which
 * takes continuous ones too. -1.0 with bx_error_usage (NULL, different
 * domains, other kinds, not sum-normal), bx_error_not_compiled, or the
 * failure of their joint marginal. */
BX_API double bx_node_get_mutual_information(bx_node_t node1, bx_node_t node2);

/* ------------------------------------------------------------------------ */
/* Influence diagrams                                                       */
/*                                                                          */
/* An influence diagram has decision nodes, whose node tables are their     */
/* policies (a distribution over the decision's states for each             */
/* configuration of its parents), and utility nodes, whose tables hold      */
/* utilities. It is solved as a limited-memory influence diagram: each      */
/* decision sees only its parents.                                          */
/* ------------------------------------------------------------------------ */

/* Improves the policies by single policy updating: decision after decision
 * (each junction tree's decisions late in time first), a decision's policy
 * is replaced by one that maximizes the expected utility given the policies
 * of the other decisions, and the passes repeat until one changes nothing.
 * Within a parent configuration, states whose expected utilities lie within
 * a relative 4500 units of the last place (50 in single precision) of the
 * best count as equally good and keep their weights. Decisions with
 * evidence or a single state are left alone. Afterwards the trees are
 * propagated with the new policies (sum equilibrium, normal mode). Returns
 * 0 (at once for a domain without utility nodes), or bx_error_usage for
 * NULL, a domain not in sum equilibrium and normal mode, or one with
 * evidence or tables to propagate; bx_error_not_compiled;
 * bx_error_no_memory, bx_error_inconsistency_or_underflow or
 * bx_error_overflow (also for expected utilities of a decision beyond the
 * range of a double, sums of utilities near the largest number), after
 * which the failing tree is reset and later trees are not updated. Policies changed before a failure keep their changes. */
BX_API bx_status_t bx_domain_update_policies(bx_domain_t domain);

/* The requisite parents of a decision node: the parents whose states can
 * change its optimal policy (a decision without utility descendants has
 * none). Found on the graph alone, so the domain need not be compiled; found
 * for every decision at once and kept until a link of the domain changes.
 * The list belongs to the engine: do not free it. NULL with bx_error_usage
 * for NULL, a node that is not a decision or a node of a class; with
 * bx_error_no_memory (the graph is as before). */
BX_API bx_node_t *bx_node_get_requisite_parents(bx_node_t node);

/* ------------------------------------------------------------------------ */
/* d-separation                                                             */
/* ------------------------------------------------------------------------ */

/* The nodes d-connected to some source given hard and soft evidence (three
 * node lists, possibly empty, of distinct nodes of the domain), in the
 * domain's node order; bx_domain_get_d_separated_nodes gives every other
 * node. The list belongs to the domain and is overwritten by the next such
 * query. NULL with bx_error_usage for bad lists, bx_error_invalid_evidence
 * when a decision node is an ancestor of evidence, or of a source without
 * being one. */
BX_API bx_node_t *bx_domain_get_d_connected_nodes(bx_domain_t domain, bx_node_t *sources,
                                                  bx_node_t *hard, bx_node_t *soft);
BX_API bx_node_t *bx_domain_get_d_separated_nodes(bx_domain_t domain, bx_node_t *sources,
                                                  bx_node_t *hard, bx_node_t *soft);

/* ------------------------------------------------------------------------ */
/* Sensitivity analysis                                                     */
/* ------------------------------------------------------------------------ */

/* How P(y | e), the probability of an output state y given the evidence,
 * depends on one entry x of a discrete node's table when the other entries
 * of its column are scaled so that the column sums to 1:
 * P(y | e)(x) = (alpha x + beta) / (gamma x + delta). */

/* Computes the sensitivity data of the outputs: a NULL-terminated list of
 * discrete chance nodes of the compiled domain with one state each in
 * states. Each output must have no evidence, and its junction tree its
 * evidence propagated in sum equilibrium and normal mode without tables to
 * propagate. The domain's evidence and propagation state are afterwards as
 * before. The data replace earlier ones and stay valid until the domain is
 * uncompiled or a table is touched; new evidence does not change them.
 * Returns 0; bx_error_usage (1) for NULL or empty arguments, a domain with
 * chain-graph blocks or an output that does not qualify;
 * bx_error_not_compiled (14); bx_error_inconsistency_or_underflow (21) for
 * an output state whose probability underflows; bx_error_no_memory and the
 * codes of propagation. A failure leaves the earlier data. */
BX_API bx_status_t bx_domain_compute_sensitivity_data(bx_domain_t domain, bx_node_t *nodes,
                                                      size_t *states);
/* The same for one output; bx_error_usage for a NULL node. */
BX_API bx_status_t bx_node_compute_sensitivity_data(bx_node_t node, size_t state);

/* The sensitivity set of an output (outputs numbered in the order of the
 * last computation; output 0 for the second form): the nodes whose tables
 * can change P(y | e), those P(e) does not depend on first. The list
 * belongs to the domain and is valid as long as the data. NULL with
 * bx_error_usage for a NULL domain, no valid data or no such output. */
BX_API bx_node_t *bx_domain_get_sensitivity_set_by_output(bx_domain_t domain, size_t output);
BX_API bx_node_t *bx_domain_get_sensitivity_set(bx_domain_t domain);

/* The four constants of the entry input (an index into the node's table)
 * for an output (output 0 for the second form); (0, P(y | e), 0, 1) for a
 * node outside the output's sensitivity set. Returns 0; bx_error_usage for
 * a NULL node or result pointer, a node that is not discrete, no valid
 * data, input or output out of range, or an entry that is 0 or 1 in its
 * column; bx_error_not_compiled. */
BX_API bx_status_t bx_node_get_sensitivity_constants_by_output(bx_node_t node, size_t input, size_t output,
                                                               bx_number_t *alpha, bx_number_t *beta,
                                                               bx_number_t *gamma, bx_number_t *delta);
BX_API bx_status_t bx_node_get_sensitivity_constants(bx_node_t node, size_t input, bx_number_t *alpha,
                                                     bx_number_t *beta, bx_number_t *gamma,
                                                     bx_number_t *delta);
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
/* Two entries varied together: P(y | e)(x1, x2) =
 * (alpha1 x1 + alpha2 x2 + beta) / (gamma1 x1 + gamma2 x2 + delta). The
 * checks and codes of the four-constant form, and bx_error_usage for
 * input1 = input2. */
BX_API bx_status_t bx_node_get_sensitivity_constants_by_output2(bx_node_t node, size_t input1, size_t input2,
                                                                size_t output, bx_number_t *alpha1,
                                                                bx_number_t *alpha2, bx_number_t *beta,
                                                                bx_number_t *gamma1, bx_number_t *gamma2,
                                                                bx_number_t *delta);
#endif

/* ------------------------------------------------------------------------ */
/* Learning: edge constraints                                               */
/* ------------------------------------------------------------------------ */

/* Sets the structure-learning constraint between two distinct nodes of one
 * home, as seen from node; other holds the mirror. bx_edge_constraint_none
 * deletes the pair. bx_error_usage for NULL or equal nodes, different homes
 * or a code outside 100..106; bx_error_no_memory. */
BX_API bx_status_t bx_node_set_edge_constraint(bx_node_t node, bx_node_t other,
                                               bx_edge_constraint_t constraint);
/* The constraint of node toward other (bx_edge_constraint_none when there is
 * none); bx_edge_constraint_error with bx_error_usage for bad arguments. */
BX_API bx_edge_constraint_t bx_node_get_edge_constraint(bx_node_t node, bx_node_t other);

/* ------------------------------------------------------------------------ */
/* Learning: structure                                                      */
/*                                                                          */
/* Structure learning works on a domain whose nodes are all discrete chance */
/* nodes, without links and chain blocks, and reads its cases. The tests of */
/* the latest learning run stay in the domain until the next run, a node is */
/* added or deleted, or the domain is deleted.                              */
/* ------------------------------------------------------------------------ */

/* Sets the significance level of the independence tests (default 0.05);
 * stored verdicts keep the level in force when they were made. Returns 0;
 * bx_error_usage for NULL or alpha outside (0, 1). */
BX_API bx_status_t bx_domain_set_significance_level(bx_domain_t domain, double alpha);
/* The significance level; -1.0 with bx_error_usage for NULL. */
BX_API double bx_domain_get_significance_level(bx_domain_t domain);
/* The p-value of the marginal test of two nodes in the latest learning run,
 * 1.0 when the pair was not tested; -1.0 with bx_error_usage for NULL,
 * equal nodes or nodes of two domains, or when the domain holds no tests. */
BX_API double bx_node_get_data_independency(bx_node_t node, bx_node_t other);
/* Learns links from the cases by the PC algorithm under the edge
 * constraints, writing its reasoning to the log file. Returns 0 (also when
 * nothing could be tested); bx_error_usage for NULL, a node that is not a
 * discrete chance node, chain blocks or existing links; bx_error_io for a
 * failed log write; bx_error_no_memory. On failure no link is added. */
BX_API bx_status_t bx_domain_learn_structure(bx_domain_t domain);
/* Learns a Chow-Liu tree (maximum spanning tree of mutual information,
 * directed away from root) or, given a target, a tree-augmented network
 * (conditional mutual information; the target a parent of every other
 * node). Returns 0; bx_error_usage for NULL domain or root, a node that is
 * not a discrete chance node, chain blocks, existing links, a root or
 * target outside the domain, the root as target, or a target without case
 * data or with one state; bx_error_no_memory; the code of a failing link,
 * after which the links this call added are removed. */
BX_API bx_status_t bx_domain_learn_chow_liu_tree(bx_domain_t domain, bx_node_t root, bx_node_t target);

/* NPC learning: uncertain edges, ambiguous regions and solutions */
/*                                                                          */
/* NPC learning keeps its result in the domain: a PDAG of the links known   */
/* to be present, and the uncertain edges (node pairs whose link the tests  */
/* leave open) grouped in ambiguous regions. The client includes or        */
/* excludes uncertain edges, directs PDAG edges, and finally lets the       */
/* engine decide the rest, which adds the links and ends the NPC graph.     */
/* Regions, solutions and uncertain edges belong to the NPC graph: they     */
/* stay valid until the graph is replaced (NPC learning, an undo) or        */
/* deleted (the automatic decision, another learning run, a node added or   */
/* deleted, a failed decision); region and solution lists may change with   */
/* every decision.                                                          */

typedef struct _bx_uncertain_edge_structure *bx_uncertain_edge_t;
typedef struct _bx_ambiguous_region_structure *bx_ambiguous_region_t;
typedef struct _bx_solution_structure *bx_solution_t;

typedef enum BX_ENUM_BASE {
    bx_manual_decision_include = 100,
    bx_manual_decision_exclude = 101
} bx_manual_decision_t;

/* Learns by the NPC algorithm under the edge constraints and keeps the NPC
 * graph in the domain (no link is added yet), writing its reasoning to the
 * log file. Returns 0 (also when nothing could be tested: then no graph is
 * kept); bx_error_usage as bx_domain_learn_structure; bx_error_io for a
 * failed log write; bx_error_no_memory. */
BX_API bx_status_t bx_domain_learn_structure_npc(bx_domain_t domain);
/* Builds the NPC graph again from the stored tests, dropping every decision.
 * Returns 0; bx_error_usage for NULL or a domain without NPC graph; on
 * failure the current graph stays. */
BX_API bx_status_t bx_domain_undo_manual_decisions(bx_domain_t domain);
/* Includes (the link is present) or excludes (absent) an uncertain edge,
 * then orients the PDAG again. Returns 0; bx_error_usage for NULL, another
 * decision or an edge that is no longer uncertain; bx_error_io for a failed
 * log write. A failure of the orientation after the decision deletes the
 * NPC graph and the domain's test results. */
BX_API bx_status_t bx_uncertain_edge_manual_decision(bx_uncertain_edge_t edge, bx_manual_decision_t decision);
/* Directs the undirected PDAG edge between the nodes as parent -> node (the
 * other way when that closes a directed cycle) and applies the orientation
 * rules. Returns 0; bx_error_usage for NULL, nodes of two domains, a domain
 * without NPC graph or no undirected PDAG edge between them; bx_error_io for
 * a failed log write. A failure of the rules deletes the NPC graph and the
 * domain's test results. */
BX_API bx_status_t bx_node_add_pdag_parent(bx_node_t node, bx_node_t parent);
/* The nodes at the tails of the directed PDAG edges into the node, or at
 * the other ends of its undirected PDAG edges: a new NULL-terminated list
 * that the caller frees with free(); empty without NPC graph. NULL with
 * bx_error_usage for NULL, bx_error_no_memory. */
BX_API bx_node_t *bx_node_get_pdag_parents(bx_node_t node);
BX_API bx_node_t *bx_node_get_pdag_neighbors(bx_node_t node);
/* The newest ambiguous region (NULL when none is left); NULL with
 * bx_error_usage for NULL or a domain without NPC graph. A region that has
 * been decided stays in the list with no edges left: walk the whole list
 * with bx_ambiguous_region_get_next and skip the regions whose edge list is
 * empty. */
BX_API bx_ambiguous_region_t bx_domain_get_first_ambiguous_region(bx_domain_t domain);
/* The next (older) region; NULL at the end, NULL with bx_error_usage for
 * NULL. */
BX_API bx_ambiguous_region_t bx_ambiguous_region_get_next(bx_ambiguous_region_t region);
/* The region's uncertain edges, a NULL-terminated list that belongs to the
 * NPC graph (do not free it). NULL with bx_error_usage for NULL. */
BX_API bx_uncertain_edge_t *bx_ambiguous_region_get_edges(bx_ambiguous_region_t region);
/* Replaces the region's solutions by every smallest set of its edges whose
 * presence explains all of them. Returns 0; bx_error_usage for NULL;
 * bx_error_no_memory. */
BX_API bx_status_t bx_ambiguous_region_find_minimal_solutions(bx_ambiguous_region_t region);
/* The region's newest solution, NULL before solutions were found; NULL with
 * bx_error_usage for NULL. */
BX_API bx_solution_t bx_ambiguous_region_get_first_solution(bx_ambiguous_region_t region);
/* The next solution; NULL at the end, NULL with bx_error_usage for NULL. */
BX_API bx_solution_t bx_solution_get_next(bx_solution_t solution);
/* The edges a solution includes, a NULL-terminated list that belongs to the
 * NPC graph. NULL with bx_error_usage for NULL. */
BX_API bx_uncertain_edge_t *bx_solution_get_edges(bx_solution_t solution);
/* The nodes of an uncertain edge, in the domain's node order. NULL with
 * bx_error_usage for NULL. */
BX_API bx_node_t bx_uncertain_edge_get_first_node(bx_uncertain_edge_t edge);
BX_API bx_node_t bx_uncertain_edge_get_second_node(bx_uncertain_edge_t edge);
/* Excludes every edge that is still uncertain, orients the rest of the PDAG
 * and adds its edges to the domain as links; the NPC graph ends. Returns 0;
 * bx_error_usage for NULL or a domain without NPC graph; bx_error_io for a
 * failed log write; the code of a failing link (no link is then added). On
 * failure the domain's test results are freed too. */
BX_API bx_status_t bx_domain_decide_automatically(bx_domain_t domain);

/* ------------------------------------------------------------------------ */
/* Case data                                                                */
/*                                                                          */
/* A domain (or class) holds numbered cases, 0 to the number of cases - 1,  */
/* the input of learning. A case gives each discrete node a state and each  */
/* continuous node a value, or leaves it missing, and has a count (weight,  */
/* 1.0 unless set; 0 keeps the case but makes learning ignore it). New      */
/* cases are missing for every node. Nodes of no kind hold no case data.    */
/* Functions on a node use the cases of the node's home.                    */
/* ------------------------------------------------------------------------ */

/* Sets the number of cases: new ones are missing for every node with count
 * 1.0, cases at and beyond n are dropped. Returns 0; bx_error_usage for
 * NULL; bx_error_no_memory with nothing changed, also at once for an n
 * whose case values could never be allocated (above PTRDIFF_MAX / 8). */
BX_API bx_status_t bx_domain_set_number_of_cases(bx_domain_t domain, size_t n);
/* Appends a case, missing for every node, and returns its index; (size_t)-1
 * with bx_error_usage for NULL or bx_error_no_memory (also when the domain
 * holds the most cases it can). */
BX_API size_t bx_domain_new_case(bx_domain_t domain);
/* The number of cases; (size_t)-1 with bx_error_usage for NULL. */
BX_API size_t bx_domain_get_number_of_cases(bx_domain_t domain);
/* Sets the count of a case (0 or more, finite). Returns 0; bx_error_usage
 * for NULL, a case index not below the number of cases, or a negative,
 * infinite or NaN count; bx_error_no_memory. */
BX_API bx_status_t bx_domain_set_case_count(bx_domain_t domain, size_t index, bx_number_t count);
/* The count of a case; -1.0 with bx_error_usage for NULL or a bad index. */
BX_API bx_number_t bx_domain_get_case_count(bx_domain_t domain, size_t index);

/* Stores the state of a discrete node in a case. Returns 0; bx_error_usage
 * for NULL, a node that is not discrete, a bad case index or a state not
 * below the number of states; bx_error_case_state_too_large for a state
 * above 32767; bx_error_no_memory. */
BX_API bx_status_t bx_node_set_case_state(bx_node_t node, size_t index, size_t state);
/* Stores the value of a continuous node in a case. Returns 0;
 * bx_error_usage for NULL, a node that is not continuous, a bad case index
 * or a value that is not finite (NaN or infinite: the CG setters take none
 * either, and a missing value is bx_node_unset_case); bx_error_no_memory. */
BX_API bx_status_t bx_node_set_case_value(bx_node_t node, size_t index, double value);
/* Makes a node's value in a case missing. Returns 0; bx_error_usage for
 * NULL, a node of no kind or a bad case index. */
BX_API bx_status_t bx_node_unset_case(bx_node_t node, size_t index);
/* 1 when the case gives the node a value (for a discrete node: a stored
 * state below its present number of states), else 0; -1 with
 * bx_error_usage for NULL, a node of no kind or a bad case index. */
BX_API int bx_node_case_is_set(bx_node_t node, size_t index);
/* The state of a discrete node in a case; -1 with bx_error_usage (NULL, not
 * discrete, bad case index) or bx_error_no_value (missing). */
BX_API bx_index_t bx_node_get_case_state(bx_node_t node, size_t index);
/* The value of a continuous node in a case; -1.0 with bx_error_usage (NULL,
 * not continuous, bad case index) or bx_error_no_value (missing). */
BX_API double bx_node_get_case_value(bx_node_t node, size_t index);

/* Enters a case as evidence (not propagated): each discrete or continuous
 * node has its state selected or its value entered, and nodes that the
 * case leaves missing have their findings retracted. Works in uncompiled
 * domains too. Returns 0; bx_error_usage for NULL or a bad case index;
 * bx_error_no_memory before any evidence changed. */
BX_API bx_status_t bx_domain_enter_case(bx_domain_t domain, size_t index);

/* ------------------------------------------------------------------------ */
/* Learning: experience and fading tables, sequential adaptation            */
/*                                                                          */
/* A chance node may carry an experience table (kind experience, entries   */
/* 0.0 at first) and a discrete chance node a fading table (kind fading,    */
/* entries 1.0), both over its discrete parents in the order of its table.  */
/* An experience count below 0 excludes a parent configuration from         */
/* learning and adaptation, 0 means no experience, a positive count is the  */
/* weight of the configuration's distribution; an infinite count makes      */
/* learning and adaptation fail (and NET files refuse it). A fading factor  */
/* in (0, 1] discounts old experience; any other excludes the configuration */
/* from adaptation. The node owns both; bx_table_delete takes one away.     */
/* ------------------------------------------------------------------------ */

/* The node's experience table, made on the first call (with the node's
 * table, if that has not been made). NULL with bx_error_usage for a NULL
 * node, a node that is not a chance node, or an output clone;
 * bx_error_no_memory. */
BX_API bx_table_t bx_node_get_experience_table(bx_node_t node);
/* 1 when the node has an experience table, else 0; -1 with bx_error_usage
 * for a NULL node or one that is not a chance node. */
BX_API int bx_node_has_experience_table(bx_node_t node);

/* The same for the fading table, which only discrete chance nodes have. */
BX_API bx_table_t bx_node_get_fading_table(bx_node_t node);
BX_API int bx_node_has_fading_table(bx_node_t node);

/* Takes the evidence propagated in a compiled domain as one new case and
 * updates, for every discrete chance node with an experience table, the
 * distributions of the parent configurations the case may belong to and
 * their experience counts (a Bayesian update of a Dirichlet per
 * configuration, approximated again by a Dirichlet), after discounting the
 * old experience by the fading factors. Configurations with a count of 0 or
 * less, or a factor outside (0, 1], are left alone. The tables are not
 * propagated: the domain has tables to propagate afterwards. Returns 0;
 * bx_error_usage for NULL or when a junction tree has tables to propagate
 * or is not in sum equilibrium with normal evidence mode;
 * bx_error_not_compiled; bx_error_no_memory; bx_error_overflow when a
 * configuration that may be adapted has an infinite experience count
 * (found before anything changes). A new count that the number type cannot
 * hold is not stored: the configuration keeps its count. The entries are
 * taken as the last propagation checked them (a table changed since must
 * be touched, which makes adaptation wait for a propagation). A failure
 * leaves every table and experience count as it was; adaptation never
 * changes evidence. */
BX_API bx_status_t bx_domain_adapt(bx_domain_t domain);

/* ------------------------------------------------------------------------ */
/* Learning: EM                                                             */
/*                                                                          */
/* EM learns the tables of the chance nodes that have experience tables    */
/* from the domain's cases: the parent configurations with an experience   */
/* count of 0 or more are learned, each with its count times its           */
/* distribution before learning as prior counts. Complete cases are        */
/* counted directly; incomplete ones are entered and propagated. Learning  */
/* stops when the log-likelihood changes by no more than the tolerance     */
/* relative to it (or by no more than rounding, for a log-likelihood near */
/* 0), or after the maximum number of iterations (0: no limit). Neither    */
/* setting is stored in NET or KB files.                                    */
/* ------------------------------------------------------------------------ */

/* Learns the tables by EM and adds the expected case counts to the
 * experience counts; the domain is initialized afterwards (no evidence:
 * evidence entered and not propagated before the call is retracted too).
 * A learned discrete entry is its (expected) count divided by the count of
 * its parent configuration. The variance of a CG node is the residual sum
 * of squares divided by the degrees of freedom, the case count less the
 * number of continuous nodes in its table (n - 1 without continuous
 * parents, n - 2 with one), and comes from the variance pooled over the
 * configurations (or stays as it was) where those are 5 or fewer.
 * Returns 0; bx_error_usage for NULL, case counts that do not sum to more
 * than 0, chain-graph blocks, a junction tree that is not in sum
 * equilibrium, has evidence propagated (in either mode) or tables to
 * propagate, or no node to learn; bx_error_not_compiled; bx_error_io (log
 * file); bx_error_no_memory; bx_error_inconsistency_or_underflow (a
 * complete case of probability 0); bx_error_rounding (a CG regression lost
 * to rounding); bx_error_overflow when a learned entry or experience count
 * would not be finite (counts beyond the range of the number type), when
 * the log-likelihood of an iteration is beyond the range of the number
 * type, or when the sums, squares or regressions of CG case values are
 * beyond the range of a double (each value is finite, but values near
 * 1e200 have squares beyond it); or a propagation's code. A case's
 * probability or density may itself lie beyond the range (the density of
 * many continuous values of small variance): only its logarithm counts.
 * Learning thus ends on every input. After a failure every node table and
 * experience table is as it was before the call, no evidence of a case is
 * left entered or propagated, and the evidence entered before the call is
 * entered again, not propagated. A junction tree that the call propagated
 * is reset from the tables as they were, so its readers answer as before
 * the call, up to a rounding; a tree whose reset fails is left without
 * equilibrium (bx_error_no_equilibrium) and with tables to propagate. To
 * keep that promise the call holds one copy of the node tables it may
 * change (the learned nodes' and the others of their junction trees) while
 * it runs; the experience counts are written last, all or none. */
BX_API bx_status_t bx_domain_learn_tables(bx_domain_t domain);
/* Learns the tables of classes from a runtime domain of their instances:
 * the counts of every instance of a class node are pooled and the class
 * node's table is learned and copied to its instances. The codes of
 * bx_domain_learn_tables, and bx_error_usage when a node has no class node,
 * a discrete node's number of states or a learned node's table differs
 * from its class node's, or a CG class node with positive experience
 * stands behind two instances. Tables to propagate (changed tables or
 * models) are allowed: a failed call leaves them as they were, still to
 * propagate, and the junction trees that have them answer their readers
 * from the propagation before those changes, as before the call, for
 * which the call also holds a copy of those trees' clique, separator and
 * belief tables while it runs. */
BX_API bx_status_t bx_domain_learn_class_tables(bx_domain_t domain);

/* The log-likelihood of the cases under the current tables (0.0 without
 * cases), cached until a case, a count or a chance node's table changes;
 * computing it initializes the domain (entered evidence is retracted).
 * +1.0 with bx_error_usage (NULL, chain-graph blocks, tables to
 * propagate), bx_error_not_compiled, bx_error_overflow when the sum is
 * beyond the range of the number type (case counts near the largest count;
 * in single precision a sum that only a double holds too, or CG case
 * values whose squares are beyond the range of a double; a case's own
 * density beyond the range is not), or the code of a case's failure; a
 * failure after a case was entered as evidence (or in the closing
 * initialization) initializes the domain and enters the evidence entered
 * before the call again, not propagated; a junction tree whose reset fails
 * there is left without equilibrium and with tables to propagate. */
BX_API double bx_domain_get_log_likelihood(bx_domain_t domain);
/* The log-likelihood minus the number of free parameters of the chance
 * nodes (AIC), or minus half that number times the log of the sum of the
 * case counts (BIC). +1.0 with the log-likelihood's error code, or
 * bx_error_overflow when the score is beyond the range of the number type;
 * BIC also with bx_error_usage when the case counts sum to 0 or less. */
BX_API double bx_domain_get_AIC(bx_domain_t domain);
BX_API double bx_domain_get_BIC(bx_domain_t domain);

/* The relative log-likelihood change at which EM stops (0.0001 at first):
 * 0 or more; bx_error_usage for NULL or a negative or NaN tolerance. The
 * getter returns -1.0 with bx_error_usage for NULL. */
BX_API bx_status_t bx_domain_set_log_likelihood_tolerance(bx_domain_t domain, double tolerance);
BX_API double bx_domain_get_log_likelihood_tolerance(bx_domain_t domain);
/* The maximum number of EM iterations, 0 for no limit (the default); the
 * getter returns (size_t)-1 with bx_error_usage for NULL. */
BX_API bx_status_t bx_domain_set_max_number_of_em_iterations(bx_domain_t domain, size_t count);
BX_API size_t bx_domain_get_max_number_of_em_iterations(bx_domain_t domain);

/* ------------------------------------------------------------------------ */
/* Random numbers                                                           */
/* ------------------------------------------------------------------------ */

/* Every domain has its own generator, seeded with 310952 at creation. Seeds
 * that agree in their low 30 bits give the same stream. */
BX_API bx_status_t bx_domain_seed_random(bx_domain_t domain, int seed);
/* A uniform deviate in [0, 1); -1.0 with bx_error_usage for NULL. */
BX_API double bx_domain_get_uniform_deviate(bx_domain_t domain);
/* A normal deviate; -1.0 with bx_error_usage for NULL or a variance that is
 * negative or NaN. */
BX_API double bx_domain_get_normal_deviate(bx_domain_t domain, double mean, double variance);

/* ------------------------------------------------------------------------ */
/* Simulation                                                               */
/* ------------------------------------------------------------------------ */

/* Draws one configuration of the chance and decision nodes with the
 * domain's generator. A compiled domain (every junction tree in sum
 * equilibrium, in normal mode or without propagated evidence) is sampled
 * given the propagated evidence; an uncompiled one forward from the node
 * tables, which requires every discrete node with evidence, and every parent
 * of a chance node with evidence, to be instantiated, and a table for every
 * node that is not. Returns 0 or the error code: bx_error_usage for the
 * conditions above and chain-graph blocks,
 * bx_error_invalid_probability_potential for a negative column entry, a
 * column without mass, or the CG parameters of a continuous node that
 * bx_domain_propagate refuses; bx_error_overflow when a drawn value of a
 * continuous node is beyond the range of a double (finite but extreme CG
 * parameters or parent values, where bx_node_get_mean fails with it too)
 * or a utility table holds an infinite or NaN entry (written through its
 * data). A failure keeps the previous sample. */
BX_API bx_status_t bx_domain_simulate(bx_domain_t domain);
/* The sampled state of a discrete node; -1 with bx_error_usage for other
 * nodes or when the domain holds no sample (the sample stays valid until
 * uncompilation, whatever evidence changes). bx_node_get_selection is the
 * same function. */
BX_API bx_index_t bx_node_get_sampled_state(bx_node_t node);
BX_API bx_index_t bx_node_get_selection(bx_node_t node);
/* The sampled value of a continuous node, or the value of a function node
 * computed from the sample; -1.0 with the error code on failure
 * (bx_error_overflow when a function node's value is beyond the range of a
 * double). Both are finite. */
BX_API double bx_node_get_sampled_value(bx_node_t node);
/* The utility of a utility node for the sampled states of its parents. */
BX_API bx_number_t bx_node_get_sampled_utility(bx_node_t node);
/* The probability of the last drawn configuration under the propagated
 * distribution: the product over the junction trees. -1.0 with
 * bx_error_usage or bx_error_not_compiled. */
BX_API double bx_domain_get_probability_of_random_selection(bx_domain_t domain);

/* ------------------------------------------------------------------------ */
/* MAP configurations                                                       */
/* ------------------------------------------------------------------------ */

/* Finds every configuration of the NULL-terminated list of distinct discrete
 * nodes whose probability given the propagated evidence is at least pmin
 * (0 < pmin <= 1), by simulation; the results replace those of the previous
 * search and are sorted by descending probability. The domain must be
 * compiled, without decision nodes, propagated (sum equilibrium, normal mode,
 * nothing to propagate) and without evidence on the listed nodes. The
 * entered evidence is as before afterwards, and propagated, whatever the
 * outcome; the generator has advanced. Returns 0 or the error code; a failure
 * keeps the previous results. */
BX_API bx_status_t bx_domain_find_map_configurations(bx_domain_t domain, bx_node_t *nodes, double pmin);
/* The number of configurations found; (size_t)-1 with bx_error_usage when
 * the domain holds no results. */
BX_API size_t bx_domain_get_number_of_map_configurations(bx_domain_t domain);
/* The states of configuration index, one per node of the search in its
 * order. The array belongs to the engine and stays valid until the next
 * successful search or uncompilation. NULL with bx_error_usage for an index
 * out of range. */
BX_API const size_t *bx_domain_get_map_configuration(bx_domain_t domain, size_t index);
/* The probability of configuration index; -1.0 with bx_error_usage. */
BX_API double bx_domain_get_probability_of_map_configuration(bx_domain_t domain, size_t index);

/* ------------------------------------------------------------------------ */
/* Compression, approximation and saved potentials                          */
/* ------------------------------------------------------------------------ */

/* Compresses a compiled domain of chance nodes without chain-graph blocks
 * whose junction trees are in equilibrium: clique and separator tables keep
 * only their non-zero entries, and table operations visit only those.
 * Returns the estimated memory after compression divided by the estimate
 * before; -1.0 with bx_error_usage, bx_error_not_compiled,
 * bx_error_no_equilibrium, bx_error_table_too_large (a table other than a
 * clique table would keep more than 65535 entries) or bx_error_no_memory, the
 * domain unchanged. A compressed domain refuses fast-retraction propagation
 * and joint marginals of several nodes with bx_error_compressed; only
 * uncompilation undoes compression. The entries that evidence propagated
 * at the time has made zero are dropped too, so that evidence becomes
 * permanent: retracting it no longer changes beliefs, and the
 * approximation constant takes up its probability after the next reset. */
BX_API double bx_domain_compress(bx_domain_t domain);
/* 1 when the domain is compressed, else 0; -1 with bx_error_usage. */
BX_API int bx_domain_is_compressed(bx_domain_t domain);
/* Zeroes in every clique table of a compiled domain of chance nodes the
 * entries below the largest threshold epsilon / 2^k (k >= 1) under which
 * they sum to less than epsilon, and propagates again; each junction tree
 * keeps the share of the probability of its evidence that remained as its
 * approximation factor. Requires epsilon > 0 and every tree propagated in
 * sum equilibrium and normal mode with nothing to propagate. Returns the
 * approximation constant, or -1.0 with the error code. Compressing
 * afterwards reclaims the space of the zeroed entries. */
BX_API double bx_domain_approximate(bx_domain_t domain, double epsilon);
/* The product of the junction trees' approximation factors (1.0 for an
 * exact domain): the mass that the tables kept, to which the normalization
 * constant is relative (a reset of a compressed domain scales the tables to
 * 1 and keeps their sum here); -1.0 with bx_error_usage or
 * bx_error_not_compiled. */
BX_API double bx_domain_get_approximation_constant(bx_domain_t domain);
/* Keeps a copy of the calibrated clique, separator and belief tables of a
 * compiled domain without decision nodes and without propagated evidence,
 * in sum equilibrium; a reset of a junction tree whose tables did not
 * change copies them back instead of recomputing. Returns 0 or the error
 * code (bx_error_usage, bx_error_not_compiled, bx_error_no_memory). */
BX_API bx_status_t bx_domain_save_to_memory(bx_domain_t domain);
/* Frees the copy kept by bx_domain_save_to_memory (none is fine). */
BX_API bx_status_t bx_domain_reclaim_memory_tables(bx_domain_t domain);

/* ------------------------------------------------------------------------ */
/* Convolution of interval nodes (Java build only)                          */
/* ------------------------------------------------------------------------ */

#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
/* The distribution, on the intervals of target, of the sum of count copies
 * of severity: count is a discrete chance node of subtype number whose
 * state values are 0, 1, ..., n-1, distributed by its beliefs; the summands
 * are independent, each distributed by severity's beliefs; target and
 * severity are interval nodes with at least two states, increasing bounds,
 * the first at most 0 and the last at least 0. Mass is spread evenly within
 * each interval, and mass beyond target's outer bounds stays in its end
 * intervals. Returns a new probability table over target, unlinked from its
 * domain, that the caller deletes with bx_table_delete; NULL with
 * bx_error_usage for other nodes or a domain of count or severity that is
 * not in sum equilibrium and normal mode, bx_error_not_compiled when one of
 * those domains is not compiled (target's need not be),
 * bx_error_insufficient_state_range when the largest or smallest possible
 * sum lies beyond a finite outer bound of target, bx_error_no_memory. */
BX_API bx_table_t bx_node_get_convolution(bx_node_t target, bx_node_t count, bx_node_t severity);

/* Total impact of a number of events (count), each impactful when the
 * Boolean node impact is true, the impact of one event being severity. For
 * each count state of positive belief the number of impactful events is
 * binomial with the probability of impact given that state (averaged over
 * five points of an interval state), and the sum of that many severities
 * is convolved as by bx_node_get_convolution; the results are mixed by the
 * count's beliefs. count is a discrete chance node of subtype number or
 * interval with increasing values, the first at least 0 (an interval
 * state's count is its upper bound, or its lower bound when the upper is
 * unbounded); impact, severity and count share a compiled domain; target
 * and severity are interval nodes as for bx_node_get_convolution, target
 * reaching +infinity and starting at -infinity when severity's first bound
 * is negative. A count state impossible together with impact = true gives
 * no impactful events. Returns a new unlinked probability table over
 * target (deleted with bx_table_delete), or NULL: bx_error_usage for other
 * nodes or evidence on count or impact, bx_error_not_compiled, the codes
 * of propagation and of the computation. The findings entered on count and
 * impact are retracted and the domain propagated again (sum, normal)
 * before the function returns. */
BX_API bx_table_t bx_node_get_total_impact(bx_node_t target, bx_node_t count, bx_node_t impact,
                                           bx_node_t severity);

/* n Monte-Carlo draws of the total impact: each draw simulates the count
 * (a numeric chance node: continuous, or numbered or interval with
 * increasing values), then, with that count entered, simulates the domain
 * once per event (the count rounded to the nearest integer; a count that
 * rounds below zero is no events) and adds severity's sampled value (a
 * numeric node other than count; a uniform draw within an interval state)
 * for every draw in which the Boolean node impact is true. The draws come
 * from the domain's random generator. Returns an array of n doubles that
 * the caller releases with free, or NULL: bx_error_usage for other nodes,
 * n = 0 or evidence on count, bx_error_not_compiled, bx_error_no_memory,
 * the codes of propagation and simulation. count's findings are retracted
 * and the domain propagated again (sum, normal) before the function
 * returns. */
BX_API double* bx_domain_get_convolution(bx_domain_t domain, bx_node_t count, bx_node_t impact, bx_node_t severity,
                                         size_t n);
#endif

/* ------------------------------------------------------------------------ */
/* Expressions                                                              */
/*                                                                          */
/* An expression is a tree: a number, a label, a Boolean value, a node, or  */
/* an operator applied to operand expressions. Expressions are reference    */
/* counted: the count is the number of composite expressions (once per     */
/* occurrence) and model entries that hold one. The client owns an          */
/* expression it made until it places it in a composite or a model; an      */
/* expression is freed when its last holder lets it go.                     */
/*                                                                          */
/* An expression that names a node (a node leaf, or a composite with one    */
/* among its operands at any depth) refers to the node record without      */
/* holding it. Once that node, or its domain or class, is deleted, such an  */
/* expression must not be used: not read, converted to text, cloned,        */
/* evaluated or placed (the object interface's toString of it would read    */
/* freed memory). It may still be deleted with bx_expression_delete. The    */
/* models of the domain drop the expressions that name a deleted node or a  */
/* parent that is removed, so that only the client's own expressions (and   */
/* pointers to model entries the client kept) are left to mind.             */
/* ------------------------------------------------------------------------ */

/* The operator codes, bx_operator_t, are declared in bxapi_types.h. */

/* Leaves. Each returns a new expression (held by nobody), or NULL with the
 * error code: bx_error_usage for a NULL label, a NULL node or an instance
 * node, a NaN number (no expression text reads back as NaN; an infinity is
 * written as 1E+999), bx_error_no_memory. A Boolean leaf holds 1 for any non-zero value. A
 * node leaf of a discrete node stands for its state, of any other node for
 * its value. */
BX_API bx_expression_t bx_number_make_expression(double value);
BX_API bx_expression_t bx_boolean_make_expression(int value);
BX_API bx_expression_t bx_label_make_expression(const char *label);
BX_API bx_expression_t bx_node_make_expression(bx_node_t node);

/* An operator (60 to 108) applied to a NULL-terminated array of operands,
 * which the call copies; on success every operand gains a holder. NULL with
 * bx_error_usage for a NULL array or another operator,
 * bx_error_invalid_expression (32) for a wrong number of operands,
 * operands of the wrong types, or a tree higher than 500 levels (a leaf is
 * one level; the readers of NET and KB files take back trees up to that
 * height, so every expression that can be built is written and read back),
 * bx_error_no_memory; on failure the operands are untouched. */
BX_API bx_expression_t bx_make_composite_expression(bx_operator_t op, bx_expression_t *operands);

/* 1 for an operator expression, 0 for a leaf; -1 with bx_error_usage for
 * NULL. */
BX_API int bx_expression_is_composite(bx_expression_t expression);
/* The operator; bx_operator_error (113) with bx_error_usage for NULL. */
BX_API bx_operator_t bx_expression_get_operator(bx_expression_t expression);
/* The operands of a composite: the expression's own NULL-terminated array
 * (do not free it); NULL with bx_error_usage for NULL or a leaf. */
BX_API bx_expression_t *bx_expression_get_operands(bx_expression_t expression);
/* The content of a leaf of the right kind; bx_error_usage and NULL, -1.0 or
 * -1 for NULL or another kind. The label belongs to the expression. */
BX_API bx_node_t bx_expression_get_node(bx_expression_t expression);
BX_API double bx_expression_get_number(bx_expression_t expression);
BX_API const char *bx_expression_get_label(bx_expression_t expression);
BX_API int bx_expression_get_boolean(bx_expression_t expression);

/* A deep copy held by nobody; NULL with bx_error_usage for NULL or with the
 * error of a failed step (nothing is left behind). */
BX_API bx_expression_t bx_expression_clone(bx_expression_t expression);

/* Frees an expression that nothing holds, with the operands only it held.
 * A held expression is left alone. Returns 0; bx_error_usage for NULL. */
BX_API bx_status_t bx_expression_delete(bx_expression_t expression);

/* The expression as NET text, in the canonical form that the expression
 * parsers read back: numbers with "%G" (more digits when six do not give
 * the value back), labels as quoted literals, node names, "true" and
 * "false", functions as "name (a, b)", infix operators with blanks and
 * only the parentheses that precedence needs. A new text that the caller
 * frees with free(); NULL with bx_error_usage for NULL, bx_error_locale,
 * bx_error_no_memory, or the error of naming a node. */
BX_API char *bx_expression_to_string(bx_expression_t expression);

/* ------------------------------------------------------------------------ */
/* Models                                                                   */
/*                                                                          */
/* A model gives the table of a discrete chance or decision node or of a    */
/* utility node, or the value of a function node, by expressions: one per   */
/* configuration of its model nodes, a list of discrete parents of the      */
/* node. The configuration index is mixed radix, the first model node the   */
/* most significant. The model belongs to its node; a model node that stops */
/* being a parent takes the model with it, a new number of states of a      */
/* model node empties every slot, and reversing a link at the node, or      */
/* deleting the node, deletes the model.                                    */
/* ------------------------------------------------------------------------ */

/* Gives the node a new model over a copy of the node list (an empty list:
 * one expression for every configuration), replacing its old one, and marks
 * its table to be generated again. NULL with bx_error_usage for a NULL node
 * or list, a node that is neither discrete nor a utility or function node, an
 * output clone, or a list with a node of another home, a node twice, a node
 * that is not discrete or not a parent of the node; bx_error_no_memory. */
BX_API bx_model_t bx_node_new_model(bx_node_t node, bx_node_t *nodes);

/* The node's model, NULL (error 0) when it has none; NULL with
 * bx_error_usage for the nodes that bx_node_new_model refuses. */
BX_API bx_model_t bx_node_get_model(bx_node_t node);

/* Deletes the model with its expressions (the node has none afterwards).
 * Returns 0; bx_error_usage for NULL. */
BX_API bx_status_t bx_model_delete(bx_model_t model);

/* The model nodes (belonging to the model); NULL with bx_error_usage. */
BX_API bx_node_t *bx_model_get_nodes(bx_model_t model);

/* The number of configurations of the model nodes, which the expression
 * slots are made for on first need; (size_t)-1 with bx_error_usage for
 * NULL, bx_error_no_memory when the slots cannot be made (also when the
 * count does not fit). */
BX_API size_t bx_model_get_size(bx_model_t model);

/* The expression of a configuration, NULL (error 0) for an empty slot. The
 * model keeps holding it. NULL with bx_error_usage for a NULL model or an
 * index not below the size, bx_error_no_memory. */
BX_API bx_expression_t bx_model_get_expression(bx_model_t model, size_t index);

/* Puts an expression (or NULL, to empty the slot) at a configuration; the
 * model holds it from then on and lets the old one go. Every node it names
 * must be a parent of the model's node, and it must be well typed (a number
 * for a utility or function node): bx_error_invalid_expression (32)
 * otherwise, the slot unchanged. bx_error_usage for a NULL model or an
 * index not below the size; bx_error_no_memory. */
BX_API bx_status_t bx_model_set_expression(bx_model_t model, size_t index, bx_expression_t expression);

/* The number of points sampled in each finite interval of an interval
 * parent when the table is generated (25 for a new model). set:
 * bx_error_usage for NULL or 0; get: (size_t)-1 with bx_error_usage.
 * What it costs: for each configuration of the node's parents, generation
 * evaluates the expression once for every combination of sample points,
 * that is samples^k times for k interval parents whose interval is finite
 * (a half-open interval is sampled once), as many times over as the node
 * has parent configurations. A NET or KB file may set any count up to
 * 4294967295: with two interval parents that is about 1.8e19 evaluations
 * per configuration, which no computer finishes, while generation refuses
 * (bx_error_size_too_large) only a count of combinations beyond SIZE_MAX.
 * A program that loads files it does not trust should check this count
 * (and the number of interval parents) before it compiles the domain or
 * generates tables. */
BX_API bx_status_t bx_model_set_number_of_samples_per_interval(bx_model_t model, size_t count);
BX_API size_t bx_model_get_number_of_samples_per_interval(bx_model_t model);

/* ------------------------------------------------------------------------ */
/* Table generation                                                         */
/*                                                                          */
/* The model of a chance, decision or utility node generates its table: a   */
/* conditional probability table, a policy or a utility table, one parent   */
/* configuration at a time from the expression of the slot that the        */
/* configuration selects. A value (label, truth value or number) selects    */
/* one state; a distribution is spread over the states (exactly over the    */
/* values of a numbered node, by interval probabilities over the intervals  */
/* of an interval node, optionally truncated). An interval parent is        */
/* sampled at the model's samples per interval and the probabilities are    */
/* averaged. A table is generated only when its model changed since the     */
/* last generation, and a junction-tree reset (propagation, compilation)    */
/* generates the changed tables of its nodes first. Progress and problems   */
/* go to the domain's log file. A failure leaves the node's table as it was */
/* and the model changed.                                                   */
/* ------------------------------------------------------------------------ */

/* Generates the node's table from its model if the model changed. Returns 0;
 * bx_error_usage for a NULL node, a node that is not a chance, decision or
 * utility node, or one without a model; bx_error_invalid_expression (32) for
 * a model without expressions, an empty slot, or an expression that is ill
 * typed, does not fit the node or gives no state; bx_error_invalid_state_values
 * (38) when the node or a parent is numbered or interval with state values
 * that do not increase; bx_error_inappropriate_arguments (35),
 * bx_error_division_by_zero (34) and bx_error_insufficient_state_range (37)
 * from the distributions; bx_error_invalid_probability_potential (15) for a
 * negative probability; bx_error_overflow (22) for a utility that is not
 * finite in the number type (a product beyond the range, an infinite
 * constant), with the line of its configuration in the log;
 * bx_error_computation_failed (36);
 * bx_error_size_too_large when the combinations of sample points of the
 * interval parents (the samples per interval to the power of their number)
 * exceed SIZE_MAX, checked before any expression is evaluated; bx_error_io
 * when the log cannot be written; bx_error_no_memory. */
BX_API bx_status_t bx_node_generate_table(bx_node_t node);
/* bx_node_generate_table for every chance, decision and utility node of the
 * domain (class) that has a model, in the order of the node list; the first
 * failure ends it and is returned (later nodes keep their tables).
 * bx_error_usage for NULL. */
BX_API bx_status_t bx_domain_generate_tables(bx_domain_t domain);
BX_API bx_status_t bx_class_generate_tables(bx_class_t class_);

/* ------------------------------------------------------------------------ */
/* NET files                                                                */
/*                                                                          */
/* Every reader delivers its messages to the parse-error handler that the   */
/* client passes, with a position: the line number when reading a file or  */
/* a stream, the number of characters read so far when reading a string.   */
/* Messages that begin with "warning:" do not make the read fail; any other */
/* message does, with bx_error_parse (30) unless said otherwise. The        */
/* message text is valid during the call only. A NULL handler receives     */
/* nothing. Numbers are read in the C locale of the calling thread.         */
/* A link that closes a directed cycle ends the read there, with           */
/* bx_error_cyclic_network: nothing is said about the text after it. So a  */
/* message may reach the handler only once the links read before it are   */
/* known to close no cycle; messages come in order, each with its own      */
/* position.                                                                */
/* ------------------------------------------------------------------------ */

/* The handler: position, message, and the client's data pointer. */
typedef void (*bx_parse_error_handler_t)(size_t position, const char *message, void *data);
/* The older handler: position and message. */
typedef void (*bx_old_parse_error_handler_t)(size_t position, const char *message);

/* A new domain read from a NET file, stream or text; NULL with the error
 * code, and no domain left behind, on failure: bx_error_usage for a NULL
 * argument, bx_error_io when the file cannot be opened or closed,
 * bx_error_parse for errors in the text, bx_error_twice for a node name
 * declared twice, the code of a failing engine call (reported as "API
 * error: <name>"). Utilities, CG means, coefficients and variances, and
 * experience counts must be finite in the number type (a parse error
 * otherwise); a state value beyond the range of a double (1E+999) is stored
 * as the largest finite double of its sign, as bx_node_set_state_value
 * stores it. bx_net_parse_domain records the file name in the domain;
 * bx_net_parse reads a seekable stream and leaves it open. */
BX_API bx_domain_t bx_net_parse_domain(const char *file_name, bx_parse_error_handler_t handler,
                                       void *data);
BX_API bx_domain_t bx_net_parse_domain_from_string(const char *text, bx_parse_error_handler_t handler,
                                                   void *data);
BX_API bx_domain_t bx_net_parse(FILE *stream, bx_old_parse_error_handler_t handler);
BX_API bx_domain_t bx_net_parse_from_string(const char *text, bx_old_parse_error_handler_t handler);

/* The nodes named in a file of white-space separated node names, in the
 * order written (a node may appear more than once), as a new
 * NULL-terminated array that the caller frees with free(). NULL with
 * bx_error_usage, bx_error_io, or bx_error_parse for a name that is not a
 * node of the domain (or class) or a token that is not a name. */
BX_API bx_node_t *bx_domain_parse_nodes(bx_domain_t domain, const char *file_name,
                                        bx_parse_error_handler_t handler, void *data);
BX_API bx_node_t *bx_class_parse_nodes(bx_class_t class_, const char *file_name,
                                       bx_parse_error_handler_t handler, void *data);

/* An expression read from NET expression text, node names resolved in the
 * domain, the class, or the home of the model's owner node. A new
 * expression held by nobody; NULL with bx_error_usage for a NULL argument,
 * bx_error_syntax (33) for malformed text, bx_error_parse for a dotted name
 * that names no node, bx_error_invalid_expression for operands of the wrong
 * number or types, bx_error_locale, bx_error_no_memory. */
BX_API bx_expression_t bx_domain_string_to_expression(bx_domain_t domain, const char *text,
                                                      bx_parse_error_handler_t handler, void *data);
BX_API bx_expression_t bx_class_string_to_expression(bx_class_t class_, const char *text,
                                                     bx_parse_error_handler_t handler, void *data);
BX_API bx_expression_t bx_string_to_expression(const char *text, bx_domain_t domain,
                                               bx_old_parse_error_handler_t handler);
BX_API bx_expression_t bx_string_parse_expression(const char *text, bx_model_t model,
                                                  bx_parse_error_handler_t handler, void *data);

/* ------------------------------------------------------------------------ */
/* NET class files                                                          */
/*                                                                          */
/* A class file holds class blocks: "class <name> { ... }" with node and    */
/* potential declarations, the class attributes inputs, outputs and         */
/* node_size, user attributes, and instance declarations                    */
/* "instance <name> : <class> (<input bindings> ; <output bindings>)"       */
/* followed by its attribute body "{ ... }", which must be there even when  */
/* empty ("{ }").                                                           */
/* ------------------------------------------------------------------------ */

/* The class loader: called with the name of a class that an instance
 * declaration needs and that the collection does not hold, the collection
 * and the client's data pointer (the one the parse-error handler receives).
 * It is expected to add a class of that name to the collection, typically by
 * reading another file with bx_net_parse_classes. The name is valid during
 * the call only. */
typedef void (*bx_class_loader_t)(const char *name, bx_class_collection_t collection, void *data);

/* Reads the classes of a NET class file into the collection, in file order;
 * a class may instantiate any class of the collection, an earlier class of
 * the file, or one that the loader (may be NULL) adds. Messages go to the
 * handler with line numbers. Returns 0; bx_error_usage for a NULL
 * collection or file name, bx_error_io when the file cannot be opened or
 * closed, bx_error_parse for errors in the text, bx_error_twice for a class
 * or node name used twice, bx_error_cyclic_instance_hierarchy (39), the code
 * of a failing engine call. On failure every class that the call added
 * (those the loader added included) is deleted again; bx_error_error when
 * some of them cannot be, because instances of them remain. */
BX_API bx_status_t bx_net_parse_classes(const char *file_name, bx_class_collection_t collection,
                                        bx_class_loader_t loader, bx_parse_error_handler_t handler,
                                        void *data);

/* ------------------------------------------------------------------------ */
/* Writing NET files                                                        */
/*                                                                          */
/* The writers print a domain, a class or a whole class collection as NET   */
/* text that the readers take back into an equal network: node declarations */
/* in the order of the node list, then one potential per node, then the     */
/* chain-graph potentials, table data nested by discrete node with comments */
/* that name each row's configuration. Numbers are written in the C locale, */
/* with more digits where the usual six (eight for state values) would not  */
/* give the same value back; infinities and NaN as "+INF", "-INF", "+NAN"   */
/* and "-NAN" (in an expression, an infinity as 1E+999).                    */
/* ------------------------------------------------------------------------ */

/* Writes a domain, or a class (pass it cast to bx_domain_t) as a class
 * block, to an open stream and flushes it; the stream stays open. Returns
 * 0; bx_error_usage for a NULL argument or for a value that the reader
 * would refuse (a negative entry of a probability table written as one
 * flat list, that is over a single discrete node; a NaN or infinite CG
 * mean or coefficient, or a negative, NaN or infinite CG variance, which a
 * KB file may bring in; an infinite experience count; an infinite or NaN
 * utility; a NaN state value; a negative node size), checked before
 * anything is written;
 * bx_error_size_too_large, also checked before anything is written, for a
 * discrete node of more than 2^32 - 1 states (the most a KB file holds;
 * where size_t has 32 bits, fewer: as many as the reader's arrays can
 * hold) or a table whose entries do not fit in the address space (the
 * table written for a node that has none yet included); bx_error_locale,
 * bx_error_io when an output call or the flush fails (partial output), the
 * code of a node that cannot be named,
 * bx_error_error for a discrete node of an unknown subtype. */
BX_API bx_status_t bx_domain_write_net(bx_domain_t domain, FILE *stream);

/* Writes a domain or a class into a file of that name and makes the name
 * the domain's (class's) file name. The file goes where a KB save puts it
 * (bx_domain_save_as_kb): a regular file is replaced only by a complete
 * one, so that a failed save leaves it as it was, unless it fails once the
 * copy into a file written in place has begun. Returns 0;
 * bx_error_usage for a NULL argument or a value the reader would refuse,
 * bx_error_size_too_large for a state count or a table that
 * bx_domain_write_net refuses (no file is made for either), bx_error_io
 * when the file cannot be opened, written, synced or closed (the file name
 * unchanged), the other codes of bx_domain_write_net, bx_error_no_memory. */
BX_API bx_status_t bx_domain_save_as_net(bx_domain_t domain, const char *file_name);
BX_API bx_status_t bx_class_save_as_net(bx_class_t class_, const char *file_name);

/* Writes every class of the collection into one file, each class after the
 * classes it instantiates (otherwise in collection order), separated by
 * empty lines, and makes the name the file name of every class. Returns 0;
 * bx_error_usage for a NULL argument or an empty collection, and the codes
 * of bx_domain_save_as_net. */
BX_API bx_status_t bx_cc_save_as_net(bx_class_collection_t collection, const char *file_name);

/* ------------------------------------------------------------------------ */
/* KB files                                                                 */
/*                                                                          */
/* A KB file holds one domain in binary form, gzip-compressed: its nodes    */
/* with their evidence, its tables, models, chain-graph blocks and, when it */
/* has one, the structure of its junction forest, so that a triangulated,   */
/* compiled or compressed domain loads without triangulating again. A file  */
/* may carry a password. The password only deters casual opening: it is no  */
/* protection, and the file's contents are not encrypted at all.            */
/* ------------------------------------------------------------------------ */

/* Saves the domain as a KB file (version 14, or 15 when it has a function
 * node), with the password when it is not NULL. On success the name
 * becomes the domain's file name. Where the file goes (the same for the
 * NET, case and data writers):
 * - The name is resolved as the system resolves it, a relative name from
 *   the working directory as the save starts (a chdir meanwhile does not
 *   move the save). A symbolic link stays a link: it is followed (through
 *   any chain of links that the system follows) to the name it leads to,
 *   and that name is written; a link to a name where nothing is yet makes
 *   that file. Where the system refuses to resolve the name (a loop or
 *   too long a chain of links; a link that it does not follow, as another
 *   user's link in a world-writable sticky directory such as /tmp where
 *   the system protects them, fs.protected_symlinks; a directory that the
 *   process may not search or that is not there), and where the name, or
 *   a link on the way, ends in '/', the save fails with bx_error_io and
 *   changes nothing. Where another process changes the name while the
 *   save resolves and opens it (renames other files or links over it),
 *   the save resolves it again; a name that does not hold still (32
 *   attempts) fails the save with bx_error_io, and no file that took the
 *   name meanwhile is written.
 * - An existing file is written only where the system lets the process
 *   open it as fopen(name, "w") does (a regular file is asked without
 *   truncating it, and without waiting should a named pipe have taken its
 *   name meanwhile; a file that another process holds a lease on is asked
 *   again until the holder gives it up or the system takes it back, as
 *   fopen waits, and at most a second longer than the system lets the
 *   holder keep it: /proc/sys/fs/lease-break-time, read only where /proc
 *   is the process file system, else the system's default, 45 seconds): a
 *   file that the process may not write, and, where the system protects
 *   them (fs.protected_regular, fs.protected_fifos), another user's file
 *   or named pipe in a world-writable sticky directory that is not that
 *   user's, are left as they were, with their owner (bx_error_io), even
 *   by a privileged process.
 * - For a regular file, or a name where nothing is yet, the complete new
 *   file is written first, while the old file stays as it was: in the
 *   same directory, without a name where the file system makes unnamed
 *   files (O_TMPFILE) and the system can name one (through /proc where it
 *   is the process file system; without it, a process with the privilege
 *   CAP_DAC_READ_SEARCH links the file itself), else under a short
 *   temporary name; in memory where the directory takes no new file at
 *   all, or would keep a temporary name for good (an append-only
 *   directory, below), and for a file reached through a descriptor's link
 *   (below). A new file in memory is held there whole until it is copied:
 *   the save takes as much memory as the file's size (shared memory,
 *   which the system may swap out). A save that fails before the new file
 *   is complete (a full disk, the file size limit, an io error, no
 *   descriptor or inode left) leaves an existing file as it was and no
 *   temporary file. Only then is it decided, in one place, how the new
 *   file reaches the name:
 * - Replaced: the new file takes the old file's user attributes (user.*)
 *   first, while the saver owns it and its mode lets no one else open it,
 *   then its owner and group, then its access list, and last its mode,
 *   set-id bits included, so that at no moment may anyone but its owner
 *   open it whom the old file keeps out (other attributes, such as a
 *   security label, are those that the system gives any new file; a new
 *   name gets the mode that opening a new file gives, 0666 less the
 *   umask, or the directory's default access list). A privileged saver
 *   replaces another user's file with the privileges to change owners and
 *   access alone (CAP_CHOWN, CAP_FOWNER), without the one to override
 *   access (CAP_DAC_OVERRIDE), where the old file lets it write. The new
 *   file is synced to disk, named, and renamed over the name, and the
 *   directory is synced after the rename where the system allows. A
 *   failed sync, naming or rename leaves the old file as it was and no
 *   temporary file. A crash, or a process
 *   killed during a save, leaves the old file or the new one at the name.
 *   Where the new file is unnamed it leaves nothing else, unless it comes
 *   between the naming of the complete new file and its rename, which
 *   leaves that file under its temporary name; elsewhere the new file,
 *   complete or not, stays under its temporary name, and so does a copy
 *   of the unnamed file where the system refuses to name it after all (a
 *   kernel before 6.10 in a user namespace without /proc), which is
 *   copied under a temporary name. That name, in the file's directory, is
 *   ".bx", the process id in hexadecimal, "." and a hexadecimal number. A
 *   replaced file with several hard links: the saved name gets a file of
 *   its own, and the other names keep the old contents (a file written in
 *   place, below, keeps its links, and all its names take the new bytes).
 *   Saves of one name by several processes at once each replace the file
 *   whole: a reader finds one complete file or another.
 * - Written in place: the complete new bytes are copied into the file,
 *   where its directory entry cannot be replaced but the process may
 *   write it (another user's file in a sticky directory, where the system
 *   lets the process open it at all; a file in a directory that takes no
 *   new file, as one that the process may not write; a file in an
 *   append-only directory, chattr +a, which refuses to rename or remove
 *   an entry; a file whose rename the system refuses, as a file mounted
 *   on its own, a single file bind-mounted into a container), or where a
 *   new file cannot take who may use it (an owner, group, mode or
 *   attributes that it cannot take, as another user's file that the
 *   process may write): into the file that the save resolved and opened,
 *   through that descriptor, keeping its owner, group, access list,
 *   attributes and links (all its names take the new bytes). From before
 *   the copy until after the sync the save holds the file against the
 *   other saves of it in place, so that they follow one another and the
 *   file ends with one save's whole file: the process's own threads save
 *   it in turn, whatever locks the caller holds, and the saves of
 *   different processes are ordered by a flock lock on the file
 *   (exclusive; a shared one where readers hold shared flock locks, and
 *   then by the record lock or the mark that follow); where it is free at
 *   once, the save also takes a record write lock of the whole file (fcntl
 *   F_OFD_SETLK), so that a reader that takes a record read lock does not
 *   read a half-copied file. A save that holds a shared flock lock without
 *   that record lock (readers, or the caller, hold record locks too) marks
 *   itself with a record read lock (F_OFD_SETLK, through a descriptor of
 *   the file that it opens for reading) of the one byte at 2^63 - 1 - 2^32
 *   plus its process id, and reads the other processes' marks on the file
 *   in /proc/locks, so that the marked saves copy one at a time: it lets
 *   go and tries again while one has a lower id (or its own, from another
 *   pid namespace), and waits while one has a higher id (a one-byte read
 *   lock that another program holds in that stretch counts as a mark). The
 *   save waits for another save of the file, for another process's
 *   exclusive flock lock on it and for another process's record write lock
 *   on any part of it, up to 60 seconds in all, and then fails with
 *   bx_error_io, the file as it was. It never waits for a lock that the
 *   calling process holds itself: its traditional record locks (fcntl
 *   F_SETLK), and the locks held through its own open files (fcntl
 *   F_OFD_SETLK, flock; also those of a file that a parent process opened
 *   and passed on), which it tells from /proc/self where /proc is the
 *   process file system (elsewhere such a lock cannot be told from another
 *   process's, and is waited for). A child process forked during a save in
 *   place closes its copies of the save's descriptors at once, so that its
 *   own saves wait for that save as for another process's. Nor does it
 *   wait for a read lock (a record read lock, a shared flock lock, or
 *   both), except where it cannot tell the marks (/proc is not the process
 *   file system; NFS, whose other hosts' locks /proc/locks does not list;
 *   a file system whose locks it does not list; a file that the process
 *   may not read): a save that needs a mark then waits for every record
 *   lock of other processes, readers' too. On
 *   NFS, where a flock lock is a record lock of the whole file, an
 *   exclusive one held elsewhere is waited for only where another process
 *   holds a record write lock; where the file system takes no lock, the
 *   copy goes on without. A save closes its own descriptors of the file,
 *   and closing any descriptor of a file lets go of every traditional
 *   record lock (fcntl F_SETLK) that the process holds on it: such a lock
 *   that the caller takes around a save does not outlast the save, and
 *   another process may take it from then on. What does keep other
 *   processes out across a save: an exclusive flock lock that the caller
 *   holds on the file through a descriptor of its own keeps out their
 *   saves in place (the caller's save passes over it, and it outlasts the
 *   save), but it covers the file, not the name, and saves that replace
 *   the file wait for no lock; a lock on a separate lock file, which
 *   every cooperating program takes before it saves, keeps out saves of
 *   either kind.
 *   Its space is reserved first where the file system can, so that a full
 *   disk fails the save before the file is touched; the file is cut to
 *   the new length after the last write, takes its mode again (a process
 *   that may not set its set-id bits, as another user's, leaves them
 *   cleared, as any write of its own would) and is synced. A failed
 *   reservation or copy gives back what the save itself took, and nothing
 *   that another process wrote meanwhile: where the file's length is
 *   still what the save's own writes left it, the file is cut to its
 *   length before the copy, which frees the space reserved past its end
 *   (a reservation that fails for want of space may keep part of it) and
 *   takes back the bytes that the copy added; where another process
 *   changed its length meanwhile, nothing is cut (space reserved past its
 *   end may stay with the file until it is next cut). A writer that
 *   changes the length without a lock in the moment between the save's
 *   check of the length and its cut (a few microseconds) may still lose
 *   what it wrote past the old length. So a failed reservation leaves the
 *   file as it was, or as the other process left it, while a failure
 *   during the copy itself (an io error, a full disk on a file system
 *   that reserves no space) leaves it partly written, new bytes over the
 *   start of the old ones at its old length. A crash
 *   or a kill during the copy leaves it partly written too. A failure
 *   after the complete copy fails the save with bx_error_io and leaves
 *   the new bytes in the file: followed by the rest of a longer old file
 *   where the cut fails, the whole new file (perhaps not yet on disk)
 *   where the sync fails. In an append-only directory no name but the
 *   saved one is ever made: a new name gets the unnamed file linked there
 *   or, where the system does not name it (or the new file is in memory),
 *   a file made at the name that the bytes are then copied into, which a
 *   failure of the copy leaves empty (a crash or a kill, partly written).
 * - A name of one of the process's own descriptors that is open for
 *   writing (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N,
 *   /proc/<pid>/fd/N, also at the end of symbolic links) is written
 *   through that descriptor, from its offset on, and never replaced or
 *   truncated, whatever it holds: the descriptor keeps its file, and what
 *   the process wrote to it before the save (flush a stdio stream first)
 *   and writes after it stay around the saved bytes, as in
 *   { echo before; program; echo after; } > file.
 * - A regular file reached through any other descriptor's link of the
 *   process file system (another process's descriptor, or one of the
 *   process's own that is not open for writing, as /dev/stdin redirected
 *   from a file; also a file that no directory holds any more) is written
 *   in place, as above, with its new file in memory: it is touched only
 *   once the new file is complete.
 * - Anything else (a named pipe, a device, also through a descriptor's
 *   link) is written through its name, opened for writing (a named pipe
 *   waits for its reader) and truncated; a failed save may then have
 *   written part of it.
 * Returns 0; bx_error_usage for a NULL domain or file name, a domain with
 * instance nodes (a class that instantiates others, which a KB file cannot
 * hold) or a compressed domain in which a clique or separator table keeps
 * no entry, bx_error_io where the system refuses the name or the file (as
 * above) or the file cannot be written, synced or named,
 * bx_error_size_too_large for a count
 * beyond 2^32 - 1 (a state count among them), bx_error_no_memory, the code
 * of naming a node or of converting an expression to text. */
BX_API bx_status_t bx_domain_save_as_kb(bx_domain_t domain, const char *file_name, const char *password);

/* bx_domain_save_as_kb without a password; mode must be 0, 1 or 2 and has
 * no other effect. A NULL file name means the domain's file name, which
 * must have come from a KB load or save (bx_error_usage otherwise, as for a
 * domain without a file name). */
BX_API bx_status_t bx_domain_save(bx_domain_t domain, const char *file_name, int mode);

/* Loads a KB file of version 6 to 15 into a new domain that the caller
 * deletes with bx_domain_delete. The password is consulted only when the
 * file carries one. The domain comes back in the state it was saved in, as
 * far as the file records it: a compressed domain compiled, a domain with
 * a junction forest triangulated (compiling it fills the tables again),
 * entered evidence entered. NULL with bx_error_usage for a NULL file name,
 * bx_error_io when the file cannot be read or ends early,
 * bx_error_bad_kb_version (12), bx_error_bad_kb_password (11),
 * bx_error_bad_kb_format (13) for anything that breaks the format (a NaN
 * state value and an entered value that is not finite among it, which
 * earlier releases could store), bx_error_no_memory; nothing is left behind on
 * failure. An infinite state value, which earlier releases could store, is
 * loaded as the largest finite double of its sign, as
 * bx_node_set_state_value stores it. */
BX_API bx_domain_t bx_kb_load_domain(const char *file_name, const char *password);
/* bx_kb_load_domain(file_name, NULL). */
BX_API bx_domain_t bx_load_domain(const char *file_name);

/* ------------------------------------------------------------------------ */
/* Case files and data files                                                */
/*                                                                          */
/* A case file holds one set of evidence, entries "name: finding" read with */
/* the NET tokens ('%' starts a comment): "#" and a state index, a          */
/* likelihood "(" one number per state ")", a state label (a name or a      */
/* quoted string), false or true for a Boolean node, a number for a         */
/* continuous node or for the state of a numbered or interval node that     */
/* holds it. A data file holds cases: a header line of node names (after    */
/* "#" when a count column comes first), then one line per case with one    */
/* item per header node, in the finding forms but the likelihood, or '*',   */
/* '?' or nothing between commas for a missing value; commas between items  */
/* are optional. Numbers are written in the C locale with six significant   */
/* digits, or more where six would not read back to the same value.        */
/* ------------------------------------------------------------------------ */

/* Retracts the domain's evidence and enters the findings of a case file.
 * Messages go to the handler (may be NULL) with line numbers. Returns 0;
 * bx_error_usage for a NULL domain or file name, bx_error_io, bx_error_locale,
 * bx_error_parse for errors in the text (a value of a continuous node that
 * is not finite, in any spelling, fails with "the value of `name' must be
 * finite", since bx_node_enter_value refuses it), the code of a failing
 * engine call.
 * A file that cannot be opened (bx_error_io) leaves the evidence as it was;
 * after any later failure the domain is left without evidence. */
BX_API bx_status_t bx_domain_parse_case(bx_domain_t domain, const char *file_name,
                                        bx_parse_error_handler_t handler, void *data);
/* Writes the evidence entered in the domain as a case file, one line per
 * node with evidence in the order of the node list. Returns 0;
 * The file goes where a KB save puts it (bx_domain_save_as_kb): a regular
 * file is replaced only by a complete one, so that a failed save leaves it
 * as it was, unless it fails once the copy into a file written in place
 * has begun. Returns 0; bx_error_usage for NULL or an infinite finding (no
 * file is made), bx_error_io, bx_error_locale, the code of a node that
 * cannot be named. */
BX_API bx_status_t bx_domain_save_case(bx_domain_t domain, const char *file_name);

/* Appends the cases of a data file to the domain's cases. Messages go to
 * the handler (may be NULL) with line numbers; a file without cases gives a
 * warning and succeeds. Returns 0; bx_error_usage for a NULL domain or file
 * name, bx_error_io, bx_error_locale, bx_error_parse for errors in the
 * text (a value of a continuous node that is not finite, in any spelling:
 * nan, NaN, -nan, +NAN, inf, INF, infinity, 1E+999, fails with "the value
 * of `name' must be finite", naming the node, since
 * bx_node_set_case_value refuses it), the code of a
 * failing engine call. On failure the cases that were there before stay
 * and no case is appended. */
BX_API bx_status_t bx_domain_parse_cases(bx_domain_t domain, const char *file_name,
                                         bx_parse_error_handler_t handler, void *data);
/* Writes cases of the domain as a data file: the header of node names
 * (after "#" and the separator with include_counts 1), an empty line, then
 * one line per case (the count and the separator first with include_counts
 * 1), items joined by the separator, the missing text for a missing value.
 * nodes: a NULL-terminated list of distinct discrete or continuous nodes of
 * the domain, not empty; cases: indexes ended by (size_t)-1, or NULL for all
 * cases in order. Without the count column a case is written as many times
 * as its count, which must then be a whole number below 4294967295. The
 * file reads back into the same cases when the separator is blanks or tabs
 * with at most one comma and the missing text is "*" or "?" (or empty with
 * a comma in the separator); case values are finite, since
 * bx_node_set_case_value takes no other. Returns 0; bx_error_usage for
 * a NULL argument, a bad list, case index or count, include_counts other
 * than 0 or 1, or a missing value the reader could not see: a blank missing
 * text with no comma in the separator, or (without the count column) for a
 * single node, whose missing case would be a blank line (nothing is written
 * then); bx_error_io, bx_error_locale, the code of a node that cannot be
 * named. The file goes where a KB save puts it (bx_domain_save_as_kb): a
 * regular file is replaced only by a complete one, so that a failed save
 * leaves it as it was, unless it fails once the copy into a file written
 * in place has begun. */
BX_API bx_status_t bx_domain_save_cases(bx_domain_t domain, const char *file_name, bx_node_t *nodes,
                                        const size_t *cases, int include_counts, const char *separator,
                                        const char *missing);

#ifdef __cplusplus
}
#endif

#endif /* BXAPI_H */
