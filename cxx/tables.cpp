// tables.cpp: the small classes of what is not a node: Table (with the size
// checks of its bulk data access), Model, JunctionTree, Clique,
// CGDistribution and Attribute.
#include "internal.h"

#include "inference/propagation/propagation.h"
#include "tables/tables.h"

namespace BXAPI {

using detail::anyValue;
using detail::nodeArray;
using detail::NodeArray;
using detail::nonnegative;
using detail::predicate;
using detail::status;
using detail::text;

// ---------------------------------------------------------------------------
// Table

Table::~Table()
{
    // With a null handle there is nothing to release. Otherwise the slot drops its table pointer
    // and is freed only when no CGDistribution still uses it.
    if (!handle_) return;
    // The slot stays while the table's CGDistribution lives.
    if (auto* slot = static_cast<TableSlot*>(bx_table_get_user_data(handle_))) {
        // The slot no longer points at this table object.
        slot->table = nullptr;
        // The slot is freed only when no CGDistribution still uses it.
        if (!slot->distribution) {
            delete slot;
            (void)bx_table_set_user_data(handle_, nullptr);
        }
    }
    (void)bx_table_delete(handle_);
}

// Sizes pass through detail::size like the state count.
std::size_t Table::getSize() const { return detail::size(bx_table_get_size(handle_)); }
// Same detail::size filter for the CG size.
std::size_t Table::getCGSize() const { return detail::size(bx_table_get_cg_size(handle_)); }
// Returned as node wrappers through buildNodeList.
std::vector<Node*> Table::getNodes() const { return buildNodeList(bx_table_get_nodes(handle_)); }

namespace {

// The table's data array; NULL throws the error code.
bx_number_t* tableData(bx_table_t table)
{
    // A null data array with no engine error code raises ExceptionError.
    bx_number_t* data = bx_table_get_data(table);
    // Null here means the engine gave no data array.
    if (!data) {
        // Raises any engine error code first; ExceptionError follows if none is recorded.
        detail::throwErrorCode();
        throw ExceptionError();
    }
    // The array is the engine's own storage, so callers write into it directly.
    return data;
}

// Whether count entries from first on lie in a table of size entries and
// fit a vector of length entries (unsigned comparisons).
bool fits(std::size_t size, std::size_t first, std::size_t count, std::size_t length)
{
    // first < size is tested first, so size - first cannot wrap. Example: size 10, first 8, length
    // 5 passes for count 2 (2 <= 10-8) but fails for count 3. A table of size 0 never fits, even
    // with count 0.
    return first < size && count <= size - first && count <= length;
}

}  // namespace

// All size entries are copied into a new vector.
std::vector<Number> Table::getData() const
{
    std::size_t size = getSize();
    const bx_number_t* data = tableData(handle_);
    return std::vector<Number>(data, data + size);
}

// destination is not resized: entries data[first..first+count) go to destination[0..count), and
// the rest is left alone.
void Table::getData(std::vector<Number>& destination, unsigned int first, unsigned int count) const
{
    // The table size bounds the range checked by fits.
    std::size_t size = getSize();
    // An out-of-range window raises ExceptionTableSize before any data is read.
    if (!fits(size, first, count, destination.size())) throw ExceptionTableSize();
    // Read only after the size check has passed.
    const bx_number_t* data = tableData(handle_);
    // Element k of destination takes table entry first + k.
    for (std::size_t k = 0; k < count; ++k) destination[k] = data[first + k];
}

// The vector must match the table size exactly. The writes go straight into the engine's array,
// and _bx_table_touch follows them.
void Table::setData(const std::vector<Number>& values)
{
    std::size_t size = getSize();
    // Any length other than the table size raises ExceptionTableSize.
    if (values.size() != size) throw ExceptionTableSize();
    // The engine's own storage, written in place below.
    bx_number_t* data = tableData(handle_);
    // Each table entry is replaced in order.
    for (std::size_t k = 0; k < size; ++k) data[k] = values[k];
    // Called after the writes, which bypass the engine's setters.
    _bx_table_touch(handle_);
}

// values[0..count) is written to table entries first..first+count-1, after the same fits check as
// getData.
void Table::setData(const std::vector<Number>& values, unsigned int first, unsigned int count)
{
    std::size_t size = getSize();
    // The window is checked before anything is written.
    if (!fits(size, first, count, values.size())) throw ExceptionTableSize();
    // The engine's own storage, written in place below.
    bx_number_t* data = tableData(handle_);
    // Element k of values goes to table entry first + k.
    for (std::size_t k = 0; k < count; ++k) data[first + k] = values[k];
    // Called after the writes, as in the whole-table setData.
    _bx_table_touch(handle_);
}

// The engine takes configurations as size_t arrays: the entries are copied
// one by one, in both directions.
std::size_t Table::getIndex(const std::vector<unsigned int>& configuration) const
{
    // Only the first rank entries are used. For rank 2, {1,0,5} becomes {1,0}. A negative engine
    // index falls through throwErrorCode to SIZE_MAX if no error is recorded.
    std::size_t rank = _bx_table_get_d_rank(handle_);
    if (configuration.size() < rank) throw ExceptionUsage();
    std::vector<std::size_t> states(configuration.begin(), configuration.begin() + static_cast<std::ptrdiff_t>(rank));
    bx_index_t index = bx_table_get_index_from_configuration(handle_, states.data());
    if (index < 0) {
        detail::throwErrorCode();
        return SIZE_MAX;
    }
    return static_cast<std::size_t>(index);
}

// Only configuration[0..rank) is overwritten; any further entries keep their values.
void Table::getConfiguration(std::vector<unsigned int>& configuration, unsigned int index) const
{
    std::size_t rank = _bx_table_get_d_rank(handle_);
    if (configuration.size() < rank) throw ExceptionUsage();
    std::vector<std::size_t> states(rank);
    status(bx_table_get_configuration_from_index(handle_, states.data(), index));
    for (std::size_t i = 0; i < rank; ++i) configuration[i] = static_cast<unsigned int>(states[i]);
}

// The mean for entry index and node comes back through anyValue.
double Table::getMean(unsigned int index, const ContinuousChanceNode* node) const
{
    return anyValue(bx_table_get_mean(handle_, index, LinkAccess::handle(node)));
}

// The variance is the one value here filtered by nonnegative.
double Table::getVariance(unsigned int index, const ContinuousChanceNode* node) const
{
    return nonnegative(bx_table_get_variance(handle_, index, LinkAccess::handle(node)));
}

// Both nodes are passed by their engine handles; the result goes through anyValue.
double Table::getCovariance(unsigned int index, const ContinuousChanceNode* node1, const ContinuousChanceNode* node2)
{
    return anyValue(bx_table_get_covariance(handle_, index, LinkAccess::handle(node1), LinkAccess::handle(node2)));
}

// nodeArray builds the engine's node list, which NodeArray holds for the duration of the call.
void Table::reorderNodes(const std::vector<Node*>& order)
{
    NodeArray list = nodeArray(order);
    status(bx_table_reorder_nodes(handle_, list.get()));
}

// ---------------------------------------------------------------------------
// Model

void Model::make(Node* owner, const std::vector<Node*>& nodes)
{
    // The list is built before the engine makes the model for owner. The new model's user-data
    // slot then points at this object.
    NodeArray list = nodeArray(nodes);
    handle_ = detail::required(bx_node_new_model(LinkAccess::handle(owner), list.get()));
    (void)bx_model_set_user_data(handle_, this);
}

// handle_ starts null and make sets it. The three constructors differ only in the owner type they
// accept.
Model::Model(DiscreteNode* owner, const std::vector<Node*>& nodes) : handle_(nullptr) { make(owner, nodes); }
Model::Model(UtilityNode* owner, const std::vector<Node*>& nodes) : handle_(nullptr) { make(owner, nodes); }
Model::Model(FunctionNode* owner, const std::vector<Node*>& nodes) : handle_(nullptr) { make(owner, nodes); }

// Same release order as Node: a null handle returns early, and the user data is cleared before
// deletion.
Model::~Model()
{
    if (!handle_) return;
    (void)bx_model_set_user_data(handle_, nullptr);
    (void)bx_model_delete(handle_);
}

std::vector<Node*> Model::getNodes() const { return buildNodeList(bx_model_get_nodes(handle_)); }
std::size_t Model::size() const { return detail::size(bx_model_get_size(handle_)); }

// A null expression with no engine error is an empty slot and yields nullptr. Otherwise a new
// Expression object is built from the engine's expression on each call.
Expression* Model::getExpression(unsigned int index) const
{
    bx_expression_t expression = bx_model_get_expression(handle_, index);
    if (!expression) {
        detail::throwErrorCode();
        return nullptr;  // an empty slot
    }
    return IExpression::buildExpression(expression);
}

void Model::setExpression(unsigned int index, Expression* expression)
{
    // The model gets a copy of its own. Sharing the object's expression would
    // tie the object's life to the model's: a model (or domain) let go before
    // the object would leave the object a freed expression, and deleting both
    // would free it twice. A NULL expression empties the slot.
    bx_expression_t copy = nullptr;
    // Only a non-null expression is cloned; a null one reaches the engine as null.
    if (expression) copy = detail::required(bx_expression_clone(LinkAccess::expression(expression)));
    // The engine's return code is kept so the copy can be freed before status reports it.
    int result = bx_model_set_expression(handle_, index, copy);
    // On failure the model did not take the copy, so it is deleted here before status throws.
    if (result != 0 && copy) (void)bx_expression_delete(copy);
    status(result);
}

// The count passes through detail::size.
std::size_t Model::getNumberOfSamplesPerInterval() const
{
    return detail::size(bx_model_get_number_of_samples_per_interval(handle_));
}

// The count goes to the engine unchanged, checked by status.
void Model::setNumberOfSamplesPerInterval(unsigned int count)
{
    status(bx_model_set_number_of_samples_per_interval(handle_, count));
}

// ---------------------------------------------------------------------------
// JunctionTree, Clique

void JunctionTree::propagate(Equilibrium equilibrium, EvidenceMode mode)
{
    // Both API enums are converted to the engine's before the propagation call.
    bx_equilibrium_t engine_equilibrium = convertEquilibrium(equilibrium);
    bx_evidence_mode_t engine_mode = convertEvidenceMode(mode);
    status(bx_jt_propagate(handle_, engine_equilibrium, engine_mode));
}

Clique* JunctionTree::getRoot() const
{
    // A null root record gives nullptr.
    bx_clique_t root = detail::record(bx_jt_get_root(handle_));
    return root ? IBexil::convertClique(root) : nullptr;
}

namespace {

// The engine's list ends at a null entry. A null list falls through throwErrorCode to an empty
// vector if no error is recorded.
std::vector<Clique*> cliqueList(bx_clique_t* list)
{
    if (!list) {
        detail::throwErrorCode();
        return {};
    }
    std::vector<Clique*> cliques;
    for (bx_clique_t* clique = list; *clique; ++clique) cliques.push_back(IBexil::convertClique(*clique));
    return cliques;
}

}  // namespace

// Each clique is converted through IBexil::convertClique by cliqueList.
std::vector<Clique*> JunctionTree::getCliques() const { return cliqueList(bx_jt_get_cliques(handle_)); }
// The conflict value is filtered by nonnegative.
double JunctionTree::getConflict() const { return nonnegative(bx_jt_get_conflict(handle_)); }
// Sizes pass through detail::size.
std::size_t JunctionTree::getTotalSize() const { return detail::size(bx_jt_get_total_size(handle_)); }
// Same detail::size filter for the CG size.
std::size_t JunctionTree::getTotalCGSize() const { return detail::size(bx_jt_get_total_cg_size(handle_)); }
// Each of these state queries returns the engine's answer through predicate.
bool JunctionTree::hasEvidenceToPropagate() const { return predicate(bx_jt_evidence_to_propagate(handle_)); }
// Returned through predicate.
bool JunctionTree::hasTablesToPropagate() const { return predicate(bx_jt_tables_to_propagate(handle_)); }
// Returned through predicate.
bool JunctionTree::isEvidencePropagated() const { return predicate(bx_jt_evidence_is_propagated(handle_)); }
// Returned through predicate.
bool JunctionTree::isCGEvidencePropagated() const { return predicate(bx_jt_cg_evidence_is_propagated(handle_)); }
// Returned through predicate.
bool JunctionTree::isLikelihoodPropagated() const { return predicate(bx_jt_likelihood_is_propagated(handle_)); }

// The API value is converted before the engine compares it with the tree's equilibrium.
bool JunctionTree::isEquilibrium(Equilibrium equilibrium) const
{
    bx_equilibrium_t engine_equilibrium = convertEquilibrium(equilibrium);
    return predicate(bx_jt_equilibrium_is(handle_, engine_equilibrium));
}

// The API mode is converted before the engine compares it with the tree's evidence mode.
bool JunctionTree::isEvidenceMode(EvidenceMode mode) const
{
    bx_evidence_mode_t engine_mode = convertEvidenceMode(mode);
    return predicate(bx_jt_evidence_mode_is(handle_, engine_mode));
}

// A null junction-tree record gives nullptr.
JunctionTree* Clique::getJunctionTree() const
{
    bx_junction_tree_t tree = detail::record(bx_clique_get_junction_tree(handle_));
    return tree ? IBexil::convertJT(tree) : nullptr;
}

// Members are returned as node wrappers through buildNodeList.
std::vector<Node*> Clique::getMembers() const { return buildNodeList(bx_clique_get_members(handle_)); }
// Neighbors use the same null-terminated list handling as getCliques.
std::vector<Clique*> Clique::getNeighbors() const { return cliqueList(bx_clique_get_neighbors(handle_)); }

// ---------------------------------------------------------------------------
// CGDistribution, Attribute

CGDistribution::CGDistribution(ContinuousChanceNode* node) : handle_(LinkAccess::handle(node)) {}

// The cast holds because handle_ came from the ContinuousChanceNode given to the constructor.
ContinuousChanceNode* CGDistribution::getNode() const
{
    return static_cast<ContinuousChanceNode*>(IBexil::convertNode(handle_));
}

// The index comes first in these methods, while the engine setters below take the value before the
// index.
double CGDistribution::getAlpha(unsigned int i) const { return anyValue(bx_node_get_alpha(handle_, i)); }
double CGDistribution::getBeta(ContinuousChanceNode* parent, unsigned int i) const
{
    return anyValue(bx_node_get_beta(handle_, LinkAccess::handle(parent), i));
}
// Read through anyValue like alpha.
double CGDistribution::getGamma(unsigned int i) const { return anyValue(bx_node_get_gamma(handle_, i)); }
// The engine takes the value before the index, the reverse of this method's order.
void CGDistribution::setAlpha(unsigned int i, double value) { status(bx_node_set_alpha(handle_, value, i)); }
// The parent is passed by its engine handle between the value and the index.
void CGDistribution::setBeta(ContinuousChanceNode* parent, unsigned int i, double value)
{
    status(bx_node_set_beta(handle_, value, LinkAccess::handle(parent), i));
}
// Again the value is passed before the index.
void CGDistribution::setGamma(unsigned int i, double value) { status(bx_node_set_gamma(handle_, value, i)); }

// Key and value come from the attribute's engine record through text.
std::string Attribute::getKey() const { return text(bx_attribute_get_key(handle_)); }
std::string Attribute::getValue() const { return text(bx_attribute_get_value(handle_)); }

}  // namespace BXAPI
