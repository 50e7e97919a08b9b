// natives_frame.cpp: the natives of the binding frame: the back references
// between engine records and their Java peers, the list natives and the
// error natives.
#include "frame.h"

#include "expressions/expressions.h"
#include "inference/forest/forest.h"
#include "model/model.h"
#include "tables/tables.h"

using namespace bx::jni;

// --- Back references ------------------------------------------------------------

BX_NATIVE(jint, bxDomainSetBackpointer, jint domain_handle, jobject peer)
{
    // Each native opens the scope before anything else, so that any engine free path reached from
    // this call finds this environment through current_env.
    native_scope scope(env);
    auto* domain = record<_bx_domain_structure>(domain_handle);
    // A bad handle returns usage as the status; record has already set the same code on the
    // thread.
    if (!domain) return bx_error_usage;
    return domain_set_backpointer(env, domain, peer);
}

BX_NATIVE(jint, bxClassSetBackpointer, jint class_handle, jobject peer)
{
    native_scope scope(env);
    // A class is looked up with the domain record type, so classes and domains share one handle
    // kind and one setter.
    auto* class_ = record<_bx_domain_structure>(class_handle);
    if (!class_) return bx_error_usage;
    return domain_set_backpointer(env, class_, peer);
}

BX_NATIVE(jobject, bxDomainGetBackpointer, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<_bx_domain_structure>(domain_handle);
    // peer_result turns the stored global reference into a new local one; a record that never got
    // a peer gives null, and so does a bad handle, which also sets usage.
    return domain ? peer_result(env, domain->java.backpointer) : nullptr;
}

BX_NATIVE(jobject, bxClassGetBackpointer, jint class_handle)
{
    native_scope scope(env);
    auto* class_ = record<_bx_domain_structure>(class_handle);
    return class_ ? peer_result(env, class_->java.backpointer) : nullptr;
}

BX_NATIVE(jint, bxCCSetBackpointer, jint collection_handle, jobject peer)
{
    native_scope scope(env);
    auto* collection = record<_bx_cc_structure>(collection_handle);
    if (!collection) return bx_error_usage;
    // A null peer is refused with no_memory, the same code as a reference that cannot be made, and
    // the old reference stays.
    if (!peer) return fail(bx_error_no_memory, bx_error_no_memory);
    // The new global reference is made before the old one is released, so a failure here leaves
    // the old peer bound.
    jobject reference = env->NewGlobalRef(peer);
    if (!reference) return fail(bx_error_no_memory, bx_error_no_memory);
    // The old reference is released: overwriting it would leak it. A
    // collection's peer has no handle field to clear.
    if (collection->backpointer) release_peer(env, collection->backpointer, nullptr);
    collection->backpointer = reference;
    // Success also resets the thread's error code to none, so bxErrorCode does not report a
    // failure from an earlier call.
    return fail(bx_error_none, bx_error_none);
}

BX_NATIVE(jobject, bxCCGetBackpointer, jint collection_handle)
{
    native_scope scope(env);
    auto* collection = record<_bx_cc_structure>(collection_handle);
    return collection ? peer_result(env, collection->backpointer) : nullptr;
}

BX_NATIVE(jint, bxNodeSetBackpointer, jint node_handle, jobject peer)
{
    native_scope scope(env);
    auto* node = record<_bx_node_structure>(node_handle);
    if (!node) return bx_error_usage;
    // The node's field ID and its class check are cached in the home domain, so both the new
    // reference and the field to clear come from there.
    _bx_domain_structure* home = node->home;
    jobject reference = new_node_reference(env, home, peer);
    // new_node_reference has already set 3, 44 or 1 on the thread; returning error_code keeps the
    // status and the code equal, and the old reference stays.
    if (!reference) return error_code();
    // The old reference is released and its field cleared, as the domain's
    // setter does, instead of being overwritten and leaked.
    if (node->backpointer) {
        // Clearing the field of the peer being bound again would zero the handle it just holds, so
        // only the reference is released. Example: setting P again on a node holding P keeps P's
        // field; switching from P to Q clears P's.
        bool same = env->IsSameObject(static_cast<jobject>(node->backpointer), peer);
        release_peer(env, node->backpointer, same ? nullptr : home->java.peer_field_ids[bx_java_field_node_peer]);
    }
    node->backpointer = reference;
    return bx_error_none;
}

BX_NATIVE(jobject, bxNodeGetBackpointer, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<_bx_node_structure>(node_handle);
    return node ? peer_result(env, node->backpointer) : nullptr;
}

BX_NATIVE(jobject, bxNodeGetHomeBackpointer, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<_bx_node_structure>(node_handle);
    // The domain's peer is reached through the node's home, so Java gets a node's domain object
    // without a domain handle.
    return node ? peer_result(env, node->home->java.backpointer) : nullptr;
}

BX_NATIVE(jint, bxTableSetBackpointer, jint table_handle, jobject peer)
{
    native_scope scope(env);
    auto* table = record<_bx_table_structure>(table_handle);
    if (!table) return bx_error_usage;
    // A result table (unlinked from its domain) is deleted without the
    // domain, which may be gone by then: it must not hold a reference.
    if (table->id == 0) return fail(bx_error_usage, bx_error_usage);
    // The field and class are cached in the table's domain, so a later table peer of another class
    // is refused with 1.
    return set_record_backpointer(env, table->domain, bx_java_field_table_peer, bx_java_class_table, "tablePeer",
                                  &table->backpointer, peer);
}

BX_NATIVE(jobject, bxTableGetBackpointer, jint table_handle)
{
    native_scope scope(env);
    auto* table = record<_bx_table_structure>(table_handle);
    return table ? peer_result(env, table->backpointer) : nullptr;
}

BX_NATIVE(jint, bxCliqueSetBackpointer, jint clique_handle, jobject peer)
{
    native_scope scope(env);
    auto* clique = record<_bx_clique_structure>(clique_handle);
    if (!clique) return bx_error_usage;
    return set_record_backpointer(env, clique->domain, bx_java_field_clique_peer, bx_java_class_clique,
                                  "cliquePeer", &clique->backpointer, peer);
}

BX_NATIVE(jobject, bxCliqueGetBackpointer, jint clique_handle)
{
    native_scope scope(env);
    auto* clique = record<_bx_clique_structure>(clique_handle);
    return clique ? peer_result(env, clique->backpointer) : nullptr;
}

BX_NATIVE(jint, bxJTSetBackpointer, jint tree_handle, jobject peer)
{
    native_scope scope(env);
    auto* tree = record<_bx_jt_structure>(tree_handle);
    if (!tree) return bx_error_usage;
    return set_record_backpointer(env, tree->domain, bx_java_field_jt_peer, bx_java_class_jt, "jtPeer",
                                  &tree->backpointer, peer);
}

BX_NATIVE(jobject, bxJTGetBackpointer, jint tree_handle)
{
    native_scope scope(env);
    auto* tree = record<_bx_jt_structure>(tree_handle);
    return tree ? peer_result(env, tree->backpointer) : nullptr;
}

BX_NATIVE(jint, bxModelSetBackpointer, jint model_handle, jobject peer)
{
    native_scope scope(env);
    auto* model = record<_bx_model_structure>(model_handle);
    if (!model) return bx_error_usage;
    // home_of supplies the domain or class whose cache holds the model peer's field.
    _bx_domain_structure* home = home_of(model);
    if (!home) return fail(bx_error_usage, bx_error_usage);  // a model without an owner is being freed
    return set_record_backpointer(env, home, bx_java_field_model_model_peer, bx_java_class_model, "modelPeer",
                                  &model->backpointer, peer);
}

BX_NATIVE(jobject, bxModelGetBackpointer, jint model_handle)
{
    native_scope scope(env);
    auto* model = record<_bx_model_structure>(model_handle);
    return model ? peer_result(env, model->backpointer) : nullptr;
}

// --- Lists ----------------------------------------------------------------------

BX_NATIVE(jint, bxNewList, jint n)
{
    native_scope scope(env);
    return registry_new_list(n);
}

BX_NATIVE(void, bxListDelete, jint list)
{
    native_scope scope(env);
    if (!registry_list_delete(list)) set_error(bx_error_usage);  // a snapshot, a record, or stale
}

BX_NATIVE(jint, bxListGetItem, jint list, jint i)
{
    native_scope scope(env);
    jint item = 0;
    // item stays 0 unless registry_list_get succeeds; a refused lookup also returns 0, with usage.
    if (!registry_list_get(list, i, &item)) return fail<jint>(bx_error_usage, 0);
    return item;
}

BX_NATIVE(void, bxListSetItem, jint list, jint i, jint item)
{
    native_scope scope(env);
    if (!registry_list_set(list, i, item)) set_error(bx_error_usage);
}

// --- Errors ---------------------------------------------------------------------

BX_NATIVE(jint, bxErrorCode)
{
    native_scope scope(env);
    // The error code is kept per thread, so it must be read on the thread that ran the native
    // whose outcome is wanted.
    return error_code();
}

BX_NATIVE(jstring, bxErrorDescription, jint code)
{
    native_scope scope(env);
    // Any Java int is cast to bx_error_t as it is; a NULL description becomes a null string with
    // the code unchanged.
    return to_jstring(env, bx_error_description(static_cast<bx_error_t>(code)));
}
