// peer_release.cpp: the engine's free paths in the Java build release the
// Java peer of a record here: the peer's handle field is set to 0 and the
// global reference is deleted, through the environment that the native call
// in progress stored in the domain.
#include <jni.h>

#include "frame.h"
#include "model/model.h"

// A free path may run under a native that stashed no environment in the
// record's domain (structure learning, class substitution, a failing
// compile, the cleanup of a class parse): skipping the release would leak
// the reference and leave the peer with the handle of a freed record. The
// environment of the native running on this thread serves then; it is the
// right one, since a stashed environment is only ever used on its own thread.
void _bx_java_release_peer(void* jni_env, void* peer, void* field_id) noexcept
{
    auto* env = jni_env ? static_cast<JNIEnv*>(jni_env) : bx::jni::current_env();
    bx::jni::release_peer(env, peer, field_id);
}

void _bx_java_release_reference(void* jni_env, void* reference) noexcept
{
    auto* env = jni_env ? static_cast<JNIEnv*>(jni_env) : bx::jni::current_env();
    bx::jni::release_peer(env, reference, nullptr);
}
