// tests/learning/failed_call_test.cpp: what a learning call that fails
// leaves for the next propagation. Each call (EM, class-table learning,
// adaptation and the log-likelihood) fails at every allocation in turn and
// at every byte of its log, with work pending: evidence entered and not
// propagated, and, for the calls that take tables to propagate, a model
// still to be generated and a touched table. The domain is then compared
// with a twin built alike on which the call was not made: the tables,
// experience counts, models still to be generated, tables to propagate and
// evidence before the next propagation, and the beliefs after it.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "expressions/expressions.h"
#include "support/log_capture.h"
#include "support/test_classes.h"
#include "support/tolerances.h"

namespace {

enum class learning_call { tables, class_tables, adapt, log_likelihood };

const char* name_of(learning_call call)
{
    switch (call) {
    case learning_call::tables: return "bx_domain_learn_tables";
    case learning_call::class_tables: return "bx_domain_learn_class_tables";
    case learning_call::adapt: return "bx_domain_adapt";
    case learning_call::log_likelihood: return "bx_domain_get_log_likelihood";
    }
    return "";
}

// Class C holds A -> B (two states each, experience {2} and {3, 1}); class
// M holds two instances of C, and Z and Y on their own. The runtime domain
// of M has three cases, two of them incomplete, so that the E-steps enter
// and propagate cases; it is compiled and propagated (with I1.B = b0 for
// adaptation, which takes the propagated evidence as its case), and then
// given its pending work: I2.B = b1 entered and, with pending_tables, Z's
// model Distribution (0.9, 0.1) and Y's table set to (2, 6) and touched.
struct world {
    bx::test::collection_ptr collection = bx::test::new_collection();
    bx_domain_t runtime = nullptr;
    std::vector<bx_node_t> class_nodes;

    world(learning_call call, bool pending_tables)
    {
        bx_class_t c = bx::test::named_class(collection.get(), "C");
        bx_class_t m = bx::test::named_class(collection.get(), "M");
        bx_node_t a = bx::test::discrete_node(c, 2, "A");
        bx_node_t b = bx::test::discrete_node(c, 2, "B");
        EXPECT_EQ(0, bx_node_add_parent(b, a));
        bx::test::set_table(a, {0.4, 0.6});
        bx::test::set_table(b, {0.7, 0.3, 0.2, 0.8});
        set(bx_node_get_experience_table(a), {2});
        set(bx_node_get_experience_table(b), {3, 1});
        class_nodes = {a, b};
        bx::test::set_table(bx::test::discrete_node(m, 2, "Z"), {0.2, 0.8});
        bx::test::set_table(bx::test::discrete_node(m, 2, "Y"), {0.5, 0.5});
        for (const char* name : {"I1", "I2"}) EXPECT_EQ(0, bx_node_set_name(bx_class_new_instance(m, c), name));
        runtime = bx_class_create_domain(m);
        EXPECT_NE(nullptr, runtime);
        if (!runtime) return;

        const char* names[] = {"I1.A", "I1.B", "I2.A", "I2.B", "Z", "Y"};
        const int states[3][6] = {{0, 1, 1, 1, 0, 1}, {-1, 0, 0, -1, -1, -1}, {1, -1, -1, 0, 1, 0}};
        EXPECT_EQ(0, bx_domain_set_number_of_cases(runtime, 3));
        for (size_t k = 0; k < 3; ++k)
            for (size_t i = 0; i < 6; ++i)
                if (states[k][i] >= 0) {
                    EXPECT_EQ(0, bx_node_set_case_state(node(names[i]), k, size_t(states[k][i])));
                }
        EXPECT_EQ(0, bx_domain_set_max_number_of_em_iterations(runtime, 3));
        EXPECT_EQ(0, bx_domain_compile(runtime));
        if (call == learning_call::adapt) {
            EXPECT_EQ(0, bx_node_select_state(node("I1.B"), 0));
        }
        EXPECT_EQ(0, bx_domain_propagate(runtime, bx_equilibrium_sum, bx_evidence_mode_normal));

        EXPECT_EQ(0, bx_node_select_state(node("I2.B"), 1));
        if (pending_tables) {
            bx_node_t none[] = {nullptr};
            bx_model_t model = bx_node_new_model(node("Z"), none);
            EXPECT_NE(nullptr, model);
            bx_expression_t expression =
                bx_domain_string_to_expression(runtime, "Distribution (0.9, 0.1)", nullptr, nullptr);
            EXPECT_EQ(0, bx_model_set_expression(model, 0, expression));
            set(bx_node_get_table(node("Y")), {2, 6});
            EXPECT_EQ(0, bx_node_touch_table(node("Y")));
        }
    }
    ~world() { bx_domain_delete(runtime); }
    world(const world&) = delete;
    world& operator=(const world&) = delete;

    static void set(bx_table_t table, const std::vector<double>& values)
    {
        ASSERT_NE(nullptr, table);
        for (size_t i = 0; i < values.size(); ++i) bx_table_get_data(table)[i] = bx_number_t(values[i]);
    }

    bx_node_t node(const char* name) const { return bx_domain_get_node_by_name(runtime, name); }

    bx_status_t run(learning_call call) const
    {
        switch (call) {
        case learning_call::tables: return bx_domain_learn_tables(runtime);
        case learning_call::class_tables: return bx_domain_learn_class_tables(runtime);
        case learning_call::adapt: return bx_domain_adapt(runtime);
        case learning_call::log_likelihood: (void)bx_domain_get_log_likelihood(runtime); return bx_error_code();
        }
        return bx_error_error;
    }

    // What the next propagation starts from, in the runtime and class nodes:
    // every table and experience table, each model's mark, each tree's tables
    // to propagate (with flags set), the entered findings, and whether
    // evidence is propagated.
    std::vector<double> pending_state(bool flags) const
    {
        std::vector<double> state;
        auto add_table = [&](bx_table_t table) {
            if (!table) return;
            const bx_number_t* data = bx_table_get_data(table);
            state.insert(state.end(), data, data + bx_table_get_size(table));
        };
        for (bx_node_t node : class_nodes) {
            add_table(bx_node_get_table(node));
            add_table(node->experience_table);
        }
        for (bx_node_t node = bx_domain_get_first_node(runtime); node; node = bx_node_get_next(node)) {
            add_table(bx_node_get_table(node));
            add_table(node->experience_table);
            state.push_back(node->model ? node->model->changed : -1);
            if (flags) state.push_back(bx_jt_tables_to_propagate(bx_node_get_junction_tree(node)));
            state.push_back(bx_node_evidence_is_entered(node));
            for (size_t k = 0; k < 2; ++k) state.push_back(bx_node_get_entered_finding(node, k));
        }
        state.push_back(bx_domain_evidence_is_propagated(runtime));
        return state;
    }

    std::vector<double> beliefs() const
    {
        std::vector<double> all;
        for (bx_node_t node = bx_domain_get_first_node(runtime); node; node = bx_node_get_next(node))
            for (size_t k = 0; k < 2; ++k) all.push_back(bx_node_get_belief(node, k));
        return all;
    }
};

// The call failed on w; its twin never made it. Both propagate. Where the
// failure could not reset a tree (no memory at all), the tree has tables to
// propagate instead, which the next propagation resets from the same
// tables: flags unset, those are not compared.
void expect_as_if_not_called(const world& w, const world& twin, const std::string& where, bool flags = true)
{
    SCOPED_TRACE(where);
    ASSERT_EQ(twin.pending_state(flags), w.pending_state(flags));
    ASSERT_EQ(0, bx_domain_propagate(twin.runtime, bx_equilibrium_sum, bx_evidence_mode_normal));
    ASSERT_EQ(0, bx_domain_propagate(w.runtime, bx_equilibrium_sum, bx_evidence_mode_normal));
    const std::vector<double> expected = twin.beliefs(), got = w.beliefs();
    ASSERT_EQ(expected.size(), got.size());
    // A junction tree that the failure resets from the tables normalizes
    // them again, which may move an entry by a rounding.
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(expected[i], got[i], bx::test::kHandTolerance) << i;
    // The model is generated by the next propagation, not by the failure.
    if (bx_node_get_model(w.node("Z"))) {
        EXPECT_NEAR(0.9, bx_node_get_belief(w.node("Z"), 0), bx::test::kHandTolerance);
    }
}

struct call_case {
    learning_call call;
    bool pending_tables;  // a model change and a touched table, which the call refuses without them
    bool logs;            // the call writes to the log
};

const call_case kCalls[] = {
    {learning_call::tables, false, true},
    {learning_call::class_tables, true, true},
    {learning_call::adapt, false, false},
    {learning_call::log_likelihood, false, false},
};

TEST(FailedLearningCall, EveryAllocationFailureLeavesThePendingWork)
{
    for (const call_case& c : kCalls)
        for (bool persistent : {true, false}) {
            SCOPED_TRACE(name_of(c.call));
            SCOPED_TRACE(persistent ? "every allocation from the nth on fails" : "the nth allocation fails");
            long failures = 0;
            for (long n = 0;; ++n) {
                world w(c.call, c.pending_tables), twin(c.call, c.pending_tables);
                ASSERT_NE(nullptr, w.runtime);
                bx::detail::fail_allocation_after(n, persistent);
                const bx_status_t status = w.run(c.call);
                const bool injected = bx::detail::allocation_failure_injected();
                bx::detail::fail_allocation_after(-1);
                if (status == 0 || !injected) {
                    ASSERT_EQ(0, status) << "after " << n;
                    break;
                }
                ++failures;
                ASSERT_EQ(bx_error_no_memory, status) << "after " << n;
                expect_as_if_not_called(w, twin, "after " + std::to_string(n) + " allocations", !persistent);
                if (HasFatalFailure()) return;
            }
            if (c.call == learning_call::tables || c.call == learning_call::class_tables) {
                EXPECT_GT(failures, 10) << "the failures reach the E-steps";
            }
        }
}

TEST(FailedLearningCall, EveryLogFailureLeavesThePendingWork)
{
    for (const call_case& c : kCalls) {
        if (!c.logs) continue;
        SCOPED_TRACE(name_of(c.call));
        std::string text;
        {
            world w(c.call, c.pending_tables);
            bx::test::log_capture capture;
            ASSERT_EQ(0, bx_domain_set_log_file(w.runtime, capture.stream()));
            ASSERT_EQ(0, w.run(c.call));
            text = capture.text();
            ASSERT_NE(std::string::npos, text.find("final results"));
        }
        for (size_t budget = 0; budget < text.size(); ++budget) {
            world w(c.call, c.pending_tables), twin(c.call, c.pending_tables);
            bx::test::log_failing_after log(budget);
            ASSERT_EQ(0, bx_domain_set_log_file(w.runtime, log.stream()));
            const bx_status_t status = w.run(c.call);
            ASSERT_EQ(0, bx_domain_set_log_file(w.runtime, nullptr));
            ASSERT_EQ(bx_error_io, status) << "after " << budget << " bytes";
            expect_as_if_not_called(w, twin, "after " + std::to_string(budget) + " bytes");
            if (HasFatalFailure()) return;
        }
    }
}

// The calls that refuse tables to propagate refuse the model change and the
// touched table, and leave them to the next propagation too.
TEST(FailedLearningCall, ARefusalLeavesThePendingWork)
{
    for (learning_call call : {learning_call::tables, learning_call::adapt, learning_call::log_likelihood}) {
        SCOPED_TRACE(name_of(call));
        world w(call, true), twin(call, true);
        EXPECT_EQ(bx_error_usage, w.run(call));
        expect_as_if_not_called(w, twin, "refused");
    }
}

// Class C holds A (two states, experience {0}); class M holds an instance
// I of C, Z (0.2, 0.8), Q (0.5, 0.5) and, with a utility node, U | Z of
// table (1, 2): a domain with utility nodes compiles into one junction
// tree, without one Z and Q have trees of their own. The runtime domain has
// three cases of I.A, one missing, so that the E-steps propagate, and is
// compiled; then the client leaves work to the next propagation, which
// class-table learning allows: Z gets the model Distribution (0.9, 0.1), Q
// the table (2, 6), touched, and U the model 42.
struct pending_world {
    bx::test::collection_ptr collection = bx::test::new_collection();
    bx_domain_t runtime = nullptr;

    explicit pending_world(bool utility)
    {
        bx_class_t c = bx::test::named_class(collection.get(), "C");
        bx_class_t m = bx::test::named_class(collection.get(), "M");
        bx_node_t a = bx::test::discrete_node(c, 2, "A");
        bx::test::set_table(a, {0.4, 0.6});
        world::set(bx_node_get_experience_table(a), {0});
        bx_node_t z = bx::test::discrete_node(m, 2, "Z");
        bx::test::set_table(z, {0.2, 0.8});
        bx::test::set_table(bx::test::discrete_node(m, 2, "Q"), {0.5, 0.5});
        if (utility) {
            bx_node_t u = bx_class_new_node(m, bx_node_category_utility, bx_node_kind_none);
            EXPECT_EQ(0, bx_node_set_name(u, "U"));
            EXPECT_EQ(0, bx_node_add_parent(u, z));
            bx::test::set_table(u, {1, 2});
        }
        EXPECT_EQ(0, bx_node_set_name(bx_class_new_instance(m, c), "I"));
        runtime = bx_class_create_domain(m);
        EXPECT_NE(nullptr, runtime);
        if (!runtime) return;
        EXPECT_EQ(0, bx_domain_set_number_of_cases(runtime, 3));
        EXPECT_EQ(0, bx_node_set_case_state(node("I.A"), 0, 0));
        EXPECT_EQ(0, bx_node_set_case_state(node("I.A"), 2, 1));
        EXPECT_EQ(0, bx_domain_set_max_number_of_em_iterations(runtime, 2));
        EXPECT_EQ(0, bx_domain_compile(runtime));

        give_model(node("Z"), "Distribution (0.9, 0.1)");
        world::set(bx_node_get_table(node("Q")), {2, 6});
        EXPECT_EQ(0, bx_node_touch_table(node("Q")));
        if (utility) give_model(node("U"), "42");
    }
    ~pending_world() { bx_domain_delete(runtime); }
    pending_world(const pending_world&) = delete;
    pending_world& operator=(const pending_world&) = delete;

    void give_model(bx_node_t n, const char* text) const
    {
        bx_node_t parents[] = {nullptr};
        bx_model_t model = bx_node_new_model(n, parents);
        ASSERT_NE(nullptr, model);
        bx_expression_t expression = bx_domain_string_to_expression(runtime, text, nullptr, nullptr);
        ASSERT_NE(nullptr, expression);
        ASSERT_EQ(0, bx_model_set_expression(model, 0, expression));
    }

    bx_node_t node(const char* name) const { return bx_domain_get_node_by_name(runtime, name); }

    // The tables and the models' marks, which must be as they were.
    std::vector<double> tables() const
    {
        std::vector<double> all;
        for (bx_node_t n = bx_domain_get_first_node(runtime); n; n = bx_node_get_next(n)) {
            const std::vector<double> entries = bx::test::table_values(n);
            all.insert(all.end(), entries.begin(), entries.end());
            all.push_back(n->model ? n->model->changed : -1);
            all.push_back(bx_jt_tables_to_propagate(bx_node_get_junction_tree(n)));
        }
        return all;
    }

    // What the readers answer, each value followed by its error code: the
    // beliefs, the expected utilities of U and of the domain, and the
    // normalization constant.
    std::vector<double> readers() const
    {
        std::vector<double> all;
        auto add = [&](double value) {
            all.push_back(value);
            all.push_back(bx_error_code());
        };
        for (bx_node_t n = bx_domain_get_first_node(runtime); n; n = bx_node_get_next(n)) {
            if (bx_node_get_category(n) == bx_node_category_utility) {
                add(bx_node_get_expected_utility(n, 0));
                continue;
            }
            for (size_t k = 0; k < 2; ++k) add(bx_node_get_belief(n, k));
        }
        add(bx_domain_get_expected_utility(runtime));
        add(bx_domain_get_normalization_constant(runtime));
        return all;
    }
};

void expect_near(const std::vector<double>& expected, const std::vector<double>& got, const char* what)
{
    ASSERT_EQ(expected.size(), got.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_NEAR(expected[i], got[i], bx::test::kHandTolerance) << what << " " << i;
}

// A class-table call that fails, at every byte of its log and at each
// allocation in turn, after it propagated the client's pending work
// (generated Z's and U's tables, normalized Q's) gives back every table,
// U's utilities included, and leaves the readers answering as the twin's
// do before the next propagation: P(Z = z0) 0.2, P(Q = q0) 0.5 and, with U, expected
// utilities 1.8, from the propagation before the client's changes, not from
// one the client did not ask for. The next propagation then takes the
// pending work in: P(Z = z0) 0.9, U's expected utility 42.
TEST(FailedLearningCall, TheReadersAnswerAsBeforeTheCall)
{
    for (bool utility : {true, false}) {
        SCOPED_TRACE(utility ? "one tree, with a utility node" : "a tree per node");
        auto expect_as_before = [&](const pending_world& w, const std::string& where) {
            SCOPED_TRACE(where);
            pending_world twin(utility);
            ASSERT_EQ(twin.tables(), w.tables());
            expect_near(twin.readers(), w.readers(), "before the next propagation");
            EXPECT_NEAR(0.2, bx_node_get_belief(w.node("Z"), 0), bx::test::kHandTolerance);
            EXPECT_NEAR(0.5, bx_node_get_belief(w.node("Q"), 0), bx::test::kHandTolerance);
            if (utility) {
                EXPECT_NEAR(1.8, bx_domain_get_expected_utility(w.runtime), bx::test::kHandTolerance);
            }
            ASSERT_EQ(0, bx_domain_propagate(twin.runtime, bx_equilibrium_sum, bx_evidence_mode_normal));
            ASSERT_EQ(0, bx_domain_propagate(w.runtime, bx_equilibrium_sum, bx_evidence_mode_normal));
            expect_near(twin.readers(), w.readers(), "after it");
            EXPECT_NEAR(0.9, bx_node_get_belief(w.node("Z"), 0), bx::test::kHandTolerance);
            if (utility) {
                EXPECT_NEAR(42, bx_domain_get_expected_utility(w.runtime), bx::test::kHandTolerance);
            }
        };
        std::string text;
        {
            pending_world w(utility);
            bx::test::log_capture capture;
            ASSERT_EQ(0, bx_domain_set_log_file(w.runtime, capture.stream()));
            ASSERT_EQ(0, bx_domain_learn_class_tables(w.runtime));
            text = capture.text();
            ASSERT_NE(std::string::npos, text.find("Log-likelihood for iteration 1"));
        }
        for (size_t budget = 0; budget < text.size(); ++budget) {
            pending_world w(utility);
            bx::test::log_failing_after log(budget);
            ASSERT_EQ(0, bx_domain_set_log_file(w.runtime, log.stream()));
            const bx_status_t status = bx_domain_learn_class_tables(w.runtime);
            ASSERT_EQ(0, bx_domain_set_log_file(w.runtime, nullptr));
            ASSERT_EQ(bx_error_io, status) << "after " << budget << " bytes";
            expect_as_before(w, "after " + std::to_string(budget) + " bytes");
            if (HasFatalFailure()) return;
        }
        for (long n = 0;; ++n) {
            pending_world w(utility);
            bx::detail::fail_allocation_after(n, /*persistent=*/false);
            const bx_status_t status = bx_domain_learn_class_tables(w.runtime);
            bx::detail::fail_allocation_after(-1);
            if (status == 0) break;
            ASSERT_EQ(bx_error_no_memory, status) << "after " << n;
            expect_as_before(w, "after " + std::to_string(n) + " allocations");
            if (HasFatalFailure()) return;
        }
    }
}

// A junction tree that a failed call could not give back its calibrated
// state (the reset that follows the failure found no memory, or the call
// failed in its closing initialization and the tree's reset failed) has
// tables to propagate, as the header says, so that nothing takes it for a
// calibrated prior: every tree is in sum equilibrium or has them.
TEST(FailedLearningCall, ATreeLeftWithoutEquilibriumHasTablesToPropagate)
{
    for (const call_case& c : kCalls) {
        if (c.call == learning_call::adapt) continue;  // adaptation propagates nothing
        for (bool persistent : {true, false}) {
            SCOPED_TRACE(name_of(c.call));
            SCOPED_TRACE(persistent ? "every allocation from the nth on fails" : "the nth allocation fails");
            for (long n = 0;; ++n) {
                world w(c.call, c.pending_tables);
                ASSERT_NE(nullptr, w.runtime);
                bx::detail::fail_allocation_after(n, persistent);
                const bx_status_t status = w.run(c.call);
                bx::detail::fail_allocation_after(-1);
                if (status == 0) break;
                for (bx_junction_tree_t tree = bx_domain_get_first_junction_tree(w.runtime); tree;
                     tree = bx_jt_get_next(tree))
                    ASSERT_TRUE(bx_jt_equilibrium_is(tree, bx_equilibrium_sum) == 1 ||
                                bx_jt_tables_to_propagate(tree) == 1)
                        << "after " << n << " allocations";
            }
        }
    }
}

}  // namespace
