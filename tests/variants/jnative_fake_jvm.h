// jnative_fake_jvm.h: a stand-in JNI environment for the tests of the Java
// binding: objects with int fields, classes with void methods whose bodies
// the test gives, strings, exceptions, local and global references. It
// implements the JNI functions the binding uses and fails the test on any
// other; it counts global references and string elements and the JNI calls
// made while an exception is pending, and the fixture's TearDown expects
// none of them left.
#ifndef BX_TESTS_JNATIVE_FAKE_JVM_H
#define BX_TESTS_JNATIVE_FAKE_JVM_H

#include <gtest/gtest.h>

#include <jni.h>

#include <cstdarg>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace bx_test {

// --- The stand-in JVM -------------------------------------------------------------

struct fake_class;

// One record per fake Java object. `what` selects which members apply: `fields` for plain objects,
// `text` for strings, `ints` or `doubles` for arrays, and `as_class` for a class's own object.
// Objects made by add_object without a class keep `class_of` null.
struct fake_object {
    enum type { object, class_, string, throwable, int_array, double_array } what = object;
    fake_class* class_of = nullptr;
    std::map<std::string, jint> fields;
    std::string text;                       // strings
    std::vector<jint> ints;                 // int arrays
    std::vector<jdouble> doubles;           // double arrays
    fake_class* as_class = nullptr;         // class objects
};

// The address of this record is the jfieldID that get_field_id returns. set_int_field turns that
// ID back into this record and reads `name` to find which map entry to write.
struct fake_field {
    std::string name;
};

// The address of this record is the jmethodID. call_void_method_v passes its va_list straight to
// `body`. Methods made by new_class start with an empty body, which the test assigns before the
// binding calls it.
struct fake_method {
    std::string name;
    std::function<void(va_list)> body;
};

// `self` is the object that jclass references point at. new_class sets `self.as_class` back to
// this class, so a jclass can reach these tables. Method keys join name and signature, e.g.
// "parseError(ILjava/lang/String;)V".
struct fake_class {
    fake_object self;
    std::map<std::string, fake_field> fields;     // name -> ID (signature "I")
    std::map<std::string, fake_method> methods;   // name + signature -> ID
};

// A jobject is the address of one of these records. Deleting a reference only clears `live` and
// leaves the record in place, so a later use of the handle is caught by ref_of.
struct reference {
    fake_object* target;
    bool global;
    bool live = true;
};

// Every container that hands out addresses only grows at its end: the deques, plus the maps inside
// each class. So each jobject, jfieldID and jmethodID stays valid for the whole test.
struct fake_jvm {
    JNINativeInterface_ functions{};
    JNIEnv env{};
    std::deque<reference> references;
    std::deque<fake_object> objects;
    std::deque<fake_class> classes;
    // `pending` points at a reference record. ExceptionOccurred gives out a fresh local reference
    // to that record's target, never the record itself.
    reference* pending = nullptr;   // the exception pending, or NULL
    // TearDown checks only the global count. Local references are counted but may be left
    // undeleted.
    int global_count = 0;
    int local_count = 0;
    int chars_out = 0;              // GetStringUTFChars not yet released
    // When set, these flags make GetStringUTFChars and NewStringUTF return null. Neither case
    // makes an exception pending, and neither counts or records anything, so tests can drive the
    // binding's failure paths.
    bool fail_utf_chars = false;
    bool fail_new_string = false;
    int calls_with_exception_pending = 0;  // JNI calls that JNI forbids then
    // Every text passed to NewStringUTF is kept here in call order. Tests can then check the exact
    // bytes the binding produced.
    std::vector<std::string> strings_made;
};

// The JNI functions below have no context argument, so they reach the fixture's state through this
// global. SetUp sets it and TearDown clears it.
inline fake_jvm* jvm = nullptr;

inline jobject new_ref(fake_object* target, bool global);

// Adds the object without making any reference to it. Callers wrap the returned pointer with
// new_ref when the binding needs a handle.
inline fake_object* add_object(fake_object::type what, fake_class* class_of = nullptr)
{
    jvm->objects.emplace_back();
    jvm->objects.back().what = what;
    jvm->objects.back().class_of = class_of;
    return &jvm->objects.back();
}

// Makes a new exception pending.
inline void throw_new()
{
    // The throwable gets its own local reference, which adds to `local_count`. `pending` is that
    // reference record, reached by casting the handle back.
    jvm->pending = reinterpret_cast<reference*>(new_ref(add_object(fake_object::throwable), false));
}


// SetUp fills every slot of the function table with this function. Any JNI function left
// unassigned therefore records a failure and ends the process, instead of running through a null
// pointer.
[[noreturn]] inline void trap()
{
    ADD_FAILURE() << "the binding called a JNI function that the stand-in does not provide";
    std::abort();
}

// A null handle gives null without a failure. A deleted reference is reported but still returned,
// so the caller goes on with its target.
inline reference* ref_of(jobject object)
{
    auto* r = reinterpret_cast<reference*>(object);
    if (r && !r->live) ADD_FAILURE() << "use of a deleted reference";
    return r;
}

inline jobject new_ref(fake_object* target, bool global)
{
    // The reference is pushed at the end of a deque, which keeps the addresses of earlier records
    // valid. That matters because each jobject handed out is such an address. Records are never
    // removed, so the deque only grows during a test.
    jvm->references.push_back({target, global});
    (global ? jvm->global_count : jvm->local_count) += 1;
    return reinterpret_cast<jobject>(&jvm->references.back());
}

// This counts rather than fails, so the call still completes. TearDown reports the total. These
// functions skip the count: ExceptionCheck, ExceptionOccurred, ExceptionClear, Throw, both
// DeleteRef functions, ReleaseStringUTFChars and IsSameObject.
inline void forbidden_if_pending()
{
    if (jvm->pending) ++jvm->calls_with_exception_pending;
}

// Returns a new local reference to the class's `self` object. The result can be passed on to
// GetFieldID and GetMethodID.
inline jclass JNICALL get_object_class(JNIEnv*, jobject object)
{
    forbidden_if_pending();
    EXPECT_NE(nullptr, object) << "GetObjectClass of null";
    if (!object) return nullptr;
    return static_cast<jclass>(new_ref(&ref_of(object)->target->class_of->self, false));
}

// Fields are looked up by name only. An unknown name, or any signature other than "I", makes an
// exception pending and returns null, as a JVM does for a missing field.
inline jfieldID JNICALL get_field_id(JNIEnv*, jclass klass, const char* name, const char* signature)
{
    forbidden_if_pending();
    fake_class* c = ref_of(klass)->target->as_class;
    auto found = c->fields.find(name);
    if (found == c->fields.end() || std::strcmp(signature, "I") != 0) {
        throw_new();
        return nullptr;
    }
    return reinterpret_cast<jfieldID>(&found->second);
}

// Name and signature are joined into the key. For example, "parseError" with
// "(ILjava/lang/String;)V" finds the key "parseError(ILjava/lang/String;)V".
inline jmethodID JNICALL get_method_id(JNIEnv*, jclass klass, const char* name, const char* signature)
{
    forbidden_if_pending();
    fake_class* c = ref_of(klass)->target->as_class;
    auto found = c->methods.find(std::string(name) + signature);
    if (found == c->methods.end()) {
        throw_new();
        return nullptr;
    }
    return reinterpret_cast<jmethodID>(&found->second);
}

// The write goes through std::map's operator[], so a field name the object has not held before is
// created.
inline void JNICALL set_int_field(JNIEnv*, jobject object, jfieldID field, jint value)
{
    forbidden_if_pending();
    ref_of(object)->target->fields[reinterpret_cast<fake_field*>(field)->name] = value;
}

// Each call makes a new reference record. Two NewGlobalRef calls on one object therefore need two
// DeleteGlobalRef calls before `global_count` returns to where it was.
inline jobject JNICALL new_global_ref(JNIEnv*, jobject object)
{
    forbidden_if_pending();
    return object ? new_ref(ref_of(object)->target, true) : nullptr;
}

inline jobject JNICALL new_local_ref(JNIEnv*, jobject object)
{
    forbidden_if_pending();
    return object ? new_ref(ref_of(object)->target, false) : nullptr;
}

// Deleting the same reference twice is reported by ref_of, because the first delete cleared
// `live`.
inline void JNICALL delete_global_ref(JNIEnv*, jobject object)
{
    reference* r = ref_of(object);
    if (!r) return;
    EXPECT_TRUE(r->global) << "DeleteGlobalRef of a local reference";
    r->live = false;
    --jvm->global_count;
}

inline void JNICALL delete_local_ref(JNIEnv*, jobject object)
{
    reference* r = ref_of(object);
    if (!r) return;
    EXPECT_FALSE(r->global) << "DeleteLocalRef of a global reference";
    r->live = false;
    --jvm->local_count;
}

// Targets are compared, not reference records. A local and a global reference to one object count
// as the same, and so do two nulls.
inline jboolean JNICALL is_same_object(JNIEnv*, jobject a, jobject b)
{
    fake_object* x = a ? ref_of(a)->target : nullptr;
    fake_object* y = b ? ref_of(b)->target : nullptr;
    return x == y ? JNI_TRUE : JNI_FALSE;
}

// The stand-in's classes have no superclasses: an object is an instance of
// its own class only.
inline jboolean JNICALL is_instance_of(JNIEnv*, jobject object, jclass klass)
{
    forbidden_if_pending();
    // As in JNI, null counts as an instance of any class.
    if (!object) return JNI_TRUE;
    return ref_of(object)->target->class_of == ref_of(klass)->target->as_class ? JNI_TRUE : JNI_FALSE;
}

// Always reports success, since the fake JVM places no limit on local references.
inline jint JNICALL ensure_local_capacity(JNIEnv*, jint)
{
    forbidden_if_pending();
    return 0;
}

inline jboolean JNICALL exception_check(JNIEnv*)
{
    return jvm->pending ? JNI_TRUE : JNI_FALSE;
}

inline jthrowable JNICALL exception_occurred(JNIEnv*)
{
    return jvm->pending ? static_cast<jthrowable>(new_ref(jvm->pending->target, false)) : nullptr;
}

// The exception's reference record stays live and stays in `local_count`; only the pending pointer
// is dropped.
inline void JNICALL exception_clear(JNIEnv*)
{
    jvm->pending = nullptr;
}

// Replaces any exception already pending. The new local reference points at the same target, so
// tests compare `pending->target` rather than the record.
inline jint JNICALL throw_(JNIEnv*, jthrowable throwable)
{
    // The pending exception is held by its own local reference here.
    jvm->pending = reinterpret_cast<reference*>(new_ref(ref_of(throwable)->target, false));
    return 0;
}

// The receiving object is ignored and only the method's body runs. An exception the body makes
// pending with throw_new stays pending after the call returns.
inline void JNICALL call_void_method_v(JNIEnv*, jobject, jmethodID method, va_list args)
{
    forbidden_if_pending();
    reinterpret_cast<fake_method*>(method)->body(args);
}

// The pointer returned points into the object's own text and is counted until released. The isCopy
// flag is never written.
inline const char* JNICALL get_string_utf_chars(JNIEnv*, jstring string, jboolean*)
{
    forbidden_if_pending();
    if (jvm->fail_utf_chars) return nullptr;
    ++jvm->chars_out;
    return ref_of(string)->target->text.c_str();
}

// Only decrements the count; the pointer passed in is not checked.
inline void JNICALL release_string_utf_chars(JNIEnv*, jstring, const char*)
{
    --jvm->chars_out;
}

// Only successful calls are recorded in `strings_made`. On failure nothing is recorded and no
// exception is made pending.
inline jstring JNICALL new_string_utf(JNIEnv*, const char* text)
{
    forbidden_if_pending();
    if (jvm->fail_new_string) return nullptr;
    jvm->strings_made.emplace_back(text);
    fake_object* made = add_object(fake_object::string);
    made->text = text;
    return static_cast<jstring>(new_ref(made, false));
}

// Any object that is not an int array is read as a double array.
inline jsize JNICALL get_array_length(JNIEnv*, jarray array)
{
    forbidden_if_pending();
    fake_object* o = ref_of(array)->target;
    return static_cast<jsize>(o->what == fake_object::int_array ? o->ints.size() : o->doubles.size());
}

// A region outside the array raises ArrayIndexOutOfBoundsException, as in a JVM.
inline bool region_fits(size_t length, jsize start, jsize count)
{
    if (start < 0 || count < 0 || static_cast<size_t>(start) + static_cast<size_t>(count) > length) {
        throw_new();
        return false;
    }
    return true;
}

// Nothing is copied when the region does not fit; an exception is left pending instead.
inline void JNICALL get_int_array_region(JNIEnv*, jintArray array, jsize start, jsize count, jint* out)
{
    forbidden_if_pending();
    auto& v = ref_of(array)->target->ints;
    if (region_fits(v.size(), start, count)) std::copy(v.begin() + start, v.begin() + start + count, out);
}

inline void JNICALL set_int_array_region(JNIEnv*, jintArray array, jsize start, jsize count, const jint* in)
{
    forbidden_if_pending();
    auto& v = ref_of(array)->target->ints;
    if (region_fits(v.size(), start, count)) std::copy(in, in + count, v.begin() + start);
}

inline void JNICALL get_double_array_region(JNIEnv*, jdoubleArray array, jsize start, jsize count, jdouble* out)
{
    forbidden_if_pending();
    auto& v = ref_of(array)->target->doubles;
    if (region_fits(v.size(), start, count)) std::copy(v.begin() + start, v.begin() + start + count, out);
}

inline void JNICALL set_double_array_region(JNIEnv*, jdoubleArray array, jsize start, jsize count,
                                            const jdouble* in)
{
    forbidden_if_pending();
    auto& v = ref_of(array)->target->doubles;
    if (region_fits(v.size(), start, count)) std::copy(in, in + count, v.begin() + start);
}

// The new array is zero-filled, and a local reference to it is returned.
inline jintArray JNICALL fake_new_int_array(JNIEnv*, jsize length)
{
    forbidden_if_pending();
    fake_object* made = add_object(fake_object::int_array);
    made->ints.assign(static_cast<size_t>(length), 0);
    return static_cast<jintArray>(new_ref(made, false));
}

class FakeJvm : public testing::Test {
protected:
    // The fixture owns all fake JVM state. Every handle given out during a test dies with it.
    fake_jvm state;
    JNIEnv* env = &state.env;

    void SetUp() override
    {
        // The global is set first, so the helpers below can reach this fixture's state.
        jvm = &state;
        // The table is filled slot by slot, copying the trap pointer's bytes, reserved slots
        // included. The assignments below then overwrite the slots the binding is allowed to use.
        void (*trap_pointer)() = trap;
        auto* slots = reinterpret_cast<unsigned char*>(&state.functions);
        for (size_t at = 0; at + sizeof trap_pointer <= sizeof state.functions; at += sizeof trap_pointer)
            std::memcpy(slots + at, &trap_pointer, sizeof trap_pointer);
        auto& f = state.functions;
        f.GetObjectClass = get_object_class;
        f.GetFieldID = get_field_id;
        f.GetMethodID = get_method_id;
        f.SetIntField = set_int_field;
        f.NewGlobalRef = new_global_ref;
        f.NewLocalRef = new_local_ref;
        f.DeleteGlobalRef = delete_global_ref;
        f.DeleteLocalRef = delete_local_ref;
        f.IsSameObject = is_same_object;
        f.IsInstanceOf = is_instance_of;
        f.EnsureLocalCapacity = ensure_local_capacity;
        f.ExceptionCheck = exception_check;
        f.ExceptionOccurred = exception_occurred;
        f.ExceptionClear = exception_clear;
        f.Throw = throw_;
        f.CallVoidMethodV = call_void_method_v;
        f.GetStringUTFChars = get_string_utf_chars;
        f.ReleaseStringUTFChars = release_string_utf_chars;
        f.NewStringUTF = new_string_utf;
        f.GetArrayLength = get_array_length;
        f.GetIntArrayRegion = get_int_array_region;
        f.SetIntArrayRegion = set_int_array_region;
        f.GetDoubleArrayRegion = get_double_array_region;
        f.SetDoubleArrayRegion = set_double_array_region;
        f.NewIntArray = fake_new_int_array;
        // The env points at the table only after the table is complete.
        state.env.functions = &state.functions;
    }

    // Local references and a pending exception are not checked here. Tests that leave an exception
    // pending clear `state.pending` themselves.
    void TearDown() override
    {
        EXPECT_EQ(0, state.global_count) << "global references left";
        EXPECT_EQ(0, state.chars_out) << "string elements not released";
        EXPECT_EQ(0, state.calls_with_exception_pending) << "JNI calls made with an exception pending";
        jvm = nullptr;
    }

    // A class with int fields and void methods.
    fake_class* new_class(std::vector<std::string> fields, std::vector<std::string> methods = {})
    {
        state.classes.emplace_back();
        fake_class* c = &state.classes.back();
        c->self.what = fake_object::class_;
        c->self.as_class = c;
        for (auto& name : fields) c->fields[name] = {name};
        for (auto& name : methods) c->methods[name] = {name, {}};
        return c;
    }

    // A local reference to a new object of the class.
    jobject new_object(fake_class* c)
    {
        return new_ref(add_object(fake_object::object, c), false);
    }

    // Unlike new_string_utf, this is not recorded in `strings_made` and ignores the failure flags
    // and the pending count. Setting up a test therefore never changes what the test checks.
    jstring new_string(const std::string& text)
    {
        fake_object* made = add_object(fake_object::string);
        made->text = text;
        return static_cast<jstring>(new_ref(made, false));
    }

    jintArray new_ints(std::vector<jint> values)
    {
        fake_object* made = add_object(fake_object::int_array);
        made->ints = std::move(values);
        return static_cast<jintArray>(new_ref(made, false));
    }

    jdoubleArray new_doubles(std::vector<jdouble> values)
    {
        fake_object* made = add_object(fake_object::double_array);
        made->doubles = std::move(values);
        return static_cast<jdoubleArray>(new_ref(made, false));
    }

    // These accessors read the target's data directly, bypassing the JNI table.
    static std::vector<jint>& ints(jobject array) { return ref_of(array)->target->ints; }
    static std::vector<jdouble>& doubles(jobject array) { return ref_of(array)->target->doubles; }

    // A name never written reads as 0, because std::map's operator[] inserts it with value 0.
    static jint field(jobject peer, const char* name) { return ref_of(peer)->target->fields[name]; }
};

}  // namespace bx_test

#endif
