// listeners.cpp: parse listeners: the adapters through which the engine's
// parsers reach listener objects, and the default listener, which reports
// errors on standard error and loads missing classes from NET files.
#include "internal.h"

#include <exception>
#include <iostream>

namespace BXAPI {

ParseListener::~ParseListener() = default;
ClassParseListener::~ClassParseListener() = default;
DefaultParseListener::~DefaultParseListener() = default;

// The adapters are called from inside the engine's parsers, through whose
// frames no exception may travel: an exception that a listener lets out is
// dropped here.
void parseErrorHandler(std::size_t line, const char* message, void* listener)
{
    if (!listener) return;
    try {
        static_cast<ParseListener*>(listener)->parseError(static_cast<int>(line), std::string(message));
    } catch (...) {
    }
}

void classErrorHandler(std::size_t line, const char* message, void* listener)
{
    if (!listener) return;
    try {
        static_cast<ClassParseListener*>(listener)->parseError(static_cast<int>(line), std::string(message));
    } catch (...) {
    }
}

void classInserter(const char* name, _bx_cc_structure* collection, void* listener)
{
    if (!listener) return;
    try {
        auto* object = static_cast<ClassCollection*>(bx_cc_get_user_data(collection));
        static_cast<ClassParseListener*>(listener)->insertClass(object, std::string(name));
    } catch (...) {
    }
}

void DefaultParseListener::parseError(int line, const std::string& message)
{
    std::cerr << "At line : " << line << "\n        : " << message << std::endl;
}

void DefaultParseListener::insertClass(ClassCollection* collection, std::string name)
{
    try {
        collection->parseClasses(name + ".net", this);
    } catch (const ExceptionBexil& failure) {
        std::cerr << "Parsing failed: " << failure.what() << std::endl;
    } catch (const std::exception& failure) {
        // A failure of the standard library (a failed allocation) must not
        // reach the parser either; it is reported the same way.
        std::cerr << "Parsing failed: " << failure.what() << std::endl;
    } catch (...) {
        std::cerr << "Parsing failed: unknown exception" << std::endl;
    }
}

}  // namespace BXAPI
