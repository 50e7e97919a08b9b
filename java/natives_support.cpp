// natives_support.cpp: case lists, the liveness of a result table's domain
// and the parsing of expression texts for the natives of inference, tables,
// models and learning. See natives_support.h.
#include "natives_support.h"

#include <cstdint>

#include "expressions/expressions.h"
#include "listener.h"
#include "registry.h"

namespace bx::jni {

bool case_list::take(jint list) noexcept
{
    present_ = false;
    if (list == 0) return true;
    const jint slot_count = registry_list_length(list);
    if (slot_count < 0) return fail(bx_error_usage, false);
    try {
        indexes_.clear();
        for (jint i = 0; i < slot_count; ++i) {
            jint item = 0;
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
    if (env->ExceptionCheck()) {
        bx_expression_delete(expression);
        return fail<_bx_expr_structure*>(bx_error_jni, nullptr);
    }
    return expression;
}

}  // namespace bx::jni
