// tests/model/names_test.cpp: the name syntax in domains and classes,
// uniqueness, default names, the hash index (its sizes, rebuilding, and
// lookups without it after an allocation failure) and the conversion of
// names read from older files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/model.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::detail::fail_allocation_after;

using bx::test::domain_ptr;

using bx::test::fake_collection;

// Every test node is a discrete chance node. Its default name is the category letter C followed by
// its serial number, so the i-th node made in a fresh domain is named C plus i the first time its
// name is asked for.
bx_node_t chance(bx_domain_t domain)
{
    return bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
}

std::vector<bx_node_t> add_nodes(bx_domain_t domain, size_t count)
{
    // Handles are kept in creation order, so in a fresh domain nodes[k] gets the default name
    // C(k+1). For example, nodes[1] becomes C2.
    std::vector<bx_node_t> nodes;
    for (size_t i = 0; i < count; ++i) nodes.push_back(chance(domain));
    return nodes;
}

// The bucket a name belongs in, computed here from the definition of the
// hash (64-bit FNV-1a, reduced modulo the bucket count).
size_t bucket_of(const std::string& name, size_t size)
{
    // The library's hash is recomputed here, not called. Each byte is XORed in before the
    // multiply, which is the 1a order. The unsigned char keeps bytes above 127 from sign-extending
    // into the XOR.
    uint64_t h = 0xcbf29ce484222325;
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3;
    // The reduction must match the library's exactly; otherwise index_holds searches the wrong
    // bucket and reports a correct index as missing the node.
    return size_t(h % size);
}

bool index_holds(bx_domain_t domain, bx_node_t node)
{
    // Only the bucket the hash selects is searched, so a true result shows the entry exists and
    // sits where lookups will look. No index, or an unnamed node, counts as not held.
    if (!domain->name_index || !node->name) return false;
    for (_bx_name_entry* entry = domain->name_index[bucket_of(node->name, domain->name_index_size)];
         entry; entry = entry->next)
        if (entry->node == node) return true;
    return false;
}

size_t index_entry_count(bx_domain_t domain)
{
    // Counts the entries over all buckets; after a dropped index name_index_size is 0, so the loop
    // does not run and the count is 0.
    size_t count = 0;
    for (size_t i = 0; i < domain->name_index_size; ++i)
        for (_bx_name_entry* entry = domain->name_index[i]; entry; entry = entry->next) ++count;
    return count;
}

TEST(NameSyntax, InDomainsAndClasses)
{
    domain_ptr domain(bx_new_domain());
    domain_ptr class_(bx_new_domain());
    // Giving the second domain a class collection makes it behave as a class, where dotted names
    // are refused.
    class_->class_collection = fake_collection;
    bx_node_t in_domain = chance(domain.get());
    bx_node_t in_class = chance(class_.get());
    struct Case {
        const char* name;
        bool in_domain;
        bool in_class;
    } const cases[] = {
        {"A", true, true},         {"_x1", true, true},      {"a_b", true, true},
        {"_", true, true},         {"Z9_z", true, true},     {"1a", false, false},
        {"a-b", false, false},     {"a b", false, false},    {"", false, false},
        {"\xc3\xa9t\xc3\xa9", false, false},                 {"a$", false, false},
        {"inst.node", true, false}, {"a.b.c", true, false},  {"a._b2", true, false},
        {"a..b", false, false},    {".a", false, false},     {"a.", false, false},
        {"a.1b", false, false},    {".", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Success returns 0 and failure returns the error code itself, and that code is also left
        // for bx_error_code().
        EXPECT_EQ(c.in_domain ? 0 : bx_error_invalid_name, bx_node_set_name(in_domain, c.name));
        EXPECT_EQ(c.in_domain ? 0 : bx_error_invalid_name, bx_error_code());
        EXPECT_EQ(c.in_class ? 0 : bx_error_invalid_name, bx_node_set_name(in_class, c.name));
        // The node keeps the last accepted name across cases, and the list opens with valid names,
        // so a refused name must leave some other, non-null name in place.
        if (c.in_domain) EXPECT_STREQ(c.name, in_domain->name);
        else EXPECT_STRNE(c.name, in_domain->name);
    }
    // A null node or a null name is a usage error, not an invalid name.
    EXPECT_EQ(bx_error_usage, bx_node_set_name(nullptr, "a"));
    EXPECT_EQ(bx_error_usage, bx_node_set_name(in_domain, nullptr));
}

TEST(NodeNames, UniquenessAndTheSameName)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t a = chance(domain.get()), b = chance(domain.get());
    ASSERT_EQ(0, bx_node_set_name(a, "Rain"));
    ASSERT_EQ(0, bx_node_set_name(b, "Wet"));
    stale_error_code();
    // The clash is with a different node, so it fails with bx_error_twice, and b keeps Wet.
    EXPECT_EQ(bx_error_twice, bx_node_set_name(b, "Rain"));
    EXPECT_EQ(bx_error_twice, bx_error_code());
    EXPECT_STREQ("Wet", b->name);
    // Setting a node's own current name is not a clash with itself.
    EXPECT_EQ(0, bx_node_set_name(a, "Rain"));

    // The same name is accepted at once, without the syntax check.
    ASSERT_EQ(0, _bx_node_set_name(a, "1st"));
    // An unchanged name returns at once, before the syntax check, so the public setter accepts 1st
    // and leaves the code at none.
    EXPECT_EQ(0, bx_node_set_name(a, "1st"));
    EXPECT_EQ(bx_error_none, bx_error_code());

    // A failed copy keeps the old name.
    fail_allocation_after(0);
    EXPECT_EQ(bx_error_no_memory, bx_node_set_name(b, "Dry"));
    fail_allocation_after(-1);
    EXPECT_STREQ("Wet", b->name);
    // Both lookups show the lookup structures still map Wet to b and know nothing of Dry.
    EXPECT_EQ(b, bx_domain_get_node_by_name(domain.get(), "Wet"));
    EXPECT_EQ(nullptr, bx_domain_get_node_by_name(domain.get(), "Dry"));
}

TEST(NodeNames, LookupArgumentsAndMisses)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t a = chance(domain.get());
    ASSERT_EQ(0, bx_node_set_name(a, "a"));
    stale_error_code();
    EXPECT_EQ(nullptr, bx_domain_get_node_by_name(nullptr, "a"));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_domain_get_node_by_name(domain.get(), nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    stale_error_code();
    EXPECT_EQ(nullptr, bx_class_get_node_by_name(nullptr, "a"));
    EXPECT_EQ(bx_error_usage, bx_error_code());
    // A miss is not an error: the call returns null and the code stays bx_error_none.
    EXPECT_EQ(nullptr, bx_domain_get_node_by_name(domain.get(), "b"));
    EXPECT_EQ(bx_error_none, bx_error_code());
    // The class view of the domain finds the same nodes as the domain lookup.
    EXPECT_EQ(a, bx_class_get_node_by_name(_bx_domain_class(domain.get()), "a"));
}

TEST(DefaultNames, LetterAndSerialNumberOrTheNextFreeNumber)
{
    domain_ptr domain(bx_new_domain());
    std::vector<bx_node_t> nodes = add_nodes(domain.get(), 3);
    EXPECT_STREQ("C2", bx_node_get_name(nodes[1]));
    EXPECT_EQ(bx_error_none, bx_error_code());
    // The generated name is stored on the node and is findable by lookup, not made afresh on each
    // call.
    EXPECT_STREQ("C2", nodes[1]->name);  // stored
    EXPECT_EQ(nodes[1], bx_domain_get_node_by_name(domain.get(), "C2"));

    domain_ptr taken(bx_new_domain());
    nodes = add_nodes(taken.get(), 3);
    ASSERT_EQ(0, bx_node_set_name(nodes[0], "C2"));
    // nodes[1] would be C2, which nodes[0] holds, so it falls back to the node count plus one: 3 +
    // 1 = C4.
    EXPECT_STREQ("C4", bx_node_get_name(nodes[1]));  // node count + 1
    ASSERT_EQ(0, bx_node_set_name(nodes[1], "C4"));
    ASSERT_EQ(0, bx_node_set_name(nodes[1], "x"));
    // nodes[1] gives C4 up by becoming x, so nodes[2] can take it.
    ASSERT_EQ(0, bx_node_set_name(nodes[2], "C4"));
    // The name is cleared behind the API's back; with three nodes no index is built, so nothing
    // stale is left.
    _bx_free(nodes[1]->name);
    nodes[1]->name = nullptr;
    // The trace now runs C2 (taken by nodes[0]), then C4 (taken by nodes[2]), then the next free
    // number, C5.
    EXPECT_STREQ("C5", bx_node_get_name(nodes[1]));

    domain_ptr categories(bx_new_domain());
    bx_node_t f = bx_domain_new_node(categories.get(), bx_node_category_function, bx_node_kind_none);
    bx_node_t d = bx_domain_new_node(categories.get(), bx_node_category_decision, bx_node_kind_discrete);
    bx_node_t u = bx_domain_new_node(categories.get(), bx_node_category_utility, bx_node_kind_none);
    bx_node_t i = _bx_domain_new_node(categories.get(), bx_node_category_instance, bx_node_kind_none,
                                      bx_node_subtype_label);
    bx_node_t c = chance(categories.get());
    EXPECT_STREQ("F1", bx_node_get_name(f));
    EXPECT_STREQ("D2", bx_node_get_name(d));
    EXPECT_STREQ("U3", bx_node_get_name(u));
    EXPECT_STREQ("I4", bx_node_get_name(i));
    EXPECT_STREQ("C5", bx_node_get_name(c));

    stale_error_code();
    EXPECT_EQ(nullptr, bx_node_get_name(nullptr));
    EXPECT_EQ(bx_error_usage, bx_error_code());
}

TEST(DefaultNames, OutputClonesAreNamedAfterInstanceAndOutput)
{
    domain_ptr q(bx_new_domain()), p(bx_new_domain());
    q->class_collection = p->class_collection = fake_collection;
    bx_node_t out = chance(q.get());
    ASSERT_EQ(0, bx_node_set_name(out, "out"));
    bx_node_t instance = _bx_domain_new_node(p.get(), bx_node_category_instance, bx_node_kind_none,
                                             bx_node_subtype_label);
    ASSERT_EQ(0, bx_node_set_name(instance, "inst"));
    bx_node_t clone = chance(p.get()), second = chance(p.get());
    // Setting master and instance by hand makes both nodes look like clones of out inside the
    // instance named inst.
    for (bx_node_t node : {clone, second}) {
        node->master = out;
        node->instance = instance;
    }
    // The name is the instance name, an underscore, and the output's name.
    EXPECT_STREQ("inst_out", bx_node_get_name(clone));
    // second would get the same name, so it falls back to letter and serial. It is p's third node
    // after the instance and clone, so it is C3.
    EXPECT_STREQ("C3", bx_node_get_name(second));  // inst_out is taken
    for (bx_node_t node : {clone, second}) node->master = nullptr;

    // Without a name on the instance the category letter is used.
    domain_ptr r(bx_new_domain());
    r->class_collection = fake_collection;
    bx_node_t unnamed_instance = _bx_domain_new_node(r.get(), bx_node_category_instance,
                                                     bx_node_kind_none, bx_node_subtype_label);
    bx_node_t clone2 = chance(r.get());
    clone2->instance = unnamed_instance;
    clone2->master = out;
    // r's nodes are the instance (serial 1) and clone2 (serial 2), so the fallback is C2. Naming
    // the clone does not name the instance.
    EXPECT_STREQ("C2", bx_node_get_name(clone2));
    EXPECT_EQ(nullptr, unnamed_instance->name);
    clone2->master = nullptr;
}

TEST(DefaultNames, FailedNamingReturnsNullWithTheCode)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t node = chance(domain.get());
    // The allocation for the generated text fails. get_name returns null and leaves the name
    // unset, so the next call, with allocation restored, can still produce C1.
    fail_allocation_after(0);
    EXPECT_EQ(nullptr, bx_node_get_name(node));
    fail_allocation_after(-1);
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
    EXPECT_EQ(nullptr, node->name);
    EXPECT_STREQ("C1", bx_node_get_name(node));
}

TEST(NameIndex, BuiltPastTenNodesAndRebuiltWhenTooSmall)
{
    domain_ptr domain(bx_new_domain());
    std::vector<bx_node_t> nodes = add_nodes(domain.get(), 10);
    for (bx_node_t node : nodes) ASSERT_NE(nullptr, bx_node_get_name(node));
    EXPECT_EQ(nodes[9], bx_domain_get_node_by_name(domain.get(), "C10"));
    // Up to ten nodes, lookups scan the node list and build no index.
    EXPECT_EQ(nullptr, domain->name_index);  // ten nodes are scanned

    nodes.push_back(chance(domain.get()));
    // With an eleventh node the lookup builds the index. Its size is 11, the smallest prime not
    // below the node count.
    EXPECT_EQ(nodes[0], bx_domain_get_node_by_name(domain.get(), "C1"));
    ASSERT_NE(nullptr, domain->name_index);
    EXPECT_EQ(size_t{11}, domain->name_index_size);
    // Only named nodes get entries, and the eleventh node has not been asked its name yet.
    EXPECT_EQ(size_t{10}, index_entry_count(domain.get()));  // the eleventh has no name yet
    for (size_t i = 0; i < 10; ++i) EXPECT_TRUE(index_holds(domain.get(), nodes[i]));

    // A node named while the index exists gets an entry.
    EXPECT_STREQ("C11", bx_node_get_name(nodes[10]));
    EXPECT_TRUE(index_holds(domain.get(), nodes[10]));

    // 12 nodes: 11 x 2 is not below 12, the index stays.
    nodes.push_back(chance(domain.get()));
    // The size is checked again at each lookup and the index is rebuilt only when twice the size
    // is below the node count; 22 is not below 12.
    EXPECT_EQ(nullptr, bx_domain_get_node_by_name(domain.get(), "none"));
    EXPECT_EQ(size_t{11}, domain->name_index_size);

    // 23 nodes: 11 x 2 < 23, rebuilt with the smallest prime not below 23.
    while (nodes.size() < 23) nodes.push_back(chance(domain.get()));
    for (size_t i = 11; i < 23; ++i) ASSERT_NE(nullptr, bx_node_get_name(nodes[i]));
    // 22 < 23, so this lookup rebuilds the index with 23 buckets and enters all 23 named nodes.
    EXPECT_EQ(nodes[17], bx_domain_get_node_by_name(domain.get(), "C18"));
    EXPECT_EQ(size_t{23}, domain->name_index_size);
    EXPECT_EQ(size_t{23}, index_entry_count(domain.get()));
    for (bx_node_t node : nodes) EXPECT_TRUE(index_holds(domain.get(), node));

    // 24 nodes: 23 x 2 is not below 24, the index stays; deletions never
    // shrink it.
    nodes.push_back(chance(domain.get()));
    // 46 is not below 24, so the index keeps 23 buckets.
    EXPECT_EQ(nullptr, bx_domain_get_node_by_name(domain.get(), "C99"));
    EXPECT_EQ(size_t{23}, domain->name_index_size);
    while (nodes.size() > 3) {
        ASSERT_EQ(0, bx_node_delete(nodes.back()));
        nodes.pop_back();
    }
    // Deletion removes each deleted node's entry but never resizes, so 23 buckets remain with 3
    // entries.
    EXPECT_EQ(nodes[2], bx_domain_get_node_by_name(domain.get(), "C3"));
    EXPECT_EQ(size_t{23}, domain->name_index_size);
    EXPECT_EQ(size_t{3}, index_entry_count(domain.get()));
}

TEST(NameIndex, SizesArePrimes)
{
    struct Case {
        size_t nodes;
        size_t size;
    } const cases[] = {{11, 11}, {12, 13}, {14, 17}, {24, 29}, {90, 97}};
    for (const Case& c : cases) {
        domain_ptr domain(bx_new_domain());
        add_nodes(domain.get(), c.nodes);
        // The nodes are unnamed, so this miss only serves to make the lookup build the index.
        EXPECT_EQ(nullptr, bx_domain_get_node_by_name(domain.get(), "x"));
        EXPECT_EQ(c.size, domain->name_index_size) << c.nodes << " nodes";
    }
}

// Generated names that differ only in their digits spread over the
// buckets: with about one name per bucket no bucket holds many.
TEST(NameIndex, GeneratedNamesSpreadOverTheBuckets)
{
    domain_ptr domain(bx_new_domain());
    std::vector<bx_node_t> nodes = add_nodes(domain.get(), 5000);
    for (size_t i = 0; i < nodes.size(); ++i) {
        std::string name = "N";
        name += std::to_string(i);
        // Names N0 to N4999 share their first letter and differ only in their digits, which is the
        // input that must still spread.
        ASSERT_EQ(0, bx_node_set_name(nodes[i], name.c_str()));
    }
    EXPECT_EQ(nodes[4321], bx_domain_get_node_by_name(domain.get(), "N4321"));
    ASSERT_NE(nullptr, domain->name_index);
    size_t longest = 0;
    for (size_t i = 0; i < domain->name_index_size; ++i) {
        size_t length = 0;
        for (_bx_name_entry* entry = domain->name_index[i]; entry; entry = entry->next) ++length;
        longest = std::max(longest, length);
    }
    // With about one name per bucket, a chain of more than twelve would mean the hash clusters
    // these names.
    EXPECT_LE(longest, size_t{12}) << "names pile up in one bucket";
    for (bx_node_t node : nodes) EXPECT_TRUE(index_holds(domain.get(), node));
}

TEST(NameIndex, RenamingMovesTheEntry)
{
    domain_ptr domain(bx_new_domain());
    std::vector<bx_node_t> nodes = add_nodes(domain.get(), 12);
    ASSERT_EQ(0, bx_node_set_name(nodes[4], "before"));
    // The lookup builds the index; only nodes[4] is named, so it holds one entry.
    ASSERT_EQ(nodes[4], bx_domain_get_node_by_name(domain.get(), "before"));
    ASSERT_NE(nullptr, domain->name_index);
    ASSERT_EQ(0, bx_node_set_name(nodes[4], "after"));
    EXPECT_EQ(nullptr, bx_domain_get_node_by_name(domain.get(), "before"));
    EXPECT_EQ(nodes[4], bx_domain_get_node_by_name(domain.get(), "after"));
    EXPECT_TRUE(index_holds(domain.get(), nodes[4]));
    // The rename removed the old entry rather than adding a second one.
    EXPECT_EQ(size_t{1}, index_entry_count(domain.get()));
    // The unique-name check still sees the renamed node.
    EXPECT_EQ(bx_error_twice, bx_node_set_name(nodes[5], "after"));
}

TEST(NameIndex, AllocationFailuresDropTheIndexButNotTheLookups)
{
    domain_ptr domain(bx_new_domain());
    std::vector<bx_node_t> nodes = add_nodes(domain.get(), 5);
    for (bx_node_t node : nodes) ASSERT_NE(nullptr, bx_node_get_name(node));
    for (bx_node_t node : add_nodes(domain.get(), 6)) nodes.push_back(node);
    // No lookup has run yet, so eleven nodes exist without an index.
    ASSERT_EQ(nullptr, domain->name_index);

    // The buckets cannot be made: no index, the list is scanned.
    fail_allocation_after(0);
    // The bucket array cannot be allocated, so the lookup falls back to scanning and still
    // succeeds with no error code.
    EXPECT_EQ(nodes[2], bx_domain_get_node_by_name(domain.get(), "C3"));
    fail_allocation_after(-1);
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(nullptr, domain->name_index);

    // An entry cannot be made while building: the index is freed again.
    fail_allocation_after(2);
    EXPECT_EQ(nodes[3], bx_domain_get_node_by_name(domain.get(), "C4"));
    fail_allocation_after(-1);
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(nullptr, domain->name_index);
    EXPECT_EQ(size_t{0}, domain->name_index_size);

    // Built at last; then naming a node whose entry cannot be made drops the
    // index but keeps the name.
    EXPECT_EQ(nodes[3], bx_domain_get_node_by_name(domain.get(), "C4"));
    ASSERT_NE(nullptr, domain->name_index);
    fail_allocation_after(1);  // the copy of the name succeeds, the entry fails
    // Losing the entry does not fail the rename: the index is dropped and the name kept.
    EXPECT_EQ(0, bx_node_set_name(nodes[8], "late"));
    fail_allocation_after(-1);
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_EQ(nullptr, domain->name_index);
    EXPECT_STREQ("late", nodes[8]->name);
    // Since the index was dropped, this lookup rebuilds it, so the next line finds late in it.
    EXPECT_EQ(nodes[8], bx_domain_get_node_by_name(domain.get(), "late"));
    EXPECT_TRUE(index_holds(domain.get(), nodes[8]));  // the next lookup rebuilt it
}

TEST(ConvertNames, OldNamesBecomeValidAndUnique)
{
    domain_ptr domain(bx_new_domain());
    bx_node_t older = chance(domain.get());
    bx_node_t newer = chance(domain.get());
    bx_node_t valid = chance(domain.get());
    bx_node_t dotted = chance(domain.get());
    bx_node_t unnamed = chance(domain.get());
    bx_node_t empty = chance(domain.get());
    bx_node_t long_name = chance(domain.get());
    std::string long_text(150, 'x');
    // A single '-' deep inside a 150-character name checks that conversion fixes characters
    // without truncating.
    long_text[70] = '-';
    // The internal setter stores these names without the syntax check, as a reader of older files
    // would.
    ASSERT_EQ(0, _bx_node_set_name(older, "2nd node"));
    ASSERT_EQ(0, _bx_node_set_name(newer, "2nd-node"));
    ASSERT_EQ(0, _bx_node_set_name(valid, "Fine_1"));
    ASSERT_EQ(0, _bx_node_set_name(dotted, "a.b"));
    ASSERT_EQ(0, _bx_node_set_name(empty, ""));
    ASSERT_EQ(0, _bx_node_set_name(long_name, long_text.c_str()));

    // Each disallowed character becomes '_', including a leading digit, space, '-' and '.'. An
    // empty name becomes "_", and unnamed nodes stay unnamed.
    EXPECT_EQ(0, _bx_convert_node_names(domain.get()));
    EXPECT_EQ(bx_error_none, bx_error_code());
    EXPECT_STREQ("_nd_node", newer->name);  // met first in the newest-first walk
    // Both old names convert to _nd_node. The node met second in the newest-first walk gets an
    // underscore appended to keep names unique.
    EXPECT_STREQ("_nd_node_", older->name);
    EXPECT_STREQ("Fine_1", valid->name);
    EXPECT_STREQ("a_b", dotted->name);
    EXPECT_EQ(nullptr, unnamed->name);
    EXPECT_STREQ("_", empty->name);
    long_text[70] = '_';
    EXPECT_EQ(long_text, long_name->name);
    EXPECT_EQ(older, bx_domain_get_node_by_name(domain.get(), "_nd_node_"));

    fail_allocation_after(0);
    // With no allocation allowed, the conversion reports bx_error_no_memory.
    EXPECT_EQ(bx_error_no_memory, _bx_convert_node_names(domain.get()));
    fail_allocation_after(-1);
}

}  // namespace
