// peer_release.cpp: the engine's free paths in the Java build release the
// Java peer of a record here: the peer's handle field is set to 0 and the
// global reference is deleted, through the environment that the native call
// in progress stored in the domain.
#include <jni.h>

#include "model/model.h"

void _bx_java_release_peer(void* jni_env, void* peer, void* field_id) noexcept
{
    auto* env = static_cast<JNIEnv*>(jni_env);
    auto object = static_cast<jobject>(peer);
    if (!env || !object) return;
    if (field_id) env->SetIntField(object, static_cast<jfieldID>(field_id), 0);
    env->DeleteGlobalRef(object);
}

void _bx_java_release_reference(void* jni_env, void* reference) noexcept
{
    auto* env = static_cast<JNIEnv*>(jni_env);
    if (env && reference) env->DeleteGlobalRef(static_cast<jobject>(reference));
}
