// chain.cpp: chain-graph blocks: groups of discrete chance nodes joined by
// undirected dependence, whose joint distribution given their parents is the
// normalized product of the block's potentials.
#include "model/model.h"

_bx_chain_block_structure* _bx_new_chain_block(_bx_domain_structure* domain) noexcept
{
    auto* block = _bx_allocate_zeroed<_bx_chain_block_structure>();
    if (!block) return nullptr;
    block->domain = domain;
    block->next = domain->chain_blocks;
    domain->chain_blocks = block;
    return block;
}

void _bx_free_chain_block(_bx_chain_block_structure* block) noexcept
{
    if (!block) return;
    for (_bx_chain_block_structure** link = &block->domain->chain_blocks; *link;
         link = &(*link)->next)
        if (*link == block) {
            *link = block->next;
            break;
        }
    _bx_free(block->members);
    _bx_free(block->potentials);
    _bx_free(block->potential_controls);
    _bx_free(block);
}
