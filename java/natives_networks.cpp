// natives_networks.cpp: the natives through which Java builds and inspects
// networks: class collections, classes, domains, nodes with their names,
// states, links, layout and attributes, instance nodes and the interfaces of
// classes, and the NET and KB files of domains and collections.
#include "frame.h"

#include "model/model.h"

using namespace bx::jni;

namespace {

using domain_t = _bx_domain_structure;
using node_t = _bx_node_structure;
using collection_t = _bx_cc_structure;

// The handle of a domain that a native has just made with its peer. When
// no handle can be issued the domain is deleted (its peer released) and the
// result is 0 with no_memory.
jint new_domain_result(JNIEnv* env, domain_t* domain) noexcept
{
    // A null domain means the engine call that should have made it failed, and its code is left as
    // it stands.
    if (!domain) return 0;
    jint result = handle(domain);
    if (result) return result;
    // Deleting releases the domain's peer, so the environment is stashed for the call, as in
    // bxDomainDelete.
    env_stash stash(env, domain);
    // On a successful delete the domain no longer exists, so the stash is dismissed rather than
    // cleared from it; when the delete fails, the stash ends as usual.
    if (bx_domain_delete(domain) == bx_error_none) stash.dismiss();
    // Whatever the delete returned, the caller sees no_memory, the reason no handle was issued.
    return fail<jint>(bx_error_no_memory, 0);
}

// The handle of a node that a native has just made with its peer, or 0
// with no_memory after deleting the node when no handle can be issued.
jint new_node_result(JNIEnv* env, node_t* node) noexcept
{
    // The node must not be null: attach_node_reference, the only caller shown, returns before this
    // point when the engine made no node.
    jint result = handle(node);
    if (result) return result;
    // Deleting the node releases its peer, so the call runs with this call's environment stashed
    // in the node's home domain.
    env_stash stash(env, node->home);
    (void)bx_node_delete(node);
    // The delete's status is dropped; no_memory is reported as the reason the node could not be
    // handed out.
    return fail<jint>(bx_error_no_memory, 0);
}

// Finishes a native that creates a node with its peer: the reference goes
// to the node, or is deleted when the engine made no node.
jint attach_node_reference(JNIEnv* env, node_t* node, jobject reference) noexcept
{
    // The engine's code is read before the reference is dropped and is set again by fail, so Java
    // sees why no node was made and the global reference made for the peer does not outlive this
    // call.
    if (!node) {
        bx_error_t code = error_code();
        env->DeleteGlobalRef(reference);
        return fail<jint>(code, 0);
    }
    // The node holds the reference from here on: if no handle can be issued, new_node_result
    // deletes the node, and the reference goes with it, not separately.
    node->backpointer = reference;
    return new_node_result(env, node);
}

// Whether a category, kind and subtype describe a node that the internal
// constructor can make: it makes no check of its own.
bool node_description_fits(jint category, jint kind, jint subtype) noexcept
{
    // Subtypes are checked as one range from label to interval, whatever the category, before the
    // category is looked at.
    if (subtype < bx_node_subtype_label || subtype > bx_node_subtype_interval) return false;
    // For example, decision with discrete fits, decision with continuous does not, and utility or
    // function fit only with kind none.
    switch (category) {
    case bx_node_category_chance:
        return kind == bx_node_kind_discrete || kind == bx_node_kind_continuous;
    case bx_node_category_decision:
        return kind == bx_node_kind_discrete;
    case bx_node_category_utility:
    case bx_node_category_function:
        return kind == bx_node_kind_none;
    }
    return false;  // instance nodes come from bxClassNewInstance; other values are no category
}

// A count of the domain record as a Java int.
jint count_result(std::size_t count) noexcept
{
    // The domain's counts are kept as sizes; size_result turns them into the Java int these
    // natives return.
    return size_result(count);
}

}  // namespace

// --- Class collections ------------------------------------------------------------

BX_NATIVE(jint, bxNewClassCollection)
{
    native_scope scope(env);
    // No handle to check: the new collection's handle is returned, or 0 when none is issued.
    return handle(bx_new_class_collection());
}

BX_NATIVE(jint, bxCCNewClass, jint collection_handle)
{
    native_scope scope(env);
    auto* collection = record<collection_t>(collection_handle);
    if (!collection) return 0;
    return handle(bx_cc_new_class(collection));
}

BX_NATIVE(jint, bxCCGetMembers, jint collection_handle)
{
    native_scope scope(env);
    auto* collection = record<collection_t>(collection_handle);
    if (!collection) return 0;
    // The member list goes to Java as a snapshot named "members".
    return snapshot(collection, "members", bx_cc_get_members(collection));
}

BX_NATIVE(jint, bxCCGetClassByName, jint collection_handle, jstring name)
{
    native_scope scope(env);
    auto* collection = record<collection_t>(collection_handle);
    if (!collection) return 0;
    text class_name(env, name);
    // When the name cannot be converted, 0 is returned without asking the engine.
    if (!class_name.ok()) return 0;
    return handle(bx_cc_get_class_by_name(collection, class_name.get()));
}

BX_NATIVE(jint, bxCCAddDomain, jint collection_handle, jint domain_handle)
{
    native_scope scope(env);
    auto* collection = record<collection_t>(collection_handle);
    auto* domain = record<domain_t>(domain_handle);
    if (!collection || !domain) return bx_error_usage;
    // Adding a domain to a collection runs with the environment stashed in the domain, which stays
    // in place after the call whatever the status.
    env_stash stash(env, domain);
    return bx_cc_add_domain(collection, domain);
}

BX_NATIVE(jint, bxCCDelete, jint collection_handle)
{
    native_scope scope(env);
    auto* collection = record<collection_t>(collection_handle);
    if (!collection) return bx_error_usage;
    env_stash stash(env, collection);
    bx_status_t status = bx_cc_delete(collection);
    // Only a successful delete dismisses the stash: the collection is then gone and cannot be
    // cleared.
    if (status == bx_error_none) stash.dismiss();
    return status;
}

BX_NATIVE(jint, bxCCSaveAsNet, jint collection_handle, jstring file_name)
{
    native_scope scope(env);
    auto* collection = record<collection_t>(collection_handle);
    if (!collection) return bx_error_usage;
    text name(env, file_name);
    // The code set when the file name could not be converted is passed back to Java.
    if (!name.ok()) return error_code();
    return bx_cc_save_as_net(collection, name.get());
}

// --- Classes ----------------------------------------------------------------------

BX_NATIVE(jint, bxClassDelete, jint class_handle)
{
    native_scope scope(env);
    auto* class_ = record<domain_t>(class_handle);
    if (!class_) return bx_error_usage;
    // The collection is read before the delete, since the class's record is no longer there to
    // read from afterwards.
    collection_t* collection = class_->class_collection;
    env_stash stash(env, class_);
    // The class is reached through its domain record with _bx_domain_class, as in every class
    // native here.
    bx_status_t status = bx_class_delete(_bx_domain_class(class_));
    if (status == bx_error_none) {
        // The class is gone, but the collection and its other classes still
        // hold this call's environment: they are cleared, so that no later
        // free path meets an environment whose native has returned.
        stash.dismiss();
        // Written as the if's sole statement, this object exists for this one line only, stashing
        // a null environment in the collection.
        if (collection) env_stash clear(nullptr, collection);
    }
    return status;
}

BX_NATIVE(jint, bxClassGetClassCollection, jint class_handle)
{
    native_scope scope(env);
    auto* class_ = record<domain_t>(class_handle);
    if (!class_) return 0;
    // The collection's handle, or 0 when the class has none or no handle is issued.
    return handle(bx_class_get_class_collection(_bx_domain_class(class_)));
}

BX_NATIVE(jint, bxClassGetInstances, jint class_handle)
{
    native_scope scope(env);
    auto* class_ = record<domain_t>(class_handle);
    if (!class_) return 0;
    // Instances, inputs and outputs each go to Java as a snapshot under their own name.
    return snapshot(class_, "instances", bx_class_get_instances(_bx_domain_class(class_)));
}

BX_NATIVE(jint, bxClassGetInputs, jint class_handle)
{
    native_scope scope(env);
    auto* class_ = record<domain_t>(class_handle);
    if (!class_) return 0;
    return snapshot(class_, "inputs", bx_class_get_inputs(_bx_domain_class(class_)));
}

BX_NATIVE(jint, bxClassGetOutputs, jint class_handle)
{
    native_scope scope(env);
    auto* class_ = record<domain_t>(class_handle);
    if (!class_) return 0;
    return snapshot(class_, "outputs", bx_class_get_outputs(_bx_domain_class(class_)));
}

BX_NATIVE(jint, bxClassSetName, jint class_handle, jstring name)
{
    native_scope scope(env);
    auto* class_ = record<domain_t>(class_handle);
    if (!class_) return bx_error_usage;
    text class_name(env, name);
    if (!class_name.ok()) return error_code();
    // A name that cannot be converted returns its code before the engine is called.
    return bx_class_set_name(_bx_domain_class(class_), class_name.get());
}

BX_NATIVE(jstring, bxClassGetName, jint class_handle)
{
    native_scope scope(env);
    auto* class_ = record<domain_t>(class_handle);
    if (!class_) return nullptr;
    return to_jstring(env, bx_class_get_name(_bx_domain_class(class_)));
}

BX_NATIVE(jint, bxClassNewInstance, jobject peer, jint home_handle, jint class_handle)
{
    native_scope scope(env);
    auto* home = record<domain_t>(home_handle);
    auto* instantiated = record<domain_t>(class_handle);
    if (!home || !instantiated) return 0;
    // The global reference for the peer is made before the instance, so when it cannot be made no
    // node is created at all.
    jobject reference = new_node_reference(env, home, peer);
    if (!reference) return 0;
    // Both handles are domain records used as classes: the new instance node is made in home and
    // instantiates the second class.
    node_t* node = bx_class_new_instance(_bx_domain_class(home), _bx_domain_class(instantiated));
    return attach_node_reference(env, node, reference);
}

BX_NATIVE(jint, bxClassCreateDomain, jobject peer, jint class_handle)
{
    native_scope scope(env);
    auto* class_ = record<domain_t>(class_handle);
    if (!class_) return 0;
    // A null result from the engine goes through the backpointer call to new_domain_result, which
    // then returns 0.
    domain_t* domain = bx_class_create_domain(_bx_domain_class(class_));
    // The peer is attached before a handle is sought, so when none can be issued new_domain_result
    // deletes the domain and releases the peer with it.
    return new_domain_result(env, domain_set_backpointer_or_die(env, domain, peer));
}

// --- Domains ----------------------------------------------------------------------

BX_NATIVE(jint, bxNewDomain, jobject peer)
{
    native_scope scope(env);
    // Every new domain here takes the same path: the engine makes it, the peer is attached, then a
    // handle is issued or the domain is deleted.
    return new_domain_result(env, domain_set_backpointer_or_die(env, bx_new_domain(), peer));
}

BX_NATIVE(jint, bxDomainClone, jobject peer, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return 0;
    return new_domain_result(env, domain_set_backpointer_or_die(env, bx_domain_clone(domain), peer));
}

BX_NATIVE(jint, bxKBLoadDomain, jobject peer, jstring file_name, jstring password)
{
    native_scope scope(env);
    text name(env, file_name);
    if (!name.ok()) return 0;
    // The password is optional: a null password is accepted and passed on, while the file name
    // must convert.
    text key(env, password, text::optional);
    if (!key.ok()) return 0;
    domain_t* domain = bx_kb_load_domain(name.get(), key.get());
    return new_domain_result(env, domain_set_backpointer_or_die(env, domain, peer));
}

BX_NATIVE(jint, bxDomainDelete, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return bx_error_usage;
    // The domain's peer is released by the delete, hence the stash for the call.
    env_stash stash(env, domain);
    bx_status_t status = bx_domain_delete(domain);
    // As in bxCCDelete, only success dismisses the stash, since only then is the domain gone.
    if (status == bx_error_none) stash.dismiss();
    return status;
}

BX_NATIVE(jint, bxDomainNewNode, jobject peer, jint domain_handle, jint category, jint kind, jint subtype)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return 0;
    // The internal constructor is called so that Java chooses the subtype,
    // but it trusts its arguments: what the public function would refuse is
    // refused here, before the peer's reference is made.
    if (!node_description_fits(category, kind, subtype)) return fail<jint>(bx_error_usage, 0);
    // The reference is made only after the description fits, so a refused description leaves no
    // global reference behind.
    jobject reference = new_node_reference(env, domain, peer);
    if (!reference) return 0;
    node_t* node;
    {
        env_stash stash(env, domain);
        // The error is cleared before the internal constructor, so when it makes no node,
        // attach_node_reference reads this call's code and not an older one.
        set_error(bx_error_none);
        node = _bx_domain_new_node(domain, category, kind, subtype);
    }
    return attach_node_reference(env, node, reference);
}

BX_NATIVE(jint, bxDomainGetNodeByName, jint domain_handle, jstring name)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return 0;
    text node_name(env, name);
    if (!node_name.ok()) return 0;
    // A name that cannot be converted gives 0, like a node that is not found.
    return handle(bx_domain_get_node_by_name(domain, node_name.get()));
}

BX_NATIVE(jint, bxDomainGetFirstNode, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return 0;
    return handle(bx_domain_get_first_node(domain));
}

BX_NATIVE(jint, bxDomainGetNumberOfChanceNodes, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    // The four counts are read straight from the domain record's fields; -1 means a bad handle.
    return domain ? count_result(domain->chance_count) : -1;
}

BX_NATIVE(jint, bxDomainGetNumberOfDecisionNodes, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    return domain ? count_result(domain->decision_count) : -1;
}

BX_NATIVE(jint, bxDomainGetNumberOfUtilityNodes, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    return domain ? count_result(domain->utility_count) : -1;
}

BX_NATIVE(jint, bxDomainGetNumberOfInstanceNodes, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    return domain ? count_result(domain->instance_count) : -1;
}

BX_NATIVE(jint, bxDomainSetNodeSize, jint domain_handle, jint width, jint height)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return bx_error_usage;
    // The width and height go to the engine unchecked.
    return bx_domain_set_node_size(domain, width, height);
}

BX_NATIVE(jint, bxDomainGetNodeWidth, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return -1;
    int width = 0, height = 0;
    // Width and height are read together; each native returns its half, or -1 when the read fails.
    return bx_domain_get_node_size(domain, &width, &height) == bx_error_none ? width : -1;
}

BX_NATIVE(jint, bxDomainGetNodeHeight, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return -1;
    int width = 0, height = 0;
    // Same read as bxDomainGetNodeWidth, returning the height instead.
    return bx_domain_get_node_size(domain, &width, &height) == bx_error_none ? height : -1;
}

BX_NATIVE(jint, bxDomainSetAttribute, jint domain_handle, jstring key, jstring value)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return bx_error_usage;
    text key_text(env, key);
    // The key is required; a key that cannot be converted stops the call with that code.
    if (!key_text.ok()) return error_code();
    // The value is optional, so a null value reaches the engine as a null text.
    text value_text(env, value, text::optional);
    if (!value_text.ok()) return error_code();
    // Only setting stashes the environment; reading an attribute, below, does not.
    env_stash stash(env, domain);
    return bx_domain_set_attribute(domain, key_text.get(), value_text.get());
}

BX_NATIVE(jstring, bxDomainGetAttribute, jint domain_handle, jstring key)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return nullptr;
    text key_text(env, key);
    if (!key_text.ok()) return nullptr;
    // A null result from the engine reaches Java as whatever to_jstring makes of it.
    return to_jstring(env, bx_domain_get_attribute(domain, key_text.get()));
}

BX_NATIVE(jint, bxDomainGetFirstAttribute, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return 0;
    // The first attribute of the domain's list; bxAttributeGetNext walks the rest.
    return handle(bx_domain_get_first_attribute(domain));
}

BX_NATIVE(jstring, bxDomainGetFileName, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return nullptr;
    return to_jstring(env, bx_domain_get_file_name(domain));
}

BX_NATIVE(jint, bxDomainSaveAsNet, jint domain_handle, jstring file_name)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return bx_error_usage;
    text name(env, file_name);
    if (!name.ok()) return error_code();
    // Failure to convert the file name returns its code before the save is tried.
    return bx_domain_save_as_net(domain, name.get());
}

BX_NATIVE(jint, bxDomainSaveAsKB, jint domain_handle, jstring file_name, jstring password)
{
    native_scope scope(env);
    auto* domain = record<domain_t>(domain_handle);
    if (!domain) return bx_error_usage;
    text name(env, file_name);
    if (!name.ok()) return error_code();
    text key(env, password, text::optional);
    if (!key.ok()) return error_code();
    // As in bxKBLoadDomain, the password may be null while the file name may not.
    return bx_domain_save_as_kb(domain, name.get(), key.get());
}

// --- Nodes ------------------------------------------------------------------------

BX_NATIVE(jint, bxNodeClone, jobject peer, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return 0;
    // The reference is made against the original's home domain before cloning, so a failure there
    // makes no clone.
    jobject reference = new_node_reference(env, node->home, peer);
    if (!reference) return 0;
    node_t* clone;
    {
        // Cloning runs with the environment stashed in the original's home, and the stash ends
        // before the reference is attached.
        env_stash stash(env, node->home);
        clone = bx_node_clone(node);
    }
    return attach_node_reference(env, clone, reference);
}

BX_NATIVE(jint, bxNodeDelete, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return bx_error_usage;
    // Deleting a node releases its peer; the stash covers the engine call.
    env_stash stash(env, node->home);
    return bx_node_delete(node);
}

BX_NATIVE(jint, bxNodeGetCategory, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    // Each of these three reports a bad handle with its own error value.
    return node ? bx_node_get_category(node) : bx_node_category_error;
}

BX_NATIVE(jint, bxNodeGetKind, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    return node ? bx_node_get_kind(node) : bx_node_kind_error;
}

BX_NATIVE(jint, bxNodeGetSubtype, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    return node ? bx_node_get_subtype(node) : bx_node_subtype_error;
}

BX_NATIVE(jint, bxNodeGetHomeDomain, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return 0;
    return handle(bx_node_get_home_domain(node));
}

BX_NATIVE(jint, bxNodeGetHomeClass, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return 0;
    return handle(bx_node_get_home_class(node));
}

BX_NATIVE(jint, bxNodeGetNext, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return 0;
    return handle(bx_node_get_next(node));
}

BX_NATIVE(jint, bxNodeSetName, jint node_handle, jstring name)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return bx_error_usage;
    text node_name(env, name);
    if (!node_name.ok()) return error_code();
    return bx_node_set_name(node, node_name.get());
}

BX_NATIVE(jstring, bxNodeGetName, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return nullptr;
    return to_jstring(env, bx_node_get_name(node));
}

BX_NATIVE(jint, bxNodeSetLabel, jint node_handle, jstring label)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return bx_error_usage;
    text node_label(env, label);
    if (!node_label.ok()) return error_code();
    return bx_node_set_label(node, node_label.get());
}

BX_NATIVE(jstring, bxNodeGetLabel, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return nullptr;
    return to_jstring(env, bx_node_get_label(node));
}

BX_NATIVE(jint, bxNodeSetPosition, jint node_handle, jint x, jint y)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return bx_error_usage;
    return bx_node_set_position(node, x, y);
}

BX_NATIVE(jint, bxNodeGetXCoordinate, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return -1;
    int x = 0, y = 0;
    // The position is read as a pair; -1 is returned when the read fails, as for the node size.
    return bx_node_get_position(node, &x, &y) == bx_error_none ? x : -1;
}

BX_NATIVE(jint, bxNodeGetYCoordinate, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return -1;
    int x = 0, y = 0;
    return bx_node_get_position(node, &x, &y) == bx_error_none ? y : -1;
}

BX_NATIVE(jint, bxNodeSetNumberOfStates, jint node_handle, jint count)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return bx_error_usage;
    // A negative count is refused here with usage, before to_size could turn it into a large size.
    if (count < 0) return fail(bx_error_usage, bx_error_usage);  // not a count
    // A change in the number of states runs with the environment stashed in the node's home.
    env_stash stash(env, node->home);
    return bx_node_set_number_of_states(node, to_size(count));
}

BX_NATIVE(jint, bxNodeGetNumberOfStates, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return -1;
    return size_result(bx_node_get_number_of_states(node));
}

BX_NATIVE(jint, bxNodeSetStateLabel, jint node_handle, jint state, jstring label)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return bx_error_usage;
    text state_label(env, label);
    if (!state_label.ok()) return error_code();
    // A negative state goes through to_size unchecked, so the engine's range check decides.
    return bx_node_set_state_label(node, to_size(state), state_label.get());
}

BX_NATIVE(jstring, bxNodeGetStateLabel, jint node_handle, jint state)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return nullptr;
    return to_jstring(env, bx_node_get_state_label(node, to_size(state)));
}

BX_NATIVE(jint, bxNodeGetStateIndexFromLabel, jint node_handle, jstring label)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return -1;
    text state_label(env, label);
    if (!state_label.ok()) return -1;
    // index_result turns the engine's index into the Java int; -1 is returned when the handle or
    // label is bad.
    return index_result(bx_node_get_state_index_from_label(node, state_label.get()));
}

BX_NATIVE(jint, bxNodeSetStateValue, jint node_handle, jint state, jdouble value)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return bx_error_usage;
    return bx_node_set_state_value(node, to_size(state), value);
}

BX_NATIVE(jdouble, bxNodeGetStateValue, jint node_handle, jint state)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return -1.0;
    return bx_node_get_state_value(node, to_size(state));
}

BX_NATIVE(jint, bxNodeGetStateIndexFromValue, jint node_handle, jdouble value)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return -1;
    // As with labels, the lookup by value returns an index through index_result.
    return index_result(bx_node_get_state_index_from_value(node, value));
}

BX_NATIVE(jint, bxNodeAddParent, jint child_handle, jint parent_handle)
{
    native_scope scope(env);
    auto* child = record<node_t>(child_handle);
    auto* parent = record<node_t>(parent_handle);
    if (!child || !parent) return bx_error_usage;
    // Each change of links runs with the environment stashed in the home of the child, or of the
    // first node for a reversal.
    env_stash stash(env, child->home);
    return bx_node_add_parent(child, parent);
}

BX_NATIVE(jint, bxNodeRemoveParent, jint child_handle, jint parent_handle)
{
    native_scope scope(env);
    auto* child = record<node_t>(child_handle);
    auto* parent = record<node_t>(parent_handle);
    if (!child || !parent) return bx_error_usage;
    env_stash stash(env, child->home);
    return bx_node_remove_parent(child, parent);
}

BX_NATIVE(jint, bxNodeSwitchParent, jint child_handle, jint old_handle, jint new_handle)
{
    native_scope scope(env);
    auto* child = record<node_t>(child_handle);
    auto* old_parent = record<node_t>(old_handle);
    auto* new_parent = record<node_t>(new_handle);
    // All three nodes must name records before the engine is called.
    if (!child || !old_parent || !new_parent) return bx_error_usage;
    env_stash stash(env, child->home);
    return bx_node_switch_parent(child, old_parent, new_parent);
}

BX_NATIVE(jint, bxNodeReverseEdge, jint node_handle, jint other_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    auto* other = record<node_t>(other_handle);
    if (!node || !other) return bx_error_usage;
    env_stash stash(env, node->home);
    return bx_node_reverse_edge(node, other);
}

BX_NATIVE(jint, bxNodeGetParents, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return 0;
    // Parents, children, ancestors and descendants each go to Java as a snapshot under their own
    // name.
    return snapshot(node, "parents", bx_node_get_parents(node));
}

BX_NATIVE(jint, bxNodeGetChildren, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return 0;
    return snapshot(node, "children", bx_node_get_children(node));
}

BX_NATIVE(jint, bxNodeGetAncestors, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return 0;
    return snapshot(node, "ancestors", bx_node_get_ancestors(node));
}

BX_NATIVE(jint, bxNodeGetDescendants, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return 0;
    return snapshot(node, "descendants", bx_node_get_descendants(node));
}

BX_NATIVE(jint, bxNodeSetAttribute, jint node_handle, jstring key, jstring value)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return bx_error_usage;
    text key_text(env, key);
    if (!key_text.ok()) return error_code();
    // The value may be null; the key may not, as for domains.
    text value_text(env, value, text::optional);
    if (!value_text.ok()) return error_code();
    env_stash stash(env, node->home);
    return bx_node_set_attribute(node, key_text.get(), value_text.get());
}

BX_NATIVE(jstring, bxNodeGetAttribute, jint node_handle, jstring key)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return nullptr;
    text key_text(env, key);
    if (!key_text.ok()) return nullptr;
    return to_jstring(env, bx_node_get_attribute(node, key_text.get()));
}

BX_NATIVE(jint, bxNodeGetFirstAttribute, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return 0;
    // The first attribute of the node's list; bxAttributeGetNext walks on from it.
    return handle(bx_node_get_first_attribute(node));
}

BX_NATIVE(jint, bxAttributeGetNext, jint attribute_handle)
{
    native_scope scope(env);
    auto* attribute = record<_bx_attribute_structure>(attribute_handle);
    if (!attribute) return 0;
    // 0 ends the walk, as it does for a bad handle.
    return handle(bx_attribute_get_next(attribute));
}

BX_NATIVE(jstring, bxAttributeGetKey, jint attribute_handle)
{
    native_scope scope(env);
    auto* attribute = record<_bx_attribute_structure>(attribute_handle);
    if (!attribute) return nullptr;
    return to_jstring(env, bx_attribute_get_key(attribute));
}

BX_NATIVE(jstring, bxAttributeGetValue, jint attribute_handle)
{
    native_scope scope(env);
    auto* attribute = record<_bx_attribute_structure>(attribute_handle);
    if (!attribute) return nullptr;
    return to_jstring(env, bx_attribute_get_value(attribute));
}

// --- Instance nodes and the interfaces of classes -------------------------------------

BX_NATIVE(jint, bxNodeGetInstanceClass, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return 0;
    return handle(bx_node_get_instance_class(node));
}

BX_NATIVE(jint, bxNodeSubstituteClass, jint node_handle, jint class_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    auto* class_ = record<domain_t>(class_handle);
    if (!node || !class_) return bx_error_usage;
    // Substitution deletes output clones that the new class lacks, which
    // may have peers.
    env_stash stash(env, node->home);
    return bx_node_substitute_class(node, _bx_domain_class(class_));
}

BX_NATIVE(jint, bxNodeAddToInputs, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return bx_error_usage;
    // Adding to inputs or outputs and removing from inputs run with no stash; removing from
    // outputs below does.
    return bx_node_add_to_inputs(node);
}

BX_NATIVE(jint, bxNodeAddToOutputs, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return bx_error_usage;
    return bx_node_add_to_outputs(node);
}

BX_NATIVE(jint, bxNodeRemoveFromInputs, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return bx_error_usage;
    return bx_node_remove_from_inputs(node);
}

BX_NATIVE(jint, bxNodeRemoveFromOutputs, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return bx_error_usage;
    // Removing a node from the outputs is the only interface change here that runs with the
    // environment stashed in the node's home.
    env_stash stash(env, node->home);
    return bx_node_remove_from_outputs(node);
}

BX_NATIVE(jint, bxNodeSetInput, jint instance_handle, jint input_handle, jint actual_handle)
{
    native_scope scope(env);
    auto* instance = record<node_t>(instance_handle);
    auto* input = record<node_t>(input_handle);
    auto* actual = record<node_t>(actual_handle);
    if (!instance || !input || !actual) return bx_error_usage;
    // All three nodes must name records, or usage is returned before the engine sees them.
    return bx_node_set_input(instance, input, actual);
}

BX_NATIVE(jint, bxNodeUnsetInput, jint instance_handle, jint input_handle)
{
    native_scope scope(env);
    auto* instance = record<node_t>(instance_handle);
    auto* input = record<node_t>(input_handle);
    if (!instance || !input) return bx_error_usage;
    return bx_node_unset_input(instance, input);
}

BX_NATIVE(jint, bxNodeGetInput, jint instance_handle, jint input_handle)
{
    native_scope scope(env);
    auto* instance = record<node_t>(instance_handle);
    auto* input = record<node_t>(input_handle);
    if (!instance || !input) return 0;
    // The actual node bound to the input, or 0.
    return handle(bx_node_get_input(instance, input));
}

BX_NATIVE(jint, bxNodeGetOutput, jint instance_handle, jint output_handle)
{
    native_scope scope(env);
    auto* instance = record<node_t>(instance_handle);
    auto* output = record<node_t>(output_handle);
    if (!instance || !output) return 0;
    return handle(bx_node_get_output(instance, output));
}

BX_NATIVE(jint, bxNodeGetOutputs, jint instance_handle)
{
    native_scope scope(env);
    auto* instance = record<node_t>(instance_handle);
    if (!instance) return 0;
    // Only an instance node has an array of output clones; on any other
    // node the array's fields belong to another part of the record.
    if (instance->category != bx_node_category_instance) return fail<jint>(bx_error_usage, 0);
    // The list is made when first asked for and kept in the node, so later calls reuse it and the
    // snapshot always has a list to take.
    if (!instance->instance_part.output_clones) {
        _bx_node_list empty = _bx_new_empty_node_list();
        if (!empty) return 0;  // no_memory
        instance->instance_part.output_clones = empty;
    }
    // The error is cleared before the snapshot, so a successful call does not report an earlier
    // code.
    set_error(bx_error_none);
    return snapshot(instance, "outputs", instance->instance_part.output_clones);
}

BX_NATIVE(jint, bxNodeGetInstance, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return 0;
    return handle(bx_node_get_instance(node));
}

BX_NATIVE(jint, bxNodeGetMaster, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return 0;
    return handle(bx_node_get_master(node));
}

BX_NATIVE(jint, bxNodeGetSource, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<node_t>(node_handle);
    if (!node) return 0;
    // The source goes to Java as a snapshot named "source", not as a single handle.
    return snapshot(node, "source", bx_node_get_source(node));
}
