// parse_messages.h: a parse-error handler that keeps every message with its
// position, and texts served as memory streams and temporary files, for the
// tests of the NET readers.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bxapi.h"

namespace bx::test {

struct parse_message {
    size_t position;
    std::string text;
    bool operator==(const parse_message&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const parse_message& m)
{
    return out << m.position << ": " << m.text;
}

// The handler's data is a std::vector<parse_message>.
inline void collect_message(size_t position, const char* message, void* data)
{
    static_cast<std::vector<parse_message>*>(data)->push_back({position, message});
}

// A read-only stream over a copy of the bytes (NUL bytes included), closed
// with the object.
struct memory_stream {
    std::string bytes;
    FILE* stream;
    explicit memory_stream(std::string text) : bytes(std::move(text))
    {
        stream = fmemopen(bytes.data(), bytes.size(), "r");
        if (!stream) stream = fopen("/dev/null", "r");  // fmemopen refuses an empty buffer on some systems
    }
    ~memory_stream() { std::fclose(stream); }
    memory_stream(const memory_stream&) = delete;
    memory_stream& operator=(const memory_stream&) = delete;
};

// A temporary file holding the bytes, removed with the object.
struct temporary_file {
    std::string path;
    explicit temporary_file(const std::string& contents)
    {
        char name[] = "/tmp/bx_test_XXXXXX";
        int descriptor = mkstemp(name);
        path = name;
        if (descriptor >= 0) {
            if (!contents.empty() &&
                write(descriptor, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size()))
                path.clear();
            close(descriptor);
        }
    }
    ~temporary_file() { std::remove(path.c_str()); }
    temporary_file(const temporary_file&) = delete;
    temporary_file& operator=(const temporary_file&) = delete;
};

}  // namespace bx::test
