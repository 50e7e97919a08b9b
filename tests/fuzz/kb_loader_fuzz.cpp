// kb_loader_fuzz.cpp: libFuzzer target of the KB reader. Each input is
// loaded twice: as the gzip file itself (mutations of the compressed
// layer) and compressed first (mutations of the stream under it), each
// time with the password "pw". A load either fails with a code and leaves
// nothing, or gives a domain that is walked: written as NET text, saved
// again, which must load back to the same text, and compiled and
// propagated when its junction forest is small (a compressed domain loads
// compiled and propagates through its stored maps). The sanitizers catch crashes, leaks and
// undefined behaviour.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>
#include <zlib.h>

#include "bxapi.h"

// A few bytes can declare tables of many gigabytes; the allocator refuses
// single blocks above 256 MB (the load then fails with no_memory).
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

namespace {

// A file of this process, written over by every input and removed at exit.
struct scratch_file {
    std::string path;
    explicit scratch_file(const char* tag)
    {
        const char* directory = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        path = std::string(directory) + "/bx_kb_fuzz_" + std::to_string(getpid()) + "_" + tag;
    }
    ~scratch_file() { std::remove(path.c_str()); }
};

// The NET text of a domain, cut off at a megabyte; "" when writing fails.
std::string net_text(bx_domain_t domain)
{
    char* buffer = nullptr;
    size_t size = 0;
    FILE* stream = open_memstream(&buffer, &size);
    if (!stream) return std::string();
    const bx_status_t status = bx_domain_write_net(domain, stream);
    std::fclose(stream);
    std::string text = status == 0 ? std::string(buffer, size < (1u << 20) ? size : (1u << 20)) : std::string();
    std::free(buffer);
    return text;
}

void check_loaded(bx_domain_t domain)
{
    static const scratch_file again("again");
    const std::string text = net_text(domain);
    if (bx_domain_save_as_kb(domain, again.path.c_str(), nullptr) == 0) {
        bx_domain_t copy = bx_load_domain(again.path.c_str());
        if (!copy) std::abort();  // what was saved loads
        if (net_text(copy) != text) std::abort();
        bx_domain_delete(copy);
    }
    // Compilation and propagation walk the whole forest; only small ones,
    // as a few bytes can declare huge tables.
    size_t total = 0;
    for (bx_junction_tree_t tree = bx_domain_get_first_junction_tree(domain); tree; tree = bx_jt_get_next(tree)) {
        const size_t size = bx_jt_get_total_size(tree);
        total = size == size_t(-1) ? size : total + size;
    }
    if (total >= 100000) return;
    if (bx_domain_is_compiled(domain) == 0 && bx_domain_compile(domain) != 0) return;
    (void)bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal);
}

void load(const std::string& path)
{
    bx_domain_t domain = bx_kb_load_domain(path.c_str(), "pw");
    if (!domain) {
        if (bx_error_code() == 0) std::abort();  // a failure has a code
        return;
    }
    check_loaded(domain);
    bx_domain_delete(domain);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const scratch_file as_is("file"), compressed("stream");
    if (FILE* file = std::fopen(as_is.path.c_str(), "wb")) {
        const bool written = std::fwrite(data, 1, size, file) == size;
        std::fclose(file);
        if (written) load(as_is.path);
    }
    if (gzFile file = gzopen(compressed.path.c_str(), "wb1")) {
        const bool written = size == 0 || gzwrite(file, data, static_cast<unsigned>(size)) == static_cast<int>(size);
        if (gzclose(file) == Z_OK && written) load(compressed.path);
    }
    return 0;
}
