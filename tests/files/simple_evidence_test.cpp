// tests/files/simple_evidence_test.cpp: states written as case-file
// findings, and texts quoted as NET string literals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "files/files.h"
#include "support/refusal.h"

namespace {

// Runs a writer on a memory stream and returns what it wrote.
template <class Write>
std::string written(Write&& write)
{
    char* buffer = nullptr;
    size_t length = 0;
    FILE* stream = open_memstream(&buffer, &length);
    // open_memstream only updates buffer and length on flush or close, so the stream is closed
    // before they are read; the buffer then belongs to the caller, which copies it into the string
    // and frees it.
    EXPECT_EQ(bx_error_none, write(stream));
    std::fclose(stream);
    std::string text(buffer, length);
    std::free(buffer);
    return text;
}

// Each test gets a fresh domain when the fixture is made, and TearDown deletes it, so every node
// made by discrete() goes with it.
class SimpleEvidence : public ::testing::Test {
protected:
    void TearDown() override { bx_domain_delete(domain); }

    // Sets the state count before the subtype. Failures are non-fatal expectations, so the node is
    // returned even if a setter fails.
    bx_node_t discrete(size_t states, bx_node_subtype_t subtype)
    {
        bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        EXPECT_EQ(0, bx_node_set_number_of_states(node, states));
        EXPECT_EQ(0, bx_node_set_subtype(node, subtype));
        return node;
    }

    // Captures the text _bx_write_simple_evidence writes for state s of the node, expecting it to
    // return bx_error_none.
    std::string state(bx_node_t node, size_t s)
    {
        return written([&](FILE* stream) { return _bx_write_simple_evidence(node, s, stream); });
    }

    bx_domain_t domain = bx_new_domain();
};

TEST_F(SimpleEvidence, EachSubtypeWritesItsForm)
{
    bx_node_t label = discrete(3, bx_node_subtype_label);
    ASSERT_EQ(0, bx_node_set_state_label(label, 0, "low"));
    ASSERT_EQ(0, bx_node_set_state_label(label, 1, "say \"hi\""));
    EXPECT_EQ("\"low\"", state(label, 0));
    EXPECT_EQ("\"say \\\"hi\\\"\"", state(label, 1));
    EXPECT_EQ("#2", state(label, 2));  // no label
    ASSERT_EQ(0, bx_node_set_state_label(label, 2, "low"));
    EXPECT_EQ("#0", state(label, 0));  // a label two states share names neither

    bx_node_t boolean = discrete(2, bx_node_subtype_boolean);
    EXPECT_EQ("false", state(boolean, 0));
    EXPECT_EQ("true", state(boolean, 1));

    bx_node_t number = discrete(2, bx_node_subtype_number);
    EXPECT_EQ("#1", state(number, 1));  // default values do not increase
    ASSERT_EQ(0, bx_node_set_state_value(number, 0, 2.5));
    ASSERT_EQ(0, bx_node_set_state_value(number, 1, 1e7));
    EXPECT_EQ("2.5", state(number, 0));
    // A large value comes out in exponent form, an uppercase E with a two-digit exponent.
    EXPECT_EQ("1E+07", state(number, 1));

    bx_node_t interval = discrete(3, bx_node_subtype_interval);
    // Interval states are written by their index.
    EXPECT_EQ("#2", state(interval, 2));
}

TEST_F(SimpleEvidence, FailedWritesAreIoAndUnknownSubtypesAreErrors)
{
    bx_node_t boolean = discrete(2, bx_node_subtype_boolean);
    bx_node_t number = discrete(2, bx_node_subtype_number);
    ASSERT_EQ(0, bx_node_set_state_value(number, 1, 3.0));
    // A stream opened only for reading makes the write fail, so the boolean and number paths must
    // both report bx_error_io.
    FILE* read_only = std::fopen("/dev/null", "r");
    ASSERT_NE(nullptr, read_only);
    for (bx_node_t node : {boolean, number}) {
        // The error code is made stale first, so the next check shows the write itself set
        // bx_error_io.
        stale_error_code();
        EXPECT_EQ(bx_error_io, _bx_write_simple_evidence(node, 1, read_only));
        EXPECT_EQ(bx_error_io, bx_error_code());
    }
    std::fclose(read_only);

    boolean->discrete.subtype = bx_node_subtype_error;  // no such subtype
    FILE* stream = std::tmpfile();
    EXPECT_EQ(bx_error_error, _bx_write_simple_evidence(boolean, 0, stream));
    EXPECT_EQ(bx_error_error, bx_error_code());
    // An unknown subtype is refused before any output, so the stream position stays at 0.
    EXPECT_EQ(0L, std::ftell(stream));
    std::fclose(stream);
}

TEST(NetString, EscapesQuotesBackslashesAndControlBytes)
{
    auto quoted = [](const char* text) {
        return written([&](FILE* stream) { return _bx_write_string(stream, text); });
    };
    EXPECT_EQ("\"a\\tb\\\"c\\\\\"", quoted("a\tb\"c\\"));
    EXPECT_EQ("\"\\n\\r\"", quoted("\n\r"));
    EXPECT_EQ("\"\\0071\"", quoted("\a1"));  // an octal digit follows: three digits
    // With no digit after the escape, the short form \7 is enough.
    EXPECT_EQ("\"\\7x\"", quoted("\ax"));
    // A byte above 0x7f is also written as a three-digit octal escape.
    EXPECT_EQ("\"\\351\"", quoted("\xe9"));
}

}  // namespace
