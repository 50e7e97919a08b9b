// instances.cpp: instance nodes: a class's occurrence inside another class
// of its collection, with one output clone per output of its class and one
// binding slot per input; the rule that keeps the instance hierarchy
// acyclic; and class substitution, which gives an instance another class
// with a compatible interface.
#include "model/model.h"

#include <algorithm>
#include <cstring>

namespace {

bool is_instance(const _bx_node_structure* node) noexcept
{
    return node && node->category == bx_node_category_instance;
}

_bx_domain_structure* class_of(const _bx_node_structure* instance) noexcept
{
    return instance->instance_part.class_;
}

// The position of the input among the inputs of the instance's class, -1
// when it is none of them.
ptrdiff_t input_index(const _bx_node_structure* instance, const _bx_node_structure* input) noexcept
{
    return input && input->home == class_of(instance) ? _bx_input_index(input) : -1;
}

// The position of the output among the outputs of the instance's class, -1
// when it is none of them.
ptrdiff_t output_index(const _bx_node_structure* instance, const _bx_node_structure* output) noexcept
{
    return output && output->home == class_of(instance) ? _bx_output_index(output) : -1;
}

// The node of the class with that (stored) name, found through the class's
// name index; NULL when there is none or the name is NULL.
_bx_node_structure* node_named(_bx_domain_structure* class_, const char* name) noexcept
{
    return name ? _bx_home_get_node_by_name(class_, name) : nullptr;
}

// Test hook: what binder_entries_touched counts, per calling thread.
thread_local unsigned long t_binder_entries_touched = 0;

// The places that follow a block's binding slots: for each bound slot, the
// index of its entry in the bound node's binders.
size_t* places_after(_bx_node_structure** slots, size_t slot_count) noexcept
{
    return reinterpret_cast<size_t*>(slots + slot_count);
}

size_t* binder_places(const _bx_instance_part& part) noexcept
{
    return places_after(part.input_bindings, part.number_of_bindings);
}

// The entries of a node's binders, which follow the record in its block.
_bx_binder* entries_of(_bx_binders* binders) noexcept { return reinterpret_cast<_bx_binder*>(binders + 1); }

// The bytes of a binding slot with its place.
constexpr size_t binding_slot_size = sizeof(_bx_node_structure*) + sizeof(size_t);

// A block of slot_count unbound binding slots and their places; NULL with
// no_memory.
_bx_node_structure** new_binding_block(size_t slot_count) noexcept
{
    auto* block =
        static_cast<_bx_node_structure**>(_bx_allocate(_bx_size_multiply(slot_count, binding_slot_size)));
    if (block) std::fill(block, block + slot_count, nullptr);
    return block;
}

// Makes room in the node's binders for one more entry, doubling them (the
// entries follow the record in its block); no_memory with nothing changed.
bx_error_t reserve_binder(_bx_node_structure* node) noexcept
{
    _bx_binders* binders = node->binders;
    const size_t count = binders ? binders->count : 0;
    const size_t capacity = binders ? _bx_size_multiply(2, binders->capacity) : 4;
    auto* grown = static_cast<_bx_binders*>(_bx_reallocate(
        binders, _bx_size_add(sizeof(_bx_binders), _bx_size_multiply(capacity, sizeof(_bx_binder)))));
    if (!grown) return bx_error_no_memory;
    *grown = {count, capacity};
    node->binders = grown;
    return bx_error_none;
}

// True when the node's binders take one more entry without growing.
bool has_binder_room(const _bx_node_structure* node) noexcept
{
    return node->binders && node->binders->count < node->binders->capacity;
}

// Lists the instance's slot at the end of the node's binders, which have
// room for it; its place there.
size_t add_binder(_bx_node_structure* node, _bx_node_structure* instance, size_t slot) noexcept
{
    _bx_binders* binders = node->binders;
    entries_of(binders)[binders->count] = {instance, slot};
    return binders->count++;
}

// Takes the entry at a place out of the node's binders, which hold it: the
// last entry moves into the place, and its slot learns it. The entries
// touched (for the test hook).
size_t remove_binder(_bx_node_structure* node, size_t place) noexcept
{
    _bx_binders* binders = node->binders;
    _bx_binder* entries = entries_of(binders);
    const _bx_binder last = entries[--binders->count];
    if (place == binders->count) return 1;
    entries[place] = last;
    binder_places(last.instance->instance_part)[last.slot] = place;
    return 1;
}

// _bx_instance_bind when the node's binders have no room: makes it, away
// from the common case, which calls nothing before it sets the error code.
[[gnu::noinline]] bx_error_t
bind_with_room_made(_bx_node_structure* instance, size_t slot, _bx_node_structure* node) noexcept
{
    if (bx_error_t result = reserve_binder(node)) return result;
    return _bx_instance_bind(instance, slot, node);
}

// _bx_instance_grow_bindings of an instance that has slots: the bound ones
// keep their places behind the new, unbound ones.
[[gnu::noinline]] bx_error_t add_binding_slots(_bx_node_structure* instance, size_t slot_count) noexcept
{
    _bx_instance_part& part = instance->instance_part;
    const size_t old_count = part.number_of_bindings;
    auto* block = static_cast<_bx_node_structure**>(
        _bx_reallocate(part.input_bindings, _bx_size_multiply(slot_count, binding_slot_size)));
    if (!block) return bx_error_no_memory;
    std::memmove(places_after(block, slot_count), places_after(block, old_count), old_count * sizeof(size_t));
    std::fill(block + old_count, block + slot_count, nullptr);
    part.input_bindings = block;
    part.number_of_bindings = slot_count;
    return bx_error_none;
}

bx_error_t set_input(_bx_node_structure* instance, size_t input, _bx_node_structure* node) noexcept
{
    // Inputs declared after the slots were made have none yet.
    if (input >= instance->instance_part.number_of_bindings)
        if (bx_error_t result = _bx_instance_grow_bindings(instance, class_of(instance)->input_count))
            return result;
    return _bx_instance_bind(instance, input, node);
}

// The arrays an instance gets from a new class: the bindings moved to the
// inputs of the same names and the clones kept for the outputs of the same
// names; freed unless handed over.
struct substitution {
    _bx_node_structure** bindings = nullptr;   // binding block, one slot per input of the new class; or NULL
    size_t binding_count = 0;
    _bx_node_structure** clones = nullptr;     // NULL-terminated, one slot per output of the new class
    size_t clone_count = 0;

    substitution() = default;
    substitution(const substitution&) = delete;
    substitution& operator=(const substitution&) = delete;
    ~substitution()
    {
        _bx_free(bindings);
        _bx_free(clones);
    }
};

// Every input of the current class needs an input of the same name, category
// and kind in the new class, which takes over its binding.
bx_error_t move_bindings(const _bx_node_structure* instance, _bx_domain_structure* new_class,
                         substitution& result) noexcept
{
    _bx_node_structure* const* inputs = class_of(instance)->inputs;
    const size_t input_count = class_of(instance)->input_count;
    if (input_count == 0) return bx_error_none;  // the instance starts without bindings
    result.binding_count = new_class->input_count;
    if (result.binding_count == 0) return _bx_set_error(bx_error_usage);
    result.bindings = new_binding_block(result.binding_count);
    if (!result.bindings) return bx_error_no_memory;
    const _bx_instance_part& part = instance->instance_part;
    for (size_t i = 0; i < input_count; ++i) {
        ptrdiff_t found = _bx_input_index(node_named(new_class, inputs[i]->name));
        if (found < 0) return _bx_set_error(bx_error_usage);
        const _bx_node_structure* counterpart = new_class->inputs[found];
        if (counterpart->category != inputs[i]->category || counterpart->kind != inputs[i]->kind)
            return _bx_set_error(bx_error_usage);
        if (i < part.number_of_bindings && part.input_bindings[i]) {
            // The binding keeps its entry in the bound node's binders.
            result.bindings[found] = part.input_bindings[i];
            places_after(result.bindings, result.binding_count)[found] = binder_places(part)[i];
        }
    }
    return bx_error_none;
}

// Every output of the current class needs a compatible output of the same
// name in the new class, whose slot keeps the instance's clone.
bx_error_t keep_clones(const _bx_node_structure* instance, _bx_domain_structure* new_class,
                       substitution& result) noexcept
{
    _bx_node_structure* const* outputs = class_of(instance)->outputs;
    result.clone_count = new_class->output_count;
    result.clones = _bx_allocate_zeroed<_bx_node_structure*>(_bx_size_add(result.clone_count, 1));
    if (!result.clones) return bx_error_no_memory;
    for (size_t i = 0; outputs && outputs[i]; ++i) {
        ptrdiff_t found = _bx_output_index(node_named(new_class, outputs[i]->name));
        if (found < 0 || !_bx_nodes_are_compatible(outputs[i], new_class->outputs[found]))
            return _bx_set_error(bx_error_usage);
        result.clones[found] = instance->instance_part.output_clones[i];
    }
    return bx_error_none;
}

// Clones for the outputs of the new class that kept none; on failure the
// clones made here are deleted again.
bx_error_t make_missing_clones(_bx_node_structure* instance, const _bx_domain_structure* new_class,
                               substitution& result) noexcept
{
    for (size_t j = 0; j < result.clone_count; ++j) {
        if (result.clones[j]) continue;
        result.clones[j] = _bx_node_clone_output(instance, new_class->outputs[j]);
        if (!result.clones[j]) {
            bx_error_t code = static_cast<bx_error_t>(_bx_error_code);
            for (size_t k = 0; k < j; ++k)
                if (result.clones[k]->master->home == new_class) (void)_bx_node_delete(result.clones[k]);
            return _bx_set_error(code);
        }
    }
    return bx_error_none;
}

bx_error_t substitute_class(_bx_node_structure* instance, _bx_domain_structure* new_class) noexcept
{
    _bx_domain_structure* old_class = class_of(instance);
    if (new_class == old_class) return _bx_set_error(bx_error_none);
    int cyclic = _bx_class_is_part_of(instance->home, new_class);
    if (cyclic < 0) return bx_error_no_memory;
    if (cyclic) return _bx_set_error(bx_error_cyclic_instance_hierarchy);
    if (bx_error_t result = _bx_reserve_instance(new_class)) return result;

    substitution next;
    if (bx_error_t result = move_bindings(instance, new_class, next)) return result;
    if (bx_error_t result = keep_clones(instance, new_class, next)) return result;
    if (bx_error_t result = make_missing_clones(instance, new_class, next)) return result;

    // Nothing can fail from here on. The kept clones now stand for the new
    // class's outputs and show their labels, and so do the clones of them.
    for (size_t j = 0; j < next.clone_count; ++j) {
        _bx_node_structure* clone = next.clones[j];
        clone->master = new_class->outputs[j];
        _bx_update_output_clone(clone);
        _bx_update_all_clones(clone);
    }
    _bx_instance_list_remove(old_class, instance);
    _bx_instance_list_insert(new_class, instance);
    _bx_instance_part& part = instance->instance_part;
    _bx_free(part.input_bindings);
    _bx_free(part.output_clones);
    part.input_bindings = next.bindings;
    part.number_of_bindings = next.bindings ? next.binding_count : 0;
    // The bound nodes' entries name the slots that the bindings moved to.
    for (size_t j = 0; j < part.number_of_bindings; ++j)
        if (_bx_node_structure* bound = part.input_bindings[j])
            entries_of(bound->binders)[binder_places(part)[j]].slot = j;
    part.output_clones = next.clones;
    part.clone_count = next.clone_count;
    part.clone_room = 0;
    part.class_ = new_class;
    next.bindings = next.clones = nullptr;
    return _bx_set_error(bx_error_none);
}

_bx_node_structure* new_instance(_bx_domain_structure* class_, _bx_domain_structure* instantiated) noexcept
{
    int cyclic = _bx_class_is_part_of(class_, instantiated);
    if (cyclic < 0) return nullptr;
    if (cyclic) {
        _bx_error_code = bx_error_cyclic_instance_hierarchy;
        return nullptr;
    }
    if (_bx_reserve_instance(instantiated) != bx_error_none) return nullptr;
    _bx_node_structure* instance =
        _bx_domain_new_node(class_, bx_node_category_instance, bx_node_kind_none, bx_node_subtype_label);
    if (!instance) return nullptr;
    instance->instance_part.class_ = instantiated;
    _bx_instance_list_insert(instantiated, instance);
    for (_bx_node_structure** output = instantiated->outputs; output && *output; ++output)
        if (!_bx_add_output_clone(instance, *output)) {
            bx_error_t code = static_cast<bx_error_t>(_bx_error_code);
            (void)_bx_node_delete(instance);  // takes the clones made so far along
            _bx_error_code = code;
            return nullptr;
        }
    _bx_error_code = bx_error_none;
    return instance;
}

}  // namespace

bx_error_t _bx_instance_grow_bindings(_bx_node_structure* instance, size_t slot_count) noexcept
{
    bx::detail::note_home(instance->home);
    _bx_instance_part& part = instance->instance_part;
    if (slot_count <= part.number_of_bindings) return _bx_set_error(bx_error_none);
    if (part.number_of_bindings) return add_binding_slots(instance, slot_count);
    // The first slots: a new block.
    _bx_node_structure** block = new_binding_block(slot_count);
    if (!block) return bx_error_no_memory;
    part.input_bindings = block;
    part.number_of_bindings = slot_count;
    return bx_error_none;
}

bx_error_t _bx_instance_bind(_bx_node_structure* instance, size_t slot, _bx_node_structure* node) noexcept
{
    bx::detail::note_home(instance->home);
    _bx_instance_part& part = instance->instance_part;
    _bx_node_structure* bound = part.input_bindings[slot];
    if (bound == node) return _bx_set_error(bx_error_none);
    if (node && !has_binder_room(node)) return bind_with_room_made(instance, slot, node);
    size_t* places = binder_places(part);
    const size_t touched = bound ? remove_binder(bound, places[slot]) : 0;
    part.input_bindings[slot] = node;
    if (node) places[slot] = add_binder(node, instance, slot);
    if (touched) t_binder_entries_touched += touched;
    return _bx_set_error(bx_error_none);
}

void _bx_instance_remove_binding_slot(_bx_node_structure* instance, size_t slot) noexcept
{
    bx::detail::note_home(instance->home);
    _bx_instance_part& part = instance->instance_part;
    const size_t slot_count = part.number_of_bindings;
    if (slot_count <= slot) return;
    _bx_node_structure** slots = part.input_bindings;
    size_t* places = binder_places(part);
    if (slots[slot]) t_binder_entries_touched += remove_binder(slots[slot], places[slot]);
    for (size_t i = slot; i + 1 < slot_count; ++i) {
        slots[i] = slots[i + 1];
        places[i] = places[i + 1];
        if (slots[i]) entries_of(slots[i]->binders)[places[i]].slot = i;
    }
    slots[slot_count - 1] = nullptr;
}

void _bx_instance_unbind_all(_bx_node_structure* instance) noexcept
{
    bx::detail::note_home(instance->home);
    _bx_instance_part& part = instance->instance_part;
    const size_t slot_count = part.number_of_bindings;
    if (slot_count == 0) return;
    _bx_node_structure** slots = part.input_bindings;
    const size_t* places = places_after(slots, slot_count);
    size_t touched = 0;
    for (size_t i = 0; i < slot_count; ++i)
        if (slots[i]) {
            touched += remove_binder(slots[i], places[i]);
            slots[i] = nullptr;
        }
    t_binder_entries_touched += touched;
}

void _bx_node_unbind_from_instances(_bx_node_structure* node) noexcept
{
    bx::detail::note_home(node->home);
    _bx_binders* binders = node->binders;
    if (!binders) return;
    for (size_t i = 0; i < binders->count; ++i) {
        const _bx_binder& binder = entries_of(binders)[i];
        binder.instance->instance_part.input_bindings[binder.slot] = nullptr;
    }
    bx::detail::count_deletion_steps(binders->count);
    _bx_free(binders);
    node->binders = nullptr;
}

_bx_node_structure* _bx_node_clone_output(_bx_node_structure* instance, _bx_node_structure* output) noexcept
{
    _bx_node_structure* clone =
        _bx_domain_new_node(instance->home, output->category, output->kind, bx_node_subtype_label);
    if (!clone) return nullptr;
    clone->master = output;
    clone->instance = instance;
    if (output->kind == bx_node_kind_discrete)
        clone->discrete.number_of_states = output->discrete.number_of_states;
    _bx_update_output_clone(clone);
    return clone;
}

int _bx_class_is_part_of(_bx_domain_structure* class_, _bx_domain_structure* other) noexcept
{
    // Marks the class and every class that contains it, following instance
    // nodes to their homes, until it meets the other class. The classes
    // marked wait in one array, which the walk reads from the front and
    // which lists them for clearing their marks again: the walk costs what
    // the classes it reaches hold, whatever the size of the collection.
    bx::detail::small_array<_bx_domain_structure*, 16> reached;
    size_t count = 0, steps = 0;
    bool part_of = false, complete = true;
    class_->class_mark = 1;
    reached[count++] = class_;
    for (size_t next = 0; next < count && !part_of && complete; ++next) {
        if (reached[next] == other) {
            part_of = true;
            break;
        }
        for (_bx_node_structure** instance = _bx_class_instances(reached[next]); instance && *instance;
             ++instance, ++steps) {
            _bx_domain_structure* container = (*instance)->home;
            if (container->class_mark) continue;
            if (!reached.reserve(count + 1)) {
                complete = false;
                break;
            }
            container->class_mark = 1;
            reached[count++] = container;
        }
    }
    for (size_t i = 0; i < count; ++i) reached[i]->class_mark = 0;
    bx::detail::count_class_steps(steps + count);
    if (!complete) {
        _bx_error_code = bx_error_no_memory;
        return -1;
    }
    _bx_error_code = bx_error_none;
    return part_of ? 1 : 0;
}

BX_API bx_node_t bx_class_new_instance(bx_class_t class_, bx_class_t instantiated)
{
    BX_REQUIRE(class_ && instantiated, nullptr);
    _bx_domain_structure* home = _bx_class_domain(class_);
    _bx_domain_structure* other = _bx_class_domain(instantiated);
    BX_REQUIRE(home->class_collection, nullptr);  // plain domains have no instance hierarchy
    BX_REQUIRE(home->class_collection == other->class_collection, nullptr);
    return bx::detail::call<bx_node_t>(nullptr, [&] { return new_instance(home, other); });
}

BX_API bx_class_t bx_node_get_instance_class(bx_node_t node)
{
    BX_REQUIRE(is_instance(node), nullptr);
    _bx_error_code = bx_error_none;
    return _bx_domain_class(class_of(node));
}

BX_API bx_node_t bx_node_get_master(bx_node_t node)
{
    BX_REQUIRE(node && node->master, nullptr);  // output clones only
    _bx_error_code = bx_error_none;
    return node->master;
}

BX_API bx_node_t bx_node_get_instance(bx_node_t node)
{
    BX_REQUIRE(node && node->master, nullptr);
    _bx_error_code = bx_error_none;
    return node->instance;
}

BX_API bx_node_t bx_node_get_output(bx_node_t instance, bx_node_t output)
{
    BX_REQUIRE(is_instance(instance), nullptr);
    ptrdiff_t index = output_index(instance, output);
    BX_REQUIRE(index >= 0, nullptr);  // an output of the instance's class
    const _bx_instance_part& part = instance->instance_part;
    if (BX_NEVER(static_cast<size_t>(index) >= part.clone_count)) {
        _bx_error_code = bx_error_error;
        return nullptr;
    }
    _bx_error_code = bx_error_none;
    return part.output_clones[index];
}

BX_API bx_status_t bx_node_set_input(bx_node_t instance, bx_node_t input, bx_node_t node)
{
    BX_REQUIRE(is_instance(instance), bx_mark_status);
    BX_REQUIRE(node && node->home == instance->home, bx_mark_status);  // a node of the instance's home
    ptrdiff_t index = input_index(instance, input);
    BX_REQUIRE(index >= 0, bx_mark_status);
    BX_REQUIRE(input->category == node->category && input->kind == node->kind, bx_mark_status);
    return bx::detail::call_status([&] { return set_input(instance, static_cast<size_t>(index), node); });
}

BX_API bx_status_t bx_node_unset_input(bx_node_t instance, bx_node_t input)
{
    BX_REQUIRE(is_instance(instance), bx_mark_status);
    ptrdiff_t index = input_index(instance, input);
    BX_REQUIRE(index >= 0, bx_mark_status);
    if (static_cast<size_t>(index) < instance->instance_part.number_of_bindings)
        return _bx_instance_bind(instance, static_cast<size_t>(index), nullptr);
    return _bx_set_error(bx_error_none);
}

BX_API bx_node_t bx_node_get_input(bx_node_t instance, bx_node_t input)
{
    BX_REQUIRE(is_instance(instance), nullptr);
    ptrdiff_t index = input_index(instance, input);
    BX_REQUIRE(index >= 0, nullptr);
    _bx_error_code = bx_error_none;
    const _bx_instance_part& part = instance->instance_part;
    return static_cast<size_t>(index) < part.number_of_bindings ? part.input_bindings[index] : nullptr;
}

BX_API bx_status_t bx_node_substitute_class(bx_node_t instance, bx_class_t class_)
{
    BX_REQUIRE(is_instance(instance), bx_mark_status);
    BX_REQUIRE(class_, bx_mark_status);
    _bx_domain_structure* new_class = _bx_class_domain(class_);
    BX_REQUIRE(new_class->class_collection, bx_mark_status);
    BX_REQUIRE(new_class->class_collection == class_of(instance)->class_collection, bx_mark_status);
    return bx::detail::call_status([&] { return substitute_class(instance, new_class); });
}

const char* _bx_bindings_check(const _bx_domain_structure* home) noexcept
{
    for (const _bx_node_structure* node = home->first_node; node; node = node->next) {
        if (_bx_binders* binders = node->binders) {
            if (binders->count > binders->capacity)
                return "a node's binders count more entries than they hold";
            for (size_t i = 0; i < binders->count; ++i) {
                const _bx_binder& binder = entries_of(binders)[i];
                const _bx_instance_part& part = binder.instance->instance_part;
                if (binder.instance->category != bx_node_category_instance ||
                    binder.slot >= part.number_of_bindings || part.input_bindings[binder.slot] != node ||
                    binder_places(part)[binder.slot] != i)
                    return "a binding's entry in the bound node's binders and its slot do not point at each "
                           "other";
            }
        }
        if (node->category != bx_node_category_instance) continue;
        const _bx_instance_part& part = node->instance_part;
        for (size_t slot = 0; slot < part.number_of_bindings; ++slot) {
            const _bx_node_structure* bound = part.input_bindings[slot];
            if (!bound) continue;
            const size_t place = binder_places(part)[slot];
            if (!bound->binders || place >= bound->binders->count ||
                entries_of(bound->binders)[place].instance != node ||
                entries_of(bound->binders)[place].slot != slot)
                return "a bound slot's place in the bound node's binders is wrong";
        }
    }
    return nullptr;
}

namespace bx::detail {

unsigned long binder_entries_touched() noexcept { return t_binder_entries_touched; }

}  // namespace bx::detail
