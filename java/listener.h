// listener.h: the two callbacks through which the engine's readers reach a
// Java parse listener: parse errors go to its "parseError", requests for a
// missing class to its "insertClass". Each parsing native fills a record on
// its stack and passes it as the callbacks' client data; after the engine
// call it checks for an exception that the listener left pending.
#ifndef BX_JAVA_LISTENER_H
#define BX_JAVA_LISTENER_H

#include <jni.h>

#include <cstddef>

#include "bxapi.h"

namespace bx::jni {

struct listener_record {
    JNIEnv* env = nullptr;
    jobject collection_object = nullptr;  // passed on to "insertClass"
    jobject listener = nullptr;           // may be null: nothing reaches Java
    jmethodID parse_error = nullptr;      // cached on first use
    jmethodID insert_class = nullptr;
};

// The parse-error handler: calls listener.parseError(position, message).
// Does nothing without a listener or once a Java exception is pending.
void error_handler(std::size_t position, const char* message, void* record) noexcept;

// The class loader of bx_net_parse_classes: calls
// listener.insertClass(name, collection object).
void get_class(const char* name, bx_class_collection_t collection, void* record) noexcept;

}  // namespace bx::jni

#endif
