// tests/files/net_classes_test.cpp: NET class files read into class
// collections: classes in file order, inputs and outputs named before
// their nodes, instances with input and output bindings in every form, the
// class loader (one that reads another file, one that does nothing, one
// that deletes classes), every message with its line and code, the
// clean-up that deletes exactly the classes a failed call added, and
// allocation failures that leave the collection as it was.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "files/files.h"
#include "model/model.h"
#include "support/net_text.h"
#include "support/parse_messages.h"
#include "support/test_classes.h"
#include "support/refusal.h"

namespace {

using bx::test::collection_ptr;
using bx::test::names_of;
using bx::test::parse_message;
using bx::test::temporary_file;

// What a parse reports and what its loader may read: the handler and the
// loader receive the same data pointer.
struct parse_context {
    // Each report the handler received, in the order it arrived, as a position and a text. In
    // these class files the position is the line number, as the expected messages show.
    std::vector<parse_message> messages;
    // Only names present here are read. For any other name, load_from_file records the request and
    // returns without adding a class.
    std::map<std::string, std::string> files;  // class name -> file the loader reads
    // This is recorded before the file lookup. Tests can therefore count the requests and see
    // their order even when nothing was found.
    std::vector<std::string> loaded;           // the names the loader was asked for
};

// Adapts the parser's message callback to the shared context. It copies the text, so the list
// keeps each message after the call returns.
void collect(size_t position, const char* message, void* data)
{
    static_cast<parse_context*>(data)->messages.push_back({position, message});
}

// Reads the file of the class asked for, if the context knows one.
void load_from_file(const char* name, bx_class_collection_t collection, void* data)
{
    auto* context = static_cast<parse_context*>(data);
    // The request is logged first, so asking for an unknown name still shows up in the list.
    context->loaded.push_back(name);
    // A known name is read with the same loader, handler and context, so that file can in turn ask
    // for further classes and its messages join the same list. The nested status is dropped; the
    // outer parse goes on with whatever the nested read left in the collection.
    auto file = context->files.find(name);
    if (file != context->files.end())
        (void)bx_net_parse_classes(file->second.c_str(), collection, load_from_file, collect, data);
}

// Logs the request but never adds a class, so every class it is asked for stays missing.
void load_nothing(const char* name, bx_class_collection_t, void* data)
{
    static_cast<parse_context*>(data)->loaded.push_back(name);
}

// Writes the text to a temporary file and parses that file. The default loader is load_from_file,
// which adds nothing unless the context's file map names the class.
bx_status_t parse_text(const std::string& text, bx_class_collection_t collection, parse_context& context,
                       bx_class_loader_t loader = load_from_file)
{
    // The file lives until the function returns, so it exists through the whole parse, including
    // any loader calls made during it.
    temporary_file file(text);
    return bx_net_parse_classes(file.path.c_str(), collection, loader, collect, &context);
}

// The member array ends with a null entry. Walking it gives the names in collection order, which
// the tests compare with file order and load order.
std::vector<std::string> class_names(bx_class_collection_t collection)
{
    std::vector<std::string> names;
    for (bx_class_t* member = bx_cc_get_members(collection); *member; ++member)
        names.push_back(bx_class_get_name(*member));
    return names;
}

bx_class_t class_named(bx_class_collection_t collection, const char* name)
{
    return bx_cc_get_class_by_name(collection, name);
}

// Finds the class by name first and the node in it second. The tests use it both for nodes that
// should exist and for nodes that should be gone.
bx_node_t node_of(bx_class_collection_t collection, const char* class_name, const char* node_name)
{
    return bx_class_get_node_by_name(class_named(collection, class_name), node_name);
}

// Box has the inputs X and Y (named before they are declared) and the
// output Out; Top binds both inputs, names the clone of Out, and places the
// instance.
const std::string box_and_top = "class Box\n{\n"
                                "    inputs = (X Y);\n"
                                "    outputs = (Out);\n"
                                "    node_size = (50 30);\n"
                                "    author = \"me\";\n"
                                "    node X { states = (\"x1\" \"x2\"); }\n"
                                "    node Y { states = (\"y1\" \"y2\"); }\n"
                                "    node Out { states = (\"o1\" \"o2\"); }\n"
                                "    potential (Out | X Y) { data = (0.1 0.9 0.2 0.8 0.3 0.7 0.4 0.6); }\n"
                                "}\n"
                                "class Top\n{\n"
                                "    node A { states = (\"x1\" \"x2\"); }\n"
                                "    node B { states = (\"y1\" \"y2\"); }\n"
                                "    instance I : Box (X = A, Y = B; O = Out) { label = \"inner\"; position = (-3 4); "
                                "note = \"n\"; }\n"
                                "    node C { states = (\"c1\" \"c2\"); }\n"
                                "    potential (C | O) { data = ((0.5 0.5) (0.25 0.75)); }\n"
                                "}\n";

// Checks a whole read of two classes from one file. It covers interface order, instance bindings,
// the output clone, attributes, declaration order, untouched user data, and finally the numbers of
// the unfolded network.
TEST(NetClasses, ReadsClassesInFileOrderWithTheirInterfacesAndInstances)
{
    collection_ptr collection = bx::test::new_collection();
    parse_context context;
    temporary_file file(box_and_top);
    // No loader is needed because Box is defined above Top in the same file, so the instance of
    // Box finds its class already read.
    ASSERT_EQ(0, bx_net_parse_classes(file.path.c_str(), collection.get(), nullptr, collect, &context));
    EXPECT_TRUE(context.messages.empty());
    // Classes join the collection in the order the file declares them.
    EXPECT_EQ((std::vector<std::string>{"Box", "Top"}), class_names(collection.get()));
    bx_class_t box = class_named(collection.get(), "Box"), top = class_named(collection.get(), "Top");
    // Each class records the path it was read from. Both classes here come from the one temporary
    // file.
    EXPECT_STREQ(file.path.c_str(), bx_class_get_file_name(box));
    EXPECT_STREQ(file.path.c_str(), bx_class_get_file_name(top));
    // Inputs keep the order given in inputs = (X Y), even though X and Y are declared only after
    // that line.
    EXPECT_EQ((std::vector<std::string>{"X", "Y"}), names_of(bx_class_get_inputs(box)));
    EXPECT_EQ(std::vector<std::string>{"Out"}, names_of(bx_class_get_outputs(box)));
    EXPECT_STREQ("me", bx_class_get_attribute(box, "author"));
    int width = 0, height = 0;
    // node_size = (50 30) is read into width and height.
    ASSERT_EQ(0, bx_class_get_node_size(box, &width, &height));
    EXPECT_EQ(50, width);

    bx_node_t instance = node_of(collection.get(), "Top", "I");
    ASSERT_NE(nullptr, instance);
    // The instance points to the Box object itself, not to a copy.
    EXPECT_EQ(box, bx_node_get_instance_class(instance));
    bx_node_t input_x = node_of(collection.get(), "Box", "X"), input_y = node_of(collection.get(), "Box", "Y");
    // The binding X = A makes Top's node A the input of the instance for Box's node X.
    EXPECT_EQ(node_of(collection.get(), "Top", "A"), bx_node_get_input(instance, input_x));
    EXPECT_EQ(node_of(collection.get(), "Top", "B"), bx_node_get_input(instance, input_y));
    // O = Out creates a node named O in Top as the clone of Box's output Out.
    bx_node_t clone = node_of(collection.get(), "Top", "O");
    EXPECT_EQ(clone, bx_node_get_output(instance, node_of(collection.get(), "Box", "Out")));
    // The potential (C | O) makes the clone O the first parent of C, so a clone can be used like
    // any node declared in Top.
    EXPECT_EQ(clone, bx_node_get_parents(node_of(collection.get(), "Top", "C"))[0]);
    EXPECT_STREQ("inner", bx_node_get_label(instance));
    int x = 0, y = 0;
    ASSERT_EQ(0, bx_node_get_position(instance, &x, &y));
    EXPECT_EQ(-3, x);
    EXPECT_STREQ("n", bx_node_get_attribute(instance, "note"));
    // Declaration order, as for domains.
    EXPECT_EQ((std::vector<std::string>{"A", "B", "I"}),
              std::vector<std::string>(
                  {bx_node_get_name(bx_class_get_first_node(top)),
                   bx_node_get_name(bx_node_get_next(bx_class_get_first_node(top))),
                   bx_node_get_name(bx_node_get_next(bx_node_get_next(bx_class_get_first_node(top))))}));
    // The parse must leave no scratch data in the user-data slots of any class or node, since
    // those slots belong to the client.
    for (bx_class_t class_ : {box, top}) {
        EXPECT_EQ(nullptr, bx_class_get_user_data(class_));
        for (bx_node_t node = bx_class_get_first_node(class_); node; node = bx_node_get_next(node))
            EXPECT_EQ(nullptr, bx_node_get_user_data(node));
    }

    // Unfolded, Top is a network over A, B, the copy of Box and C: A and B
    // uniform, so P(Out = o1) = (0.1 + 0.2 + 0.3 + 0.4) / 4 = 0.25.
    bx::test::domain_ptr runtime(bx_class_create_domain(top));
    // Unfolding Top into a runtime domain instantiates Box's table inside it.
    ASSERT_TRUE(runtime) << bx_error_name(bx_error_code());
    ASSERT_EQ(0, bx_domain_compile(runtime.get()));
    // Belief index 1 is c2. C's rows are (0.5 0.5) for O = o1 and (0.25 0.75) for O = o2. With
    // P(o1) = 0.25 and P(o2) = 0.75, P(c2) = 0.25 * 0.5 + 0.75 * 0.75 = 0.6875.
    EXPECT_NEAR(0.25 * 0.5 + 0.75 * 0.75, bx_node_get_belief(bx_domain_get_node_by_name(runtime.get(), "C"), 1), 1e-6);
}

TEST(NetClasses, AcceptsEveryFormOfBindingList)
{
    // The forms are: empty, a bare separator with and without a space, inputs only with and
    // without a trailing `;', outputs only, and two of each. In the last form P = Q clones Box's
    // second output Q as a new node P.
    const char* forms[] = {"()", "(;)", "(; )", "(X = A)", "(X = A;)", "(; O = Out)", "(X = A, Y = B; O = Out, P = Q)"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        collection_ptr collection = bx::test::new_collection();
        parse_context context;
        const std::string text = "class Box { inputs = (X Y); outputs = (Out Q); node X {} node Y {} node Out {} "
                                 "node Q {} }\nclass Top { node A {} node B {} instance I : Box " +
                                 std::string(form) + " {} }";
        // Box is defined in the same text, so the default loader with an empty file map is never
        // needed.
        EXPECT_EQ(0, parse_text(text, collection.get(), context));
        // The streamed message is evaluated only when the expectation fails, so messages[0] is
        // read only when a message exists.
        EXPECT_TRUE(context.messages.empty()) << context.messages[0];
    }
}

// Many instances bound to one node, as a class file of a large runtime
// domain holds them: each binding is looked at once, whatever the number of
// instances (a search of every binding per instance was quadratic), and
// every instance is bound as written.
TEST(NetClasses, EachBindingIsResolvedOnce)
{
    // 2000 instances are enough to make a per-instance search over all bindings show up as a large
    // count.
    constexpr size_t count = 2000;
    std::string text = "class Box { inputs = (X Y); node X {} node Y {} }\nclass Top { node A {} node B {}\n";
    for (size_t i = 0; i < count; ++i)
        text += "instance I" + std::to_string(i) + " : Box (" + (i % 2 ? "Y = B, X = A" : "X = B") + ") {}\n";
    text += "}\n";
    collection_ptr collection = bx::test::new_collection();
    parse_context context;
    // The counter is global, so only the difference across this parse is measured.
    const unsigned long before = bx::detail::class_bindings_resolved();
    ASSERT_EQ(0, parse_text(text, collection.get(), context));
    // The 3000 bindings must cost at most 2 * 2000 = 4000 resolutions. A search over every binding
    // per instance would run into the millions.
    EXPECT_LE(bx::detail::class_bindings_resolved() - before, 2 * count);

    const bx_node_t x = node_of(collection.get(), "Box", "X"), y = node_of(collection.get(), "Box", "Y");
    const bx_node_t a = node_of(collection.get(), "Top", "A"), b = node_of(collection.get(), "Top", "B");
    for (size_t i = 0; i < count; ++i) {
        const bx_node_t instance = node_of(collection.get(), "Top", ("I" + std::to_string(i)).c_str());
        ASSERT_NE(nullptr, instance) << i;
        // Odd instances bind X to A; even ones bind X to B.
        EXPECT_EQ(i % 2 ? a : b, bx_node_get_input(instance, x)) << i;
        // Y stays null wherever the text leaves it unbound.
        EXPECT_EQ(i % 2 ? b : nullptr, bx_node_get_input(instance, y)) << i;
    }
}

TEST(NetClasses, TheLoaderSuppliesMissingClassesFromOtherFiles)
{
    // Box lives in its own file, which the loader reads when Top first needs it.
    temporary_file box_file("class Box { inputs = (X); outputs = (Out); node X {} node Out {} }\n");
    const std::string top = "class Top { node A {} instance I : Box (X = A) {} instance J : Box () {} }\n";
    {
        collection_ptr collection = bx::test::new_collection();
        parse_context context;
        context.files["Box"] = box_file.path;
        ASSERT_EQ(0, parse_text(top, collection.get(), context));
        // The loader is asked once. The second instance, J, finds Box already in the collection.
        EXPECT_EQ(std::vector<std::string>{"Box"}, context.loaded) << "asked once; J finds the class loaded";
        // Top is added before its first instance asks for Box, so the loaded class comes after it.
        EXPECT_EQ((std::vector<std::string>{"Top", "Box"}), class_names(collection.get()));
        EXPECT_STREQ(box_file.path.c_str(), bx_class_get_file_name(class_named(collection.get(), "Box")));
    }
    // Both a loader that adds nothing and no loader at all must end in the same failure.
    for (bx_class_loader_t loader : {load_nothing, bx_class_loader_t(nullptr)}) {
        collection_ptr collection = bx::test::new_collection();
        parse_context context;
        EXPECT_EQ(bx_error_parse, parse_text(top, collection.get(), context, loader));
        EXPECT_EQ((std::vector<parse_message>{{1, "loading class `Box' failed"}}), context.messages);
        // The null loader is never called, so nothing is recorded. load_nothing records the single
        // request.
        EXPECT_EQ(loader ? std::vector<std::string>{"Box"} : std::vector<std::string>{}, context.loaded);
        // Top was already added when the load failed, and the failed call deletes it again.
        EXPECT_TRUE(class_names(collection.get()).empty()) << "Top was deleted again";
    }
    {
        // A class later in the same file is not there yet.
        collection_ptr collection = bx::test::new_collection();
        parse_context context;
        // An instance is resolved when it is read. Box, defined later in the text, does not exist
        // yet when Top's instances ask for it.
        EXPECT_EQ(bx_error_parse, parse_text(top + "class Box {}\n", collection.get(), context, load_nothing));
        EXPECT_EQ((std::vector<parse_message>{{1, "loading class `Box' failed"}}), context.messages);
    }
}

// A failure in the third class deletes the first two, and after them the
// class that the loader read for them; a class that was there before stays.
TEST(NetClasses, AFailedReadDeletesEveryClassItAdded)
{
    temporary_file box_file("class Box { node X {} }\n");
    collection_ptr collection = bx::test::new_collection();
    // Old is a member before the call, so the clean-up must leave it in place.
    bx_class_t old = bx::test::named_class(collection.get(), "Old");
    parse_context context;
    context.files["Box"] = box_file.path;
    const std::string text = "class First { instance I : Box () {} instance K : Old () {} }\n"
                             "class Second { instance J : First () {} }\n"
                             "class Third { node A { states = (\"a\"); states = (\"b\"); } }\n";
    // The error code is set to something else beforehand, so the next check sees the code this
    // call set.
    stale_error_code();
    EXPECT_EQ(bx_error_parse, parse_text(text, collection.get(), context));
    EXPECT_EQ(bx_error_parse, bx_error_code());
    EXPECT_EQ((std::vector<parse_message>{{3, "states specified twice (or more)"}}), context.messages);
    // First, Second, Third and the loaded Box are all deleted, and only Old remains.
    EXPECT_EQ(std::vector<std::string>{"Old"}, class_names(collection.get()));
    // Deleting First also removes its instance K, so Old is left with no instances.
    EXPECT_EQ(0u, bx::test::entries_of(bx_class_get_instances(old)).size());
}

// A file of many classes costs each class a constant (counted in the class
// records touched): each instantiated class is found by its name in the
// collection's index, and a failed read deletes the classes it added, each
// time the first that nothing instantiates, without a search for it. In
// the chain read here each class instantiates the one before it, so that
// only the last is free at first; the loader is asked for none of them.
TEST(NetClasses, ManyClassesCostEachClassAConstant)
{
    // 400 classes are enough for a per-class search to exceed the 16-step budget.
    constexpr size_t count = 400;
    std::string text = "class K0 { node A {} }\n";
    for (size_t i = 1; i < count; ++i)
        text += "class K" + std::to_string(i) + " { instance I : K" + std::to_string(i - 1) + " () {} node A {} }\n";
    collection_ptr collection = bx::test::new_collection();
    bx_class_t old = bx::test::named_class(collection.get(), "Old");
    parse_context context;
    // class_steps counts the class records touched. The difference across the parse is the cost
    // being bounded.
    unsigned long before = bx::detail::class_steps();
    ASSERT_EQ(0, parse_text(text, collection.get(), context));
    // The budget is 16 steps per class, which is linear in the number of classes.
    EXPECT_LE(bx::detail::class_steps() - before, 16 * count) << "reading";
    EXPECT_TRUE(context.loaded.empty());
    // The 400 classes read plus Old.
    ASSERT_EQ(count + 1, collection->count);
    EXPECT_EQ(class_named(collection.get(), "K0"),
              bx_node_get_instance_class(node_of(collection.get(), "K1", "I")));

    // A fresh collection, so the failing read starts from Old alone.
    collection_ptr failing = bx::test::new_collection();
    old = bx::test::named_class(failing.get(), "Old");
    // The appended class fails only after all 400 chained classes have been added, so the clean-up
    // has the most to delete.
    text += "class Last { node A { states = (\"a\"); states = (\"b\"); } }\n";
    before = bx::detail::class_steps();
    EXPECT_EQ(bx_error_parse, parse_text(text, failing.get(), context));
    // Deletion must also stay linear. At first only the last class is uninstantiated; deleting it
    // frees the one before it, and so on down to K0.
    EXPECT_LE(bx::detail::class_steps() - before, 16 * count) << "reading and deleting the classes read";
    EXPECT_EQ(std::vector<std::string>{"Old"}, class_names(failing.get()));
    EXPECT_EQ(old, class_named(failing.get(), "Old"));
    // Old is the same object as before, and none of the chain is left.
    EXPECT_EQ(nullptr, class_named(failing.get(), "K0"));
}

// The classes a call added are those that were not members before it, so
// a loader that deletes a class cannot shift the clean-up onto others.
TEST(NetClasses, TheCleanUpFindsTheAddedClassesWhateverTheLoaderDeletes)
{
    collection_ptr collection = bx::test::new_collection();
    bx::test::named_class(collection.get(), "Old1");
    bx_class_t old2 = bx::test::named_class(collection.get(), "Old2");
    // The derived context starts with the parse_context part, so collect's cast still works while
    // the loader casts to the derived type.
    struct deleting_context : parse_context {
        bx_class_t victim;
    } context;
    context.victim = bx::test::named_class(collection.get(), "Victim");
    // A lambda without captures converts to the loader's function-pointer type.
    bx_class_loader_t loader = [](const char* name, bx_class_collection_t classes, void* data) {
        auto* loader_context = static_cast<deleting_context*>(data);
        // The loader deletes a class that existed before the call and adds a class with the
        // requested name. The membership the clean-up sees therefore shifts under it.
        bx_class_delete(loader_context->victim);
        bx_class_set_name(bx_cc_new_class(classes), name);
    };
    // New is read and its instance loads Loaded. Bad then fails on `)', so New and Loaded must go
    // while Old1 and Old2 stay.
    EXPECT_EQ(bx_error_parse, parse_text("class New { instance I : Loaded () {} }\nclass Bad { ) }", collection.get(),
                                         context, loader));
    // Victim is gone because the loader deleted it. New and Loaded are gone because the clean-up
    // deleted them.
    EXPECT_EQ((std::vector<std::string>{"Old1", "Old2"}), class_names(collection.get()));
    // Old2 is still the same object.
    EXPECT_EQ(old2, class_named(collection.get(), "Old2"));

    // A loader that deletes the class being read ends the read.
    bx_class_loader_t deleting_the_reader = [](const char*, bx_class_collection_t classes, void*) {
        // The class being read is the last member, since New was appended after the existing
        // classes.
        bx_class_t* members = bx_cc_get_members(classes);
        size_t count = 0;
        while (members[count]) ++count;
        // This deletes New while the parse is still in the middle of reading it.
        bx_class_delete(members[count - 1]);
    };
    parse_context plain;
    // A read whose own class vanished ends with the general error code, not the parse code.
    EXPECT_EQ(bx_error_error, parse_text("class New { node A {} instance I : Missing () {} }", collection.get(), plain,
                                         deleting_the_reader));
    // The failed load is still reported with its line.
    EXPECT_EQ((std::vector<parse_message>{{1, "loading class `Missing' failed"}}), plain.messages);
    // Nothing from the aborted read stays behind, and the old classes are intact.
    EXPECT_EQ((std::vector<std::string>{"Old1", "Old2"}), class_names(collection.get()));
}

// While the loader runs, the half-read class and its nodes show the user
// data the client gave them (none): the parse keeps its pending names
// elsewhere.
TEST(NetClasses, TheLoaderSeesNoPendingNamesInUserData)
{
    collection_ptr collection = bx::test::new_collection();
    struct checking_context : parse_context {
        int slots_seen = 0;
        int slots_set = 0;
    } context;
    // The loader counts every class and node slot it can see, and how many of them carry user
    // data, before it builds Box with the input X.
    bx_class_loader_t loader = [](const char* name, bx_class_collection_t classes, void* data) {
        auto* loader_context = static_cast<checking_context*>(data);
        for (bx_class_t* member = bx_cc_get_members(classes); *member; ++member) {
            ++loader_context->slots_seen;
            if (bx_class_get_user_data(*member)) ++loader_context->slots_set;
            for (bx_node_t node = bx_class_get_first_node(*member); node; node = bx_node_get_next(node)) {
                ++loader_context->slots_seen;
                if (bx_node_get_user_data(node)) ++loader_context->slots_set;
            }
        }
        // The loaded Box has one input, X, so both instances can bind it.
        bx_class_t loaded = bx_cc_new_class(classes);
        bx_class_set_name(loaded, name);
        bx_node_t input = bx_class_new_node(loaded, bx_node_category_chance, bx_node_kind_discrete);
        bx_node_set_name(input, "X");
        bx_node_add_to_inputs(input);
    };
    EXPECT_EQ(0, parse_text("class Top {\n inputs = (A);\n outputs = (B);\n node A {}\n node B {}\n"
                            " instance I : Box (X = A) {}\n instance J : Box (X = B) {}\n}",
                            collection.get(), context, loader));
    EXPECT_EQ(3, context.slots_seen) << "Top, A and B, when the loader is asked for Box";
    // None of the visible classes or nodes carries user data while the loader runs.
    EXPECT_EQ(0, context.slots_set);
    // The binding X = B of the second instance is made as written.
    EXPECT_EQ(node_of(collection.get(), "Top", "B"),
              bx_node_get_input(node_of(collection.get(), "Top", "J"), node_of(collection.get(), "Box", "X")));
}

TEST(NetClasses, ReportsEveryMessageWithItsLineAndCode)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<parse_message> messages;
        bx_error_t code;
    };
    // Every case runs against a collection that holds only Base, with the input In and the output
    // Out. The loader adds nothing, so any other class name fails to load.
    const std::vector<Case> cases = {
        {"keyword", "node A {}", {{1, "expected `class' keyword"}}, bx_error_parse},
        {"class name", "class {", {{1, "class name expected"}}, bx_error_parse},
        {"class twice", "class Base {}", {{1, "a class with name `Base' already exists"}}, bx_error_twice},
        {"item", "class C { ( }", {{1, "unexpected token"}}, bx_error_parse},
        {"nested", "class C { class D {} }", {{1, "nested classes are not permitted"}}, bx_error_parse},
        {"brace", "class C node A {}", {{1, "`{' expected"}}, bx_error_parse},
        {"inputs twice", "class C { inputs = ();\ninputs = (); }", {{2, "attribute `inputs' defined twice"}},
         bx_error_parse},
        {"input name", "class C { inputs = (\"A\"); }", {{1, "node name or `)' expected"}}, bx_error_parse},
        {"user attribute", "class C { author = 1; }", {{1, "value of a user-defined attribute must be a string"}},
         bx_error_parse},
        {"instance name", "class C { instance \"I\" : Base () {} }", {{1, "name expected"}}, bx_error_parse},
        {"colon", "class C { instance I Base () {} }", {{1, "`:' expected"}}, bx_error_parse},
        {"instance class", "class C { instance I : \"Base\" () {} }", {{1, "name expected"}}, bx_error_parse},
        {"missing class", "class C {\ninstance I : Missing () {} }", {{2, "loading class `Missing' failed"}},
         bx_error_parse},
        {"instance twice", "class C { node A {} instance A : Base () {} }", {{1, "a node named `A' already exists"}},
         bx_error_twice},
        {"cycle", "class C { instance I : C () {} }",
         {{1, "adding class instance `I' creates a cycle in the instance hierarchy"}},
         bx_error_cyclic_instance_hierarchy},
        {"parenthesis", "class C { instance I : Base {} }", {{1, "`(' expected"}}, bx_error_parse},
        {"first binding", "class C { instance I : Base (\"x\") {} }", {{1, "name, `;', or `)' expected"}},
         bx_error_parse},
        {"later binding", "class C { node A {} instance I : Base (In = A, ) {} }", {{1, "name expected"}},
         bx_error_parse},
        {"binding equals", "class C { node A {} instance I : Base (In A) {} }", {{1, "`=' expected"}}, bx_error_parse},
        {"bound node", "class C { instance I : Base (In = 3) {} }", {{1, "name expected"}}, bx_error_parse},
        {"after binding", "class C { node A {} instance I : Base (In = A } {} }", {{1, "`,', `;', or `)' expected"}},
         bx_error_parse},
        {"first output", "class C { instance I : Base (; \"x\") {} }", {{1, "name or `)' expected"}},
         bx_error_parse},
        {"later output", "class C { instance I : Base (; O = Out, 1) {} }", {{1, "name expected"}}, bx_error_parse},
        {"output node", "class C { instance I : Base (; O = Nope) {} }",
         {{1, "class `Base' does not have a node named `Nope'"}}, bx_error_parse},
        {"not an output", "class C { instance I : Base (; O = In) {} }",
         {{1, "node `In' is not an output node in class `Base'"}}, bx_error_parse},
        {"output name twice", "class C { node O {} instance I : Base (; O = Out) {} }",
         {{1, "a node named `O' already exists"}}, bx_error_twice},
        {"after output", "class C { instance I : Base (; O = Out;) {} }", {{1, "`,' or `)' expected"}},
         bx_error_parse},
        {"instance attribute", "class C { instance I : Base () { 1 } }", {{1, "`}' or an attribute name expected"}},
         bx_error_parse},
        {"instance label", "class C { instance I : Base () { label = 1; } }", {{1, "string expected"}},
         bx_error_parse},
        {"input twice", "class C { node A {} inputs = (A\nA); }", {{2, "node `A' specified as input twice"}},
         bx_error_parse},
        {"invalid input", "class C { function F {} inputs = (F); }", {{1, "node `F' is not a valid input node"}},
         bx_error_parse},
        {"output twice", "class C { node A {} outputs = (A A); }", {{1, "node `A' specified as output twice"}},
         bx_error_parse},
        {"input and output", "class C { node A {} inputs = (A);\noutputs = (A); }",
         {{2, "node `A' is specified both as input and as output"}}, bx_error_parse},
        {"invalid output", "class C { function F {} outputs = (F); }", {{1, "node `F' is not a valid output node"}},
         bx_error_parse},
        {"undeclared input", "class C {\n inputs = (Z);\n}", {{2, "class `C' has no node named `Z'"}},
         bx_error_parse},
        {"not an input", "class C { node A {} instance I : Base (Out = A) {} }",
         {{1, "node `Out' is not an input parameter of class `Base'"}}, bx_error_parse},
        {"binding twice", "class C {\n node A {}\n instance I : Base (\n  In = A,\n  In = A) {}\n}",
         {{5, "input for node `In' has been specified twice"}}, bx_error_parse},
        {"incompatible", "class C { continuous node K {} instance I : Base (In = K) {} }",
         {{1, "nodes `In' and `K' are not compatible"}}, bx_error_parse},
        {"counted in a node", "class C { node A { states = (\"a\"); states = (\"b\"); } }\nclass D {}",
         {{1, "states specified twice (or more)"}}, bx_error_parse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        collection_ptr collection = bx::test::new_collection();
        // Base gives the instances a class to name, and the "class twice" case a name that
        // clashes.
        bx_class_t base = bx::test::named_class(collection.get(), "Base");
        ASSERT_EQ(0, bx_node_add_to_inputs(bx::test::discrete_node(base, 2, "In")));
        ASSERT_EQ(0, bx_node_add_to_outputs(bx::test::discrete_node(base, 2, "Out")));
        parse_context context;
        stale_error_code();
        // The returned status and the global error code must both equal the case's code.
        EXPECT_EQ(c.code, parse_text(c.text, collection.get(), context, load_nothing));
        EXPECT_EQ(c.code, bx_error_code());
        EXPECT_EQ(c.messages, context.messages);
        // Whatever the error, the call deletes only what it added, and Base is left alone.
        EXPECT_EQ(std::vector<std::string>{"Base"}, class_names(collection.get()));
    }
}

TEST(NetClasses, RefusesBadArguments)
{
    collection_ptr collection = bx::test::new_collection();
    // A null file name or a null collection is a usage error. A null loader, handler or data
    // pointer is allowed.
    EXPECT_EQ(bx_error_usage, bx_net_parse_classes(nullptr, collection.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(bx_error_usage, bx_net_parse_classes("x.net", nullptr, nullptr, nullptr, nullptr));
    stale_error_code();
    // A file that cannot be opened is an I/O error, and the global code agrees with the returned
    // status.
    EXPECT_EQ(bx_error_io, bx_net_parse_classes("/nonexistent/x.net", collection.get(), nullptr, nullptr, nullptr));
    EXPECT_EQ(bx_error_io, bx_error_code());
}

TEST(NetClasses, AllocationFailuresLeaveTheCollectionAsItWas)
{
    temporary_file file(box_and_top);
    // Each round allows one more allocation before failing. The loop ends at the first n large
    // enough for the parse to succeed.
    for (long n = 0;; ++n) {
        collection_ptr collection = bx::test::new_collection();
        bx::test::named_class(collection.get(), "Old");
        parse_context context;
        // The failure point is armed only around the parse.
        bx::detail::fail_allocation_after(n);
        const bx_status_t status =
            bx_net_parse_classes(file.path.c_str(), collection.get(), nullptr, collect, &context);
        // Passing -1 turns failures off again before the checks, so the test framework's own
        // allocations succeed.
        bx::detail::fail_allocation_after(-1);
        if (status == 0) {
            // A successful read appends Box and Top after Old.
            EXPECT_EQ((std::vector<std::string>{"Old", "Box", "Top"}), class_names(collection.get()));
            break;
        }
        // Every failed round must report running out of memory and must leave Old as the only
        // member.
        ASSERT_EQ(bx_error_no_memory, status) << "after " << n << " allocations";
        ASSERT_EQ(std::vector<std::string>{"Old"}, class_names(collection.get())) << "after " << n << " allocations";
    }
}

}  // namespace
