// model_operations.cpp: the operation of the random call-sequence test over
// expressions, models and table generation. It builds a small network of
// its own (a numbered parent, a numbered chance child and a utility node),
// gives the child and the utility node models of random expressions, has
// the engine generate their tables and holds them to the test's own
// evaluation of the expressions; every expression is written as text, read
// back, cloned and compared, and the network is written as NET text and
// read back with its models.
#include "random/operations.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <unistd.h>

namespace bx::test::random_calls {

namespace {

// Tables generated from models against the values of the expressions
// computed apart (utilities relative to their size).
constexpr double model_tolerance = per_number_type(1e-4, 1e-9);

// Lets a std::unique_ptr end a domain with bx_domain_delete when it leaves scope, so the domain
// made in run_models and the one read back from the NET file are deleted on each way out of the
// function.
struct domain_deleter {
    void operator()(_bx_domain_structure* d) const { bx_domain_delete(d); }
};

// A random expression of numbers (and the parent's value) and its value
// under each state of the parent, built side by side.
struct built {
    // The engine's tree; value computes the same expression in the test's own double arithmetic,
    // so generated tables can be checked against it without going through the engine.
    bx_expression_t expression = nullptr;
    std::function<double(double)> value;  // of the parent's value
};

built number_leaf(world& w)
{
    // A draw in [0, 1) becomes an integer in [-20, 20] and is then divided by 4, giving quarter
    // steps in [-5, 5], all exact in binary. For example, a draw of 0.3 gives round(-8) / 4 = -2.
    // Exact leaves let text round trips be compared with == rather than a tolerance.
    const double v = std::round(w.random.uniform() * 40 - 20) / 4;
    // A number leaf's value ignores the parent's value.
    return {bx_number_make_expression(v), [v](double) { return v; }};
}

// Operands come by value so that appending the terminating null, which the engine's operand array
// needs, leaves the caller's vector unchanged.
bx_expression_t composite(bx_operator_t op, std::vector<bx_expression_t> operands)
{
    operands.push_back(nullptr);
    bx_expression_t e = bx_make_composite_expression(op, operands.data());
    // Both a result and a zero error code are required, so a call that returns a tree while still
    // reporting an error is caught as well.
    BX_RC_CHECK(e && bx_error_code() == 0, "bx_make_composite_expression " << op << " failed, code " << bx_error_code());
    return e;
}

built random_number(world& w, bx_node_t parent, size_t depth)
{
    // At depth 0 only the two leaves can be drawn, which ends the recursion. Otherwise 2 of 10
    // draws are leaves, each binary or unary operator takes 1 of 10, and the default if takes 8
    // and 9.
    const size_t draw = depth == 0 ? w.below(2) : w.below(10);
    if (draw == 0) return number_leaf(w);
    // The node leaf stands for the parent's state value, so its value is the parent's value
    // unchanged.
    if (draw == 1) return {bx_node_make_expression(parent), [](double x) { return x; }};
    // Both operands are built before the operator is known, so each draw uses the random stream
    // the same way. The unary cases then discard b.
    built a = random_number(w, parent, depth - 1), b = random_number(w, parent, depth - 1);
    // Copies of the operand functions are captured by the lambdas below, because a and b end with
    // this call.
    auto fa = a.value, fb = b.value;
    switch (draw) {
    case 2:
        return {composite(bx_operator_add, {a.expression, b.expression}), [fa, fb](double x) { return fa(x) + fb(x); }};
    case 3:
        return {composite(bx_operator_subtract, {a.expression, b.expression}), [fa, fb](double x) { return fa(x) - fb(x); }};
    case 4:
        return {composite(bx_operator_multiply, {a.expression, b.expression}), [fa, fb](double x) { return fa(x) * fb(x); }};
    case 5:
        // Negate uses only a; b's tree was built but goes into no composite, so it is deleted
        // here.
        bx_expression_delete(b.expression);
        return {composite(bx_operator_negate, {a.expression}), [fa](double x) { return -fa(x); }};
    case 6:
        return {composite(bx_operator_min, {a.expression, b.expression}), [fa, fb](double x) { return std::min(fa(x), fb(x)); }};
    case 7:
        // As with negate, abs has one operand and the unused b tree is deleted.
        bx_expression_delete(b.expression);
        return {composite(bx_operator_abs, {a.expression}), [fa](double x) { return std::fabs(fa(x)); }};
    default: {
        // if (a < b, a, b) with copies of the operands, or with a Boolean
        // condition of and/not.
        bx_expression_t less = composite(bx_operator_less_than, {a.expression, b.expression});
        // The plain condition is a < b; test mirrors in doubles whatever condition the tree ends
        // up with.
        bx_expression_t condition = less;
        std::function<bool(double)> test = [fa, fb](double x) { return fa(x) < fb(x); };
        if (w.chance(0.3)) {
            // The condition becomes and(not(a < b), true), whose value is !(a < b). The less tree
            // becomes part of the not node, and test is switched to the negation to match.
            condition = composite(bx_operator_and, {composite(bx_operator_not, {less}), bx_boolean_make_expression(1)});
            test = [fa, fb](double x) { return !(fa(x) < fb(x)); };
        }
        // a and b already sit inside the less tree, so the branches take clones, and no subtree
        // appears twice in the if. Example: with a = the parent, b = 2 and parent value 3.5, the
        // plain test is false and the if yields b, that is 2.
        bx_expression_t then = bx_expression_clone(a.expression), otherwise = bx_expression_clone(b.expression);
        BX_RC_CHECK(then && otherwise, "bx_expression_clone failed");
        return {composite(bx_operator_if, {condition, then, otherwise}),
                [test, fa, fb](double x) { return test(x) ? fa(x) : fb(x); }};
    }
    }
}

std::string text_of(bx_expression_t e)
{
    // The engine returns a malloc'd C string; it is copied into a std::string and freed with
    // std::free.
    char* t = bx_expression_to_string(e);
    BX_RC_CHECK(t && bx_error_code() == 0, "bx_expression_to_string failed, code " << bx_error_code());
    std::string result = t;
    std::free(t);
    return result;
}

// Two expressions with the same tree; with folded set, the second one read
// from the text of the first.
void check_same_tree(bx_expression_t a, bx_expression_t b, const std::string& what, bool folded = false)
{
    // Walks both trees side by side with an explicit stack of node pairs rather than by recursion.
    std::vector<std::pair<bx_expression_t, bx_expression_t>> stack{{a, b}};
    while (!stack.empty()) {
        auto [x, y] = stack.back();
        stack.pop_back();
        const bx_operator_t op = bx_expression_get_operator(x);
        // The unary minus of a number leaf reads back as a number leaf (and
        // so does a chain of them).
        if (folded && op == bx_operator_negate && bx_expression_get_operator(y) == bx_operator_number) {
            double sign = 1;
            bx_expression_t inner = x;
            // Descends through the first operand of each negate until reaching something else,
            // which must be a number leaf.
            for (; bx_expression_get_operator(inner) == bx_operator_negate; inner = bx_expression_get_operands(inner)[0])
                sign = -sign;
            BX_RC_CHECK(bx_expression_get_operator(inner) == bx_operator_number &&
                            sign * bx_expression_get_number(inner) == bx_expression_get_number(y),
                        what << ": " << text_of(x) << " read back as " << text_of(y));
            continue;
        }
        // Apart from the folded case, the two nodes must carry the same operator.
        BX_RC_CHECK(op == bx_expression_get_operator(y), what << ": operators " << op << " and "
                                                            << bx_expression_get_operator(y) << " in " << text_of(x)
                                                            << " and " << text_of(y));
        const int composite_x = bx_expression_is_composite(x);
        // A negative result of bx_expression_is_composite is refused, as well as any disagreement
        // between the two sides.
        BX_RC_CHECK(composite_x == bx_expression_is_composite(y) && composite_x >= 0, what << ": composite or not");
        if (!composite_x) {
            // Each leaf kind compares its own payload: number, node handle, truth value, or label
            // text (with strcmp).
            if (op == bx_operator_number)
                BX_RC_CHECK(bx_expression_get_number(x) == bx_expression_get_number(y), what << ": numbers differ");
            else if (op == bx_operator_node)
                BX_RC_CHECK(bx_expression_get_node(x) == bx_expression_get_node(y), what << ": nodes differ");
            else if (op == bx_operator_boolean)
                BX_RC_CHECK(bx_expression_get_boolean(x) == bx_expression_get_boolean(y), what << ": truth values differ");
            else if (op == bx_operator_label)
                BX_RC_CHECK(std::strcmp(bx_expression_get_label(x), bx_expression_get_label(y)) == 0, what << ": labels differ");
            // Asking a leaf for operands must return null and set the usage code.
            BX_RC_CHECK(!bx_expression_get_operands(x) && bx_error_code() == usage, what << ": a leaf with operands");
            continue;
        }
        bx_expression_t* ox = bx_expression_get_operands(x);
        bx_expression_t* oy = bx_expression_get_operands(y);
        size_t k = 0;
        // Pairs up the null-terminated operand arrays and stops at the first null in either one.
        // Both being null at that index then proves the two counts are equal.
        for (; ox[k] && oy[k]; ++k) stack.emplace_back(ox[k], oy[k]);
        BX_RC_CHECK(!ox[k] && !oy[k], what << ": operand counts differ");
    }
}

// A message handler for bx_string_to_expression that discards the text it is given.
void ignore_message(size_t, const char*) {}

}  // namespace

void run_models(world& w)
{
    std::unique_ptr<_bx_domain_structure, domain_deleter> owner(bx_new_domain());
    bx_domain_t d = owner.get();
    // Each node gets between 2 and 4 states.
    const size_t parent_states = 2 + w.below(3), child_states = 2 + w.below(3);
    note(w, text("models over a parent of %zu states, a child of %zu", parent_states, child_states));
    bx_node_t parent = bx_domain_new_node(d, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t child = bx_domain_new_node(d, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t utility = bx_domain_new_node(d, bx_node_category_utility, bx_node_kind_none);
    // A discrete chance node that is never made a parent; the refusal checks and the no-model
    // generation below use it.
    bx_node_t other = bx_domain_new_node(d, bx_node_category_chance, bx_node_kind_discrete);
    expect_code("bx_node_set_name", bx_node_set_name(parent, "P"), 0);
    expect_code("bx_node_set_number_of_states", bx_node_set_number_of_states(parent, parent_states), 0);
    expect_code("bx_node_set_number_of_states", bx_node_set_number_of_states(child, child_states), 0);
    expect_code("bx_node_set_subtype", bx_node_set_subtype(parent, bx_node_subtype_number), 0);
    expect_code("bx_node_set_subtype", bx_node_set_subtype(child, bx_node_subtype_number), 0);
    std::vector<double> values;
    for (size_t s = 0; s < parent_states; ++s) {
        // The parent's state values are s * 1.5 - 1, that is -1, 0.5, 2 and 3.5, all exact in
        // binary. Random expressions are evaluated at these values.
        values.push_back(double(s) * 1.5 - 1);
        expect_code("bx_node_set_state_value", bx_node_set_state_value(parent, s, values.back()), 0);
    }
    // The child's state values equal their indices, so a model expression yielding the number s
    // puts all probability on state s.
    for (size_t s = 0; s < child_states; ++s)
        expect_code("bx_node_set_state_value", bx_node_set_state_value(child, s, double(s)), 0);
    expect_code("bx_node_add_parent", bx_node_add_parent(child, parent), 0);
    expect_code("bx_node_add_parent", bx_node_add_parent(utility, parent), 0);

    // Refusals.
    bx_node_t strangers[] = {other, nullptr};
    // other is not a parent of child, so a model over it is refused with the usage code.
    BX_RC_CHECK(!bx_node_new_model(child, strangers) && bx_error_code() == usage, "a model over a node that is no parent");
    // A node without a model returns null with code 0. This tells "no model" apart from a failed
    // call.
    BX_RC_CHECK(!bx_node_get_model(child) && bx_error_code() == 0, "a model before one was made");
    bx_expression_t* no_operands = nullptr;
    BX_RC_CHECK(!bx_make_composite_expression(bx_operator_add, no_operands) && bx_error_code() == usage,
                "a composite without an operand array");
    {
        bx_expression_t one[] = {bx_number_make_expression(1), nullptr};
        // The Normal distribution needs more than one operand, so this is an invalid expression.
        // Operator 200 lies outside the operator enumeration, so it is a usage error. The refused
        // calls leave one[0] with the test, which deletes it.
        BX_RC_CHECK(!bx_make_composite_expression(bx_operator_Normal, one) && bx_error_code() == bx_error_invalid_expression,
                    "a normal distribution of one operand");
        BX_RC_CHECK(!bx_make_composite_expression(bx_operator_t(200), one) && bx_error_code() == usage, "operator 200");
        expect_code("bx_expression_delete", bx_expression_delete(one[0]), 0);
    }
    BX_RC_CHECK(!bx_label_make_expression(nullptr) && !bx_node_make_expression(nullptr) && bx_error_code() == usage,
                "leaves of NULL");

    // The child's model over the parent: a distribution or a value per
    // parent state.
    bx_node_t model_nodes[] = {parent, nullptr};
    // A model over the parent holds one expression per parent state, so its size equals
    // parent_states.
    bx_model_t child_model = bx_node_new_model(child, model_nodes);
    BX_RC_CHECK(child_model && bx_node_get_model(child) == child_model && bx_model_get_size(child_model) == parent_states,
                "the child's model");
    BX_RC_CHECK(bx_model_get_nodes(child_model)[0] == parent && !bx_model_get_nodes(child_model)[1], "the model's nodes");
    // Zero samples per interval are refused, and the accepted value 7 must read back unchanged.
    expect_code("bx_model_set_number_of_samples_per_interval 0", bx_model_set_number_of_samples_per_interval(child_model, 0), usage);
    expect_code("bx_model_set_number_of_samples_per_interval", bx_model_set_number_of_samples_per_interval(child_model, 7), 0);
    BX_RC_CHECK(bx_model_get_number_of_samples_per_interval(child_model) == 7, "samples per interval");
    // anchor only provides an address; the model must return the same pointer it was given.
    int anchor = 0;
    expect_code("bx_model_set_user_data", bx_model_set_user_data(child_model, &anchor), 0);
    BX_RC_CHECK(bx_model_get_user_data(child_model) == &anchor, "model user data lost");
    // A model whose expressions are all unset cannot generate a table.
    expect_code("bx_node_generate_table of an empty model", bx_node_generate_table(child), bx_error_invalid_expression);
    // Rows are parent states: the entry for parent p and child state s is at p * child_states + s.
    // Zero-initialised entries serve as the zero probabilities.
    std::vector<double> want_child(parent_states * child_states);
    for (size_t p = 0; p < parent_states; ++p) {
        bx_expression_t e;
        if (w.chance(0.5)) {
            std::vector<bx_expression_t> weights;
            double sum = 0;
            for (size_t s = 0; s < child_states; ++s) {
                // The weight is 0.25 plus a quarter step in [0, 3], so it is always positive and
                // the sum is never zero. For example, weights 1 and 3 normalise to 0.25 and 0.75.
                const double weight = 0.25 + std::round(w.random.uniform() * 12) / 4;
                weights.push_back(bx_number_make_expression(weight));
                want_child[p * child_states + s] = weight;
                sum += weight;
            }
            for (size_t s = 0; s < child_states; ++s) want_child[p * child_states + s] /= sum;
            e = composite(bx_operator_Distribution, weights);
        } else {
            // A plain number expression selects child state s outright; the other entries of the
            // row stay 0.
            const size_t s = w.below(child_states);
            want_child[p * child_states + s] = 1;
            e = bx_number_make_expression(double(s));
        }
        expect_code("bx_model_set_expression", bx_model_set_expression(child_model, p, e), 0);
        // The model hands back the same expression pointer it was given.
        BX_RC_CHECK(bx_model_get_expression(child_model, p) == e, "the model's expression");
    }
    // Index parent_states is one past the last expression slot, so both setting and getting there
    // are refused.
    expect_code("bx_model_set_expression past the last", bx_model_set_expression(child_model, parent_states, nullptr), usage);
    BX_RC_CHECK(!bx_model_get_expression(child_model, parent_states) && bx_error_code() == usage, "an expression past the last");
    {
        // An expression naming a node that is not in the model is rejected as invalid. The
        // rejected leaf stays with the test, which deletes it.
        bx_expression_t stranger = bx_node_make_expression(other);
        expect_code("bx_model_set_expression naming a stranger", bx_model_set_expression(child_model, 0, stranger),
                    bx_error_invalid_expression);
        expect_code("bx_expression_delete", bx_expression_delete(stranger), 0);
    }

    // The utility node's model: one expression for all configurations, or
    // one per parent state, of the parent's value.
    const bool shared = w.chance(0.4);
    bx_node_t none[] = {nullptr};
    // With an empty node list the model has a single expression, which serves every parent
    // configuration.
    bx_model_t utility_model = bx_node_new_model(utility, shared ? none : model_nodes);
    BX_RC_CHECK(utility_model && bx_model_get_size(utility_model) == (shared ? 1 : parent_states), "the utility model");
    std::vector<double> want_utility(parent_states);
    std::vector<bx_expression_t> utility_expressions;
    for (size_t slot = 0; slot < (shared ? 1 : parent_states); ++slot) {
        built b = random_number(w, parent, 1 + w.below(4));
        // In the shared model the one expression's value fills every parent state. Otherwise, slot
        // p fills only want_utility[p].
        for (size_t p = 0; p < parent_states; ++p)
            if (shared || p == slot) want_utility[p] = b.value(values[p]);
        // Text, parse and clone give the same tree.
        const std::string written = text_of(b.expression);
        // The two reading entry points are chosen at random so that both are exercised.
        bx_expression_t parsed = w.chance(0.5) ? bx_domain_string_to_expression(d, written.c_str(), nullptr, nullptr)
                                               : bx_string_to_expression(written.c_str(), d, ignore_message);
        BX_RC_CHECK(parsed && bx_error_code() == 0, "the text " << written << " does not read back, code " << bx_error_code());
        // Folded mode is used because the written negation of a number reads back as a number
        // leaf.
        check_same_tree(b.expression, parsed, written, true);
        const std::string rewritten = text_of(parsed);
        // The text of the parsed tree must read back to exactly the same text, so a second round
        // trip is a fixed point.
        bx_expression_t again = bx_domain_string_to_expression(d, rewritten.c_str(), nullptr, nullptr);
        BX_RC_CHECK(again && text_of(again) == rewritten, "the text " << rewritten << " of " << written << " does not read back to itself");
        expect_code("bx_expression_delete", bx_expression_delete(again), 0);
        bx_expression_t copy = bx_expression_clone(b.expression);
        check_same_tree(b.expression, copy, "clone of " + written);
        expect_code("bx_expression_delete", bx_expression_delete(copy), 0);
        expect_code("bx_expression_delete", bx_expression_delete(parsed), 0);
        // The model receives either the original tree or a fresh parse of its text into the
        // utility model. In the second case the original is deleted, and want_utility, already
        // computed from b.value, still applies.
        bx_expression_t placed = w.chance(0.5) ? b.expression : bx_string_parse_expression(written.c_str(), utility_model, nullptr, nullptr);
        if (placed != b.expression) {
            BX_RC_CHECK(placed, "bx_string_parse_expression of " << written << " failed, code " << bx_error_code());
            expect_code("bx_expression_delete", bx_expression_delete(b.expression), 0);
        }
        expect_code("bx_model_set_expression", bx_model_set_expression(utility_model, slot, placed), 0);
        utility_expressions.push_back(placed);
    }
    BX_RC_CHECK(!bx_expression_to_string(nullptr) && bx_error_code() == usage, "text of NULL");
    // The text "1 +" ends in the middle of an expression and must fail with the syntax code.
    BX_RC_CHECK(!bx_domain_string_to_expression(d, "1 +", nullptr, nullptr) && bx_error_code() == bx_error_syntax,
                "malformed text read");
    {
        bx_expression_t label = bx_label_make_expression("x y");
        // A label containing a space is written with quotes around it.
        BX_RC_CHECK(label && std::strcmp(bx_expression_get_label(label), "x y") == 0 &&
                        bx_expression_get_operator(label) == bx_operator_label && text_of(label) == "\"x y\"",
                    "a label leaf");
        // Asking a label leaf for its number yields -1 and the usage code.
        BX_RC_CHECK(bx_expression_get_number(label) == -1 && bx_error_code() == usage, "the number of a label");
        expect_code("bx_expression_delete", bx_expression_delete(label), 0);
    }

    // Generation, by node or for the domain.
    note(w, "models generate tables");
    // Tables are generated either node by node or for the whole domain; both paths must give the
    // same checks.
    if (w.chance(0.5)) {
        expect_code("bx_node_generate_table", bx_node_generate_table(child), 0);
        expect_code("bx_node_generate_table", bx_node_generate_table(utility), 0);
    } else {
        expect_code("bx_domain_generate_tables", bx_domain_generate_tables(d), 0);
    }
    // other has no model, so generating its table is a usage error.
    expect_code("bx_node_generate_table without a model", bx_node_generate_table(other), usage);
    const number* child_data = bx_table_get_data(bx_node_get_table(child));
    for (size_t e = 0; e < want_child.size(); ++e)
        BX_RC_CHECK(std::fabs(child_data[e] - want_child[e]) <= model_tolerance,
                    "generated child entry " << e << " is " << child_data[e] << ", want " << want_child[e]);
    const number* utility_data = bx_table_get_data(bx_node_get_table(utility));
    for (size_t p = 0; p < parent_states; ++p)
        BX_RC_CHECK(std::fabs(utility_data[p] - want_utility[p]) <= model_tolerance * (1 + std::fabs(want_utility[p])),
                    "generated utility " << p << " is " << utility_data[p] << ", want " << want_utility[p] << " of "
                                         << text_of(utility_expressions[shared ? 0 : p]));

    // The NET text keeps the models: read back, they generate the same
    // tables.
    note(w, "models NET text");
    const std::string file = scratch_file(".models.net");
    expect_code("bx_domain_save_as_net", bx_domain_save_as_net(d, file.c_str()), 0);
    std::unique_ptr<_bx_domain_structure, domain_deleter> read(bx_net_parse_domain(file.c_str(), nullptr, nullptr));
    // The scratch file is removed right after parsing, whether or not the parse succeeded.
    std::remove(file.c_str());
    BX_RC_CHECK(read && bx_error_code() == 0, "the NET file of models does not read back, code " << bx_error_code());
    bx_node_t read_utility = nullptr;
    // d holds exactly one utility node when it is saved, so a search by category finds that node.
    for (bx_node_t n = bx_domain_get_first_node(read.get()); n; n = bx_node_get_next(n))
        if (bx_node_get_category(n) == bx_node_category_utility) read_utility = n;
    BX_RC_CHECK(read_utility && bx_node_get_model(read_utility), "the utility model was not read back");
    expect_code("bx_domain_generate_tables", bx_domain_generate_tables(read.get()), 0);
    const number* read_data = bx_table_get_data(bx_node_get_table(read_utility));
    for (size_t p = 0; p < parent_states; ++p)
        BX_RC_CHECK(read_data[p] == utility_data[p], "the read model generates utility " << read_data[p] << " for " << utility_data[p]);
    // A function node's value: its constant expression, once compiled.
    {
        // The function node is added to d after the NET file was written, so the read domain is
        // unaffected.
        bx_node_t function = bx_domain_new_node(d, bx_node_category_function, bx_node_kind_none);
        BX_RC_CHECK(function, "no function node, code " << bx_error_code());
        // An empty node list gives the function node a single expression.
        bx_model_t model = bx_node_new_model(function, none);
        BX_RC_CHECK(model && bx_model_get_size(model) == 1, "the function node's model");
        // Sometimes the factors are extreme, so that the product (finite
        // operands) leaves the range of a double: the value then fails with
        // overflow rather than come back infinite.
        auto factor = [&w]() -> built {
            if (!w.chance(0.3)) return number_leaf(w);
            // For example, 1e308 * 1e308 or DBL_MAX * 1e200 exceed the double range, while 1e-300
            // * 1e200 = 1e-100 stays finite.
            const double v = w.pick(std::vector<double>{1e308, -1e308, 1e200, 1e-300, DBL_MAX});
            return {bx_number_make_expression(v), [v](double) { return v; }};
        };
        built a = factor(), b = factor();
        // The argument 0 is ignored, since both factors are number leaves.
        const double want = a.value(0) * b.value(0);
        expect_code("bx_model_set_expression",
                    bx_model_set_expression(model, 0, composite(bx_operator_multiply, {a.expression, b.expression})), 0);
        expect_code("bx_domain_compile", bx_domain_compile(d), 0);
        const double got = bx_node_get_value(function);
        // A finite product must come back exactly with code 0. An infinite one must come back as
        // -1 with the overflow code.
        if (std::isfinite(want)) {
            BX_RC_CHECK(bx_error_code() == 0 && got == want, "the function node's value " << got << ", want " << want);
        } else {
            BX_RC_CHECK(bx_error_code() == bx_error_overflow && got == -1,
                        "the function node's value " << got << " beyond the range, code " << bx_error_code());
        }
        // A chance node has no such value, so the call yields -1 with the usage code.
        BX_RC_CHECK(bx_node_get_value(child) == -1 && bx_error_code() == usage, "a value of a chance node");
    }
    // After its model is deleted, the child reports no model, with code 0.
    expect_code("bx_model_delete", bx_model_delete(child_model), 0);
    BX_RC_CHECK(!bx_node_get_model(child) && bx_error_code() == 0, "a deleted model stays");
}

}  // namespace bx::test::random_calls
