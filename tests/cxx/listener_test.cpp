// tests/cxx/listener_test.cpp: parse listeners: NET errors reach a
// listener with their lines; a class listener receives the collection's own
// object; the default listener writes its exact record to standard error and
// loads a missing class from "<name>.net" in the working directory.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cxx_test.h"

namespace {

using namespace BXAPI;
using cxx_test::write_file;

// Records every error and every class request in arrival order, for the tests to inspect.
class recording_listener : public ClassParseListener {
public:
    void parseError(int line, const std::string& message) override { errors.emplace_back(line, message); }
    void insertClass(ClassCollection* collection, std::string name) override
    {
        asked.emplace_back(collection, name);
        // Only "Part" is answered, by parsing its file into the same collection with this same
        // listener. Any other name stays missing.
        if (name == "Part") collection->parseClasses("part_class.net", this);
    }

    std::vector<std::pair<int, std::string>> errors;
    std::vector<std::pair<ClassCollection*, std::string>> asked;
};

TEST(Listeners, NetErrorsArriveWithTheirLines)
{
    write_file("errors.net", "net {}\nnode A {}\n\nnodes B {}\n");
    recording_listener listener;
    // The listener has received its errors by the time the constructor throws.
    EXPECT_THROW(Domain("errors.net", &listener), ExceptionParse);
    ASSERT_FALSE(listener.errors.empty());
    EXPECT_EQ(4, listener.errors[0].first);
    // A NULL listener: only the exception tells.
    EXPECT_THROW(Domain("errors.net", nullptr), ExceptionParse);
}

TEST(Listeners, ClassListenersReceiveTheCollectionObject)
{
    write_file("part_class.net", "class Part { outputs = (O); node O { states = (\"a\" \"b\"); } }\n");
    // Whole instantiates Part, which the collection does not yet hold, so the listener is asked
    // for it.
    write_file("whole_class.net", "class Whole { instance P : Part () {} }\n");
    ClassCollection collection;
    recording_listener listener;
    collection.parseClasses("whole_class.net", &listener);
    ASSERT_EQ(size_t{1}, listener.asked.size());
    // The listener receives the collection the test owns, not a new object wrapping it.
    EXPECT_EQ(&collection, listener.asked[0].first);
    EXPECT_EQ("Part", listener.asked[0].second);
    EXPECT_TRUE(listener.errors.empty());
    // The two members are Whole and Part, the one loaded through the listener.
    ASSERT_EQ(size_t{2}, collection.getMembers().size());
    Class* whole = collection.getClassByName("Whole");
    ASSERT_NE(nullptr, whole);
    EXPECT_EQ("Whole", whole->getName());
    // The instance P is given back as an InstanceNode.
    EXPECT_NE(nullptr, dynamic_cast<InstanceNode*>(whole->getNodeByName("P")));

    // Without a listener nothing loads the class.
    ClassCollection other;
    // Without a listener, nothing can supply Part, so the parse fails.
    EXPECT_THROW(other.parseClasses("whole_class.net", nullptr), ExceptionParse);
}

TEST(Listeners, TheDefaultListenerWritesItsRecord)
{
    DefaultParseListener listener;
    testing::internal::CaptureStderr();
    listener.parseError(12, "something is wrong");
    // The format is exact: "At line : " and the number, then eight spaces and ": " before the
    // message.
    EXPECT_EQ("At line : 12\n        : something is wrong\n", testing::internal::GetCapturedStderr());

    write_file("default_errors.net", "net {}\n\nnode {\n");
    testing::internal::CaptureStderr();
    EXPECT_THROW(Domain("default_errors.net", &listener), ExceptionParse);
    std::string written = testing::internal::GetCapturedStderr();
    // Position 0 means the record starts at the very beginning of what was written.
    EXPECT_EQ(0u, written.find("At line : 3\n        : ")) << written;
}

TEST(Listeners, TheDefaultListenerLoadsClassesFromTheWorkingDirectory)
{
    // Each file is named after its class, with ".net" added.
    write_file("Inner.net", "class Inner { outputs = (O); node O { states = (\"a\" \"b\"); } }\n");
    write_file("Middle.net", "class Middle { instance I : Inner () {} }\n");
    write_file("outer_class.net", "class Outer { instance M : Middle () {} }\n");
    DefaultParseListener listener;
    ClassCollection collection;
    testing::internal::CaptureStderr();
    collection.parseClasses("outer_class.net", &listener);  // Middle, then Inner, nested
    // A successful nested load writes nothing to standard error.
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    EXPECT_EQ(size_t{3}, collection.getMembers().size());

    // A class without a file: the failure is written, and the parse fails.
    write_file("lonely_class.net", "class Lonely { instance M : Missing () {} }\n");
    testing::internal::CaptureStderr();
    EXPECT_THROW(collection.parseClasses("lonely_class.net", &listener), ExceptionParse);
    std::string written = testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, written.find(std::string("Parsing failed: ") + ExceptionIO().what() + "\n")) << written;
    EXPECT_NE(std::string::npos, written.find("At line : 1\n")) << written;
}

}  // namespace
