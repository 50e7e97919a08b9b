// natives_support.cpp: case lists, the liveness of a result table's domain
// and the parsing of expression texts for the natives of inference, tables,
// models and learning. See natives_support.h.
#include "natives_support.h"

#include <cstdint>
#include <unordered_set>

#include "expressions/expressions.h"
#include "listener.h"
#include "registry.h"
#include "tables/tables.h"

namespace bx::jni {

// Reads the slots in order and stops at the first -1, so get() points to the indexes with SIZE_MAX
// as their end; slots 3, 7, -1 give {3, 7, SIZE_MAX}.
bool case_list::take(jint list) noexcept
{
    // Cleared first so that a handle of 0 and every failing path leave get() returning NULL.
    present_ = false;
    if (list == 0) return true;
    const jint slot_count = registry_list_length(list);
    if (slot_count < 0) return fail(bx_error_usage, false);
    try {
        indexes_.clear();
        for (jint i = 0; i < slot_count; ++i) {
            jint item = 0;
            // A slot that cannot be read ends the walk and is treated like a list without -1.
            if (!registry_list_get(list, i, &item)) break;
            if (item == -1) {
                indexes_.push_back(SIZE_MAX);
                present_ = true;
                return true;
            }
            indexes_.push_back(to_size(item));
        }
    } catch (...) {
        return fail(bx_error_no_memory, false);
    }
    return fail(bx_error_usage, false);  // no -1 within the slots
}

bool domain_is_alive(const _bx_domain_structure* domain) noexcept
{
    return domain && registry_find(kind::domain, domain) != 0;
}

bool table_is_usable(const _bx_table_structure* table) noexcept
{
    // A table with a nonzero id is linked into its domain, which keeps it in step.
    if (table->id != 0) return true;
    if (!domain_is_alive(table->domain) || !table->nodes) return false;
    try {
        std::unordered_set<const _bx_node_structure*> members;
        // The node list ends with NULL; a node listed twice counts once in the set.
        for (_bx_node_structure* const* node = table->nodes; *node; ++node) members.insert(*node);
        size_t found = 0;
        // Walks the domain's node chain and stops early once every member has been seen.
        for (const _bx_node_structure* node = table->domain->first_node; node && found < members.size();
             node = node->next)
            found += members.count(node);
        if (found != members.size()) return false;
    } catch (...) {
        return fail(bx_error_no_memory, false);
    }
    // Two discrete nodes with 2 and 3 states give 6, which must equal the table's size.
    size_t size = 1;
    for (size_t i = 0; i < table->discrete_count; ++i)
        size = _bx_size_multiply(size, table->nodes[i]->discrete.number_of_states);
    return size == table->size;
}

_bx_expr_structure* domain_string_to_expression(JNIEnv* env, _bx_domain_structure* home, jstring text,
                                                jobject listener) noexcept
{
    bx::jni::text expression_text(env, text);
    if (!expression_text.ok()) return nullptr;
    listener_record record;
    record.env = env;
    record.listener = listener;
    _bx_expr_structure* expression =
        bx_domain_string_to_expression(home, expression_text.get(), error_handler, &record);
    if (!expression) return nullptr;
    // The parse succeeded but the listener threw, so the expression is deleted and the exception
    // stays pending.
    if (env->ExceptionCheck()) {
        bx_expression_delete(expression);
        return fail<_bx_expr_structure*>(bx_error_jni, nullptr);
    }
    return expression;
}

}  // namespace bx::jni
