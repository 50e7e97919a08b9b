// natives_tables.cpp: the table natives beyond the main road: single
// entries, configurations and indexes, marginals, updates, the table algebra,
// node reordering, CG parameters, and deleting tables. Sizes and indexes from
// Java are compared as unsigned 32-bit numbers, so that a negative Java int
// counts as too large. State arrays are copied element by element between
// Java ints and the engine's size_t.
#include "natives_support.h"

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "inference/propagation/propagation.h"
#include "tables/tables.h"

using namespace bx::jni;

namespace {

// An index from Java below the table's size.
bool index_in_table(jint index, const _bx_table_structure* table)
{
    return to_size(index) < table->size;
}

// A table whose nodes and domain the native may use: any table linked into
// its domain, a result table only while what it points to lives (see
// table_is_usable); false with usage otherwise.
bool usable_table(jint table_handle, _bx_table_structure*& table)
{
    if (!required_record(table_handle, table)) return false;
    if (table_is_usable(table)) return true;
    if (error_code() != bx_error_no_memory) set_error(bx_error_usage);
    return false;
}

}  // namespace

BX_NATIVE(jint, bxTableGetCGSize, jint table)
{
    native_scope scope(env);
    bx_table_t t;
    if (!required_record(table, t)) return -1;
    return size_result(bx_table_get_cg_size(t));
}

BX_NATIVE(jdouble, bxTableGetDataItem, jint table, jint index)
{
    native_scope scope(env);
    bx_table_t t;
    if (!required_record(table, t)) return -1.0;
    if (!index_in_table(index, t)) {
        _bx_set_error(bx_error_usage);
        return -1.0;
    }
    _bx_set_error(bx_error_none);
    const bx_number_t* data = bx_table_get_data(t);
    if (!data) return -1.0;
    return data[to_size(index)];
}

BX_NATIVE(jint, bxTableSetDataItem, jint table, jint index, jdouble value)
{
    native_scope scope(env);
    bx_table_t t;
    if (!required_record(table, t)) return bx_error_usage;
    if (!index_in_table(index, t)) return _bx_set_error(bx_error_usage);
    bx_number_t* data = bx_table_get_data(t);
    if (!data) return _bx_error_code;
    data[to_size(index)] = static_cast<bx_number_t>(value);
    _bx_table_touch(t);
    return _bx_set_error(bx_error_none);
}

// One state per discrete node of the table, read from the Java array and
// widened element by element. A null array is refused before any call into
// Java.
BX_NATIVE(jint, bxTableGetIndexFromConfiguration, jint table, jintArray states)
{
    native_scope scope(env);
    bx_table_t t;
    if (!usable_table(table, t)) return -1;
    std::vector<size_t> configuration;
    if (!copy_ints_in(env, states, t->discrete_count, configuration)) return -1;
    _bx_set_error(bx_error_none);
    ptrdiff_t index = _bx_table_get_index_from_configuration(t, configuration.data());
    if (index < 0) {
        _bx_set_error(bx_error_usage);
        return -1;
    }
    return index_result(index);
}

BX_NATIVE(jint, bxTableGetConfigurationFromIndex, jint table, jintArray states, jint index)
{
    native_scope scope(env);
    bx_table_t t;
    if (!usable_table(table, t)) return error_code();
    if (!states || static_cast<size_t>(env->GetArrayLength(states)) < t->discrete_count ||
        !index_in_table(index, t))
        return _bx_set_error(bx_error_usage);
    std::unique_ptr<size_t[]> configuration(new (std::nothrow) size_t[t->discrete_count + 1]);
    if (!configuration) return _bx_set_error(bx_error_no_memory);
    _bx_set_error(bx_error_none);
    _bx_table_get_configuration_from_index(t, configuration.get(), to_size(index));
    if (!copy_ints_out(env, configuration.get(), t->discrete_count, states)) return error_code();
    return bx_error_none;
}

BX_NATIVE(jint, bxTableGetMarginal, jint table, jint nodes, jint equilibrium)
{
    native_scope scope(env);
    bx_table_t t;
    record_list<_bx_node_structure> list;
    if (!usable_table(table, t) || !optional_list(nodes, list)) return 0;
    if (!list.get() || !_bx_nodes_are_distinct(t->domain, list.get()) ||
        !_bx_subset_of_node_list(list.get(), t->nodes) ||
        (equilibrium != bx_equilibrium_sum && equilibrium != bx_equilibrium_max)) {
        _bx_set_error(bx_error_usage);
        return 0;
    }
    if (_bx_allocate_data_arrays(t) != bx_error_none) return 0;
    _bx_set_error(bx_error_none);
    return handle(_bx_table_get_marginal(t, list.get(), equilibrium, bx_evidence_mode_normal, 0));
}

BX_NATIVE(jint, bxTableUpdate, jint table, jint source)
{
    native_scope scope(env);
    bx_table_t t, s;
    if (!required_record(table, t) || !required_record(source, s)) return bx_error_usage;
    if (t->size != s->size || t->cg_width != s->cg_width) return _bx_set_error(bx_error_usage);
    if (_bx_allocate_data_arrays(t) != bx_error_none || _bx_allocate_data_arrays(s) != bx_error_none)
        return _bx_error_code;
    _bx_copy_table_data(t, s);
    return _bx_set_error(bx_error_none);
}

// The table algebra in place. The other table's nodes must be among the
// first's, both in a live domain: the index maps are built from the first
// table's node list and would otherwise point outside its data.
template <class Operation>
static jint combine_in_place(JNIEnv* env, jint table, jint other, Operation operation)
{
    native_scope scope(env);
    bx_table_t t, o;
    if (!usable_table(table, t) || !usable_table(other, o)) return error_code();
    if (!_bx_subset_of_node_list(o->nodes, t->nodes))
        return _bx_set_error(bx_error_usage);
    if (_bx_allocate_data_arrays(t) != bx_error_none || _bx_allocate_data_arrays(o) != bx_error_none)
        return _bx_error_code;
    return _bx_set_error(operation(t, o));
}

BX_NATIVE(jint, bxTableMultiply, jint table, jint other)
{
    return combine_in_place(env, table, other, _bx_combine_tables);
}

BX_NATIVE(jint, bxTableDivide, jint table, jint other)
{
    return combine_in_place(env, table, other, _bx_divide_tables);
}

BX_NATIVE(jint, bxTableReorderNodes, jint table, jint order)
{
    native_scope scope(env);
    bx_table_t t;
    record_list<_bx_node_structure> list;
    if (!usable_table(table, t) || !optional_list(order, list)) return error_code();
    // Only a linked table can carry a peer; a result table's domain may be
    // gone, so nothing is stored there.
    env_stash stash(env, t->id != 0 ? t->domain : nullptr);
    return bx_table_reorder_nodes(t, list.get());
}

BX_NATIVE(jdouble, bxTableGetMean, jint table, jint configuration, jint node)
{
    native_scope scope(env);
    bx_table_t t;
    bx_node_t n;
    if (!required_record(table, t) || !required_record(node, n)) return -1.0;
    return bx_table_get_mean(t, to_size(configuration), n);
}

BX_NATIVE(jdouble, bxTableGetVariance, jint table, jint configuration, jint node)
{
    native_scope scope(env);
    bx_table_t t;
    bx_node_t n;
    if (!required_record(table, t) || !required_record(node, n)) return -1.0;
    return bx_table_get_variance(t, to_size(configuration), n);
}

BX_NATIVE(jdouble, bxTableGetCovariance, jint table, jint configuration, jint node, jint other)
{
    native_scope scope(env);
    bx_table_t t;
    bx_node_t a, b;
    if (!required_record(table, t) || !required_record(node, a) || !required_record(other, b)) return -1.0;
    return bx_table_get_covariance(t, to_size(configuration), a, b);
}

// A result table (not linked into its domain) is deleted without touching
// its domain, which may already be gone; a linked table may carry a peer, so
// its domain gets the environment for the call.
BX_NATIVE(jint, bxTableDelete, jint table)
{
    native_scope scope(env);
    bx_table_t t;
    if (!required_record(table, t)) return bx_error_usage;
    if (t->id == 0) return bx_table_delete(t);
    env_stash stash(env, t->domain);
    return bx_table_delete(t);
}

// ---------------------------------------------------------------------------
// CG parameters of a node's table

BX_NATIVE(jint, bxNodeSetAlpha, jint node, jdouble value, jint configuration)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return bx_error_usage;
    return bx_node_set_alpha(n, value, to_size(configuration));
}

BX_NATIVE(jint, bxNodeSetGamma, jint node, jdouble value, jint configuration)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return bx_error_usage;
    return bx_node_set_gamma(n, value, to_size(configuration));
}

BX_NATIVE(jint, bxNodeSetBeta, jint node, jdouble value, jint parent, jint configuration)
{
    native_scope scope(env);
    bx_node_t n, p;
    if (!required_record(node, n) || !required_record(parent, p)) return bx_error_usage;
    return bx_node_set_beta(n, value, p, to_size(configuration));
}

BX_NATIVE(jdouble, bxNodeGetAlpha, jint node, jint configuration)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return -1.0;
    return bx_node_get_alpha(n, to_size(configuration));
}

BX_NATIVE(jdouble, bxNodeGetGamma, jint node, jint configuration)
{
    native_scope scope(env);
    bx_node_t n;
    if (!required_record(node, n)) return -1.0;
    return bx_node_get_gamma(n, to_size(configuration));
}

BX_NATIVE(jdouble, bxNodeGetBeta, jint node, jint parent, jint configuration)
{
    native_scope scope(env);
    bx_node_t n, p;
    if (!required_record(node, n) || !required_record(parent, p)) return -1.0;
    return bx_node_get_beta(n, p, to_size(configuration));
}
