// network.cpp: whole networks as objects: NetworkModel (what domains and
// classes share), Domain, Class and ClassCollection. Each method forwards to
// one C function and turns its failure into an exception. Also the marker
// of the library's number type.
#include "internal.h"

#include <cfloat>
#include <cstdlib>

#include "inference/analysis/analysis.h"
#include "model/model.h"

namespace BXAPI {

using detail::anyValue;
using detail::count;
using detail::nodeArray;
using detail::nonnegative;
using detail::predicate;
using detail::status;
using detail::text;

using detail::NodeArray;

// The marker that every program compiled for this library's number type
// refers to (bxapicpp.h): a program compiled for the other type does not
// link with this library.
#if defined(BX_SINGLE_PRECISION) && BX_SINGLE_PRECISION
const int singlePrecisionLibrary = sizeof(Number);
#else
// The marker's value is the size of Number in this build.
const int doublePrecisionLibrary = sizeof(Number);
#endif

// ---------------------------------------------------------------------------
// NetworkModel

NetworkModel::~NetworkModel() = default;

#pragma push_macro("INFINITY")
#undef INFINITY
// push_macro and undef keep a math-header INFINITY macro from rewriting this member's name, and
// pop_macro restores it afterwards. The value returned is DBL_MAX.
double NetworkModel::INFINITY() const { return DBL_MAX; }
#pragma pop_macro("INFINITY")

// status() throws the matching exception for a nonzero code and returns for 0; most of the methods
// below forward the same way.
void NetworkModel::setLogFile(FILE* logFile) { status(bx_domain_set_log_file(handle_, logFile)); }

std::pair<unsigned int, unsigned int> NetworkModel::getNodeSize() const
{
    // Both stay 0 if the call fails before writing them, but status() throws in that case anyway.
    int width = 0, height = 0;
    status(bx_domain_get_node_size(handle_, &width, &height));
    // The engine's ints are cast straight to unsigned int.
    return {static_cast<unsigned int>(width), static_cast<unsigned int>(height)};
}

void NetworkModel::setNodeSize(unsigned int width, unsigned int height)
{
    status(bx_domain_set_node_size(handle_, static_cast<int>(width), static_cast<int>(height)));
}

void NetworkModel::generateTables() { status(bx_domain_generate_tables(handle_)); }

void NetworkModel::saveAsNet(const std::string& fileName) { status(bx_domain_save_as_net(handle_, fileName.c_str())); }

Node* NetworkModel::getNodeByName(const std::string& name) const
{
    // record() throws only when an error code is set, so a missing name yields nullptr rather than
    // an exception.
    bx_node_t node = detail::record(bx_domain_get_node_by_name(handle_, name.c_str()));
    return node ? IBexil::convertNode(node) : nullptr;
}

std::vector<Node*> NetworkModel::getNodes() const
{
    std::vector<Node*> nodes;
    // The node list is walked through next links, and the error code is checked once after the
    // walk so that a walk cut short by an error is reported rather than returned as partial.
    for (bx_node_t node = bx_domain_get_first_node(handle_); node; node = bx_node_get_next(node))
        nodes.push_back(IBexil::convertNode(node));
    detail::throwErrorCode();
    return nodes;
}

std::vector<Node*> NetworkModel::parseNodes(const std::string& fileName, ParseListener* listener)
{
    // The listener is passed on untouched to parseErrorHandler, which drops a NULL listener and
    // any exception it throws.
    bx_node_t* list = bx_domain_parse_nodes(handle_, fileName.c_str(), parseErrorHandler, listener);
    // The array is the caller's: freed after the conversion, also when it throws.
    std::unique_ptr<bx_node_t, decltype(&std::free)> owned(list, &std::free);
    // A NULL list reaches buildNodeList, which throws the error code or returns empty; freeing
    // NULL is harmless.
    return buildNodeList(list);
}

bool NetworkModel::hasAttribute(const std::string& key) const
{
    // A value means the key is present; NULL with no error set means it is absent.
    if (bx_domain_get_attribute(handle_, key.c_str())) return true;
    detail::throwErrorCode();
    return false;
}

std::string NetworkModel::getAttribute(const std::string& key) const
{
    const char* value = bx_domain_get_attribute(handle_, key.c_str());
    // NULL with no error code set means the key has no value, which is reported as
    // ExceptionAttribute.
    if (!value) {
        detail::throwErrorCode();
        throw ExceptionAttribute();
    }
    return value;
}

void NetworkModel::setAttribute(const std::string& key, const std::string& value)
{
    status(bx_domain_set_attribute(handle_, key.c_str(), value.c_str()));
}

void NetworkModel::deleteAttribute(const std::string& key)
{
    // Passing NULL as the value is the engine call that removes the key.
    status(bx_domain_set_attribute(handle_, key.c_str(), nullptr));
}

std::vector<Attribute*> NetworkModel::getAttributes() const
{
    // The caller owns the returned Attribute objects.
    return detail::attributes(bx_domain_get_first_attribute(handle_));
}

std::string NetworkModel::getFileName() const
{
    const char* name = bx_domain_get_file_name(handle_);
    // NULL with no error code set means the network has no file name, reported as
    // ExceptionNoFileName.
    if (!name) {
        detail::throwErrorCode();
        throw ExceptionNoFileName();
    }
    return name;
}

// ---------------------------------------------------------------------------
// Domain

namespace {

// A new domain record's object: registered in the record's slot.
_bx_domain_structure* registered(_bx_domain_structure* record, Domain* object)
{
    (void)bx_domain_set_user_data(record, static_cast<NetworkModel*>(object));
    // Returning the record lets the constructors below register the object after NetworkModel has
    // taken the handle.
    return record;
}

}  // namespace

// Only wraps the record; the caller, convertDomain, stores the pointer in the slot.
Domain::Domain(_bx_domain_structure* record) : NetworkModel(record) {}

// required() throws before NetworkModel is built if the engine gives NULL, so no object holds a
// null handle. registered() then stores this object so that convertDomain returns it rather than
// making a second one.
Domain::Domain() : NetworkModel(detail::required(bx_new_domain())) { registered(handle_, this); }

// A copy from another Domain's record, registered the same way as a new domain.
Domain::Domain(const Domain* other) : NetworkModel(detail::required(bx_domain_clone(LinkAccess::handle(other))))
{
    registered(handle_, this);
}

// A domain built from a class through the engine, registered the same way.
Domain::Domain(const Class* source)
    : NetworkModel(detail::required(bx_class_create_domain(LinkAccess::classHandle(source))))
{
    registered(handle_, this);
}

// The parser reports errors through parseErrorHandler to the listener.
Domain::Domain(const std::string& netFileName, ParseListener* listener)
    : NetworkModel(detail::required(bx_net_parse_domain(netFileName.c_str(), parseErrorHandler, listener)))
{
    registered(handle_, this);
}

// The same loader serves both overloads; this one passes the password, and the one below passes
// NULL.
Domain::Domain(const std::string& kbFileName, const std::string& password)
    : NetworkModel(detail::required(bx_kb_load_domain(kbFileName.c_str(), password.c_str())))
{
    registered(handle_, this);
}

Domain::Domain(const std::string& kbFileName)
    : NetworkModel(detail::required(bx_kb_load_domain(kbFileName.c_str(), nullptr)))
{
    registered(handle_, this);
}

Domain::~Domain()
{
    // The record is deleted only while the handle is still set.
    if (handle_) (void)bx_domain_delete(handle_);
}

Domain* Domain::clone() const { return new Domain(this); }

void Domain::adapt() { status(bx_domain_adapt(handle_)); }
void Domain::compile() { status(bx_domain_compile(handle_)); }
// The index is passed through unchanged.
void Domain::enterCase(unsigned int caseIndex) { status(bx_domain_enter_case(handle_, caseIndex)); }

void Domain::findMAPConfigurations(const std::vector<Node*>& nodes, double leastProbability)
{
    // The node array is freed on every path, including when status() throws.
    NodeArray list = nodeArray(nodes);
    status(bx_domain_find_map_configurations(handle_, list.get(), leastProbability));
}

void Domain::initialize() { status(bx_domain_initialize(handle_)); }
void Domain::learnClassTables() { status(bx_domain_learn_class_tables(handle_)); }
void Domain::learnStructure() { status(bx_domain_learn_structure(handle_)); }
void Domain::learnTables() { status(bx_domain_learn_tables(handle_)); }

void Domain::parseCase(const std::string& fileName, ParseListener* listener)
{
    status(bx_domain_parse_case(handle_, fileName.c_str(), parseErrorHandler, listener));
}

void Domain::parseCases(const std::string& fileName, ParseListener* listener)
{
    status(bx_domain_parse_cases(handle_, fileName.c_str(), parseErrorHandler, listener));
}

void Domain::propagate(Equilibrium equilibrium, EvidenceMode mode)
{
    // Each enumeration is converted before the engine call, so an unknown value throws
    // ExceptionUsage without any propagation.
    bx_evidence_mode_t engine_mode = convertEvidenceMode(mode);
    bx_equilibrium_t engine_equilibrium = convertEquilibrium(equilibrium);
    status(bx_domain_propagate(handle_, engine_equilibrium, engine_mode));
}

void Domain::resetInferenceEngine() { status(bx_domain_reset_inference_engine(handle_)); }
void Domain::retractFindings() { status(bx_domain_retract_findings(handle_)); }

void Domain::saveAsKB(const std::string& fileName, const std::string& password)
{
    status(bx_domain_save_as_kb(handle_, fileName.c_str(), password.c_str()));
}

void Domain::saveAsKB(const std::string& fileName) { status(bx_domain_save_as_kb(handle_, fileName.c_str(), nullptr)); }

void Domain::saveCase(const std::string& fileName) { status(bx_domain_save_case(handle_, fileName.c_str())); }

void Domain::saveCases(const std::string& fileName, const std::vector<Node*>& nodes, bool includeCaseCounts,
                       const std::string& separator, const std::string& missingData)
{
    NodeArray list = nodeArray(nodes);
    // No case list is passed here. The overload below passes one that ends with SIZE_MAX, and both
    // arrays are freed even when status() throws.
    status(bx_domain_save_cases(handle_, fileName.c_str(), list.get(), nullptr, includeCaseCounts ? 1 : 0,
                                separator.c_str(), missingData.c_str()));
}

void Domain::saveCases(const std::string& fileName, const std::vector<Node*>& nodes,
                       const std::vector<unsigned int>& cases, bool includeCaseCounts, const std::string& separator,
                       const std::string& missingData)
{
    NodeArray list = nodeArray(nodes);
    std::unique_ptr<std::size_t[]> caseList(newBxCases(cases));
    status(bx_domain_save_cases(handle_, fileName.c_str(), list.get(), caseList.get(), includeCaseCounts ? 1 : 0,
                                separator.c_str(), missingData.c_str()));
}

void Domain::saveToMemory() { status(bx_domain_save_to_memory(handle_)); }
// The seed is cast to int for the engine.
void Domain::seedRandom(unsigned int seed) { status(bx_domain_seed_random(handle_, static_cast<int>(seed))); }
void Domain::setCaseCount(unsigned int caseIndex, Number count) { status(bx_domain_set_case_count(handle_, caseIndex, count)); }
void Domain::setConcurrencyLevel(unsigned int level) { status(bx_domain_set_concurrency_level(handle_, level)); }
void Domain::setGrainSize(unsigned int size) { status(bx_domain_set_grain_size(handle_, size)); }
void Domain::setLogLikelihoodTolerance(double tolerance)
{
    status(bx_domain_set_log_likelihood_tolerance(handle_, tolerance));
}
void Domain::setMaxNumberOfEMIterations(unsigned int count)
{
    status(bx_domain_set_max_number_of_em_iterations(handle_, count));
}
void Domain::setMaxNumberOfSeparators(unsigned int count) { status(bx_domain_set_max_number_of_separators(handle_, count)); }
void Domain::setNumberOfCases(unsigned int count) { status(bx_domain_set_number_of_cases(handle_, count)); }
void Domain::setSignificanceLevel(double level) { status(bx_domain_set_significance_level(handle_, level)); }
void Domain::simulate() { status(bx_domain_simulate(handle_)); }

void Domain::triangulate(TriangulationMethod method)
{
    bx_triangulation_method_t engine_method = convertTriangulationMethod(method);
    status(bx_domain_triangulate(handle_, engine_method));
}

void Domain::triangulate(const std::vector<Node*>& eliminationOrder)
{
    NodeArray list = nodeArray(eliminationOrder);
    status(bx_domain_triangulate_with_order(handle_, list.get()));
}

void Domain::uncompile() { status(bx_domain_uncompile(handle_)); }
void Domain::updatePolicies() { status(bx_domain_update_policies(handle_)); }

void Domain::computeSensitivityData(const std::vector<Node*>& outputs, const std::vector<unsigned int>& states)
{
    // A length mismatch is refused before any array is made.
    if (outputs.size() != states.size()) throw ExceptionUsage();
    NodeArray list = nodeArray(outputs);
    // The engine takes the states as size_t: each is copied on its own.
    std::vector<std::size_t> engine_states(states.begin(), states.end());
    status(bx_domain_compute_sensitivity_data(handle_, list.get(), engine_states.data()));
}

// predicate() throws the error code on a negative result and maps 0 to false and any other value
// to true.
bool Domain::cgEvidenceIsPropagated() const { return predicate(bx_domain_cg_evidence_is_propagated(handle_)); }

bool Domain::equilibriumIs(Equilibrium equilibrium) const
{
    bx_equilibrium_t engine_equilibrium = convertEquilibrium(equilibrium);
    return predicate(bx_domain_equilibrium_is(handle_, engine_equilibrium));
}

bool Domain::evidenceIsPropagated() const { return predicate(bx_domain_evidence_is_propagated(handle_)); }

bool Domain::evidenceModeIs(EvidenceMode mode) const
{
    bx_evidence_mode_t engine_mode = convertEvidenceMode(mode);
    return predicate(bx_domain_evidence_mode_is(handle_, engine_mode));
}

bool Domain::hasEvidenceToPropagate() const { return predicate(bx_domain_evidence_to_propagate(handle_)); }
bool Domain::hasTablesToPropagate() const { return predicate(bx_domain_tables_to_propagate(handle_)); }
bool Domain::isCompiled() const { return predicate(bx_domain_is_compiled(handle_)); }
bool Domain::isCompressed() const { return predicate(bx_domain_is_compressed(handle_)); }
bool Domain::isTriangulated() const { return predicate(bx_domain_is_triangulated(handle_)); }
bool Domain::likelihoodIsPropagated() const { return predicate(bx_domain_likelihood_is_propagated(handle_)); }

// nonnegative() treats a negative result as the error mark, but throwErrorCode does nothing when
// the code is 0, so a negative value with no error set is returned as it is.
double Domain::approximate(double epsilon) { return nonnegative(bx_domain_approximate(handle_, epsilon)); }
double Domain::compress() { return nonnegative(bx_domain_compress(handle_)); }
double Domain::getApproximationConstant() const { return nonnegative(bx_domain_get_approximation_constant(handle_)); }
double Domain::getConflict() const { return nonnegative(bx_domain_get_conflict(handle_)); }
Number Domain::getExpectedUtility() const { return nonnegative(bx_domain_get_expected_utility(handle_)); }
double Domain::getNormalizationConstant() const { return nonnegative(bx_domain_get_normalization_constant(handle_)); }
double Domain::getProbabilityOfMAPConfiguration(unsigned int index) const
{
    return nonnegative(bx_domain_get_probability_of_map_configuration(handle_, index));
}
double Domain::getLogLikelihoodTolerance() const { return nonnegative(bx_domain_get_log_likelihood_tolerance(handle_)); }
double Domain::getSignificanceLevel() const { return nonnegative(bx_domain_get_significance_level(handle_)); }
double Domain::getUniformDeviate() { return nonnegative(bx_domain_get_uniform_deviate(handle_)); }
double Domain::getNormalDeviate(double mean, double variance)
{
    return nonnegative(bx_domain_get_normal_deviate(handle_, mean, variance));
}
Number Domain::getCaseCount(unsigned int caseIndex) const { return nonnegative(bx_domain_get_case_count(handle_, caseIndex)); }

// Counts come from the engine as size_t, whose error mark is the all-ones
// value: they are tested for it before they are narrowed.
unsigned int Domain::getConcurrencyLevel() const { return count(bx_domain_get_concurrency_level(handle_)); }
// count() throws when the value is SIZE_MAX and otherwise narrows it.
unsigned int Domain::getGrainSize() const { return count(bx_domain_get_grain_size(handle_)); }
unsigned int Domain::getMaxNumberOfEMIterations() const
{
    return count(bx_domain_get_max_number_of_em_iterations(handle_));
}
unsigned int Domain::getMaxNumberOfSeparators() const { return count(bx_domain_get_max_number_of_separators(handle_)); }
unsigned int Domain::getNumberOfCases() const { return count(bx_domain_get_number_of_cases(handle_)); }
unsigned int Domain::getNumberOfMAPConfigurations() const
{
    return count(bx_domain_get_number_of_map_configurations(handle_));
}
// Returns the new case's index, checked as a count.
unsigned int Domain::newCase() { return count(bx_domain_new_case(handle_)); }

// These results may be negative on success, so only the thread's error code decides whether to
// throw.
double Domain::getLogLikelihood() const { return anyValue(bx_domain_get_log_likelihood(handle_)); }
double Domain::getAIC() const { return anyValue(bx_domain_get_AIC(handle_)); }
double Domain::getBIC() const { return anyValue(bx_domain_get_BIC(handle_)); }
double Domain::getLogNormalizationConstant() const { return anyValue(bx_domain_get_log_normalization_constant(handle_)); }

// The engine's list goes through buildNodeList, which throws or returns empty for NULL.
std::vector<Node*> Domain::getEliminationOrder() const { return buildNodeList(bx_domain_get_elimination_order(handle_)); }
std::vector<Node*> Domain::getSensitivitySet() const { return buildNodeList(bx_domain_get_sensitivity_set(handle_)); }
std::vector<Node*> Domain::getSensitivitySet(unsigned int output) const
{
    return buildNodeList(bx_domain_get_sensitivity_set_by_output(handle_, output));
}

std::vector<Node*> Domain::getDConnectedNodes(const std::vector<Node*>& source, const std::vector<Node*>& hard) const
{
    // Forwards with no soft nodes; an empty vector becomes an array holding just the NULL
    // terminator.
    return getDConnectedNodes(source, hard, std::vector<Node*>());
}

std::vector<Node*> Domain::getDConnectedNodes(const std::vector<Node*>& source, const std::vector<Node*>& hard,
                                              const std::vector<Node*>& soft) const
{
    // The three arrays are owned by NodeArray and freed when the call returns or throws.
    NodeArray sources = nodeArray(source), hards = nodeArray(hard), softs = nodeArray(soft);
    return buildNodeList(bx_domain_get_d_connected_nodes(handle_, sources.get(), hards.get(), softs.get()));
}

std::vector<Node*> Domain::getDSeparatedNodes(const std::vector<Node*>& source, const std::vector<Node*>& hard) const
{
    return getDSeparatedNodes(source, hard, std::vector<Node*>());
}

std::vector<Node*> Domain::getDSeparatedNodes(const std::vector<Node*>& source, const std::vector<Node*>& hard,
                                              const std::vector<Node*>& soft) const
{
    NodeArray sources = nodeArray(source), hards = nodeArray(hard), softs = nodeArray(soft);
    return buildNodeList(bx_domain_get_d_separated_nodes(handle_, sources.get(), hards.get(), softs.get()));
}

Table* Domain::getMarginal(const std::vector<Node*>& nodes) const
{
    NodeArray list = nodeArray(nodes);
    bx_table_t table = bx_domain_get_marginal(handle_, list.get());
    // A NULL table is handed to convertTable only so that it throws the error code, or
    // ExceptionError.
    if (!table) return IBexil::convertTable(table);  // throws the error code
    try {
        return IBexil::convertTable(table);
    } catch (...) {
        (void)bx_table_delete(table);
        throw;
    }
}

std::vector<unsigned int> Domain::getMAPConfiguration(unsigned int index) const
{
    const std::size_t* configuration = bx_domain_get_map_configuration(handle_, index);
    if (!configuration) {
        detail::throwErrorCode();
        return {};
    }
    // The engine array has one entry per MAP node: with three nodes, {2, 0, 1} becomes {2, 0, 1},
    // each narrowed from size_t to unsigned int.
    std::size_t node_count = _bx_domain_get_number_of_map_nodes(handle_);
    return std::vector<unsigned int>(configuration, configuration + node_count);
}

std::vector<JunctionTree*> Domain::getJunctionTrees() const
{
    std::vector<JunctionTree*> trees;
    // The error code is checked after the walk, as in getNodes.
    for (bx_junction_tree_t tree = bx_domain_get_first_junction_tree(handle_); tree; tree = bx_jt_get_next(tree))
        trees.push_back(IBexil::convertJT(tree));
    detail::throwErrorCode();
    return trees;
}

// ---------------------------------------------------------------------------
// Class

Class::Class(_bx_domain_structure* record) : NetworkModel(record) {}

// bx_cc_new_class is checked by required(), and its class record is turned into the domain record
// that the object keeps as its handle; the pointer is then stored in that domain record's slot.
Class::Class(ClassCollection* collection)
    : NetworkModel(_bx_class_domain(detail::required(bx_cc_new_class(LinkAccess::handle(collection)))))
{
    (void)bx_domain_set_user_data(handle_, static_cast<NetworkModel*>(this));
}

Class::~Class()
{
    // The engine keeps a class that still has instances; only the object goes.
    if (!handle_) return;
    (void)bx_domain_set_user_data(handle_, nullptr);
    (void)bx_class_delete(_bx_domain_class(handle_));
}

// Class calls go through the class record taken from the domain handle.
void Class::setName(const char* name) { status(bx_class_set_name(_bx_domain_class(handle_), name)); }
void Class::setName(const std::string& name) { setName(name.c_str()); }
std::string Class::getName() const { return text(bx_class_get_name(_bx_domain_class(handle_))); }
// Returns a new Domain built from this class.
Domain* Class::createDomain() const { return new Domain(this); }

ClassCollection* Class::getClassCollection() const
{
    bx_class_collection_t collection = bx_class_get_class_collection(_bx_domain_class(handle_));
    if (!collection) {
        detail::throwErrorCode();
        return nullptr;
    }
    // The object comes from the collection's slot, which the ClassCollection constructor fills.
    return static_cast<ClassCollection*>(bx_cc_get_user_data(collection));
}

std::vector<Node*> Class::getInstances() const { return buildNodeList(bx_class_get_instances(_bx_domain_class(handle_))); }
std::vector<Node*> Class::getInputs() const { return buildNodeList(bx_class_get_inputs(_bx_domain_class(handle_))); }
std::vector<Node*> Class::getOutputs() const { return buildNodeList(bx_class_get_outputs(_bx_domain_class(handle_))); }

// ---------------------------------------------------------------------------
// ClassCollection

ClassCollection::ClassCollection() : handle_(detail::required(bx_new_class_collection()))
{
    (void)bx_cc_set_user_data(handle_, this);
}

// Deletes the collection record that the constructor made.
ClassCollection::~ClassCollection() { (void)bx_cc_delete(handle_); }

void ClassCollection::parseClasses(const std::string& fileName, ClassParseListener* listener)
{
    // classInserter and classErrorHandler relay the parser's requests to the listener.
    status(bx_net_parse_classes(fileName.c_str(), handle_, classInserter, classErrorHandler, listener));
}

void ClassCollection::saveAsNet(const std::string& fileName) { status(bx_cc_save_as_net(handle_, fileName.c_str())); }

Class* ClassCollection::getClassByName(const std::string& name) const
{
    // As with getNodeByName, a missing name yields nullptr rather than an exception.
    bx_class_t class_ = detail::record(bx_cc_get_class_by_name(handle_, name.c_str()));
    return class_ ? IBexil::convertClass(class_) : nullptr;
}

std::vector<Class*> ClassCollection::getMembers() const
{
    bx_class_t* members = bx_cc_get_members(handle_);
    if (!members) {
        detail::throwErrorCode();
        return {};
    }
    std::vector<Class*> classes;
    // The array ends with NULL; each class record is converted, and an object is made on first
    // request.
    for (bx_class_t* member = members; *member; ++member) classes.push_back(IBexil::convertClass(*member));
    return classes;
}

}  // namespace BXAPI
