// frame.cpp: the helpers every native shares: the thread's current JNI
// environment, error codes, text conversions, number conversions, the
// environment stash and the back-reference procedures. See frame.h.
#include "frame.h"

#include <cstring>

#include "expressions/expressions.h"
#include "model/model.h"
#include "tables/tables.h"

namespace bx::jni {

namespace {

thread_local JNIEnv* thread_env = nullptr;

// Stores env (or NULL) in the jni_env of the home, of its collection and of
// every class of that collection.
void store_env(_bx_domain_structure* home, _bx_cc_structure* collection, JNIEnv* env) noexcept
{
    if (collection) {
        collection->jni_env = env;
        for (bx_class_t* member = _bx_cc_members(collection); member && *member; ++member)
            _bx_class_domain(*member)->java.jni_env = env;
    }
    if (home) home->java.jni_env = env;
}

// The field ID of a peer's int field of the given name, looked up in the
// peer's class. NULL with jni when the class has no such field (the
// lookup's NoSuchFieldError stays pending for the caller).
jfieldID field_of(JNIEnv* env, jobject peer, const char* field_name) noexcept
{
    jclass peer_class = env->GetObjectClass(peer);
    if (!peer_class) return fail<jfieldID>(bx_error_jni, nullptr);
    jfieldID field = env->GetFieldID(peer_class, field_name, "I");
    env->DeleteLocalRef(peer_class);
    if (!field) return fail<jfieldID>(bx_error_jni, nullptr);
    return field;
}

// The field ID of the peer field of one kind of record, cached in the
// domain with the class it was found in (kept as a global reference),
// looked up in the first peer's class. Every peer of that kind is cleared
// with that ID, so a later peer must be an instance of that class: another
// class, though it has a field of the name, is refused with usage. NULL
// with no_memory (class reference), jni (field missing) or usage.
jfieldID peer_field(JNIEnv* env, _bx_domain_structure* domain, int field_index, int class_index,
                    const char* field_name, jobject peer) noexcept
{
    void*& cached = domain->java.peer_field_ids[field_index];
    if (cached) {
        if (!env->IsInstanceOf(peer, static_cast<jclass>(domain->java.peer_classes[class_index])))
            return fail<jfieldID>(bx_error_usage, nullptr);
        return static_cast<jfieldID>(cached);
    }
    jclass peer_class = env->GetObjectClass(peer);
    if (!peer_class) return fail<jfieldID>(bx_error_jni, nullptr);
    // The field is looked up in the peer's class before that class is kept
    // for the domain: a peer without the field must not leave its class
    // cached, or every later peer of this kind would be looked up in it.
    jfieldID field = env->GetFieldID(peer_class, field_name, "I");
    if (!field) {
        env->DeleteLocalRef(peer_class);
        return fail<jfieldID>(bx_error_jni, nullptr);
    }
    if (!domain->java.peer_classes[class_index]) {
        void* class_reference = env->NewGlobalRef(peer_class);
        if (!class_reference) {
            env->DeleteLocalRef(peer_class);
            return fail<jfieldID>(bx_error_no_memory, nullptr);
        }
        domain->java.peer_classes[class_index] = class_reference;
    }
    env->DeleteLocalRef(peer_class);
    cached = field;
    return field;
}

// Releases the old back reference when a new one replaces it. The old
// peer's field is cleared unless it is the new peer itself, whose field
// Java may already have set to the handle.
void replace_reference(JNIEnv* env, void* old_reference, jobject peer, jfieldID field) noexcept
{
    if (!old_reference) return;
    auto old_peer = static_cast<jobject>(old_reference);
    bool same = env->IsSameObject(old_peer, peer);
    release_peer(env, old_peer, same ? nullptr : field);
}

// Whether a byte run is valid modified UTF-8 (what NewStringUTF accepts):
// no NUL byte encoded as one byte (none occurs in a C text), sequences of 1
// to 3 bytes, surrogates written as two 3-byte sequences.
bool is_modified_utf8(const unsigned char* s) noexcept
{
    while (*s) {
        unsigned char c = *s;
        if (c < 0x80) {
            ++s;
        } else if ((c & 0xE0) == 0xC0) {
            if ((s[1] & 0xC0) != 0x80) return false;
            s += 2;
        } else if ((c & 0xF0) == 0xE0) {
            if ((s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return false;
            s += 3;
        } else {
            return false;
        }
    }
    return true;
}

// Makes a byte text valid modified UTF-8: a 4-byte UTF-8 sequence becomes
// its two surrogates (3 bytes each), any other byte that does not start a
// valid sequence is taken as the Latin-1 character of that value.
char* to_modified_utf8(const unsigned char* s) noexcept
{
    std::size_t length = std::strlen(reinterpret_cast<const char*>(s));
    auto* out = static_cast<unsigned char*>(_bx_allocate(_bx_size_add(_bx_size_multiply(length, 2), 1)));
    if (!out) return nullptr;
    std::size_t n = 0;
    auto put3 = [&](unsigned code) {
        out[n++] = static_cast<unsigned char>(0xE0 | (code >> 12));
        out[n++] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        out[n++] = static_cast<unsigned char>(0x80 | (code & 0x3F));
    };
    while (*s) {
        unsigned char c = *s;
        if (c < 0x80) {
            out[n++] = c;
            ++s;
        } else if ((c & 0xE0) == 0xC0 && (s[1] & 0xC0) == 0x80) {
            out[n++] = s[0];
            out[n++] = s[1];
            s += 2;
        } else if ((c & 0xF0) == 0xE0 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80) {
            out[n++] = s[0];
            out[n++] = s[1];
            out[n++] = s[2];
            s += 3;
        } else if ((c & 0xF8) == 0xF0 && (s[1] & 0xC0) == 0x80 && (s[2] & 0xC0) == 0x80 &&
                   (s[3] & 0xC0) == 0x80) {
            unsigned code = ((c & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) |
                            (s[3] & 0x3Fu);
            if (code >= 0x10000 && code <= 0x10FFFF) {
                code -= 0x10000;
                put3(0xD800 + (code >> 10));
                put3(0xDC00 + (code & 0x3FF));
                s += 4;
            } else {
                out[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
                out[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
                ++s;
            }
        } else {
            out[n++] = static_cast<unsigned char>(0xC0 | (c >> 6));
            out[n++] = static_cast<unsigned char>(0x80 | (c & 0x3F));
            ++s;
        }
    }
    out[n] = 0;
    return reinterpret_cast<char*>(out);
}

}  // namespace

JNIEnv* current_env() noexcept
{
    return thread_env;
}

native_scope::native_scope(JNIEnv* env) noexcept : outer_(thread_env)
{
    thread_env = env;
}

native_scope::~native_scope()
{
    thread_env = outer_;
}

void set_error(bx_error_t code) noexcept
{
    _bx_error_code = code;
}

bx_error_t error_code() noexcept
{
    return static_cast<bx_error_t>(_bx_error_code);
}

// --- Texts ---------------------------------------------------------------------

text::text(JNIEnv* env, jstring string, mode how) noexcept
{
    if (!string) {
        if (how == optional) {
            ok_ = true;
        } else {
            set_error(bx_error_usage);
        }
        return;
    }
    set_error(bx_error_none);
    const char* chars = env->GetStringUTFChars(string, nullptr);
    if (!chars) {
        set_error(bx_error_jni);
        return;
    }
    copy_ = _bx_allocate_string(chars);  // error 0, or no_memory
    env->ReleaseStringUTFChars(string, chars);
    ok_ = copy_ != nullptr;
}

text::~text()
{
    _bx_free(copy_);
}

jstring to_jstring(JNIEnv* env, const char* value) noexcept
{
    if (!value) return nullptr;
    // NewStringUTF takes modified UTF-8 only; an engine text read from a
    // file may hold other bytes, which are converted rather than handed on.
    char* converted = nullptr;
    if (!is_modified_utf8(reinterpret_cast<const unsigned char*>(value))) {
        converted = to_modified_utf8(reinterpret_cast<const unsigned char*>(value));
        if (!converted) return nullptr;  // no_memory
        value = converted;
    }
    jstring result = env->NewStringUTF(value);
    _bx_free(converted);
    if (!result) set_error(bx_error_jni);
    return result;
}

// --- Numbers -------------------------------------------------------------------

jint size_result(std::size_t value) noexcept
{
    if (value == SIZE_MAX) return -1;
    if (value > static_cast<std::size_t>(INT_MAX)) return fail<jint>(bx_error_size_too_large, -1);
    return static_cast<jint>(value);
}

jint index_result(std::ptrdiff_t value) noexcept
{
    if (value < 0) return -1;
    if (value > static_cast<std::ptrdiff_t>(INT_MAX)) return fail<jint>(bx_error_size_too_large, -1);
    return static_cast<jint>(value);
}

bool copy_ints_in(JNIEnv* env, jintArray array, std::size_t minimum_length,
                  std::vector<std::size_t>& values) noexcept
{
    if (!array) return fail(bx_error_usage, false);
    auto length = static_cast<std::size_t>(env->GetArrayLength(array));
    if (length < minimum_length) return fail(bx_error_usage, false);
    try {
        std::vector<jint> elements(length);
        if (length) env->GetIntArrayRegion(array, 0, static_cast<jsize>(length), elements.data());
        if (env->ExceptionCheck()) return fail(bx_error_jni, false);
        values.resize(length);
        for (std::size_t i = 0; i < length; ++i) values[i] = to_size(elements[i]);
    } catch (...) {
        return fail(bx_error_no_memory, false);
    }
    return true;
}

bool copy_ints_out(JNIEnv* env, const std::size_t* values, std::size_t n, jintArray array) noexcept
{
    if (!array || static_cast<std::size_t>(env->GetArrayLength(array)) < n) return fail(bx_error_usage, false);
    try {
        std::vector<jint> elements(n);
        for (std::size_t i = 0; i < n; ++i) elements[i] = values[i] == SIZE_MAX ? -1 : static_cast<jint>(values[i]);
        if (n) env->SetIntArrayRegion(array, 0, static_cast<jsize>(n), elements.data());
    } catch (...) {
        return fail(bx_error_no_memory, false);
    }
    if (env->ExceptionCheck()) return fail(bx_error_jni, false);
    return true;
}

jintArray new_int_array(JNIEnv* env, const std::size_t* values, std::size_t n) noexcept
{
    if (n > static_cast<std::size_t>(INT_MAX)) return fail<jintArray>(bx_error_size_too_large, nullptr);
    jintArray array = env->NewIntArray(static_cast<jsize>(n));
    if (!array) return fail<jintArray>(bx_error_jni, nullptr);
    if (!copy_ints_out(env, values, n, array)) {
        env->DeleteLocalRef(array);
        return nullptr;
    }
    return array;
}

// --- Homes and the stash ------------------------------------------------------------

_bx_domain_structure* home_of(_bx_domain_structure* domain) noexcept
{
    return domain;
}

_bx_domain_structure* home_of(_bx_node_structure* node) noexcept
{
    return node ? node->home : nullptr;
}

_bx_domain_structure* home_of(_bx_table_structure* table) noexcept
{
    return table ? table->domain : nullptr;
}

_bx_domain_structure* home_of(_bx_model_structure* model) noexcept
{
    return model && model->owner ? model->owner->home : nullptr;
}

env_stash::env_stash(JNIEnv* env, _bx_domain_structure* home) noexcept : home_(home)
{
    if (home) store_env(home, home->class_collection, env);
}

env_stash::env_stash(JNIEnv* env, _bx_cc_structure* collection) noexcept : collection_(collection)
{
    store_env(nullptr, collection, env);
}

env_stash::~env_stash()
{
    if (home_) store_env(home_, home_->class_collection, nullptr);
    if (collection_) store_env(nullptr, collection_, nullptr);
}

// --- Back references ----------------------------------------------------------

bx_error_t domain_set_backpointer(JNIEnv* env, _bx_domain_structure* domain, jobject peer) noexcept
{
    // A null peer cannot be referenced; GetObjectClass must not see it.
    if (!peer) return fail(bx_error_no_memory, bx_error_no_memory);
    // A domain holds one peer at a time: its field is looked up in each new
    // peer's class, and the old peer is cleared with the ID of its own.
    jfieldID field = field_of(env, peer, "modelPeer");
    if (!field) return error_code();
    jobject reference = env->NewGlobalRef(peer);
    if (!reference) return fail(bx_error_no_memory, bx_error_no_memory);
    void*& cached = domain->java.peer_field_ids[bx_java_field_domain_model_peer];
    replace_reference(env, domain->java.backpointer, peer, static_cast<jfieldID>(cached));
    cached = field;
    domain->java.backpointer = reference;
    return fail(bx_error_none, bx_error_none);
}

_bx_domain_structure* domain_set_backpointer_or_die(JNIEnv* env, _bx_domain_structure* domain,
                                                    jobject peer) noexcept
{
    if (!domain) return nullptr;
    bx_error_t status = domain_set_backpointer(env, domain, peer);
    if (status == bx_error_none) return domain;
    (void)bx_domain_delete(domain);
    return fail<_bx_domain_structure*>(status, nullptr);
}

jobject new_node_reference(JNIEnv* env, _bx_domain_structure* domain, jobject peer) noexcept
{
    if (!peer) return fail<jobject>(bx_error_no_memory, nullptr);
    if (!peer_field(env, domain, bx_java_field_node_peer, bx_java_class_node, "nodePeer", peer)) return nullptr;
    jobject reference = env->NewGlobalRef(peer);
    if (!reference) return fail<jobject>(bx_error_no_memory, nullptr);
    set_error(bx_error_none);
    return reference;
}

bx_error_t set_record_backpointer(JNIEnv* env, _bx_domain_structure* domain, int field_index,
                                  int class_index, const char* field_name, void** slot,
                                  jobject peer) noexcept
{
    if (!peer) return fail(bx_error_no_memory, bx_error_no_memory);
    jfieldID field = peer_field(env, domain, field_index, class_index, field_name, peer);
    if (!field) return error_code();
    jobject reference = env->NewGlobalRef(peer);
    if (!reference) return fail(bx_error_no_memory, bx_error_no_memory);
    // The old reference is released and its field cleared, as the domain's
    // setter does: overwriting it would leak it and leave its peer with a
    // handle that the engine never clears.
    replace_reference(env, *slot, peer, field);
    *slot = reference;
    return fail(bx_error_none, bx_error_none);
}

void release_peer(JNIEnv* env, void* peer, void* field_id) noexcept
{
    if (!env) env = thread_env;
    if (!env || !peer) return;
    // SetIntField may not run with an exception pending (a listener's): it
    // is kept aside and thrown again afterwards.
    jthrowable pending = nullptr;
    if (env->ExceptionCheck()) {
        pending = env->ExceptionOccurred();
        env->ExceptionClear();
    }
    if (field_id) env->SetIntField(static_cast<jobject>(peer), static_cast<jfieldID>(field_id), 0);
    env->DeleteGlobalRef(static_cast<jobject>(peer));
    if (pending) {
        env->Throw(pending);
        env->DeleteLocalRef(pending);
    }
}

jobject peer_result(JNIEnv* env, void* backpointer) noexcept
{
    return backpointer ? env->NewLocalRef(static_cast<jobject>(backpointer)) : nullptr;
}

}  // namespace bx::jni
