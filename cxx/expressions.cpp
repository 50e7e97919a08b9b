// expressions.cpp: expressions as trees of objects. Each object holds, in an
// IExpression, an engine expression of its own with the same content; a
// composite also owns its operand objects. Every failure releases what was
// made before the exception leaves.
#include "internal.h"

#include <cstdlib>
#include <typeinfo>

namespace BXAPI {

// ---------------------------------------------------------------------------
// Helpers of the holder

IExpression* create_expression(_bx_expr_structure* expression)
{
    // If allocating the holder throws, the engine expression is deleted here before the exception
    // goes on. Ownership passes to the holder only when `new` succeeds, so without this catch the
    // expression would be lost.
    detail::required(expression);
    try {
        return new IExpression(expression);
    } catch (...) {
        (void)bx_expression_delete(expression);
        throw;
    }
}

// Deletes each entry of the NULL-terminated array up to the first NULL, frees the array, then
// throws the exception of the saved engine code. For example, if newBxExpressions fails cloning
// the second of three operands, the array is [c0, NULL, NULL, NULL], so only c0 is deleted.
void destroy_expressions_and_throw(_bx_expr_structure** expressions)
{
    // The code first: every engine call below resets it.
    bx_error_t code = bx_error_code();
    for (_bx_expr_structure** expression = expressions; *expression; ++expression)
        (void)bx_expression_delete(*expression);
    delete[] expressions;
    // throwException returns normally for code 0 and for any code it does not know, so control
    // reaches the next line only in those cases.
    throwException(code);
    throw ExceptionError();  // a failure without a code
}

// Builds one object tree per engine operand, in the engine's order, by recursing into
// buildExpression. If any operand fails, the trees already built are deleted before the exception
// leaves, so the caller receives either all of them or none.
std::vector<Expression*> buildArguments(_bx_expr_structure* composite)
{
    _bx_expr_structure** operands = detail::required(bx_expression_get_operands(composite));
    std::vector<Expression*> arguments;
    try {
        for (_bx_expr_structure** operand = operands; *operand; ++operand)
            arguments.push_back(IExpression::buildExpression(*operand));
    } catch (...) {
        for (Expression* argument : arguments) delete argument;
        throw;
    }
    return arguments;
}

// ---------------------------------------------------------------------------
// IExpression

IExpression::IExpression(const IExpression& other)
    : expression_(detail::required(bx_expression_clone(other.expression_)))
{
}

// expression_ stays NULL until the end. If the engine refuses the composite,
// destroy_expressions_and_throw releases the clones and the array, and throws.
IExpression::IExpression(Operator op, const std::vector<Expression*>& operands) : expression_(nullptr)
{
    // The operator is converted before anything is made, so an operator refused here leaves
    // nothing to release.
    bx_operator_t code = convertOperator(op);
    _bx_expr_structure** array = newBxExpressions(operands);
    _bx_expr_structure* composite = bx_make_composite_expression(code, array);
    if (!composite) destroy_expressions_and_throw(array);
    delete[] array;  // the clones now belong to the composite
    expression_ = composite;
}

// The copy is made before the old expression goes, so that a failed clone
// leaves the holder as it was, and assigning a holder to itself keeps it.
IExpression& IExpression::operator=(const IExpression& other)
{
    _bx_expr_structure* copy = detail::required(bx_expression_clone(other.expression_));
    if (expression_) (void)bx_expression_delete(expression_);
    expression_ = copy;
    return *this;
}

IExpression::~IExpression() noexcept
{
    if (expression_) (void)bx_expression_delete(expression_);
}

// Every slot, including the terminator, is set to NULL before any clone is made. A clone failing
// at index i therefore leaves slots i to n NULL, and the cleanup walk stops exactly after the
// clones already made.
_bx_expr_structure** IExpression::newBxExpressions(const std::vector<Expression*>& operands)
{
    // A NULL operand is refused before anything is made.
    for (const Expression* operand : operands)
        if (!operand) throw ExceptionUsage();
    // One extra slot holds the terminator: 2 operands give 3 slots, [clone0, clone1, NULL].
    auto** array = new _bx_expr_structure*[operands.size() + 1];
    for (std::size_t i = 0; i <= operands.size(); ++i) array[i] = nullptr;
    for (std::size_t i = 0; i < operands.size(); ++i) {
        array[i] = bx_expression_clone(LinkAccess::expression(operands[i]));
        if (!array[i]) destroy_expressions_and_throw(array);
    }
    return array;
}

namespace {

// An object of the operator class of the value, from (copies of) the operands.
CompositeExpression* newOperatorExpression(Operator op, const std::vector<Expression*>& operands)
{
    // The macro expands to one case per operator class, each returning a new object of that class
    // built from the operands. The four leaf codes, and any int outside the enum's list, fall
    // through to the throw.
    switch (op) {
#define BXAPI_OPERATOR_CASE(name, value)                                                           \
    case value: return new name(operands);
        BXAPI_OPERATOR_CLASSES(BXAPI_OPERATOR_CASE)
#undef BXAPI_OPERATOR_CASE
    // Leaves have classes of their own.
    case OPERATOR_NUMBER:
    case OPERATOR_LABEL:
    case OPERATOR_NODE:
    case OPERATOR_BOOLEAN: break;
    }
    throw ExceptionError();
}

}  // namespace

// A composite is built bottom-up: first the operand trees, then the object of its operator class.
// A leaf is chosen by its operator code. Every object made here creates an engine expression of
// its own, so the caller keeps ownership of the expression passed in.
Expression* IExpression::buildExpression(_bx_expr_structure* expression)
{
    if (!expression) return nullptr;
    int composite = bx_expression_is_composite(expression);
    if (composite < 0) {
        // ExceptionError is thrown only if detail::throwErrorCode returns.
        detail::throwErrorCode();
        throw ExceptionError();
    }
    if (composite) {
        std::vector<Expression*> arguments = buildArguments(expression);
        // The operator class's constructor clones its operands, so the argument objects built
        // above are never kept. This guard deletes them on every exit, whether the new object is
        // returned or an exception leaves.
        struct Release {
            std::vector<Expression*>& arguments;
            ~Release()
            {
                for (Expression* argument : arguments) delete argument;
            }
        } release{arguments};
        int code = bx_expression_get_operator(expression);
        // Only operator codes are accepted here. The Operator value is the engine code minus
        // bx_operator_Normal: for example, the engine code of add, 37 + 60 = 97, maps back to
        // OPERATOR_ADD = 37.
        if (code < bx_operator_Normal || code > bx_operator_greater_than_or_equals) throw ExceptionError();
        return newOperatorExpression(static_cast<Operator>(code - bx_operator_Normal), arguments);
    }
    switch (bx_expression_get_operator(expression)) {
    case bx_operator_number: {
        // Any double is a valid number, so failure cannot be seen in the value. The engine's error
        // state is checked after the call instead.
        double value = bx_expression_get_number(expression);
        detail::throwErrorCode();
        return new NumberExpression(value);
    }
    case bx_operator_label: return new LabelExpression(detail::text(bx_expression_get_label(expression)));
    case bx_operator_node: {
        // convertNode gives the object that belongs to the node record. NodeExpression then makes
        // a new engine expression for that node.
        bx_node_t node = detail::required(bx_expression_get_node(expression));
        return new NodeExpression(IBexil::convertNode(node));
    }
    case bx_operator_boolean: {
        // A negative result is an error. Otherwise 0 is false and any other value is true.
        int value = bx_expression_get_boolean(expression);
        if (value < 0) {
            detail::throwErrorCode();
            throw ExceptionError();
        }
        return new BooleanExpression(value != 0);
    }
    // Operators are handled above; no expression has the code of no
    // expression.
    case bx_operator_Normal: case bx_operator_LogNormal: case bx_operator_Beta: case bx_operator_Gamma:
    case bx_operator_Exponential: case bx_operator_Weibull: case bx_operator_Uniform:
    case bx_operator_Triangular: case bx_operator_PERT: case bx_operator_Binomial: case bx_operator_Poisson:
    case bx_operator_NegativeBinomial: case bx_operator_Geometric: case bx_operator_Distribution:
    case bx_operator_NoisyOR: case bx_operator_truncate: case bx_operator_min: case bx_operator_max:
    case bx_operator_log: case bx_operator_log2: case bx_operator_log10: case bx_operator_exp:
    case bx_operator_sin: case bx_operator_cos: case bx_operator_tan: case bx_operator_sinh:
    case bx_operator_cosh: case bx_operator_tanh: case bx_operator_sqrt: case bx_operator_abs:
    case bx_operator_floor: case bx_operator_ceil: case bx_operator_mod: case bx_operator_if:
    case bx_operator_and: case bx_operator_or: case bx_operator_not: case bx_operator_add:
    case bx_operator_subtract: case bx_operator_multiply: case bx_operator_divide: case bx_operator_power:
    case bx_operator_negate: case bx_operator_equals: case bx_operator_less_than:
    case bx_operator_greater_than: case bx_operator_not_equals: case bx_operator_less_than_or_equals:
    case bx_operator_greater_than_or_equals: case bx_operator_error:
        break;
    }
    // Reached for the codes listed just above and for any value outside the engine's operator
    // list.
    throw ExceptionError();
}

// ---------------------------------------------------------------------------
// Expression

Expression::Expression(const Expression& other) : holder_(new IExpression(*other.holder_)) {}

// An expression takes another of its own class only: the class says what the
// engine expression is. A composite copies the operand objects too.
Expression& Expression::operator=(const Expression& other)
{
    // Assigning a NumberExpression to a LabelExpression, for example, throws ExceptionUsage,
    // because each class's accessors read only its own kind of engine expression.
    if (typeid(*this) != typeid(other)) throw ExceptionUsage();
    // Composites take the deep path, which also replaces their operand objects. The static_cast is
    // valid because the typeid check has shown both objects have the same class.
    if (auto* composite = dynamic_cast<CompositeExpression*>(this))
        *composite = static_cast<const CompositeExpression&>(other);
    else
        *holder_ = *other.holder_;
    return *this;
}

// Deleting the holder deletes this object's engine expression. A composite's operand objects have
// already been deleted by ~CompositeExpression by the time this runs.
Expression::~Expression() { delete holder_; }

// The engine's text is released with std::free when `owned` leaves scope. That happens after the
// std::string copy is made, and also if making the copy throws.
std::string Expression::toString()
{
    char* text = bx_expression_to_string(holder_->get());
    if (!text) {
        detail::throwErrorCode();
        throw ExceptionError();
    }
    std::unique_ptr<char, decltype(&std::free)> owned(text, &std::free);
    return std::string(text);
}

namespace {

// Each object made by buildExpression has its own engine expression (made afresh or cloned), so
// the parser's expression can be deleted as soon as the tree exists.
Expression* parsedExpression(_bx_expr_structure* parsed)
{
    detail::required(parsed);
    // The parser's expression is deleted whether or not the tree is built.
    struct Release {
        _bx_expr_structure* expression;
        ~Release() { (void)bx_expression_delete(expression); }
    } release{parsed};
    return IExpression::buildExpression(parsed);
}

}  // namespace

Expression* Expression::stringToExpression(const std::string& text, const Domain& domain)
{
    // The parse result is handed straight to parsedExpression, which owns it from then on.
    return parsedExpression(bx_domain_string_to_expression(LinkAccess::handle(&domain), text.c_str(), nullptr, nullptr));
}

Expression* Expression::stringToExpression(const std::string& text, const Class& class_)
{
    return parsedExpression(
        bx_class_string_to_expression(LinkAccess::classHandle(&class_), text.c_str(), nullptr, nullptr));
}

// ---------------------------------------------------------------------------
// CompositeExpression and the operator classes

namespace {

// Clones of the operands, released if a later step throws.
std::vector<Expression*> cloneOperands(const std::vector<Expression*>& operands)
{
    // Operands are checked for NULL before any clone is made. Each operand is copied by its own
    // virtual clone, so every copy keeps its operator class.
    for (const Expression* operand : operands)
        if (!operand) throw ExceptionUsage();
    std::vector<Expression*> clones;
    // Reserving first means push_back never reallocates inside the loop. A clone that has been
    // made is therefore always stored, and the catch below can reach it.
    clones.reserve(operands.size());
    try {
        for (const Expression* operand : operands) clones.push_back(operand->clone());
    } catch (...) {
        for (Expression* clone : clones) delete clone;
        throw;
    }
    return clones;
}

// The holder of a composite over operand objects; the operands are released
// when it cannot be made.
IExpression* compositeHolder(Operator op, std::vector<Expression*>& operands)
{
    // On failure the operand objects passed in are deleted. Callers hand over clones they own and
    // must not use them after an exception.
    try {
        return new IExpression(op, operands);
    } catch (...) {
        for (Expression* operand : operands) delete operand;
        throw;
    }
}

// Lets the constructor receive the clones and the holder together, only after every step that can
// fail has succeeded.
struct Made {
    std::vector<Expression*> operands;
    IExpression* holder;
};

// The clones are made first; the holder is then built from clones of their engine expressions. If
// either step fails, nothing is left behind.
Made makeComposite(Operator op, const std::vector<Expression*>& operands)
{
    std::vector<Expression*> clones = cloneOperands(operands);
    IExpression* holder = compositeHolder(op, clones);
    return Made{std::move(clones), holder};
}

}  // namespace

// The base starts with a NULL holder, and all work that can throw happens in makeComposite before
// anything is stored. AddExpression(a, b), for example, keeps clones of a and b, and the caller
// still owns a and b.
CompositeExpression::CompositeExpression(Operator op, const std::vector<Expression*>& operands)
    : Expression(nullptr)
{
    Made made = makeComposite(op, operands);
    LinkAccess::setHolder(this, made.holder);
    operands_ = std::move(made.operands);
}

// This constructor and the three that follow put the operands into a vector and delegate, so they
// share its checks and cleanup.
CompositeExpression::CompositeExpression(Operator op, Expression* operand1)
    : CompositeExpression(op, std::vector<Expression*>{operand1})
{
}

CompositeExpression::CompositeExpression(Operator op, Expression* operand1, Expression* operand2)
    : CompositeExpression(op, std::vector<Expression*>{operand1, operand2})
{
}

CompositeExpression::CompositeExpression(Operator op, Expression* operand1, Expression* operand2, Expression* operand3)
    : CompositeExpression(op, std::vector<Expression*>{operand1, operand2, operand3})
{
}

CompositeExpression::CompositeExpression(Operator op, Expression* operand1, Expression* operand2, Expression* operand3,
                                         Expression* operand4)
    : CompositeExpression(op, std::vector<Expression*>{operand1, operand2, operand3, operand4})
{
}

// The base copy clones the engine expression first. If cloning the operand objects then throws,
// ~Expression releases that holder.
CompositeExpression::CompositeExpression(const CompositeExpression& other)
    : Expression(other), operands_(cloneOperands(other.operands_))
{
}

// Both the engine expression and the operand objects are copied before
// anything is replaced; the operator stays the class's, so the other must
// have the same one.
CompositeExpression& CompositeExpression::operator=(const CompositeExpression& other)
{
    if (&other == this) return *this;
    // This applies when two different operator classes meet as CompositeExpression references, for
    // example an AddExpression assigned from a MultiplyExpression, which Expression::operator=
    // would have caught with typeid.
    if (other.getOperator() != getOperator()) throw ExceptionUsage();
    std::vector<Expression*> operands = cloneOperands(other.operands_);
    try {
        // IExpression::operator= clones before it deletes, so a failure here leaves the holder
        // unchanged. The new operand clones are then deleted.
        LinkAccess::holder(this) = LinkAccess::holder(&other);
    } catch (...) {
        for (Expression* operand : operands) delete operand;
        throw;
    }
    // The old operand objects are deleted only after both copies have succeeded.
    for (Expression* operand : operands_) delete operand;
    operands_ = std::move(operands);
    return *this;
}

// Only the operand objects are deleted here; the holder is deleted afterwards by ~Expression.
CompositeExpression::~CompositeExpression()
{
    for (Expression* operand : operands_) delete operand;
}

bool CompositeExpression::isCompositeExpression() const { return true; }
bool CompositeExpression::isConstantExpression() const { return false; }
bool CompositeExpression::isNodeExpression() const { return false; }

// Every constructor of a class passes that class's fixed operator. clone passes getOperands to the
// vector constructor, which clones them again, so the copy owns independent operand objects.
#define BXAPI_DEFINE_OPERATOR_CLASS(name, value)                                                   \
    name::name(const std::vector<Expression*>& operands) : CompositeExpression(value, operands) {} \
    name::name(Expression* operand1) : CompositeExpression(value, operand1) {}                     \
    name::name(Expression* operand1, Expression* operand2) : CompositeExpression(value, operand1, operand2) {} \
    name::name(Expression* operand1, Expression* operand2, Expression* operand3)                   \
        : CompositeExpression(value, operand1, operand2, operand3)                                 \
    {                                                                                              \
    }                                                                                              \
    name::name(Expression* operand1, Expression* operand2, Expression* operand3, Expression* operand4) \
        : CompositeExpression(value, operand1, operand2, operand3, operand4)                       \
    {                                                                                              \
    }                                                                                              \
    name::~name() = default;                                                                       \
    name* name::clone() const { return new name(getOperands()); }                                  \
    Operator name::getOperator() const { return value; }
// Expands over the same list that newOperatorExpression switches on, so every class it can create
// has these definitions.
BXAPI_OPERATOR_CLASSES(BXAPI_DEFINE_OPERATOR_CLASS)
#undef BXAPI_DEFINE_OPERATOR_CLASS

// ---------------------------------------------------------------------------
// Constants and node references

bool ConstantExpression::isCompositeExpression() const { return false; }
bool ConstantExpression::isConstantExpression() const { return true; }
bool ConstantExpression::isNodeExpression() const { return false; }

// create_expression deletes the new engine expression if its holder cannot be allocated.
LabelExpression::LabelExpression(const std::string& label)
    : ConstantExpression(create_expression(bx_label_make_expression(label.c_str())))
{
}
// The copy constructor clones the engine expression rather than sharing it.
LabelExpression* LabelExpression::clone() const { return new LabelExpression(*this); }
bool LabelExpression::isLabelExpression() const { return true; }
bool LabelExpression::isNumberExpression() const { return false; }
bool LabelExpression::isBooleanExpression() const { return false; }
// The label is read from the engine expression on every call; no copy is kept in the object.
std::string LabelExpression::getLabel() const
{
    return detail::text(bx_expression_get_label(LinkAccess::expression(this)));
}

NumberExpression::NumberExpression(double value)
    : ConstantExpression(create_expression(bx_number_make_expression(value)))
{
}
NumberExpression* NumberExpression::clone() const { return new NumberExpression(*this); }
bool NumberExpression::isLabelExpression() const { return false; }
bool NumberExpression::isNumberExpression() const { return true; }
bool NumberExpression::isBooleanExpression() const { return false; }
double NumberExpression::getNumber() const
{
    return detail::anyValue(bx_expression_get_number(LinkAccess::expression(this)));
}

// The engine takes the boolean as an int: true becomes 1 and false becomes 0.
BooleanExpression::BooleanExpression(bool value)
    : ConstantExpression(create_expression(bx_boolean_make_expression(value ? 1 : 0)))
{
}
// Builds a fresh engine expression from the value read. A failure to read that value throws before
// anything is made.
BooleanExpression* BooleanExpression::clone() const { return new BooleanExpression(getBoolean()); }
bool BooleanExpression::isLabelExpression() const { return false; }
bool BooleanExpression::isNumberExpression() const { return false; }
bool BooleanExpression::isBooleanExpression() const { return true; }
bool BooleanExpression::getBoolean() const
{
    return detail::predicate(bx_expression_get_boolean(LinkAccess::expression(this)));
}

NodeExpression::NodeExpression(const Node* node)
    : Expression(create_expression(bx_node_make_expression(LinkAccess::handle(node))))
{
}
// The copy makes a new engine expression that refers to the same node object.
NodeExpression* NodeExpression::clone() const { return new NodeExpression(getNode()); }
bool NodeExpression::isCompositeExpression() const { return false; }
bool NodeExpression::isConstantExpression() const { return false; }
bool NodeExpression::isNodeExpression() const { return true; }
// The Node returned belongs to its record, not to the caller. Asking again gives the same object.
Node* NodeExpression::getNode() const
{
    return IBexil::convertNode(detail::required(bx_expression_get_node(LinkAccess::expression(this))));
}

}  // namespace BXAPI
