// memory_file.h: in-memory files with paths that the engine's readers and
// writers can open, for the fuzz targets of the file readers.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace fuzz {

// An in-memory file with a path that the readers and writers can open.
struct memory_file {
    int descriptor = memfd_create("fuzz_input", 0);
    std::string path = "/proc/self/fd/" + std::to_string(descriptor);

    memory_file() = default;
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
    ~memory_file()
    {
        if (descriptor >= 0) close(descriptor);
    }
    bool write_all(const std::string& bytes)
    {
        return descriptor >= 0 && ftruncate(descriptor, 0) == 0 &&
               pwrite(descriptor, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size());
    }
    std::string contents() const
    {
        std::string bytes;
        char buffer[4096];
        ssize_t n;
        for (off_t offset = 0; (n = pread(descriptor, buffer, sizeof buffer, offset)) > 0; offset += n)
            bytes.append(buffer, static_cast<size_t>(n));
        return bytes;
    }
};

}  // namespace fuzz
