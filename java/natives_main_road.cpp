// natives_main_road.cpp: the natives of the main road of inference:
// compiling and uncompiling a domain, its junction trees and their cliques,
// the node tables and their data, evidence, propagation, beliefs and the
// normalization constant.
#include "frame.h"

#include <type_traits>

#include "inference/forest/forest.h"
#include "inference/propagation/propagation.h"
#include "model/model.h"
#include "tables/tables.h"

using namespace bx::jni;

// The table data is copied straight between Java double arrays and engine memory with no
// conversion, which holds only when bx_number_t is jdouble; any other number type stops the build
// here.
static_assert(std::is_same_v<bx_number_t, jdouble>, "the Java build's tables hold doubles");

namespace {

// The data of a table and the checks of the two data natives: the entries
// start..start+count-1 exist and the array holds count elements. NULL with
// the engine's code when the data cannot be made, or with usage.
bx_number_t* checked_data(JNIEnv* env, _bx_table_structure* table, jdoubleArray array, jint start,
                          jint count) noexcept
{
    // The data is fetched before the range is checked, so a table whose data cannot be made
    // reports the engine's code, not usage, even when start or count is also bad.
    bx_number_t* data = bx_table_get_data(table);
    if (!data) return nullptr;
    // Compared as unsigned 32-bit numbers: a negative start or count is too large.
    const std::size_t size = table->size;
    // For example, with a table of size 8, start 6 and count 3 give size - first = 2, less than 3,
    // so the call fails with usage; start 6 and count 2 pass.
    const std::size_t first = to_size(start), n = to_size(count);
    // The subtraction runs only after first < size has held, so it cannot wrap. The array is
    // measured against count alone because the copy always uses array indices 0..count-1, whatever
    // start is.
    if (!array || first >= size || size - first < n ||
        static_cast<std::size_t>(env->GetArrayLength(array)) < n)
        return fail<bx_number_t*>(bx_error_usage, nullptr);
    // A successful check clears the error code, so callers may return error_code() on the null
    // path and know it came from this check or from the data.
    set_error(bx_error_none);
    return data;
}

}  // namespace

// A handle that names no domain gives usage without reaching the engine; otherwise the engine's
// status is returned unchanged.
BX_NATIVE(jint, bxDomainCompile, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<_bx_domain_structure>(domain_handle);
    if (!domain) return bx_error_usage;
    return bx_domain_compile(domain);
}

BX_NATIVE(jint, bxDomainUncompile, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<_bx_domain_structure>(domain_handle);
    if (!domain) return bx_error_usage;
    // Unlike compile and propagate, uncompiling runs with this call's environment stashed in the
    // domain for the length of the engine call.
    env_stash stash(env, domain);
    return bx_domain_uncompile(domain);
}

BX_NATIVE(jint, bxDomainPropagate, jint domain_handle, jint equilibrium, jint mode)
{
    native_scope scope(env);
    auto* domain = record<_bx_domain_structure>(domain_handle);
    if (!domain) return bx_error_usage;
    // The equilibrium and mode are cast to the engine's enums unchecked, so the engine decides
    // whether the values are valid.
    return bx_domain_propagate(domain, static_cast<bx_equilibrium_t>(equilibrium),
                               static_cast<bx_evidence_mode_t>(mode));
}

BX_NATIVE(jint, bxDomainGetFirstJunctionTree, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<_bx_domain_structure>(domain_handle);
    if (!domain) return 0;
    return handle(bx_domain_get_first_junction_tree(domain));
}

BX_NATIVE(jint, bxJTGetRoot, jint tree_handle)
{
    native_scope scope(env);
    auto* tree = record<_bx_jt_structure>(tree_handle);
    if (!tree) return 0;
    return handle(bx_jt_get_root(tree));
}

BX_NATIVE(jint, bxJTGetCliques, jint tree_handle)
{
    native_scope scope(env);
    auto* tree = record<_bx_jt_structure>(tree_handle);
    if (!tree) return 0;
    // The clique list is handed to Java as a snapshot under the name "cliques", not as a handle to
    // the list itself.
    return snapshot(tree, "cliques", bx_jt_get_cliques(tree));
}

BX_NATIVE(jint, bxNodeGetTable, jint node_handle)
{
    native_scope scope(env);
    auto* node = record<_bx_node_structure>(node_handle);
    if (!node) return 0;
    return handle(bx_node_get_table(node));
}

BX_NATIVE(jint, bxTableGetNodes, jint table_handle)
{
    native_scope scope(env);
    auto* table = record<_bx_table_structure>(table_handle);
    if (!table) return 0;
    return snapshot(table, "nodes", bx_table_get_nodes(table));
}

BX_NATIVE(jint, bxTableGetSize, jint table_handle)
{
    native_scope scope(env);
    auto* table = record<_bx_table_structure>(table_handle);
    // -1 marks a bad handle, a value no table size can take.
    if (!table) return -1;
    return size_result(bx_table_get_size(table));
}

BX_NATIVE(jint, bxTableGetData, jint table_handle, jdoubleArray target, jint start, jint count)
{
    native_scope scope(env);
    auto* table = record<_bx_table_structure>(table_handle);
    if (!table) return bx_error_usage;
    bx_number_t* data = checked_data(env, table, target, start, count);
    if (!data) return error_code();
    // A count of 0 copies nothing, though start must still lie inside the table for the check
    // above to pass.
    if (count == 0) return bx_error_none;
    // The copy fills target from index 0. For example, start 4 and count 2 put table entries 4 and
    // 5 into target[0] and target[1].
    env->SetDoubleArrayRegion(target, 0, count, data + to_size(start));
    return bx_error_none;
}

BX_NATIVE(jint, bxTableSetData, jint table_handle, jdoubleArray source, jint start, jint count)
{
    native_scope scope(env);
    auto* table = record<_bx_table_structure>(table_handle);
    if (!table) return bx_error_usage;
    bx_number_t* data = checked_data(env, table, source, start, count);
    if (!data) return error_code();
    if (count == 0) return bx_error_none;
    // As in GetData, source[0..count-1] lands in the table from entry start on.
    env->GetDoubleArrayRegion(source, 0, count, data + to_size(start));
    _bx_table_touch(table);  // the owner's table changed: the next propagation rebuilds
    return bx_error_none;
}

BX_NATIVE(jint, bxNodeSelectState, jint node_handle, jint state)
{
    native_scope scope(env);
    auto* node = record<_bx_node_structure>(node_handle);
    if (!node) return bx_error_usage;
    // A negative state goes through to_size unchecked here, so the engine's range check decides.
    return bx_node_select_state(node, to_size(state));
}

BX_NATIVE(jint, bxNodeEnterFinding, jint node_handle, jint state, jdouble finding)
{
    native_scope scope(env);
    auto* node = record<_bx_node_structure>(node_handle);
    if (!node) return bx_error_usage;
    return bx_node_enter_finding(node, to_size(state), finding);
}

BX_NATIVE(jdouble, bxNodeGetBelief, jint node_handle, jint state)
{
    native_scope scope(env);
    auto* node = record<_bx_node_structure>(node_handle);
    // -1.0 reports a bad handle; it lies outside the range of any belief.
    if (!node) return -1.0;
    return bx_node_get_belief(node, to_size(state));
}

BX_NATIVE(jdouble, bxDomainGetNormalizationConstant, jint domain_handle)
{
    native_scope scope(env);
    auto* domain = record<_bx_domain_structure>(domain_handle);
    if (!domain) return -1.0;
    return bx_domain_get_normalization_constant(domain);
}
