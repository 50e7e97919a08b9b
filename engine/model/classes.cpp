// classes.cpp: class collections and their classes: making a collection,
// adding domains to it as classes, deleting classes in instance-hierarchy
// order, and class names with their defaults. A class is a domain record
// whose class collection is set; the collection owns its classes.
//
// A collection of many classes costs each class a constant: the member
// array grows by doubling and a deleted class leaves a gap in it, which the
// next reader closes in one walk; a name index finds a class by its name;
// and the classes that go in collection order (deleting a collection, the
// class file) wait in a queue by their slots instead of a search from the
// first class each time.
#include "model/model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// The one door to a member array's slots as they stand, gaps and all.
struct bx::detail::class_members {
    static bx_class_t*& slots(_bx_cc_member_array& members) noexcept { return members.slots_; }
};

namespace {

bx_class_t*& slots(_bx_cc_structure* collection) noexcept
{
    return bx::detail::class_members::slots(collection->members);
}

// Test hook: what class_steps counts, per calling thread.
thread_local unsigned long t_class_steps = 0;

bool has_dotted_node_name(const _bx_domain_structure* domain) noexcept
{
    for (const _bx_node_structure* node = domain->first_node; node; node = node->next)
        if (node->name && std::strchr(node->name, '.')) return true;
    return false;
}

bool has_instances(const _bx_domain_structure* class_) noexcept
{
    return _bx_node_list_length(_bx_class_instances(class_)) != 0;
}

// ---------------------------------------------------------------------------
// The member array

// Room for one more class after the slots in use, and for the terminator
// after it; no_memory with the array as it was.
bx_error_t reserve_member_slot(_bx_cc_structure* collection) noexcept
{
    const size_t needed = _bx_size_add(collection->member_slots, 2);
    if (needed <= collection->member_capacity) return bx_error_none;
    const size_t capacity = std::max(needed, _bx_size_multiply(2, collection->member_capacity));
    auto members = _bx_reallocate_array(slots(collection), capacity);
    if (!members) return bx_error_no_memory;
    bx::detail::count_class_steps(collection->member_slots);  // what the reallocation may copy
    slots(collection) = members;
    collection->member_capacity = capacity;
    return bx_error_none;
}

// Appends the class in the slot reserved for it.
void join_members(_bx_cc_structure* collection, _bx_domain_structure* class_) noexcept
{
    bx::detail::note_collection(collection);
    class_->class_slot = collection->member_slots;
    slots(collection)[collection->member_slots++] = _bx_domain_class(class_);
    slots(collection)[collection->member_slots] = nullptr;
    ++collection->count;
}

// Leaves a gap where the class was; gaps at the end are closed at once.
void leave_members(_bx_cc_structure* collection, const _bx_domain_structure* class_) noexcept
{
    bx::detail::note_collection(collection);
    bx_class_t* members = slots(collection);
    members[class_->class_slot] = nullptr;
    --collection->count;
    while (collection->member_slots > 0 && !members[collection->member_slots - 1]) --collection->member_slots;
}

// ---------------------------------------------------------------------------
// The name index: the named classes in chains by the hash of their names,
// through their next_class_by_name fields. Without an index (before the
// first name, or after its buckets could not be allocated) the classes are
// searched.

size_t hash_class_name(const char* name) noexcept
{
    // FNV-1a over the bytes of the name.
    uint64_t hash = 14695981039346656037ull;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c)
        hash = (hash ^ *c) * 1099511628211ull;
    return static_cast<size_t>(hash ^ (hash >> 32));
}

_bx_domain_structure** bucket_of(const _bx_cc_structure* collection, const char* name) noexcept
{
    return &collection->name_buckets[hash_class_name(name) & (collection->name_bucket_count - 1)];
}

// The class of the collection whose name is the text (byte comparison of
// the stored names), or NULL.
_bx_domain_structure* find_class(_bx_cc_structure* collection, const char* name) noexcept
{
    size_t steps = 0;
    _bx_domain_structure* found = nullptr;
    if (collection->name_buckets) {
        for (_bx_domain_structure* class_ = *bucket_of(collection, name); class_ && !found;
             class_ = class_->next_class_by_name, ++steps)
            if (std::strcmp(class_->class_name, name) == 0) found = class_;
    } else {
        for (size_t i = 0; i < collection->member_slots && !found; ++i, ++steps) {
            _bx_domain_structure* class_ = _bx_class_domain(slots(collection)[i]);
            if (class_ && class_->class_name && std::strcmp(class_->class_name, name) == 0) found = class_;
        }
    }
    bx::detail::count_class_steps(steps);
    return found;
}

// Chains every named class into new buckets, twice as many as classes (at
// least 16). Keeps the old index when the buckets cannot be allocated.
void rebuild_name_index(_bx_cc_structure* collection) noexcept
{
    size_t bucket_count = 16;
    while (bucket_count < collection->count && bucket_count <= SIZE_MAX / 4) bucket_count *= 2;
    bucket_count *= 2;
    auto buckets = _bx_allocate_zeroed<_bx_domain_structure*>(bucket_count);
    if (!buckets) return;
    _bx_free(collection->name_buckets);
    collection->name_buckets = buckets;
    collection->name_bucket_count = bucket_count;
    for (size_t i = 0; i < collection->member_slots; ++i) {
        _bx_domain_structure* class_ = _bx_class_domain(slots(collection)[i]);
        if (!class_ || !class_->class_name) continue;
        _bx_domain_structure** bucket = bucket_of(collection, class_->class_name);
        class_->next_class_by_name = *bucket;
        *bucket = class_;
    }
    bx::detail::count_class_steps(collection->member_slots);
}

// Enters a named member into the index, which grows with the classes (a
// class that could not be entered is found by a search, once the index is
// built again or dropped).
void index_class(_bx_cc_structure* collection, _bx_domain_structure* class_) noexcept
{
    if (collection->count > collection->name_bucket_count / 2) {
        rebuild_name_index(collection);  // enters every named member, this one too
        if (collection->name_buckets && collection->count <= collection->name_bucket_count / 2) return;
    }
    if (!collection->name_buckets) return;
    _bx_domain_structure** bucket = bucket_of(collection, class_->class_name);
    class_->next_class_by_name = *bucket;
    *bucket = class_;
}

// Takes a named class out of the index, by its stored name.
void unindex_class(_bx_cc_structure* collection, _bx_domain_structure* class_) noexcept
{
    if (!collection->name_buckets) return;
    size_t steps = 0;
    for (_bx_domain_structure** link = bucket_of(collection, class_->class_name); *link;
         link = &(*link)->next_class_by_name, ++steps)
        if (*link == class_) {
            *link = class_->next_class_by_name;
            break;
        }
    class_->next_class_by_name = nullptr;
    bx::detail::count_class_steps(steps);
}

// The number k of a default name "C<k>" (k from 1, in decimal without
// leading zeros, as the defaults are printed), else 0.
size_t default_name_number(const char* name) noexcept
{
    if (name[0] != 'C' || name[1] < '1' || name[1] > '9') return 0;
    size_t number = 0;
    for (const char* c = name + 1; *c; ++c) {
        if (*c < '0' || *c > '9' || number > (SIZE_MAX - 9) / 10) return 0;
        number = number * 10 + size_t(*c - '0');
    }
    return number;
}

// A class gives up its name: a default name below the hint makes the hint
// its number again.
void release_class_name(_bx_cc_structure* collection, _bx_domain_structure* class_) noexcept
{
    if (!class_->class_name) return;
    unindex_class(collection, class_);
    const size_t number = default_name_number(class_->class_name);
    if (number != 0 && number < collection->default_name_hint) collection->default_name_hint = number;
}

// ---------------------------------------------------------------------------
// Classes joining and leaving

bx_error_t add_domain(_bx_cc_structure* collection, _bx_domain_structure* domain) noexcept
{
    // A name the domain got as a plain domain must not clash with a member's,
    // as bx_class_set_name would refuse it.
    if (domain->class_name && find_class(collection, domain->class_name))
        return _bx_set_error(bx_error_twice);
    if (bx_error_t result = reserve_member_slot(collection)) return result;
    join_members(collection, domain);
    domain->class_collection = collection;
    if (domain->class_name) index_class(collection, domain);

    _bx_domain_uncompile(domain);
    _bx_free_test_results(domain);
    return _bx_set_error(bx_error_none);
}

// Takes the class out of its collection and frees it; the class has no
// instance nodes.
bx_error_t delete_class(_bx_domain_structure* class_) noexcept
{
    _bx_cc_structure* collection = class_->class_collection;
    release_class_name(collection, class_);
    leave_members(collection, class_);
    class_->class_collection = nullptr;
#if defined(BX_OBJECT_INTERFACE) && BX_OBJECT_INTERFACE
    if (class_->user_data) _bx_cpp_class_delete(class_->user_data);
#endif
    return static_cast<bx_error_t>(bx_domain_delete(class_));
}

// Counts in each class's mark, from the slot `first` on, its instance nodes
// that are not yet gone; the classes with none wait in the queue (when it
// has room). Returns the number of classes from `first` on.
size_t count_instances(_bx_cc_structure* collection, size_t first, bx::detail::class_queue* ready) noexcept
{
    bx_class_t* members = slots(collection);
    for (size_t i = first; i < collection->member_slots; ++i) {
        _bx_domain_structure* class_ = _bx_class_domain(members[i]);
        class_->class_mark = static_cast<int>(_bx_node_list_length(_bx_class_instances(class_)));
        if (ready && class_->class_mark == 0) ready->push(class_);
    }
    bx::detail::count_class_steps(collection->member_slots - first);
    return collection->member_slots - first;
}

// The instance nodes of a class that is about to go leave the counts of
// their classes (those from the slot `first` on); a class whose count
// reaches 0 joins the queue.
void leave_instance_counts(const _bx_domain_structure* class_, size_t first,
                           bx::detail::class_queue* ready) noexcept
{
    if (class_->instance_count == 0) return;
    size_t steps = 0;
    for (const _bx_node_structure* node = class_->first_node; node; node = node->next, ++steps) {
        if (node->category != bx_node_category_instance) continue;
        _bx_domain_structure* instantiated = node->instance_part.class_;
        if (!instantiated || instantiated->class_slot < first) continue;
        if (--instantiated->class_mark == 0 && ready) ready->push(instantiated);
    }
    bx::detail::count_class_steps(steps);
}

// The first class from the slot `first` on whose count is 0, when no queue
// could be made: a search from `first`.
_bx_domain_structure* first_free_class(_bx_cc_structure* collection, size_t first) noexcept
{
    size_t steps = 0;
    _bx_domain_structure* found = nullptr;
    for (size_t i = first; i < collection->member_slots && !found; ++i, ++steps) {
        _bx_domain_structure* class_ = _bx_class_domain(slots(collection)[i]);
        if (class_ && class_->class_mark == 0) found = class_;
    }
    bx::detail::count_class_steps(steps);
    return found;
}

bx_error_t set_class_name(_bx_domain_structure* class_, const char* name) noexcept
{
    _bx_cc_structure* collection = class_->class_collection;
    if (collection) {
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
    if (collection) release_class_name(collection, class_);
    _bx_free(class_->class_name);
    class_->class_name = copy;
    if (collection) index_class(collection, class_);
    return _bx_set_error(bx_error_none);
}

// The first of "C1", "C2", ... that no other class of the collection has.
// Every one below the collection's hint is taken, so the search starts
// there.
const char* default_class_name(_bx_domain_structure* class_) noexcept
{
    _bx_cc_structure* collection = class_->class_collection;
    size_t counter = collection ? std::max<size_t>(collection->default_name_hint, 1) : 1;
    bx_error_t result = bx_error_twice;
    for (; result == bx_error_twice; ++counter) {
        char name[80];
        std::snprintf(name, sizeof name, "C%s", _bx_print_size(class_, counter));
        result = set_class_name(class_, name);
    }
    if (collection && result == bx_error_none) collection->default_name_hint = counter;
    return result == bx_error_none ? class_->class_name : nullptr;
}

}  // namespace

namespace bx::detail {

unsigned long class_steps() noexcept { return t_class_steps; }
void count_class_steps(size_t steps) noexcept { t_class_steps += steps; }

class_queue::~class_queue() { _bx_free(heap_); }

bool class_queue::reserve(size_t capacity) noexcept
{
    if (capacity <= capacity_) return true;
    auto heap = _bx_reallocate_array(heap_, capacity);
    if (!heap) return false;
    heap_ = heap;
    capacity_ = capacity;
    return true;
}

namespace {

// The heap's order: the class in the lower slot comes out first.
bool later_slot(const _bx_domain_structure* a, const _bx_domain_structure* b) noexcept
{
    return a->class_slot > b->class_slot;
}

}  // namespace

void class_queue::push(_bx_domain_structure* class_) noexcept
{
    heap_[count_++] = class_;
    std::push_heap(heap_, heap_ + count_, later_slot);
}

_bx_domain_structure* class_queue::pop() noexcept
{
    if (count_ == 0) return nullptr;
    std::pop_heap(heap_, heap_ + count_, later_slot);
    return heap_[--count_];
}

}  // namespace bx::detail

bx_class_t* _bx_cc_members(_bx_cc_structure* collection) noexcept
{
    if (collection->member_slots != collection->count) {
        bx::detail::note_collection(collection);
        bx_class_t* members = slots(collection);
        size_t kept = 0;
        for (size_t i = 0; i < collection->member_slots; ++i)
            if (bx_class_t member = members[i]) {
                members[kept] = member;
                _bx_class_domain(member)->class_slot = kept++;
            }
        bx::detail::count_class_steps(collection->member_slots);
        collection->member_slots = kept;
        members[kept] = nullptr;
    }
    return slots(collection);
}

const char* _bx_cc_members_check(_bx_cc_structure* collection) noexcept
{
    const bx_class_t* members = slots(collection);
    if (!members)
        return collection->count || collection->member_slots ? "a collection's classes have no slots"
                                                             : nullptr;
    if (collection->member_slots >= collection->member_capacity && collection->member_capacity)
        return "a collection's member slots exceed their capacity";
    if (members[collection->member_slots]) return "a collection's member array does not end at its slots";
    size_t count = 0;
    for (size_t i = 0; i < collection->member_slots; ++i) {
        if (!members[i]) continue;
        const _bx_domain_structure* class_ = _bx_class_domain(members[i]);
        if (class_->class_collection != collection || class_->class_slot != i)
            return "a class does not know its slot in its collection";
        ++count;
    }
    if (count != collection->count) return "a collection counts its classes wrong";
    if (collection->member_slots && !members[collection->member_slots - 1])
        return "a collection's slots end with a gap";
    return nullptr;
}

bool _bx_cc_slot_holds(_bx_cc_structure* collection, size_t slot, bx_class_t class_) noexcept
{
    return slot < collection->member_slots && slots(collection)[slot] == class_;
}

bx_error_t _bx_cc_delete_classes_from(_bx_cc_structure* collection, size_t first) noexcept
{
    (void)_bx_cc_members(collection);
    // The queue keeps the order of a search from `first` for the first class
    // without instances; without memory for it, that search is made.
    bx::detail::class_queue queue;
    bx::detail::class_queue* ready = queue.reserve(collection->member_slots - first) ? &queue : nullptr;
    for (size_t left = count_instances(collection, first, ready); left > 0; --left) {
        _bx_domain_structure* next = ready ? ready->pop() : first_free_class(collection, first);
        if (!next) {
            for (size_t i = first; i < collection->member_slots; ++i)
                if (bx_class_t member = slots(collection)[i]) _bx_class_domain(member)->class_mark = 0;
            return _bx_set_error(bx_error_error);
        }
        leave_instance_counts(next, first, ready);
        (void)delete_class(next);
    }
    return _bx_set_error(bx_error_none);
}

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
        if (!slots(collection)) {
            slots(collection) = _bx_allocate_array<bx_class_t>(1);
            if (!slots(collection)) return nullptr;
            slots(collection)[0] = nullptr;
            collection->member_capacity = 1;
        }
        return _bx_cc_members(collection);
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
        if (BX_NEVER(_bx_cc_delete_classes_from(collection, 0) != bx_error_none)) return bx_error_error;
        _bx_free(slots(collection));
        _bx_free(collection->name_buckets);
#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
        // The collection's peer has no handle field: only the reference goes.
        if (collection->backpointer) _bx_java_release_reference(collection->jni_env, collection->backpointer);
#endif
        BX_JAVA_FORGET(collection);
        bx::detail::forget_collection(collection);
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
