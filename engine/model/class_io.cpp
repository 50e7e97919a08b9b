// class_io.cpp: the inputs and outputs of a class, kept in step with the
// input bindings and output clones of the class's instances.
#include "model/model.h"

bx_error_t _bx_class_remove_input(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* class_ = node->home;
    ptrdiff_t index = _bx_node_index(node, class_->inputs);
    if (index < 0) return _bx_set_error(bx_error_usage);
    _bx_remove_from_list(class_->inputs, static_cast<size_t>(index));
    // Every instance's bindings after the removed input move down one place;
    // the array keeps its length and its last slot is cleared.
    for (_bx_node_structure** instance = class_->instances; instance && *instance; ++instance) {
        _bx_instance_part& part = (*instance)->instance_part;
        if (part.number_of_bindings <= static_cast<size_t>(index)) continue;
        for (size_t i = index; i + 1 < part.number_of_bindings; ++i)
            part.input_bindings[i] = part.input_bindings[i + 1];
        part.input_bindings[part.number_of_bindings - 1] = nullptr;
    }
    return _bx_set_error(bx_error_none);
}

bx_error_t _bx_class_remove_output(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* class_ = node->home;
    ptrdiff_t index = _bx_node_index(node, class_->outputs);
    if (index < 0) return _bx_set_error(bx_error_usage);
    _bx_remove_from_list(class_->outputs, static_cast<size_t>(index));
    for (_bx_node_structure** instance = class_->instances; instance && *instance; ++instance) {
        _bx_node_structure** clones = (*instance)->instance_part.output_clones;
        if (clones && static_cast<size_t>(index) < _bx_node_list_length(clones))
            (void)_bx_node_delete(clones[index]);
    }
    return _bx_set_error(bx_error_none);
}
