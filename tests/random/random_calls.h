// random_calls.h: the random call-sequence test. A world holds up to two
// live domains, each with its own model: what the engine should hold after
// every call (nodes, states, links, tables, entered evidence, compiled state
// and, per junction tree, what was last propagated). Operations, drawn by
// weight from a table, each check their own precondition, make one or a few
// public calls, compare every result and error code with the model's
// expectation and update the model; after every call the whole world is
// compared with the engine, beliefs, expected utilities and normalization
// constants against brute-force enumeration of the model.
//
// Later calls (CG nodes, classes, NET files, learning) join by adding rows
// to the operation table (operations.cpp, the operations in one file per
// area, operations.h) and, where they add state, fields
// to the model and lines to the comparison (checks.cpp), as the case data
// and compression did.
#ifndef BX_TESTS_RANDOM_RANDOM_CALLS_H
#define BX_TESTS_RANDOM_RANDOM_CALLS_H

#include <bxapi.h>

#include <cstddef>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/brute_force.h"
#include "support/tolerances.h"

namespace bx::test::random_calls {

using number = bx_number_t;

inline constexpr double number_min = std::numeric_limits<number>::min();
inline constexpr double number_max = std::numeric_limits<number>::max();
inline constexpr bool single_precision = kSinglePrecision;

// Limits of the random networks: node count, states per node and the number
// of joint configurations of a domain's chance and decision nodes (which
// bounds the enumeration of the oracle).
inline constexpr size_t max_nodes = 12;
inline constexpr size_t max_states = 3;
inline constexpr size_t max_joint_size = 4096;

// Ordinary numbers: every nonzero normalized table entry at least
// ordinary_table_floor and every nonzero finding within the finding bounds.
// Products of at most max_nodes of each stay far inside the range of the
// single-precision type, so no table entry or constant of a propagation can
// under- or overflow and the engine must get every number right. Outside
// these bounds (extreme numbers) a propagation may fail with overflow or
// underflow, but what it reports on success must still be right.
inline constexpr double ordinary_table_floor = 0.01;
inline constexpr double ordinary_finding_low = 0.1;
inline constexpr double ordinary_finding_high = 10.0;

// The failure of one sequence: thrown by the checks, caught by the driver,
// which prints the trail of calls that led to it.
struct sequence_failure {
    std::string message;
};

// ---------------------------------------------------------------------------
// The model

struct model_node {
    bx_node_t handle = nullptr;
    int category = bx_node_category_chance;  // chance, decision or utility
    size_t states = 0;                        // 0 for utility nodes
    std::vector<size_t> parents;              // node indexes, in the engine's parent-list order
    bool has_table = false;
    // The node table as the engine lays it out: over the parents in
    // parent-list order, then the node itself (not for utility nodes), the
    // first node most significant.
    std::vector<number> table;
    std::vector<number> entered;     // entered findings; empty: none (read as 1.0)
    std::vector<number> propagated;  // propagated findings; empty: none (read as 1.0)
    // The state stored in each case of the domain (case_missing: none). A
    // stored state at or above the present state count reads as missing.
    std::vector<size_t> cases;
    // The experience table of a chance node: counts over the parents, in
    // parent-list order, the first parent most significant.
    bool has_experience = false;
    std::vector<number> experience;
};

inline constexpr size_t case_missing = SIZE_MAX;

// What a junction tree last did.
struct model_tree {
    std::vector<size_t> members;      // chance and decision nodes
    int equilibrium = bx_equilibrium_sum;  // none after a reset that failed
    int mode = bx_evidence_mode_normal;
    bool tables_changed = false;      // a node table of the tree was touched
    // The node tables (of every node, by index) as the tree's last reset
    // from changed tables took them; the beliefs follow these until the
    // next such reset.
    std::vector<std::vector<number>> tables;
    std::vector<size_t> excluded;     // decisions whose policy is left out of the cliques
};

enum class compile_state { built, triangulated, compiled };

struct model_domain {
    bx_domain_t handle = nullptr;
    std::vector<model_node> nodes;
    compile_state state = compile_state::built;
    std::vector<model_tree> trees;    // when triangulated or compiled
    std::vector<size_t> order;        // the elimination order given to triangulation, if any
    FILE* log = nullptr;              // owned by the world (a stream on /dev/null)
    std::string name;                 // "D1", "D2", ... for the trail
    std::vector<number> case_counts;  // one per case
    bool compressed = false;          // until uncompilation
    // The log-likelihood of the cases, cached by the engine until a case,
    // a count or a chance node's table changes (NaN when the model does not
    // know the value the engine stored).
    bool log_likelihood_cached = false;
    double log_likelihood = 0;
    // The EM settings.
    double em_tolerance = 0.0001;
    size_t em_max_iterations = 0;
};

struct world {
    explicit world(uint64_t seed) : random(seed) {}
    world(const world&) = delete;
    world& operator=(const world&) = delete;
    ~world();

    bx::test::bf_random random;
    std::vector<std::unique_ptr<model_domain>> domains;
    bool threads = false;           // worker threads on in this sequence
    size_t domains_made = 0;
    size_t calls = 0;
    std::deque<std::string> trail;  // the latest calls, for the failure report

    // Random draws.
    bool chance(double p) { return random.uniform() < p; }
    size_t below(size_t n) { return random.below(n); }
    template <class T>
    const T& pick(const std::vector<T>& items) { return items[below(items.size())]; }
};

// Records a call in the trail.
void note(world& w, const std::string& text);

// Throws a sequence_failure with the message.
[[noreturn]] void fail(const std::string& message);

#define BX_RC_CHECK(condition, message)                                               \
    do {                                                                              \
        if (!(condition)) {                                                           \
            std::ostringstream bx_rc_text;                                            \
            bx_rc_text << __FILE__ << ":" << __LINE__ << ": " << message;             \
            ::bx::test::random_calls::fail(bx_rc_text.str());                         \
        }                                                                             \
    } while (0)

// ---------------------------------------------------------------------------
// Model queries and edits (model.cpp)

size_t joint_size(const model_domain& d);
size_t node_index(const model_domain& d, bx_node_t handle);  // SIZE_MAX when absent
bool is_discrete(const model_node& n);
// The table's nodes: parents, then the node itself unless it is a utility node.
std::vector<size_t> table_nodes(const model_domain& d, size_t i);
size_t table_size(const model_domain& d, size_t i);
// The initial table of a node (1.0 for probabilities and policies, 0.0 for
// utilities).
void make_table(model_domain& d, size_t i);
// 1 when b can be reached from a along child links (a itself included).
bool path_exists(const model_domain& d, size_t a, size_t b);
std::vector<size_t> children(const model_domain& d, size_t i);

// The structural edits, as the engine carries them out on tables and
// evidence; each uncompiles the model.
void add_parent(model_domain& d, size_t child, size_t parent);
void remove_parent(model_domain& d, size_t child, size_t parent, size_t kept_state);
void switch_parent(model_domain& d, size_t child, size_t old_parent, size_t new_parent);
void set_states(model_domain& d, size_t i, size_t count);
void delete_node(model_domain& d, size_t i);
void uncompile(model_domain& d);
// A case, a count or a chance node's table changed: the engine computes
// the log-likelihood again.
void forget_log_likelihood(model_domain& d);
// The experience table a chance node gets: a count of 0 per parent
// configuration.
void make_experience(model_domain& d, size_t i);
// Structure learning's precondition: only discrete chance nodes, no links.
bool can_learn_structure(const model_domain& d);
// Takes the links that a learning call added from the engine: each node's
// parents, added to the model oldest first as the engine added them.
void adopt_learned_links(world& w, model_domain& d);

// Junction trees: one per connected group of chance and decision nodes, or
// a single one in a domain with utility nodes (its cliques are linked into
// one tree); utility nodes belong to it.
void make_trees(model_domain& d);
size_t tree_of(const model_domain& d, size_t i);  // SIZE_MAX without trees

// Tables a reset checks: every entry finite and not negative, every column
// sum finite and positive.
bool table_is_valid(const model_domain& d, size_t i);
bool tree_tables_valid(const model_domain& d, const model_tree& t);
// The column-by-column normalization a reset applies, in the engine's
// arithmetic.
void normalize_table(model_domain& d, size_t i);

// Evidence predicates of the model, as the engine defines them.
number entered_finding(const model_node& n, size_t s);
number propagated_finding(const model_node& n, size_t s);
bool evidence_entered(const model_node& n);
bool evidence_to_propagate(const model_node& n);
bool evidence_propagated(const model_node& n);
bool likelihood_propagated(const model_node& n);
bool decision_evidence_valid(const model_node& n);
// A decision that has not been made (no evidence, more than one state) that
// reaches a chance node with evidence through chance nodes only. Such
// evidence is no scenario of an influence diagram: until the engine checks
// it, a propagation may refuse it (invalid_evidence, nothing changed) or
// carry it out; once the check is there, the operations should demand the
// refusal.
bool free_will_violated(const model_domain& d, const model_tree& t);
// Sum equilibrium, and normal mode unless no evidence is propagated: what
// the reads of sum-normal quantities require of a tree.
bool tree_sum_normal(const model_domain& d, const model_tree& t);

// ---------------------------------------------------------------------------
// The oracle (oracle.cpp)

// Everything a junction tree in some state should show, by enumeration of
// the joint configurations of its members in long double (whose range holds
// every product of the random networks).
struct tree_oracle {
    long double evidence_probability = 0;   // sum over configurations of tables x findings
    long double max_value = 0;              // the largest such product
    bool undefined = false;                 // an infinite finding met a zero (NaN)
    // Per member and state, unnormalized: sums and maxima over the
    // configurations with the member in that state, with all findings and
    // without the member's own (fast retraction).
    std::vector<std::vector<long double>> sum, max, sum_without_own, max_without_own;
    // Expected utilities: of each utility node of the domain (by node
    // index, 0 for other nodes), and of each member's states (the expected
    // total utility given the state; 0 for a state of probability 0).
    std::vector<long double> utility_node;
    std::vector<std::vector<long double>> member_state;
};

// The joint of the tree's members under the given findings (per node index;
// empty vectors mean none), with the policies of the excluded decisions left
// out.
tree_oracle enumerate_tree(const model_domain& d, const model_tree& t,
                           const std::vector<std::vector<number>>& findings);

// The findings of the tree's members that the engine uses: propagated or
// entered ones.
std::vector<std::vector<number>> propagated_findings(const model_domain& d);
std::vector<std::vector<number>> entered_findings(const model_domain& d);

// ---------------------------------------------------------------------------
// Propagation forecasts (forecast.cpp)

// What a propagation of one tree may end in: the failure codes that are
// acceptable and whether success is.
struct forecast {
    std::set<int> failures;
    bool success = true;
    bool nothing_to_do = false;     // the tree is already there: it stays as it is
    long double log_constant = 0;   // of the evidence after success (sum), or of the max configuration
};

// Whether the engine's numbers for the tree under the findings can be held
// to the oracle: not with denormal numbers among the tables and findings,
// nor where products of small factors can fall below the smallest normal
// number and large findings raise what is left of them (or, in fast
// retraction, leaving out a node's own small factors does). Imprecise
// numbers are not compared, and may overflow or not where the exact ones
// would. The first form takes the tree's own evidence mode.
bool numbers_imprecise(const model_domain& d, const model_tree& t, const std::vector<std::vector<number>>& findings,
                       int mode);
inline bool numbers_imprecise(const model_domain& d, const model_tree& t,
                              const std::vector<std::vector<number>>& findings)
{
    return numbers_imprecise(d, t, findings, t.mode);
}

// The first reset of a tree whose tables changed checks and normalizes
// them: valid ones are normalized, the tree's flag cleared and the tree
// left without equilibrium and propagated evidence; invalid ones stay as
// they are, flag and all.
void renew_tables(model_domain& d, model_tree& t);
// Call renew_tables first for a tree that the propagation resets.
forecast forecast_propagation(const model_domain& d, const model_tree& t, int equilibrium, int mode);
// After a successful propagation of the tree.
void record_propagation(model_domain& d, model_tree& t, int equilibrium, int mode);
// The reset a failed propagation, the public reset and initialization make:
// the prior with every policy; a tree whose tables are invalid ends without
// equilibrium. Returns 0 or invalid_probability_potential.
int reset_tree(model_domain& d, model_tree& t);
// Whether the public reset resets the tree.
bool tree_needs_reset(const model_domain& d, const model_tree& t);

// ---------------------------------------------------------------------------
// Comparison of the engine with the model (checks.cpp)

void check_world(world& w);
void check_domain(world& w, const model_domain& d);
// The call returned `result` and left the thread's code; both must be
// `expected`.
void expect_code(const std::string& call, int result, int expected);
// ... or one of the allowed codes (0 for success among them when allowed).
int expect_one_of(const std::string& call, int result, const std::set<int>& allowed);
// The engine's junction tree of a model tree.
bx_junction_tree_t tree_handle(const model_domain& d, const model_tree& t);

// ---------------------------------------------------------------------------
// Operations (operations.cpp)

struct operation {
    const char* name;
    int weight;
    bool (*ready)(world&);   // the precondition; never changes anything
    void (*run)(world&);     // the calls, their checks and the model update
};

const std::vector<operation>& operation_table();

// NPC learning and the client's decisions (npc_operations.cpp).
bool ready_npc_graph(world& w);
void run_npc_learning(world& w);
void run_npc_decision(world& w);

// One sequence of calls from a seed; throws sequence_failure.
void run_sequence(uint64_t seed, size_t calls);

}  // namespace bx::test::random_calls

#endif  // BX_TESTS_RANDOM_RANDOM_CALLS_H
