// natives_parsing.cpp: the natives that read NET files and texts, class
// files, case files and node lists with a Java listener. The listener may
// throw; after the engine call each native looks for the pending exception
// and then undoes what the parse made, so that nothing half-read remains.
#include "frame.h"
#include "listener.h"

#include "model/model.h"

using namespace bx::jni;

namespace {

using domain_t = _bx_domain_structure;

// After a domain parse: the domain with the peer's back reference, or 0.
// A domain read while the listener threw is deleted, with jni (44).
jint parsed_domain_result(JNIEnv* env, domain_t* domain, jobject peer) noexcept
{
    if (domain && env->ExceptionCheck()) {
        env_stash stash(env, domain);
        if (bx_domain_delete(domain) == bx_error_none) stash.dismiss();
        return fail<jint>(bx_error_jni, 0);
    }
    domain = domain_set_backpointer_or_die(env, domain, peer);
    if (!domain) return 0;
    jint result = handle(domain);
    if (result) return result;
    env_stash stash(env, domain);
    if (bx_domain_delete(domain) == bx_error_none) stash.dismiss();
    return fail<jint>(bx_error_no_memory, 0);
}

// Removes the classes that a parse added to the collection, from the noted
// count on, users first (a class is deleted only when no class instantiates
// it). jni (44), or error (45) when some class cannot be removed.
bx_error_t remove_added_classes(JNIEnv* env, _bx_cc_structure* collection, std::size_t count_before) noexcept
{
    env_stash stash(env, collection);  // added classes may carry peers by now
    if (collection->count <= count_before) return bx_error_jni;
    return _bx_cc_delete_classes_from(collection, count_before) ? bx_error_error : bx_error_jni;
}

// The two case readers: the status, or jni (44) when the listener threw
// (what was read stays).
template <class Reader>
jint parse_case_file(JNIEnv* env, jint domain_handle, jstring file_name, jobject listener, Reader reader) noexcept
{
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return bx_error_usage;
    text name(env, file_name);
    if (!name.ok()) return error_code();
    listener_record listening;
    listening.env = env;
    listening.listener = listener;
    bx_status_t status = reader(domain, name.get(), error_handler, &listening);
    if (status != bx_error_none) return status;
    if (env->ExceptionCheck()) return fail(bx_error_jni, bx_error_jni);
    return bx_error_none;
}

}  // namespace

BX_NATIVE(jint, bxNetParseDomain, jobject peer, jstring file_name, jobject listener)
{
    native_scope scope(env);
    text name(env, file_name);
    if (!name.ok()) return 0;
    listener_record listening;
    listening.env = env;
    listening.listener = listener;
    domain_t* domain = bx_net_parse_domain(name.get(), error_handler, &listening);
    return parsed_domain_result(env, domain, peer);
}

BX_NATIVE(jint, bxNetParseDomainFromString, jobject peer, jstring net_text, jobject listener)
{
    native_scope scope(env);
    text source(env, net_text);
    if (!source.ok()) return 0;
    listener_record listening;
    listening.env = env;
    listening.listener = listener;
    domain_t* domain = bx_net_parse_domain_from_string(source.get(), error_handler, &listening);
    return parsed_domain_result(env, domain, peer);
}

BX_NATIVE(jint, bxNetParseClasses, jstring file_name, jint collection_handle, jobject collection_object,
          jobject listener)
{
    native_scope scope(env);
    text name(env, file_name);
    if (!name.ok()) return error_code();
    auto* collection = record<_bx_cc_structure>(collection_handle);
    if (!collection) return bx_error_usage;
    listener_record listening;
    listening.env = env;
    listening.collection_object = collection_object;
    listening.listener = listener;
    const std::size_t count_before = collection->count;
    bx_status_t status = bx_net_parse_classes(name.get(), collection, get_class, error_handler, &listening);
    if (!env->ExceptionCheck()) return status;
    // The listener threw. JNI allows no SetIntField while its exception is
    // pending, and removing the added classes clears their peers' fields:
    // the exception is taken aside, the classes removed with the
    // environment stashed, and the exception thrown again for the caller.
    // Whether the engine failed the parse or not, what the parse added goes
    // and the result is jni (44).
    jthrowable pending = env->ExceptionOccurred();
    env->ExceptionClear();
    bx_error_t code = remove_added_classes(env, collection, count_before);
    env->Throw(pending);
    env->DeleteLocalRef(pending);
    return fail(code, code);
}

BX_NATIVE(jint, bxDomainParseCase, jint domain_handle, jstring file_name, jobject listener)
{
    native_scope scope(env);
    return parse_case_file(env, domain_handle, file_name, listener, bx_domain_parse_case);
}

BX_NATIVE(jint, bxDomainParseCases, jint domain_handle, jstring file_name, jobject listener)
{
    native_scope scope(env);
    return parse_case_file(env, domain_handle, file_name, listener, bx_domain_parse_cases);
}

BX_NATIVE(jint, bxDomainParseNodes, jint domain_handle, jstring file_name, jobject listener)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return 0;
    text name(env, file_name);
    if (!name.ok()) return 0;
    listener_record listening;
    listening.env = env;
    listening.listener = listener;
    bx_node_t* nodes = bx_domain_parse_nodes(domain, name.get(), error_handler, &listening);
    if (!nodes) return 0;
    if (env->ExceptionCheck()) {
        std::free(nodes);
        return fail<jint>(bx_error_jni, 0);
    }
    return caller_list(nodes);
}
