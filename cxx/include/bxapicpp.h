// bxapicpp.h: the C++ object interface of the inference engine
// (libbxapicpp.so, double precision; libbxapicpp_single.so, compiled with
// BX_SINGLE_PRECISION=1).
//
// Every object of namespace BXAPI stands for one engine record (a domain, a
// class, a node, a table, ...) and the record knows its object: asking twice
// for the same node gives the same object. Every failure is an exception of
// the family rooted at ExceptionBexil; no method returns an error code.
//
// Who owns what:
// - The client owns and deletes Domain and ClassCollection objects, the
//   Attribute objects of getAttributes, the tables of Domain::getMarginal and
//   ContinuousChanceNode::getDistribution, and the expression objects it
//   makes or receives.
// - Nodes, classes, models and the tables of nodes belong to their records:
//   the engine destroys the object when it frees the record (deleting a
//   domain destroys its node, table and model objects; uncompiling destroys
//   the JunctionTree and Clique objects; deleting a collection destroys its
//   Class objects). Deleting such an object deletes its record too.
// - Threads: the objects of one domain (or one class collection) are used by
//   one thread at a time.
//
// The number type: Number is double, or float in the single-precision build;
// it is used for table data, findings, beliefs, expected utilities, case
// counts and sensitivity constants. Every other real is double.
//
// The header declares no C function; it compiles alone and together with
// bxapi.h, in either order. A program that includes bxapi.h refers to the
// number-type marker of the C libraries (see bxapi.h) and so links one of
// them as well.
#ifndef BXAPICPP_H
#define BXAPICPP_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "bxapi_types.h"

#if defined(__GNUC__)
#  define BXAPI_EXPORT __attribute__((visibility("default")))
#else
#  define BXAPI_EXPORT
#endif

namespace BXAPI {

// Table entries, findings, beliefs, expected utilities: double, or float in
// the single-precision build.
typedef bx_number_t Number;

// The markers of the number types: libbxapicpp.so defines the first,
// libbxapicpp_single.so the second, and this header makes every file that
// includes it refer to the marker of the type it is compiled for. A program
// compiled for one type does not link with the other library (the linker
// reports an undefined reference to `BXAPI::doublePrecisionLibrary' or
// `BXAPI::singlePrecisionLibrary'), and does not load it in the place of its
// own: the libraries give every name they export the symbol version of their
// number type, and the loader reports "version `BXAPI_DOUBLE' not found
// (required by <program>)", or `BXAPI_SINGLE'. The value is the size of
// Number in bytes (8 or 4).
extern BXAPI_EXPORT const int doublePrecisionLibrary;
extern BXAPI_EXPORT const int singlePrecisionLibrary;

#if defined(BX_NUMBER_TYPE_REFERENCE_)
#  if defined(BX_SINGLE_PRECISION) && BX_SINGLE_PRECISION
static const int* const numberTypeCheck BX_NUMBER_TYPE_REFERENCE_ = &singlePrecisionLibrary;
#  else
static const int* const numberTypeCheck BX_NUMBER_TYPE_REFERENCE_ = &doublePrecisionLibrary;
#  endif
#endif

class NetworkModel;
class Domain;
class Class;
class ClassCollection;
class Node;
class DiscreteNode;
class DiscreteChanceNode;
class DiscreteDecisionNode;
class ContinuousChanceNode;
class UtilityNode;
class FunctionNode;
class InstanceNode;
class Table;
class Model;
class JunctionTree;
class Clique;
class CGDistribution;
class Attribute;
class Expression;
class IExpression;
class ParseListener;
class ClassParseListener;
class IBexil;
struct LinkAccess;  // the library's own access to the handles

// Tags of the node classes' private constructors: from an engine record
// (conversion) and from another node (clone).
struct NodeRecordTag {};
struct NodeCopyTag {};

// ---------------------------------------------------------------------------
// Enumerations. Each has int as its underlying type, so that any int is a
// value of it; a value outside the list is refused with ExceptionUsage
// before the engine is called.

enum Category : int {
    CATEGORY_CHANCE = 0,
    CATEGORY_DECISION = 1,
    CATEGORY_UTILITY = 2,
    CATEGORY_FUNCTION = 3,
    CATEGORY_INSTANCE = 4
};

enum Kind : int { KIND_DISCRETE = 0, KIND_CONTINUOUS = 1, KIND_NONE = 2 };

enum Equilibrium : int { EQUILIBRIUM_SUM = 0, EQUILIBRIUM_MAX = 1 };

enum EvidenceMode : int { EVIDENCE_MODE_NORMAL = 0, EVIDENCE_MODE_FAST_RETRACTION = 1 };

enum TriangulationMethod : int {
    TRIANGULATION_METHOD_CLIQUE_SIZE = 0,
    TRIANGULATION_METHOD_CLIQUE_WEIGHT = 1,
    TRIANGULATION_METHOD_FILL_IN_SIZE = 2,
    TRIANGULATION_METHOD_FILL_IN_WEIGHT = 3,
    TRIANGULATION_METHOD_BEST_GREEDY = 4,
    TRIANGULATION_METHOD_TOTAL_WEIGHT = 5
};

enum Constraint : int {
    CONSTRAINT_NONE = 0,
    CONSTRAINT_EDGE_REQUIRED = 1,
    CONSTRAINT_FORWARD_EDGE_REQUIRED = 2,
    CONSTRAINT_BACKWARD_EDGE_REQUIRED = 3,
    CONSTRAINT_EDGE_FORBIDDEN = 4,
    CONSTRAINT_FORWARD_EDGE_FORBIDDEN = 5,
    CONSTRAINT_BACKWARD_EDGE_FORBIDDEN = 6
};

// Expression operators; each value is the engine's operator code minus 60.
enum Operator : int {
    OPERATOR_NORMAL = 0,
    OPERATOR_LOGNORMAL = 1,
    OPERATOR_BETA = 2,
    OPERATOR_GAMMA = 3,
    OPERATOR_EXPONENTIAL = 4,
    OPERATOR_WEIBULL = 5,
    OPERATOR_UNIFORM = 6,
    OPERATOR_TRIANGULAR = 7,
    OPERATOR_PERT = 8,
    OPERATOR_BINOMIAL = 9,
    OPERATOR_POISSON = 10,
    OPERATOR_NEGATIVE_BINOMIAL = 11,
    OPERATOR_GEOMETRIC = 12,
    OPERATOR_DISTRIBUTION = 13,
    OPERATOR_NOISY_OR = 14,
    OPERATOR_TRUNCATE = 15,
    OPERATOR_MIN = 16,
    OPERATOR_MAX = 17,
    OPERATOR_LOG = 18,
    OPERATOR_LOG2 = 19,
    OPERATOR_LOG10 = 20,
    OPERATOR_EXP = 21,
    OPERATOR_SIN = 22,
    OPERATOR_COS = 23,
    OPERATOR_TAN = 24,
    OPERATOR_SINH = 25,
    OPERATOR_COSH = 26,
    OPERATOR_TANH = 27,
    OPERATOR_SQRT = 28,
    OPERATOR_ABS = 29,
    OPERATOR_FLOOR = 30,
    OPERATOR_CEIL = 31,
    OPERATOR_MOD = 32,
    OPERATOR_IF = 33,
    OPERATOR_AND = 34,
    OPERATOR_OR = 35,
    OPERATOR_NOT = 36,
    OPERATOR_ADD = 37,
    OPERATOR_SUBTRACT = 38,
    OPERATOR_MULTIPLY = 39,
    OPERATOR_DIVIDE = 40,
    OPERATOR_POWER = 41,
    OPERATOR_NEGATE = 42,
    OPERATOR_EQUALS = 43,
    OPERATOR_LESS_THAN = 44,
    OPERATOR_GREATER_THAN = 45,
    OPERATOR_NOT_EQUALS = 46,
    OPERATOR_LESS_THAN_OR_EQUALS = 47,
    OPERATOR_GREATER_THAN_OR_EQUALS = 48,
    OPERATOR_NUMBER = 49,
    OPERATOR_LABEL = 50,
    OPERATOR_NODE = 51,
    OPERATOR_BOOLEAN = 52
};

// ---------------------------------------------------------------------------
// Exceptions. ExceptionBexil is the root (it has no standard-library base:
// catch ExceptionBexil& to catch them all); each other class derives from it
// directly and carries nothing but its class. what() texts are static.

class BXAPI_EXPORT ExceptionBexil {
public:
    virtual ~ExceptionBexil();
    // "Bexil threw an exception."
    virtual const char* what() const noexcept;
};

// One class per engine error code (the code's description is its what()),
// and three for failures found by this layer alone.
#define BXAPI_EXCEPTION_CLASSES(X)                                                                 \
    X(ExceptionUsage) X(ExceptionIO) X(ExceptionMemory) X(ExceptionCGLIMIDsNotSupported)            \
    X(ExceptionTwice) X(ExceptionInvalidName) X(ExceptionCyclicNetwork) X(ExceptionSizeTooLarge)    \
    X(ExceptionFastRetraction) X(ExceptionRounding) X(ExceptionBadKBPassword)                       \
    X(ExceptionBadKBVersion) X(ExceptionBadKBFormat) X(ExceptionNotCompiled)                        \
    X(ExceptionInvalidProbabilityPotential) X(ExceptionChainGraph) X(ExceptionEnumeration)          \
    X(ExceptionNoEquilibrium) X(ExceptionLowDensity) X(ExceptionZeroVariance)                       \
    X(ExceptionInconsistencyOrUnderflow) X(ExceptionOverflow) X(ExceptionCGEvidenceIncorporated)    \
    X(ExceptionNormalization) X(ExceptionCompressed) X(ExceptionTableTooLarge)                      \
    X(ExceptionInvalidEvidence) X(ExceptionCaseStateTooLarge) X(ExceptionNoValue) X(ExceptionParse) \
    X(ExceptionLocale) X(ExceptionInvalidExpression) X(ExceptionSyntax) X(ExceptionDivisionByZero)  \
    X(ExceptionInappropriateArguments) X(ExceptionComputationFailed)                                \
    X(ExceptionInsufficientStateRange) X(ExceptionInvalidStateValues)                               \
    X(ExceptionCyclicInstanceHierarchy) X(ExceptionIllegalBinding) X(ExceptionError)                \
    X(ExceptionAttribute) X(ExceptionNoFileName) X(ExceptionTableSize)

#define BXAPI_DECLARE_EXCEPTION(name)                                                              \
    class BXAPI_EXPORT name : public ExceptionBexil {                                              \
    public:                                                                                        \
        ~name() override;                                                                          \
        const char* what() const noexcept override;                                                \
    };
BXAPI_EXCEPTION_CLASSES(BXAPI_DECLARE_EXCEPTION)
#undef BXAPI_DECLARE_EXCEPTION

// Throws the exception of an engine error code: codes 1 to 40 throw their
// class, the code of the impossible error throws ExceptionError; 0 and every
// other value return normally.
BXAPI_EXPORT void throwException(bx_error_t code);

// ---------------------------------------------------------------------------
// The link between objects and engine records.

// Conversions of engine records into their objects (made on first need), and
// the deletions behind the engine's release hooks.
class BXAPI_EXPORT IBexil {
public:
    static Domain* convertDomain(_bx_domain_structure* record);
    static Class* convertClass(_bx_class_structure* record);
    static Node* convertNode(_bx_node_structure* record);
    static Table* convertTable(_bx_table_structure* record);
    static Model* convertModel(_bx_model_structure* record);  // NULL for NULL
    static Clique* convertClique(_bx_clique_structure* record);
    static JunctionTree* convertJT(_bx_jt_structure* record);

    static void deleteClass(Class* object) noexcept;
    static void deleteNode(Node* object) noexcept;
    static void deleteTable(Table* object) noexcept;
    static void deleteModel(Model* object) noexcept;
    static void deleteClique(Clique* object) noexcept;
    static void deleteJT(JunctionTree* object) noexcept;
};

// A new node record in the home (a Domain or a Class); the node constructors
// use them. A NULL home throws ExceptionUsage.
BXAPI_EXPORT _bx_node_structure* newNode(NetworkModel* home, bx_node_category_t category, bx_node_kind_t kind,
                                         bx_node_subtype_t subtype);
// A new instance of instanceClass in the class home.
BXAPI_EXPORT _bx_node_structure* newNode(Class* home, Class* instanceClass);

// A new NULL-terminated array of the nodes' records (delete[] it); a NULL
// element throws ExceptionUsage.
BXAPI_EXPORT _bx_node_structure** newBxNodes(const std::vector<Node*>& nodes);
// A new array of the case indexes ended by SIZE_MAX (delete[] it).
BXAPI_EXPORT std::size_t* newBxCases(const std::vector<unsigned int>& cases);
// The objects of a NULL-terminated engine node list.
BXAPI_EXPORT std::vector<Node*> buildNodeList(_bx_node_structure** list);

BXAPI_EXPORT bx_equilibrium_t convertEquilibrium(Equilibrium equilibrium);
BXAPI_EXPORT bx_evidence_mode_t convertEvidenceMode(EvidenceMode mode);
BXAPI_EXPORT bx_triangulation_method_t convertTriangulationMethod(TriangulationMethod method);
BXAPI_EXPORT bx_edge_constraint_t convertConstraint(Constraint constraint);
BXAPI_EXPORT Constraint convertConstraint(bx_edge_constraint_t constraint);
BXAPI_EXPORT bx_operator_t convertOperator(Operator op);

// ---------------------------------------------------------------------------
// Parse listeners. Parsing methods borrow a listener for the call; a NULL
// listener makes the parse silent. A listener must not let an exception
// escape its operations (one that does is dropped).

class BXAPI_EXPORT ParseListener {
public:
    virtual ~ParseListener();
    virtual void parseError(int line, const std::string& message) = 0;
};

class BXAPI_EXPORT ClassParseListener : public ParseListener {
public:
    ~ClassParseListener() override;
    // Asked for each class the parse needs and the collection lacks.
    virtual void insertClass(ClassCollection* collection, std::string name) = 0;
};

// Writes each error to standard error as "At line : <line>\n        : <message>",
// and loads a missing class from "<name>.net" in the working directory.
class BXAPI_EXPORT DefaultParseListener : public ClassParseListener {
public:
    ~DefaultParseListener() override;
    void parseError(int line, const std::string& message) override;
    void insertClass(ClassCollection* collection, std::string name) override;
};

// ---------------------------------------------------------------------------
// Networks

class BXAPI_EXPORT Attribute {
public:
    std::string getKey() const;
    std::string getValue() const;

private:
    friend struct LinkAccess;
    explicit Attribute(_bx_attribute_structure* cell) : handle_(cell) {}
    _bx_attribute_structure* handle_;
};

// What Domain and Class have in common; the handle is the domain record (a
// class record is a domain record too).
class BXAPI_EXPORT NetworkModel {
public:
    virtual ~NetworkModel();
    NetworkModel(const NetworkModel&) = delete;
    NetworkModel& operator=(const NetworkModel&) = delete;

    // The largest finite double, in both builds: the open ends of interval
    // nodes. <cmath> defines INFINITY as a macro: suspend it around a call,
    //   #pragma push_macro("INFINITY")
    //   #undef INFINITY
    //   double top = domain->INFINITY();
    //   #pragma pop_macro("INFINITY")
#pragma push_macro("INFINITY")
#undef INFINITY
    double INFINITY() const;
#pragma pop_macro("INFINITY")

    void setLogFile(FILE* logFile);
    // (width, height)
    std::pair<unsigned int, unsigned int> getNodeSize() const;
    void setNodeSize(unsigned int width, unsigned int height);
    void generateTables();
    void saveAsNet(const std::string& fileName);
    // NULL when no node has the name.
    Node* getNodeByName(const std::string& name) const;
    // Newest node first.
    std::vector<Node*> getNodes() const;
    // The nodes named in a file of node names.
    std::vector<Node*> parseNodes(const std::string& fileName, ParseListener* listener);
    bool hasAttribute(const std::string& key) const;
    // ExceptionAttribute when the key is absent.
    std::string getAttribute(const std::string& key) const;
    void setAttribute(const std::string& key, const std::string& value);
    void deleteAttribute(const std::string& key);
    // New objects, newest key first; the caller deletes them.
    std::vector<Attribute*> getAttributes() const;
    // ExceptionNoFileName when the network has none.
    std::string getFileName() const;

protected:
    explicit NetworkModel(_bx_domain_structure* handle) : handle_(handle) {}
    _bx_domain_structure* handle_;

private:
    friend class IBexil;
    friend struct LinkAccess;
};

class BXAPI_EXPORT Domain : public NetworkModel {
public:
    Domain();
    explicit Domain(const Domain* other);  // a copy
    explicit Domain(const Class* source);  // the class unfolded
    Domain(const std::string& netFileName, ParseListener* listener);
    Domain(const std::string& kbFileName, const std::string& password);
    explicit Domain(const std::string& kbFileName);
    ~Domain() override;

    Domain* clone() const;

    void adapt();
    void compile();
    void enterCase(unsigned int caseIndex);
    void findMAPConfigurations(const std::vector<Node*>& nodes, double leastProbability);
    void initialize();
    void learnClassTables();
    void learnStructure();
    void learnTables();
    void parseCase(const std::string& fileName, ParseListener* listener);
    void parseCases(const std::string& fileName, ParseListener* listener);
    void propagate(Equilibrium equilibrium = EQUILIBRIUM_SUM, EvidenceMode mode = EVIDENCE_MODE_NORMAL);
    void resetInferenceEngine();
    void retractFindings();
    void saveAsKB(const std::string& fileName, const std::string& password);
    void saveAsKB(const std::string& fileName);
    void saveCase(const std::string& fileName);
    void saveCases(const std::string& fileName, const std::vector<Node*>& nodes, bool includeCaseCounts,
                   const std::string& separator, const std::string& missingData);
    void saveCases(const std::string& fileName, const std::vector<Node*>& nodes,
                   const std::vector<unsigned int>& cases, bool includeCaseCounts, const std::string& separator,
                   const std::string& missingData);
    void saveToMemory();
    void seedRandom(unsigned int seed);
    void setCaseCount(unsigned int caseIndex, Number count);
    void setConcurrencyLevel(unsigned int level);
    void setGrainSize(unsigned int size);
    void setLogLikelihoodTolerance(double tolerance);
    void setMaxNumberOfEMIterations(unsigned int count);
    void setMaxNumberOfSeparators(unsigned int count);
    void setNumberOfCases(unsigned int count);
    void setSignificanceLevel(double level);
    void simulate();
    void triangulate(TriangulationMethod method);
    void triangulate(const std::vector<Node*>& eliminationOrder);
    void uncompile();
    void updatePolicies();
    void computeSensitivityData(const std::vector<Node*>& outputs, const std::vector<unsigned int>& states);

    bool cgEvidenceIsPropagated() const;
    bool equilibriumIs(Equilibrium equilibrium) const;
    bool evidenceIsPropagated() const;
    bool evidenceModeIs(EvidenceMode mode) const;
    bool hasEvidenceToPropagate() const;
    bool hasTablesToPropagate() const;
    bool isCompiled() const;
    bool isCompressed() const;
    bool isTriangulated() const;
    bool likelihoodIsPropagated() const;

    double approximate(double epsilon);
    double compress();
    double getApproximationConstant() const;
    double getConflict() const;
    Number getExpectedUtility() const;
    double getNormalizationConstant() const;
    double getProbabilityOfMAPConfiguration(unsigned int index) const;
    double getLogLikelihoodTolerance() const;
    double getSignificanceLevel() const;
    double getUniformDeviate();
    double getNormalDeviate(double mean, double variance);
    Number getCaseCount(unsigned int caseIndex) const;

    unsigned int getConcurrencyLevel() const;
    unsigned int getGrainSize() const;
    unsigned int getMaxNumberOfEMIterations() const;
    unsigned int getMaxNumberOfSeparators() const;
    unsigned int getNumberOfCases() const;
    unsigned int getNumberOfMAPConfigurations() const;
    unsigned int newCase();

    double getLogLikelihood() const;
    double getAIC() const;
    double getBIC() const;
    double getLogNormalizationConstant() const;

    std::vector<Node*> getEliminationOrder() const;
    std::vector<Node*> getSensitivitySet() const;
    std::vector<Node*> getSensitivitySet(unsigned int output) const;
    std::vector<Node*> getDConnectedNodes(const std::vector<Node*>& source, const std::vector<Node*>& hard) const;
    std::vector<Node*> getDConnectedNodes(const std::vector<Node*>& source, const std::vector<Node*>& hard,
                                          const std::vector<Node*>& soft) const;
    std::vector<Node*> getDSeparatedNodes(const std::vector<Node*>& source, const std::vector<Node*>& hard) const;
    std::vector<Node*> getDSeparatedNodes(const std::vector<Node*>& source, const std::vector<Node*>& hard,
                                          const std::vector<Node*>& soft) const;

    // A new table that the caller deletes.
    Table* getMarginal(const std::vector<Node*>& nodes) const;
    std::vector<unsigned int> getMAPConfiguration(unsigned int index) const;
    std::vector<JunctionTree*> getJunctionTrees() const;

private:
    friend class IBexil;
    explicit Domain(_bx_domain_structure* record);
};

class BXAPI_EXPORT Class : public NetworkModel {
public:
    explicit Class(ClassCollection* collection);
    ~Class() override;

    void setName(const char* name);
    void setName(const std::string& name);
    std::string getName() const;
    // A new domain, the class unfolded; the caller deletes it.
    Domain* createDomain() const;
    ClassCollection* getClassCollection() const;
    std::vector<Node*> getInstances() const;
    std::vector<Node*> getInputs() const;
    std::vector<Node*> getOutputs() const;

private:
    friend class IBexil;
    explicit Class(_bx_domain_structure* record);
};

class BXAPI_EXPORT ClassCollection {
public:
    ClassCollection();
    ~ClassCollection();
    ClassCollection(const ClassCollection&) = delete;
    ClassCollection& operator=(const ClassCollection&) = delete;

    void parseClasses(const std::string& fileName, ClassParseListener* listener);
    void saveAsNet(const std::string& fileName);
    // NULL when no class has the name.
    Class* getClassByName(const std::string& name) const;
    std::vector<Class*> getMembers() const;

private:
    friend struct LinkAccess;
    _bx_cc_structure* handle_;
};

// ---------------------------------------------------------------------------
// Nodes

class BXAPI_EXPORT Node {
public:
    virtual ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    virtual Node* clone() const = 0;
    virtual Category getCategory() const = 0;
    virtual Kind getKind() const = 0;

    Domain* getDomain() const;
    Domain* getHomeDomain() const;
    Class* getHomeClass() const;
    std::string getName() const;
    void setName(const char* name);
    void setName(const std::string& name);
    std::string getLabel() const;
    void setLabel(const char* label);
    void setLabel(const std::string& label);
    // (x, y)
    std::pair<int, int> getPosition() const;
    void setPosition(int x, int y);
    void setPosition(const std::pair<int, int>& position);
    std::vector<Node*> getParents() const;
    std::vector<Node*> getChildren() const;
    std::vector<Node*> getSource() const;
    void addParent(Node* parent);
    void removeParent(Node* parent);
    void switchParent(Node* oldParent, Node* newParent);
    Table* getTable();
    // NULL when the node has no model.
    Model* getModel() const;
    void generateTable();
    JunctionTree* getJunctionTree() const;
    Constraint getEdgeConstraint(Node* other) const;
    void setEdgeConstraint(Node* other, Constraint constraint);
    void addToInputs();
    void addToOutputs();
    void removeFromInputs();
    void removeFromOutputs();
    Node* getInstance() const;
    Node* getMaster() const;
    bool hasAttribute(const std::string& key) const;
    std::string getAttribute(const std::string& key) const;
    void setAttribute(const std::string& key, const std::string& value);
    void deleteAttribute(const std::string& key);
    std::vector<Attribute*> getAttributes() const;

protected:
    // Registers the object as the record's.
    explicit Node(void* record);
    // A copy of the other node in the same home (its clone).
    explicit Node(const Node* other);
    _bx_node_structure* handle_;

private:
    friend class IBexil;
    friend struct LinkAccess;
};

class BXAPI_EXPORT DiscreteNode : public Node {
public:
    Kind getKind() const override;

    std::size_t getNumberOfStates() const;
    void setNumberOfStates(unsigned int count);
    std::string getStateLabel(unsigned int state) const;
    void setStateLabel(unsigned int state, const char* label);
    void setStateLabel(unsigned int state, const std::string& label);
    // -1 when no state, or more than one, has the label.
    int getStateIndex(const char* label) const;
    int getStateIndex(const std::string& label) const;
    Number getBelief(unsigned int state) const;
    Number getExpectedUtility(unsigned int state) const;
    double getEntropy() const;
    double getMutualInformation(const DiscreteNode* other) const;
    void enterFinding(unsigned int state, Number weight);
    void selectState(unsigned int state);
    void retractFindings();
    Number getEnteredFinding(unsigned int state) const;
    Number getPropagatedFinding(unsigned int state) const;
    bool isEvidenceEntered() const;
    bool isEvidencePropagated() const;
    int getSampledState() const;
    bool caseIsSet(unsigned int caseIndex) const;
    int getCaseState(unsigned int caseIndex) const;
    void setCaseState(unsigned int caseIndex, unsigned int state);
    void unsetCase(unsigned int caseIndex);
    // The four constants of the entry's sensitivity function.
    std::vector<Number> getSensitivityConstants(unsigned int input) const;
    std::vector<Number> getSensitivityConstants(unsigned int input, unsigned int output) const;

protected:
    explicit DiscreteNode(void* record) : Node(record) {}
    explicit DiscreteNode(const Node* other) : Node(other) {}
};

class BXAPI_EXPORT DiscreteChanceNode : public DiscreteNode {
public:
    Category getCategory() const override;

    void reverseEdge(DiscreteChanceNode* other);
    Table* getExperienceTable();
    Table* getFadingTable();
    bool hasExperienceTable() const;
    bool hasFadingTable() const;
    void computeSensitivityData(unsigned int state);

protected:
    explicit DiscreteChanceNode(void* record) : DiscreteNode(record) {}
    explicit DiscreteChanceNode(const Node* other) : DiscreteNode(other) {}
};

class BXAPI_EXPORT DiscreteDecisionNode : public DiscreteNode {
public:
    Category getCategory() const override;

    std::vector<Node*> getRequisiteParents() const;

protected:
    explicit DiscreteDecisionNode(void* record) : DiscreteNode(record) {}
    explicit DiscreteDecisionNode(const Node* other) : DiscreteNode(other) {}
};

// The concrete discrete classes. Numbered and interval nodes have state
// values (for an interval node, index i of setStateValue and getStateValue
// is bound i, 0 to the number of states).
#define BXAPI_DISCRETE_NODE_CLASS(name, base, values)                                              \
    class BXAPI_EXPORT name : public base {                                                        \
    public:                                                                                        \
        explicit name(NetworkModel* home);                                                         \
        ~name() override;                                                                          \
        name* clone() const override;                                                              \
        BXAPI_STATE_VALUES_##values                                                                \
    private:                                                                                       \
        friend class IBexil;                                                                       \
        name(NodeRecordTag, void* record) : base(record) {}                                        \
        name(NodeCopyTag, const name* other) : base(static_cast<const Node*>(other)) {}            \
    };
#define BXAPI_STATE_VALUES_no
#define BXAPI_STATE_VALUES_yes                                                                     \
    using DiscreteNode::getStateIndex;                                                             \
    void setStateValue(unsigned int index, double value);                                          \
    double getStateValue(unsigned int index) const;                                                \
    /* -1 when no state holds the value */                                                         \
    int getStateIndex(double value) const;
BXAPI_DISCRETE_NODE_CLASS(LabelledDCNode, DiscreteChanceNode, no)
BXAPI_DISCRETE_NODE_CLASS(BooleanDCNode, DiscreteChanceNode, no)
BXAPI_DISCRETE_NODE_CLASS(NumberedDCNode, DiscreteChanceNode, yes)
BXAPI_DISCRETE_NODE_CLASS(IntervalDCNode, DiscreteChanceNode, yes)
BXAPI_DISCRETE_NODE_CLASS(LabelledDDNode, DiscreteDecisionNode, no)
BXAPI_DISCRETE_NODE_CLASS(BooleanDDNode, DiscreteDecisionNode, no)
BXAPI_DISCRETE_NODE_CLASS(NumberedDDNode, DiscreteDecisionNode, yes)
BXAPI_DISCRETE_NODE_CLASS(IntervalDDNode, DiscreteDecisionNode, yes)
#undef BXAPI_DISCRETE_NODE_CLASS
#undef BXAPI_STATE_VALUES_no
#undef BXAPI_STATE_VALUES_yes

class BXAPI_EXPORT ContinuousChanceNode : public Node {
public:
    explicit ContinuousChanceNode(NetworkModel* home);
    ~ContinuousChanceNode() override;
    ContinuousChanceNode* clone() const override;
    Category getCategory() const override;
    Kind getKind() const override;

    void enterValue(double value);
    void retractValue();
    double getEnteredValue() const;
    double getPropagatedValue() const;
    double getMean() const;
    double getSampledValue() const;
    double getVariance() const;
    // A new table that the caller deletes.
    Table* getDistribution() const;
    CGDistribution* getCGDistribution();
    void reverseEdge(ContinuousChanceNode* other);
    double getCaseValue(unsigned int caseIndex) const;
    void setCaseValue(unsigned int caseIndex, double value);
    bool caseIsSet(unsigned int caseIndex) const;
    void unsetCase(unsigned int caseIndex);
    bool isEvidenceEntered() const;
    bool isEvidencePropagated() const;
    Table* getExperienceTable();
    bool hasExperienceTable() const;

private:
    friend class IBexil;
    ContinuousChanceNode(NodeRecordTag, void* record) : Node(record) {}
    ContinuousChanceNode(NodeCopyTag, const ContinuousChanceNode* other) : Node(static_cast<const Node*>(other)) {}
};

class BXAPI_EXPORT UtilityNode : public Node {
public:
    explicit UtilityNode(NetworkModel* home);
    ~UtilityNode() override;
    UtilityNode* clone() const override;
    Category getCategory() const override;
    Kind getKind() const override;

    Number getExpectedUtility() const;
    Number getSampledUtility() const;

private:
    friend class IBexil;
    UtilityNode(NodeRecordTag, void* record) : Node(record) {}
    UtilityNode(NodeCopyTag, const UtilityNode* other) : Node(static_cast<const Node*>(other)) {}
};

class BXAPI_EXPORT FunctionNode : public Node {
public:
    explicit FunctionNode(NetworkModel* home);
    ~FunctionNode() override;
    FunctionNode* clone() const override;
    Category getCategory() const override;
    Kind getKind() const override;

    double getValue() const;
    double getSampledValue() const;

private:
    friend class IBexil;
    FunctionNode(NodeRecordTag, void* record) : Node(record) {}
    FunctionNode(NodeCopyTag, const FunctionNode* other) : Node(static_cast<const Node*>(other)) {}
};

class BXAPI_EXPORT InstanceNode : public Node {
public:
    InstanceNode(Class* home, Class* instanceClass);
    ~InstanceNode() override;
    InstanceNode* clone() const override;
    Category getCategory() const override;
    Kind getKind() const override;

    Class* getClass() const;
    void substituteClass(Class* newClass);
    // Binds node (of the instance's home) to the input of the instance's class.
    void setInput(Node* input, Node* node);
    void unsetInput(Node* input);
    // NULL when nothing is bound to the input.
    Node* getInput(Node* input) const;
    Node* getOutput(Node* output) const;

private:
    friend class IBexil;
    InstanceNode(NodeRecordTag, void* record) : Node(record) {}
    InstanceNode(NodeCopyTag, const InstanceNode* other) : Node(static_cast<const Node*>(other)) {}
};

// ---------------------------------------------------------------------------
// Tables, models, junction trees, cliques, CG distributions

class BXAPI_EXPORT Table {
public:
    // Deletes marginals, distributions, experience and fading tables; a
    // node's own table stays with its node.
    ~Table();
    Table(const Table&) = delete;
    Table& operator=(const Table&) = delete;

    std::size_t getSize() const;
    std::size_t getCGSize() const;
    std::vector<Node*> getNodes() const;
    std::vector<Number> getData() const;
    // Copies count entries from first on into destination[0 .. count - 1];
    // ExceptionTableSize when they do not fit.
    void getData(std::vector<Number>& destination, unsigned int first, unsigned int count) const;
    void setData(const std::vector<Number>& values);
    void setData(const std::vector<Number>& values, unsigned int first, unsigned int count);
    // One state per discrete node of the table, first node most significant.
    std::size_t getIndex(const std::vector<unsigned int>& configuration) const;
    void getConfiguration(std::vector<unsigned int>& configuration, unsigned int index) const;
    double getMean(unsigned int index, const ContinuousChanceNode* node) const;
    double getVariance(unsigned int index, const ContinuousChanceNode* node) const;
    double getCovariance(unsigned int index, const ContinuousChanceNode* node1, const ContinuousChanceNode* node2);
    void reorderNodes(const std::vector<Node*>& order);

private:
    friend class IBexil;
    friend struct LinkAccess;
    explicit Table(_bx_table_structure* record) : handle_(record) {}
    _bx_table_structure* handle_;
};

class BXAPI_EXPORT Model {
public:
    // A new model of the owner over the model nodes; it replaces the owner's
    // model (whose object goes with it).
    Model(DiscreteNode* owner, const std::vector<Node*>& nodes);
    Model(UtilityNode* owner, const std::vector<Node*>& nodes);
    Model(FunctionNode* owner, const std::vector<Node*>& nodes);
    // Deletes the model; the node is left without one.
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    std::vector<Node*> getNodes() const;
    std::size_t size() const;
    // A new object tree that the caller deletes; NULL for an empty slot.
    Expression* getExpression(unsigned int index) const;
    // The model keeps a copy of the expression; the caller keeps its object.
    void setExpression(unsigned int index, Expression* expression);
    std::size_t getNumberOfSamplesPerInterval() const;
    void setNumberOfSamplesPerInterval(unsigned int count);

private:
    friend class IBexil;
    friend struct LinkAccess;
    explicit Model(_bx_model_structure* record) : handle_(record) {}
    void make(Node* owner, const std::vector<Node*>& nodes);
    _bx_model_structure* handle_;
};

class BXAPI_EXPORT JunctionTree {
public:
    JunctionTree(const JunctionTree&) = delete;
    JunctionTree& operator=(const JunctionTree&) = delete;

    void propagate(Equilibrium equilibrium = EQUILIBRIUM_SUM, EvidenceMode mode = EVIDENCE_MODE_NORMAL);
    Clique* getRoot() const;
    std::vector<Clique*> getCliques() const;
    double getConflict() const;
    std::size_t getTotalSize() const;
    std::size_t getTotalCGSize() const;
    bool hasEvidenceToPropagate() const;
    bool hasTablesToPropagate() const;
    bool isEvidencePropagated() const;
    bool isCGEvidencePropagated() const;
    bool isLikelihoodPropagated() const;
    bool isEquilibrium(Equilibrium equilibrium) const;
    bool isEvidenceMode(EvidenceMode mode) const;

private:
    // Only the engine ends a tree (uncompiling).
    friend class IBexil;
    explicit JunctionTree(_bx_jt_structure* record) : handle_(record) {}
    ~JunctionTree() = default;
    _bx_jt_structure* handle_;
};

class BXAPI_EXPORT Clique {
public:
    Clique(const Clique&) = delete;
    Clique& operator=(const Clique&) = delete;

    JunctionTree* getJunctionTree() const;
    std::vector<Node*> getMembers() const;
    std::vector<Clique*> getNeighbors() const;

private:
    // Only the engine ends a clique (uncompiling).
    friend class IBexil;
    explicit Clique(_bx_clique_structure* record) : handle_(record) {}
    ~Clique() = default;
    _bx_clique_structure* handle_;
};

// The CG parameters of a continuous chance node, one set per configuration i
// of its discrete parents. It lives as long as the node's table.
class BXAPI_EXPORT CGDistribution {
public:
    explicit CGDistribution(ContinuousChanceNode* node);

    ContinuousChanceNode* getNode() const;
    double getAlpha(unsigned int i) const;
    double getBeta(ContinuousChanceNode* parent, unsigned int i) const;
    double getGamma(unsigned int i) const;
    void setAlpha(unsigned int i, double value);
    void setBeta(ContinuousChanceNode* parent, unsigned int i, double value);
    void setGamma(unsigned int i, double value);

private:
    _bx_node_structure* handle_;
};

// ---------------------------------------------------------------------------
// Expressions: a tree of objects, each with an engine expression of its own
// of the same content.

// The holder of an object's engine expression.
class BXAPI_EXPORT IExpression {
public:
    explicit IExpression(_bx_expr_structure* expression) : expression_(expression) {}
    IExpression(const IExpression& other);
    // Builds the engine composite of the operands' expressions.
    IExpression(Operator op, const std::vector<Expression*>& operands);
    IExpression& operator=(const IExpression& other);
    ~IExpression() noexcept;

    _bx_expr_structure* get() const { return expression_; }

    // A NULL-terminated array of clones of the operands' expressions.
    static _bx_expr_structure** newBxExpressions(const std::vector<Expression*>& operands);
    // A new object tree of an engine expression (NULL for NULL).
    static Expression* buildExpression(_bx_expr_structure* expression);

private:
    _bx_expr_structure* expression_;
};

class BXAPI_EXPORT Expression {
public:
    Expression(const Expression& other);
    Expression& operator=(const Expression& other);
    virtual ~Expression();

    virtual Expression* clone() const = 0;
    virtual bool isCompositeExpression() const = 0;
    virtual bool isConstantExpression() const = 0;
    virtual bool isNodeExpression() const = 0;

    // The expression's NET text.
    std::string toString();
    // Parses the text over the network's nodes; the caller owns the result.
    static Expression* stringToExpression(const std::string& text, const Domain& domain);
    static Expression* stringToExpression(const std::string& text, const Class& class_);

protected:
    explicit Expression(IExpression* holder) : holder_(holder) {}

private:
    friend struct LinkAccess;
    IExpression* holder_;
};

class BXAPI_EXPORT CompositeExpression : public Expression {
public:
    CompositeExpression(Operator op, Expression* operand1);
    CompositeExpression(Operator op, Expression* operand1, Expression* operand2);
    CompositeExpression(Operator op, Expression* operand1, Expression* operand2, Expression* operand3);
    CompositeExpression(Operator op, Expression* operand1, Expression* operand2, Expression* operand3,
                        Expression* operand4);
    CompositeExpression(Operator op, const std::vector<Expression*>& operands);
    CompositeExpression(const CompositeExpression& other);
    // Copies the other's expression and operands; both must have one operator.
    CompositeExpression& operator=(const CompositeExpression& other);
    ~CompositeExpression() override;

    bool isCompositeExpression() const override;
    bool isConstantExpression() const override;
    bool isNodeExpression() const override;
    virtual Operator getOperator() const = 0;

    // The operand objects, owned by this expression.
    const std::vector<Expression*>& getOperands() const { return operands_; }

private:
    std::vector<Expression*> operands_;
};

#define BXAPI_OPERATOR_CLASSES(X)                                                                  \
    X(NormalDistribution, OPERATOR_NORMAL) X(LogNormalDistribution, OPERATOR_LOGNORMAL)             \
    X(BetaDistribution, OPERATOR_BETA) X(GammaDistribution, OPERATOR_GAMMA)                         \
    X(ExponentialDistribution, OPERATOR_EXPONENTIAL) X(WeibullDistribution, OPERATOR_WEIBULL)       \
    X(UniformDistribution, OPERATOR_UNIFORM) X(TriangularDistribution, OPERATOR_TRIANGULAR)         \
    X(PERTDistribution, OPERATOR_PERT) X(BinomialDistribution, OPERATOR_BINOMIAL)                   \
    X(PoissonDistribution, OPERATOR_POISSON) X(NegativeBinomialDistribution, OPERATOR_NEGATIVE_BINOMIAL) \
    X(GeometricDistribution, OPERATOR_GEOMETRIC) X(DistributionDistribution, OPERATOR_DISTRIBUTION) \
    X(NoisyOrDistribution, OPERATOR_NOISY_OR) X(TruncateExpression, OPERATOR_TRUNCATE)             \
    X(MinExpression, OPERATOR_MIN) X(MaxExpression, OPERATOR_MAX) X(LogExpression, OPERATOR_LOG)    \
    X(Log2Expression, OPERATOR_LOG2) X(Log10Expression, OPERATOR_LOG10) X(ExpExpression, OPERATOR_EXP) \
    X(SinExpression, OPERATOR_SIN) X(CosExpression, OPERATOR_COS) X(TanExpression, OPERATOR_TAN)    \
    X(SinhExpression, OPERATOR_SINH) X(CoshExpression, OPERATOR_COSH) X(TanhExpression, OPERATOR_TANH) \
    X(SqrtExpression, OPERATOR_SQRT) X(AbsExpression, OPERATOR_ABS) X(FloorExpression, OPERATOR_FLOOR) \
    X(CeilExpression, OPERATOR_CEIL) X(ModExpression, OPERATOR_MOD) X(IfExpression, OPERATOR_IF)    \
    X(AndExpression, OPERATOR_AND) X(OrExpression, OPERATOR_OR) X(NotExpression, OPERATOR_NOT)      \
    X(AddExpression, OPERATOR_ADD) X(SubtractExpression, OPERATOR_SUBTRACT)                         \
    X(MultiplyExpression, OPERATOR_MULTIPLY) X(DivideExpression, OPERATOR_DIVIDE)                   \
    X(PowerExpression, OPERATOR_POWER) X(NegateExpression, OPERATOR_NEGATE)                         \
    X(EqualsExpression, OPERATOR_EQUALS) X(LessThanExpression, OPERATOR_LESS_THAN)                  \
    X(GreaterThanExpression, OPERATOR_GREATER_THAN) X(NotEqualsExpression, OPERATOR_NOT_EQUALS)     \
    X(LessThanOrEqualsExpression, OPERATOR_LESS_THAN_OR_EQUALS)                                     \
    X(GreaterThanOrEqualsExpression, OPERATOR_GREATER_THAN_OR_EQUALS)

// One class per operator; the engine checks the number and the types of the
// operands (ExceptionInvalidExpression).
#define BXAPI_DECLARE_OPERATOR_CLASS(name, value)                                                  \
    class BXAPI_EXPORT name : public CompositeExpression {                                         \
    public:                                                                                        \
        explicit name(const std::vector<Expression*>& operands);                                  \
        explicit name(Expression* operand1);                                                       \
        name(Expression* operand1, Expression* operand2);                                          \
        name(Expression* operand1, Expression* operand2, Expression* operand3);                    \
        name(Expression* operand1, Expression* operand2, Expression* operand3, Expression* operand4); \
        ~name() override;                                                                          \
        name* clone() const override;                                                              \
        Operator getOperator() const override;                                                     \
    };
BXAPI_OPERATOR_CLASSES(BXAPI_DECLARE_OPERATOR_CLASS)
#undef BXAPI_DECLARE_OPERATOR_CLASS

class BXAPI_EXPORT ConstantExpression : public Expression {
public:
    bool isCompositeExpression() const override;
    bool isConstantExpression() const override;
    bool isNodeExpression() const override;
    virtual bool isLabelExpression() const = 0;
    virtual bool isNumberExpression() const = 0;
    virtual bool isBooleanExpression() const = 0;

protected:
    explicit ConstantExpression(IExpression* holder) : Expression(holder) {}
};

class BXAPI_EXPORT LabelExpression : public ConstantExpression {
public:
    explicit LabelExpression(const std::string& label);
    LabelExpression* clone() const override;
    bool isLabelExpression() const override;
    bool isNumberExpression() const override;
    bool isBooleanExpression() const override;
    std::string getLabel() const;
};

class BXAPI_EXPORT NumberExpression : public ConstantExpression {
public:
    explicit NumberExpression(double value);
    NumberExpression* clone() const override;
    bool isLabelExpression() const override;
    bool isNumberExpression() const override;
    bool isBooleanExpression() const override;
    double getNumber() const;
};

class BXAPI_EXPORT BooleanExpression : public ConstantExpression {
public:
    explicit BooleanExpression(bool value);
    BooleanExpression* clone() const override;
    bool isLabelExpression() const override;
    bool isNumberExpression() const override;
    bool isBooleanExpression() const override;
    bool getBoolean() const;
};

class BXAPI_EXPORT NodeExpression : public Expression {
public:
    explicit NodeExpression(const Node* node);
    NodeExpression* clone() const override;
    bool isCompositeExpression() const override;
    bool isConstantExpression() const override;
    bool isNodeExpression() const override;
    Node* getNode() const;
};

}  // namespace BXAPI

#endif  // BXAPICPP_H
