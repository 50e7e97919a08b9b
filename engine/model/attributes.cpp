// attributes.cpp: key-value attributes of domains, classes and nodes, and
// the user-data slot of every record that has one.
#include "model/model.h"

void _bx_free_attribute_list(_bx_attribute_structure* list) noexcept
{
    while (list) {
        _bx_attribute_structure* next = list->next;
        _bx_free(list->key);
        _bx_free(list->value);
        _bx_free(list);
        list = next;
    }
}
