// natives_support.h: small helpers of the natives of inference, tables,
// models, expressions and learning, on top of the binding frame: handle
// arguments taken into typed pointers, node and expression lists in engine
// form, case lists, the boolean error mark, whether a result table may still
// be used, and the parsing of expression texts with a Java listener.
#ifndef BX_JAVA_NATIVES_SUPPORT_H
#define BX_JAVA_NATIVES_SUPPORT_H

#include <jni.h>

#include <cstddef>
#include <vector>

#include "frame.h"
#include "model/model.h"

namespace bx::jni {

// The error mark of a boolean native: the low byte of the engine's -1.
inline constexpr jboolean boolean_mark = static_cast<jboolean>(0xff);

// A handle that must name a live record of the pointer's kind: true with the
// record, or false with usage (0, a freed record, another kind).
template <class T>
bool required_record(jint handle, T*& result) noexcept
{
    result = record<T>(handle);
    return result != nullptr;
}

// A list handle in engine form: the records of its slots followed by NULL,
// kept for the native's call. get() is NULL for an optional list of 0.
template <class T>
class record_list {
public:
    T** get() noexcept { return present_ ? records_.data() : nullptr; }
    std::size_t length() const noexcept { return present_ ? records_.size() - 1 : 0; }

    // The list of a handle; 0 and unknown or malformed lists give usage.
    bool take_required(jint list) noexcept
    {
        present_ = translate(list, records_);
        return present_;
    }
    // As take_required, but 0 stands for no list (NULL).
    bool take_optional(jint list) noexcept
    {
        if (list == 0) {
            present_ = false;
            return true;
        }
        return take_required(list);
    }

private:
    std::vector<T*> records_;
    bool present_ = false;
};

template <class T>
bool required_list(jint list, record_list<T>& result) noexcept
{
    return result.take_required(list);
}

template <class T>
bool optional_list(jint list, record_list<T>& result) noexcept
{
    return result.take_optional(list);
}

// A list of case indexes that Java built with the list natives, ended by -1,
// which becomes the engine's SIZE_MAX; each other slot is read as an
// unsigned 32-bit number. A handle of 0 stands for every case (get() is
// NULL). Usage for an unknown list or one without -1 within its slots.
class case_list {
public:
    const std::size_t* get() const noexcept { return present_ ? indexes_.data() : nullptr; }
    bool take(jint list) noexcept;

private:
    std::vector<std::size_t> indexes_;
    bool present_ = false;
};

// Whether a domain (or class) record is still alive as far as Java can
// know: it has a handle that has not been dropped by its free path.
bool domain_is_alive(const _bx_domain_structure* domain) noexcept;

// Whether the natives may use a table's nodes and domain. A table linked
// into its domain is kept in step with it by the engine. A result table
// (a marginal, a distribution, counted cases) is the caller's: it keeps its
// pointers when its domain or one of its nodes is deleted, so it is usable
// only while its domain lives, every node of it is still a node of that
// domain, and the nodes' state counts still make up its size.
bool table_is_usable(const _bx_table_structure* table) noexcept;

// An expression parsed from a Java text in a domain or class, with the
// parse errors going to the listener: NULL when the text cannot be
// converted or the parse fails, and NULL with jni (44) when the listener
// threw (the expression is then deleted and the exception left pending).
_bx_expr_structure* domain_string_to_expression(JNIEnv* env, _bx_domain_structure* home, jstring text,
                                                jobject listener) noexcept;

}  // namespace bx::jni

#endif
