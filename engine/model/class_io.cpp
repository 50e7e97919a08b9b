// class_io.cpp: the inputs and outputs of a class, kept in step with the
// input bindings and output clones of the class's instances.
#include "model/model.h"

void _bx_update_output_clone(_bx_node_structure* clone) noexcept
{
    const _bx_node_structure* master = clone->master;
    if (!master || master->kind != bx_node_kind_discrete) return;
    // The clone owns none of these: it shows its master's.
    clone->discrete.subtype = master->discrete.subtype;
    clone->discrete.state_labels = master->discrete.state_labels;
    clone->discrete.state_values = master->discrete.state_values;
}

void _bx_update_all_clones(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* class_ = node->home;
    ptrdiff_t output = _bx_node_index(node, class_->outputs);
    if (output < 0) return;
    for (_bx_node_structure** instance = class_->instances; instance && *instance; ++instance) {
        _bx_node_structure** clones = (*instance)->instance_part.output_clones;
        if (!clones || static_cast<size_t>(output) >= _bx_node_list_length(clones)) continue;
        _bx_node_structure* clone = clones[output];
        _bx_update_output_clone(clone);
        _bx_update_all_clones(clone);  // a clone can be an output of the enclosing class
    }
}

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
