// link.cpp: the two-way link between objects and engine records: the
// conversions that find or make the one object of a record, the release
// hooks by which the engine destroys an object with its record, the node
// factories, node and case lists, and the enumeration converters.
#include "internal.h"

#include "model/model.h"

namespace BXAPI {

// ---------------------------------------------------------------------------
// Conversions

Domain* IBexil::convertDomain(_bx_domain_structure* record)
{
    // The slot holds a NetworkModel pointer, the same type convertDomain stores below and
    // registered() stores for new domains, so the cast goes back through NetworkModel to Domain;
    // any other pointer type in the slot would cast wrongly. A record seen for the first time gets
    // one new Domain, and every later call returns that same object.
    if (void* object = bx_domain_get_user_data(record))
        return static_cast<Domain*>(static_cast<NetworkModel*>(object));
    auto* domain = new Domain(record);
    (void)bx_domain_set_user_data(record, static_cast<NetworkModel*>(domain));
    return domain;
}

Class* IBexil::convertClass(_bx_class_structure* record)
{
    if (void* object = bx_class_get_user_data(record))
        return static_cast<Class*>(static_cast<NetworkModel*>(object));
    // A Class object wraps the class's domain record, not the class record itself, while the
    // pointer is kept in the class record's slot, again as a NetworkModel pointer.
    auto* class_ = new Class(_bx_class_domain(record));
    (void)bx_class_set_user_data(record, static_cast<NetworkModel*>(class_));
    return class_;
}

Node* IBexil::convertNode(_bx_node_structure* record)
{
    // An object already in the record's slot is returned as it is; this function itself stores
    // nothing in the slot.
    if (void* object = bx_node_get_user_data(record)) return static_cast<Node*>(object);
    const NodeRecordTag tag;
    // The object's type comes from category, then kind, then subtype: a chance node that is
    // discrete with the boolean subtype becomes a BooleanDCNode. A decision node is chosen by
    // subtype alone.
    switch (bx_node_get_category(record)) {
    case bx_node_category_function: return new FunctionNode(tag, record);
    case bx_node_category_instance: return new InstanceNode(tag, record);
    case bx_node_category_utility: return new UtilityNode(tag, record);
    case bx_node_category_chance:
        switch (bx_node_get_kind(record)) {
        case bx_node_kind_continuous: return new ContinuousChanceNode(tag, record);
        case bx_node_kind_discrete:
            switch (bx_node_get_subtype(record)) {
            case bx_node_subtype_label: return new LabelledDCNode(tag, record);
            case bx_node_subtype_boolean: return new BooleanDCNode(tag, record);
            case bx_node_subtype_number: return new NumberedDCNode(tag, record);
            case bx_node_subtype_interval: return new IntervalDCNode(tag, record);
            case bx_node_subtype_error: break;
            }
            break;
        case bx_node_kind_none:
        case bx_node_kind_error: break;
        }
        break;
    case bx_node_category_decision:
        switch (bx_node_get_subtype(record)) {
        case bx_node_subtype_label: return new LabelledDDNode(tag, record);
        case bx_node_subtype_boolean: return new BooleanDDNode(tag, record);
        case bx_node_subtype_number: return new NumberedDDNode(tag, record);
        case bx_node_subtype_interval: return new IntervalDDNode(tag, record);
        case bx_node_subtype_error: break;
        }
        break;
    case bx_node_category_error: break;
    }
    // Any error value or unknown combination ends here: the thread's error code is thrown when one
    // is set, and ExceptionError otherwise, so the function never returns NULL.
    detail::throwErrorCode();
    throw ExceptionError();  // a record of no known category, kind or subtype
}

namespace {

// NULL until makeTableSlot has run for this record.
TableSlot* tableSlot(_bx_table_structure* record) { return static_cast<TableSlot*>(bx_table_get_user_data(record)); }

// The record's slot, made on first need.
TableSlot* makeTableSlot(_bx_table_structure* record)
{
    if (TableSlot* slot = tableSlot(record)) return slot;
    auto* slot = new TableSlot;
    (void)bx_table_set_user_data(record, slot);
    return slot;
}

}  // namespace

Table* IBexil::convertTable(_bx_table_structure* record)
{
    // A NULL record throws the thread's error code, or ExceptionError when none is set, so the
    // caller always gets an object.
    if (!record) {
        detail::throwErrorCode();
        throw ExceptionError();
    }
    // The slot is shared with the CGDistribution of the same record, so only the table field is
    // filled here. The Table object is made once and then returned on each later call.
    TableSlot* slot = makeTableSlot(record);
    if (!slot->table) slot->table = new Table(record);
    return slot->table;
}

Model* IBexil::convertModel(_bx_model_structure* record)
{
    // Unlike the other conversions, a NULL record yields nullptr with no look at the error code.
    if (!record) return nullptr;
    if (void* object = bx_model_get_user_data(record)) return static_cast<Model*>(object);
    auto* model = new Model(record);
    (void)bx_model_set_user_data(record, model);
    return model;
}

Clique* IBexil::convertClique(_bx_clique_structure* record)
{
    // Same find-or-make pattern, keyed on the clique record's slot.
    if (void* object = bx_clique_get_user_data(record)) return static_cast<Clique*>(object);
    auto* clique = new Clique(record);
    (void)bx_clique_set_user_data(record, clique);
    return clique;
}

JunctionTree* IBexil::convertJT(_bx_jt_structure* record)
{
    // Same find-or-make pattern, keyed on the junction tree record's slot.
    if (void* object = bx_jt_get_user_data(record)) return static_cast<JunctionTree*>(object);
    auto* tree = new JunctionTree(record);
    (void)bx_jt_set_user_data(record, tree);
    return tree;
}

// ---------------------------------------------------------------------------
// Deletions behind the release hooks. Each clears the handle first, so that
// the destructor does not reach back into the record being freed.

void IBexil::deleteClass(Class* object) noexcept
{
    object->handle_ = nullptr;
    delete object;
}

void IBexil::deleteNode(Node* object) noexcept
{
    object->handle_ = nullptr;
    delete object;
}

void IBexil::deleteTable(Table* object) noexcept
{
    object->handle_ = nullptr;
    delete object;
}

void IBexil::deleteModel(Model* object) noexcept
{
    object->handle_ = nullptr;
    delete object;
}

// A Clique or a JunctionTree is deleted as it is, with no handle cleared first.
void IBexil::deleteClique(Clique* object) noexcept { delete object; }

void IBexil::deleteJT(JunctionTree* object) noexcept { delete object; }

}  // namespace BXAPI

// The release hooks that the engine calls with a record's user data while it
// frees the record.
void _bx_cpp_node_delete(void* object) noexcept { BXAPI::IBexil::deleteNode(static_cast<BXAPI::Node*>(object)); }

void _bx_cpp_class_delete(void* object) noexcept
{
    // The slot holds a NetworkModel pointer, so the cast goes through NetworkModel before it
    // reaches Class, matching how convertClass stored it.
    BXAPI::IBexil::deleteClass(static_cast<BXAPI::Class*>(static_cast<BXAPI::NetworkModel*>(object)));
}

// A table's slot holds its Table object and, for a continuous node's own
// table, its CGDistribution: both go with the record.
void _bx_cpp_table_delete(void* object) noexcept
{
    auto* slot = static_cast<BXAPI::TableSlot*>(object);
    // The Table goes through deleteTable so that its handle is cleared first. The distribution is
    // deleted directly, which does nothing when it was never made.
    if (slot->table) BXAPI::IBexil::deleteTable(slot->table);
    delete slot->distribution;
    delete slot;
}

void _bx_cpp_model_delete(void* object) noexcept { BXAPI::IBexil::deleteModel(static_cast<BXAPI::Model*>(object)); }

void _bx_cpp_clique_delete(void* object) noexcept
{
    BXAPI::IBexil::deleteClique(static_cast<BXAPI::Clique*>(object));
}

void _bx_cpp_jt_delete(void* object) noexcept { BXAPI::IBexil::deleteJT(static_cast<BXAPI::JunctionTree*>(object)); }

namespace BXAPI {

// ---------------------------------------------------------------------------
// Node factories

_bx_node_structure* newNode(NetworkModel* home, bx_node_category_t category, bx_node_kind_t kind,
                            bx_node_subtype_t subtype)
{
    // The engine's node maker reads the home unchecked: a NULL home is
    // refused here.
    if (!home) throw ExceptionUsage();
    // required() makes the result non-NULL: a failed creation throws the error code, or
    // ExceptionError when none is set.
    return detail::required(_bx_domain_new_node(LinkAccess::handle(home), category, kind, subtype));
}

_bx_node_structure* newNode(Class* home, Class* instanceClass)
{
    // classHandle gives NULL for a null Class pointer, and the engine's answer is checked by
    // required().
    return detail::required(bx_class_new_instance(LinkAccess::classHandle(home), LinkAccess::classHandle(instanceClass)));
}

// ---------------------------------------------------------------------------
// Node and case lists

_bx_node_structure** newBxNodes(const std::vector<Node*>& nodes)
{
    // Every entry is checked before anything is allocated, so a null node throws ExceptionUsage
    // and nothing leaks.
    for (const Node* node : nodes)
        if (!node) throw ExceptionUsage();
    // One extra slot holds the NULL terminator: two nodes give an array of three, {a, b, NULL}.
    // The caller owns the array, as NodeArray does.
    auto* list = new _bx_node_structure*[nodes.size() + 1];
    for (std::size_t i = 0; i < nodes.size(); ++i) list[i] = LinkAccess::handle(nodes[i]);
    list[nodes.size()] = nullptr;
    return list;
}

// The engine takes case indexes as size_t: each is copied on its own, and the
// list ends with SIZE_MAX.
std::size_t* newBxCases(const std::vector<unsigned int>& cases)
{
    // Cases {4, 7} give {4, 7, SIZE_MAX}, each widened from unsigned int to size_t.
    auto* list = new std::size_t[cases.size() + 1];
    for (std::size_t i = 0; i < cases.size(); ++i) list[i] = cases[i];
    list[cases.size()] = SIZE_MAX;
    return list;
}

std::vector<Node*> buildNodeList(_bx_node_structure** list)
{
    // A NULL list throws the error code when one is set and otherwise yields an empty vector.
    if (!list) {
        detail::throwErrorCode();
        return {};
    }
    // The length is found by walking to the NULL terminator. Each record is then converted, which
    // may make new node objects.
    std::size_t count = 0;
    while (list[count]) ++count;
    std::vector<Node*> nodes(count);
    for (std::size_t i = 0; i < count; ++i) nodes[i] = IBexil::convertNode(list[i]);
    return nodes;
}

namespace detail {

std::vector<Attribute*> attributes(bx_attribute_t first)
{
    std::vector<Attribute*> result;
    // The error check sits inside the try, so an error found after the walk also deletes the
    // Attribute objects already made before it is passed on.
    try {
        for (bx_attribute_t cell = first; cell; cell = bx_attribute_get_next(cell))
            result.push_back(LinkAccess::newAttribute(cell));
        throwErrorCode();
    } catch (...) {
        for (Attribute* attribute : result) delete attribute;
        throw;
    }
    return result;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Enumeration converters

bx_equilibrium_t convertEquilibrium(Equilibrium equilibrium)
{
    // A value outside the enumerators reaches the throw below as ExceptionUsage.
    switch (equilibrium) {
    case EQUILIBRIUM_SUM: return bx_equilibrium_sum;
    case EQUILIBRIUM_MAX: return bx_equilibrium_max;
    }
    throw ExceptionUsage();
}

bx_evidence_mode_t convertEvidenceMode(EvidenceMode mode)
{
    switch (mode) {
    case EVIDENCE_MODE_NORMAL: return bx_evidence_mode_normal;
    case EVIDENCE_MODE_FAST_RETRACTION: return bx_evidence_mode_fast_retraction;
    }
    throw ExceptionUsage();
}

bx_triangulation_method_t convertTriangulationMethod(TriangulationMethod method)
{
    switch (method) {
    case TRIANGULATION_METHOD_CLIQUE_SIZE: return bx_triangulation_method_clique_size;
    case TRIANGULATION_METHOD_CLIQUE_WEIGHT: return bx_triangulation_method_clique_weight;
    case TRIANGULATION_METHOD_FILL_IN_SIZE: return bx_triangulation_method_fill_in_size;
    case TRIANGULATION_METHOD_FILL_IN_WEIGHT: return bx_triangulation_method_fill_in_weight;
    case TRIANGULATION_METHOD_BEST_GREEDY: return bx_triangulation_method_best_greedy;
    case TRIANGULATION_METHOD_TOTAL_WEIGHT: return bx_triangulation_method_total_weight;
    }
    throw ExceptionUsage();
}

bx_edge_constraint_t convertConstraint(Constraint constraint)
{
    // A constraint k places after CONSTRAINT_NONE maps to the engine value k places after
    // bx_edge_constraint_none; this needs both enumerations to keep the same order, and values
    // outside the range are refused first.
    if (constraint < CONSTRAINT_NONE || constraint > CONSTRAINT_BACKWARD_EDGE_FORBIDDEN) throw ExceptionUsage();
    return static_cast<bx_edge_constraint_t>(static_cast<int>(bx_edge_constraint_none) + static_cast<int>(constraint));
}

Constraint convertConstraint(bx_edge_constraint_t constraint)
{
    // The reverse offset applies to in-range values. The engine's error value throws the thread's
    // error code when one is set; anything else ends in ExceptionError.
    if (constraint >= bx_edge_constraint_none && constraint <= bx_edge_constraint_backward_edge_forbidden)
        return static_cast<Constraint>(constraint - bx_edge_constraint_none);
    if (constraint == bx_edge_constraint_error) detail::throwErrorCode();
    throw ExceptionError();
}

bx_operator_t convertOperator(Operator op)
{
    // The same offset mapping, with bx_operator_Normal as the base for OPERATOR_NORMAL; values out
    // of range raise ExceptionError.
    if (op < OPERATOR_NORMAL || op > OPERATOR_BOOLEAN) throw ExceptionError();
    return static_cast<bx_operator_t>(static_cast<int>(op) + static_cast<int>(bx_operator_Normal));
}

}  // namespace BXAPI
