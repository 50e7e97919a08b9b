// test_results.cpp: the results of the independence tests of structure
// learning, kept in the domain until the next learning run.
#include "learning/learning.h"

void _bx_free_test_results(_bx_domain_structure* domain) noexcept
{
    _bx_test_results* results = domain->test_results;
    if (!results) return;
    for (size_t i = 0; i < domain->test_result_count; ++i) {
        for (size_t t = 0; t < results[i].test_count; ++t) _bx_free(results[i].tests[t].conditioning_set);
        _bx_free(results[i].tests);
    }
    _bx_free(results);
    domain->test_results = nullptr;
    domain->test_result_count = 0;
}

#if defined(BX_JAVA_BUILD) && BX_JAVA_BUILD
void _bx_graph_delete(void* graph) noexcept
{
    // The learning graph of NPC learning is made only by the Java build's
    // NPC natives; until then no domain holds one.
    _bx_free(graph);
}
#endif
