// nodes.cpp: the node classes. A node object is made by a constructor (a new
// node of the home), by clone (a copy of the node) or by IBexil::convertNode
// (a node the engine made), and stands for its node until one of the two
// ends it.
#include "internal.h"

#include "model/model.h"

namespace BXAPI {

using detail::anyValue;
using detail::nodeArray;
using detail::NodeArray;
using detail::nonnegative;
using detail::predicate;
using detail::status;
using detail::text;

// ---------------------------------------------------------------------------
// Node

Node::Node(void* record) : handle_(static_cast<_bx_node_structure*>(record))
{
    (void)bx_node_set_user_data(handle_, this);
}

// The copy gets its own engine record, cloned from other's record and passed through
// detail::required. Storing this object in the clone's user-data slot pairs the record with its
// wrapper, which the engine's release hook destroys when it frees the record.
Node::Node(const Node* other) : handle_(detail::required(bx_node_clone(LinkAccess::handle(other))))
{
    (void)bx_node_set_user_data(handle_, this);
}

// A null handle_ means there is no record left to release. Otherwise the user-data slot is emptied
// before bx_node_delete, so the record being freed no longer names this object while it is
// destroyed.
Node::~Node()
{
    // A node the engine refuses to delete stays, without object.
    if (!handle_) return;
    (void)bx_node_set_user_data(handle_, nullptr);
    (void)bx_node_delete(handle_);
}

// A null record from detail::record gives nullptr here instead of a call to IBexil::convertDomain.
// A node outside any domain therefore yields no wrapper.
Domain* Node::getDomain() const
{
    bx_domain_t domain = detail::record(bx_node_get_domain(handle_));
    return domain ? IBexil::convertDomain(domain) : nullptr;
}

// Same pattern as getDomain: a null home-domain record gives nullptr without conversion.
Domain* Node::getHomeDomain() const
{
    bx_domain_t domain = detail::record(bx_node_get_home_domain(handle_));
    return domain ? IBexil::convertDomain(domain) : nullptr;
}

// A null home-class record gives nullptr; otherwise IBexil::convertClass supplies the Class
// object.
Class* Node::getHomeClass() const
{
    bx_class_t class_ = detail::record(bx_node_get_home_class(handle_));
    return class_ ? IBexil::convertClass(class_) : nullptr;
}

// text turns the engine's C string into a std::string.
std::string Node::getName() const { return text(bx_node_get_name(handle_)); }
// The const char* setters go straight to the engine and status checks its return code. The
// std::string overloads below forward c_str().
void Node::setName(const char* name) { status(bx_node_set_name(handle_, name)); }
void Node::setName(const std::string& name) { setName(name.c_str()); }
std::string Node::getLabel() const { return text(bx_node_get_label(handle_)); }
void Node::setLabel(const char* label) { status(bx_node_set_label(handle_, label)); }
void Node::setLabel(const std::string& label) { setLabel(label.c_str()); }

// Both coordinates start at 0 and are filled by the engine. status checks the call. The pair is
// returned as (x, y).
std::pair<int, int> Node::getPosition() const
{
    int x = 0, y = 0;
    status(bx_node_get_position(handle_, &x, &y));
    return {x, y};
}

void Node::setPosition(int x, int y) { status(bx_node_set_position(handle_, x, y)); }
void Node::setPosition(const std::pair<int, int>& position) { setPosition(position.first, position.second); }

// Each list comes from the engine as a node array, and buildNodeList turns it into wrapper
// pointers.
std::vector<Node*> Node::getParents() const { return buildNodeList(bx_node_get_parents(handle_)); }
std::vector<Node*> Node::getChildren() const { return buildNodeList(bx_node_get_children(handle_)); }
std::vector<Node*> Node::getSource() const { return buildNodeList(bx_node_get_source(handle_)); }

// The parent is passed by its engine handle, taken through LinkAccess::handle.
void Node::addParent(Node* parent) { status(bx_node_add_parent(handle_, LinkAccess::handle(parent))); }
void Node::removeParent(Node* parent) { status(bx_node_remove_parent(handle_, LinkAccess::handle(parent))); }
// The swap of oldParent for newParent is one engine call, not a remove followed by an add.
void Node::switchParent(Node* oldParent, Node* newParent)
{
    status(bx_node_switch_parent(handle_, LinkAccess::handle(oldParent), LinkAccess::handle(newParent)));
}

// The handle goes to IBexil::convertTable without a null check. As getDistribution relies on,
// conversion of a null table raises the engine's error code.
Table* Node::getTable() { return IBexil::convertTable(bx_node_get_table(handle_)); }

// Unlike getDomain, the record from detail::record goes to IBexil::convertModel with no null test.
Model* Node::getModel() const { return IBexil::convertModel(detail::record(bx_node_get_model(handle_))); }

// The table is built by the engine in place; status reports a failure.
void Node::generateTable() { status(bx_node_generate_table(handle_)); }

// A null junction-tree record yields nullptr rather than a wrapper.
JunctionTree* Node::getJunctionTree() const
{
    bx_junction_tree_t tree = detail::record(bx_node_get_junction_tree(handle_));
    return tree ? IBexil::convertJT(tree) : nullptr;
}

// The engine's edge constraint for the pair (this, other) is mapped to the API's Constraint by
// convertConstraint.
Constraint Node::getEdgeConstraint(Node* other) const
{
    return convertConstraint(bx_node_get_edge_constraint(handle_, LinkAccess::handle(other)));
}

// The opposite mapping: the API value is converted to the engine's enum before the call.
void Node::setEdgeConstraint(Node* other, Constraint constraint)
{
    bx_edge_constraint_t engine_constraint = convertConstraint(constraint);
    status(bx_node_set_edge_constraint(handle_, LinkAccess::handle(other), engine_constraint));
}

// Each of the four calls below is a single engine call checked by status.
void Node::addToInputs() { status(bx_node_add_to_inputs(handle_)); }
void Node::addToOutputs() { status(bx_node_add_to_outputs(handle_)); }
void Node::removeFromInputs() { status(bx_node_remove_from_inputs(handle_)); }
void Node::removeFromOutputs() { status(bx_node_remove_from_outputs(handle_)); }

// A null instance record gives nullptr instead of a converted node.
Node* Node::getInstance() const
{
    bx_node_t node = detail::record(bx_node_get_instance(handle_));
    return node ? IBexil::convertNode(node) : nullptr;
}

// A null master record gives nullptr in the same way.
Node* Node::getMaster() const
{
    bx_node_t node = detail::record(bx_node_get_master(handle_));
    return node ? IBexil::convertNode(node) : nullptr;
}

// A non-null value means the key exists. On null, throwErrorCode raises any recorded engine error;
// if none is recorded, the key is simply absent and false is returned.
bool Node::hasAttribute(const std::string& key) const
{
    if (bx_node_get_attribute(handle_, key.c_str())) return true;
    detail::throwErrorCode();
    return false;
}

// A missing key with no engine error falls through throwErrorCode and raises ExceptionAttribute.
// Callers that may ask for absent keys should test hasAttribute first.
std::string Node::getAttribute(const std::string& key) const
{
    const char* value = bx_node_get_attribute(handle_, key.c_str());
    if (!value) {
        detail::throwErrorCode();
        throw ExceptionAttribute();
    }
    return value;
}

void Node::setAttribute(const std::string& key, const std::string& value)
{
    status(bx_node_set_attribute(handle_, key.c_str(), value.c_str()));
}

// Deletion uses the setter with a null value, not a separate engine call.
void Node::deleteAttribute(const std::string& key) { status(bx_node_set_attribute(handle_, key.c_str(), nullptr)); }

// detail::attributes builds the list by starting from the node's first attribute record.
std::vector<Attribute*> Node::getAttributes() const
{
    return detail::attributes(bx_node_get_first_attribute(handle_));
}

// ---------------------------------------------------------------------------
// DiscreteNode

Kind DiscreteNode::getKind() const { return KIND_DISCRETE; }

// The state count is a size_t whose error mark is the all-ones value.
std::size_t DiscreteNode::getNumberOfStates() const { return detail::size(bx_node_get_number_of_states(handle_)); }
// The count is passed unchanged to the engine, and status reports rejection.
void DiscreteNode::setNumberOfStates(unsigned int count) { status(bx_node_set_number_of_states(handle_, count)); }
// The state index goes unchanged to the engine. text converts the returned label.
std::string DiscreteNode::getStateLabel(unsigned int state) const { return text(bx_node_get_state_label(handle_, state)); }
// The label is passed to the engine as a C string.
void DiscreteNode::setStateLabel(unsigned int state, const char* label)
{
    status(bx_node_set_state_label(handle_, state, label));
}
// Forwards to the const char* overload.
void DiscreteNode::setStateLabel(unsigned int state, const std::string& label) { setStateLabel(state, label.c_str()); }
// The engine's index passes through nonnegative before the narrowing cast to int.
int DiscreteNode::getStateIndex(const char* label) const
{
    return static_cast<int>(nonnegative(bx_node_get_state_index_from_label(handle_, label)));
}
// Forwards to the const char* overload.
int DiscreteNode::getStateIndex(const std::string& label) const { return getStateIndex(label.c_str()); }
// The belief of one state comes from the engine and is filtered by nonnegative.
Number DiscreteNode::getBelief(unsigned int state) const { return nonnegative(bx_node_get_belief(handle_, state)); }
// Expected utility is per state here; UtilityNode asks the same engine call for state 0.
Number DiscreteNode::getExpectedUtility(unsigned int state) const
{
    return nonnegative(bx_node_get_expected_utility(handle_, state));
}
// The entropy value is filtered by nonnegative.
double DiscreteNode::getEntropy() const { return nonnegative(bx_node_get_entropy(handle_)); }
// other is passed by its engine handle. The result goes through nonnegative like the entropy.
double DiscreteNode::getMutualInformation(const DiscreteNode* other) const
{
    return nonnegative(bx_node_get_mutual_information(handle_, LinkAccess::handle(other)));
}
// weight is the finding's value for this one state. selectState and retractFindings are separate
// engine calls.
void DiscreteNode::enterFinding(unsigned int state, Number weight) { status(bx_node_enter_finding(handle_, state, weight)); }
// One engine call, checked by status.
void DiscreteNode::selectState(unsigned int state) { status(bx_node_select_state(handle_, state)); }
// Clears entered findings; ContinuousChanceNode::retractValue uses the same engine call.
void DiscreteNode::retractFindings() { status(bx_node_retract_findings(handle_)); }
// Reads back the finding entered for one state.
Number DiscreteNode::getEnteredFinding(unsigned int state) const
{
    // The engine's value goes through nonnegative.
    return nonnegative(bx_node_get_entered_finding(handle_, state));
}
// The finding after propagation, read per state.
Number DiscreteNode::getPropagatedFinding(unsigned int state) const
{
    // Filtered by nonnegative like the entered finding.
    return nonnegative(bx_node_get_propagated_finding(handle_, state));
}
// predicate converts the engine's answer to bool.
bool DiscreteNode::isEvidenceEntered() const { return predicate(bx_node_evidence_is_entered(handle_)); }
// Same conversion through predicate.
bool DiscreteNode::isEvidencePropagated() const { return predicate(bx_node_evidence_is_propagated(handle_)); }
// The sampled state is filtered by nonnegative, then cast to int.
int DiscreteNode::getSampledState() const { return static_cast<int>(nonnegative(bx_node_get_sampled_state(handle_))); }
// Case data is addressed by caseIndex. A case may be unset, which caseIsSet reports.
bool DiscreteNode::caseIsSet(unsigned int caseIndex) const { return predicate(bx_node_case_is_set(handle_, caseIndex)); }
// The case's state index from the engine, via nonnegative and a cast to int.
int DiscreteNode::getCaseState(unsigned int caseIndex) const
{
    // The engine's index passes through nonnegative before the cast.
    return static_cast<int>(nonnegative(bx_node_get_case_state(handle_, caseIndex)));
}
// Both the case index and the state index go unchanged to the engine.
void DiscreteNode::setCaseState(unsigned int caseIndex, unsigned int state)
{
    // status reports a rejected case or state.
    status(bx_node_set_case_state(handle_, caseIndex, state));
}
// Unsetting is its own engine call rather than a special state value.
void DiscreteNode::unsetCase(unsigned int caseIndex) { status(bx_node_unset_case(handle_, caseIndex)); }

// The four constants are written through four out-parameters. Their order in the returned vector
// (0 to 3) is the order of the engine's parameters, and they stay 0 if the call fails before
// status throws.
std::vector<Number> DiscreteNode::getSensitivityConstants(unsigned int input) const
{
    std::vector<Number> constants(4, Number(0));
    status(bx_node_get_sensitivity_constants(handle_, input, &constants[0], &constants[1], &constants[2],
                                             &constants[3]));
    return constants;
}

// Same four-slot layout as the one-argument overload, but computed for a given output.
std::vector<Number> DiscreteNode::getSensitivityConstants(unsigned int input, unsigned int output) const
{
    // The vector again starts as four zeros.
    std::vector<Number> constants(4, Number(0));
    status(bx_node_get_sensitivity_constants_by_output(handle_, input, output, &constants[0], &constants[1],
                                                       &constants[2], &constants[3]));
    return constants;
}

// ---------------------------------------------------------------------------
// DiscreteChanceNode, DiscreteDecisionNode

Category DiscreteChanceNode::getCategory() const { return CATEGORY_CHANCE; }

// Both nodes are passed by their engine handles; status reports a refused reversal.
void DiscreteChanceNode::reverseEdge(DiscreteChanceNode* other)
{
    status(bx_node_reverse_edge(handle_, LinkAccess::handle(other)));
}
// Conversion of a null handle raises the engine's error code, as in getTable.
Table* DiscreteChanceNode::getExperienceTable() { return IBexil::convertTable(bx_node_get_experience_table(handle_)); }
// Same conversion as the experience table.
Table* DiscreteChanceNode::getFadingTable() { return IBexil::convertTable(bx_node_get_fading_table(handle_)); }
// predicate converts the engine's answer to bool.
bool DiscreteChanceNode::hasExperienceTable() const { return predicate(bx_node_has_experience_table(handle_)); }
// Same conversion through predicate.
bool DiscreteChanceNode::hasFadingTable() const { return predicate(bx_node_has_fading_table(handle_)); }
// The engine computes the data for the given state; status checks the call.
void DiscreteChanceNode::computeSensitivityData(unsigned int state)
{
    status(bx_node_compute_sensitivity_data(handle_, state));
}

Category DiscreteDecisionNode::getCategory() const { return CATEGORY_DECISION; }

// Returned as node wrappers through buildNodeList.
std::vector<Node*> DiscreteDecisionNode::getRequisiteParents() const
{
    return buildNodeList(bx_node_get_requisite_parents(handle_));
}

// ---------------------------------------------------------------------------
// The concrete discrete classes

#define BXAPI_DEFINE_DISCRETE_NODE(name, category, subtype)                                        \
    name::name(NetworkModel* home)                                                                 \
        : name(NodeRecordTag(), newNode(home, category, bx_node_kind_discrete, subtype))           \
    {                                                                                              \
    }                                                                                              \
    name::~name() = default;                                                                       \
    name* name::clone() const { return new name(NodeCopyTag(), this); }
// Each expansion gives a class a constructor that makes a new discrete engine node in home with
// the given category and subtype, plus a clone built by the copy-tag constructor. The four
// numbered and interval classes also get state-value methods from the macro that follows.
BXAPI_DEFINE_DISCRETE_NODE(LabelledDCNode, bx_node_category_chance, bx_node_subtype_label)
BXAPI_DEFINE_DISCRETE_NODE(BooleanDCNode, bx_node_category_chance, bx_node_subtype_boolean)
BXAPI_DEFINE_DISCRETE_NODE(NumberedDCNode, bx_node_category_chance, bx_node_subtype_number)
BXAPI_DEFINE_DISCRETE_NODE(IntervalDCNode, bx_node_category_chance, bx_node_subtype_interval)
BXAPI_DEFINE_DISCRETE_NODE(LabelledDDNode, bx_node_category_decision, bx_node_subtype_label)
BXAPI_DEFINE_DISCRETE_NODE(BooleanDDNode, bx_node_category_decision, bx_node_subtype_boolean)
BXAPI_DEFINE_DISCRETE_NODE(NumberedDDNode, bx_node_category_decision, bx_node_subtype_number)
BXAPI_DEFINE_DISCRETE_NODE(IntervalDDNode, bx_node_category_decision, bx_node_subtype_interval)
#undef BXAPI_DEFINE_DISCRETE_NODE

#define BXAPI_DEFINE_STATE_VALUES(name)                                                            \
    void name::setStateValue(unsigned int index, double value)                                     \
    {                                                                                              \
        status(bx_node_set_state_value(handle_, index, value));                                    \
    }                                                                                              \
    double name::getStateValue(unsigned int index) const                                           \
    {                                                                                              \
        return anyValue(bx_node_get_state_value(handle_, index));                                  \
    }                                                                                              \
    int name::getStateIndex(double value) const                                                    \
    {                                                                                              \
        return static_cast<int>(nonnegative(bx_node_get_state_index_from_value(handle_, value)));  \
    }
BXAPI_DEFINE_STATE_VALUES(NumberedDCNode)
BXAPI_DEFINE_STATE_VALUES(IntervalDCNode)
BXAPI_DEFINE_STATE_VALUES(NumberedDDNode)
BXAPI_DEFINE_STATE_VALUES(IntervalDDNode)
#undef BXAPI_DEFINE_STATE_VALUES

// ---------------------------------------------------------------------------
// ContinuousChanceNode

ContinuousChanceNode::ContinuousChanceNode(NetworkModel* home)
    : ContinuousChanceNode(NodeRecordTag(),
                           newNode(home, bx_node_category_chance, bx_node_kind_continuous, bx_node_subtype_label))
{
}
// The base Node destructor releases the engine record.
ContinuousChanceNode::~ContinuousChanceNode() = default;
// The copy-tag constructor clones this node's engine record.
ContinuousChanceNode* ContinuousChanceNode::clone() const { return new ContinuousChanceNode(NodeCopyTag(), this); }
// Fixed answer; no engine call.
Category ContinuousChanceNode::getCategory() const { return CATEGORY_CHANCE; }
// Fixed answer; no engine call.
Kind ContinuousChanceNode::getKind() const { return KIND_CONTINUOUS; }

// One engine call, checked by status.
void ContinuousChanceNode::enterValue(double value) { status(bx_node_enter_value(handle_, value)); }
// The same engine call as DiscreteNode::retractFindings.
void ContinuousChanceNode::retractValue() { status(bx_node_retract_findings(handle_)); }
// anyValue is used where the result may be any number; only the variance below goes through
// nonnegative.
double ContinuousChanceNode::getEnteredValue() const { return anyValue(bx_node_get_entered_value(handle_)); }
// The propagated value is returned through anyValue.
double ContinuousChanceNode::getPropagatedValue() const { return anyValue(bx_node_get_propagated_value(handle_)); }
// The mean is returned through anyValue, so it may be negative.
double ContinuousChanceNode::getMean() const { return anyValue(bx_node_get_mean(handle_)); }
// The sampled value is returned through anyValue.
double ContinuousChanceNode::getSampledValue() const { return anyValue(bx_node_get_sampled_value(handle_)); }
// The variance is the one value here filtered by nonnegative.
double ContinuousChanceNode::getVariance() const { return nonnegative(bx_node_get_variance(handle_)); }

// The engine hands back a new table. If its conversion throws, the table is deleted before
// rethrowing, since no object would then own it.
Table* ContinuousChanceNode::getDistribution() const
{
    // The engine hands back a table for this call.
    bx_table_t table = bx_node_get_distribution(handle_);
    // A null table is still passed to convertTable so that it raises the engine's error code.
    if (!table) return IBexil::convertTable(table);  // throws the error code
    // Conversion of a non-null table may still throw; the catch below handles that.
    try {
        return IBexil::convertTable(table);
    } catch (...) {
        (void)bx_table_delete(table);
        // The table is already deleted here, so the rethrow leaves no record behind.
        throw;
    }
}

// The CGDistribution is cached in a TableSlot kept in the node table's user-data slot. The slot is
// made on first need, and the distribution once, so repeated calls return the same object. A null
// table with no engine error code raises ExceptionError.
CGDistribution* ContinuousChanceNode::getCGDistribution()
{
    // The node's own table, the one that holds the slot.
    bx_table_t table = bx_node_get_table(handle_);
    // A null table with no engine error code leads to ExceptionError.
    if (!table) {
        detail::throwErrorCode();
        throw ExceptionError();
    }
    // The slot, if one exists, lives in the table's user-data slot.
    auto* slot = static_cast<TableSlot*>(bx_table_get_user_data(table));
    // No slot yet, so one is created and stored in the table.
    if (!slot) {
        slot = new TableSlot;
        (void)bx_table_set_user_data(table, slot);
    }
    // The distribution is made once and kept in the slot.
    if (!slot->distribution) slot->distribution = new CGDistribution(this);
    // Later calls return this same cached object.
    return slot->distribution;
}

// Both nodes are passed by their engine handles.
void ContinuousChanceNode::reverseEdge(ContinuousChanceNode* other)
{
    status(bx_node_reverse_edge(handle_, LinkAccess::handle(other)));
}
// Case values are read through anyValue, so any number is accepted.
double ContinuousChanceNode::getCaseValue(unsigned int caseIndex) const
{
    // Reads the case's value from the engine.
    return anyValue(bx_node_get_case_value(handle_, caseIndex));
}
// The value goes to the engine unchanged.
void ContinuousChanceNode::setCaseValue(unsigned int caseIndex, double value)
{
    // status reports a rejected case or value.
    status(bx_node_set_case_value(handle_, caseIndex, value));
}
// The same engine test as DiscreteNode::caseIsSet.
bool ContinuousChanceNode::caseIsSet(unsigned int caseIndex) const
{
    // predicate converts the answer to bool.
    return predicate(bx_node_case_is_set(handle_, caseIndex));
}
// Unsetting is its own engine call.
void ContinuousChanceNode::unsetCase(unsigned int caseIndex) { status(bx_node_unset_case(handle_, caseIndex)); }
// Same engine tests as DiscreteNode, returned through predicate.
bool ContinuousChanceNode::isEvidenceEntered() const { return predicate(bx_node_evidence_is_entered(handle_)); }
// Same engine test, returned through predicate.
bool ContinuousChanceNode::isEvidencePropagated() const { return predicate(bx_node_evidence_is_propagated(handle_)); }
// Conversion of a null handle raises the engine's error code.
Table* ContinuousChanceNode::getExperienceTable() { return IBexil::convertTable(bx_node_get_experience_table(handle_)); }
// predicate converts the answer to bool.
bool ContinuousChanceNode::hasExperienceTable() const { return predicate(bx_node_has_experience_table(handle_)); }

// ---------------------------------------------------------------------------
// UtilityNode, FunctionNode, InstanceNode

UtilityNode::UtilityNode(NetworkModel* home)
    : UtilityNode(NodeRecordTag(), newNode(home, bx_node_category_utility, bx_node_kind_none, bx_node_subtype_label))
{
}
// The base Node destructor releases the engine record.
UtilityNode::~UtilityNode() = default;
// The copy-tag constructor clones the engine record.
UtilityNode* UtilityNode::clone() const { return new UtilityNode(NodeCopyTag(), this); }
// Fixed answer; no engine call.
Category UtilityNode::getCategory() const { return CATEGORY_UTILITY; }
// Fixed answer; no engine call.
Kind UtilityNode::getKind() const { return KIND_NONE; }
// A utility node has no states, so index 0 is passed to the per-state engine call.
Number UtilityNode::getExpectedUtility() const { return nonnegative(bx_node_get_expected_utility(handle_, 0)); }
// The sampled utility is filtered by nonnegative.
Number UtilityNode::getSampledUtility() const { return nonnegative(bx_node_get_sampled_utility(handle_)); }

// Made as a new engine node of the function category with no kind.
FunctionNode::FunctionNode(NetworkModel* home)
    : FunctionNode(NodeRecordTag(), newNode(home, bx_node_category_function, bx_node_kind_none, bx_node_subtype_label))
{
}
// The base Node destructor releases the engine record.
FunctionNode::~FunctionNode() = default;
// The copy-tag constructor clones the engine record.
FunctionNode* FunctionNode::clone() const { return new FunctionNode(NodeCopyTag(), this); }
// Fixed answer; no engine call.
Category FunctionNode::getCategory() const { return CATEGORY_FUNCTION; }
// Fixed answer; no engine call.
Kind FunctionNode::getKind() const { return KIND_NONE; }
// Both values go through nonnegative, unlike ContinuousChanceNode's anyValue.
double FunctionNode::getValue() const { return nonnegative(bx_node_get_value(handle_)); }
// The sampled value is also filtered by nonnegative.
double FunctionNode::getSampledValue() const { return nonnegative(bx_node_get_sampled_value(handle_)); }

// newNode's class overload makes an engine node in home standing for an instance of instanceClass.
InstanceNode::InstanceNode(Class* home, Class* instanceClass)
    : InstanceNode(NodeRecordTag(), newNode(home, instanceClass))
{
}
// The base Node destructor releases the engine record.
InstanceNode::~InstanceNode() = default;
// The copy-tag constructor clones the engine record.
InstanceNode* InstanceNode::clone() const { return new InstanceNode(NodeCopyTag(), this); }
// Fixed answer; no engine call.
Category InstanceNode::getCategory() const { return CATEGORY_INSTANCE; }
// Fixed answer; no engine call.
Kind InstanceNode::getKind() const { return KIND_NONE; }

// A null instance-class record gives nullptr rather than a wrapper.
Class* InstanceNode::getClass() const
{
    bx_class_t class_ = detail::record(bx_node_get_instance_class(handle_));
    return class_ ? IBexil::convertClass(class_) : nullptr;
}

// The class is passed through LinkAccess::classHandle, not the node handle accessor.
void InstanceNode::substituteClass(Class* newClass)
{
    status(bx_node_substitute_class(handle_, LinkAccess::classHandle(newClass)));
}

// Binds input to node for this instance; unsetInput undoes the binding.
void InstanceNode::setInput(Node* input, Node* node)
{
    status(bx_node_set_input(handle_, LinkAccess::handle(input), LinkAccess::handle(node)));
}

// Removes the binding that setInput made.
void InstanceNode::unsetInput(Node* input) { status(bx_node_unset_input(handle_, LinkAccess::handle(input))); }

// A null bound node gives nullptr.
Node* InstanceNode::getInput(Node* input) const
{
    bx_node_t node = detail::record(bx_node_get_input(handle_, LinkAccess::handle(input)));
    return node ? IBexil::convertNode(node) : nullptr;
}

// A null output node gives nullptr.
Node* InstanceNode::getOutput(Node* output) const
{
    bx_node_t node = detail::record(bx_node_get_output(handle_, LinkAccess::handle(output)));
    return node ? IBexil::convertNode(node) : nullptr;
}

}  // namespace BXAPI
