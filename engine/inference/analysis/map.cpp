// map.cpp: MAP configurations: for a set of discrete nodes, every
// configuration whose probability given the evidence is at least a bound,
// with that probability, most probable first. Configurations are found by
// simulating the compiled domain: each new one is entered as evidence and
// propagated, and the ratio of the new normalization constant to the
// initial one is its probability. The search stops once the probability
// mass not yet found is too small to hide another configuration of the
// bound's probability. The results stay in the domain until the next
// successful search or uncompilation.
#include "inference/analysis/analysis.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace {

using node_t = _bx_node_structure;

constexpr size_t no_item = static_cast<size_t>(-1);
constexpr size_t first_capacity = 64;
constexpr size_t first_bucket_count = 31;

// A configuration found: its probability, its states (one per MAP node,
// owned until it moves into the domain's results) and the next item of its
// hash bucket.
struct map_item {
    double probability;
    size_t* states;
    size_t next;
};

// The configurations found by one search, with a hash table over their
// states, and the configuration drawn last.
struct configuration_collection {
    double pmin = 0.0;
    node_t* const* nodes = nullptr;
    size_t node_count = 0;
    double sum = 0.0;                   // of the probabilities found
    map_item* items = nullptr;
    size_t count = 0;
    size_t capacity = 0;
    size_t* buckets = nullptr;          // the first item of each bucket, or no_item
    size_t bucket_count = 0;
    size_t* drawn = nullptr;            // the states of the configuration drawn last

    configuration_collection() = default;
    configuration_collection(const configuration_collection&) = delete;
    configuration_collection& operator=(const configuration_collection&) = delete;
    ~configuration_collection() { free_configuration_collection(); }

    // Frees every item's states still owned, the items, the buckets and the
    // scratch configuration.
    void free_configuration_collection() noexcept
    {
        for (size_t i = 0; i < count; ++i) _bx_free(items[i].states);
        _bx_free(items);
        _bx_free(buckets);
        _bx_free(drawn);
        items = nullptr;
        buckets = nullptr;
        drawn = nullptr;
        count = 0;
    }
};

size_t hash(const configuration_collection& collection, const size_t* states) noexcept
{
    size_t h = 0;
    for (size_t i = 0; i < collection.node_count; ++i)
        h = (h * collection.nodes[i]->discrete.number_of_states + states[i]) % collection.bucket_count;
    return h;
}

// Empties every bucket and inserts every item again, in item order, at the
// head of its bucket.
void recompute_hash_table(configuration_collection& collection) noexcept
{
    std::fill_n(collection.buckets, collection.bucket_count, no_item);
    for (size_t i = 0; i < collection.count; ++i) {
        const size_t h = hash(collection, collection.items[i].states);
        collection.items[i].next = collection.buckets[h];
        collection.buckets[h] = i;
    }
}

bool holds(const configuration_collection& collection, size_t h, const size_t* states) noexcept
{
    for (size_t i = collection.buckets[h]; i != no_item; i = collection.items[i].next)
        if (std::equal(states, states + collection.node_count, collection.items[i].states)) return true;
    return false;
}

bx_error_t build_collection(configuration_collection& collection, node_t* const* nodes, double pmin) noexcept
{
    collection.pmin = pmin;
    collection.nodes = nodes;
    collection.node_count = _bx_node_list_length(nodes);
    collection.items = _bx_allocate_array<map_item>(first_capacity);
    collection.buckets = _bx_allocate_array<size_t>(first_bucket_count);
    collection.drawn = _bx_allocate_array<size_t>(collection.node_count);
    if (!collection.items || !collection.buckets || !collection.drawn) return bx_error_no_memory;
    collection.capacity = first_capacity;
    collection.bucket_count = first_bucket_count;
    std::fill_n(collection.buckets, first_bucket_count, no_item);
    return bx_error_none;
}

bool is_prime(size_t n) noexcept
{
    if (n < 2) return false;
    for (size_t d = 2; d * d <= n; ++d)
        if (n % d == 0) return false;
    return true;
}

// The smallest odd prime at least n.
size_t odd_prime_from(size_t n) noexcept
{
    size_t p = n < 3 ? 3 : n | 1;
    while (!is_prime(p)) p += 2;
    return p;
}

// Doubles the item array and grows the hash table to the smallest odd prime
// of buckets not below the old capacity - 1, rehashing every item. no_memory
// leaves the collection as it was.
bx_error_t grow_collection(configuration_collection& collection) noexcept
{
    const size_t bucket_count = odd_prime_from(collection.capacity - 1);
    auto* buckets = _bx_allocate_array<size_t>(bucket_count);
    if (!buckets) return bx_error_no_memory;
    auto* items = _bx_reallocate_array(collection.items, _bx_size_multiply(2, collection.capacity));
    if (!items) {
        _bx_free(buckets);
        return bx_error_no_memory;
    }
    collection.items = items;
    collection.capacity *= 2;
    _bx_free(collection.buckets);
    collection.buckets = buckets;
    collection.bucket_count = bucket_count;
    recompute_hash_table(collection);
    return bx_error_none;
}

// Appends the drawn configuration with its probability, growing the
// collection when it is full.
bx_error_t add_configuration(configuration_collection& collection, double probability) noexcept
{
    if (collection.count == collection.capacity)
        if (bx_error_t result = grow_collection(collection)) return result;
    auto* states = _bx_allocate_array<size_t>(collection.node_count);
    if (!states) return bx_error_no_memory;
    std::copy_n(collection.drawn, collection.node_count, states);
    const size_t h = hash(collection, states);
    collection.items[collection.count] = {probability, states, collection.buckets[h]};
    collection.buckets[h] = collection.count++;
    collection.sum += probability;
    return bx_error_none;
}

// The number of configurations of the MAP nodes, saturating.
size_t configuration_count(const configuration_collection& collection) noexcept
{
    size_t count = 1;
    for (size_t i = 0; i < collection.node_count; ++i)
        count = _bx_size_multiply(count, collection.nodes[i]->discrete.number_of_states);
    return count;
}

// The search may stop when the mass not found cannot hold a configuration of
// probability pmin (with a margin of 1/16), when every configuration of the
// MAP nodes has been found, or when the probabilities found add up to 1
// within their rounding: each is the ratio of two normalization constants,
// each rounded in the number type over the domain's nodes and cliques, and
// the sum adds one rounding per term. Ending on the running sum means a call
// returns even when pmin lies below that rounding; a run of draws that find
// nothing new never ends it, since a rare configuration above pmin may still
// be missing.
bool search_is_done(const configuration_collection& collection, const _bx_domain_structure* domain) noexcept
{
    const double remaining = 1.0 - collection.sum;
    if (0.9375 * collection.pmin > remaining) return true;
    if (collection.count == configuration_count(collection)) return true;
    const double rounding = std::numeric_limits<bx_number_t>::epsilon() *
                            static_cast<double>(collection.count + domain->node_count + domain->clique_count);
    return remaining <= rounding;
}

// Enters the drawn configuration of the MAP nodes as evidence, propagates,
// reads its probability and takes the evidence out again. *probability is
// P(drawn configuration, evidence) / P(evidence).
bx_error_t measure_drawn_configuration(_bx_domain_structure* domain, configuration_collection& collection,
                                       double c0, double* probability) noexcept
{
    for (size_t i = 0; i < collection.node_count; ++i)
        _bx_node_select_state(collection.nodes[i], collection.drawn[i]);
    const bx_error_t propagated = _bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal);
    double c = 0.0;
    if (!propagated) c = bx_domain_get_normalization_constant(domain);
    for (size_t i = 0; i < collection.node_count; ++i) _bx_node_retract_findings(collection.nodes[i]);
    if (propagated) return _bx_set_error(propagated);
    if (c < 0) return static_cast<bx_error_t>(_bx_error_code);
    *probability = c / c0;
    return bx_error_none;
}

// Moves every configuration of probability at least pmin, in the order found,
// into the domain's results (freeing the previous ones), then sorts them by
// descending probability; among equal probabilities the one found first
// stays in front.
bx_error_t keep_results(_bx_domain_structure* domain, configuration_collection& collection) noexcept
{
    size_t k = 0;
    for (size_t i = 0; i < collection.count; ++i) k += collection.items[i].probability >= collection.pmin;
    size_t** configurations = nullptr;
    double* probabilities = nullptr;
    if (k > 0) {
        configurations = _bx_allocate_array<size_t*>(k);
        probabilities = _bx_allocate_array<double>(k);
        if (!configurations || !probabilities) {
            _bx_free(configurations);
            _bx_free(probabilities);
            return bx_error_no_memory;
        }
    }
    for (size_t i = 0; i < domain->map_count; ++i) _bx_free(domain->map_configurations[i]);
    _bx_free(domain->map_configurations);
    _bx_free(domain->map_probabilities);
    size_t l = 0;
    for (size_t i = 0; i < collection.count; ++i) {
        map_item& item = collection.items[i];
        if (!(item.probability >= collection.pmin)) continue;
        configurations[l] = item.states;
        probabilities[l++] = item.probability;
        item.states = nullptr;
    }
    for (size_t i = 0; i < k; ++i) {
        size_t largest = i;
        for (size_t j = i + 1; j < k; ++j)
            if (probabilities[j] > probabilities[largest]) largest = j;
        std::swap(probabilities[i], probabilities[largest]);
        std::swap(configurations[i], configurations[largest]);
    }
    domain->map_configurations = configurations;
    domain->map_probabilities = probabilities;
    domain->map_count = k;
    domain->map_node_count = collection.node_count;
    return bx_error_none;
}

// Draws and measures configurations until the search is done, then keeps the
// results. The client's evidence is entered and propagated throughout,
// except while a drawn configuration is measured.
bx_error_t search(_bx_domain_structure* domain, configuration_collection& collection, double c0) noexcept
{
    for (;;) {
        if (bx_error_t result = _bx_domain_simulate(domain)) return result;
        for (size_t i = 0; i < collection.node_count; ++i)
            collection.drawn[i] = static_cast<size_t>(collection.nodes[i]->discrete.sampled_state);
        if (holds(collection, hash(collection, collection.drawn), collection.drawn)) continue;
        double probability = 0.0;
        if (bx_error_t result = measure_drawn_configuration(domain, collection, c0, &probability)) return result;
        if (bx_error_t result = _bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal))
            return result;
        if (bx_error_t result = add_configuration(collection, probability)) return result;
        if (search_is_done(collection, domain)) return keep_results(domain, collection);
    }
}

bool has_discrete_nodes_only(node_t* const* nodes) noexcept
{
    for (node_t* const* node = nodes; *node; ++node)
        if (!_bx_is_discrete(*node)) return false;
    return true;
}

bool some_has_evidence(node_t* const* nodes) noexcept
{
    for (node_t* const* node = nodes; *node; ++node)
        if (_bx_node_evidence_is_entered(*node)) return true;
    return false;
}

// Creates the entered findings that the search writes, before it starts.
bx_error_t prepare_findings(node_t* const* nodes) noexcept
{
    for (node_t* const* node = nodes; *node; ++node)
        if (bx_error_t result = _bx_node_ensure_entered_findings(*node)) return result;
    return bx_error_none;
}

bx_error_t find_map_configurations(_bx_domain_structure* domain, node_t* const* nodes, double pmin) noexcept
{
    if (!domain->compiled) return bx_error_not_compiled;
    if (!_bx_domain_equilibrium_is_sum_normal(domain) || _bx_domain_evidence_to_propagate(domain) ||
        _bx_domain_tables_to_propagate(domain) || some_has_evidence(nodes))
        return bx_error_usage;
    const double c0 = bx_domain_get_normalization_constant(domain);
    if (c0 < 0) return static_cast<bx_error_t>(_bx_error_code);
    if (c0 == 0) return bx_error_usage;
    configuration_collection collection;
    bx_error_t result = build_collection(collection, nodes, pmin);
    if (!result) result = prepare_findings(nodes);
    if (!result) result = search(domain, collection, c0);
    if (result) {
        // The client's evidence is propagated again before the first error
        // is reported; the findings of the MAP nodes are already retracted.
        (void)_bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal);
        return _bx_set_error(result);
    }
    return bx_error_none;
}

bool holds_results(const _bx_domain_structure* domain) noexcept
{
    return domain->map_node_count != 0;
}

}  // namespace

size_t _bx_domain_get_number_of_map_nodes(const _bx_domain_structure* domain) noexcept
{
    return domain->map_node_count;
}

BX_API bx_status_t bx_domain_find_map_configurations(bx_domain_t domain, bx_node_t* nodes, double pmin)
{
    BX_REQUIRE(domain, bx_mark_status);
    BX_REQUIRE(domain->decision_count == 0, bx_mark_status);
    BX_REQUIRE(nodes && nodes[0], bx_mark_status);
    BX_REQUIRE(_bx_nodes_are_distinct(domain, nodes), bx_mark_status);
    BX_REQUIRE(has_discrete_nodes_only(nodes), bx_mark_status);
    BX_REQUIRE(pmin > 0 && pmin <= 1, bx_mark_status);  // false for NaN too
    return bx::detail::call_status([&] { return find_map_configurations(domain, nodes, pmin); });
}

BX_API size_t bx_domain_get_number_of_map_configurations(bx_domain_t domain)
{
    BX_REQUIRE(domain && holds_results(domain), bx_mark_count);
    _bx_error_code = bx_error_none;
    return domain->map_count;
}

BX_API const size_t* bx_domain_get_map_configuration(bx_domain_t domain, size_t index)
{
    BX_REQUIRE(domain && index < domain->map_count, nullptr);
    _bx_error_code = bx_error_none;
    return domain->map_configurations[index];
}

BX_API double bx_domain_get_probability_of_map_configuration(bx_domain_t domain, size_t index)
{
    BX_REQUIRE(domain && index < domain->map_count, bx_mark_number);
    _bx_error_code = bx_error_none;
    return domain->map_probabilities[index];
}
