// internal.h: what the sources of the object interface share: access to the
// handles of the objects, the shapes by which a method turns an engine
// result into its value or an exception, and the slot that a table record
// keeps for its objects.
#ifndef BXAPI_CXX_INTERNAL_H
#define BXAPI_CXX_INTERNAL_H

#include "bxapi.h"
#include "bxapicpp.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace BXAPI {

// The library's access to the private handles of the objects.
struct LinkAccess {
    static _bx_domain_structure* handle(const NetworkModel* model) noexcept { return model ? model->handle_ : nullptr; }
    static bx_class_t classHandle(const NetworkModel* model) noexcept
    {
        return reinterpret_cast<bx_class_t>(handle(model));
    }
    static _bx_cc_structure* handle(const ClassCollection* collection) noexcept
    {
        return collection ? collection->handle_ : nullptr;
    }
    static _bx_node_structure* handle(const Node* node) noexcept { return node ? node->handle_ : nullptr; }
    static _bx_table_structure* handle(const Table* table) noexcept { return table ? table->handle_ : nullptr; }
    static _bx_model_structure* handle(const Model* model) noexcept { return model ? model->handle_ : nullptr; }
    // The engine expression of an object (NULL for an empty holder).
    static _bx_expr_structure* expression(const Expression* expression) noexcept
    {
        return expression->holder_->get();
    }
    static IExpression& holder(Expression* expression) noexcept { return *expression->holder_; }
    static const IExpression& holder(const Expression* expression) noexcept { return *expression->holder_; }
    static void setHolder(Expression* expression, IExpression* holder) noexcept { expression->holder_ = holder; }
    static Attribute* newAttribute(_bx_attribute_structure* cell) { return new Attribute(cell); }
};

// What a table record's user-data slot holds: the table's Table object and
// the CGDistribution of a continuous node's own table, each made on first
// request. One slot serves both, so that each query finds its own kind of
// object and both die with the record.
struct TableSlot {
    Table* table = nullptr;
    CGDistribution* distribution = nullptr;
};

namespace detail {

// The calling thread's error code as an exception (nothing when it is 0).
inline void throwErrorCode() { throwException(bx_error_code()); }

// A status: 0 or an error code.
inline void status(int code) { throwException(static_cast<bx_error_t>(code)); }

// A result whose error mark is any negative value.
template <class T> T nonnegative(T value)
{
    if (value < 0) throwErrorCode();
    return value;
}

// A size or count whose error mark is the all-ones value.
inline std::size_t size(std::size_t value)
{
    if (value == SIZE_MAX) throwErrorCode();
    return value;
}

// A count returned as unsigned int: the engine's size_t result is tested for
// its all-ones mark before it is narrowed (a negative test cannot see it).
inline unsigned int count(std::size_t value) { return static_cast<unsigned int>(size(value)); }

inline bool predicate(int value)
{
    if (value < 0) throwErrorCode();
    return value != 0;
}

// A result that may be any value: the error code alone tells.
template <class T> T anyValue(T value)
{
    throwErrorCode();
    return value;
}

inline std::string text(const char* value)
{
    if (!value) {
        throwErrorCode();
        return std::string();
    }
    return std::string(value);
}

// A record that may be NULL without an error ("nothing there").
template <class T> T* record(T* value)
{
    if (!value) throwErrorCode();
    return value;
}

// A record that a constructor needs: never NULL on return.
template <class T> T* required(T* value)
{
    if (!value) {
        throwErrorCode();
        throw ExceptionError();
    }
    return value;
}

// A node array made by newBxNodes, deleted on every path.
typedef std::unique_ptr<_bx_node_structure*[]> NodeArray;
inline NodeArray nodeArray(const std::vector<Node*>& nodes) { return NodeArray(newBxNodes(nodes)); }

// New Attribute objects of an attribute list, in its order (the caller
// deletes them); the exception of a failed walk releases them.
std::vector<Attribute*> attributes(bx_attribute_t first);

}  // namespace detail

// The adapters handed to the engine's parsers (listeners.cpp).
void parseErrorHandler(std::size_t line, const char* message, void* listener);
void classErrorHandler(std::size_t line, const char* message, void* listener);
void classInserter(const char* name, _bx_cc_structure* collection, void* listener);

// Expression helpers (expressions.cpp).
IExpression* create_expression(_bx_expr_structure* expression);
[[noreturn]] void destroy_expressions_and_throw(_bx_expr_structure** expressions);
std::vector<Expression*> buildArguments(_bx_expr_structure* composite);

}  // namespace BXAPI

#endif  // BXAPI_CXX_INTERNAL_H
