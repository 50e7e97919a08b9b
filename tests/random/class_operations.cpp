// class_operations.cpp: the operation of the random call-sequence test over
// classes and instances. It builds a class collection of its own: an inner
// class with an input and an output, and an outer class with a node bound
// to the input, an instance of the inner class and a child of the output
// clone. It reads back every record it set, unfolds the outer class into a
// domain whose beliefs it holds to enumeration, writes the collection as
// NET text and reads it back, and tries the refusals (cyclic instances, a
// class that still has instances, foreign bindings).
#include "random/operations.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace bx::test::random_calls {

namespace {

// Beliefs of the unfolded domain against the sum over its tables worked out
// apart.
constexpr double class_tolerance = per_number_type(1e-4, 1e-9);

// Lets a unique_ptr own a class collection, so bx_cc_delete runs when the pointer leaves scope;
// the collection read back from NET text is held the same way.
struct collection_deleter {
    void operator()(_bx_cc_structure* cc) const { bx_cc_delete(cc); }
};
// Same for domains: each unfolded domain is deleted with bx_domain_delete when its block ends.
struct domain_deleter {
    void operator()(_bx_domain_structure* d) const { bx_domain_delete(d); }
};

// Fills a node's table with random ordinary columns, normalized; returns it.
std::vector<double> random_table(world& w, bx_node_t node, size_t states)
{
    bx_table_t table = bx_node_get_table(node);
    BX_RC_CHECK(table, "no table");
    number* data = bx_table_get_data(table);
    // The loop treats the table as consecutive columns of `states` entries each, so size must be a
    // multiple of states; a binary node with one binary parent has size 4, with columns [0,1] and
    // [2,3].
    const size_t size = bx_table_get_size(table);
    std::vector<double> result(size);
    for (size_t begin = 0; begin < size; begin += states) {
        double sum = 0;
        // Draws the raw column into result and sums it, so the next line can normalize the column
        // to sum 1.
        for (size_t s = 0; s < states; ++s) sum += result[begin + s] = double(ordinary_entry(w));
        for (size_t s = 0; s < states; ++s) data[begin + s] = number(result[begin + s] / sum);
        // Reads the stored values back, so the returned copy equals the table after rounding to
        // `number`; the expected beliefs are then worked out from exactly what the library holds.
        for (size_t s = 0; s < states; ++s) result[begin + s] = double(data[begin + s]);
    }
    return result;
}

// Scans a null-terminated node array; a null list counts as empty and yields false.
bool listed(bx_node_t* list, bx_node_t node)
{
    for (; list && *list; ++list)
        if (*list == node) return true;
    return false;
}

// The beliefs of Y in a domain unfolded from the outer class: P(Y) =
// sum over a, x of P(a) P(x | a) P(y | x).
void check_unfolded(bx_domain_t d, const std::vector<double>& a, const std::vector<double>& x,
                    const std::vector<double>& y, const char* what)
{
    // The unfolded domain names the copy of an instance's node by the instance name, a dot and the
    // node name, as in J.X.
    bx_node_t node_y = bx_domain_get_node_by_name(d, "Y");
    BX_RC_CHECK(node_y && bx_domain_get_node_by_name(d, "A") && bx_domain_get_node_by_name(d, "J.X"),
                what << ": the unfolded domain lacks its nodes");
    BX_RC_CHECK(!bx_domain_get_node_by_name(d, "J.I"), what << ": a bound input was unfolded");
    expect_code("bx_domain_compile", bx_domain_compile(d), 0);
    for (size_t sy = 0; sy < 2; ++sy) {
        double want = 0;
        for (size_t sa = 0; sa < 2; ++sa)
            for (size_t sx = 0; sx < 2; ++sx) want += a[sa] * x[sa * 2 + sx] * y[sx * 2 + sy];
        const double got = bx_node_get_belief(node_y, sy);
        BX_RC_CHECK(std::fabs(got - want) <= class_tolerance, what << ": belief of Y " << got << ", want " << want);
    }
}

}  // namespace

// The steps run in order: bindings and tables are set before unfolding, and the collection is
// saved and read back before the interface edits remove the binding and the output.
void run_classes(world& w)
{
    note(w, "classes: an inner class instantiated in an outer one");
    std::unique_ptr<_bx_cc_structure, collection_deleter> owner(bx_new_class_collection());
    bx_class_collection_t cc = owner.get();
    BX_RC_CHECK(cc, "bx_new_class_collection failed");
    // Only anchor's address is used, as a user data pointer that can be told apart from any other.
    int anchor = 0;
    expect_code("bx_cc_set_user_data", bx_cc_set_user_data(cc, &anchor), 0);
    BX_RC_CHECK(bx_cc_get_user_data(cc) == &anchor, "collection user data lost");
    bx_class_t inner = bx_cc_new_class(cc), outer = bx_cc_new_class(cc);
    BX_RC_CHECK(inner && outer && bx_class_get_class_collection(inner) == cc, "bx_cc_new_class failed");
    // A new class already has a non-empty default name before any bx_class_set_name.
    BX_RC_CHECK(bx_class_get_name(inner) && *bx_class_get_name(inner), "a class without a default name");
    expect_code("bx_class_set_name", bx_class_set_name(inner, "Inner"), 0);
    expect_code("bx_class_set_name", bx_class_set_name(outer, "Outer"), 0);
    // Outer may not take a name that Inner already holds; the check below shows Outer keeps its
    // name after the refusal.
    expect_code("bx_class_set_name twice", bx_class_set_name(outer, "Inner"), bx_error_twice);
    expect_code("bx_class_set_name bad", bx_class_set_name(outer, "9"), bx_error_invalid_name);
    // A failed name lookup returns null but leaves the error code at 0, so a miss is not an error.
    BX_RC_CHECK(std::strcmp(bx_class_get_name(outer), "Outer") == 0 && bx_cc_get_class_by_name(cc, "Inner") == inner &&
                    !bx_cc_get_class_by_name(cc, "None") && bx_error_code() == 0,
                "class names");
    // The member array is null-terminated and lists the classes in creation order.
    bx_class_t* members = bx_cc_get_members(cc);
    BX_RC_CHECK(members && members[0] == inner && members[1] == outer && !members[2], "the collection's members");
    expect_code("bx_class_set_user_data", bx_class_set_user_data(inner, &anchor), 0);
    BX_RC_CHECK(bx_class_get_user_data(inner) == &anchor, "class user data lost");
    expect_code("bx_class_set_attribute", bx_class_set_attribute(inner, "purpose", "test"), 0);
    BX_RC_CHECK(std::strcmp(bx_class_get_attribute(inner, "purpose"), "test") == 0 &&
                    bx_class_get_first_attribute(inner),
                "class attribute lost");
    expect_code("bx_class_set_node_size", bx_class_set_node_size(inner, 40, 30), 0);
    int width = 0, height = 0;
    expect_code("bx_class_get_node_size", bx_class_get_node_size(inner, &width, &height), 0);
    BX_RC_CHECK(width == 40 && height == 30, "class node size");
    expect_code("bx_class_set_log_file", bx_class_set_log_file(inner, nullptr), 0);

    // Inner: input I -> X, X an output.
    bx_node_t input = bx_class_new_node(inner, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t x = bx_class_new_node(inner, bx_node_category_chance, bx_node_kind_discrete);
    expect_code("bx_node_set_name", bx_node_set_name(input, "I"), 0);
    expect_code("bx_node_set_name", bx_node_set_name(x, "X"), 0);
    // A class node has no home domain: the call returns null and sets the error code to usage.
    BX_RC_CHECK(bx_node_get_home_class(x) == inner && !bx_node_get_home_domain(x) && bx_error_code() == usage,
                "the home of a class node");
    // X was created after I, yet the check expects it first in the class's node list.
    BX_RC_CHECK(bx_class_get_node_by_name(inner, "X") == x && bx_class_get_first_node(inner) == x, "class nodes");
    for (bx_node_t n : {input, x}) expect_code("bx_node_set_number_of_states", bx_node_set_number_of_states(n, 2), 0);
    expect_code("bx_node_add_to_inputs", bx_node_add_to_inputs(input), 0);
    expect_code("bx_node_add_parent", bx_node_add_parent(x, input), 0);
    // Inputs must have no parents, so X, now a child of I, is refused.
    expect_code("bx_node_add_to_inputs with parents", bx_node_add_to_inputs(x), usage);
    expect_code("bx_node_add_to_outputs", bx_node_add_to_outputs(x), 0);
    // An input cannot also be an output.
    expect_code("bx_node_add_to_outputs of an input", bx_node_add_to_outputs(input), usage);
    BX_RC_CHECK(bx_class_get_inputs(inner)[0] == input && !bx_class_get_inputs(inner)[1] &&
                    bx_class_get_outputs(inner)[0] == x && !bx_class_get_outputs(inner)[1],
                "inputs and outputs");
    // X has the binary parent I, so table_x holds four entries, one column per state of I.
    const std::vector<double> table_x = random_table(w, x, 2);
    // Findings cannot be entered on a class node; the call reports usage.
    BX_RC_CHECK(bx_node_enter_finding(x, 0, 1) == usage, "a finding on a class node");

    // Outer: A bound to I, instance J, Y child of J's output clone.
    bx_node_t a = bx_class_new_node(outer, bx_node_category_chance, bx_node_kind_discrete);
    bx_node_t y = bx_class_new_node(outer, bx_node_category_chance, bx_node_kind_discrete);
    expect_code("bx_node_set_name", bx_node_set_name(a, "A"), 0);
    expect_code("bx_node_set_name", bx_node_set_name(y, "Y"), 0);
    for (bx_node_t n : {a, y}) expect_code("bx_node_set_number_of_states", bx_node_set_number_of_states(n, 2), 0);
    bx_node_t instance = bx_class_new_instance(outer, inner);
    BX_RC_CHECK(instance && bx_error_code() == 0, "bx_class_new_instance failed, code " << bx_error_code());
    expect_code("bx_node_set_name", bx_node_set_name(instance, "J"), 0);
    // Inner may not contain itself. Outer already holds an instance of Inner, so an Outer inside
    // Inner would close a cycle; both calls return null with the cyclic-hierarchy code.
    BX_RC_CHECK(!bx_class_new_instance(inner, inner) && bx_error_code() == bx_error_cyclic_instance_hierarchy,
                "a class instantiated in itself");
    BX_RC_CHECK(!bx_class_new_instance(inner, outer) && bx_error_code() == bx_error_cyclic_instance_hierarchy,
                "a cycle of instances");
    BX_RC_CHECK(bx_node_get_instance_class(instance) == inner && listed(bx_class_get_instances(inner), instance),
                "the instance's class");
    // The instance has a clone of each output; the clone's master is X in Inner, and its instance
    // is J.
    bx_node_t clone = bx_node_get_output(instance, x);
    BX_RC_CHECK(clone && bx_node_get_master(clone) == x && bx_node_get_instance(clone) == instance,
                "the output clone, code " << bx_error_code());
    BX_RC_CHECK(!bx_node_get_output(instance, input) && bx_error_code() == usage, "a clone of an input");
    // An unbound input yields null with error code 0, which tells it apart from a failed call.
    BX_RC_CHECK(!bx_node_get_input(instance, input) && bx_error_code() == 0, "a binding before one was made");
    expect_code("bx_node_set_input", bx_node_set_input(instance, input, a), 0);
    BX_RC_CHECK(bx_node_get_input(instance, input) == a, "the binding");
    // Only inputs can be bound, so binding the output X is refused.
    expect_code("bx_node_set_input of a clone", bx_node_set_input(instance, x, a), usage);
    expect_code("bx_node_add_parent", bx_node_add_parent(y, clone), 0);
    // The tables are drawn after the parents are set, so A's table has two entries and Y's four,
    // one column per state of the clone.
    const std::vector<double> table_a = random_table(w, a, 2), table_y = random_table(w, y, 2);
    // The later belief checks still compare against the drawn tables, so they expect those tables
    // to remain after this call.
    expect_code("bx_class_generate_tables", bx_class_generate_tables(outer), 0);
    // Inner cannot be deleted while the instance J exists.
    expect_code("bx_class_delete with instances", bx_class_delete(inner), usage);
    {
        bx_expression_t e = bx_class_string_to_expression(outer, "A", nullptr, nullptr);
        BX_RC_CHECK(e && bx_expression_get_node(e) == a, "a class expression of A");
        expect_code("bx_expression_delete", bx_expression_delete(e), 0);
    }
    {
        // Writes the names "Y A" to a file; the parsed list must follow that order and be
        // null-terminated, and the caller frees it with free.
        const std::string file = scratch_file(".classes.nodes");
        FILE* out = std::fopen(file.c_str(), "w");
        std::fputs("Y A\n", out);
        std::fclose(out);
        bx_node_t* nodes = bx_class_parse_nodes(outer, file.c_str(), nullptr, nullptr);
        std::remove(file.c_str());
        BX_RC_CHECK(nodes && nodes[0] == y && nodes[1] == a && !nodes[2], "the class node list");
        std::free(nodes);
    }

    // Unfolding.
    note(w, "classes: unfold the outer class");
    {
        std::unique_ptr<_bx_domain_structure, domain_deleter> unfolded(bx_class_create_domain(outer));
        BX_RC_CHECK(unfolded && bx_error_code() == 0, "bx_class_create_domain failed, code " << bx_error_code());
        bx_node_t copy_x = bx_domain_get_node_by_name(unfolded.get(), "J.X");
        // The source path of a copied node names the instance and then the master node in the
        // class, ending in null.
        bx_node_t* source = bx_node_get_source(copy_x);
        BX_RC_CHECK(source && source[0] == instance && source[1] == x && !source[2], "the source path of J.X");
        check_unfolded(unfolded.get(), table_a, table_x, table_y, "unfolded");
    }

    // NET text of the collection and of one class, read back.
    note(w, "classes: NET text");
    const std::string file = scratch_file(".classes.net");
    // Saving records the file name on the classes it wrote, which is checked on Outer.
    expect_code("bx_cc_save_as_net", bx_cc_save_as_net(cc, file.c_str()), 0);
    BX_RC_CHECK(bx_class_get_file_name(outer) && file == bx_class_get_file_name(outer), "the collection's file name");
    {
        std::unique_ptr<_bx_cc_structure, collection_deleter> read(bx_new_class_collection());
        std::string messages;
        // A lambda without captures converts to the handler's function pointer; it appends each
        // message to the string passed as data, so a failed parse can report them.
        bx_parse_error_handler_t handler = [](size_t, const char* message, void* data) {
            *static_cast<std::string*>(data) += message;
        };
        const int parsed = bx_net_parse_classes(file.c_str(), read.get(), nullptr, handler, &messages);
        BX_RC_CHECK(parsed == 0, "the collection's NET file does not read back, code " << parsed << ": " << messages);
        bx_class_t read_outer = bx_cc_get_class_by_name(read.get(), "Outer");
        BX_RC_CHECK(read_outer, "no class Outer read back");
        // Unfolding the class read back must give the same beliefs, so the tables survive the NET
        // text to within class_tolerance.
        std::unique_ptr<_bx_domain_structure, domain_deleter> unfolded(bx_class_create_domain(read_outer));
        BX_RC_CHECK(unfolded, "the class read back does not unfold, code " << bx_error_code());
        check_unfolded(unfolded.get(), table_a, table_x, table_y, "read back and unfolded");
    }
    // Overwrites the same file with Inner alone; this time it is parsed with no handler.
    expect_code("bx_class_save_as_net", bx_class_save_as_net(inner, file.c_str()), 0);
    {
        std::unique_ptr<_bx_cc_structure, collection_deleter> read(bx_new_class_collection());
        expect_code("bx_net_parse_classes", bx_net_parse_classes(file.c_str(), read.get(), nullptr, nullptr, nullptr), 0);
        BX_RC_CHECK(bx_cc_get_class_by_name(read.get(), "Inner"), "no class Inner read back");
    }
    std::remove(file.c_str());

    // Interface edits: a substitute class must match, inputs and outputs go.
    const int substituted = bx_node_substitute_class(instance, outer);
    BX_RC_CHECK(substituted == usage || substituted == bx_error_cyclic_instance_hierarchy,
                "an instance given its own home class: code " << substituted);
    // After the binding is removed, the input reads as unbound: null with error code 0.
    expect_code("bx_node_unset_input", bx_node_unset_input(instance, input), 0);
    BX_RC_CHECK(!bx_node_get_input(instance, input) && bx_error_code() == 0, "an unset binding stays");
    // Removing X from the outputs also drops J's clone: bx_node_get_output now fails with usage,
    // and Inner's output list is empty.
    expect_code("bx_node_remove_from_outputs", bx_node_remove_from_outputs(x), 0);
    BX_RC_CHECK(!bx_node_get_output(instance, x) && bx_error_code() == usage && !bx_class_get_outputs(inner)[0],
                "a removed output keeps its clone");
    expect_code("bx_node_remove_from_inputs", bx_node_remove_from_inputs(input), 0);
    // A node that is no longer an input cannot be removed from the inputs a second time.
    expect_code("bx_node_remove_from_inputs again", bx_node_remove_from_inputs(input), usage);
    // A plain domain joins the collection, and a class without instances
    // is deleted.
    bx_domain_t joined = bx_new_domain();
    // After it joins the collection, the domain is managed as a class, so bx_domain_delete refuses
    // it with usage.
    expect_code("bx_cc_add_domain", bx_cc_add_domain(cc, joined), 0);
    expect_code("bx_domain_delete of a class", bx_domain_delete(joined), usage);
    // A class is a domain record: the interface converts by a cast.
    expect_code("bx_class_delete", bx_class_delete(reinterpret_cast<bx_class_t>(joined)), 0);
    // A null domain is refused with usage.
    expect_code("bx_cc_add_domain NULL", bx_cc_add_domain(cc, nullptr), usage);
}

}  // namespace bx::test::random_calls
