// chain.cpp: chain-graph blocks: groups of discrete chance nodes joined by
// undirected dependence, whose joint distribution given their parents is the
// normalized product of the block's potentials; adding a potential merges
// the blocks of its heads into one.
#include "model/model.h"

#include "tables/tables.h"

_bx_chain_block_structure* _bx_new_chain_block(_bx_domain_structure* domain) noexcept
{
    auto* block = _bx_allocate_zeroed<_bx_chain_block_structure>();
    if (!block) return nullptr;
    block->domain = domain;
    block->next = domain->chain_blocks;
    if (block->next) block->next->previous = block;
    domain->chain_blocks = block;
    return block;
}

void _bx_link_chain_blocks(_bx_domain_structure* domain) noexcept
{
    _bx_chain_block_structure* previous = nullptr;
    for (_bx_chain_block_structure* block = domain->chain_blocks; block; block = block->next) {
        block->previous = previous;
        previous = block;
    }
}

_bx_chain_block_structure** _bx_chain_blocks_oldest_first(const _bx_domain_structure* domain) noexcept
{
    size_t count = 0;
    for (const _bx_chain_block_structure* block = domain->chain_blocks; block; block = block->next) ++count;
    auto** blocks = _bx_allocate_array<_bx_chain_block_structure*>(count + 1);
    if (!blocks) return nullptr;
    blocks[count] = nullptr;
    bx::detail::count_walk_steps(count);
    for (_bx_chain_block_structure* block = domain->chain_blocks; block; block = block->next) blocks[--count] = block;
    return blocks;
}

void _bx_free_chain_block(_bx_chain_block_structure* block) noexcept
{
    if (!block) return;
    // Unlinked through its newer neighbour, in one step: the blocks that a
    // new potential merges lie anywhere in a long list.
    _bx_chain_block_structure** link = block->previous ? &block->previous->next : &block->domain->chain_blocks;
    if (!BX_NEVER(*link != block)) {
        *link = block->next;
        if (block->next) block->next->previous = block->previous;
    }
    bx::detail::count_walk_steps(1);
    _bx_free(block->members);
    _bx_free(block->potentials);
    _bx_free(block->potential_controls);
    _bx_free(block);
}

namespace {

// The checks of a new potential whose heads are heads[0 .. n-1], the nodes
// before them being the conditioning nodes: usage or cyclic_network.
bx_error_t check_potential(_bx_node_structure* const* nodes, size_t conditioning_count,
                           size_t n) noexcept
{
    _bx_node_structure* const* heads = nodes + conditioning_count;
    for (size_t i = 0; i < n; ++i) {
        if (heads[i]->category != bx_node_category_chance) return _bx_set_error(bx_error_usage);
        for (size_t c = 0; c < conditioning_count; ++c)
            if (!_bx_node_in_list(nodes[c], _bx_node_parents(heads[i]))) return _bx_set_error(bx_error_usage);
    }
    // Heads joined by a directed path would make the chain graph cyclic;
    // heads of one block already are one unit.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = i + 1; j < n; ++j) {
            if (heads[i]->chain_block && heads[i]->chain_block == heads[j]->chain_block) continue;
            int forward = _bx_path_exists(heads[i], heads[j]);
            int backward = forward == 0 ? _bx_path_exists(heads[j], heads[i]) : 0;
            if (forward < 0 || backward < 0) return _bx_set_error(bx_error_no_memory);
            if (forward || backward) return _bx_set_error(bx_error_cyclic_network);
        }
    return bx_error_none;
}

// True when the block of heads[i] is also the block of an earlier head.
bool block_seen_before(_bx_node_structure* const* heads, size_t i) noexcept
{
    for (size_t j = 0; j < i; ++j)
        if (heads[j]->chain_block == heads[i]->chain_block) return true;
    return false;
}

}  // namespace

bx_error_t _bx_domain_add_chain_potential(_bx_domain_structure* domain, _bx_table_structure* table,
                                          size_t n) noexcept
{
    if (!domain || !table || table->domain != domain || n < 2 || table->continuous_count != 0 ||
        n > table->discrete_count || table->kind != bx_table_kind_probability)
        return _bx_set_error(bx_error_usage);
    size_t conditioning_count = table->discrete_count - n;
    if (bx_error_t result = check_potential(table->nodes, conditioning_count, n)) return result;
    _bx_node_structure* const* heads = table->nodes + conditioning_count;

    // The new block takes the heads that are in no block, and the members and
    // potentials of every distinct block that a head belongs to.
    size_t member_count = 0, potential_count = 1;
    for (size_t i = 0; i < n; ++i) {
        _bx_chain_block_structure* old = heads[i]->chain_block;
        if (!old) {
            ++member_count;
        } else if (!block_seen_before(heads, i)) {
            member_count += _bx_node_list_length(old->members);
            potential_count += _bx_table_list_length(old->potentials);
        }
    }
    _bx_chain_block_structure* block = _bx_new_chain_block(domain);
    if (!block) return bx_error_no_memory;
    block->members = _bx_allocate_array<_bx_node_structure*>(_bx_size_add(member_count, 1));
    block->potentials = block->members
                            ? _bx_allocate_array<_bx_table_structure*>(_bx_size_add(potential_count, 1))
                            : nullptr;
    if (!block->potentials) {
        _bx_free_chain_block(block);
        return _bx_set_error(bx_error_no_memory);
    }

    // Nothing can fail from here on: move the heads and the old blocks over.
    size_t members = 0, potentials = 0;
    for (size_t i = 0; i < n; ++i) {
        _bx_node_structure* head = heads[i];
        _bx_chain_block_structure* old = head->chain_block;
        if (!old) {
            block->members[members++] = head;
            head->chain_block = block;
        } else if (old != block) {
            for (_bx_node_structure** member = old->members; *member; ++member) {
                block->members[members++] = *member;
                (*member)->chain_block = block;
            }
            for (_bx_table_structure** potential = old->potentials; potential && *potential; ++potential)
                block->potentials[potentials++] = *potential;
            _bx_free_chain_block(old);
        }
    }
    block->members[members] = nullptr;
    block->potentials[potentials++] = table;
    block->potentials[potentials] = nullptr;

    table->role = bx_table_role_node;  // potentials survive uncompilation
    _bx_domain_uncompile(domain);
    return _bx_set_error(bx_error_none);
}
