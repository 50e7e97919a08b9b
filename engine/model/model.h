// model.h: the network model: the domain and node records, node lists,
// names, states, links, chain-graph blocks, attributes and user data, and the
// internal functions that the other subsystems call on them.
#ifndef BX_MODEL_MODEL_H
#define BX_MODEL_MODEL_H

#include "model/base.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

struct _bx_domain_structure;
struct _bx_node_structure;
struct _bx_table_structure;
struct _bx_control_structure;
struct _bx_table_block;
struct _bx_clique_structure;
struct _bx_jt_structure;
struct _bx_model_structure;
struct _bx_expr_structure;
struct _bx_cc_structure;
struct _bx_attribute_structure;
struct _bx_chain_block_structure;
struct _bx_name_entry;
struct _bx_fill_in_link;
struct _bx_edge_constraint_entry;
struct _bx_sensitivity_record;
struct _bx_test_results;
struct _bx_pdag_structure;
struct _bx_binders;

// The progress handler of EM learning: iteration, log-likelihood, client data;
// a zero result stops learning.
typedef int (*bx_progress_handler_t)(size_t iteration, double log_likelihood, void* data);

// ---------------------------------------------------------------------------
// Bindings' release steps (object-interface and Java builds)

#if defined(BX_OBJECT_INTERFACE) && BX_OBJECT_INTERFACE
// Release hooks of the object interface (cxx/): each destroys the wrapper kept
// in a record's user-data slot, just before the record is freed.
void _bx_cpp_node_delete(void* wrapper) noexcept;
void _bx_cpp_clique_delete(void* wrapper) noexcept;
void _bx_cpp_jt_delete(void* wrapper) noexcept;
void _bx_cpp_class_delete(void* wrapper) noexcept;
void _bx_cpp_model_delete(void* wrapper) noexcept;
void _bx_cpp_table_delete(void* wrapper) noexcept;
#endif

#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
// Indexes of the cached peer field identifiers and peer classes.
enum _bx_java_peer_field {
    bx_java_field_domain_model_peer = 0,  // "modelPeer" of the domain's class
    bx_java_field_node_peer = 1,
    bx_java_field_table_peer = 2,
    bx_java_field_model_model_peer = 3,   // "modelPeer" of the model's class
    bx_java_field_clique_peer = 4,
    bx_java_field_jt_peer = 5,
    bx_java_field_count = 6
};
enum _bx_java_peer_class {
    bx_java_class_node = 0,
    bx_java_class_table = 1,
    bx_java_class_model = 2,
    bx_java_class_clique = 3,
    bx_java_class_jt = 4,
    bx_java_class_count = 5
};

// The Java block of the domain record. The JNI types are opaque here: the
// engine never includes jni.h; the functions below live in java/.
struct _bx_java_block {
    void* jni_env;                               // JNIEnv* of the native call in progress, or NULL
    void* string_bytes_method;                   // jmethodID of String.getBytes
    void* peer_field_ids[bx_java_field_count];   // jfieldID, signature "I"
    void* peer_classes[bx_java_class_count];     // global references (jclass)
    void* backpointer;                           // global reference to the domain's peer, or NULL
};

// Sets the peer's int field to 0 and deletes the global reference, through
// the given environment. A NULL environment, peer or field is skipped.
void _bx_java_release_peer(void* jni_env, void* peer, void* field_id) noexcept;
// Deletes a global reference (no field to clear).
void _bx_java_release_reference(void* jni_env, void* reference) noexcept;
// Drops the binding's handle of a record being freed, so that the handle
// is refused from then on (every free path of a record that Java can hold).
void _bx_java_forget(const void* record) noexcept;
#define BX_JAVA_FORGET(record) _bx_java_forget(record)
#else
#define BX_JAVA_FORGET(record) ((void)0)
#endif

// ---------------------------------------------------------------------------
// Records

// Random generator state: a lag table of the last 100 values of the
// sequence, the cursor of the next value (100: used up) and the number of
// values of the current block of 100 that may still be delivered.
struct _bx_random_state {
    double lag[100];
    unsigned cursor;
    unsigned values_left;
};

// Where the values of function nodes come from; also the index of the
// domain's and the function nodes' caches per source.
enum _bx_function_value_source : int {
    bx_function_values_from_beliefs = 0,  // the results of the last propagation
    bx_function_values_from_sample = 1,   // the configuration drawn by the last simulation
    bx_function_value_source_count = 2,
};

// One side of the registration of a runtime domain with a home its source
// paths point into: the domain on the other side, and the place of the
// other side's entry in that domain's array, so that either side leaves
// both arrays without a search.
struct _bx_source_link {
    _bx_domain_structure* domain;
    size_t position;
};

// One side's registrations, each domain once, in no particular order.
struct _bx_source_links {
    _bx_source_link* entries;                  // owned, capacity entries, the first count in use
    size_t count;
    size_t capacity;
};

// A domain's registrations, as a home and as a runtime domain.
struct _bx_source_registry {
    _bx_source_links runtime_domains;          // the domains whose source paths point at its nodes
    _bx_source_links homes;                    // the homes its source paths point into
};

namespace bx::detail {
// The code that keeps the node list fields (model/node_list.cpp): the only
// code that reaches a field's entries as they stand, holes and all.
struct node_list_fields;
class list_walk;
}  // namespace bx::detail

// The room around a node's parent or child list or a class's instance list,
// so that a hub with many children (a class with many instances) takes each
// new one, and gives each back, at a constant cost: the allocation (block)
// that holds the list, with free entries before the list (discrete nodes go
// to the front) and after its terminator (the others are appended), and its
// capacity in entries, followed by one place per entry. Every entry from
// the terminator to the end of the block is NULL, so that the list's length
// is found by a binary search. Each entry knows its place in the partner's
// list: the entry of a parent list, where the parent lists the child among
// its children, and the reverse (an instance node keeps its place in its
// class's list itself), so that a link is taken out without a search. An
// entry taken out of the middle leaves a hole, which stays until the list
// is next read. A list never starts or ends with a hole, so that it is
// empty exactly when its first entry is NULL. A list whose room has no
// block is a plain list of its length + 1 entries, as the KB reader and
// bx_node_get_parents make it (the KB reader's links get their places all
// at once, before the first edit).
struct _bx_node_list_room {
    _bx_node_structure** block;  // owned, or NULL for a plain list (or none)
    size_t capacity;             // entries of the block
    size_t holes;                // holes in the list
};

// A node's parent or child list, or a class's instance list, as the record
// holds it: the NULL-terminated list, which may have holes, and its room.
// Its entries are private: a reader reaches them only through
// _bx_node_parents, _bx_node_children or _bx_class_instances, which close
// the holes first, so that no reader can see one; the functions of
// model/node_list.cpp alone grow, shorten, reorder and free the lists. A
// zeroed field is a list never made.
class _bx_node_list_field {
public:
    // Whether the list was ever made (it may be empty).
    bool made() const noexcept { return list_ != nullptr; }
    // Whether entries taken out of its middle left holes that a reader
    // would have closed first.
    bool has_holes() const noexcept { return room_.holes != 0; }
    // Whether it lies in a block with room around it (else it is a plain
    // list, as a reader of a whole home makes it).
    bool has_room() const noexcept { return room_.block != nullptr; }

private:
    friend struct bx::detail::node_list_fields;
    friend class bx::detail::list_walk;
    friend _bx_node_structure** _bx_node_parents(_bx_node_structure* node) noexcept;
    friend _bx_node_structure** _bx_node_children(_bx_node_structure* node) noexcept;
    friend _bx_node_structure** _bx_class_instances(_bx_domain_structure* class_) noexcept;
    friend _bx_node_structure* _bx_node_first_parent(const _bx_node_structure* node) noexcept;
    friend _bx_node_structure* _bx_node_first_child(const _bx_node_structure* node) noexcept;

    _bx_node_structure** list_;  // owned (in the room's block, if any) node list, NULL if never made
    _bx_node_list_room room_;    // the allocation that holds it, once it has grown
};

namespace bx::detail {
// A walk over a list as it stands, passing over its holes without closing
// them: for the checks of a home's invariants, which change nothing.
//     for (list_walk walk(node->children); _bx_node_structure* child = walk.next();) ...
class list_walk {
public:
    explicit list_walk(const _bx_node_list_field& field) noexcept : at_(field.list_) {}
    // The next node of the list, NULL at its end.
    _bx_node_structure* next() noexcept
    {
        if (!at_) return nullptr;
        while (*at_ == hole()) ++at_;
        return *at_ ? *at_++ : nullptr;
    }
    // What an entry taken out of the middle of a list leaves until the
    // list's holes are closed; never a node.
    static _bx_node_structure* hole() noexcept
    {
        return reinterpret_cast<_bx_node_structure*>(alignof(std::max_align_t));
    }

private:
    _bx_node_structure* const* at_;
};
}  // namespace bx::detail

// The domain record: the root of a network, also the record of a class.
// Owns every field's array and list except the log file and user data. Its
// fields come in parts, each built, freed and reset by the subsystem named in
// the part's heading; the model frees its own fields and calls the owners'
// functions below for the rest.
struct _bx_domain_structure {
    // -- The network model (model/, tables/): freed by bx_domain_delete.
    size_t table_count;                        // tables linked in the table list
    size_t control_count;                      // controls linked in the control list
    _bx_table_structure* tables;               // linked tables, newest first
    _bx_control_structure* controls;           // newest first
    char print_ring[8][64];                    // texts of _bx_print_size
    unsigned print_ring_index;                 // the buffer written next, 0..7
    int default_node_width;                    // graphics only
    int default_node_height;                   // graphics only
    char* file_name;                           // owned, or NULL
    int file_name_is_kb;                       // file_name came from a KB load or save
    FILE* log_file;                            // not owned (the Java build closes it)
    _bx_node_structure* first_node;            // node list, newest first
    size_t node_count;                         // nodes in the list; the highest serial number once numbered
    _bx_node_structure* lowest_ranked;         // the rank list (links.cpp): every node of the home once,
    _bx_node_structure* highest_ranked;        // link ranks rising along it; NULL when the home is empty
    uint64_t link_rank_step;                   // between the ranks of nodes put at either end of the list
    size_t link_search_work;                   // nodes and links the cycle tests saw since the ranks broke
    size_t link_ranking_due;                   // the search work after which the ranks are given again
    size_t link_holes;                         // lists of the home (its nodes' and its instance list)
                                               // with holes (_bx_home_close_link_holes)
    int link_ranks_broken;                     // some link runs from a rank to a lower or equal one
    int link_places_missing;                   // the lists were read whole; their places are not given yet
    size_t discrete_count;                     // nodes of kind discrete
    size_t continuous_count;                   // nodes of kind continuous
    size_t chance_count;                       // chance nodes
    size_t decision_count;                     // decision nodes
    size_t utility_count;                      // utility nodes (of no kind)
    size_t function_count;                     // function nodes (of no kind)
    size_t instance_count;                     // instance nodes (of no kind)
    _bx_name_entry** name_index;               // hash buckets, NULL until first needed
    size_t name_index_size;                    // number of buckets, 0 without an index
    _bx_chain_block_structure* chain_blocks;   // newest first
    size_t grain_size;                         // minimum work per worker thread
    size_t concurrency_level;                  // maximum number of worker threads
    void* scratch;                             // table-operation scratch buffer; grown, never shrunk
    size_t scratch_size;                       // its capacity in bytes
    bx_number_t* factor_buffers[4];            // factors owed to clique tables (propagation); grown, never shrunk
    size_t factor_buffer_sizes[4];             // their capacities in entries
    _bx_node_structure** walk_stack;           // stack of the iterative graph walks; grown, never shrunk
    size_t walk_stack_capacity;                // its capacity in entries
    _bx_table_block* spare_table_block;        // the last compilation's large block of table data, or NULL
    _bx_random_state random;                   // the domain's random generator
    void* user_data;                           // the client's; never read
    _bx_attribute_structure* attributes;       // newest key first

    // -- Compilation (inference/forest/): freed by _bx_domain_free_forest.
    size_t clique_count;                       // cliques of the junction forest; the head's index
    size_t junction_tree_count;                // junction trees of the forest
    _bx_clique_structure* cliques;             // clique list, head carries the highest index
    _bx_jt_structure* junction_trees;          // newest first; non-empty = triangulated
    int compiled;                              // table data allocated and propagated
    _bx_node_structure** decision_order;       // LIMIDs: cached decision nodes, NULL-terminated; or NULL
    size_t max_separators;                     // total-weight triangulation: 0 for no limit (a setting)
    _bx_node_structure** elimination_order;    // cached, NULL-terminated
    unsigned char* node_flags;                 // one byte per node serial number, 0 between uses (the walk of a
                                               // tree's potentials); owned, grown on demand, or NULL
    size_t node_flags_size;                    // its size in bytes

    // -- Propagation and analysis (inference/): freed by _bx_domain_free_results,
    //    _bx_domain_drop_sample, _bx_domain_free_dseparation_arrays and
    //    _bx_domain_drop_requisite_parents.
    _bx_node_structure** dsep_result;          // d-separation result array; owned, grown on demand
    size_t dsep_capacity;                      // its capacity in entries
    _bx_node_structure** dconnect_scratch;     // d-connection scratch array; owned, grown on demand
    size_t dconnect_capacity;                  // its capacity in entries
    int sensitivity_valid;                     // sensitivity analysis: the records are current
    _bx_sensitivity_record* sensitivity_records;   // sensitivity analysis: owned, one per output; or NULL
    size_t sensitivity_count;                  // sensitivity analysis: number of records
    void* saved_potentials[3];                 // compression: saved clique entries, CG data and statuses
    int compressed;                            // compression: clique tables hold only non-zero entries
    ptrdiff_t requisite_parents_marker;        // requisite parents: -1 while no lists are cached
    int sample_valid;                          // simulation: the sampled configuration is current
    size_t** map_configurations;               // MAP configurations: map_count state arrays, or NULL
    size_t map_count;                          // MAP configurations: number held
    size_t map_node_count;                     // MAP configurations: non-zero while results are held
    double* map_probabilities;                 // MAP configurations: one per configuration

    // -- Learning (learning/): freed by _bx_domain_free_learning and
    //    _bx_free_test_results, reset by _bx_domain_reset_learning.
    size_t case_count;                         // number of cases
    size_t case_capacity;                      // length of every per-node case array
    bx_number_t* case_counts;                  // the count of each case; case_capacity entries, or NULL
    _bx_test_results* test_results;            // independence-test results, or NULL
    size_t test_result_count;                  // number of test results
    int npc;                                   // set while NPC learning tests and builds its graph
    double significance_level;                 // of the independence tests; 0.05
    _bx_pdag_structure* pdag;                  // the NPC graph, or NULL
    bx_progress_handler_t progress_handler;    // EM progress callback, or NULL
    void* progress_data;                       // the callback's client data
    double log_likelihood_tolerance;           // EM's convergence tolerance; 0.0001
    size_t max_em_iterations;                  // EM's iteration limit; 0 for no limit
    double log_likelihood;                     // the last log-likelihood computed
    int log_likelihood_valid;                  // log_likelihood is current

    // -- Models (expressions/): reset by _bx_domain_drop_function_values.
    int function_values_valid[bx_function_value_source_count];  // per source: the function nodes' values are current

    // -- Classes and instances (model/): freed by bx_domain_delete and the
    //    class functions.
    _bx_cc_structure* class_collection;        // NULL for a plain domain
    char* class_name;                          // owned, or NULL
    _bx_node_structure** inputs;               // input nodes, NULL-terminated
    _bx_node_structure** outputs;              // output nodes, NULL-terminated
    size_t input_count;                        // nodes of inputs (before its terminator)
    size_t input_room;                         // entries allocated for inputs; 0 for a list of
                                               // input_count + 1 entries (or none)
    size_t output_count;                       // nodes of outputs (before its terminator)
    size_t output_room;                        // entries allocated for outputs, as input_room
    _bx_node_list_field instances;             // instance nodes, in the order made (_bx_class_instances)
    int class_mark;                            // used by class-hierarchy walks; 0 between them
    size_t class_slot;                         // a class: its slot in the collection's member array
    _bx_domain_structure* next_class_by_name;  // a named class: the next class of its bucket in the
                                               // collection's name index; NULL at the end or without one
    _bx_source_registry* sources;              // owned: its registrations with the runtime domains whose
                                               // source paths point at its nodes and with the homes its
                                               // own paths point into; NULL when it has had none
    _bx_node_structure** deleted_sources;      // nodes deleted from those homes that source paths may still
                                               // name (_bx_domain_forget_deleted_sources); owned, or NULL
    size_t deleted_source_count;               // entries of deleted_sources in use
    size_t deleted_source_capacity;            // entries allocated

    // -- The bindings: released by bx_domain_delete through the bindings' hooks.
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    _bx_java_block java;                       // the Java binding's state of this domain
#endif
};

namespace bx::detail {
// The code that keeps a collection's member array (model/classes.cpp): the
// only code that reaches its slots as they stand, gaps and all.
struct class_members;
}  // namespace bx::detail

// A collection's member array as its record holds it. A deleted class
// leaves a gap (NULL) in it; the slots are private, so that every reader
// goes through _bx_cc_members, which closes the gaps first.
class _bx_cc_member_array {
private:
    friend struct bx::detail::class_members;
    bx_class_t* slots_;                        // owned, or NULL until first needed
};

// A class collection: the classes that may instantiate each other. The
// collection owns its classes. A deleted class leaves a gap (NULL) in the
// member array, which _bx_cc_members closes before anything reads the array,
// so that deleting classes one at a time moves no entries; the name index
// finds a class by its name without a walk over the classes.
struct _bx_cc_structure {
    _bx_cc_member_array members;               // owned: the classes in the order added, and gaps; NULL
                                               // (the end) at member_slots; not made until first needed
    size_t count;                              // number of classes
    size_t member_slots;                       // slots of members in use: the classes and the gaps
    size_t member_capacity;                    // entries of members allocated
    _bx_domain_structure** name_buckets;       // owned: the name index, the named classes chained by
                                               // next_class_by_name, a power of two of buckets; NULL
                                               // without an index (the classes are searched)
    size_t name_bucket_count;                  // buckets of the name index; 0 without one
    size_t default_name_hint;                  // every default name "C1" ... below "C<hint>" is taken
    void* user_data;                           // the client's; never read
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    void* backpointer;                         // global reference to the Java peer (no handle field)
    void* jni_env;                             // JNIEnv* of the native call that may free the collection
#endif
};

// The entry of a node's edge-constraint array; the array ends with an entry
// whose node is NULL.
struct _bx_edge_constraint_entry {
    _bx_node_structure* node;  // the partner
    bx_edge_constraint_t constraint;  // seen from the holder
};

// The part of a discrete (chance or decision) node.
struct _bx_discrete_part {
    size_t number_of_states;                // model: 1 at creation, 2 for subtype boolean
    char** state_labels;                    // model: number_of_states entries (NULL: default); shared by output clones
    _bx_control_structure* evidence_control;    // propagation: clique pair -> evidence table; NULL uncompiled
    _bx_clique_structure* evidence_clique;  // propagation: the clique that takes the findings; NULL uncompiled
    bx_number_t* entered_findings;          // model: number_of_states entries; 1.0 = no finding; NULL until entered
    _bx_table_structure* evidence_table;    // propagation: role evidence, the propagated findings; NULL uncompiled
    ptrdiff_t propagated_state;             // propagation: the state of propagated hard evidence; -1: none
    int16_t* case_states;                   // learning: owned, per case; -1 = missing
    ptrdiff_t sampled_state;                // simulation: the sampled state; -1: none
    bx_node_subtype_t subtype;              // model: label, boolean, number or interval
    double* state_values;                   // model: number_of_states + 1 entries or NULL; shared by output clones
};

// The part of a continuous chance node.
struct _bx_continuous_part {
    int entered;                // model: a value is entered
    int propagated;             // propagation: a value is propagated
    double entered_value;       // model: the entered value, when entered
    double propagated_value;    // propagation: the propagated value, when propagated
    double* case_values;        // learning: owned, per case
    unsigned char* case_set;    // learning: owned, one byte per case, 1 where the case gives a value
    double sampled_value;       // simulation: the sampled value
};

// The part of a utility node.
struct _bx_utility_part {
    bx_number_t expected_utility;   // propagation: the node's expected utility; 0.0 at creation
    double sampled_utility;         // simulation: the utility of the sampled configuration
};

// The part of a function node.
struct _bx_function_part {
    double sampled_value;             // value from the sampled configuration
    double propagated_value;          // value from the propagated beliefs
    unsigned char status[bx_function_value_source_count];  // error code of the last computation per source
};

// A binding as the bound node lists it: the instance and its binding slot
// that hold the node.
struct _bx_binder {
    _bx_node_structure* instance;             // the instance node
    size_t slot;                              // its binding slot (input index) that holds the node
};

// The bindings of a node to inputs of instances' classes, one entry per
// binding (an instance that binds the node to two inputs is listed twice),
// in no particular order: capacity entries (_bx_binder) follow the record
// in its block, the first count in use. Each binding slot keeps the place
// of its entry (its index), so that a binding leaves at a constant cost:
// the last entry takes the place of the one that leaves, and its slot
// learns the new place.
struct _bx_binders {
    size_t count;                             // bindings listed
    size_t capacity;                          // entries allocated after the record
};

// The part of an instance node.
struct _bx_instance_part {
    _bx_domain_structure* class_;             // the class it instantiates
    _bx_node_structure** output_clones;       // owned NULL-terminated list of its output clones, the
                                              // clone of its class's output i at index i
    size_t clone_count;                       // clones of output_clones (before its terminator)
    size_t clone_room;                        // entries allocated for output_clones; 0 for a list of
                                              // clone_count + 1 entries (or none)
    _bx_node_structure** input_bindings;      // owned block: number_of_bindings slots, one per class
                                              // input (NULL = unbound), followed by as many places
                                              // (size_t) of the bound slots' entries in the bound
                                              // nodes' binders; NULL without slots
    size_t number_of_bindings;                // slots of input_bindings
    size_t list_place;                        // its place in its class's instance list (the block's entry)
};

// The node record. Its fields come in parts, each built, freed and reset by
// the subsystem named in the part's heading; the model frees its own fields
// and calls the owners' functions above for the rest.
struct _bx_node_structure {
    // -- The network model (model/): freed by _bx_free_node.
    _bx_domain_structure* home;                // the domain or class that owns it
    bx_node_category_t category;               // chance, decision, utility, function or instance
    bx_node_kind_t kind;                       // discrete, continuous, or none (utility, function, instance)
    size_t serial_number;                      // 1..home's node count, newest highest, once the home is
                                               // numbered (_bx_home_number_nodes); falls along the list
    uint64_t link_rank;                        // lower than every child's while the home's ranks hold
    char* name;                                // owned, NULL until set or asked for
    _bx_node_list_field parents;               // its parents (_bx_node_parents); not made if never a child
    _bx_node_list_field children;              // its children (_bx_node_children); not made if never a parent
    int mark;                                  // graph walks (node_walk.h and others); 0 between walks
    int position_x;                            // graphics only (beside mark, so that no padding comes between)
    _bx_node_structure** scratch;              // owned result array of the ancestor and descendant queries
    size_t scratch_capacity;                   // its capacity in entries
    char* label;                               // owned, or NULL; graphics only
    _bx_table_structure* table;                // node table, made on demand; NULL for instance and function nodes
    _bx_chain_block_structure* chain_block;    // the chain-graph block holding it; NULL outside a block
    void* user_data;                           // the client's (object interface: its wrapper); never read
    _bx_attribute_structure* attributes;       // owned attribute list, newest key first
    _bx_node_structure* next;                  // the next older node of the home
    _bx_node_structure* previous;              // the next newer node of the home; NULL for the first node
    _bx_node_structure* rank_next;             // the next node of the home's rank list (a higher rank);
                                               // NULL for the highest
    _bx_node_structure* rank_previous;         // the one before it (a lower rank); NULL for the lowest
    int position_y;                            // graphics only (last, beside the next part's first int)

    // -- Compilation (inference/forest/): freed by _bx_domain_free_forest.
    int elimination_class;                     // elimination class: nodes of a lower class are eliminated first
    _bx_fill_in_link* fill_ins;                // owned fill-in links of triangulation
    _bx_jt_structure* junction_tree;           // the tree that holds the node
    _bx_control_structure* belief_control;     // clique pair -> belief tables
    _bx_clique_structure* table_clique;        // the clique that receives the node table
    _bx_control_structure* table_control;      // combines the node table into it
    size_t elimination_number;                 // position in the elimination order; 0 when unnumbered
    _bx_node_structure** moral_neighbors;      // owned NULL-terminated list of the moral graph
    _bx_node_structure** decision_descendants; // owned NULL-terminated decisions below a decision node

    // -- Propagation and analysis (inference/): cleared by _bx_domain_free_results.
    _bx_table_structure* belief_table;         // role belief, kind probability; owned by the domain's tables
    _bx_table_structure* expected_utility_table;   // role belief, kind utility; owned by the domain's tables
    _bx_clique_structure* conflict_clique;     // the clique where propagation entered the node's evidence
    bx_number_t* sensitivity_block;            // sensitivity analysis: owned, every saved distribution; or NULL
    bx_number_t** sensitivity_columns;         // sensitivity analysis: owned, outputs + 1 slices of the block
                                               // (NULL: none); or NULL for a node outside every set
    _bx_node_structure** requisite_parents;    // owned cache of a decision node's requisite parents, or NULL
                                               // (_bx_domain_drop_requisite_parents)

    // -- Learning (learning/): freed by _bx_node_free_learning and
    //    _bx_node_free_experience_tables.
    _bx_edge_constraint_entry* edge_constraints;   // owned, ended by a NULL node; mirrored in each partner
    int all_cases_valid;                       // structure learning: every case gives the node a value
    _bx_table_structure* em_tables[2];         // EM learning: count and prior tables; NULL outside learning
    _bx_table_structure* experience_table;     // kind experience, over the discrete parents; or NULL
    _bx_table_structure* fading_table;         // kind fading, over the discrete parents; or NULL

    // -- Models (expressions/): freed by _bx_node_free_model.
    _bx_model_structure* model;                // owned model, or NULL
    ptrdiff_t evaluation_state;                // state that expression evaluation reads for the node
    double evaluation_value;                   // value that expression evaluation reads for the node

    // -- Classes and instances (model/): freed by _bx_free_node.
    _bx_node_structure* master;                // output clone: the class output it copies; else NULL
    _bx_node_structure* instance;              // output clone: its instance node; else NULL
    _bx_node_structure** source_path;          // owned; unfolded nodes: instances then the class node; or NULL
    _bx_binders* binders;                      // owned: the instances binding it to an input; NULL when none
    size_t interface_place;                    // a class input (output): its index in the class's inputs
                                               // (outputs), so in every instance's binding slots (output
                                               // clones); meaningless once it is neither (compare the entry)

    // -- The bindings: released by _bx_free_node through the bindings' hooks.
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
    void* backpointer;                         // global reference to the Java peer, or NULL
#endif

    // -- The part by kind and category; each owner frees its own fields of it.
    _bx_discrete_part discrete;                // chance and decision nodes of kind discrete
    _bx_continuous_part continuous;            // continuous chance nodes
    _bx_utility_part utility;                  // utility nodes
    _bx_function_part function;                // function nodes
    _bx_instance_part instance_part;           // instance nodes
};

// An entry of the name index: one per named node, newest first in a bucket.
struct _bx_name_entry {
    _bx_node_structure* node;                  // the named node
    _bx_name_entry* next;                      // the next entry of the bucket
    uint64_t hash;                             // of the node's name, compared before the names are
};

// An attribute cell; keys are unique within a list.
struct _bx_attribute_structure {
    char* key;                          // owned C identifier
    char* value;                        // owned
    _bx_attribute_structure* next;      // the next older key
};

// A chain-graph block: discrete chance nodes whose joint distribution given
// their parents is the normalized product of the block's potentials.
struct _bx_chain_block_structure {
    _bx_domain_structure* domain;                 // the owning domain
    _bx_node_structure** members;                 // owned node list
    _bx_table_structure** potentials;             // owned NULL-terminated list; tables belong to the domain
    _bx_control_structure* block_control;         // compilation: the block's control; _bx_domain_free_forest
    _bx_control_structure** potential_controls;   // compilation: owned, one per potential; _bx_domain_free_forest
    _bx_table_structure* parent_table;            // compilation: chain-graph parents table; _bx_domain_free_forest
    _bx_chain_block_structure* next;              // newest first
    _bx_chain_block_structure* previous;          // the newer neighbour (NULL at the head); code that
                                                  // relinks the list calls _bx_link_chain_blocks
};

// A fill-in link of triangulation, stored once in each end's list.
struct _bx_fill_in_link {
    _bx_node_structure* node;                  // the other end
    _bx_fill_in_link* next;                    // the next link of this end's list
};

static_assert(std::is_standard_layout_v<_bx_domain_structure>);
static_assert(std::is_standard_layout_v<_bx_node_structure>);
static_assert(std::is_standard_layout_v<_bx_cc_structure>);

// The class record is the domain record with a class collection set.
inline _bx_domain_structure* _bx_class_domain(bx_class_t class_) noexcept
{
    return reinterpret_cast<_bx_domain_structure*>(class_);
}
inline bx_class_t _bx_domain_class(_bx_domain_structure* domain) noexcept
{
    return reinterpret_cast<bx_class_t>(domain);
}

inline bool _bx_is_discrete(const _bx_node_structure* node) noexcept
{
    return node->kind == bx_node_kind_discrete;
}
inline bool _bx_is_continuous(const _bx_node_structure* node) noexcept
{
    return node->kind == bx_node_kind_continuous;
}
// Chance and decision nodes have a kind (discrete or continuous); utility,
// function and instance nodes have none.
inline bool _bx_has_kind(const _bx_node_structure* node) noexcept
{
    return node->kind == bx_node_kind_discrete || node->kind == bx_node_kind_continuous;
}

// ---------------------------------------------------------------------------
// The parts of the domain and node records that other subsystems own
//
// Each part is freed and reset by its owner's functions below, and by no
// other code; the model's lifecycle (uncompilation, node and domain
// deletion, edits that invalidate cached results) calls them here instead of
// touching the fields. None checks its arguments or sets the error code.

// Compilation (inference/forest): frees the cliques with their links, the
// junction trees, the controls and every table whose role is not node table
// (the bindings see cliques, then trees, then tables released), and clears
// the compiled fields of every node and chain block, the compiled flag, the
// decision order and the elimination order.
void _bx_domain_free_forest(_bx_domain_structure* domain) noexcept;
// Compilation: frees the cached elimination order (a domain without nodes
// caches one without a forest).
void _bx_domain_drop_elimination_order(_bx_domain_structure* domain) noexcept;
// Propagation and analysis (inference/analysis): clears the nodes' evidence,
// belief and conflict links into the forest and their propagated states,
// frees the sensitivity data, the saved clique potentials and the MAP
// configurations, and clears the compressed flag. Entered evidence stays.
void _bx_domain_free_results(_bx_domain_structure* domain) noexcept;
// Simulation: the sampled configuration is no longer current.
void _bx_domain_drop_sample(_bx_domain_structure* domain) noexcept;
// d-separation: frees the result and d-connection scratch arrays.
void _bx_domain_free_dseparation_arrays(_bx_domain_structure* domain) noexcept;
// Requisite parents (inference/propagation): frees every node's cached list;
// marker := -1. Nothing to do when the marker is -1 already (then no node
// holds a list). The lists depend on the whole graph: besides adding and
// removing a parent, every edit that changes links without those two calls
// (switching a parent, reversing a link, cloning a node with its links,
// unfolding instances) calls it on the home it changes.
void _bx_domain_drop_requisite_parents(_bx_domain_structure* domain) noexcept;
// Requisite parents: frees one node's cached list.
void _bx_node_free_requisite_parents(_bx_node_structure* node) noexcept;

// Models (expressions): frees the node's model (which clears the field).
void _bx_node_free_model(_bx_node_structure* node) noexcept;
// Function nodes: both function-value flags := 0, so the values are
// computed again when asked for.
void _bx_domain_drop_function_values(_bx_domain_structure* domain) noexcept;

// Learning: frees the case counts, the rows kept by adaptation and the
// independence-test results.
void _bx_domain_free_learning(_bx_domain_structure* domain) noexcept;
// Learning: the cached log-likelihood is no longer current.
void _bx_domain_reset_learning(_bx_domain_structure* domain) noexcept;
// Learning: frees the domain's independence-test results and the NPC graph
// that points into them, and clears both fields (they are indexed by the
// serial numbers that adding and deleting nodes change).
void _bx_free_test_results(_bx_domain_structure* domain) noexcept;
// Learning: drops the node's edge constraints (each partner drops its
// mirror entry) and frees its case arrays.
void _bx_node_free_learning(_bx_node_structure* node) noexcept;
// Learning: frees the node's experience and fading tables.
void _bx_node_free_experience_tables(_bx_node_structure* node) noexcept;

// ---------------------------------------------------------------------------
// Domains

// Frees the junction forest and all compiled state; no checks, no error code.
void _bx_uncompile_domain_safely(_bx_domain_structure* domain) noexcept;

// Uncompiles without the public checks (clears the sample and function-value
// flags, frees the forest when there is one).
void _bx_domain_uncompile(_bx_domain_structure* domain) noexcept;

// ---------------------------------------------------------------------------
// Nodes

// Creates a node of any category; checks only the mixing rule. NULL with
// cg_limids_not_supported or no_memory.
[[nodiscard]] _bx_node_structure* _bx_domain_new_node(_bx_domain_structure* home, int category,
                                                      int kind, int subtype) noexcept;

// Gives a new record of the home the next serial number (one above the
// first node's) and the next link rank, counts it by category and kind and
// puts it at the head of the node list.
void _bx_link_node_into_home(_bx_node_structure* node) noexcept;

// Serial numbers. They fall along the node list, newest (first) highest,
// and are 1 to the node count once the home is numbered. Deleting a node
// unlinks it in constant time and leaves the numbers of the newer nodes as
// they are, so that deleting nodes one at a time costs what the deleted
// nodes do; the gaps stay until this call, which gives the nodes the numbers
// node count .. 1 in one walk when a deletion left gaps (and does nothing
// otherwise). Whatever reads serial numbers as the nodes' places numbers the
// home first: the default names, triangulation and the junction forest, the
// node flags of propagation, the KB writer, the unfolding of classes and the
// independence tests of structure learning.
void _bx_home_number_nodes(_bx_domain_structure* home) noexcept;
namespace bx::detail {
// Test hook: the number of serial numbers lowered by numbering homes, on
// this thread so far.
unsigned long serial_numbers_lowered() noexcept;
// Test hook: the binding slots and runtime nodes that deleting nodes has
// looked at (clearing the bindings to a node, freeing the source paths that
// name deleted nodes), on this thread so far; count_deletion_steps adds to it.
unsigned long deletion_steps() noexcept;
void count_deletion_steps(size_t steps) noexcept;
}  // namespace bx::detail
// Reverses the node list, numbering the nodes 1, 2, ... in the order met, so
// that the first node of the reversed list has the highest number (the
// readers that build the list oldest first end with it).
void _bx_home_reverse_nodes(_bx_domain_structure* home) noexcept;

// Field copies of node cloning, shared with the unfolding and copying of
// domains: the label, a copy of the attribute list and the position; a
// discrete node's state labels (on a clone with the source's state count),
// subtype and state values, which become the clone's own even when the
// source is an output clone; and entered findings or an entered value. 0 or
// the code.
[[nodiscard]] bx_error_t _bx_clone_common_fields(const _bx_node_structure* source,
                                                 _bx_node_structure* clone) noexcept;
[[nodiscard]] bx_error_t _bx_clone_state_descriptions(const _bx_node_structure* source,
                                                      _bx_node_structure* clone) noexcept;
[[nodiscard]] bx_error_t _bx_clone_entered_evidence(const _bx_node_structure* source,
                                                    _bx_node_structure* clone) noexcept;
// The case arrays of a discrete or continuous node, with the source home's
// case capacity as the length. 0 or no_memory.
[[nodiscard]] bx_error_t _bx_clone_case_data(const _bx_node_structure* source,
                                             _bx_node_structure* clone) noexcept;

// Deletes a node without the public checks (output clones included).
bx_error_t _bx_node_delete(_bx_node_structure* node) noexcept;

// Unlinks and frees a node's record and what it owns; tables, other nodes'
// links and the name index are not touched. The newer nodes keep their
// numbers (_bx_home_number_nodes).
void _bx_free_node(_bx_node_structure* node) noexcept;
// Frees every node of a home that goes as a whole, as _bx_free_node would
// one by one, without keeping the home's rank list, which goes with them.
void _bx_free_home_nodes(_bx_domain_structure* home) noexcept;

// Removes the link parent -> child; the child's tables keep the given state of
// a discrete parent. No checks. Without uncompile, a compiled home stays
// compiled: for a caller taking back links it added the same way.
bx_error_t _bx_node_remove_parent(_bx_node_structure* child, _bx_node_structure* parent,
                                  size_t state, bool uncompile = true) noexcept;

// Add the link parent -> child, respectively put new_parent in old_parent's
// place, as bx_node_add_parent and bx_node_switch_parent do, but without
// their argument checks and without the cycle test: for callers that know
// the graph stays acyclic or test it afterwards. 0 or no_memory, nothing
// changed on failure. Without uncompile, a compiled home stays compiled: for
// a caller that adds several links and uncompiles once all are in, or takes
// them back, so that a failure leaves the home as it was.
[[nodiscard]] bx_error_t _bx_node_add_parent(_bx_node_structure* child, _bx_node_structure* parent,
                                             bool uncompile = true) noexcept;
[[nodiscard]] bx_error_t _bx_node_switch_parent(_bx_node_structure* child, _bx_node_structure* old_parent,
                                                _bx_node_structure* new_parent) noexcept;
// The rules of a link parent -> child, but the cycle test and the rule of
// one link per pair: both nodes given and of one home, the child neither an
// output clone nor an input of its class, and the category and kind rules
// (a function child takes function, chance, decision and utility parents;
// an instance child none; any other child a discrete or continuous parent,
// not a continuous one when the child is discrete; _bx_link_kinds_allowed
// alone).
inline bool _bx_link_kinds_allowed(const _bx_node_structure* child, const _bx_node_structure* parent) noexcept
{
    switch (static_cast<bx_node_category_t>(child->category)) {
    case bx_node_category_function:
        return parent->category == bx_node_category_function || parent->category == bx_node_category_chance ||
               parent->category == bx_node_category_decision || parent->category == bx_node_category_utility;
    case bx_node_category_instance:
        return false;
    case bx_node_category_chance:
    case bx_node_category_decision:
    case bx_node_category_utility:
        // Only chance and decision nodes have a kind; a discrete child has
        // no continuous parents.
        return _bx_has_kind(parent) && !(_bx_is_discrete(child) && _bx_is_continuous(parent));
    case bx_node_category_error:
        return false;
    }
    return false;
}
// The index of the node in an input or output list of count nodes (count
// > 0), read from its place: -1 when the list does not hold it there.
ptrdiff_t _bx_interface_index(const _bx_node_structure* node, _bx_node_structure* const* list,
                              size_t count) noexcept;
inline bool _bx_link_is_allowed(const _bx_node_structure* child, const _bx_node_structure* parent) noexcept
{
    if (!child || !parent || child->home != parent->home) return false;  // links stay in one home
    const _bx_domain_structure* home = child->home;
    // Output clones copy their master's parents, and inputs take theirs from
    // the binding (an input is found by its place, not by a search).
    return !child->master
           && !(home->input_count && _bx_interface_index(child, home->inputs, home->input_count) >= 0)
           && _bx_link_kinds_allowed(child, parent);
}
// _bx_link_is_allowed, and the nodes not linked yet: the rules of a new
// link but the cycle test. Each adder of links checks its links against
// them here or by a part of them, and refuses what they refuse:
// bx_node_add_parent, the NET reader and structure learning call this one
// (with usage); edge reversal, whose new links are not in the lists yet by
// construction, calls _bx_link_is_allowed (usage); the KB reader, whose
// links come in whole lists of one home without classes (so no output
// clone, no input, and the list reader refuses a node listed twice), calls
// _bx_link_kinds_allowed (bad_kb_format). The adders that copy links which
// met the rules test nothing again: a cloned node takes its source's
// parents, a runtime domain its classes' links, and a switched parent is of
// the category and kind of the one it replaces.
bool _bx_link_may_be_added(const _bx_node_structure* child, const _bx_node_structure* parent) noexcept;
// Adds a link that _bx_link_may_be_added accepts unless it closes a
// directed cycle (a link from a node to itself too): cyclic_network, and
// otherwise as _bx_node_add_parent.
[[nodiscard]] bx_error_t _bx_node_add_acyclic_parent(_bx_node_structure* child, _bx_node_structure* parent,
                                                     bool uncompile) noexcept;


// Grows a {array, capacity} pair of node pointers to at least n entries.
[[nodiscard]] bx_error_t _bx_allocate_node_array(_bx_node_structure*** array, size_t* capacity,
                                                 size_t n) noexcept;

// ---------------------------------------------------------------------------
// Node lists: NULL-terminated arrays of node pointers.

using _bx_node_list = _bx_node_structure**;

size_t _bx_node_list_length(_bx_node_structure* const* list) noexcept;
[[nodiscard]] _bx_node_list _bx_new_empty_node_list() noexcept;
[[nodiscard]] _bx_node_list _bx_copy_nodes(_bx_node_structure* const* list) noexcept;
ptrdiff_t _bx_node_index(const _bx_node_structure* node, _bx_node_structure* const* list) noexcept;
int _bx_node_in_list(const _bx_node_structure* node, _bx_node_structure* const* list) noexcept;
int _bx_subset_of_node_list(_bx_node_structure* const* a, _bx_node_structure* const* b) noexcept;
int _bx_node_lists_are_equal(_bx_node_structure* const* a, _bx_node_structure* const* b) noexcept;
size_t _bx_count_cg_nodes(_bx_node_structure* const* list) noexcept;
void _bx_remove_from_list(_bx_node_list list, size_t position) noexcept;
void _bx_node_list_remove(_bx_node_list list, const _bx_node_structure* node) noexcept;
[[nodiscard]] bx_error_t _bx_node_list_extend(_bx_node_list* list) noexcept;
size_t _bx_node_list_append(_bx_node_list list, _bx_node_structure* node) noexcept;
void _bx_node_list_insert(_bx_node_list list, _bx_node_structure* node) noexcept;

// A node's parent and child lists and a class's instance list, with their
// rooms (_bx_node_list_field). Only these functions grow them, take entries
// out of them, reorder them or free them; every other function reads them
// through the three readers below, and may remove entries with
// _bx_node_list_remove only to put them back as they were.
//
// The readers: the node's parents, its children, the class's instances,
// NULL-terminated and without holes, or NULL when the list was never made.
// The holes that removals from its middle left are closed first, in one
// walk (a test when there are none). The array stays the record's, valid
// until the next edit of that list: an edit may leave holes in it, which
// only the next call of its reader closes.
void _bx_close_parent_holes(_bx_node_structure* node) noexcept;
void _bx_close_child_holes(_bx_node_structure* node) noexcept;
void _bx_close_instance_holes(_bx_domain_structure* class_) noexcept;
inline _bx_node_structure** _bx_node_parents(_bx_node_structure* node) noexcept
{
    if (node->parents.has_holes()) _bx_close_parent_holes(node);
    return node->parents.list_;
}
inline _bx_node_structure** _bx_node_children(_bx_node_structure* node) noexcept
{
    if (node->children.has_holes()) _bx_close_child_holes(node);
    return node->children.list_;
}
inline _bx_node_structure** _bx_class_instances(_bx_domain_structure* class_) noexcept
{
    if (class_->instances.has_holes()) _bx_close_instance_holes(class_);
    return class_->instances.list_;
}
// The node's first parent, respectively child, NULL if it has none: read
// at the front of the list, which is never a hole, so without closing any.
inline _bx_node_structure* _bx_node_first_parent(const _bx_node_structure* node) noexcept
{
    return node->parents.list_ ? node->parents.list_[0] : nullptr;
}
inline _bx_node_structure* _bx_node_first_child(const _bx_node_structure* node) noexcept
{
    return node->children.list_ ? node->children.list_[0] : nullptr;
}
inline bool _bx_node_has_parents(const _bx_node_structure* node) noexcept
{
    return _bx_node_first_parent(node) != nullptr;
}
inline bool _bx_node_has_children(const _bx_node_structure* node) noexcept
{
    return _bx_node_first_child(node) != nullptr;
}
// The same for a record read through a const pointer (the list, as the
// record's field, is not const): closing the holes keeps the entries and
// their order, so the reader changes nothing that it shows.
inline _bx_node_structure** _bx_node_parents(const _bx_node_structure* node) noexcept
{
    return _bx_node_parents(const_cast<_bx_node_structure*>(node));
}
inline _bx_node_structure** _bx_node_children(const _bx_node_structure* node) noexcept
{
    return _bx_node_children(const_cast<_bx_node_structure*>(node));
}
inline _bx_node_structure** _bx_class_instances(const _bx_domain_structure* class_) noexcept
{
    return _bx_class_instances(const_cast<_bx_domain_structure*>(class_));
}
// The node's parents (children, the class's instances) as the reader gives
// them, made as an empty list when there never was one (the array that
// bx_node_get_parents hands out); NULL with no_memory.
[[nodiscard]] _bx_node_list _bx_node_parents_made(_bx_node_structure* node) noexcept;
[[nodiscard]] _bx_node_list _bx_node_children_made(_bx_node_structure* node) noexcept;
[[nodiscard]] _bx_node_list _bx_class_instances_made(_bx_domain_structure* class_) noexcept;
// The instance's position in its class's instance list (as the reader gives
// it), read from its place, or searched for in a list without places; -1
// when the list does not hold it. *steps: the entries it read a place from
// or searched.
ptrdiff_t _bx_class_instance_position(_bx_domain_structure* class_, const _bx_node_structure* instance,
                                      size_t* steps) noexcept;
// Closes the holes of every list of the home (its nodes' and its instance
// list) at once, for code that edits the lists in place with
// _bx_node_list_remove and puts them back; nothing to do when there are
// none.
void _bx_close_home_holes(_bx_domain_structure* home) noexcept;
inline void _bx_home_close_link_holes(_bx_domain_structure* home) noexcept
{
    if (home->link_holes) _bx_close_home_holes(home);
}

// Make room for one more parent, child or instance of either kind: 0, or
// no_memory with the list holding the same nodes.
[[nodiscard]] bx_error_t _bx_reserve_parent(_bx_node_structure* node) noexcept;
[[nodiscard]] bx_error_t _bx_reserve_child(_bx_node_structure* node) noexcept;
[[nodiscard]] bx_error_t _bx_reserve_instance(_bx_domain_structure* class_) noexcept;
// Puts the link parent -> child into the child's parents and the parent's
// children (a discrete node at the front, any other at the end), with room
// made for it in both.
void _bx_link_insert(_bx_node_structure* parent, _bx_node_structure* child) noexcept;
// Takes the link parent -> child, which exists, out of both lists: found
// after as many steps as it stands from the front of the shorter list, it
// leaves a hole in the middle of a list.
void _bx_link_remove(_bx_node_structure* parent, _bx_node_structure* child) noexcept;
// Puts new_parent in old_parent's place among the child's parents and the
// child among new_parent's children (room made for it there).
void _bx_link_switch(_bx_node_structure* child, _bx_node_structure* old_parent,
                     _bx_node_structure* new_parent) noexcept;
// Puts the child's parents in the given order, which holds the same nodes.
void _bx_link_reorder_parents(_bx_node_structure* child, _bx_node_structure* const* order) noexcept;
// Appends an instance node to its class's list (room made for it), and
// takes it out of it.
void _bx_instance_list_insert(_bx_domain_structure* class_, _bx_node_structure* instance) noexcept;
void _bx_instance_list_remove(_bx_domain_structure* class_, _bx_node_structure* instance) noexcept;
// Makes a plain list (owned; NULL for none) the field's list, in place of
// a list never made: the lists that the KB reader reads whole, whose
// places are given all at once before the home's first edit
// (link_places_missing).
void _bx_node_list_adopt(_bx_node_list_field* field, _bx_node_list list) noexcept;
// Free the node's two lists, respectively the class's instance list, with
// their rooms; the lists become unmade.
void _bx_link_lists_free(_bx_node_structure* node) noexcept;
void _bx_instance_list_free(_bx_domain_structure* class_) noexcept;
// Frees a list that an edit made and gives up (it holds no node), with its
// room; the list becomes unmade.
void _bx_link_list_give_up(_bx_node_list_field* list) noexcept;
namespace bx::detail {
// Test hook: the number of list entries that the functions above and
// _bx_node_list_extend moved, searched or counted, on this thread so far.
unsigned long link_list_entries_touched() noexcept;
}  // namespace bx::detail

// ---------------------------------------------------------------------------
// Names

[[nodiscard]] bx_error_t _bx_node_set_name(_bx_node_structure* node, const char* name) noexcept;
[[nodiscard]] bx_error_t _bx_node_insert_into_hash_table(_bx_node_structure* node) noexcept;
_bx_name_entry* _bx_node_remove_from_hash_table(_bx_node_structure* node) noexcept;
void _bx_domain_free_hash_table(_bx_domain_structure* domain) noexcept;
[[nodiscard]] bx_error_t _bx_convert_node_names(_bx_domain_structure* domain) noexcept;

// 1 when the name is an identifier (or, with dots allowed, identifiers joined
// by single dots), with ASCII letters and digits; the caller has switched to
// the C locale.
int _bx_name_is_valid(const char* name, int allow_dots) noexcept;

// The node of that name in the home, or NULL; builds or grows the name index
// as lookups do. Sets no error code.
_bx_node_structure* _bx_home_get_node_by_name(_bx_domain_structure* home, const char* name) noexcept;

// ---------------------------------------------------------------------------
// States

// The label of a state, with the defaults ("false"/"true" for Boolean nodes,
// "" otherwise) for a state without one. No checks.
const char* _bx_node_get_state_label(const _bx_node_structure* node, size_t state) noexcept;
// A state value, with the defaults of a node without values. No checks.
double _bx_node_get_state_value(const _bx_node_structure* node, size_t index) noexcept;
// The only state whose label (defaults included) is the text, or -1 when no
// state or more than one has it. No checks.
ptrdiff_t _bx_node_get_state_index(const _bx_node_structure* node, const char* label) noexcept;
// 1 when the node has state values that strictly increase (the n values of a
// numbered node, the n + 1 bounds of an interval node; a comparison with NaN
// is no violation); 0 otherwise, and without values.
int _bx_node_state_values_are_increasing(const _bx_node_structure* node) noexcept;


// ---------------------------------------------------------------------------
// Classes, instances and output clones

// A node follows a class output when it is an output clone of it, or a
// clone of such a clone (a clone can itself be an output of the enclosing
// class), and so on up the instance hierarchy.

// Output clones share their master's subtype, label array and value array.
// Makes a clone of a discrete master show the master's current ones.
void _bx_update_output_clone(_bx_node_structure* clone) noexcept;
// Updates every output clone that follows the node.
void _bx_update_all_clones(_bx_node_structure* node) noexcept;
// The walk over a node and every output clone that follows it, each clone
// after its master: the node after `node` (start with root), NULL at the
// end. Needs no memory and no call stack, however deep the hierarchy, and
// reads an instance's position in its class's instance list from its place
// there: a step passes the instances (and holes) between two clones.
//     for (n = root; n; n = _bx_next_in_clone_walk(root, n)) ...
_bx_node_structure* _bx_next_in_clone_walk(const _bx_node_structure* root,
                                           const _bx_node_structure* node) noexcept;
namespace bx::detail {
// Test hook: the entries of instance lists that the walk over output
// clones searched, or read a place from, for the position of an instance,
// on this thread so far.
unsigned long clone_walk_steps() noexcept;
}  // namespace bx::detail
// Deletes an output clone with the clones that follow it. One that is an
// output of its own class leaves those outputs first (as
// _bx_class_remove_output), so no instance's clone list ever falls out of
// step with its class's outputs; no recursion reaches down the hierarchy.
void _bx_delete_output_clone(_bx_node_structure* clone) noexcept;

// Bindings. Every binding of an instance's input to a node is kept on both
// sides, in the instance's binding slots and in the node's binders, each
// slot knowing the place of its entry and each entry its slot, so that
// deleting either side clears the other's in proportion to its own
// bindings, and one binding leaves at a constant cost. These functions
// alone change a binding slot (class substitution moves the slots to the
// new class's inputs as well).
// Gives the instance at least slot_count binding slots, the new ones
// unbound; no_memory with nothing changed.
[[nodiscard]] bx_error_t _bx_instance_grow_bindings(_bx_node_structure* instance, size_t slot_count) noexcept;
// Binds the node (NULL: nothing) to the instance's input slot, which
// exists; no_memory with nothing changed.
[[nodiscard]] bx_error_t _bx_instance_bind(_bx_node_structure* instance, size_t slot,
                                           _bx_node_structure* node) noexcept;
// Removes the slot from the instance's bindings: the later ones move down
// one place, and the last slot is emptied.
void _bx_instance_remove_binding_slot(_bx_node_structure* instance, size_t slot) noexcept;
// Empties every binding slot of the instance.
void _bx_instance_unbind_all(_bx_node_structure* instance) noexcept;
// Empties every binding slot that holds the node, and frees its binders.
void _bx_node_unbind_from_instances(_bx_node_structure* node) noexcept;
namespace bx::detail {
// Test hook: the entries of nodes' binders that taking bindings out of them
// looked at or moved, on this thread so far.
unsigned long binder_entries_touched() noexcept;
}  // namespace bx::detail

// The index of the node among its home's inputs, respectively outputs: -1
// when it is none of them (a NULL node included). A home without inputs
// (outputs), as most are, answers without a call.
inline ptrdiff_t _bx_input_index(const _bx_node_structure* node) noexcept
{
    return node && node->home->input_count ? _bx_interface_index(node, node->home->inputs, node->home->input_count)
                                           : -1;
}
inline ptrdiff_t _bx_output_index(const _bx_node_structure* node) noexcept
{
    return node && node->home->output_count
               ? _bx_interface_index(node, node->home->outputs, node->home->output_count)
               : -1;
}
// Takes the clone, which is being deleted, out of its instance's clone
// list (the later clones move down one place); nothing when the list does
// not hold it.
void _bx_instance_remove_clone(_bx_node_structure* clone) noexcept;
namespace bx::detail {
// Test hook: the entries of classes' input and output lists and of
// instances' clone lists that finding a node's index in them, growing them
// and taking entries out of them looked at or moved, on this thread so far.
unsigned long interface_entries_touched() noexcept;
}  // namespace bx::detail

// Removes a node from its class's inputs (the instances' bindings after it
// move down) or outputs (each instance's clone of it is deleted, position
// by position, a clone that is itself an output of its class leaving those
// outputs the same way before it goes). Usage when the node is not an
// input, respectively an output.
bx_error_t _bx_class_remove_input(_bx_node_structure* node) noexcept;
bx_error_t _bx_class_remove_output(_bx_node_structure* node) noexcept;

// A clone of the output in the instance's home for the instance (master,
// instance and state count set, the master's labels shown); NULL with the
// code of node creation.
[[nodiscard]] _bx_node_structure* _bx_node_clone_output(_bx_node_structure* instance,
                                                        _bx_node_structure* output) noexcept;
// The same, appended to the instance's output-clone list; NULL on failure.
[[nodiscard]] _bx_node_structure* _bx_add_output_clone(_bx_node_structure* instance,
                                                       _bx_node_structure* output) noexcept;
// 1 when `other` is the class or contains an instance of it, directly or
// through nested instances, else 0; -1 with no_memory. Both belong to one
// collection. Uses and clears the marks of the classes it reaches, and no
// others: it costs what the classes that contain the class hold.
int _bx_class_is_part_of(_bx_domain_structure* class_, _bx_domain_structure* other) noexcept;

// The collection's member array with its gaps closed, so that each class's
// slot is its position: NULL-terminated, the classes in the order added;
// NULL while no class was ever added. Whatever reads the member array
// calls it first.
bx_class_t* _bx_cc_members(_bx_cc_structure* collection) noexcept;
// Whether the slot of the member array, as it stands (the gaps not closed),
// holds the class: compared, never read, so that a class that may be gone
// can be looked for.
bool _bx_cc_slot_holds(_bx_cc_structure* collection, size_t slot, bx_class_t class_) noexcept;
// Deletes the classes of the collection from position `first` on (of the
// array _bx_cc_members gives), each time the first of them in collection
// order that has no instance node: deleting a class deletes its own
// instance nodes, which may free others. 0, or error (with nothing more
// deleted) when the classes left all have instance nodes.
[[nodiscard]] bx_error_t _bx_cc_delete_classes_from(_bx_cc_structure* collection, size_t first) noexcept;

namespace bx::detail {
// Classes of one collection, its gaps closed, waiting for their turn in
// collection order: the class in the lowest slot comes out first. Each
// costs a logarithm of the waiting classes, however they join.
class class_queue {
public:
    class_queue() noexcept = default;
    class_queue(const class_queue&) = delete;
    class_queue& operator=(const class_queue&) = delete;
    ~class_queue();
    // Room for `capacity` classes at once: false (no_memory) when it cannot
    // be made.
    [[nodiscard]] bool reserve(size_t capacity) noexcept;
    // Within the room reserved.
    void push(_bx_domain_structure* class_) noexcept;
    // The waiting class in the lowest slot, taken out; NULL when none waits.
    _bx_domain_structure* pop() noexcept;

private:
    _bx_domain_structure** heap_ = nullptr;
    size_t count_ = 0;
    size_t capacity_ = 0;
};
// An array that starts in storage of its own, and moves to the heap once it
// outgrows it: the walks over a few classes or path entries allocate
// nothing.
template <class Entry, size_t inline_count>
class small_array {
public:
    small_array() noexcept = default;
    small_array(const small_array&) = delete;
    small_array& operator=(const small_array&) = delete;
    ~small_array()
    {
        if (data_ != inline_) _bx_free(data_);
    }
    Entry* data() noexcept { return data_; }
    Entry& operator[](size_t i) noexcept { return data_[i]; }
    // Room for `wanted` entries, the entries kept (growing by doubling):
    // false (no_memory) when it cannot be made.
    [[nodiscard]] bool reserve(size_t wanted) noexcept
    {
        if (wanted <= capacity_) return true;
        const size_t doubled = _bx_size_multiply(2, capacity_), grown = wanted > doubled ? wanted : doubled;
        Entry* larger = data_ == inline_ ? _bx_allocate_array<Entry>(grown) : _bx_reallocate_array(data_, grown);
        if (!larger) return false;
        if (data_ == inline_)
            for (size_t i = 0; i < inline_count; ++i) larger[i] = inline_[i];
        data_ = larger;
        capacity_ = grown;
        return true;
    }

private:
    Entry inline_[inline_count];
    Entry* data_ = inline_;
    size_t capacity_ = inline_count;
};
// Test hook: the classes that choosing the next class in collection order
// looked at, and the class records (marks, slots, names) that the walks
// over a collection's classes touched, on this thread so far.
unsigned long class_steps() noexcept;
void count_class_steps(size_t steps) noexcept;
}  // namespace bx::detail

// Unfolds a class into a new plain domain (a plain domain is copied node
// for node), each node named by its source path; the source paths are kept,
// and registered with the homes they point into when `registered` is set
// (as bx_class_create_domain has them). NULL with the code of the failed
// step and nothing left behind.
[[nodiscard]] _bx_domain_structure* _bx_unfold_class(_bx_domain_structure* class_, int registered) noexcept;
namespace bx::detail {
// Test hook: the nodes and tables that unfolding numbered (or, level by
// level, moved), and the entries of source paths whose names it looked up
// or whose homes it registered, on this thread so far. The source paths and
// the names themselves, which the runtime domain holds, are not counted.
unsigned long unfolding_steps() noexcept;
}  // namespace bx::detail

// Source paths. A runtime domain made by bx_class_create_domain is
// registered with every home its source paths point into, so that no path
// is read after a node it names is gone: deleting such a node, or its home,
// frees the source paths that name it. Deleting nodes one at a time would
// walk the runtime domains once per node, so a deleted node is noted in
// each runtime domain instead, and the paths that name noted nodes are
// freed in one walk before the paths are next read (or once the notes
// outnumber the nodes): the paths naming deleted nodes are compared, never
// followed.

// Notes in every runtime domain whose paths point into the node's home that
// the node is about to go (a node that cannot be noted has the paths that
// name it freed at once).
void _bx_node_detach_source_paths(const _bx_node_structure* node) noexcept;
// Frees the source path of every node of the domain whose path names a
// noted node, and forgets the notes. What reads source paths calls it first:
// bx_node_get_source, class-table learning and the deletion of a home.
void _bx_domain_forget_deleted_sources(_bx_domain_structure* domain) noexcept;
// Before a domain is freed: leaves the registries of the homes its source
// paths point into, and notes its nodes in the domains whose source paths
// point into it, whose paths that enter it are freed before they are next
// read (as a deleted node's are). Each registration goes on both sides
// without a search.
void _bx_domain_release_sources(_bx_domain_structure* domain) noexcept;

// ---------------------------------------------------------------------------
// Links

// Marks are 0 between walks; a walk that sets marks clears them before it
// returns.

// Set every listed node's mark to 1, respectively 0 (the list is not NULL).
void _bx_mark_nodes(_bx_node_structure* const* list) noexcept;
void _bx_unmark_nodes(_bx_node_structure* const* list) noexcept;
// 1 if every listed node is marked, respectively none is; 1 for a NULL list.
int _bx_nodes_are_marked(_bx_node_structure* const* list) noexcept;
int _bx_nodes_are_unmarked(_bx_node_structure* const* list) noexcept;
// Clears the mark of every node of the domain.
void _bx_domain_unmark_nodes(_bx_domain_structure* domain) noexcept;
// 1 if the listed nodes all belong to home and none occurs twice (1 for a
// NULL list), else 0. Uses the marks and clears those of the listed nodes.
int _bx_nodes_are_distinct(_bx_domain_structure* home, _bx_node_structure* const* list) noexcept;

// 1 if b can be reached from a along child links (a itself counts as
// reached), a chain block counting as one unit: reaching a member reaches
// all. Else 0. Leaves no marks. Searches forward from a and backward from
// b in turn, so it costs about as much as the smaller of a's descendants
// and b's ancestors; its lists live on the heap, so a long chain cannot
// overflow the machine stack; bx_mark_flag (-1) with no_memory (marks
// cleared) when they cannot grow.
// While the home's link ranks hold (every link runs from a lower rank to a
// higher one), ranks rise along every path, so a b of lower rank than a is
// not reached, which it answers at once, and the search enters only the
// nodes ranked from a to b. The ranks are kept holding as links come, in
// any order (_bx_note_link); once they broke (links read from a file, or
// added by a caller that tests for cycles later), they are given again, in
// an order of the links, when the searches since have seen as many nodes
// and links as that takes, and twice as many as before each time.
int _bx_path_exists(_bx_node_structure* a, _bx_node_structure* b) noexcept;
// Every new link goes through here. A link from a rank to a lower or equal
// one has the ranks reordered so that they hold with it, at the cost of
// the region between its ends that it affects: the child's descendants
// ranked up to the parent, or the parent's ancestors ranked from the child,
// whichever a search from both ends completes first, move in their order
// up the home's rank list to just before the nearest node that their links
// lead to, respectively down to just after the nearest node whose links lead
// into them (a child without children, or a parent without parents, moves
// alone without a search: just past the parent, respectively before the
// child, while the ranks there have room, else to the end, respectively
// the front). A link that closes a cycle, or a home with
// chain-graph blocks, breaks the ranks instead.
void _bx_note_link(_bx_node_structure* parent, _bx_node_structure* child) noexcept;
// The rank list holds a home's nodes in the order of their link ranks.
// Where nodes go between two others, they take ranks in the gap between
// theirs; a gap too narrow has the smallest aligned range of ranks around
// it whose nodes are few enough for its size (the allowed share halving
// with every fourfold size) given ranks evenly spread over it, so that a
// node placed costs a logarithmic number of new ranks at most, amortized,
// however the places follow each other. Nodes put at either end of the
// list take ranks a fixed step apart; once an end runs out, the list is
// laid out anew over the middle half of the ranks, with a step that lets
// more nodes go to each end than it holds: a constant per node. New nodes
// go to the end (highest), as the node list gets them
// (_bx_link_node_into_home); a deleted node leaves it (_bx_free_node).
// Puts the node at the end of the list and lays the list out anew: where
// _bx_rank_new_node finds the list empty or the ranks at its end used up.
void _bx_rank_new_node_anew(_bx_node_structure* node) noexcept;
inline void _bx_rank_new_node(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* home = node->home;
    _bx_node_structure* highest = home->highest_ranked;
    const uint64_t step = home->link_rank_step;
    if (!highest || step == 0 || UINT64_MAX - highest->link_rank < step) {
        _bx_rank_new_node_anew(node);
        return;
    }
    node->rank_previous = highest;
    node->rank_next = nullptr;
    highest->rank_next = node;
    home->highest_ranked = node;
    node->link_rank = highest->link_rank + step;
}
inline void _bx_unrank_node(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* home = node->home;
    _bx_node_structure *lower = node->rank_previous, *higher = node->rank_next;
    (lower ? lower->rank_next : home->lowest_ranked) = higher;
    (higher ? higher->rank_previous : home->highest_ranked) = lower;
}
// The most that the step between the ranks of nodes put at the ends of a
// home's rank list (_bx_domain_structure::link_rank_step) may be, so that
// a region can move between two such ranks.
inline constexpr uint64_t bx_link_rank_spacing = uint64_t{1} << 40;
// The check of the home's rank list and ranks is _bx_link_ranks_check
// (with the other checks of a home's invariants, below).
namespace bx::detail {
// Test hooks: the nodes and links that path searches saw, and the link
// ranks given in spreading crowded ranges of ranks and in laying out whole
// rank lists (beyond the one rank of each node that moves), on this thread
// so far.
unsigned long path_search_work() noexcept;
unsigned long link_ranks_given() noexcept;
}  // namespace bx::detail
// _bx_path_exists that gives up once it has seen budget nodes and links
// without an answer: 1, 0, bx_path_undecided, or bx_mark_flag with
// no_memory.
inline constexpr int bx_path_undecided = 2;
int _bx_path_search(_bx_node_structure* a, _bx_node_structure* b, size_t budget) noexcept;
// A link parent -> child of a link set (the NET reader keeps those it added).
struct _bx_link {
    _bx_node_structure* parent;
    _bx_node_structure* child;
};
// Adds the link with every check of bx_node_add_parent but the cycle test
// (usage when _bx_link_may_be_added refuses it), for a caller that tests
// the links it adds with _bx_path_search where that is cheap and tests the
// rest at once with _bx_links_form_cycle. 0, usage or no_memory.
[[nodiscard]] bx_error_t _bx_node_add_parent_unordered(_bx_node_structure* child,
                                                       _bx_node_structure* parent) noexcept;
// Whether the links, between nodes of the home, form a directed cycle, a
// chain-graph block taken as one node (as _bx_path_exists takes it): 1 or
// 0, bx_mark_flag with no_memory. Linear in the nodes and links; uses the
// marks, which are 0 again after.
int _bx_links_form_cycle(_bx_domain_structure* home, const _bx_link* links, size_t count) noexcept;
// 1 if b can be reached from a other than by the direct link a -> b, else 0;
// bx_mark_flag with no_memory as above.
int _bx_indirect_path_exists(_bx_node_structure* a, _bx_node_structure* b) noexcept;

// 1 when b can stand in for a as a parent: the same category and kind and,
// for discrete nodes, the same number of states, the same subtype and equal
// state labels (label), state values (number) or boundaries (interval).
int _bx_nodes_are_compatible(const _bx_node_structure* a, const _bx_node_structure* b) noexcept;

// ---------------------------------------------------------------------------
// Chain-graph blocks

// A new empty block at the head of the domain's list; NULL with no_memory.
[[nodiscard]] _bx_chain_block_structure* _bx_new_chain_block(_bx_domain_structure* domain) noexcept;
// Unlinks and frees a block with its member and potential arrays (not the
// tables, not the members' block fields). NULL is ignored.
void _bx_free_chain_block(_bx_chain_block_structure* block) noexcept;
// Sets every block's newer neighbour from the list's next links, after code
// that relinks the list itself.
void _bx_link_chain_blocks(_bx_domain_structure* domain) noexcept;
// The domain's blocks oldest first (the reverse of its list) in a new
// NULL-terminated array, to free with _bx_free; NULL with no_memory.
[[nodiscard]] _bx_chain_block_structure** _bx_chain_blocks_oldest_first(const _bx_domain_structure* domain) noexcept;
// Makes the last n discrete nodes of a probability table without continuous
// nodes the heads of a chain-graph potential: the nodes before them must be
// parents of every head, the heads chance nodes that do not reach each other
// along links. The heads' blocks merge into one new block holding the table,
// whose role becomes node table; the domain is uncompiled. 0, or usage,
// cyclic_network or no_memory with nothing changed.
[[nodiscard]] bx_error_t _bx_domain_add_chain_potential(_bx_domain_structure* domain,
                                                        _bx_table_structure* table, size_t n) noexcept;

// ---------------------------------------------------------------------------
// The invariants of a home, checked
//
// Each keeper of an invariant states it once more as a check: NULL when it
// holds, else what broke. A check reads and changes nothing (no list's
// holes are closed, no mark is left) and costs what the home holds.
// The lists: holes counted where they are and in the home (link_holes),
// none at a list's ends, each link's places in its two lists and each
// instance's place in its class's list pointing back, marks 0 between
// walks (node_list.cpp).
const char* _bx_link_lists_check(_bx_domain_structure* home) noexcept;
// The rank list holding exactly the home's nodes, each once, with ranks
// strictly rising along it, and, while the ranks hold and the home has no
// chain-graph block, every link running from a lower rank to a higher one
// (links.cpp).
const char* _bx_link_ranks_check(const _bx_domain_structure* home) noexcept;
// Each binding's slot and its entry in the bound node's binders pointing
// at each other (instances.cpp).
const char* _bx_bindings_check(const _bx_domain_structure* home) noexcept;
// Inputs and outputs knowing their places, and every instance's clone
// list in step with its class's outputs: clone i of class output i
// (class_io.cpp).
const char* _bx_interface_check(const _bx_domain_structure* home) noexcept;
// The member array: each class in the slot it knows, the gaps counted
// (classes.cpp).
const char* _bx_cc_members_check(_bx_cc_structure* collection) noexcept;

namespace bx::detail {
#if defined(BX_CHECK_HOMES) && BX_CHECK_HOMES
// The checking build: the keepers of the invariants above note the homes
// and collections they change, and the outermost funnel of each public call
// checks them as the call ends, printing what broke and aborting: a home of
// a few hundred nodes whenever the call changed it, a larger one once its
// changes since it was last checked reach a sixteenth of its size, so that
// the checks cost a constant per change (model/home_check.cpp). Freeing a
// home or a collection forgets it.
void note_home(_bx_domain_structure* home) noexcept;
void note_collection(_bx_cc_structure* collection) noexcept;
void forget_home(const _bx_domain_structure* home) noexcept;
void forget_collection(const _bx_cc_structure* collection) noexcept;
#else
inline void note_home(_bx_domain_structure*) noexcept {}
inline void note_collection(_bx_cc_structure*) noexcept {}
inline void forget_home(const _bx_domain_structure*) noexcept {}
inline void forget_collection(const _bx_cc_structure*) noexcept {}
#endif
}  // namespace bx::detail

// ---------------------------------------------------------------------------
// Attributes

// Sets (value given) or deletes (value NULL) the attribute of key in the list
// at *list. A new key goes to the front; a changed value keeps its place;
// deleting an absent key is no error. With check set the key must be a C
// identifier (6; the test runs in the C locale, 31 when the switch fails).
// Usage for a NULL key, no_memory with the list unchanged.
[[nodiscard]] bx_error_t _bx_insert_attribute(_bx_attribute_structure** list, const char* key,
                                              const char* value, int check) noexcept;
// A new cell that takes over the two texts (not copied), without next; NULL
// with no_memory.
[[nodiscard]] _bx_attribute_structure* _bx_new_attribute(char* key, char* value) noexcept;
// Frees every cell of a list with its key and value; NULL is ignored.
void _bx_free_attribute_list(_bx_attribute_structure* list) noexcept;
// A copy of a list with owned copies of every key and value, in the same
// order. NULL with error 0 for an empty list; NULL with no_memory when an
// allocation fails (the partial copy is freed).
[[nodiscard]] _bx_attribute_structure* _bx_clone_attribute_list(const _bx_attribute_structure* list) noexcept;

#endif  // BX_MODEL_MODEL_H
