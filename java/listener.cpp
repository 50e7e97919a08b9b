// listener.cpp: the parse-error and class-loader callbacks into a Java
// listener. See listener.h.
#include "listener.h"

#include <climits>

#include "frame.h"

namespace bx::jni {

namespace {

// A method of the object's class, or NULL (a failed lookup leaves its
// exception pending, which ends the reporting).
jmethodID get_method(JNIEnv* env, jobject object, const char* name, const char* signature) noexcept
{
    jclass object_class = env->GetObjectClass(object);
    if (!object_class) return nullptr;
    jmethodID method = env->GetMethodID(object_class, name, signature);
    env->DeleteLocalRef(object_class);
    return method;
}

// Whether a callback may call the listener now.
bool may_call(listener_record& record) noexcept
{
    if (!record.listener) return false;
    JNIEnv* env = record.env;
    if (env->ExceptionCheck()) return false;  // the listener has thrown: nothing more is reported
    return env->EnsureLocalCapacity(1) == 0;
}

}  // namespace

void error_handler(std::size_t position, const char* message, void* data) noexcept
{
    auto& record = *static_cast<listener_record*>(data);
    if (!may_call(record)) return;
    JNIEnv* env = record.env;
    if (!record.parse_error) {
        record.parse_error = get_method(env, record.listener, "parseError", "(ILjava/lang/String;)V");
        if (!record.parse_error) return;
    }
    jstring text = to_jstring(env, message);
    if (!text) return;
    jint where = position > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<jint>(position);
    env->CallVoidMethod(record.listener, record.parse_error, where, text);
    env->DeleteLocalRef(text);
}

void get_class(const char* name, bx_class_collection_t, void* data) noexcept
{
    auto& record = *static_cast<listener_record*>(data);
    if (!may_call(record)) return;
    JNIEnv* env = record.env;
    if (!record.insert_class) {
        record.insert_class = get_method(env, record.listener, "insertClass",
                                         "(Ljava/lang/String;LCOM/bexil/BXAPI/ClassCollection;)V");
        if (!record.insert_class) return;
    }
    jstring text = to_jstring(env, name);
    if (!text) return;
    env->CallVoidMethod(record.listener, record.insert_class, text, record.collection_object);
    env->DeleteLocalRef(text);
}

}  // namespace bx::jni
