// names.cpp: node names: the syntax a name must follow, default names given
// on demand, lookup through the hash index a home builds once it has more
// than ten nodes, and the conversion of names read from older files.
#include "model/model.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The hash of a name: FNV-1a over its bytes. Every byte moves every bit,
// so names that differ only in their trailing digits (N1, N2, ... from
// generators) spread over the buckets instead of piling up in a few
// neighbouring ones. An entry keeps its name's hash, so that a lookup
// compares names only where the hashes agree and a rebuild does not hash
// again.
uint64_t hash_name(const char* name) noexcept
{
    uint64_t h = 14695981039346656037ull;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c) {
        h ^= *c;
        h *= 1099511628211ull;
    }
    return h;
}

// The bucket of a hash in an index of the given (prime) size.
size_t bucket_of(uint64_t hash, size_t size) noexcept { return static_cast<size_t>(hash % size); }

bool is_prime(size_t x) noexcept
{
    if (x == 2) return true;
    if (x < 2 || x % 2 == 0) return false;
    for (size_t d = 3; d <= x / d; d += 2)
        if (x % d == 0) return false;
    return true;
}

size_t smallest_prime_not_below(size_t n) noexcept
{
    while (!is_prime(n)) ++n;
    return n;
}

// ASCII classification; the caller runs under the C locale, where these agree
// with the C library's.
bool is_letter(unsigned char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }

// Allocates empty buckets of the given size; NULL with no_memory.
_bx_name_entry** new_buckets(size_t size) noexcept
{
    auto buckets = _bx_allocate_array<_bx_name_entry*>(size);
    if (buckets)
        for (size_t i = 0; i < size; ++i) buckets[i] = nullptr;
    return buckets;
}

// Pushes an entry whose hash is set onto its bucket.
void push_entry(_bx_domain_structure* home, _bx_name_entry* entry) noexcept
{
    _bx_name_entry*& bucket = home->name_index[bucket_of(entry->hash, home->name_index_size)];
    entry->next = bucket;
    bucket = entry;
}

// Builds or grows the index as a lookup requires (more than ten nodes).
void prepare_index(_bx_domain_structure* home) noexcept
{
    if (home->node_count <= 10) return;
    if (!home->name_index) {
        size_t size = smallest_prime_not_below(home->node_count);
        home->name_index = new_buckets(size);
        if (!home->name_index) return;
        home->name_index_size = size;
        for (_bx_node_structure* node = home->first_node; node; node = node->next)
            if (node->name && _bx_node_insert_into_hash_table(node) != bx_error_none) return;
        return;
    }
    if (home->name_index_size * 2 >= home->node_count) return;
    // Rebuild: move every entry straight from its old bucket into its new
    // one, so that each entry is visited once.
    const size_t size = smallest_prime_not_below(home->node_count);
    _bx_name_entry** buckets = new_buckets(size);
    if (!buckets) {
        _bx_domain_free_hash_table(home);
        return;
    }
    _bx_name_entry** old_buckets = home->name_index;
    const size_t old_size = home->name_index_size;
    home->name_index = buckets;
    home->name_index_size = size;
    for (size_t i = 0; i < old_size; ++i)
        for (_bx_name_entry* entry = old_buckets[i]; entry;) {
            _bx_name_entry* next = entry->next;
            push_entry(home, entry);
            entry = next;
        }
    _bx_free(old_buckets);
}

}  // namespace

BX_HOT_TEXT
int _bx_name_is_valid(const char* name, int allow_dots) noexcept
{
    const unsigned char* c = reinterpret_cast<const unsigned char*>(name);
    for (;;) {
        if (!is_letter(*c) && *c != '_') return 0;  // each identifier starts with a letter or _
        ++c;
        while (is_letter(*c) || is_digit(*c) || *c == '_') ++c;
        if (*c == '\0') return 1;
        if (*c != '.' || !allow_dots) return 0;
        ++c;  // a dot must be followed by an identifier
    }
}

BX_HOT_TEXT
void _bx_domain_free_hash_table(_bx_domain_structure* domain) noexcept
{
    if (!domain || !domain->name_index) return;
    for (size_t i = 0; i < domain->name_index_size; ++i)
        for (_bx_name_entry* entry = domain->name_index[i]; entry;) {
            _bx_name_entry* next = entry->next;
            _bx_free(entry);
            entry = next;
        }
    _bx_free(domain->name_index);
    domain->name_index = nullptr;
    domain->name_index_size = 0;
}

BX_HOT_TEXT
bx_error_t _bx_node_insert_into_hash_table(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* home = node->home;
    auto* entry = _bx_allocate_array<_bx_name_entry>(1);
    if (!entry) {
        // Without the entry the index would be wrong: drop it, lookups scan.
        _bx_domain_free_hash_table(home);
        return _bx_set_error(bx_error_no_memory);
    }
    entry->node = node;
    entry->hash = hash_name(node->name);
    push_entry(home, entry);
    return bx_error_none;
}

_bx_name_entry* _bx_node_remove_from_hash_table(_bx_node_structure* node) noexcept
{
    _bx_domain_structure* home = node->home;
    if (!home->name_index || !node->name) return nullptr;
    for (_bx_name_entry** link = &home->name_index[bucket_of(hash_name(node->name), home->name_index_size)];
         *link; link = &(*link)->next) {
        if ((*link)->node == node) {
            _bx_name_entry* entry = *link;
            *link = entry->next;
            entry->next = nullptr;
            return entry;
        }
    }
    return nullptr;
}

BX_HOT_TEXT
bx_error_t _bx_node_set_name(_bx_node_structure* node, const char* name) noexcept
{
    char* copy = _bx_allocate_string(name);
    if (!copy) return bx_error_no_memory;
    _bx_domain_structure* home = node->home;
    if (home->name_index) {
        if (node->name) {
            _bx_name_entry* entry = _bx_node_remove_from_hash_table(node);
            char* old = node->name;
            node->name = copy;
            if (entry) {
                entry->hash = hash_name(copy);
                push_entry(home, entry);
            }
            _bx_free(old);
            return _bx_set_error(bx_error_none);
        }
        node->name = copy;
        (void)_bx_node_insert_into_hash_table(node);  // a failure drops the index; the name stays
        return _bx_set_error(bx_error_none);
    }
    _bx_free(node->name);
    node->name = copy;
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
_bx_node_structure* _bx_home_get_node_by_name(_bx_domain_structure* home, const char* name) noexcept
{
    int saved = _bx_error_code;
    prepare_index(home);
    _bx_error_code = saved;
    if (home->name_index) {
        const uint64_t hash = hash_name(name);
        for (_bx_name_entry* entry = home->name_index[bucket_of(hash, home->name_index_size)]; entry;
             entry = entry->next)
            if (entry->hash == hash && std::strcmp(entry->node->name, name) == 0) return entry->node;
        return nullptr;
    }
    for (_bx_node_structure* node = home->first_node; node; node = node->next)
        if (node->name && std::strcmp(node->name, name) == 0) return node;
    return nullptr;
}

BX_HOT_TEXT
BX_API bx_node_t bx_domain_get_node_by_name(bx_domain_t domain, const char* name)
{
    BX_REQUIRE(domain, nullptr);
    BX_REQUIRE(name, nullptr);
    _bx_node_structure* node = _bx_home_get_node_by_name(domain, name);
    _bx_error_code = bx_error_none;
    return node;
}

BX_API bx_node_t bx_class_get_node_by_name(bx_class_t class_, const char* name)
{
    return bx_domain_get_node_by_name(_bx_class_domain(class_), name);
}

namespace {

// The checked naming of bx_node_set_name, without the argument checks.
BX_HOT_TEXT
bx_error_t set_name_checked(_bx_node_structure* node, const char* name) noexcept
{
    if (node->name && std::strcmp(node->name, name) == 0) return _bx_set_error(bx_error_none);
    if (_bx_home_get_node_by_name(node->home, name)) return _bx_set_error(bx_error_twice);
    int valid;
    {
        bx::detail::c_locale_scope c_locale;
        if (!c_locale.ok()) return static_cast<bx_error_t>(_bx_error_code);
        valid = _bx_name_is_valid(name, node->home->class_collection == nullptr);
    }
    if (!valid) return _bx_set_error(bx_error_invalid_name);
    return _bx_node_set_name(node, name);
}

// Tries one default name; returns the error code of the attempt.
bx_error_t try_name(_bx_node_structure* node, char letter, size_t number) noexcept
{
    char buffer[80];
    std::snprintf(buffer, sizeof buffer, "%c%s", letter, _bx_print_size(node->home, number));
    return set_name_checked(node, buffer);
}

}  // namespace

BX_HOT_TEXT
BX_API bx_status_t bx_node_set_name(bx_node_t node, const char* name)
{
    BX_REQUIRE(node, bx_mark_status);
    BX_REQUIRE(name, bx_mark_status);
    return bx::detail::call_status([&] { return set_name_checked(node, name); });
}

BX_HOT_TEXT
BX_API const char* bx_node_get_name(bx_node_t node)
{
    BX_REQUIRE(node, nullptr);
    return bx::detail::call<const char*>(nullptr, [&]() -> const char* {
        if (node->name) return node->name;

        // An output clone is first offered "<instance>_<output>".
        if (node->master && node->instance && node->master->name && node->instance->name) {
            size_t length = std::strlen(node->instance->name) + std::strlen(node->master->name) + 2;
            char* text = _bx_allocate_array<char>(length);
            if (!text) return nullptr;
            std::snprintf(text, length, "%s_%s", node->instance->name, node->master->name);
            bx_error_t result = set_name_checked(node, text);
            _bx_free(text);
            if (result == bx_error_none) return node->name;
            if (result != bx_error_twice) return nullptr;
        }

        char letter = 'X';
        switch (node->category) {
        case bx_node_category_function: letter = 'F'; break;
        case bx_node_category_instance: letter = 'I'; break;
        case bx_node_category_chance: letter = 'C'; break;
        case bx_node_category_decision: letter = 'D'; break;
        case bx_node_category_utility: letter = 'U'; break;
        case bx_node_category_error: letter = 'X'; break;
        }
        _bx_home_number_nodes(node->home);
        bx_error_t result = try_name(node, letter, node->serial_number);
        for (size_t number = node->home->node_count + 1; result == bx_error_twice; ++number)
            result = try_name(node, letter, number);
        if (result != bx_error_none) return nullptr;
        _bx_error_code = bx_error_none;
        return node->name;
    });
}

bx_error_t _bx_convert_node_names(_bx_domain_structure* domain) noexcept
{
    size_t capacity = 64;
    char* buffer = _bx_allocate_array<char>(capacity);
    if (!buffer) return bx_error_no_memory;
    for (_bx_node_structure* node = domain->first_node; node; node = node->next) {
        if (!node->name) continue;
        size_t length = std::strlen(node->name);
        while (capacity <= length + 1) {  // room for the name, one underscore and NUL
            char* grown = static_cast<char*>(_bx_reallocate(buffer, capacity * 2));
            if (!grown) {
                _bx_free(buffer);
                return bx_error_no_memory;
            }
            buffer = grown;
            capacity *= 2;
        }
        std::memcpy(buffer, node->name, length + 1);
        if (length == 0) {
            // An empty name becomes "_": its first character (the terminator)
            // is not a letter, and the terminator must stay.
            buffer[length++] = '_';
            buffer[length] = '\0';
        }
        if (!is_letter(static_cast<unsigned char>(buffer[0]))) buffer[0] = '_';
        for (size_t i = 1; i < length; ++i)
            if (!is_letter(static_cast<unsigned char>(buffer[i])) &&
                !is_digit(static_cast<unsigned char>(buffer[i])))
                buffer[i] = '_';
        bx_error_t result = set_name_checked(node, buffer);
        while (result == bx_error_twice) {
            if (length + 2 > capacity) {
                char* grown = static_cast<char*>(_bx_reallocate(buffer, capacity * 2));
                if (!grown) {
                    _bx_free(buffer);
                    return bx_error_no_memory;
                }
                buffer = grown;
                capacity *= 2;
            }
            buffer[length++] = '_';
            buffer[length] = '\0';
            result = set_name_checked(node, buffer);
        }
        if (result != bx_error_none) {
            _bx_free(buffer);
            return result;
        }
    }
    _bx_free(buffer);
    return _bx_set_error(bx_error_none);
}
