// compress.cpp: three ways to trade exactness or memory for speed on a
// compiled domain. Compression drops the zero entries of every clique and
// separator table and gives every control a 16-bit map from the stored
// entries of its big table to the stored entries of its small table, so that
// later table operations touch only non-zero entries. Approximation zeroes
// the smallest entries of every clique table up to a probability mass,
// propagates again and keeps per junction tree the factor by which the
// probability of the evidence shrank. Saved clique potentials keep a copy of
// the calibrated tables of a domain without evidence, which a reset copies
// back instead of recomputing (reset.cpp reads and refreshes them). A kept
// propagation copies the same tables of some trees, with their constants,
// for a call that may have to give them back.
#include "inference/propagation/propagation.h"

#include <algorithm>

namespace {

using node_t = _bx_node_structure;

// The most stored entries a table may have when its positions are held in
// 16-bit maps.
constexpr size_t largest_mapped_size = 0xffff;
// The position of a separator entry that compression drops. Positions of
// stored entries are below largest_mapped_size, so it is never one of them.
constexpr uint16_t dropped_entry = 0xffff;

// Clique and separator tables are the ones compression shortens.
bool keeps_only_non_zero(const _bx_table_structure* table) noexcept
{
    return table->role == bx_table_role_clique || table->role == bx_table_role_separator;
}

// The memory estimate that compression reports on: the entries and CG rows
// of the clique and separator tables, 24 bytes per discrete node of a
// control's big table for a control with its discrete map, and 2 bytes per
// stored entry of the big table for a control with a 16-bit map.
size_t space_used(const _bx_domain_structure* domain) noexcept
{
    size_t entry_count = 0, cg_count = 0;
    for (const _bx_table_structure* table = domain->tables; table; table = table->next) {
        if (!keeps_only_non_zero(table)) continue;
        entry_count = _bx_size_add(entry_count, table->size);
        if (table->cg_width) cg_count = _bx_size_add(cg_count, _bx_size_multiply(table->cg_width, table->size));
    }
    size_t discrete_node_count = 0, position_count = 0;
    for (const _bx_control_structure* control = domain->controls; control; control = control->next) {
        const _bx_table_structure* big = control->big_probability;
        if (!big) continue;
        if (control->compressed_map)
            position_count = _bx_size_add(position_count, big->size);
        else
            discrete_node_count = _bx_size_add(discrete_node_count, big->discrete_count);
    }
    size_t space = _bx_size_multiply(sizeof(bx_number_t), entry_count);
    space = _bx_size_add(space, _bx_size_multiply(sizeof(double), cg_count));
    space = _bx_size_add(space, _bx_size_multiply(24, discrete_node_count));
    return _bx_size_add(space, _bx_size_multiply(2, position_count));
}

// What compression does to one table: the number of entries it keeps and,
// for a separator that loses entries, the position among its kept entries of
// each of its entries (dropped_entry for a dropped one).
struct table_compaction {
    size_t kept_count;
    uint16_t* positions;
};

// The work of one compression, indexed by table id and control id, released
// on every way out.
struct compression_work {
    table_compaction* tables = nullptr;    // table count + 1 records, by id
    uint16_t** maps = nullptr;             // control count + 1 new 16-bit maps, by id
    size_t* digits = nullptr;              // the odometer of a walk over a big table
    size_t table_count = 0;
    size_t control_count = 0;

    compression_work() = default;
    compression_work(const compression_work&) = delete;
    compression_work& operator=(const compression_work&) = delete;
    ~compression_work()
    {
        if (tables)
            for (size_t i = 0; i <= table_count; ++i) _bx_free(tables[i].positions);
        if (maps)
            for (size_t i = 0; i <= control_count; ++i) _bx_free(maps[i]);
        _bx_free(tables);
        _bx_free(maps);
        _bx_free(digits);
    }

    const table_compaction& of(const _bx_table_structure* table) const noexcept { return tables[table->id]; }
};

size_t count_non_zero(const _bx_table_structure* table) noexcept
{
    size_t count = 0;
    for (size_t i = 0; i < table->size; ++i) count += table->data[i] != 0;  // NaN counts as non-zero
    return count;
}

// Counts the entries every table keeps; table_too_large when a table other
// than a clique table would keep more than a 16-bit map can address.
bx_error_t count_kept_entries(_bx_domain_structure* domain, compression_work& work) noexcept
{
    for (const _bx_table_structure* table = domain->tables; table; table = table->next) {
        const bool shortened = keeps_only_non_zero(table) && table->size >= 1 && table->data;
        const size_t kept_count = shortened ? count_non_zero(table) : table->size;
        if (table->role != bx_table_role_clique && kept_count > largest_mapped_size)
            return _bx_set_error(bx_error_table_too_large);
        work.tables[table->id].kept_count = kept_count;
    }
    return bx_error_none;
}

// Gives every separator that loses entries the positions of its entries
// among the entries it keeps.
bx_error_t rank_separator_entries(_bx_domain_structure* domain, compression_work& work) noexcept
{
    for (const _bx_table_structure* table = domain->tables; table; table = table->next) {
        table_compaction& compaction = work.tables[table->id];
        if (table->role != bx_table_role_separator || compaction.kept_count == table->size) continue;
        auto* positions = _bx_allocate_array<uint16_t>(table->size);
        if (!positions) return bx_error_no_memory;
        uint16_t rank = 0;
        for (size_t i = 0; i < table->size; ++i) positions[i] = table->data[i] != 0 ? rank++ : dropped_entry;
        compaction.positions = positions;
    }
    return bx_error_none;
}

// Writes the new map of a control: for each entry its big table keeps, in
// order, the position among the small table's kept entries of the small
// entry it maps onto. `position_in_small(i)` gives that small entry's place
// among the small table's current entries for big entry i. A kept big entry
// that maps onto a dropped small entry would leave the map pointing nowhere;
// a calibrated tree has none (a zero separator entry is the sum of zero
// clique entries), so meeting one is an error, caught before anything
// changed.
template <class PositionInSmall>
bx_error_t fill_map(uint16_t* map, const _bx_table_structure* big, const table_compaction& big_compaction,
                    const table_compaction& small_compaction, PositionInSmall&& position_in_small) noexcept
{
    const bool drops = big_compaction.kept_count < big->size;
    size_t count = 0;
    for (size_t i = 0; i < big->size; ++i) {
        const size_t p = position_in_small(i);
        if (drops && big->data[i] == 0) continue;
        const size_t position = small_compaction.positions ? small_compaction.positions[p] : p;
        if (BX_NEVER(position >= largest_mapped_size || count >= big_compaction.kept_count))
            return _bx_set_error(bx_error_error);
        map[count++] = static_cast<uint16_t>(position);
    }
    if (BX_NEVER(count != big_compaction.kept_count)) return _bx_set_error(bx_error_error);
    return bx_error_none;
}

// The 16-bit map of a control of a domain that is not compressed yet: the
// big table's configurations are walked in index order through the node-order section of
// the control's discrete map (each big discrete node with its stride in the
// small table), keeping the small index as the sum of state x stride.
bx_error_t map_configurations(const _bx_control_structure* control, uint16_t* map,
                              compression_work& work) noexcept
{
    const _bx_table_structure* big = control->big_probability;
    const size_t d = big->discrete_count;
    const _bx_map_entry* section = control->discrete_map;
    if (BX_NEVER(!section)) return _bx_set_error(bx_error_error);
    size_t* digits = work.digits;
    std::fill_n(digits, d, size_t{0});
    size_t small_index = 0;
    return fill_map(map, big, work.of(big), work.of(control->small_probability), [&](size_t) {
        const size_t current = small_index;
        for (size_t j = d; j-- > 0;) {  // the odometer moves on to the next configuration
            if (++digits[j] < section[j].states) {
                small_index += section[j].stride;
                break;
            }
            small_index -= (section[j].states - 1) * section[j].stride;
            digits[j] = 0;
        }
        return current;
    });
}

// The 16-bit maps of every control, made beside the old maps: from the
// configurations on the first compression, from the stored entries and their
// current map when the domain is compressed again.
bx_error_t make_maps(_bx_domain_structure* domain, compression_work& work) noexcept
{
    size_t widest = 1;
    for (const _bx_control_structure* control = domain->controls; control; control = control->next)
        if (control->big_probability && control->big_probability->discrete_count > widest)
            widest = control->big_probability->discrete_count;
    work.digits = _bx_allocate_array<size_t>(widest);
    if (!work.digits) return bx_error_no_memory;
    for (_bx_control_structure* control = domain->controls; control; control = control->next) {
        const _bx_table_structure* big = control->big_probability;
        const _bx_table_structure* small = control->small_probability;
        if (!big || !small) continue;  // utility pairs: not in a domain of chance nodes
        const size_t count = big->discrete_count == 0 ? 1 : work.of(big).kept_count;
        uint16_t* map = _bx_allocate_array<uint16_t>(count == 0 ? 1 : count);
        if (!map) return bx_error_no_memory;
        work.maps[control->id] = map;
        if (big->discrete_count == 0) {
            map[0] = 0;
        } else if (const uint16_t* current = control->compressed_map) {
            if (bx_error_t result = fill_map(map, big, work.of(big), work.of(small),
                                             [current](size_t i) -> size_t { return current[i]; }))
                return result;
        } else if (bx_error_t result = map_configurations(control, map, work)) {
            return result;
        }
    }
    return bx_error_none;
}

// Moves the non-zero entries of a shortened table to the front, each with
// its CG row, and gives the arrays back down to the kept length.
void shorten_table(_bx_table_structure* table, size_t kept_count) noexcept
{
    bx_number_t* data = table->data;
    double* cg = table->cg_data;
    const size_t width = cg ? table->cg_width : 0;
    size_t count = 0;
    for (size_t i = 0; i < table->size; ++i) {
        if (data[i] == 0) continue;
        if (count != i) {
            data[count] = data[i];
            if (width) std::copy_n(cg + i * width, width, cg + count * width);
        }
        ++count;
    }
    _bx_shrink_table_data(table, kept_count);
    if (cg) table->cg_data = static_cast<double*>(_bx_shrink(cg, kept_count * width * sizeof(double)));
    table->size = kept_count;
}

// Installs the new maps (the discrete maps go: a compressed domain walks only
// the 16-bit maps) and shortens the tables.
void install_compressed_form(_bx_domain_structure* domain, compression_work& work) noexcept
{
    for (_bx_control_structure* control = domain->controls; control; control = control->next) {
        uint16_t*& map = work.maps[control->id];
        if (!map) continue;
        _bx_free(control->compressed_map);
        control->compressed_map = map;
        map = nullptr;
        _bx_free(control->discrete_map);
        control->discrete_map = nullptr;
    }
    for (_bx_table_structure* table = domain->tables; table; table = table->next) {
        const size_t kept_count = work.of(table).kept_count;
        if (kept_count != table->size) shorten_table(table, kept_count);
    }
    domain->compressed = 1;
}

bool only_chance_nodes(const _bx_domain_structure* domain) noexcept
{
    return domain->chance_count == domain->node_count;
}

bool some_tree_without_equilibrium(const _bx_domain_structure* domain) noexcept
{
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        if (tree->equilibrium == bx_equilibrium_none) return true;
    return false;
}

// Compresses a compiled domain in equilibrium; the ratio of the memory
// estimates after and before, or bx_mark_number with the domain unchanged.
double compress_domain(_bx_domain_structure* domain) noexcept
{
    const size_t before = space_used(domain);
    _bx_domain_number_tables(domain);  // the work is kept by table id
    compression_work work;
    work.table_count = domain->table_count;
    work.control_count = domain->control_count;
    work.tables = _bx_allocate_zeroed<table_compaction>(work.table_count + 1);
    work.maps = _bx_allocate_zeroed<uint16_t*>(work.control_count + 1);
    if (!work.tables || !work.maps) return bx_mark_number;
    if (count_kept_entries(domain, work) || rank_separator_entries(domain, work) || make_maps(domain, work))
        return bx_mark_number;
    install_compressed_form(domain, work);
    _bx_free_saved_potentials(domain);
    const double ratio = static_cast<double>(space_used(domain)) / static_cast<double>(before);
    _bx_error_code = bx_error_none;
    return ratio;
}

// Zeroes the smallest entries of a clique's table: the entries below the
// largest threshold epsilon / 2^k (k >= 1) under which they sum to less than
// epsilon. Entries equal to the threshold stay.
void approximate_clique(_bx_clique_structure* clique, double epsilon) noexcept
{
    _bx_table_structure* table = clique->probability_table;
    bx_number_t* data = table->data;
    const size_t size = table->size;
    double threshold = epsilon, mass;
    do {
        threshold /= 2;
        mass = 0.0;
        for (size_t i = 0; i < size; ++i)
            if (data[i] < threshold) mass += data[i];
    } while (!(mass < epsilon));
    for (size_t i = 0; i < size; ++i)
        if (data[i] < threshold) data[i] = 0;
    clique->mark = 1;
}

double approximation_constant(const _bx_domain_structure* domain) noexcept
{
    double constant = 1.0;
    for (const _bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next)
        constant *= tree->approximation_factor;
    return constant;
}

// Rebuilds the tree whose approximated tables failed to propagate and every
// tree after it (approximated but never propagated): left alone they would
// claim an equilibrium their tables do not hold. Each is reset from the node
// tables and calibrated without evidence, as after any failed propagation,
// so that the next propagation enters the evidence again; a compressed
// domain rebuilds its stored entries. The failure's code is kept.
void reset_unpropagated_trees(_bx_jt_structure* failed, bx_error_t result) noexcept
{
    for (_bx_jt_structure* tree = failed; tree; tree = tree->next)
        (void)_bx_jt_reset_inference_engine(tree, /*all_policies=*/1, /*calibrate=*/1);
    _bx_set_error(result);
}

// Approximates every clique table, then propagates every tree again; each
// tree's factor takes up the share of the probability of its evidence that
// the approximation kept. bx_mark_number with the code of a failed
// propagation (the trees propagated before it keep their new factors; it and
// the trees after it are reset).
double approximate_domain(_bx_domain_structure* domain, double epsilon) noexcept
{
    for (_bx_clique_structure* clique = domain->cliques; clique; clique = clique->next)
        approximate_clique(clique, epsilon);
    for (_bx_jt_structure* tree = domain->junction_trees; tree; tree = tree->next) {
        const double before = tree->normalization_constant, log_before = tree->log_normalization_constant;
        tree->running_normalization_constant = 1.0;
        tree->log_running_normalization_constant = 0.0;
        if (bx_error_t result =
                _bx_jt_global_propagate(tree, nullptr, tree->nodes, bx_equilibrium_sum, bx_evidence_mode_normal)) {
            reset_unpropagated_trees(tree, result);
            return bx_mark_number;
        }
        // The propagation multiplied the constant by the share that the
        // approximation kept; the factor takes that share over, so that the
        // product of the two stays the probability of the evidence the
        // tables hold (counted once), and later evidence is relative to the
        // kept mass.
        tree->approximation_factor *= tree->normalization_constant / before;
        tree->normalization_constant = before;
        tree->log_normalization_constant = log_before;
    }
    _bx_error_code = bx_error_none;
    return approximation_constant(domain);
}

bool has_slice(const _bx_table_structure* table) noexcept
{
    return table->role == bx_table_role_clique || table->role == bx_table_role_separator ||
           table->role == bx_table_role_belief;
}

// Makes the three arrays of the saved potentials, sized for the domain's
// clique, separator and belief tables: the entries always, the CG rows and
// the status bytes only when some table has them. no_memory leaves none.
bx_error_t allocate_saved_potentials(_bx_domain_structure* domain) noexcept
{
    size_t entry_count = 0, cg_count = 0, status_count = 0;
    for (const _bx_table_structure* table = domain->tables; table; table = table->next) {
        if (!has_slice(table)) continue;
        entry_count = _bx_size_add(entry_count, table->size);
        if (table->size) cg_count = _bx_size_add(cg_count, _bx_size_multiply(table->size, table->cg_width));
        status_count = _bx_size_add(status_count, table->continuous_count);
    }
    void* entries = _bx_allocate_array<bx_number_t>(entry_count == 0 ? 1 : entry_count);
    if (!entries) return bx_error_no_memory;
    void* cg = nullptr;
    if (cg_count && !(cg = _bx_allocate_array<double>(cg_count))) {
        _bx_free(entries);
        return bx_error_no_memory;
    }
    void* statuses = nullptr;
    if (status_count && !(statuses = _bx_allocate_array<signed char>(status_count))) {
        _bx_free(entries);
        _bx_free(cg);
        return bx_error_no_memory;
    }
    domain->saved_potentials[0] = entries;
    domain->saved_potentials[1] = cg;
    domain->saved_potentials[2] = statuses;
    return bx_error_none;
}

}  // namespace

BX_HOT_TEXT
void _bx_free_saved_potentials(_bx_domain_structure* domain) noexcept
{
    _bx_domain_drop_saved_slices(domain);
    for (void*& saved : domain->saved_potentials) {
        _bx_free(saved);
        saved = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Kept propagation

namespace bx::detail {

bx_error_t kept_propagation::keep(_bx_domain_structure* domain,
                                  const engine_vector<_bx_jt_structure*>& trees) noexcept
{
    auto kept = [&](const _bx_jt_structure* tree) {
        return std::binary_search(trees.begin(), trees.end(), tree);
    };
    return guard([&] {
        if (trees.empty()) return bx_error_none;
        // A table belongs to the tree of its first node (a propagated table
        // always has one).
        for (_bx_table_structure* table = domain->tables; table; table = table->next) {
            if (!has_slice(table) || !table->data || !table->nodes[0] ||
                !kept(table->nodes[0]->junction_tree))
                continue;
            tables_.push_back({table, entries_.size(), cg_.size(), statuses_.size()});
            entries_.insert(entries_.end(), table->data, table->data + table->size);
            if (table->cg_data)
                cg_.insert(cg_.end(), table->cg_data, table->cg_data + table->size * table->cg_width);
            if (table->cg_statuses)
                statuses_.insert(statuses_.end(), table->cg_statuses,
                                 table->cg_statuses + table->continuous_count);
        }
        for (_bx_jt_structure* tree : trees) {
            trees_.push_back({tree, *tree, conflicts_.size()});
            for (_bx_clique_structure** clique = tree->cliques; *clique; ++clique)
                conflicts_.push_back((*clique)->conflict);
        }
        if (domain->utility_count != 0)
            for (node_t* node = domain->first_node; node; node = node->next)
                if (node->category == bx_node_category_utility && kept(node->junction_tree))
                    utilities_.push_back({node, node->utility.expected_utility});
        return bx_error_none;
    });
}

void kept_propagation::put_back() const noexcept
{
    for (const kept_tree& k : trees_) {
        _bx_jt_structure* tree = k.tree;
        _bx_jt_clear_propagated_state(tree);
        tree->equilibrium = k.state.equilibrium;
        tree->evidence_mode = k.state.evidence_mode;
        tree->running_normalization_constant = k.state.running_normalization_constant;
        tree->normalization_constant = k.state.normalization_constant;
        tree->log_running_normalization_constant = k.state.log_running_normalization_constant;
        tree->log_normalization_constant = k.state.log_normalization_constant;
        tree->log_smallest_scale = k.state.log_smallest_scale;
        tree->log_ratio_span = k.state.log_ratio_span;
        tree->conflict = k.state.conflict;
        tree->approximation_factor = k.state.approximation_factor;
        const double* conflict = conflicts_.data() + k.conflicts;
        for (_bx_clique_structure** clique = tree->cliques; *clique; ++clique)
            (*clique)->conflict = *conflict++;
    }
    for (const kept_table& k : tables_) {
        _bx_table_structure* table = k.table;
        std::copy_n(entries_.data() + k.entries, table->size, table->data);
        if (table->cg_data) std::copy_n(cg_.data() + k.cg, table->size * table->cg_width, table->cg_data);
        if (table->cg_statuses)
            std::copy_n(statuses_.data() + k.statuses, table->continuous_count, table->cg_statuses);
    }
    for (const kept_utility& k : utilities_) k.node->utility.expected_utility = k.expected_utility;
}

}  // namespace bx::detail

// ---------------------------------------------------------------------------
// Public functions

BX_API double bx_domain_compress(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_number);
    BX_REQUIRE(only_chance_nodes(domain), bx_mark_number);
    BX_REQUIRE(!domain->chain_blocks, bx_mark_number);
    return bx::detail::call(bx_mark_number, [&] {
        if (!domain->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_number);
        if (some_tree_without_equilibrium(domain)) return _bx_fail(bx_error_no_equilibrium, bx_mark_number);
        return compress_domain(domain);
    });
}

BX_API int bx_domain_is_compressed(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_flag);
    _bx_error_code = bx_error_none;
    return domain->compressed;
}

BX_API double bx_domain_approximate(bx_domain_t domain, double epsilon)
{
    BX_REQUIRE(domain, bx_mark_number);
    BX_REQUIRE(only_chance_nodes(domain), bx_mark_number);
    BX_REQUIRE(epsilon > 0, bx_mark_number);  // false for NaN too
    return bx::detail::call(bx_mark_number, [&] {
        if (!domain->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_number);
        if (_bx_domain_evidence_to_propagate(domain) || !_bx_domain_equilibrium_is_sum_normal(domain))
            return _bx_fail(bx_error_usage, bx_mark_number);
        return approximate_domain(domain, epsilon);
    });
}

BX_API double bx_domain_get_approximation_constant(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_number);
    if (!domain->compiled) return _bx_fail(bx_error_not_compiled, bx_mark_number);
    _bx_error_code = bx_error_none;
    return approximation_constant(domain);
}

BX_API bx_status_t bx_domain_save_to_memory(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(domain->decision_count == 0, bx_mark_status);
    return bx::detail::call_status([&] {
        if (!domain->compiled) return bx_error_not_compiled;
        if (_bx_domain_evidence_is_propagated(domain) || !_bx_domain_equilibrium_is_sum_normal(domain))
            return bx_error_usage;
        if (!domain->saved_potentials[0]) {
            if (bx_error_t result = allocate_saved_potentials(domain)) return result;
            _bx_domain_index_saved_potentials(domain);
        }
        _bx_copy_saved_potentials(domain, nullptr, /*restore=*/0);
        return bx_error_none;
    });
}

BX_API bx_status_t bx_domain_reclaim_memory_tables(bx_domain_t domain)
{
    BX_REQUIRE(domain, bx_mark_status);
    _bx_free_saved_potentials(domain);
    return _bx_set_error(bx_error_none);
}
