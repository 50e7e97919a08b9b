// tests/files/deep_expression_test.cpp: the highest expression trees that
// calls can build, in the shapes that nest their text differently (left and
// right chains, powers nested both ways, function forms), placed in a model and written as
// NET text and as a KB file: whatever builds reads back into the same text,
// and a tree one level higher is refused when it is built. A chain of
// 100,000 additions built by calls stops at the limit with a code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "bxapi.h"
#include "expressions/expressions.h"
#include "support/kb_files.h"
#include "support/test_domain.h"
#include "support/refusal.h"

namespace {

using bx::test::domain_ptr;

std::string text_of(bx_expression_t e)
{
    char* text = bx_expression_to_string(e);
    EXPECT_NE(nullptr, text);
    std::string result = text ? text : "";
    std::free(text);
    return result;
}

// The model expression of node "C" in a domain, as text; "" when missing.
std::string model_text(bx_domain_t domain)
{
    bx_node_t node = bx_domain_get_node_by_name(domain, "C");
    if (!node) return "";
    bx_model_t model = bx_node_get_model(node);
    if (!model) return "";
    bx_expression_t e = bx_model_get_expression(model, 0);
    return e ? text_of(e) : "";
}

// The operator over one or two operands; on failure the new leaf among them
// (the second, or the first for powers and subtractions over a chain) is
// released and the constructor's code kept for bx_error_code().
bx_error_t last_code;
bx_expression_t apply(bx_operator_t op, bx_expression_t a, bx_expression_t b = nullptr)
{
    bx_expression_t operands[] = {a, b, nullptr};
    bx_expression_t e = bx_make_composite_expression(op, operands);
    last_code = bx_error_code();
    if (!e) {  // the operands were not taken: free the new leaf
        bx_expression_t leaf = b && !bx_expression_is_composite(b) ? b : a;
        if (leaf != a || !bx_expression_is_composite(a)) bx_expression_delete(leaf);
    }
    return e;
}

// Builds shape(previous) over and over from a leaf until the constructor
// refuses; returns the highest tree built and its height.
bx_expression_t build_highest(const std::function<bx_expression_t(bx_expression_t)>& grow, unsigned* height)
{
    bx_expression_t tree = bx_number_make_expression(1);
    *height = 1;
    for (;;) {
        bx_expression_t higher = grow(tree);
        if (!higher) {
            EXPECT_EQ(bx_error_invalid_expression, last_code);
            return tree;
        }
        tree = higher;
        ++*height;
    }
}

TEST(DeepExpressions, TheHighestTreesThatBuildAreWrittenAndReadBack)
{
    struct shape {
        const char* name;
        std::function<bx_expression_t(bx_expression_t)> grow;
    };
    const shape shapes[] = {
        {"left chain", [](bx_expression_t t) { return apply(bx_operator_add, t, bx_number_make_expression(1)); }},
        {"right chain", [](bx_expression_t t) { return apply(bx_operator_subtract, bx_number_make_expression(1), t); }},
        {"powers", [](bx_expression_t t) { return apply(bx_operator_power, bx_number_make_expression(2), t); }},
        {"left powers", [](bx_expression_t t) { return apply(bx_operator_power, t, bx_number_make_expression(1)); }},
        {"function forms", [](bx_expression_t t) { return apply(bx_operator_abs, t); }},
    };
    for (const shape& s : shapes) {
        SCOPED_TRACE(s.name);
        unsigned height;
        bx_expression_t numeric = build_highest(s.grow, &height);
        // The distribution over the chain is one level higher still: refused
        // at the limit, so the chain is cut to fit under it.
        EXPECT_EQ(bx_expression_height_limit, height);
        bx_expression_t one = bx_number_make_expression(1);
        bx_expression_t operands[] = {numeric, one, nullptr};
        stale_error_code();
        EXPECT_EQ(nullptr, bx_make_composite_expression(bx_operator_Distribution, operands));
        EXPECT_EQ(bx_error_invalid_expression, bx_error_code());
        bx_expression_delete(one);

        // A utility node takes the highest numeric tree.
        domain_ptr domain(bx_new_domain());
        bx_node_t c = bx_domain_new_node(domain.get(), bx_node_category_utility, bx_node_kind_none);
        ASSERT_EQ(0, bx_node_set_name(c, "C"));
        bx_node_t no_nodes[] = {nullptr};
        bx_model_t model = bx_node_new_model(c, no_nodes);
        ASSERT_NE(nullptr, model);
        ASSERT_EQ(0, bx_model_set_expression(model, 0, numeric));
        const std::string written = model_text(domain.get());
        ASSERT_FALSE(written.empty());

        // NET text, read back.
        char* buffer = nullptr;
        size_t size = 0;
        FILE* stream = open_memstream(&buffer, &size);
        ASSERT_EQ(0, bx_domain_write_net(domain.get(), stream));
        std::fclose(stream);
        const std::string net(buffer, size);
        std::free(buffer);
        domain_ptr parsed(bx_net_parse_domain_from_string(net.c_str(), nullptr, nullptr));
        ASSERT_NE(nullptr, parsed) << "code " << bx_error_code();
        EXPECT_EQ(written, model_text(parsed.get()));

        // KB file, loaded.
        bx::test::kb_file file;
        ASSERT_EQ(0, bx_domain_save_as_kb(domain.get(), file.path.c_str(), nullptr));
        domain_ptr loaded = bx::test::load(file.path);
        ASSERT_NE(nullptr, loaded) << "code " << bx_error_code();
        EXPECT_EQ(written, model_text(loaded.get()));

        // A copy and its text are whole.
        bx_expression_t copy = bx_expression_clone(numeric);
        ASSERT_NE(nullptr, copy);
        EXPECT_EQ(written, text_of(copy));
        EXPECT_EQ(0, bx_expression_delete(copy));
    }
}

// Each addition is checked against its operands' stored height and type, so
// the chain is built in linear time; it stops at the limit with a code, and
// the highest tree is copied, printed and freed.
TEST(DeepExpressions, AChainOfAHundredThousandAdditionsStopsAtTheLimit)
{
    bx_expression_t chain = bx_number_make_expression(1);
    size_t built = 0, refused = 0;
    for (int i = 0; i < 100000; ++i) {
        bx_expression_t one = bx_number_make_expression(1);
        bx_expression_t higher = apply(bx_operator_add, chain, one);
        if (higher) {
            chain = higher;
            ++built;
        } else {
            EXPECT_EQ(bx_error_invalid_expression, last_code);
            ++refused;
        }
    }
    EXPECT_EQ(bx_expression_height_limit - 1, built);
    EXPECT_EQ(100000 - built, refused);
    bx_expression_t copy = bx_expression_clone(chain);
    ASSERT_NE(nullptr, copy);
    EXPECT_EQ(text_of(chain), text_of(copy));
    EXPECT_EQ(0, bx_expression_delete(copy));
    EXPECT_EQ(0, bx_expression_delete(chain));
}

}  // namespace
