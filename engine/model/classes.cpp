// classes.cpp: class collections and their classes: making a collection,
// adding domains to it as classes, deleting classes in instance-hierarchy
// order, and class names with their defaults. A class is a domain record
// whose class collection is set; the collection owns its classes.
#include "model/model.h"

#include "learning/learning.h"

#include <cstdio>
#include <cstring>

namespace {

bool has_dotted_node_name(const _bx_domain_structure* domain) noexcept
{
    for (const _bx_node_structure* node = domain->first_node; node; node = node->next)
        if (node->name && std::strchr(node->name, '.')) return true;
    return false;
}

bool has_instances(const _bx_domain_structure* class_) noexcept
{
    return _bx_node_list_length(class_->instances) != 0;
}

// The first class of the collection whose name is the text (byte
// comparison of the stored names), or NULL.
_bx_domain_structure* find_class(const _bx_cc_structure* collection, const char* name) noexcept
{
    for (bx_class_t* member = collection->members; member && *member; ++member) {
        _bx_domain_structure* class_ = _bx_class_domain(*member);
        if (class_->class_name && std::strcmp(class_->class_name, name) == 0) return class_;
    }
    return nullptr;
}

bx_error_t add_domain(_bx_cc_structure* collection, _bx_domain_structure* domain) noexcept
{
    // A name the domain got as a plain domain must not clash with a member's,
    // as bx_class_set_name would refuse it.
    if (domain->class_name && find_class(collection, domain->class_name))
        return _bx_set_error(bx_error_twice);
    auto members = _bx_reallocate_array(collection->members, _bx_size_add(collection->count, 2));
    if (!members) return bx_error_no_memory;
    collection->members = members;
    members[collection->count++] = _bx_domain_class(domain);
    members[collection->count] = nullptr;
    domain->class_collection = collection;

    _bx_domain_uncompile(domain);
    _bx_free_test_results(domain);
    return _bx_set_error(bx_error_none);
}

// Takes the class out of its collection and frees it; the class has no
// instance nodes.
bx_error_t delete_class(_bx_domain_structure* class_) noexcept
{
    _bx_cc_structure* collection = class_->class_collection;
    bx_class_t* members = collection->members;
    size_t position = 0;
    while (members[position] && _bx_class_domain(members[position]) != class_) ++position;
    for (; members[position]; ++position) members[position] = members[position + 1];
    --collection->count;
    class_->class_collection = nullptr;
#if defined(BX_OBJECT_INTERFACE) && BX_OBJECT_INTERFACE
    if (class_->user_data) _bx_cpp_class_delete(class_->user_data);
#endif
    return static_cast<bx_error_t>(bx_domain_delete(class_));
}

bx_error_t set_class_name(_bx_domain_structure* class_, const char* name) noexcept
{
    if (_bx_cc_structure* collection = class_->class_collection) {
        _bx_domain_structure* holder = find_class(collection, name);
        if (holder == class_) return _bx_set_error(bx_error_none);
        if (holder) return _bx_set_error(bx_error_twice);
    } else if (class_->class_name && std::strcmp(class_->class_name, name) == 0) {
        return _bx_set_error(bx_error_none);  // a plain domain has nobody to clash with
    }
    int valid;
    {
        bx::detail::c_locale_scope c_locale;
        if (!c_locale.ok()) return static_cast<bx_error_t>(_bx_error_code);
        valid = _bx_name_is_valid(name, /*allow_dots=*/0);
    }
    if (!valid) return _bx_set_error(bx_error_invalid_name);
    char* copy = _bx_allocate_string(name);
    if (!copy) return bx_error_no_memory;
    _bx_free(class_->class_name);
    class_->class_name = copy;
    return _bx_set_error(bx_error_none);
}

// The first of "C1", "C2", ... that no other class of the collection has.
const char* default_class_name(_bx_domain_structure* class_) noexcept
{
    bx_error_t result = bx_error_twice;
    for (size_t counter = 1; result == bx_error_twice; ++counter) {
        char name[80];
        std::snprintf(name, sizeof name, "C%s", _bx_print_size(class_, counter));
        result = set_class_name(class_, name);
    }
    return result == bx_error_none ? class_->class_name : nullptr;
}

}  // namespace

BX_API bx_class_collection_t bx_new_class_collection(void)
{
    return bx::detail::call<bx_class_collection_t>(nullptr, []() -> bx_class_collection_t {
        auto* collection = _bx_allocate_zeroed<_bx_cc_structure>();
        if (collection) _bx_error_code = bx_error_none;
        return collection;
    });
}

BX_API bx_status_t bx_cc_add_domain(bx_class_collection_t collection, bx_domain_t domain)
{
    BX_REQUIRE(collection && domain, bx_mark_status);
    BX_REQUIRE(!domain->class_collection, bx_mark_status);  // one collection per class
    BX_REQUIRE(!domain->chain_blocks, bx_mark_status);      // classes have no chain-graph blocks
    BX_REQUIRE(!has_dotted_node_name(domain), bx_mark_status);  // dots join names of unfolded classes
    return bx::detail::call_status([&] { return add_domain(collection, domain); });
}

BX_API bx_class_t bx_cc_new_class(bx_class_collection_t collection)
{
    BX_REQUIRE(collection, nullptr);
    return bx::detail::call<bx_class_t>(nullptr, [&]() -> bx_class_t {
        bx_domain_t domain = bx_new_domain();
        if (!domain) return nullptr;
        if (bx_error_t result = add_domain(collection, domain)) {
            (void)bx_domain_delete(domain);
            _bx_set_error(result);
            return nullptr;
        }
        return _bx_domain_class(domain);
    });
}

BX_API bx_class_t* bx_cc_get_members(bx_class_collection_t collection)
{
    BX_REQUIRE(collection, nullptr);
    return bx::detail::call<bx_class_t*>(nullptr, [&]() -> bx_class_t* {
        if (!collection->members) {
            collection->members = _bx_allocate_array<bx_class_t>(1);
            if (!collection->members) return nullptr;
            collection->members[0] = nullptr;
        }
        return collection->members;
    });
}

BX_API bx_class_t bx_cc_get_class_by_name(bx_class_collection_t collection, const char* name)
{
    BX_REQUIRE(collection && name, nullptr);
    _bx_error_code = bx_error_none;
    _bx_domain_structure* class_ = find_class(collection, name);
    return class_ ? _bx_domain_class(class_) : nullptr;
}

BX_API bx_status_t bx_cc_delete(bx_class_collection_t collection)
{
    BX_REQUIRE(collection, bx_mark_status);
    return bx::detail::call_status([&] {
        // A class that nothing instantiates goes first; deleting it deletes its
        // own instance nodes, which frees the classes they instantiate in turn.
        // The hierarchy is acyclic, so there always is such a class.
        while (collection->members && collection->members[0]) {
            _bx_domain_structure* free_class = nullptr;
            for (bx_class_t* member = collection->members; *member && !free_class; ++member)
                if (!has_instances(_bx_class_domain(*member))) free_class = _bx_class_domain(*member);
            if (BX_NEVER(!free_class)) return bx_error_error;
            (void)delete_class(free_class);
        }
        _bx_free(collection->members);
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
        // The collection's peer has no handle field: only the reference goes.
        if (collection->backpointer) _bx_java_release_reference(collection->jni_env, collection->backpointer);
#endif
        BX_JAVA_FORGET(collection);
        _bx_free(collection);
        return bx_error_none;
    });
}

BX_API bx_status_t bx_class_delete(bx_class_t class_)
{
    BX_REQUIRE(class_, bx_mark_status);
    _bx_domain_structure* domain = _bx_class_domain(class_);
    BX_REQUIRE(domain->class_collection, bx_mark_status);  // a plain domain goes with bx_domain_delete
    BX_REQUIRE(!has_instances(domain), bx_mark_status);    // its instances would lose their class
    return bx::detail::call_status([&] { return delete_class(domain); });
}

BX_API bx_class_collection_t bx_class_get_class_collection(bx_class_t class_)
{
    BX_REQUIRE(class_, nullptr);
    _bx_error_code = bx_error_none;
    return _bx_class_domain(class_)->class_collection;
}

BX_API bx_status_t bx_class_set_name(bx_class_t class_, const char* name)
{
    BX_REQUIRE(class_ && name, bx_mark_status);
    return bx::detail::call_status([&] { return set_class_name(_bx_class_domain(class_), name); });
}

BX_API const char* bx_class_get_name(bx_class_t class_)
{
    BX_REQUIRE(class_, nullptr);
    return bx::detail::call<const char*>(nullptr, [&]() -> const char* {
        _bx_domain_structure* domain = _bx_class_domain(class_);
        if (domain->class_name) return domain->class_name;
        return default_class_name(domain);
    });
}
