// frame.h: what every native of the Java binding shares: the export macro,
// the per-call scope that keeps the JNI environment in a thread-local, typed
// handle lookups that refuse 0, freed records and other kinds with usage,
// handle results, lists in and out, the text conversions both ways, the
// environment stash around engine calls that may free records with peers,
// the back-reference procedures, and the conversions between Java ints and
// the engine's sizes and indexes.
//
// A native looks like this:
//
//   BX_NATIVE(jint, bxNodeGetNumberOfStates, jint node_handle)
//   {
//       bx::jni::native_scope scope(env);
//       auto* node = bx::jni::record<_bx_node_structure>(node_handle);
//       if (!node) return -1;                       // usage is set
//       return bx::jni::size_result(bx_node_get_number_of_states(node));
//   }
#ifndef BX_JAVA_FRAME_H
#define BX_JAVA_FRAME_H

#include <jni.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "bxapi.h"
#include "registry.h"

// The exported JNI name of an instance native of
// COM.bexil.BXAPI.Native.AbstractNativeBXAPI; the body sees `env`.
#define BX_NATIVE(result, name, ...)                                                          \
    extern "C" JNIEXPORT result JNICALL Java_COM_bexil_BXAPI_Native_AbstractNativeBXAPI_##name( \
        JNIEnv* env, jobject __VA_OPT__(, ) __VA_ARGS__)

namespace bx::jni {

// --- The call in progress ----------------------------------------------------

// The JNI environment of the native running on this thread, or NULL. The
// engine's free paths use it when the record's domain holds none.
JNIEnv* current_env() noexcept;

// Opened first in every native: makes `env` the thread's current
// environment until the native returns (restoring the outer one, for a
// native called from a listener inside another native).
class native_scope {
public:
    explicit native_scope(JNIEnv* env) noexcept;
    ~native_scope();
    native_scope(const native_scope&) = delete;
    native_scope& operator=(const native_scope&) = delete;

private:
    JNIEnv* outer_;
};

// --- Error code ----------------------------------------------------------------

void set_error(bx_error_t code) noexcept;
bx_error_t error_code() noexcept;

// Sets the thread's error code and returns the mark: `return fail(bx_error_usage, -1);`
template <class T>
T fail(bx_error_t code, T mark) noexcept
{
    set_error(code);
    return mark;
}

// --- Handles -------------------------------------------------------------------

// The record of a handle of kind T, or NULL with usage for 0, a freed record
// or a handle of another kind.
template <class T>
T* record(jint handle) noexcept
{
    void* found = registry_lookup(handle, kind_of<T>::value);
    if (!found) set_error(bx_error_usage);
    return static_cast<T*>(found);
}

// For a parameter that may be 0: true with NULL for 0, true with the record
// for a live handle of kind T, false with usage otherwise.
template <class T>
bool optional_record(jint handle, T*& result) noexcept
{
    result = nullptr;
    if (handle == 0) return true;
    result = record<T>(handle);
    return result != nullptr;
}

// The handle of a record (0 for NULL), registered on first use. When the
// record cannot be registered the result is 0 with no_memory.
template <class T>
jint handle(T* record) noexcept
{
    return registry_handle(kind_of<T>::value, record);
}

// --- Lists ---------------------------------------------------------------------

// A snapshot list of an engine-owned NULL-terminated array (one list per
// owner and tag, refreshed at each fetch, dropped with the owner); NULL gives 0.
template <class T>
jint snapshot(const void* owner, const char* tag, T* const* array) noexcept
{
    return registry_snapshot(owner, tag, kind_of<T>::value,
                             reinterpret_cast<const void* const*>(array));
}

// A list that Java frees with bxListDelete, made from an array that the
// engine handed to its caller; the array is freed here (C library free).
template <class T>
jint caller_list(T** array) noexcept
{
    jint list = registry_caller_list(kind_of<T>::value, reinterpret_cast<const void* const*>(array));
    std::free(array);
    return list;
}

// The NULL-terminated engine array of a list handle: false with usage for
// an unknown list, a list without a 0 in its slots, or a slot that is not a
// live handle of kind T (no_memory when the copy fails).
template <class T>
bool translate(jint list, std::vector<T*>& records) noexcept
{
    std::vector<void*> items;
    if (!registry_translate(list, kind_of<T>::value, items)) return false;
    try {
        records.resize(items.size());
    } catch (...) {
        set_error(bx_error_no_memory);
        return false;
    }
    for (std::size_t i = 0; i < items.size(); ++i) records[i] = static_cast<T*>(items[i]);
    return true;
}

// --- Texts ---------------------------------------------------------------------

// An engine copy of a Java string, freed when the object goes. A null string
// gives usage (or NULL without error for an optional text); a failing
// GetStringUTFChars gives jni (44); a failing copy gives no_memory. The
// engine receives the modified UTF-8 bytes as they are.
class text {
public:
    enum mode { required, optional };
    text(JNIEnv* env, jstring string, mode how = required) noexcept;
    ~text();
    text(const text&) = delete;
    text& operator=(const text&) = delete;
    bool ok() const noexcept { return ok_; }
    const char* get() const noexcept { return copy_; }

private:
    char* copy_ = nullptr;
    bool ok_ = false;
};

// A Java string of an engine text: null for NULL (error code unchanged),
// null with jni (44) when NewStringUTF fails.
jstring to_jstring(JNIEnv* env, const char* text) noexcept;

// --- Numbers -------------------------------------------------------------------

// A Java int taken as the engine's size_t (a state, an index, a count): read
// as an unsigned 32-bit number, so that a negative value is too large.
inline std::size_t to_size(jint value) noexcept
{
    return static_cast<std::size_t>(static_cast<std::uint32_t>(value));
}

// A size_t result as a Java int: -1 for the engine's mark SIZE_MAX (its code
// stands), -1 with size_too_large for a value above INT_MAX.
jint size_result(std::size_t value) noexcept;
// An index result (ptrdiff_t, mark -1) as a Java int, with the same rule.
jint index_result(std::ptrdiff_t value) noexcept;
// A boolean result: the low byte of the engine's int.
inline jboolean boolean_result(int value) noexcept { return static_cast<jboolean>(value & 0xff); }

// A Java int array copied element-wise into size_t (see to_size). False
// with usage for a null array or one shorter than minimum_length, jni (44)
// when the elements cannot be read.
bool copy_ints_in(JNIEnv* env, jintArray array, std::size_t minimum_length,
                  std::vector<std::size_t>& values) noexcept;
// n size_t values copied into elements 0..n-1 of a Java int array (SIZE_MAX
// as -1). False with usage for a null or short array, jni when the copy fails.
bool copy_ints_out(JNIEnv* env, const std::size_t* values, std::size_t n, jintArray array) noexcept;
// A new Java int array of n size_t values; null with jni when it cannot be made.
jintArray new_int_array(JNIEnv* env, const std::size_t* values, std::size_t n) noexcept;

// --- Homes and the environment stash ---------------------------------------------

// The domain (or class) whose jni_env a free path of the record reads; NULL
// when the record has none.
_bx_domain_structure* home_of(_bx_domain_structure* domain) noexcept;
_bx_domain_structure* home_of(_bx_node_structure* node) noexcept;
_bx_domain_structure* home_of(_bx_table_structure* table) noexcept;
_bx_domain_structure* home_of(_bx_model_structure* model) noexcept;

// Stores the environment where the free paths look for it, for the
// duration of an engine call that may free records with peers: in the
// home's jni_env, or, when the home is a class of a collection, in the
// collection's and every class's. The destructor clears the same fields,
// taking the home's collection anew (the call may have changed it). A NULL
// home stores nothing.
class env_stash {
public:
    env_stash(JNIEnv* env, _bx_domain_structure* home) noexcept;
    // A class collection itself (bxCCDelete).
    env_stash(JNIEnv* env, _bx_cc_structure* collection) noexcept;
    ~env_stash();
    env_stash(const env_stash&) = delete;
    env_stash& operator=(const env_stash&) = delete;
    // The call freed the home (a successful delete): nothing to clear.
    void dismiss() noexcept { home_ = nullptr; collection_ = nullptr; }

private:
    _bx_domain_structure* home_ = nullptr;
    _bx_cc_structure* collection_ = nullptr;
};

// --- Back references ----------------------------------------------------------

// The indexes of the Java block's field-ID and class caches (model.h):
// bx_java_field_* and bx_java_class_*.

// The domain's back reference to its peer: looks up "modelPeer" in the
// peer's class (a new peer may be of another class), makes a global
// reference, releases the old peer (its field set to 0). 0, or 44 when the
// field is missing, 3 when the reference cannot be made or the peer is
// null; the old reference then stays.
bx_error_t domain_set_backpointer(JNIEnv* env, _bx_domain_structure* domain, jobject peer) noexcept;

// For the natives that create domains: the new domain with its back
// reference, or NULL (the engine's code stands); a domain whose reference
// cannot be set is deleted and NULL returned with the setter's code.
_bx_domain_structure* domain_set_backpointer_or_die(JNIEnv* env, _bx_domain_structure* domain,
                                                    jobject peer) noexcept;

// The global reference for a new node's peer, with "nodePeer" cached in the
// domain; NULL with 3 (null peer, failed reference), 44 (missing field) or
// 1 (a peer of another class than the domain's first node peer).
jobject new_node_reference(JNIEnv* env, _bx_domain_structure* domain, jobject peer) noexcept;

// The back reference of a node, table, clique, junction tree or model: the
// field is cached in `domain` (field and class indexes of model.h, the
// field's name) with the class of the first peer of its kind, of which
// every later peer must be an instance; the old reference is released and
// its field cleared, the new one stored in *slot. 0, or 3 (null peer,
// failed reference), 44 (missing field) or 1 (a peer of another class), the
// slot then unchanged.
bx_error_t set_record_backpointer(JNIEnv* env, _bx_domain_structure* domain, int field_index,
                                  int class_index, const char* field_name, void** slot,
                                  jobject peer) noexcept;

// Releases a back reference now: the field (when given) set to 0, the
// reference deleted; a pending Java exception is kept aside meanwhile.
void release_peer(JNIEnv* env, void* peer, void* field_id) noexcept;

// The peer of a back reference as a local reference for Java (null for 0).
jobject peer_result(JNIEnv* env, void* backpointer) noexcept;

}  // namespace bx::jni

#endif
