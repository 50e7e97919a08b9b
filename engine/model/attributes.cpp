// attributes.cpp: key-value attributes of domains, classes and nodes: lists
// with the newest key first, the key check, replacing and deleting a value,
// iteration, and the copies made when nodes and classes are cloned.
#include "model/model.h"

#include <cstring>

namespace {

// The cell whose key equals the text, or NULL.
_bx_attribute_structure* lookup(_bx_attribute_structure* list, const char* key) noexcept
{
    // Keys are unique in a list, because inserting a present key replaces its value, so the first
    // match is the only one.
    for (; list; list = list->next)
        if (std::strcmp(list->key, key) == 0) return list;
    return nullptr;
}

// Frees the two owned texts before the cell itself, since the cell holds the only pointers to
// them.
void free_attribute(_bx_attribute_structure* attribute) noexcept
{
    _bx_free(attribute->key);
    _bx_free(attribute->value);
    BX_JAVA_FORGET(attribute);
    _bx_free(attribute);
}

}  // namespace

// The cell takes ownership of both texts; on NULL the caller still owns them and must free them.
_bx_attribute_structure* _bx_new_attribute(char* key, char* value) noexcept
{
    auto* attribute = _bx_allocate_array<_bx_attribute_structure>(1);
    if (!attribute) return nullptr;
    attribute->key = key;
    attribute->value = value;
    attribute->next = nullptr;
    return attribute;
}

BX_HOT_TEXT
void _bx_free_attribute_list(_bx_attribute_structure* list) noexcept
{
    while (list) {
        // Read before the free, because the cell's memory is gone afterwards.
        _bx_attribute_structure* next = list->next;
        free_attribute(list);
        list = next;
    }
}

// Keeps the source order through the tail link, so a list b, a copies as b, a.
_bx_attribute_structure* _bx_clone_attribute_list(const _bx_attribute_structure* list) noexcept
{
    _bx_attribute_structure* copy = nullptr;
    _bx_attribute_structure** tail = &copy;
    for (; list; list = list->next) {
        char* key = _bx_allocate_string(list->key);
        // The value is copied only once the key is, and the cell only once both are; the cleanup
        // below can free both because freeing NULL is ignored.
        char* value = key ? _bx_allocate_string(list->value) : nullptr;
        _bx_attribute_structure* cell = value ? _bx_new_attribute(key, value) : nullptr;
        if (!cell) {
            _bx_free(key);
            _bx_free(value);
            // On any failure the partial copy is released and NULL returned, leaving the
            // allocator's no_memory as the code.
            _bx_free_attribute_list(copy);
            return nullptr;
        }
        *tail = cell;
        tail = &cell->next;
    }
    // An empty list also yields NULL, but with code 0, which tells it apart from a failure.
    _bx_error_code = bx_error_none;
    return copy;
}

BX_HOT_TEXT
bx_error_t _bx_insert_attribute(_bx_attribute_structure** list, const char* key, const char* value,
                                int check) noexcept
{
    if (!key) return _bx_set_error(bx_error_usage);
    // The name check runs in the C locale so that it judges characters the same whatever locale
    // the thread uses; if the switch fails, the scope's locale code is returned.
    if (check) {
        int valid;
        {
            bx::detail::c_locale_scope c_locale;
            if (!c_locale.ok()) return static_cast<bx_error_t>(_bx_error_code);
            valid = _bx_name_is_valid(key, /*allow_dots=*/0);
        }
        if (!valid) return _bx_set_error(bx_error_invalid_name);
    }

    // A NULL value deletes the key, and deleting a key that is absent still succeeds.
    if (!value) {
        // Walking the links rather than the cells unlinks the head and inner cells alike.
        for (_bx_attribute_structure** link = list; *link; link = &(*link)->next)
            if (std::strcmp((*link)->key, key) == 0) {
                _bx_attribute_structure* attribute = *link;
                *link = attribute->next;
                free_attribute(attribute);
                break;
            }
        return _bx_set_error(bx_error_none);
    }

    // The new value is copied before anything changes, so running out of memory leaves the list as
    // it was; the old value is freed only once its replacement exists.
    char* value_copy = _bx_allocate_string(value);
    if (!value_copy) return bx_error_no_memory;
    if (_bx_attribute_structure* attribute = lookup(*list, key)) {
        _bx_free(attribute->value);
        attribute->value = value_copy;
        return _bx_set_error(bx_error_none);
    }
    // A new key goes in front: setting a, then b, lists b before a, while replacing a keeps its
    // place.
    char* key_copy = _bx_allocate_string(key);
    _bx_attribute_structure* attribute = key_copy ? _bx_new_attribute(key_copy, value_copy) : nullptr;
    if (!attribute) {
        _bx_free(key_copy);
        _bx_free(value_copy);
        return bx_error_no_memory;
    }
    attribute->next = *list;
    *list = attribute;
    return _bx_set_error(bx_error_none);
}

// ---------------------------------------------------------------------------
// Public functions

BX_API bx_status_t bx_domain_set_attribute(bx_domain_t domain, const char* key, const char* value)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(key, bx_mark_status);
    // Public setters always check the key as a name.
    return bx::detail::call_status([&] { return _bx_insert_attribute(&domain->attributes, key, value, 1); });
}

BX_API bx_status_t bx_node_set_attribute(bx_node_t node, const char* key, const char* value)
{
    BX_REQUIRE(node, bx_mark_status);
    BX_REQUIRE(key, bx_mark_status);
    return bx::detail::call_status([&] { return _bx_insert_attribute(&node->attributes, key, value, 1); });
}

BX_API bx_status_t bx_class_set_attribute(bx_class_t class_, const char* key, const char* value)
{
    // A class's attributes are those of its domain.
    return bx_domain_set_attribute(_bx_class_domain(class_), key, value);
}

BX_API const char* bx_domain_get_attribute(bx_domain_t domain, const char* key)
{
    BX_REQUIRE(domain, nullptr);
    BX_REQUIRE(key, nullptr);
    // The returned text stays valid only until that key is replaced or deleted, since both free
    // the old value.
    _bx_attribute_structure* attribute = lookup(domain->attributes, key);
    _bx_error_code = bx_error_none;
    return attribute ? attribute->value : nullptr;
}

BX_API const char* bx_node_get_attribute(bx_node_t node, const char* key)
{
    BX_REQUIRE(node, nullptr);
    BX_REQUIRE(key, nullptr);
    _bx_attribute_structure* attribute = lookup(node->attributes, key);
    _bx_error_code = bx_error_none;
    return attribute ? attribute->value : nullptr;
}

BX_API const char* bx_class_get_attribute(bx_class_t class_, const char* key)
{
    return bx_domain_get_attribute(_bx_class_domain(class_), key);
}

BX_API bx_attribute_t bx_domain_get_first_attribute(bx_domain_t domain)
{
    BX_REQUIRE(domain, nullptr);
    _bx_error_code = bx_error_none;
    // Iteration starts here and follows bx_attribute_get_next until NULL; an attribute-less domain
    // gives NULL with code 0.
    return domain->attributes;
}

BX_API bx_attribute_t bx_node_get_first_attribute(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    _bx_error_code = bx_error_none;
    return node->attributes;
}

BX_API bx_attribute_t bx_class_get_first_attribute(bx_class_t class_)
{
    return bx_domain_get_first_attribute(_bx_class_domain(class_));
}

BX_API bx_attribute_t bx_attribute_get_next(bx_attribute_t attribute)
{
    BX_REQUIRE(attribute, nullptr);
    _bx_error_code = bx_error_none;
    return attribute->next;
}

BX_API const char* bx_attribute_get_key(bx_attribute_t attribute)
{
    BX_REQUIRE(attribute, nullptr);
    _bx_error_code = bx_error_none;
    return attribute->key;
}

BX_API const char* bx_attribute_get_value(bx_attribute_t attribute)
{
    BX_REQUIRE(attribute, nullptr);
    _bx_error_code = bx_error_none;
    return attribute->value;
}
