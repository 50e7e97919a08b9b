// dseparation.cpp: which nodes are d-connected to, or d-separated from, a
// set of source nodes given hard and soft evidence: a marking traversal over
// the directed graph in the manner of the Bayes ball, chain-graph blocks
// handled as units. It answers the public queries, restricts propagation to
// the nodes whose beliefs new evidence can change, tests the separation of
// requisite parents, and finds sensitivity sets.
//
// Node marks during a traversal (0 before and after every operation):
//    0  unvisited, no ancestor of evidence or of a source
//    2  ancestor of evidence or of a source (itself included), not yet visited
//    1  hard evidence
//   -1  visited: d-connected, the ball passes through it
//   -2  reached as a descendant that is no ancestor: d-connected, nothing passes
//
// The walks use an explicit stack (the domain's walk stack) instead of
// recursion, so that long chains cannot overflow the call stack. A node is
// claimed (its mark set) when it is pushed, and a claimed node's mark never
// returns to the value that allowed the claim, so every node is pushed at most
// once per walk. The marks reached do not depend on the order of the walk:
// each walk computes the closure of a fixed relation over marks that only
// move one way.
#include "inference/propagation/propagation.h"

namespace {

using node_t = _bx_node_structure;

class walk {
public:
    // A walk of the whole graph, or (tree given) one from the nodes of a
    // junction tree that never enters a node without a kind: a utility or
    // function node has only such nodes below it, and the chance and
    // decision nodes linked to the tree's nodes are the tree's, so that walk
    // marks the tree's nodes alone, as they would be marked by the walk of
    // the whole graph.
    explicit walk(_bx_domain_structure* domain, const _bx_jt_structure* tree = nullptr) noexcept
        : domain_(domain), tree_(tree)
    {
    }

    // Whether a decision node that the walk can mark has mark 2 (it is an
    // ancestor of evidence or of a source, and is not hard evidence). Out of
    // line, as the two decision steps below: domains without decision nodes
    // never run them.
    [[gnu::noinline]] bool some_decision_is_ancestor() const noexcept
    {
        return !for_each_decision([](const node_t* node) { return node->mark != 2; });
    }

    // For each decision node with mark 2 that is no source, in the order of
    // the domain's node list or the tree's: without strict, marks the
    // ancestors of its parents, following decision parents; with strict,
    // returns false at the first.
    [[gnu::noinline]] bool mark_ancestors_of_decisions(node_t* const* sources, bool strict) noexcept
    {
        return for_each_decision([&](const node_t* node) {
            if (node->mark != 2 || _bx_node_in_list(node, sources)) return true;
            if (strict) return false;
            for (node_t** parent = _bx_node_parents(node); parent && *parent; ++parent)
                if ((*parent)->mark == 0) mark_ancestors(*parent, true);
            return true;
        });
    }

    // Room for every node of the domain; 0 or no_memory.
    bx_error_t reserve() noexcept
    {
        return _bx_allocate_node_array(&domain_->walk_stack, &domain_->walk_stack_capacity,
                                       domain_->node_count + 1);
    }

    // Marks v and its ancestors 2 (chain blocks as units); decision nodes'
    // parents are followed only when asked.
    BX_HOT_TEXT_CLANG
    void mark_ancestors(node_t* v, bool follow_decisions) noexcept
    {
        claim_unit(v, 2);
        while (size_) {
            node_t* node = pop();
            if (node->category == bx_node_category_decision && !follow_decisions) continue;
            for (node_t** parent = _bx_node_parents(node); parent && *parent; ++parent)
                if ((*parent)->mark == 0) claim_unit(*parent, 2);
        }
    }

    // Visits every node the ball reaches from the start (mark 2 -> -1); the
    // descendants met that are no ancestors get -2 and pass nothing on.
    BX_HOT_TEXT
    void run_ball(node_t* start, node_t* const* sources, bool free) noexcept
    {
        sources_ = sources;
        free_ = free;
        visit(start);
        while (size_) {
            node_t* node = pop();
            if (node->mark == -2)
                descend_from(node);
            else
                pass_ball(node);
        }
    }

private:
    void push(node_t* node) noexcept { domain_->walk_stack[size_++] = node; }
    node_t* pop() noexcept { return domain_->walk_stack[--size_]; }

    void claim_unit(node_t* node, int mark) noexcept
    {
        if (_bx_chain_block_structure* block = node->chain_block) {
            for (node_t** member = block->members; *member; ++member)
                if ((*member)->mark != mark) {
                    (*member)->mark = mark;
                    push(*member);
                }
        } else {
            node->mark = mark;
            push(node);
        }
    }

    void visit(node_t* node) noexcept
    {
        if (node->mark != 2) return;
        node->mark = -1;
        push(node);
    }

    void visit_parents_of(const node_t* node) noexcept
    {
        for (node_t** parent = _bx_node_parents(node); parent && *parent; ++parent)
            if ((*parent)->mark == 2) visit(*parent);
    }

    bool decision_source(const node_t* node) const noexcept
    {
        return !free_ && node->category == bx_node_category_decision &&
               _bx_node_in_list(node, sources_);
    }

    bool enters(const node_t* node) const noexcept { return !tree_ || _bx_has_kind(node); }

    // Calls step on every decision node that the walk can mark, those of the
    // domain's node list or of the tree, in that order, while it returns
    // true; false when one returned false.
    template <class Step>
    bool for_each_decision(Step&& step) const noexcept
    {
        size_t count = 0;
        bool completed = true;
        if (tree_) {
            for (node_t** node = tree_->nodes; completed && *node; ++node, ++count)
                if ((*node)->category == bx_node_category_decision) completed = step(*node);
        } else {
            for (node_t* node = domain_->first_node; completed && node; node = node->next, ++count)
                if (node->category == bx_node_category_decision) completed = step(node);
        }
        bx::detail::count_walk_steps(count);
        return completed;
    }

    void descend_from(const node_t* node) noexcept
    {
        for (node_t** child = _bx_node_children(node); child && *child; ++child)
            if ((*child)->mark == 0 && enters(*child)) claim_unit(*child, -2);
    }

    void pass_ball(node_t* v) noexcept
    {
        if (!decision_source(v)) visit_parents_of(v);
        for (node_t** child = _bx_node_children(v); child && *child; ++child) {
            node_t* c = *child;
            int mark = c->mark;
            if (mark == 0) {
                if (enters(c)) claim_unit(c, -2);
                continue;
            }
            if (mark == 2) {
                if (!decision_source(c)) visit(c);
            } else if (mark == 1) {
                // The ball passes through the evidence to c's other parents.
                if (free_ || c->category != bx_node_category_decision) visit_parents_of(c);
            }
            if (_bx_chain_block_structure* block = c->chain_block)
                for (node_t** member = block->members; *member; ++member)
                    if ((*member)->mark > 0) visit_parents_of(*member);
        }
        if (_bx_chain_block_structure* block = v->chain_block)
            for (_bx_table_structure** potential = block->potentials; potential && *potential;
                 ++potential)
                if (_bx_node_in_list(v, (*potential)->nodes))
                    for (node_t** member = (*potential)->nodes; *member; ++member)
                        if ((*member)->mark == 2) visit(*member);
    }

    _bx_domain_structure* domain_;
    const _bx_jt_structure* tree_;
    size_t size_ = 0;
    node_t* const* sources_ = nullptr;
    bool free_ = true;
};

void clear_marks(_bx_domain_structure* domain) noexcept
{
    size_t count = 0;
    for (node_t* node = domain->first_node; node; node = node->next, ++count) node->mark = 0;
    bx::detail::count_walk_steps(count);
}

// Marks the nodes d-connected to the sources (negative marks). Fails (returns
// false, marks left set) in the decision-node cases when strict is set. The
// walk stack must have been reserved. The sources and the evidence are nodes
// of the walk's tree, if it has one; the marks reached from them do not
// depend on the order in which the decisions are taken, so a tree's marking
// takes its own decisions in its own order.
BX_HOT_TEXT
bool mark_d_connected_nodes(walk& w, _bx_domain_structure* domain, node_t* const* sources,
                            node_t* const* hard, node_t* const* soft, bool strict) noexcept
{
    for (node_t* const* node = hard; *node; ++node)
        if ((*node)->mark == 0) w.mark_ancestors(*node, false);
    for (node_t* const* node = soft; *node; ++node)
        if ((*node)->mark == 0) w.mark_ancestors(*node, false);
    for (node_t* const* node = hard; *node; ++node) (*node)->mark = 1;

    bool decisions = domain->decision_count != 0;
    if (decisions && strict && w.some_decision_is_ancestor()) return false;

    for (node_t* const* node = sources; *node; ++node)
        if ((*node)->mark == 0) w.mark_ancestors(*node, false);

    if (decisions && !w.mark_ancestors_of_decisions(sources, strict)) return false;

    bool free = domain->chance_count == domain->node_count;
    for (node_t* const* node = sources; *node; ++node)
        if ((*node)->mark == 2) w.run_ball(*node, sources, free);
    return true;
}

// The public queries: the d-connected (or, with connected false, the
// d-separated) nodes, in the domain's d-separation result array.
node_t** test_d_separation(_bx_domain_structure* domain, node_t* const* sources,
                           node_t* const* hard, node_t* const* soft, bool connected) noexcept
{
    if (!domain || !sources || !hard || !soft || !_bx_nodes_are_distinct(domain, sources) ||
        !_bx_nodes_are_distinct(domain, hard) || !_bx_nodes_are_distinct(domain, soft)) {
        _bx_error_code = bx_error_usage;
        return nullptr;
    }
    _bx_error_code = bx_error_none;
    if (domain->chance_count + domain->decision_count != domain->node_count)
        for (node_t* const* list : {sources, hard, soft})
            for (node_t* const* node = list; *node; ++node)
                if (!_bx_has_kind(*node)) {
                    _bx_error_code = bx_error_usage;
                    return nullptr;
                }
    if (_bx_allocate_node_array(&domain->dsep_result, &domain->dsep_capacity, domain->node_count + 1))
        return nullptr;
    walk w(domain);
    if (w.reserve()) return nullptr;

    bool marked = mark_d_connected_nodes(w, domain, sources, hard, soft, /*strict=*/true);
    size_t count = 0;
    for (node_t* node = domain->first_node; node; node = node->next) {
        if ((node->mark < 0) == connected) domain->dsep_result[count++] = node;
        node->mark = 0;
    }
    domain->dsep_result[count] = nullptr;
    if (!marked) {
        _bx_error_code = bx_error_invalid_evidence;
        return nullptr;
    }
    _bx_error_code = bx_error_none;
    return domain->dsep_result;
}

// Puts the nodes of list[0 .. count) that pass the test at the front and the
// others behind them: scanning from the front, a node that fails is written at
// the current end, the end moves back, and the node found there moves into the
// scanned slot, which is examined again. The front part is terminated; the
// back part follows that terminator and is terminated by list[count + 1].
template <class Test>
void partition(node_t** list, size_t count, Test&& test) noexcept
{
    // The back part ends one slot later than the input, behind the front's
    // terminator.
    list[count + 1] = nullptr;
    size_t front = 0, end = count;
    while (front < end) {
        if (test(list[front])) {
            ++front;
            continue;
        }
        node_t* failing = list[front];
        --end;
        list[front] = list[end];
        list[end + 1] = failing;
    }
    list[front] = nullptr;
}

}  // namespace

BX_HOT_TEXT
void _bx_domain_free_dseparation_arrays(_bx_domain_structure* domain) noexcept
{
    _bx_free(domain->dsep_result);
    _bx_free(domain->dconnect_scratch);
    domain->dsep_result = domain->dconnect_scratch = nullptr;
    domain->dsep_capacity = domain->dconnect_capacity = 0;
}

BX_API bx_node_t* bx_domain_get_d_connected_nodes(bx_domain_t domain, bx_node_t* sources,
                                                  bx_node_t* hard, bx_node_t* soft)
{
    return bx::detail::call<bx_node_t*>(nullptr,
                                        [&] { return test_d_separation(domain, sources, hard, soft, true); });
}

BX_API bx_node_t* bx_domain_get_d_separated_nodes(bx_domain_t domain, bx_node_t* sources,
                                                  bx_node_t* hard, bx_node_t* soft)
{
    return bx::detail::call<bx_node_t*>(nullptr,
                                        [&] { return test_d_separation(domain, sources, hard, soft, false); });
}

int _bx_limid_nodes_are_separated(_bx_domain_structure* domain, node_t* const* targets,
                                  node_t* const* sources, node_t* const* evidence) noexcept
{
    walk w(domain);
    if (w.reserve()) return bx_mark_flag;
    for (node_t* const* node = sources; *node; ++node)
        if ((*node)->mark == 0) w.mark_ancestors(*node, true);
    for (node_t* const* node = evidence; *node; ++node)
        if ((*node)->mark == 0) w.mark_ancestors(*node, true);
    for (node_t* const* node = evidence; *node; ++node) (*node)->mark = 1;
    for (node_t* const* node = sources; *node; ++node)
        if ((*node)->mark == 2) w.run_ball(*node, sources, /*free=*/true);
    int separated = 1;
    for (node_t* const* node = targets; *node; ++node)
        if ((*node)->mark < 0) separated = 0;
    clear_marks(domain);
    return separated;
}

BX_HOT_TEXT
bx_error_t _bx_find_propagated_evidence_nodes(_bx_jt_structure* tree, node_t*** array,
                                              size_t* capacity) noexcept
{
    _bx_domain_structure* domain = tree->domain;
    if (bx_error_t result = _bx_allocate_node_array(array, capacity, domain->node_count + 2))
        return result;
    node_t** list = *array;
    size_t count = 0;
    if (tree->evidence_propagated)
        for (node_t** node = tree->nodes; *node; ++node)
            if (_bx_node_evidence_is_propagated(*node)) list[count++] = *node;
    list[count] = nullptr;
    partition(list, count, [](const node_t* node) { return _bx_node_hard_evidence_is_propagated(node) != 0; });
    return _bx_set_error(bx_error_none);
}

BX_HOT_TEXT
bx_error_t _bx_jt_mark_d_connected_nodes(_bx_jt_structure* tree, node_t* const* sources,
                                         node_t* const* hard, node_t* const* soft) noexcept
{
    walk w(tree->domain, tree);
    if (bx_error_t result = w.reserve()) return result;
    (void)mark_d_connected_nodes(w, tree->domain, sources, hard, soft, /*strict=*/false);
    for (node_t** node = tree->nodes; *node; ++node)
        if ((*node)->mark >= 0) (*node)->mark = 0;
    return _bx_set_error(bx_error_none);
}

// The two parts of the propagated-evidence list in the d-connection array.
static node_t** soft_part(node_t** list) noexcept
{
    while (*list) ++list;
    return list + 1;
}

bx_error_t _bx_mark_d_connected_nodes_for_inference(_bx_jt_structure* tree, node_t* const* sources) noexcept
{
    _bx_domain_structure* domain = tree->domain;
    if (bx_error_t result = _bx_find_propagated_evidence_nodes(tree, &domain->dconnect_scratch,
                                                               &domain->dconnect_capacity))
        return result;
    node_t** hard = domain->dconnect_scratch;
    return _bx_jt_mark_d_connected_nodes(tree, sources, hard, soft_part(hard));
}

ptrdiff_t _bx_find_sensitivity_set(node_t* output) noexcept
{
    _bx_jt_structure* tree = output->junction_tree;
    _bx_domain_structure* domain = output->home;
    node_t* sources[] = {output, nullptr};
    if (_bx_mark_d_connected_nodes_for_inference(tree, sources)) return bx_mark_index;

    node_t** set = tree->node_scratch;
    size_t length = 0;
    node_t** hard = domain->dconnect_scratch;
    node_t** soft = soft_part(hard);
    for (node_t** node = hard; *node; ++node) {
        if ((*node)->category != bx_node_category_chance) continue;
        for (node_t** parent = _bx_node_parents(*node); parent && *parent; ++parent)
            if ((*parent)->mark == -1) {
                set[length++] = *node;
                break;
            }
    }
    for (node_t** node = tree->nodes; *node; ++node)
        if ((*node)->mark == -1) set[length++] = *node;
    set[length] = nullptr;
    _bx_jt_unmark_nodes(tree);

    walk w(domain, tree);  // reserved by the marking above
    for (node_t** node = hard; *node; ++node)
        if ((*node)->mark == 0) w.mark_ancestors(*node, false);
    for (node_t** node = soft; *node; ++node)
        if ((*node)->mark == 0) w.mark_ancestors(*node, false);
    ptrdiff_t linear = 0;
    for (node_t** node = set; *node; ++node) {
        if ((*node)->mark == 2) {
            (*node)->mark = -1;
        } else {
            (*node)->mark = -2;
            ++linear;
        }
    }
    // Rewrite the set in the tree's node order: the linear nodes first.
    size_t front = 0, back = static_cast<size_t>(linear);
    for (node_t** node = tree->nodes; *node; ++node) {
        if ((*node)->mark == -2)
            set[front++] = *node;
        else if ((*node)->mark == -1)
            set[back++] = *node;
    }
    set[back] = nullptr;
    _bx_jt_unmark_nodes(tree);
    return linear;
}

#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
int _bx_domain_nodes_are_d_separated(_bx_domain_structure* domain, node_t* const* targets,
                                     node_t* const* sources, node_t* const* hard,
                                     node_t* const* soft) noexcept
{
    walk w(domain);
    if (w.reserve()) return bx_mark_flag;
    (void)mark_d_connected_nodes(w, domain, sources, hard, soft, /*strict=*/false);
    int separated = 1;
    for (node_t* const* node = targets; *node; ++node)
        if ((*node)->mark < 0) {
            separated = 0;
            break;
        }
    clear_marks(domain);
    return separated;
}

int _bx_nodes_are_d_separated(_bx_domain_structure* domain, node_t* a, node_t* b,
                              node_t* const* evidence) noexcept
{
    if (!a || !b || a->home != domain || b->home != domain ||
        (evidence && !_bx_nodes_are_distinct(domain, evidence))) {
        _bx_error_code = bx_error_usage;
        return bx_mark_flag;
    }
    _bx_error_code = bx_error_none;
    node_t* targets[] = {a, nullptr};
    node_t* sources[] = {b, nullptr};
    if (evidence) {
        node_t* none[] = {nullptr};
        return _bx_domain_nodes_are_d_separated(domain, targets, sources, evidence, none);
    }
    if (_bx_allocate_node_array(&domain->dsep_result, &domain->dsep_capacity, domain->node_count + 2))
        return bx_mark_flag;
    node_t** list = domain->dsep_result;
    size_t count = 0;
    for (node_t* node = domain->first_node; node; node = node->next)
        if (_bx_has_kind(node) && _bx_node_evidence_is_entered(node)) list[count++] = node;
    partition(list, count, [](const node_t* node) { return _bx_node_is_instantiated(node) != 0; });
    return _bx_domain_nodes_are_d_separated(domain, targets, sources, list, soft_part(list));
}
#endif
