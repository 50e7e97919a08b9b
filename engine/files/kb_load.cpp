// kb_load.cpp: the KB reader. It turns a KB file of version 6 to 15 back
// into a domain: nodes, evidence, tables, controls, chain-graph blocks and
// the junction forest are rebuilt in file order, so that every record gets
// the id it had, with numbers converted between the single and double
// number types and bytes reordered for big-endian files. Every reference
// is looked up and every invariant that later code relies on is checked:
// a file that breaks one fails with bad_kb_format, and no partial domain
// ever reaches the caller.
#include "files/files.h"

#include "inference/forest/forest.h"
#include "inference/propagation/propagation.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include <zlib.h>

namespace {

thread_local unsigned long t_link_entries_checked = 0;

// The largest of n 16-bit entries, taken eight at a time: a compressed
// domain's maps run to millions of entries, and checking them one by one
// took a quarter of its load.
uint16_t largest_entry(const uint16_t* entries, size_t n) noexcept
{
    using vector = uint16_t __attribute__((vector_size(16)));
    constexpr size_t width = sizeof(vector) / sizeof(uint16_t);
    vector largest{}, other{};
    size_t i = 0;
    for (; i + 2 * width <= n; i += 2 * width) {
        vector a, b;
        std::memcpy(&a, entries + i, sizeof a);
        std::memcpy(&b, entries + i + width, sizeof b);
        largest = a > largest ? a : largest;
        other = b > other ? b : other;
    }
    largest = other > largest ? other : largest;
    uint16_t result = 0;
    for (size_t k = 0; k < width; ++k) result = std::max(result, uint16_t(largest[k]));
    for (; i < n; ++i) result = std::max(result, entries[i]);
    return result;
}

using bx::detail::engine_vector;

using node_t = _bx_node_structure;
using table_t = _bx_table_structure;
using control_t = _bx_control_structure;
using clique_t = _bx_clique_structure;
using tree_t = _bx_jt_structure;
template <class T>
using owned_ptr = std::unique_ptr<T, bx::detail::free_with<void, _bx_free>>;
using text_ptr = owned_ptr<char>;
using list_ptr = owned_ptr<node_t*>;

// Failures inside the reader travel as bx::detail::failure to the one guard
// in load_domain.
using bx::detail::ensure;
using bx::detail::fail;

void bad_format_unless(bool condition)
{
    if (!condition) fail(bx_error_bad_kb_format);
}

// After a failed network-model call: a usage error means the file asked
// for something impossible.
void api(bx_status_t status)
{
    if (status) fail(status == bx_error_usage ? bx_error_bad_kb_format : static_cast<bx_error_t>(status));
}

template <class T>
T* api(T* result)
{
    if (!result) api(static_cast<bx_status_t>(_bx_error_code ? _bx_error_code : bx_error_no_memory));
    return result;
}


// The input stream with the item decodings of the format.
class kb_input {
public:
    explicit kb_input(gzFile file) noexcept : file_(file) {}

    void set_swap(bool swap) noexcept { swap_ = swap; }
    void set_version(int version) noexcept { version_ = version; }

    int byte()
    {
        const int c = gzgetc(file_);
        if (c == -1) fail(bx_error_io);
        return c;
    }

    void check_byte(int expected) { bad_format_unless(byte() == expected); }

    // A byte that must lie in 0 to largest.
    int byte_up_to(int largest)
    {
        const int b = byte();
        bad_format_unless(b <= largest);
        return b;
    }

    uint64_t size()
    {
        const int b = byte();
        if (b < 128) return static_cast<uint64_t>(b);
        if (b == 254 && version_ >= 11) fail(bx_error_no_memory);  // reserved in newer files
        if (b == 255) {
            uint32_t value;
            items(&value, 1);
            return value;
        }
        return static_cast<uint64_t>(b) * 256 + static_cast<uint64_t>(byte()) - 32640;
    }

    // Reads count elements of T, reversing each one's bytes when the file's
    // byte order is not the machine's.
    template <class T>
    void items(T* values, size_t count)
    {
        block(values, _bx_size_multiply(sizeof(T), count));
        if (!swap_ || sizeof(T) == 1) return;
        static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
        auto* bytes = reinterpret_cast<unsigned char*>(values);
        for (size_t i = 0; i < count; ++i, bytes += sizeof(T)) std::reverse(bytes, bytes + sizeof(T));
    }

    // Numbers of the file's number size into numbers of the reader's type.
    void numbers(bx_number_t* values, size_t count, size_t file_size)
    {
        if (file_size == sizeof(bx_number_t)) {
            items(values, count);
        } else if (file_size == sizeof(float)) {
            for (size_t i = 0; i < count; ++i) {
                float value;
                items(&value, 1);
                values[i] = static_cast<bx_number_t>(value);
            }
        } else {
            for (size_t i = 0; i < count; ++i) {
                double value;
                items(&value, 1);
                values[i] = static_cast<bx_number_t>(value);
            }
        }
    }

    // count elements, each filled by read(destination, n), into an array of
    // the engine's allocator that grows as the data arrive, so that a count
    // that the file does not back allocates nothing large before reading
    // fails. The array has room for one element more (a text's terminator).
    template <class T, class Read>
    owned_ptr<T> growing_array(size_t count, Read&& read)
    {
        size_t capacity = std::min<size_t>(count, 4096);
        owned_ptr<T> array(_bx_allocate_array<T>(capacity + 1));
        if (!array) fail(bx_error_no_memory);
        for (size_t done = 0; done < count; done = capacity) {
            if (done == capacity) {
                capacity = count - capacity < capacity ? count : 2 * capacity;
                T* grown = _bx_reallocate_array(array.get(), capacity + 1);
                if (!grown) fail(bx_error_no_memory);
                (void)array.release();
                array.reset(grown);
            }
            read(array.get() + done, capacity - done);
        }
        return array;
    }

    // A string (NULL for the null string).
    text_ptr string()
    {
        const uint64_t n = size();
        if (n == 0) return nullptr;
        const size_t length = static_cast<size_t>(n - 1);
        text_ptr text = growing_array<char>(length, [&](char* bytes, size_t count) { block(bytes, count); });
        text.get()[length] = '\0';
        bad_format_unless(std::memchr(text.get(), '\0', length) == nullptr);
        return text;
    }

    void block(void* data, size_t byte_count)
    {
        auto* bytes = static_cast<unsigned char*>(data);
        while (byte_count > 0) {
            const unsigned piece = static_cast<unsigned>(std::min<size_t>(byte_count, INT32_MAX));
            if (gzread(file_, bytes, piece) != static_cast<int>(piece)) fail(bx_error_io);
            bytes += piece;
            byte_count -= piece;
        }
    }

private:
    gzFile file_;
    bool swap_ = false;
    int version_ = 0;
};

// A list linked through next, reversed in place; its new head.
template <class T>
T* reversed(T* head) noexcept
{
    T* result = nullptr;
    while (head) {
        T* next = head->next;
        head->next = result;
        result = head;
        head = next;
    }
    return result;
}

bool table_has_nodes(const table_t* table, node_t* const* nodes) noexcept
{
    return _bx_node_lists_are_equal(table->nodes, nodes);
}

class kb_loader {
public:
    kb_loader(_bx_domain_structure* domain, gzFile file, const char* password) noexcept
        : domain_(domain), in_(file), password_(password)
    {
    }

    void run()
    {
        read_header();
        read_node_records();
        if (version_ == 12) repair_names_early();
        if (has_password_) check_password();
        read_tables();
        read_controls();
        read_chain_blocks();
        read_cliques();
        read_junction_trees();
        read_node_structures();
        check_links();
        read_clique_links();
        if (forest_records_ && version_ <= 12) apply_old_forest_rules();
        if (forest_records_) check_forest();
        if (forest_ && !forest_records_) check_elimination_order();
        build_forest();
        domain_->compiled = domain_->compressed && domain_->junction_trees ? 1 : 0;
        // A compiled domain's clique tables hold no numbers from the file:
        // the first propagation makes them from the node tables. Nothing is
        // propagated yet, so every node with entered evidence (entered
        // before its tree existed) has evidence to propagate.
        if (domain_->compiled)
            for (tree_t* tree : trees_) {
                tree->tables_to_propagate = 1;
                tree->evidence_to_propagate = 0;
                for (node_t** node = tree->nodes; *node; ++node)
                    if (_bx_node_evidence_to_propagate(*node)) ++tree->evidence_to_propagate;
            }
        if (version_ <= 12) ensure(_bx_convert_node_names(domain_));
    }

private:
    // References

    template <class T>
    T* fetch(const engine_vector<T*>& records)
    {
        const uint64_t reference = in_.size();
        if (reference == 0) return nullptr;
        bad_format_unless(reference <= records.size());
        return records[reference - 1];
    }
    template <class T>
    T* fetch_required(const engine_vector<T*>& records)
    {
        T* record = fetch(records);
        bad_format_unless(record != nullptr);
        return record;
    }

    // A node list as a new NULL-terminated array: non-zero, distinct nodes.
    list_ptr read_node_list()
    {
        const uint64_t count = in_.size();
        bad_format_unless(count <= nodes_.size());
        list_ptr list(_bx_allocate_array<node_t*>(static_cast<size_t>(count) + 1));
        if (!list) fail(bx_error_no_memory);
        for (size_t i = 0; i < count; ++i) list.get()[i] = fetch_required(nodes_);
        list.get()[count] = nullptr;
        bad_format_unless(_bx_nodes_are_distinct(domain_, list.get()));
        return list;
    }

    // Key-value pairs up to a null key, in the order saved.
    void read_attributes(_bx_attribute_structure** list)
    {
        bx::detail::c_locale_scope c_locale;
        if (!c_locale.ok()) fail(bx_error_locale);
        for (;;) {
            text_ptr key = in_.string();
            if (!key) break;
            text_ptr value = in_.string();
            bad_format_unless(value != nullptr);
            bad_format_unless(_bx_name_is_valid(key.get(), /*allow_dots=*/0));
            ensure(_bx_insert_attribute(list, key.get(), value.get(), /*check=*/0));
        }
        *list = _bx_reverse_attribute_list(*list);
    }

    // Header

    void read_header()
    {
        in_.check_byte(bx_kb_magic[0]);
        in_.check_byte(bx_kb_magic[1]);
        version_ = in_.byte();
        if (version_ < bx_kb_oldest_version || version_ > bx_kb_version_with_functions) fail(bx_error_bad_kb_version);
        in_.set_version(version_);
        if (version_ >= 11) in_.check_byte(1);
        const int order = in_.byte();
        bad_format_unless(order == bx_kb_big_endian || order == bx_kb_little_endian);
        in_.set_swap((order == bx_kb_little_endian) != (std::endian::native == std::endian::little));
        if (version_ >= 11) {
            has_password_ = in_.byte_up_to(1) == 1;
        } else {
            in_.check_byte(4);
            has_password_ = version_ == 10;
        }
        number_size_ = in_.size();
        bad_format_unless(number_size_ == 4 || number_size_ == 8);
        for (int fixed : {8, 1, 2, 4}) in_.check_byte(fixed);
        for (uint64_t& count : counts_) count = in_.size();
        if (version_ >= 11) {
            const int state = in_.byte_up_to(2);
            domain_->compressed = state == 2;
            forest_ = forest_records_ = state != 0;
        } else {
            const int compressed = in_.byte_up_to(1);
            const int forest = in_.byte_up_to(2);
            bad_format_unless(!compressed || forest == 2);
            domain_->compressed = compressed;
            forest_ = forest != 0;
            forest_records_ = forest == 2;
        }
        domain_->default_node_width = static_cast<int32_t>(static_cast<uint32_t>(in_.size()));
        domain_->default_node_height = static_cast<int32_t>(static_cast<uint32_t>(in_.size()));
        read_attributes(&domain_->attributes);
        // Without the forest's records a file has no compiled state; a
        // compressed domain has at least one junction tree.
        if (!forest_records_) bad_format_unless(counts_[2] == 0 && counts_[3] == 0 && counts_[4] == 0);
        if (domain_->compressed) bad_format_unless(counts_[4] != 0);
    }

    // Node records

    void read_node_records()
    {
        for (uint64_t i = 0; i < counts_[0]; ++i) {
            const int category = in_.byte();
            const int kind = in_.byte_up_to(1);
            node_t* node = api(bx_domain_new_node(domain_, static_cast<bx_node_category_t>(category),
                                                  static_cast<bx_node_kind_t>(kind)));
            if (BX_NEVER(node->serial_number != i + 1)) fail(bx_error_error);
            nodes_.push_back(node);
            read_name(node);
            node->label = in_.string().release();
            int32_t position[2];
            in_.items(position, 2);
            node->position_x = position[0];
            node->position_y = position[1];
            read_attributes(&node->attributes);
            if (_bx_is_continuous(node)) {
                if (in_.byte_up_to(1)) {
                    // Earlier releases stored any value the client entered;
                    // entering refuses one that is not finite, and such
                    // evidence has no density to propagate.
                    in_.items(&node->continuous.entered_value, 1);
                    bad_format_unless(std::isfinite(node->continuous.entered_value));
                    node->continuous.entered = 1;
                }
            } else if (_bx_is_discrete(node)) {
                read_discrete_part(node);
            }
        }
        // Compression is made for domains of chance nodes only, and a
        // compressed domain's inference handles no other: a compressed file
        // with other nodes cannot come from a compressed domain.
        if (domain_->compressed) bad_format_unless(domain_->chance_count == domain_->node_count);
    }

    // Names are stored as they are; from version 13 on they must be legal
    // and distinct (older names are repaired at the end of the load).
    void read_name(node_t* node)
    {
        text_ptr name = in_.string();
        if (!name) return;
        if (version_ >= 13) {
            bx::detail::c_locale_scope c_locale;
            if (!c_locale.ok()) fail(bx_error_locale);
            bad_format_unless(_bx_name_is_valid(name.get(), /*allow_dots=*/1));
            bad_format_unless(_bx_home_get_node_by_name(domain_, name.get()) == nullptr);
        }
        ensure(_bx_node_set_name(node, name.get()));
    }

    void read_discrete_part(node_t* node)
    {
        const uint64_t states = in_.size();
        bad_format_unless(states >= 1);
        api(bx_node_set_number_of_states(node, static_cast<size_t>(states)));
        api(bx_node_set_subtype(node, static_cast<bx_node_subtype_t>(in_.byte())));
        _bx_discrete_part& part = node->discrete;
        if (in_.byte_up_to(1)) {
            // Each label is owned by the list until all are read.
            engine_vector<text_ptr> labels;
            for (size_t s = 0; s < part.number_of_states; ++s) labels.push_back(in_.string());
            part.state_labels = _bx_allocate_array<char*>(part.number_of_states);
            if (!part.state_labels) fail(bx_error_no_memory);
            for (size_t s = 0; s < part.number_of_states; ++s) part.state_labels[s] = labels[s].release();
        }
        if (in_.byte_up_to(1)) {
            const size_t count = _bx_size_add(part.number_of_states, 1);
            part.state_values = in_.growing_array<double>(count, [&](double* v, size_t n) { in_.items(v, n); })
                                    .release();
            // Earlier releases stored what the setter was given. An infinity
            // is kept as the largest finite double of its sign, as the setter
            // and the NET reader now store it (the value that stands for an
            // infinite bound); no state has a NaN, and the setter refuses one.
            for (size_t s = 0; s < count; ++s) {
                double& value = part.state_values[s];
                bad_format_unless(!std::isnan(value));
                if (std::isinf(value)) value = std::copysign(DBL_MAX, value);
            }
        }
        switch (in_.byte_up_to(3)) {
        case 0:
            break;
        case 1:
            api(bx_node_select_state(node, static_cast<size_t>(in_.size())));
            break;
        case 2: {
            const size_t state = static_cast<size_t>(in_.size());
            bx_number_t finding;
            in_.numbers(&finding, 1, number_size_);
            api(bx_node_select_state(node, state));
            api(bx_node_enter_finding(node, state, finding));
            break;
        }
        case 3: {
            owned_ptr<bx_number_t> findings = in_.growing_array<bx_number_t>(
                part.number_of_states, [&](bx_number_t* v, size_t n) { in_.numbers(v, n, number_size_); });
            for (size_t s = 0; s < part.number_of_states; ++s) api(bx_node_enter_finding(node, s, findings.get()[s]));
            break;
        }
        }
    }

    // The password section: the supplied password must give the stored
    // bytes. The stored bytes are compared as they are read.
    void check_password()
    {
        const uint64_t length = in_.size();
        if (!password_ || std::strlen(password_) != length) fail(bx_error_bad_kb_password);
        unsigned char expected[256];
        const auto* characters = reinterpret_cast<const unsigned char*>(password_);
        engine_vector<unsigned char> scrambled(static_cast<size_t>(length));
        _bx_kb_scramble_password(characters, scrambled.size(), scrambled.data());
        for (size_t done = 0; done < scrambled.size();) {
            const size_t piece = std::min(sizeof expected, scrambled.size() - done);
            in_.block(expected, piece);
            if (std::memcmp(expected, scrambled.data() + done, piece) != 0) fail(bx_error_bad_kb_password);
            done += piece;
        }
    }

    // Tables

    void read_tables()
    {
        for (uint64_t i = 0; i < counts_[1]; ++i) {
            list_ptr nodes = read_node_list();
            size_t k = 0;
            while (nodes.get()[k] && _bx_is_discrete(nodes.get()[k])) ++k;
            for (; nodes.get()[k]; ++k) bad_format_unless(_bx_is_continuous(nodes.get()[k]));
            const auto kind = static_cast<bx_table_kind_t>(in_.byte_up_to(bx_table_kind_fading));
            const auto role = static_cast<bx_table_role_t>(in_.byte_up_to(bx_table_role_evidence));
            bad_format_unless(role == bx_table_role_node || forest_records_);
            table_t* table = api(_bx_create_table(domain_, nodes.get(), kind, role, /*allocate=*/0));
            if (BX_NEVER(table->id != i + 1)) fail(bx_error_error);
            tables_.push_back(table);
            claimed_.push_back(0);
            if (domain_->compressed && (role == bx_table_role_clique || role == bx_table_role_separator)) {
                const uint64_t stored = in_.size();
                bad_format_unless(stored >= 1 && stored <= table->size);
                table->size = static_cast<size_t>(stored);
            }
            if (role == bx_table_role_node) {
                read_table_data(table);
            } else if (domain_->compressed) {
                ensure(_bx_allocate_data_arrays(table));
            }
        }
    }

    // The data of a node table, its arrays growing as they are read (the
    // size comes from the state counts, which the file may not back).
    void read_table_data(table_t* table)
    {
        if (table->size == SIZE_MAX) fail(bx_error_no_memory);
        owned_ptr<bx_number_t> data = in_.growing_array<bx_number_t>(
            table->size, [&](bx_number_t* v, size_t n) { in_.numbers(v, n, number_size_); });
        owned_ptr<double> cg_data;
        owned_ptr<signed char> statuses;
        if (table->cg_width) {
            const size_t cg_count = _bx_size_multiply(table->size, table->cg_width);
            if (cg_count == SIZE_MAX) fail(bx_error_no_memory);
            cg_data = in_.growing_array<double>(cg_count, [&](double* v, size_t n) { in_.items(v, n); });
            statuses = in_.growing_array<signed char>(table->continuous_count, [&](signed char* v, size_t n) {
                for (size_t i = 0; i < n; ++i) v[i] = static_cast<signed char>(in_.byte_up_to(bx_cg_status_absent));
            });
        }
        table->data = data.release();
        table->cg_data = cg_data.release();
        table->cg_statuses = statuses.release();
    }

    // Controls

    void read_controls()
    {
        for (uint64_t i = 0; i < counts_[2]; ++i) {
            control_t* control = api(_bx_new_control(domain_));
            if (BX_NEVER(control->id != i + 1)) fail(bx_error_error);
            controls_.push_back(control);
            control->big_probability = fetch(tables_);
            control->big_utility = fetch(tables_);
            control->small_probability = fetch(tables_);
            control->small_utility = fetch(tables_);
            const table_t* big = control->big_probability ? control->big_probability : control->big_utility;
            const table_t* small = control->small_probability ? control->small_probability : control->small_utility;
            bad_format_unless(big && small);
            // The big pair is a clique's or a separator's: a probability
            // table with a utility table exactly in domains with utility
            // nodes.
            const table_t* big_probability = control->big_probability;
            bad_format_unless(big_probability && (big_probability->role == bx_table_role_clique ||
                                                  big_probability->role == bx_table_role_separator));
            bad_format_unless((control->big_utility != nullptr) == (domain_->utility_count != 0));
            bad_format_unless(!control->big_utility || control->big_utility->role == big_probability->role);
            // The two tables of a pair have one shape, and the small pair's
            // nodes are among the big pair's.
            bad_format_unless(!control->big_utility || table_has_nodes(control->big_utility, big->nodes));
            bad_format_unless(!control->small_utility || table_has_nodes(control->small_utility, small->nodes));
            bad_format_unless(_bx_subset_of_node_list(small->nodes, big->nodes));
            if (domain_->compressed) {
                control->compressed_map = _bx_allocate_array<uint16_t>(big->size);
                if (!control->compressed_map) fail(bx_error_no_memory);
                in_.items(control->compressed_map, big->size);
                bad_format_unless(big->size == 0 || largest_entry(control->compressed_map, big->size) < small->size);
            }
            ensure(_bx_create_control_contents(control, big, small));
        }
    }

    // Chain-graph blocks

    void read_chain_blocks()
    {
        for (;;) {
            const int marker = in_.byte_up_to(1);
            if (marker == 0) break;
            bad_format_unless(!domain_->compressed);  // compression refuses chain blocks, as above
            _bx_chain_block_structure* block = api(_bx_new_chain_block(domain_));
            block->members = read_node_list().release();
            bad_format_unless(block->members[0] != nullptr);
            for (node_t** member = block->members; *member; ++member) {
                node_t* node = *member;
                bad_format_unless(node->category == bx_node_category_chance && _bx_is_discrete(node));
                bad_format_unless(node->chain_block == nullptr);
                node->chain_block = block;
            }
            const uint64_t count = in_.size();
            bad_format_unless(count <= tables_.size());
            block->potentials = _bx_allocate_zeroed<table_t*>(static_cast<size_t>(count) + 1);
            if (!block->potentials) fail(bx_error_no_memory);
            for (size_t p = 0; p < count; ++p) {
                table_t* potential = fetch_required(tables_);
                bad_format_unless(potential->role == bx_table_role_node && potential->kind == bx_table_kind_probability);
                bad_format_unless(potential->continuous_count == 0);
                claim(potential);
                block->potentials[p] = potential;
            }
            if (!forest_records_) continue;
            block->parent_table = fetch_required(tables_);
            block->block_control = fetch_required(controls_);
            bad_format_unless(block->block_control->small_probability == block->parent_table);
            block->potential_controls = _bx_allocate_zeroed<control_t*>(static_cast<size_t>(count) + 1);
            if (!block->potential_controls) fail(bx_error_no_memory);
            for (size_t p = 0; p < count; ++p) {
                control_t* control = fetch_required(controls_);
                bad_format_unless(control->small_probability == block->potentials[p]);
                block->potential_controls[p] = control;
            }
        }
        // Each block went to the head of the list: restore the saved order.
        domain_->chain_blocks = reversed(domain_->chain_blocks);
        _bx_link_chain_blocks(domain_);
    }

    void claim(table_t* table)
    {
        bad_format_unless(claimed_[table->id - 1] == 0);
        claimed_[table->id - 1] = 1;
    }

    // Cliques and junction trees

    void read_cliques()
    {
        for (uint64_t i = 0; i < counts_[3]; ++i) {
            clique_t* clique = api(_bx_new_clique(domain_));
            if (BX_NEVER(clique->index != i + 1)) fail(bx_error_error);
            cliques_.push_back(clique);
            table_t* probability = fetch_required(tables_);
            table_t* utility = fetch(tables_);
            bad_format_unless(probability->role == bx_table_role_clique &&
                              probability->kind == bx_table_kind_probability && probability->nodes[0]);
            bad_format_unless((utility != nullptr) == (domain_->utility_count != 0));
            bad_format_unless(!utility || (utility->role == bx_table_role_clique &&
                                           utility->kind == bx_table_kind_utility &&
                                           table_has_nodes(utility, probability->nodes)));
            clique->probability_table = probability;
            clique->utility_table = utility;
        }
    }

    void read_junction_trees()
    {
        for (uint64_t i = 0; i < counts_[4]; ++i) {
            clique_t* root = fetch_required(cliques_);
            bad_format_unless(root->junction_tree == nullptr);
            tree_t* tree = api(_bx_new_junction_tree(root));
            if (BX_NEVER(tree->index != i + 1)) fail(bx_error_error);
            trees_.push_back(tree);
        }
    }

    // Node structure records

    void read_node_structures()
    {
        // The links are read as they were written, past _bx_note_link, and
        // get their places once an edit needs them.
        domain_->link_ranks_broken = 1;
        domain_->link_places_missing = 1;
        for (node_t* node = domain_->first_node; node; node = node->next) {
            if (BX_NEVER(node->category == bx_node_category_instance)) fail(bx_error_error);
            list_ptr parents = read_node_list();
            list_ptr children = read_node_list();
            _bx_link_lists_free(node);
            _bx_node_list_adopt(&node->parents, parents.release());
            _bx_node_list_adopt(&node->children, children.release());
            const bool chance_or_utility =
                node->category == bx_node_category_chance || node->category == bx_node_category_utility;
            if (version_ >= 11 || chance_or_utility) read_node_table(node);
            if (node->category == bx_node_category_chance && (version_ >= 14 || _bx_is_discrete(node))) {
                read_learning_table(node, &node->experience_table, bx_table_kind_experience);
                read_learning_table(node, &node->fading_table, bx_table_kind_fading);
            }
            const bool may_have_model = version_ >= 11 || node->category == bx_node_category_utility ||
                                        (node->category == bx_node_category_chance && _bx_is_discrete(node));
            if (may_have_model && in_.byte_up_to(1)) read_model(node);
            if (forest_) read_elimination_number(node);
            if (forest_records_) read_forest_references(node);
        }
    }

    // The node's own table: a node table of the right kind over the node's
    // family, the node last among the discrete members of a discrete
    // node's table, first among the continuous ones of a CG node's.
    void read_node_table(node_t* node)
    {
        table_t* table = fetch(tables_);
        if (!table) return;
        bad_format_unless(node->category != bx_node_category_function);
        const int kind =
            node->category == bx_node_category_utility ? bx_table_kind_utility : bx_table_kind_probability;
        bad_format_unless(table->role == bx_table_role_node && table->kind == kind);
        const size_t parent_count = _bx_node_list_length(_bx_node_parents(node));
        const size_t own = node->category == bx_node_category_utility ? 0 : 1;
        bad_format_unless(_bx_node_list_length(table->nodes) == parent_count + own);
        bad_format_unless(_bx_subset_of_node_list(_bx_node_parents(node), table->nodes));
        if (_bx_is_discrete(node)) {
            bad_format_unless(table->discrete_count > 0 && table->nodes[table->discrete_count - 1] == node);
        } else if (_bx_is_continuous(node)) {
            bad_format_unless(table->nodes[table->discrete_count] == node);
        }
        claim(table);
        node->table = table;
        table->owner = node;
    }

    // An experience or fading table: over the node table's members before
    // the node (its discrete parents), in the same order.
    void read_learning_table(node_t* node, table_t** slot, int kind)
    {
        table_t* table = fetch(tables_);
        if (!table) return;
        bad_format_unless(node->table && table->role == bx_table_role_node && table->kind == kind);
        const size_t count = _bx_is_discrete(node) ? node->table->discrete_count - 1 : node->table->discrete_count;
        bad_format_unless(_bx_node_list_length(table->nodes) == count);
        bad_format_unless(std::equal(table->nodes, table->nodes + count, node->table->nodes));
        claim(table);
        *slot = table;
        table->owner = node;
    }

    void read_model(node_t* node)
    {
        list_ptr model_nodes = read_node_list();
        _bx_model_structure* model = api(bx_node_new_model(node, model_nodes.get()));
        const size_t size = bx_model_get_size(model);
        if (size == bx_mark_count) fail(static_cast<bx_error_t>(_bx_error_code));
        for (size_t i = 0; i < size; ++i) {
            _bx_expr_structure* expression;
            if (version_ >= 12) {
                text_ptr text = in_.string();
                if (!text) continue;
                if (version_ == 12) text = with_repaired_names(text.get());
                expression = bx_string_parse_expression(text.get(), model, nullptr, nullptr);
                if (!expression) fail(static_cast<bx_error_t>(_bx_error_code));
            } else {
                expression = read_old_expression(0);
            }
            if (bx_status_t status = bx_model_set_expression(model, i, expression)) {
                (void)bx_expression_delete(expression);
                api(status);
            }
        }
        if (version_ >= 7) {
            const uint64_t samples = in_.size();
            bad_format_unless(samples >= 1);
            model->samples_per_interval = static_cast<size_t>(samples);
            model->changed = static_cast<unsigned char>(in_.byte_up_to(1));
        }
    }

    // One expression in the prefix form of versions 6 to 11: an old
    // operator code, then a leaf's value or the operands. A new expression
    // held by nobody.
    _bx_expr_structure* read_old_expression(size_t depth)
    {
        bad_format_unless(depth < bx_parse_depth_limit);
        const int code = _bx_kb_translate_old_operator(version_, in_.byte());
        bad_format_unless(code >= 0);
        switch (code) {
        case bx_operator_number: {
            double value;
            in_.items(&value, 1);
            return api(bx_number_make_expression(value));
        }
        case bx_operator_label: {
            text_ptr label = in_.string();
            bad_format_unless(label != nullptr);
            return api(bx_label_make_expression(label.get()));
        }
        case bx_operator_node:
            return api(bx_node_make_expression(fetch_required(nodes_)));
        case bx_operator_boolean:
            return api(bx_boolean_make_expression(in_.byte_up_to(1)));
        }
        // Any other code is an operator's, checked when its record is made.
        const uint64_t count = in_.size();
        struct operand_list {
            engine_vector<_bx_expr_structure*> operands;
            ~operand_list()
            {
                for (_bx_expr_structure* operand : operands)
                    if (operand) (void)bx_expression_delete(operand);
            }
        } list;
        for (uint64_t i = 0; i < count; ++i) list.operands.push_back(read_old_expression(depth + 1));
        list.operands.push_back(nullptr);
        _bx_expr_structure* expression =
            bx_make_composite_expression(static_cast<bx_operator_t>(code), list.operands.data());
        if (!expression) api(static_cast<bx_status_t>(_bx_error_code));
        list.operands.clear();  // held by the expression now
        return expression;
    }

    // Version 12: names may break the naming rules, and the expression
    // texts spell them as they are. The names are made legal before the
    // texts are read, and every old spelling in a text (outside quoted
    // labels) is replaced by the new name.
    void repair_names_early()
    {
        old_names_.resize(nodes_.size());
        for (node_t* node : nodes_)
            if (node->name) {
                old_names_[node->serial_number - 1].reset(_bx_allocate_string(node->name));
                if (!old_names_[node->serial_number - 1]) fail(bx_error_no_memory);
            }
        ensure(_bx_convert_node_names(domain_));
    }

    static bool is_name_character(char c) noexcept
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
    }

    text_ptr with_repaired_names(const char* text)
    {
        engine_vector<char> out;
        const size_t length = std::strlen(text);
        for (size_t i = 0; i < length;) {
            if (text[i] == '"') {  // a label: copied as it is, escapes included
                size_t end = i + 1;
                while (end < length && text[end] != '"') end += text[end] == '\\' && end + 1 < length ? 2 : 1;
                end = std::min(length, end + 1);
                out.insert(out.end(), text + i, text + end);
                i = end;
                continue;
            }
            const node_t* match = nullptr;
            size_t match_length = 0;
            if (i == 0 || !is_name_character(text[i - 1]))
                for (node_t* node : nodes_) {
                    const char* old_name = old_names_[node->serial_number - 1].get();
                    if (!old_name || std::strcmp(old_name, node->name) == 0) continue;
                    const size_t n = std::strlen(old_name);
                    if (n <= match_length || std::strncmp(text + i, old_name, n) != 0) continue;
                    if (i + n < length && is_name_character(text[i + n]) && is_name_character(old_name[n - 1])) continue;
                    match = node;
                    match_length = n;
                }
            if (match) {
                out.insert(out.end(), match->name, match->name + std::strlen(match->name));
                i += match_length;
            } else {
                out.push_back(text[i++]);
            }
        }
        out.push_back('\0');
        text_ptr repaired(_bx_allocate_string(out.data()));
        if (!repaired) fail(bx_error_no_memory);
        return repaired;
    }

    // Versions 6 to 12 kept no usable forest for influence diagrams: such a
    // domain loads without one. In a CG network each continuous node's
    // assigned clique is the one whose table its assignment control reads.
    void apply_old_forest_rules()
    {
        if (domain_->decision_count != 0 || domain_->utility_count != 0) {
            _bx_uncompile_domain_safely(domain_);
            forest_ = forest_records_ = false;
            return;
        }
        if (domain_->continuous_count == 0) return;
        engine_vector<clique_t*> clique_of_table(tables_.size() + 1, nullptr);  // by table id
        for (clique_t* clique : cliques_) clique_of_table[clique->probability_table->id] = clique;
        for (node_t* node : nodes_)
            if (_bx_is_continuous(node) && node->table_control)
                node->table_clique = clique_of_table[node->table_control->big_probability->id];
    }

    // The forest is rebuilt from the elimination numbers (versions 6 to 10):
    // the nodes with a kind hold the numbers 1 to their count, continuous
    // nodes before discrete ones in the order of elimination.
    void check_elimination_order()
    {
        const size_t with_kind = domain_->discrete_count + domain_->continuous_count;
        size_t highest_discrete = 0, lowest_continuous = SIZE_MAX;
        for (node_t* node : nodes_) {
            if (!_bx_has_kind(node)) {
                bad_format_unless(node->elimination_number == 0 || node->elimination_number > with_kind);
            } else if (_bx_is_discrete(node)) {
                highest_discrete = std::max(highest_discrete, node->elimination_number);
            } else {
                lowest_continuous = std::min(lowest_continuous, node->elimination_number);
            }
            if (_bx_has_kind(node)) bad_format_unless(node->elimination_number <= with_kind);
        }
        bad_format_unless(lowest_continuous == SIZE_MAX || highest_discrete < lowest_continuous);
    }

    // Nodes with a kind are numbered 1 to the node count, each number once;
    // a node without one may also carry 0 (it joined after triangulation).
    void read_elimination_number(node_t* node)
    {
        const uint64_t number = in_.size();
        bad_format_unless(number <= nodes_.size() && (number >= 1 || !_bx_has_kind(node)));
        if (number == 0) return;
        if (numbered_.empty()) numbered_.assign(nodes_.size(), 0);
        bad_format_unless(numbered_[number - 1] == 0);
        numbered_[number - 1] = 1;
        node->elimination_number = static_cast<size_t>(number);
    }

    void read_forest_references(node_t* node)
    {
        node->junction_tree = fetch(trees_);
        const bool chance_or_utility =
            node->category == bx_node_category_chance || node->category == bx_node_category_utility;
        if (version_ >= 11 || chance_or_utility) node->table_control = fetch(controls_);
        if (version_ >= 13) node->table_clique = fetch(cliques_);
        if (version_ < 11 && _bx_has_kind(node)) (void)fetch(tables_);  // a reference older readers skip
        if (_bx_has_kind(node)) read_belief_control(node);
        if (_bx_is_discrete(node)) read_evidence_references(node);
    }

    // The node's belief table is the belief control's small probability
    // table, its expected-utility table the small utility table; both hold
    // just the node, and the utility table is there exactly when the
    // control's big pair has one.
    void read_belief_control(node_t* node)
    {
        control_t* control = fetch_required(controls_);
        node_t* const single[2] = {node, nullptr};
        table_t* belief = control->small_probability;
        table_t* utility = control->small_utility;
        bad_format_unless(belief && belief->role == bx_table_role_belief && table_has_nodes(belief, single));
        bad_format_unless((utility != nullptr) == (control->big_utility != nullptr));
        bad_format_unless(!utility || utility->role == bx_table_role_belief);
        node->belief_control = control;
        node->belief_table = belief;
        node->expected_utility_table = utility;
    }

    void read_evidence_references(node_t* node)
    {
        table_t* table = fetch_required(tables_);
        control_t* control = fetch_required(controls_);
        clique_t* clique = fetch_required(cliques_);
        node_t* const single[2] = {node, nullptr};
        bad_format_unless(table->role == bx_table_role_evidence && table->kind == bx_table_kind_probability &&
                          table_has_nodes(table, single));
        bad_format_unless(control->small_probability == table && !control->small_utility);
        bad_format_unless(control->big_probability == clique->probability_table);
        node->discrete.evidence_table = table;
        node->discrete.evidence_control = control;
        node->discrete.evidence_clique = clique;
        // As qualitative compilation leaves a discrete node.
        if (node->discrete.number_of_states == 1) node->discrete.propagated_state = 0;
        if (!node->discrete.entered_findings) {
            const size_t states = node->discrete.number_of_states;
            auto* findings = _bx_allocate_array<bx_number_t>(states);
            if (!findings) fail(bx_error_no_memory);
            std::fill(findings, findings + states, bx_number_t(1));
            node->discrete.entered_findings = findings;
        }
    }

    // A chance, decision or utility node of the forest has its table and the
    // control that puts it into a clique's pair; nothing else does.
    void check_assignment(node_t* node)
    {
        const bool assigned = node->category != bx_node_category_function;
        if (!assigned) {
            bad_format_unless(!node->table_control && !node->table_clique && !node->junction_tree);
            return;
        }
        control_t* control = node->table_control;
        bad_format_unless(node->junction_tree && node->table && control);
        const bool utility = node->category == bx_node_category_utility;
        bad_format_unless((utility ? control->small_utility : control->small_probability) == node->table);
        bad_format_unless(!(utility ? control->small_probability : control->small_utility));
        if (node->table_clique)
            bad_format_unless(control->big_probability == node->table_clique->probability_table &&
                              control->big_utility == node->table_clique->utility_table);
    }

    // Links: each parent list and each children list hold the same links,
    // discrete parents first, each of categories and kinds that the link
    // rules allow (_bx_link_kinds_allowed; the other rules hold by the
    // format: one home without classes, and a node listed twice is refused
    // by the list reader), and they form no directed cycle.
    void check_links()
    {
        size_t parent_links = 0, child_links = 0;
        // Each parent link must be in the parent's child list. A short
        // list is searched; a link whose parent has many children (a hub)
        // waits, and each such parent's children are marked once for the
        // links that name it.
        constexpr size_t searched = 32;
        engine_vector<std::pair<size_t, node_t*>> waiting_links;  // (parent's serial number, node)
        unsigned long checked = 0;
        for (node_t* node = domain_->first_node; node; node = node->next) {
            bool continuous_seen = false;
            for (node_t** p = _bx_node_parents(node); p && *p; ++p) {
                node_t* parent = *p;
                ++parent_links;
                node_t** c = _bx_node_children(parent);
                size_t i = 0;
                for (; c && c[i] && c[i] != node && i < searched; ++i) {}
                checked += i;
                bad_format_unless(c && c[i]);
                if (c[i] != node) waiting_links.emplace_back(parent->serial_number, node);
                continuous_seen |= _bx_is_continuous(parent);
                bad_format_unless(!(continuous_seen && _bx_is_discrete(parent)));
                bad_format_unless(_bx_link_kinds_allowed(node, parent));
            }
            child_links += _bx_node_list_length(_bx_node_children(node));
        }
        bad_format_unless(parent_links == child_links);
        std::sort(waiting_links.begin(), waiting_links.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        bool linked = true;
        for (size_t i = 0; i < waiting_links.size() && linked;) {
            node_t* parent = nodes_[waiting_links[i].first - 1];
            for (node_t** c = _bx_node_children(parent); *c; ++c) (*c)->mark = 1;
            for (; i < waiting_links.size() && nodes_[waiting_links[i].first - 1] == parent; ++i)
                linked &= waiting_links[i].second->mark == 1;
            for (node_t** c = _bx_node_children(parent); *c; ++c) (*c)->mark = 0;
            checked += 2 * _bx_node_list_length(_bx_node_children(parent));
        }
        t_link_entries_checked += checked + waiting_links.size();
        bad_format_unless(linked);
        // Kahn's order: every node leaves once all its parents have.
        engine_vector<size_t> waiting(nodes_.size() + 1, 0);
        engine_vector<node_t*> ready;
        for (node_t* node : nodes_) {
            waiting[node->serial_number] = _bx_node_list_length(_bx_node_parents(node));
            if (waiting[node->serial_number] == 0) ready.push_back(node);
        }
        size_t left = nodes_.size();
        while (!ready.empty()) {
            node_t* node = ready.back();
            ready.pop_back();
            --left;
            for (node_t** c = _bx_node_children(node); c && *c; ++c)
                if (--waiting[(*c)->serial_number] == 0) ready.push_back(*c);
        }
        bad_format_unless(left == 0);
    }

    // Clique links: a neighbour with the control from this clique's pair
    // onto the separator's pair.
    void read_clique_links()
    {
        for (clique_t* clique = domain_->cliques; clique; clique = clique->next) {
            clique->junction_tree = clique->probability_table->nodes[0]->junction_tree;
            for (;;) {
                clique_t* neighbor = fetch(cliques_);
                if (!neighbor) break;
                control_t* control = fetch_required(controls_);
                bad_format_unless(neighbor != clique);
                bad_format_unless(control->big_probability == clique->probability_table &&
                                  control->big_utility == clique->utility_table);
                table_t* separator = control->small_probability;
                bad_format_unless(separator && separator->role == bx_table_role_separator &&
                                  (control->small_utility != nullptr) == (clique->utility_table != nullptr));
                ensure(_bx_add_neighbor(clique, neighbor, control));
                ++link_count_;
            }
            // Each link went to the head of the list: restore the saved
            // order, which the walks over the forest follow.
            clique->neighbors = reversed(clique->neighbors);
        }
    }

    // The forest: from each root every clique of its tree is reached once,
    // each link has its way back through the same separator, each clique and
    // node of the forest belongs to the tree it was reached in.
    void check_forest()
    {
        bad_format_unless(link_count_ == 2 * (cliques_.size() - std::min(cliques_.size(), trees_.size())));
        engine_vector<tree_t*> reached(cliques_.size(), nullptr);
        engine_vector<std::pair<clique_t*, clique_t*>> stack;  // (clique, the clique it was reached from)
        for (tree_t* tree : trees_) {
            stack.push_back({tree->root, nullptr});
            while (!stack.empty()) {
                auto [clique, from] = stack.back();
                stack.pop_back();
                bad_format_unless(reached[clique->index - 1] == nullptr && clique->junction_tree == tree);
                reached[clique->index - 1] = tree;
                for (_bx_neighbor_structure* link = clique->neighbors; link; link = link->next) {
                    const _bx_neighbor_structure* back = link->neighbor->neighbors;
                    while (back && back->neighbor != clique) back = back->next;
                    bad_format_unless(back && back->separator_control->small_probability ==
                                                  link->separator_control->small_probability &&
                                      back->separator_control->small_utility ==
                                          link->separator_control->small_utility);
                    if (link->neighbor != from) stack.push_back({link->neighbor, clique});
                }
            }
        }
        for (tree_t* tree : reached) bad_format_unless(tree != nullptr);
        for (node_t* node : nodes_) check_assignment(node);
        for (node_t* node : nodes_) {
            if (!_bx_has_kind(node)) continue;
            bad_format_unless(node->belief_control && node->junction_tree);
            const clique_t* evidence_clique = _bx_is_discrete(node) ? node->discrete.evidence_clique : nullptr;
            bad_format_unless(!evidence_clique || evidence_clique->junction_tree == node->junction_tree);
        }
        for (node_t* node : nodes_)
            if (node->table_clique) bad_format_unless(node->table_clique->junction_tree == node->junction_tree);
    }

    void build_forest()
    {
        if (!forest_) return;
        ensure(_bx_domain_moralize(domain_));
        if (!forest_records_) ensure(_bx_domain_compile_qualitatively(domain_));
        ensure(_bx_domain_finish_jt_creation(domain_));
    }

    _bx_domain_structure* domain_;
    kb_input in_;
    const char* password_;
    int version_ = 0;
    size_t number_size_ = 0;
    bool has_password_ = false;
    bool forest_ = false;
    bool forest_records_ = false;
    uint64_t counts_[5] = {};  // nodes, tables, controls, cliques, junction trees
    size_t link_count_ = 0;
    engine_vector<node_t*> nodes_;
    engine_vector<table_t*> tables_;
    engine_vector<char> claimed_;  // per table: a node or block holds it
    engine_vector<control_t*> controls_;
    engine_vector<clique_t*> cliques_;
    engine_vector<tree_t*> trees_;
    engine_vector<char> numbered_;  // per elimination number: taken
    engine_vector<text_ptr> old_names_;  // version 12: the names as stored, by serial number
};

_bx_domain_structure* load_domain(const char* file_name, const char* password) noexcept
{
    _bx_domain_structure* domain = bx_new_domain();
    if (!domain) return nullptr;
    gzFile file = nullptr;
    bx_error_t result = bx::detail::guard([&] {
        domain->file_name = _bx_copy_file_name(file_name);
        if (!domain->file_name) fail(bx_error_no_memory);
        domain->file_name_is_kb = 1;
        file = gzopen(file_name, "rb");
        if (!file) fail(bx_error_io);
        kb_loader(domain, file, password).run();
        const int closed = gzclose(file);
        file = nullptr;
        if (closed != Z_OK) fail(bx_error_io);
        return bx_error_none;
    });
    if (file) (void)gzclose(file);
    if (result) {
        _bx_uncompile_domain_safely(domain);
        (void)bx_domain_delete(domain);
        _bx_set_error(result);
        return nullptr;
    }
    _bx_set_error(bx_error_none);
    return domain;
}

}  // namespace

namespace bx::detail {

unsigned long kb_link_entries_checked() noexcept { return t_link_entries_checked; }

}  // namespace bx::detail

BX_API bx_domain_t bx_kb_load_domain(const char* file_name, const char* password)
{
    BX_REQUIRE(file_name, nullptr);
    return bx::detail::call<bx_domain_t>(nullptr, [&] { return load_domain(file_name, password); });
}

BX_API bx_domain_t bx_load_domain(const char* file_name)
{
    return bx_kb_load_domain(file_name, nullptr);
}
