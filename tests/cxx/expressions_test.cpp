// tests/cxx/expressions_test.cpp: expressions as object trees: every
// operator class read from text, turned into objects and printed back equal
// to the text; composites built from objects, cloned, assigned and refused;
// and expressions placed in and read back from models.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "cxx_test.h"

namespace {

using namespace BXAPI;

// A domain with a numbered node X and a labelled node L, for the texts that
// name nodes.
struct expression_domain {
    // Declared first because members are built in declaration order, and x and l take the domain's
    // address in their initializers.
    Domain domain;
    // The struct never deletes these pointers; they are kept so tests can compare the parsed node
    // objects with them.
    NumberedDCNode* x = new NumberedDCNode(&domain);
    LabelledDCNode* l = new LabelledDCNode(&domain);
    expression_domain()
    {
        // The names X and L are what the operator texts refer to. No node is named Y, so "Y + 1"
        // fails.
        x->setName("X");
        l->setName("L");
    }
};

// One row per operator class. It holds the text in exactly the form toString prints, the expected
// operator value, and the expected most-derived class.
struct operator_case {
    const char* text;
    Operator op;
    // A reference is enough here, since typeid results last for the whole program.
    const std::type_info& type;
};

// typeid of a class name gives that class's type_info, which is compared with typeid of the parsed
// object.
#define OP(text, op, cls) operator_case{text, op, typeid(cls)}
// Each text is written as toString prints it, because the test compares exactly. That means a
// space before "(", ", " between arguments, spaces around binary operators, and no space after
// unary minus.
const operator_case kOperators[] = {
    OP("Normal (0, 1)", OPERATOR_NORMAL, NormalDistribution),
    OP("LogNormal (0, 1)", OPERATOR_LOGNORMAL, LogNormalDistribution),
    OP("Beta (1, 2)", OPERATOR_BETA, BetaDistribution),
    OP("Gamma (1, 2)", OPERATOR_GAMMA, GammaDistribution),
    OP("Exponential (1)", OPERATOR_EXPONENTIAL, ExponentialDistribution),
    OP("Weibull (1, 2)", OPERATOR_WEIBULL, WeibullDistribution),
    OP("Uniform (0, 1)", OPERATOR_UNIFORM, UniformDistribution),
    OP("Triangular (0, 1, 2)", OPERATOR_TRIANGULAR, TriangularDistribution),
    OP("PERT (0, 1, 2)", OPERATOR_PERT, PERTDistribution),
    OP("Binomial (3, 0.5)", OPERATOR_BINOMIAL, BinomialDistribution),
    OP("Poisson (2)", OPERATOR_POISSON, PoissonDistribution),
    OP("NegativeBinomial (2, 0.5)", OPERATOR_NEGATIVE_BINOMIAL, NegativeBinomialDistribution),
    OP("Geometric (0.5)", OPERATOR_GEOMETRIC, GeometricDistribution),
    OP("Distribution (1, 2)", OPERATOR_DISTRIBUTION, DistributionDistribution),
    OP("NoisyOR (X > 1, 0.5)", OPERATOR_NOISY_OR, NoisyOrDistribution),
    OP("truncate (0, Normal (0, 1), 1)", OPERATOR_TRUNCATE, TruncateExpression),
    OP("min (1, X)", OPERATOR_MIN, MinExpression),
    OP("max (1, X)", OPERATOR_MAX, MaxExpression),
    OP("log (X)", OPERATOR_LOG, LogExpression),
    OP("log2 (X)", OPERATOR_LOG2, Log2Expression),
    OP("log10 (X)", OPERATOR_LOG10, Log10Expression),
    OP("exp (X)", OPERATOR_EXP, ExpExpression),
    OP("sin (X)", OPERATOR_SIN, SinExpression),
    OP("cos (X)", OPERATOR_COS, CosExpression),
    OP("tan (X)", OPERATOR_TAN, TanExpression),
    OP("sinh (X)", OPERATOR_SINH, SinhExpression),
    OP("cosh (X)", OPERATOR_COSH, CoshExpression),
    OP("tanh (X)", OPERATOR_TANH, TanhExpression),
    OP("sqrt (X)", OPERATOR_SQRT, SqrtExpression),
    OP("abs (X)", OPERATOR_ABS, AbsExpression),
    OP("floor (X)", OPERATOR_FLOOR, FloorExpression),
    OP("ceil (X)", OPERATOR_CEIL, CeilExpression),
    OP("mod (X, 2)", OPERATOR_MOD, ModExpression),
    OP("if (X > 1, 1, 2)", OPERATOR_IF, IfExpression),
    OP("and (true, X < 2)", OPERATOR_AND, AndExpression),
    OP("or (true, false)", OPERATOR_OR, OrExpression),
    OP("not (X == 1)", OPERATOR_NOT, NotExpression),
    OP("X + 2", OPERATOR_ADD, AddExpression),
    OP("X - 2", OPERATOR_SUBTRACT, SubtractExpression),
    OP("X * 2", OPERATOR_MULTIPLY, MultiplyExpression),
    OP("X / 2", OPERATOR_DIVIDE, DivideExpression),
    OP("X ^ 2", OPERATOR_POWER, PowerExpression),
    OP("-X", OPERATOR_NEGATE, NegateExpression),
    OP("X == 2", OPERATOR_EQUALS, EqualsExpression),
    OP("X < 2", OPERATOR_LESS_THAN, LessThanExpression),
    OP("X > 2", OPERATOR_GREATER_THAN, GreaterThanExpression),
    OP("X != 2", OPERATOR_NOT_EQUALS, NotEqualsExpression),
    OP("X <= 2", OPERATOR_LESS_THAN_OR_EQUALS, LessThanOrEqualsExpression),
    OP("X >= 2", OPERATOR_GREATER_THAN_OR_EQUALS, GreaterThanOrEqualsExpression),
};
#undef OP

TEST(Expressions, EveryOperatorClassReadsFromTextAndPrintsBack)
{
    expression_domain net;
    // Guards the table itself, so a dropped or duplicated row fails here instead of silently
    // shrinking the coverage.
    ASSERT_EQ(size_t{49}, std::size(kOperators));
    for (const operator_case& c : kOperators) {
        SCOPED_TRACE(c.text);
        // stringToExpression returns a raw pointer that the caller owns; unique_ptr frees it on
        // every exit, including failed ASSERTs.
        std::unique_ptr<Expression> tree(Expression::stringToExpression(c.text, net.domain));
        ASSERT_NE(nullptr, tree);
        // Every row applies an operator, so the root must be composite and neither a constant nor
        // a node leaf.
        ASSERT_TRUE(tree->isCompositeExpression());
        EXPECT_FALSE(tree->isConstantExpression());
        EXPECT_FALSE(tree->isNodeExpression());
        const Expression& root = *tree;
        // typeid of a reference to a polymorphic object gives its most-derived class, so a base
        // class in place of the specific one fails here.
        EXPECT_EQ(c.type, typeid(root));
        // A static_cast is used; it relies on the composite assertion just above.
        auto* composite = static_cast<CompositeExpression*>(tree.get());
        EXPECT_EQ(c.op, composite->getOperator());
        // Reading then printing must give back the exact source text.
        EXPECT_EQ(c.text, tree->toString());
        // A clone is deep: the same class and text, and it outlives the source.
        std::unique_ptr<Expression> copy(tree->clone());
        // The source is destroyed before the copy is read, so the copy's class and text can only
        // come from objects it owns.
        tree.reset();
        const Expression& copied = *copy;
        EXPECT_EQ(c.type, typeid(copied));
        EXPECT_EQ(c.text, copy->toString());
    }
}

TEST(Expressions, LeavesAreConstantsAndNodes)
{
    expression_domain net;
    // The three operands cover a numeric comparison on X, a label comparison on L, and a boolean
    // constant.
    const std::string text = "if (X > 1.5, L == \"lo\", true)";
    std::unique_ptr<Expression> tree(Expression::stringToExpression(text, net.domain));
    EXPECT_EQ(text, tree->toString());
    // dynamic_cast gives null if the root is of any other class.
    auto* composite = dynamic_cast<IfExpression*>(tree.get());
    ASSERT_NE(nullptr, composite);
    // Operands come back in the order they appear in the text.
    const std::vector<Expression*>& operands = composite->getOperands();
    ASSERT_EQ(size_t{3}, operands.size());
    auto* greater = dynamic_cast<GreaterThanExpression*>(operands[0]);
    ASSERT_NE(nullptr, greater);
    auto* node = dynamic_cast<NodeExpression*>(greater->getOperands()[0]);
    ASSERT_NE(nullptr, node);
    // The leaf points at the domain's existing node object, shown by pointer equality with the one
    // built in expression_domain.
    EXPECT_EQ(net.x, node->getNode());  // the node's own object
    auto* number = dynamic_cast<NumberExpression*>(greater->getOperands()[1]);
    ASSERT_NE(nullptr, number);
    // 1.5 is exact in binary, so exact equality is valid here.
    EXPECT_EQ(1.5, number->getNumber());
    auto* equals = dynamic_cast<EqualsExpression*>(operands[1]);
    ASSERT_NE(nullptr, equals);
    // This cast is unchecked; it assumes the first operand of "==" is the node leaf for L.
    EXPECT_EQ(net.l, static_cast<NodeExpression*>(equals->getOperands()[0])->getNode());
    auto* label = dynamic_cast<LabelExpression*>(equals->getOperands()[1]);
    ASSERT_NE(nullptr, label);
    EXPECT_EQ("lo", label->getLabel());
    // A label leaf answers true only to the label test among the three kind tests.
    EXPECT_TRUE(label->isLabelExpression() && !label->isNumberExpression() && !label->isBooleanExpression());
    auto* boolean = dynamic_cast<BooleanExpression*>(operands[2]);
    ASSERT_NE(nullptr, boolean);
    // The literal "true" reads back as true.
    EXPECT_TRUE(boolean->getBoolean());
    EXPECT_TRUE(boolean->isConstantExpression() && boolean->isBooleanExpression());
}

TEST(Expressions, TextErrorsThrowTheirClasses)
{
    expression_domain net;
    // Two operands with no operator between them is a syntax error.
    EXPECT_THROW(Expression::stringToExpression("X + 1 2", net.domain), ExceptionSyntax);
    // "Normal" with one argument parses, but has the wrong number of arguments, so it is an
    // invalid expression rather than a syntax error.
    EXPECT_THROW(Expression::stringToExpression("Normal (1)", net.domain), ExceptionInvalidExpression);
    // An unknown node name; only the root class is required here.
    EXPECT_THROW(Expression::stringToExpression("Y + 1", net.domain), ExceptionBexil);
}

TEST(Expressions, CompositesCopyTheirOperands)
{
    // The operands are freed before sum is read, so the constructor must have kept copies of its
    // own.
    auto* one = new NumberExpression(1);
    auto* two = new NumberExpression(2.5);
    AddExpression sum(one, two);
    delete one;
    delete two;
    // Whole numbers print without a decimal point, so 1 prints as "1" and 2.5 as "2.5".
    EXPECT_EQ("1 + 2.5", sum.toString());
    ASSERT_EQ(size_t{2}, sum.getOperands().size());
    EXPECT_EQ(OPERATOR_ADD, sum.getOperator());

    NumberExpression three(3);
    // Built from a vector of operands. Parentheses appear because the addition binds more loosely
    // than the multiplication.
    MultiplyExpression product(std::vector<Expression*>{&sum, &three});
    EXPECT_EQ("(1 + 2.5) * 3", product.toString());

    // Self-assignment keeps the expression; assignment copies.
    Expression& same = product;
    // Self-assignment through a base reference: the operands must survive being copied onto
    // themselves.
    product = static_cast<const MultiplyExpression&>(same);
    EXPECT_EQ("(1 + 2.5) * 3", product.toString());
    // One object may be passed as both operands.
    MultiplyExpression other(&three, &three);
    // Assignment replaces other's two operands with copies of product's, keeping the count at two.
    other = product;
    EXPECT_EQ("(1 + 2.5) * 3", other.toString());
    EXPECT_EQ(size_t{2}, other.getOperands().size());
    NumberExpression four(4);
    NumberExpression& also_four = four;
    // The same self-assignment rule holds for a leaf.
    four = also_four;
    EXPECT_EQ(4.0, four.getNumber());
    Expression& number = four;
    EXPECT_THROW(number = sum, ExceptionUsage);  // another class
    // The rejected assignment left four unchanged.
    EXPECT_EQ("4", four.toString());

    // An "and" with no operands is accepted and prints empty parentheses.
    AndExpression nothing{std::vector<Expression*>{}};
    EXPECT_EQ("and ()", nothing.toString());
}

TEST(Expressions, BadCompositesThrowAndLeaveTheOperands)
{
    NumberExpression a(1), b(2), c(3);
    // Addition takes exactly two operands, so three are rejected as an invalid expression.
    EXPECT_THROW(AddExpression(std::vector<Expression*>{&a, &b, &c}), ExceptionInvalidExpression);
    // An operator value of a leaf, through a class of the client's own.
    class leaf_operator : public CompositeExpression {
    public:
        // OPERATOR_NUMBER is a leaf's operator, handed to the composite base constructor, which
        // must refuse it.
        explicit leaf_operator(Expression* e) : CompositeExpression(OPERATOR_NUMBER, e) {}
        // Present only to make the class concrete; the constructor is expected to throw before any
        // object exists.
        leaf_operator* clone() const override { return nullptr; }
        Operator getOperator() const override { return OPERATOR_NUMBER; }
    };
    EXPECT_THROW(leaf_operator{&a}, ExceptionUsage);
    // A node leaf needs a node.
    EXPECT_THROW(NodeExpression(nullptr), ExceptionUsage);
    // A null operand is rejected as a usage error.
    EXPECT_THROW(AddExpression(&a, nullptr), ExceptionUsage);
    // The failed constructions did not change or take over the operands passed to them.
    EXPECT_EQ("1", a.toString());
    EXPECT_EQ(2.0, b.getNumber());
}

// The model keeps a copy of its own: the object may go before or after the
// model, and the model's expression stays as set.
TEST(Expressions, ModelsKeepTheirOwnCopies)
{
    Domain domain;
    auto* x = new NumberedDCNode(&domain);
    x->setName("X");
    // Three states with values 0, 1 and 2 match the outcomes of Binomial (2, 0.5).
    x->setNumberOfStates(3);
    x->setStateValue(0, 0);
    x->setStateValue(1, 1);
    x->setStateValue(2, 2);
    // With no parents there is one parent configuration, so the model has exactly one slot.
    auto* model = new Model(x, std::vector<Node*>{});
    EXPECT_EQ(size_t{1}, model->size());
    // A slot that was never set reads as null.
    EXPECT_EQ(nullptr, model->getExpression(0));
    auto* binomial = Expression::stringToExpression("Binomial (2, 0.5)", domain);
    // The model takes a copy; freeing binomial next does not affect the slot.
    model->setExpression(0, binomial);
    delete binomial;
    // getExpression hands back a new object that the caller owns, hence the unique_ptr.
    std::unique_ptr<Expression> back(model->getExpression(0));
    ASSERT_NE(nullptr, back);
    EXPECT_EQ("Binomial (2, 0.5)", back->toString());
    // Slot 1 is past the only slot.
    EXPECT_THROW(model->getExpression(1), ExceptionUsage);
    // The table comes from the model. Binomial (2, 0.5) gives 0.25, 0.5 and 0.25 for the values 0,
    // 1 and 2.
    x->generateTable();
    std::vector<Number> data = x->getTable()->getData();
    ASSERT_EQ(size_t{3}, data.size());
    EXPECT_NEAR(0.25, data[0], cxx_test::kTolerance);
    EXPECT_NEAR(0.5, data[1], cxx_test::kTolerance);

    // An expression object that outlives its model and its domain.
    NumberExpression mean(1);
    // The operand mean lives on the stack; the Poisson object holds its own copy.
    auto* kept = new PoissonDistribution(&mean);
    model->setExpression(0, kept);
    // Setting null empties the slot.
    model->setExpression(0, nullptr);
    EXPECT_EQ(nullptr, model->getExpression(0));
    model->setExpression(0, kept);
    // Deleting the model detaches it from x, while kept stays usable because the model only held a
    // copy.
    delete model;
    EXPECT_EQ(nullptr, x->getModel());
    EXPECT_EQ("Poisson (1)", kept->toString());
    delete kept;
}

}  // namespace
