// table.cpp: the table record: creation over a node list with the initial
// fill by kind, the lazily allocated data arrays, cloning and copying, the
// conversion between configurations and indexes, and the public getters.
#include "tables/tables.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BX_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define BX_ADDRESS_SANITIZER 1
#endif
#if defined(BX_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using table_owner = std::unique_ptr<_bx_table_structure,
                                    bx::detail::free_with<_bx_table_structure, _bx_free_table>>;

// Allocates the arrays of a table that already has its shape; the caller
// fills them. Frees what this call allocated on failure.
BX_HOT_TEXT
bx_error_t allocate_arrays(_bx_table_structure* table) noexcept
{
    bx_number_t* data = _bx_allocate_array<bx_number_t>(table->size);
    if (!data) return bx_error_no_memory;
    double* cg_data = nullptr;
    signed char* statuses = nullptr;
    if (table->cg_width != 0) {
        cg_data = _bx_allocate_array<double>(_bx_size_multiply(table->cg_width, table->size));
        statuses = cg_data ? _bx_allocate_array<signed char>(table->continuous_count) : nullptr;
        if (!statuses) {
            _bx_free(cg_data);
            _bx_free(data);
            return bx_error_no_memory;
        }
    }
    table->data = data;
    table->cg_data = cg_data;
    table->cg_statuses = statuses;
    return _bx_set_error(bx_error_none);
}

// A new linked table with the same kind and role and the given shape fields.
_bx_table_structure* new_table_like(const _bx_table_structure* source) noexcept
{
    _bx_table_structure* table = _bx_new_table(source->domain);
    if (table) {
        table->kind = source->kind;
        table->role = source->role;
    }
    return table;
}

}  // namespace

_bx_table_structure* _bx_new_table(_bx_domain_structure* domain) noexcept
{
    auto* table = _bx_allocate_zeroed<_bx_table_structure>();
    if (!table) return nullptr;
    table->domain = domain;
    table->kind = bx_table_kind_probability;
    table->role = bx_table_role_node;
    table->size = 1;
    table->selected_configuration = -1;
    // One above the newest table's id, which unlinkings may have left above
    // the count: the ids keep falling along the list.
    _bx_table_structure* newest = domain->tables;
    table->id = (newest ? newest->id : 0) + 1;
    ++domain->table_count;
    table->next = newest;
    if (newest) newest->previous = table;
    domain->tables = table;
    return table;
}

BX_HOT_TEXT
_bx_table_structure* _bx_create_table(_bx_domain_structure* domain, _bx_node_structure* const* nodes,
                                      bx_table_kind_t kind, bx_table_role_t role, int allocate) noexcept
{
    table_owner table(_bx_new_table(domain));
    if (!table) return nullptr;
    table->kind = kind;
    table->role = role;
    size_t size = 1, discrete_count = 0, length = _bx_node_list_length(nodes);
    for (; discrete_count < length && nodes[discrete_count]->kind == bx_node_kind_discrete;
         ++discrete_count)
        size = _bx_size_multiply(nodes[discrete_count]->discrete.number_of_states, size);
    table->size = size;
    table->discrete_count = discrete_count;
    table->continuous_count = length - discrete_count;
    table->cg_width = _bx_cg_width(table->continuous_count);
    table->nodes = _bx_copy_nodes(nodes);
    if (!table->nodes) return nullptr;
    if (allocate && _bx_allocate_data_arrays(table.get()) != bx_error_none) return nullptr;
    _bx_error_code = bx_error_none;
    return table.release();
}

BX_HOT_TEXT
bx_error_t _bx_allocate_data_arrays(_bx_table_structure* table) noexcept
{
    if (table->data) return _bx_set_error(bx_error_none);
    if (bx_error_t result = allocate_arrays(table)) return result;
    _bx_init_table(table);
    return bx_error_none;
}

namespace {

// Where the tables of a shared block start: at a cache line each, so that
// no two tables share one. Under AddressSanitizer a poisoned line separates
// neighbours, so that running off the end of a table is still caught.
constexpr size_t block_alignment = _bx_cache_line_bytes;
#if defined(BX_ADDRESS_SANITIZER)
constexpr size_t block_gap = _bx_cache_line_bytes;
#else
constexpr size_t block_gap = 0;
#endif

// Blocks with this many grains of entries to fill and more are filled by
// the worker team: stores alone are cheap, and a smaller block is filled
// sooner than a team of threads is started for it (with the default grain,
// 4 million entries).
constexpr size_t shared_fill_grains = 400;

// Blocks of this many bytes and more have their pages backed at once
// (populate_pages) before anything is written to them.
constexpr size_t populate_bytes = size_t{32} << 20;

// Below this many bytes (the size from which the allocator asks for huge
// pages) a compilation's tables get arrays of their own unless the worker
// team shares the first touch of the block: what a block gains (huge pages,
// the first touch over the team, its pages backed at once, a spare kept for
// the next compilation) needs size, and one new block of the whole takes
// fresh pages, a fault each, where arrays of their own fit in memory that
// the allocator has free and touched already (a process that has just read
// its network has plenty).
constexpr size_t own_arrays_below_bytes = size_t{4} << 20;
thread_local size_t t_own_arrays_below_bytes = 0;

// A spare block is taken again for a compilation that needs at least this
// share of it; a smaller need gets a block of its own, so that a domain never
// holds far more than its tables take.
constexpr size_t spare_use_divisor = 2;

void poison(const void* start, size_t bytes) noexcept
{
#if defined(BX_ADDRESS_SANITIZER)
    ASAN_POISON_MEMORY_REGION(start, bytes);
#else
    (void)start;
    (void)bytes;
#endif
}

void unpoison(const void* start, size_t bytes) noexcept
{
#if defined(BX_ADDRESS_SANITIZER)
    ASAN_UNPOISON_MEMORY_REGION(start, bytes);
#else
    (void)start;
    (void)bytes;
#endif
}

// Tells the system that the pages of a block nobody uses may be taken back
// when it needs memory (MADV_FREE): until then they stay where they are, and
// a write that reuses them costs no fault and no zeroing; a page taken back
// reads as zeros and faults in afresh at its next write. The header's line
// is never among them.
void give_back_lazily(_bx_table_block* block) noexcept
{
#if defined(__linux__) && defined(MADV_FREE)
    // Whole huge pages only, so that none of them is split for a part of it.
    constexpr uintptr_t spare_page_bytes = bx::detail::huge_page_bytes;
    const auto first = reinterpret_cast<uintptr_t>(block + 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(block) + block->capacity;
    const uintptr_t low = (first + spare_page_bytes - 1) & ~(spare_page_bytes - 1);
    const uintptr_t high = end & ~(spare_page_bytes - 1);
    if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_FREE);
#else
    (void)block;
#endif
}

// A block of `capacity` bytes for a compilation's tables: the domain's spare
// when it holds that much and not over spare_use_divisor times more (*reused
// true), else a new allocation, for which the spare goes first, so that the
// two never add up. NULL when no memory.
_bx_table_block* take_block(_bx_domain_structure* domain, size_t capacity, bool* reused) noexcept
{
    *reused = false;
    if (_bx_table_block* spare = domain->spare_table_block) {
        if (spare->capacity >= capacity && spare->capacity / spare_use_divisor <= capacity) {
            domain->spare_table_block = nullptr;
            *reused = true;
            return spare;
        }
        _bx_free_spare_table_block(domain);
    }
    auto* block = static_cast<_bx_table_block*>(_bx_allocate(capacity));
    if (block) block->capacity = capacity;
    return block;
}

bool block_member(const _bx_table_structure* table) noexcept
{
    return table->role != bx_table_role_node && !table->data && table->cg_width == 0 &&
           table->size != SIZE_MAX;
}

// The bytes a table takes in a block, its gap included; SIZE_MAX when too large.
size_t block_bytes(const _bx_table_structure* table) noexcept
{
    const size_t bytes =
        _bx_size_add(_bx_size_multiply(std::max<size_t>(table->size, 1), sizeof(bx_number_t)),
                     block_alignment - 1 + block_gap);
    return bytes == SIZE_MAX ? SIZE_MAX : bytes & ~(block_alignment - 1);
}

// The value a table of this kind starts with: ones or zeros; false for any
// other kind, whose data stay as they are.
bool initial_value(bx_table_kind_t kind, bx_number_t* value) noexcept
{
    const bool ones = kind == bx_table_kind_probability || kind == bx_table_kind_fading;
    const bool zeros = kind == bx_table_kind_utility || kind == bx_table_kind_experience;
    *value = bx_number_t(ones ? 1 : 0);
    return ones || zeros;
}

// A table's place in a block (in entries from the first table's start) and
// the value it starts with.
struct block_place {
    size_t start, size;
    bx_number_t value;
};

// The tables to fill as one range of entries for the range driver: the
// entries of table k lie at [place[k].start, place[k].start + size), gaps
// between.
struct block_fill {
    bx_number_t* base;
    const block_place* place;  // ascending by start
    size_t count;
};

void fill_block_range(void* context, size_t first, size_t count) noexcept
{
    const block_fill& fill = *static_cast<const block_fill*>(context);
    const size_t end = first + count;
    const block_place* k = std::upper_bound(fill.place, fill.place + fill.count, first,
                                            [](size_t entry, const block_place& p) { return entry < p.start; });
    for (k = k > fill.place ? k - 1 : k; k < fill.place + fill.count && k->start < end; ++k) {
        const size_t low = std::max(first, k->start), high = std::min(end, k->start + k->size);
        if (low < high) std::fill(fill.base + low, fill.base + high, k->value);
    }
}

// The entries whose pages populate_pages has the system back, or whose
// pages touch_pages writes.
struct page_range {
    bx_number_t* first;
    bx_number_t* end;
};

// The bytes of a small page of this system.
uintptr_t small_page_bytes() noexcept
{
    static const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Has the system back the whole pages of the range that start within its
// entries [first, first + count) with memory, as a write would, without
// writing (so that it is no access under AddressSanitizer either), and
// without a fault per page. Where it cannot, the first write faults them in
// as usual.
void populate_pages(void* context, size_t first, size_t count) noexcept
{
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    const uintptr_t page = small_page_bytes();
    const page_range& range = *static_cast<const page_range*>(context);
    const auto start = reinterpret_cast<uintptr_t>(range.first + first);
    const auto end = reinterpret_cast<uintptr_t>(range.first + first + count);
    const uintptr_t last = reinterpret_cast<uintptr_t>(range.end) & ~(page - 1);
    const uintptr_t low = (start + page - 1) & ~(page - 1), high = std::min((end + page - 1) & ~(page - 1), last);
    if (high > low) madvise(reinterpret_cast<void*>(low), high - low, MADV_POPULATE_WRITE);
#else
    (void)context;
    (void)first;
    (void)count;
#endif
}

// Whether a reused block's clique pages are written once each before the
// tables' operations: 1 always, 0 never, -1 as small_pages_are_dear() says.
std::atomic<int> touch_mode{-1};

// Writes the first entry of each page that starts within the entries
// [first, first + count) of the range. The first write to a page of fresh
// memory costs a fault, and so does, on a machine that traps it to the
// host, the first write to a small page that was given back lazily. This
// takes them in long stretches, one per thread of the team, before the
// table operations come to the pages: their shares may meet on a page and
// wait for each other's fault, and a clique's first table operation is on
// the team only when the clique is large.
void touch_pages(void* context, size_t first, size_t count) noexcept
{
    const uintptr_t page = small_page_bytes();
    const page_range& range = *static_cast<const page_range*>(context);
    const auto start = reinterpret_cast<uintptr_t>(range.first + first);
    const auto end = reinterpret_cast<uintptr_t>(range.first + first + count);
    for (uintptr_t at = (start + page - 1) & ~(page - 1); at < end; at += page) *reinterpret_cast<bx_number_t*>(at) = 0;
}

// Gives each of the `members` tables that a block would hold an array of its
// own, filled as the block would fill it (the clique tables left for the
// reset); the domain's spare block goes, as it would for a block of another
// size. On failure no table has changed.
bx_error_t allocate_own_arrays(_bx_domain_structure* domain, size_t members) noexcept
{
    auto* arrays = _bx_allocate_zeroed<bx_number_t*>(members);
    if (!arrays) return bx_error_no_memory;
    size_t k = 0;
    for (_bx_table_structure* table = domain->tables; table; table = table->next) {
        if (!block_member(table)) continue;
        if (!(arrays[k++] = _bx_allocate_array<bx_number_t>(std::max<size_t>(table->size, 1)))) {
            for (size_t i = 0; i < k; ++i) _bx_free(arrays[i]);
            _bx_free(arrays);
            return bx_error_no_memory;
        }
    }
    _bx_free_spare_table_block(domain);
    k = 0;
    for (_bx_table_structure* table = domain->tables; table; table = table->next) {
        if (!block_member(table)) continue;
        table->data = arrays[k++];
        bx_number_t initial = 0;
        if (table->role != bx_table_role_clique && initial_value(table->kind, &initial))
            std::fill_n(table->data, table->size, initial);
    }
    _bx_free(arrays);
    return _bx_set_error(bx_error_none);
}

}  // namespace

BX_HOT_TEXT
bx_error_t _bx_allocate_table_block(_bx_domain_structure* domain) noexcept
{
    // The header takes the first line; the tables follow in list order, each
    // on lines of its own.
    size_t members = 0, bytes = block_alignment;
    for (_bx_table_structure* table = domain->tables; table; table = table->next) {
        if (!block_member(table)) continue;
        ++members;
        bytes = _bx_size_add(bytes, block_bytes(table));
    }
    // Nothing to share, or more than can be: the tables get their arrays one
    // by one, which reports what is too large.
    if (members == 0 || bytes == SIZE_MAX) return _bx_set_error(bx_error_none);
    const size_t block_from = t_own_arrays_below_bytes ? t_own_arrays_below_bytes : own_arrays_below_bytes;
    if (bytes < block_from && !_bx_range_is_shared(domain, bytes / sizeof(bx_number_t), sizeof(bx_number_t)))
        return allocate_own_arrays(domain, members);

    auto* place = _bx_allocate_array<block_place>(members);
    if (!place) return bx_error_no_memory;
    // A small block comes with the alignment of any allocation only: one more
    // line lets the first table start on a line of its own.
    bool reused = false;
    _bx_table_block* block = take_block(domain, _bx_size_add(bytes, block_alignment), &reused);
    if (!block) {
        _bx_free(place);
        return bx_error_no_memory;
    }
    block->users = members;
    const uintptr_t after_header = reinterpret_cast<uintptr_t>(block + 1);
    auto* base = reinterpret_cast<bx_number_t*>((after_header + block_alignment - 1) &
                                                ~uintptr_t{block_alignment - 1});
    // A spare block's places were marked as nobody's when their tables went.
    if (reused) unpoison(base, bytes - block_alignment);
    // The tables to fill come first, so that the fill is one stretch of the
    // block. The clique tables follow, left as they are: the reset of the
    // compilation's first propagation writes each of them whole (from its
    // first node table, or with ones) before anything reads them, and a fill
    // here would pass over most of the block twice.
    size_t k = 0, offset = 0, fill_count = 0, fill_length = 0;
    for (const bool to_fill : {true, false}) {
        for (_bx_table_structure* table = domain->tables; table; table = table->next) {
            if (!block_member(table)) continue;
            bx_number_t initial = 0;
            const bool fills = table->role != bx_table_role_clique && initial_value(table->kind, &initial);
            if (fills != to_fill) continue;
            place[k++] = {offset, table->size, initial};
            table->data = base + offset;
            table->data_block = block;
            offset += block_bytes(table) / sizeof(bx_number_t);
        }
        if (to_fill) {
            fill_count = k;
            fill_length = offset;
        }
    }
    // A large block's pages are had (faulted in, zeroed by the system) at
    // once, on the worker team when it shares the work: one request for many
    // pages costs a fraction of a fault per page (on small pages a tenth),
    // and the first touch would otherwise come table by table in the calling
    // thread, most of it in the reset's fill of the clique tables. Such a
    // block comes fresh from the system each time (the C library maps blocks
    // this large anew), so there is always something to fault in; a spare
    // block's pages are there already, unless the system took them back.
    // A smaller block may be fresh too: the clique tables' pages are written
    // once each over the team (touch_pages), as are a spare's where the first
    // write to its small pages traps to the host.
    if (bytes >= populate_bytes && !reused) {
        page_range pages{base, base + offset};
        _bx_run_over_range(domain, offset, sizeof(bx_number_t), populate_pages, &pages);
    } else if (const int touch = touch_mode.load(std::memory_order_relaxed);
               !reused || (touch < 0 ? bx::detail::small_pages_are_dear() : touch > 0)) {
        page_range pages{base + fill_length, base + offset};
        _bx_run_over_range(domain, offset - fill_length, sizeof(bx_number_t), touch_pages, &pages);
    }
    block_fill fill{base, place, fill_count};
    if (fill_length >= _bx_size_multiply(domain->grain_size, shared_fill_grains))
        _bx_run_over_range(domain, fill_length, sizeof(bx_number_t), fill_block_range, &fill);
    else
        fill_block_range(&fill, 0, fill_length);
    if (block_gap > 0)
        for (k = 0; k < members; ++k) {
            const size_t end = place[k].start + std::max<size_t>(place[k].size, 1);
            const size_t next = k + 1 < members ? place[k + 1].start : offset;
            poison(base + end, (next - end) * sizeof(bx_number_t));
        }
    _bx_free(place);
    return _bx_set_error(bx_error_none);
}

void bx::detail::touch_reused_pages(int mode) noexcept
{
    touch_mode.store(mode < 0 ? -1 : mode > 0 ? 1 : 0, std::memory_order_relaxed);
}

void bx::detail::table_block_from(size_t bytes) noexcept { t_own_arrays_below_bytes = bytes; }

BX_HOT_TEXT
void _bx_free_spare_table_block(_bx_domain_structure* domain) noexcept
{
    _bx_free(domain->spare_table_block);
    domain->spare_table_block = nullptr;
}

BX_HOT_TEXT
_bx_table_block* _bx_hold_large_table_block(_bx_domain_structure* domain, int kept_role) noexcept
{
    for (_bx_table_structure* table = domain->tables; table; table = table->next) {
        _bx_table_block* block = table->data_block;
        if (table->role == kept_role || !block) continue;
        if (block->capacity < populate_bytes) return nullptr;
        ++block->users;
        return block;
    }
    return nullptr;
}

BX_HOT_TEXT
void _bx_keep_spare_table_block(_bx_domain_structure* domain, _bx_table_block* block) noexcept
{
    if (!block || --block->users > 0) return;
    _bx_free_spare_table_block(domain);
    give_back_lazily(block);
    domain->spare_table_block = block;
}

BX_HOT_TEXT
void _bx_release_table_data(_bx_table_structure* table) noexcept
{
    if (_bx_table_block* block = table->data_block) {
        // A place left in a live block is no longer anybody's.
        poison(table->data, std::max<size_t>(table->size, 1) * sizeof(bx_number_t));
        table->data_block = nullptr;
        if (--block->users == 0) _bx_free(block);
    } else {
        _bx_free(table->data);
    }
    table->data = nullptr;
}

void _bx_shrink_table_data(_bx_table_structure* table, size_t entries) noexcept
{
    if (!table->data) return;
    if (!table->data_block) {
        table->data = static_cast<bx_number_t*>(_bx_shrink(table->data, entries * sizeof(bx_number_t)));
        return;
    }
    const int code = _bx_error_code;
    if (auto* own = _bx_allocate_array<bx_number_t>(entries)) {
        std::copy_n(table->data, entries, own);
        _bx_release_table_data(table);
        table->data = own;
    }
    _bx_error_code = code;
}

bx_error_t _bx_grow_table_data(_bx_table_structure* table, size_t entries) noexcept
{
    if (!table->data_block) {
        auto* data = _bx_reallocate_array(table->data, entries);
        if (!data) return static_cast<bx_error_t>(_bx_error_code);
        table->data = data;
        return bx_error_none;
    }
    auto* own = _bx_allocate_array<bx_number_t>(entries);
    if (!own) return static_cast<bx_error_t>(_bx_error_code);
    std::copy_n(table->data, std::min(table->size, entries), own);
    _bx_release_table_data(table);
    table->data = own;
    return bx_error_none;
}

BX_HOT_TEXT
void _bx_init_table(_bx_table_structure* table) noexcept
{
    if (!table) return;
    bx_number_t value;
    const bool filled = initial_value(table->kind, &value);
    _bx_fill_arrays(table->domain, filled ? table->data : nullptr, table->size, value, table->cg_data,
                    table->cg_data ? table->size * table->cg_width : 0);
    if (table->cg_statuses)
        std::fill_n(table->cg_statuses, table->continuous_count,
                    static_cast<signed char>(bx_cg_status_absent));
}

_bx_table_structure* _bx_clone_table(const _bx_table_structure* source) noexcept
{
    table_owner table(new_table_like(source));
    if (!table) return nullptr;
    table->discrete_count = source->discrete_count;
    table->continuous_count = source->continuous_count;
    table->size = source->size;
    table->cg_width = source->cg_width;
    table->nodes = _bx_copy_nodes(source->nodes);
    if (!table->nodes) return nullptr;
    if (source->data) {
        if (allocate_arrays(table.get()) != bx_error_none) return nullptr;
        _bx_copy_table_data(table.get(), source);
    }
    _bx_error_code = bx_error_none;
    return table.release();
}

_bx_table_structure* _bx_discrete_clone_table(const _bx_table_structure* source) noexcept
{
    table_owner table(new_table_like(source));
    if (!table) return nullptr;
    table->discrete_count = source->discrete_count;
    table->size = source->size;
    table->nodes = _bx_allocate_array<_bx_node_structure*>(source->discrete_count + 1);
    if (!table->nodes) return nullptr;
    std::copy_n(source->nodes, source->discrete_count, table->nodes);
    table->nodes[source->discrete_count] = nullptr;
    if (allocate_arrays(table.get()) != bx_error_none) return nullptr;
    std::copy_n(source->data, source->size, table->data);
    _bx_error_code = bx_error_none;
    return table.release();
}

_bx_table_structure* _bx_c_clone_table(const _bx_table_structure* source, size_t index) noexcept
{
    table_owner table(new_table_like(source));
    if (!table) return nullptr;
    table->continuous_count = source->continuous_count;
    table->cg_width = source->cg_width;
    table->nodes = _bx_copy_nodes(source->nodes + source->discrete_count);
    if (!table->nodes) return nullptr;
    if (allocate_arrays(table.get()) != bx_error_none) return nullptr;
    table->data[0] = source->data[index];
    if (source->cg_width != 0) {
        std::copy_n(source->cg_data + index * source->cg_width, source->cg_width, table->cg_data);
        std::copy_n(source->cg_statuses, source->continuous_count, table->cg_statuses);
    }
    _bx_error_code = bx_error_none;
    return table.release();
}

BX_HOT_TEXT
void _bx_copy_table_data(_bx_table_structure* destination, const _bx_table_structure* source) noexcept
{
    if (destination == source) return;
    std::copy_n(source->data, source->size, destination->data);
    if (source->continuous_count != 0) {
        std::copy_n(source->cg_data, source->size * source->cg_width, destination->cg_data);
        std::copy_n(source->cg_statuses, source->continuous_count, destination->cg_statuses);
    }
}

void _bx_swap_table_data(_bx_table_structure* a, _bx_table_structure* b) noexcept
{
    std::swap(a->nodes, b->nodes);
    std::swap(a->discrete_count, b->discrete_count);
    std::swap(a->continuous_count, b->continuous_count);
    std::swap(a->size, b->size);
    std::swap(a->cg_width, b->cg_width);
    std::swap(a->cg_statuses, b->cg_statuses);
    std::swap(a->data, b->data);
    std::swap(a->data_block, b->data_block);
    std::swap(a->cg_data, b->cg_data);
}

ptrdiff_t _bx_table_get_index_from_configuration(const _bx_table_structure* table,
                                                 const size_t* states) noexcept
{
    if (table->discrete_count == 0) return 0;
    if (table->size == SIZE_MAX) return -1;
    size_t index = 0;
    for (size_t i = 0; i < table->discrete_count; ++i) {
        size_t count = table->nodes[i]->discrete.number_of_states;
        if (states[i] >= count) return -1;
        index = index * count + states[i];
    }
    // An index beyond the signed range cannot be told from the mark.
    return index > static_cast<size_t>(PTRDIFF_MAX) ? -1 : static_cast<ptrdiff_t>(index);
}

void _bx_table_get_configuration_from_index(const _bx_table_structure* table, size_t* states,
                                            size_t index) noexcept
{
    for (size_t i = table->discrete_count; i-- > 0;) {
        size_t count = table->nodes[i]->discrete.number_of_states;
        states[i] = index % count;
        index /= count;
    }
}

size_t _bx_table_list_length(_bx_table_structure* const* array) noexcept
{
    size_t length = 0;
    if (array)
        while (array[length]) ++length;
    return length;
}

// ---------------------------------------------------------------------------
// Public getters

BX_HOT_TEXT
BX_API bx_node_t* bx_table_get_nodes(bx_table_t table)
{
    BX_REQUIRE(table, nullptr);
    _bx_error_code = bx_error_none;
    return table->nodes;
}

BX_HOT_TEXT
BX_API bx_number_t* bx_table_get_data(bx_table_t table)
{
    BX_REQUIRE(table, nullptr);
    return bx::detail::call<bx_number_t*>(nullptr, [&]() -> bx_number_t* {
        if (_bx_allocate_data_arrays(table) != bx_error_none) return nullptr;
        return table->data;
    });
}

#if defined(BX_OBJECT_INTERFACE) && BX_OBJECT_INTERFACE
size_t _bx_table_get_d_rank(const _bx_table_structure* table) noexcept
{
    return table ? table->discrete_count : SIZE_MAX;
}
#endif

BX_HOT_TEXT
BX_API size_t bx_table_get_size(bx_table_t table)
{
    BX_REQUIRE(table, bx_mark_count);
    _bx_error_code = table->size == SIZE_MAX ? bx_error_size_too_large : bx_error_none;
    return table->size;
}

BX_API size_t bx_table_get_cg_size(bx_table_t table)
{
    BX_REQUIRE(table, bx_mark_count);
    size_t cg_size = table->cg_width == 0 ? 0 : _bx_size_multiply(table->cg_width, table->size);
    _bx_error_code = cg_size == SIZE_MAX ? bx_error_size_too_large : bx_error_none;
    return cg_size;
}

namespace {

// The position of a head node among the table's continuous nodes, or -1 when
// the arguments do not describe a density (any tail node, the node not
// continuous in the table, or not a head).
ptrdiff_t head_position(const _bx_table_structure* table, const _bx_node_structure* node) noexcept
{
    if (!table->cg_statuses) return -1;
    for (size_t i = 0; i < table->continuous_count; ++i)
        if (table->cg_statuses[i] == bx_cg_status_tail) return -1;
    ptrdiff_t position = _bx_node_index(node, table->nodes + table->discrete_count);
    if (position < 0 || table->cg_statuses[position] != bx_cg_status_head) return -1;
    return position;
}

// A moment read from CG data, with the code set: overflow in place of an
// infinity or NaN, which finite parameters of a network can still give
// its distributions (a huge coefficient on a huge variance).
double cg_moment(double value) noexcept
{
    if (!std::isfinite(value)) return _bx_fail(bx_error_overflow, bx_mark_number);
    _bx_error_code = bx_error_none;
    return value;
}

}  // namespace

BX_API double bx_table_get_mean(bx_table_t table, size_t index, bx_node_t node)
{
    BX_REQUIRE(table && node, bx_mark_number);
    BX_REQUIRE(index < table->size, bx_mark_number);
    ptrdiff_t p = head_position(table, node);
    BX_REQUIRE(p >= 0, bx_mark_number);  // a continuous head of a table without tails
    return cg_moment(table->cg_data[index * table->cg_width + _bx_cg_own_offset(p)]);
}

BX_API double bx_table_get_covariance(bx_table_t table, size_t index, bx_node_t node1, bx_node_t node2)
{
    BX_REQUIRE(table && node1 && node2, bx_mark_number);
    BX_REQUIRE(index < table->size, bx_mark_number);
    ptrdiff_t p = head_position(table, node1), q = head_position(table, node2);
    BX_REQUIRE(p >= 0 && q >= 0, bx_mark_number);
    return cg_moment(table->cg_data[index * table->cg_width + _bx_cg_pair_offset(p, q)]);
}

BX_API double bx_table_get_variance(bx_table_t table, size_t index, bx_node_t node)
{
    return bx_table_get_covariance(table, index, node, node);
}

BX_HOT_TEXT
BX_API bx_index_t bx_table_get_index_from_configuration(bx_table_t table, const size_t* states)
{
    BX_REQUIRE(table && states, bx_mark_index);
    ptrdiff_t index = _bx_table_get_index_from_configuration(table, states);
    BX_REQUIRE(index >= 0, bx_mark_index);
    _bx_error_code = bx_error_none;
    return index;
}

BX_API bx_status_t bx_table_get_configuration_from_index(bx_table_t table, size_t* states, size_t index)
{
    BX_REQUIRE(table && states, bx_mark_status);
    BX_REQUIRE(index < table->size, bx_mark_status);
    _bx_table_get_configuration_from_index(table, states, index);
    return _bx_set_error(bx_error_none);
}
