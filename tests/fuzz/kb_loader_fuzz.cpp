// kb_loader_fuzz.cpp: libFuzzer target of the KB reader. Each input is
// loaded twice: as the gzip file itself (mutations of the compressed layer)
// and compressed first (mutations of the stream under it), each time with
// the password "pw". A load either fails with a code and leaves nothing, or
// gives a domain that is walked: written as NET text, saved again (by its
// name, through a symbolic link, into a named pipe, through a name of a
// descriptor, or first under a file size limit over another file, as the
// input's length picks), which must load back to the same text, and compiled and propagated
// when its junction forest is small (a compressed domain loads compiled and
// propagates through its stored maps; compilation generates the tables of
// models, which must refuse sample counts whose combinations no size_t
// counts rather than run for years). The sanitizers catch crashes, leaks and
// undefined behaviour.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "bxapi.h"
#include "interval_node.h"

// A few bytes can declare tables of many gigabytes; the allocator refuses
// single blocks above 256 MB (the load then fails with no_memory).
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

namespace {

using fuzz::has_finite_interval;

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

// The NET text of a domain, written through a stream that takes at most a
// megabyte (a few bytes can declare billions of states, each written as a
// label); "" when writing fails or the text is longer.
std::string net_text(bx_domain_t domain)
{
    struct sink {
        std::string text;
        static ssize_t write(void* cookie, const char* bytes, size_t size)
        {
            std::string& out = static_cast<sink*>(cookie)->text;
            if (out.size() + size > (size_t(1) << 20)) return -1;
            out.append(bytes, size);
            return static_cast<ssize_t>(size);
        }
    } cookie;
    FILE* stream = fopencookie(&cookie, "w", {nullptr, sink::write, nullptr, nullptr});
    if (!stream) return std::string();
    const bx_status_t status = bx_domain_write_net(domain, stream);
    std::fclose(stream);
    return status == 0 ? cookie.text : std::string();
}

// Whether compiling, which generates the tables of changed models, is
// affordable: no model would take more evaluations than a run affords (one
// per parent configuration and combination of sample points of the
// interval parents). A model whose combinations overflow size_t is
// generated at once (touched first, as a loaded model may be marked
// unchanged): generation must refuse it rather than run for years, and
// compilation is then not affordable.
bool generation_affordable(bx_domain_t domain)
{
    bool affordable = true;
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) {
        bx_model_t model = bx_node_get_model(node);
        if (!model || bx_node_get_category(node) == bx_node_category_function) continue;
        const size_t samples = bx_model_get_number_of_samples_per_interval(model);
        size_t combinations = 1;
        bool overflow = false;
        double evaluations = 1;
        for (bx_node_t* parent = bx_node_get_parents(node); parent && *parent; ++parent) {
            if (bx_node_get_kind(*parent) == bx_node_kind_discrete)
                evaluations *= double(bx_node_get_number_of_states(*parent));
            if (!has_finite_interval(*parent)) continue;
            evaluations *= double(samples);
            overflow = overflow || __builtin_mul_overflow(combinations, samples, &combinations);
        }
        if (overflow) {
            (void)bx_model_set_number_of_samples_per_interval(model, samples);
            if (bx_node_generate_table(node) == 0) std::abort();
        }
        affordable = affordable && !overflow && evaluations <= 1e6;
    }
    return affordable;
}

std::string contents(const std::string& path)
{
    std::string bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[65536];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
        std::fclose(file);
    }
    return bytes;
}

bool write_file(const std::string& path, const std::string& bytes)
{
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

// Whether the directory of the path holds a file that a save of this
// process made beside its target (".bx", the process id in hex, ".").
bool save_left_a_file(const std::string& path)
{
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, ".bx%lx.", static_cast<unsigned long>(getpid()));
    bool left = false;
    if (DIR* listing = opendir(path.substr(0, path.rfind('/')).c_str())) {
        while (const dirent* entry = readdir(listing))
            left = left || std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0;
        closedir(listing);
    }
    return left;
}

// Where the loaded domain is saved again, chosen by the input: the file by
// its name, a symbolic link to it, a named pipe whose bytes a thread
// copies into it, or a name of a descriptor of this process on the file,
// between bytes written to the descriptor before and after the save; or
// first over other bytes under a file size limit. The link must stay a
// link, the pipe a pipe, the descriptor's file its file with the bytes
// around the save kept, and a save that fails under the limit must leave
// the old bytes as they were.
enum class save_target { name, link, pipe, descriptor, size_limit };
save_target target = save_target::name;

bx_status_t save_again(bx_domain_t domain, const std::string& path)
{
    static const scratch_file link("link"), pipe("pipe");
    std::remove(link.path.c_str());
    std::remove(pipe.path.c_str());
    struct stat status {};
    if (target == save_target::size_limit) {
        const std::string old(200, 'o');
        if (!write_file(path, old)) return -1;
        struct rlimit saved_limit {};
        if (getrlimit(RLIMIT_FSIZE, &saved_limit) != 0) std::abort();
        void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = saved_limit;
        limit.rlim_cur = 48;
        setrlimit(RLIMIT_FSIZE, &limit);
        const bx_status_t result = bx_domain_save_as_kb(domain, path.c_str(), nullptr);
        setrlimit(RLIMIT_FSIZE, &saved_limit);
        signal(SIGXFSZ, saved_handler);
        if ((result != 0 && contents(path) != old) || save_left_a_file(path)) std::abort();
        if (result == 0) return 0;
    }
    if (target == save_target::descriptor) {
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        const bool before = write(fd, "before", 6) == 6;
        const bx_status_t result =
            bx_domain_save_as_kb(domain, ("/dev/fd/" + std::to_string(fd)).c_str(), nullptr);
        const bool after = write(fd, "after", 5) == 5;
        struct stat held {};
        const bool same =
            fstat(fd, &held) == 0 && stat(path.c_str(), &status) == 0 && held.st_ino == status.st_ino;
        close(fd);
        if (!before || !after) return -1;
        const std::string bytes = contents(path);
        if (!same || bytes.size() < 11 || bytes.compare(0, 6, "before") != 0 ||
            bytes.compare(bytes.size() - 5, 5, "after") != 0)
            std::abort();
        return write_file(path, bytes.substr(6, bytes.size() - 11)) ? result : -1;
    }
    if (target == save_target::link && symlink(path.c_str(), link.path.c_str()) == 0) {
        const bx_status_t result = bx_domain_save_as_kb(domain, link.path.c_str(), nullptr);
        if (lstat(link.path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) std::abort();
        return result;
    }
    if (target == save_target::pipe && mkfifo(pipe.path.c_str(), 0600) == 0) {
        // The thread's read end is open before the save opens the pipe, and
        // a write end of this function's own lets the thread finish when
        // the save fails before it opens the pipe.
        const int read_end = open(pipe.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (read_end < 0 || fcntl(read_end, F_SETFL, 0) != 0) std::abort();
        const int held = open(pipe.path.c_str(), O_WRONLY | O_CLOEXEC);
        if (held < 0) std::abort();
        std::string received;
        std::thread reader([&] {
            char buffer[65536];
            for (ssize_t n; (n = read(read_end, buffer, sizeof buffer)) > 0;) received.append(buffer, size_t(n));
        });
        const bx_status_t result = bx_domain_save_as_kb(domain, pipe.path.c_str(), nullptr);
        close(held);
        reader.join();
        close(read_end);
        if (lstat(pipe.path.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) std::abort();
        return write_file(path, received) ? result : -1;
    }
    return bx_domain_save_as_kb(domain, path.c_str(), nullptr);
}

// Every result read below is finite or fails with a code: state values
// (an infinity of a file from an earlier release loads as the largest
// finite double), and after a propagation the means of continuous nodes and
// the values of function nodes.
void check_finite(bx_domain_t domain, bool propagated)
{
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) {
        if (bx_node_get_kind(node) == bx_node_kind_discrete) {
            const size_t states = bx_node_get_number_of_states(node);
            for (size_t s = 0; s <= states && s < 1000; ++s) {
                const double value = bx_node_get_state_value(node, s);
                if (bx_error_code() == 0 && !std::isfinite(value)) std::abort();
            }
        }
        if (!propagated) continue;
        if (bx_node_get_kind(node) == bx_node_kind_continuous) {
            const double mean = bx_node_get_mean(node);
            if (bx_error_code() == 0 && !std::isfinite(mean)) std::abort();
        }
        if (bx_node_get_category(node) == bx_node_category_function) {
            const double value = bx_node_get_value(node);
            if (bx_error_code() == 0 && !std::isfinite(value)) std::abort();
        }
    }
}

void check_loaded(bx_domain_t domain)
{
    static const scratch_file again("again");
    check_finite(domain, false);
    const std::string text = net_text(domain);
    if (save_again(domain, again.path) == 0) {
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
    if (bx_domain_is_compiled(domain) == 0 && (!generation_affordable(domain) || bx_domain_compile(domain) != 0))
        return;
    if (bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) == 0) check_finite(domain, true);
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
    target = static_cast<save_target>(size % 5);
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
