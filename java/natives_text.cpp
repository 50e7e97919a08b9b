// natives_text.cpp: the natives with no counterpart in the C interface: a
// domain's log file opened by the binding, the processor clock, the value
// that stands for infinity, the interface's identifier, and the removal of
// escape sequences from a text.
#include "frame.h"

#include <cfloat>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "files/files.h"
#include "model/model.h"

using namespace bx::jni;

BX_NATIVE(jint, bxDomainSetLogFile, jint domain_handle, jstring file_name, jboolean append)
{
    native_scope scope(env);
    auto* domain = record<_bx_domain_structure>(domain_handle);
    if (!domain) return bx_error_usage;
    text name(env, file_name, text::optional);
    if (!name.ok()) return error_code();
    std::FILE* previous = domain->log_file;
    std::FILE* stream = nullptr;
    if (name.get()) {
        stream = _bx_open_file(name.get(), append ? "a" : "w");
        if (!stream) return error_code();  // io
        if (std::setvbuf(stream, nullptr, _IOLBF, 8192) != 0) {
            std::fclose(stream);
            return fail(bx_error_io, bx_error_io);
        }
    }
    if (previous && std::fclose(previous) != 0) {
        // The stream is gone even though closing it failed: the domain
        // must not write to it again, so it is left without a log file.
        domain->log_file = nullptr;
        if (stream) std::fclose(stream);
        return fail(bx_error_io, bx_error_io);
    }
    domain->log_file = stream;
    return fail(bx_error_none, bx_error_none);
}

BX_NATIVE(jint, bxGetClock)
{
    native_scope scope(env);
    return static_cast<jint>(std::clock());
}

BX_NATIVE(jdouble, bxINFINITY)
{
    native_scope scope(env);
    return DBL_MAX;
}

BX_NATIVE(jstring, bxGetAPIID)
{
    native_scope scope(env);
    set_error(bx_error_none);
    return to_jstring(env, "BEXIL 7.3");
}

BX_NATIVE(jstring, bxRemoveEscapeSequences, jstring source)
{
    native_scope scope(env);
    if (!source) return fail<jstring>(bx_error_usage, nullptr);
    set_error(bx_error_none);
    const char* chars = env->GetStringUTFChars(source, nullptr);
    if (!chars) return fail<jstring>(bx_error_jni, nullptr);
    if (!std::strchr(chars, '\\')) {
        env->ReleaseStringUTFChars(source, chars);
        return source;
    }
    // The literal is built from the text's modified UTF-8 bytes, which
    // outnumber its characters when it is not ASCII: the buffer is sized
    // by the bytes (quote, bytes, quote, NUL).
    std::size_t byte_count = std::strlen(chars);
    auto* literal = static_cast<char*>(_bx_allocate(_bx_size_add(byte_count, 3)));
    if (literal) {
        literal[0] = '"';
        std::memcpy(literal + 1, chars, byte_count);
        literal[byte_count + 1] = '"';
        literal[byte_count + 2] = '\0';
    }
    env->ReleaseStringUTFChars(source, chars);
    if (!literal) return nullptr;  // no_memory
    char* unescaped = _bx_remove_escapes(literal);  // NULL with syntax
    _bx_free(literal);
    jstring result = unescaped ? to_jstring(env, unescaped) : nullptr;
    _bx_free(unescaped);
    return result;
}
