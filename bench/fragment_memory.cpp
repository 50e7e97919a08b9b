// fragment_memory.cpp: runs a command while the machine's memory is
// fragmented on purpose, so that the cost of huge pages on a machine that has
// been busy for a while can be measured. Run by hand, never by the tests:
//
//   fragment_memory [options] -- command [arguments...]
//
// It first fills the page cache with a file it writes (unlinked at once, so
// that its cache goes when the tool exits), then touches anonymous memory in
// 4 KiB pages and frees all but one page in every --keep (default 2: every
// other page), so that what stays free is scattered over 4 KiB holes, runs
// the command, waits for it and releases everything. A huge page for the
// command then has to come from compaction (migrating the pages kept here) or
// from reclaiming the cache.
//
// Options (sizes in GiB, fractions allowed):
//   --cache S     page cache to fill first (default: half of MemFree)
//   --holes S     anonymous memory to touch before freeing (default: all of
//                 MemFree left after the cache, less 0.25 GiB)
//   --keep N      keep one page in every N (default 2)
//   --reserve S   never let MemAvailable fall below S (default 8): touching
//                 stops there, and the cache is not written past it either
//   --dir D       where the cache file is written (default: the current
//                 directory)
//
// A process that took huge pages gives them back whole when it ends, so only
// the first process after the fragmenting meets fragmented memory; for cold
// compiles on it, fragment afresh for every process:
//
//   for round in 1 2 3; do for kind in advised off; do
//     BX_BENCH_HUGE_PAGE_KIND=$kind BX_BENCH_HUGE_PAGE_RUNS=1 taskset -c 3
//       bench/fragment_memory -- bench/inference_bench --huge_page_table
//   done; done
//
// (the second and third lines being one command).
//
// It prints the memory state (MemFree, MemAvailable, Cached, and the free
// 2 MiB and larger blocks the kernel lists in /proc/buddyinfo) before,
// after the fragmenting and after the release, on stderr.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "usage.h"

namespace {

constexpr double gib = 1024.0 * 1024.0 * 1024.0;
constexpr size_t page = 4096;

// A /proc/meminfo field in bytes (-1 when missing).
double meminfo_bytes(const char* field)
{
    FILE* file = std::fopen("/proc/meminfo", "r");
    if (!file) return -1.0;
    char line[256];
    double result = -1.0;
    const size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, file))
        if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
            result = std::strtod(line + length + 1, nullptr) * 1024.0;
            break;
        }
    std::fclose(file);
    return result;
}

// The free memory held in blocks of 2 MiB and more, summed over the zones of
// /proc/buddyinfo (order 9 and up for 4 KiB pages).
double free_huge_bytes()
{
    FILE* file = std::fopen("/proc/buddyinfo", "r");
    if (!file) return -1.0;
    char line[512];
    double total = 0.0;
    while (std::fgets(line, sizeof line, file)) {
        const char* counts = std::strstr(line, "zone");
        if (!counts) continue;
        counts += 4;
        while (*counts == ' ') ++counts;
        while (*counts && *counts != ' ') ++counts;  // the zone's name
        char* end = nullptr;
        for (int order = 0;; ++order) {
            const double count = std::strtod(counts, &end);
            if (end == counts) break;
            if (order >= 9) total += count * double(page << order);
            counts = end;
        }
    }
    std::fclose(file);
    return total;
}

const auto started = std::chrono::steady_clock::now();

void print_state(const char* when)
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "fragment_memory: %6.1f s %-10s free %6.2f GiB, available %6.2f GiB, cached %6.2f GiB, in free 2 MiB blocks %6.2f GiB\n",
                 seconds, when, meminfo_bytes("MemFree") / gib, meminfo_bytes("MemAvailable") / gib,
                 meminfo_bytes("Cached") / gib, free_huge_bytes() / gib);
}

bool read_size(const char* text, double& bytes)
{
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end || value < 0) return false;
    bytes = value * gib;
    return true;
}

const char synopsis[] =
    "usage: fragment_memory [--cache GiB] [--holes GiB] [--keep N] [--reserve GiB] [--dir D] -- "
    "command [arguments...]\n";

int usage()
{
    std::fputs(synopsis, stderr);
    return 2;
}

// --help: the synopsis and the options, on standard output.
int help()
{
    return bench::print_usage(std::string(synopsis) + R"(
Fills the page cache, scatters the free memory over 4 KiB holes, runs the
command, waits for it and releases everything (sizes in GiB, fractions
allowed):
  --cache S     page cache to fill first (default: half of MemFree)
  --holes S     anonymous memory to touch before freeing (default: all of
                MemFree left after the cache, less 0.25 GiB)
  --keep N      keep one page in every N (default 2)
  --reserve S   never let MemAvailable fall below S (default 8)
  --dir D       where the cache file is written (default: the current
                directory)
)");
}

// Writes up to `bytes` into an unlinked file in `dir`, so that it sits in
// the page cache until the descriptor is closed; stops where MemAvailable
// would fall below `reserve`. Returns the descriptor (-1 on failure).
int fill_cache(const std::string& dir, double bytes, double reserve)
{
    std::string name = dir + "/fragment_memory.XXXXXX";
    std::vector<char> path(name.begin(), name.end());
    path.push_back('\0');
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        std::perror("fragment_memory: cache file");
        return -1;
    }
    unlink(path.data());
    std::vector<char> chunk(size_t{8} << 20, 'x');
    double written = 0.0;
    while (written < bytes && meminfo_bytes("MemAvailable") - double(chunk.size()) > reserve) {
        if (write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) {
            std::perror("fragment_memory: writing the cache file");
            break;
        }
        written += double(chunk.size());
    }
    // Written back, the cache is clean: reclaimable like a build's, not
    // waiting on the disk.
    fdatasync(fd);
    std::fprintf(stderr, "fragment_memory: %.2f GiB written to the page cache\n", written / gib);
    return fd;
}

bool populate(char* start, size_t length)
{
#if defined(MADV_POPULATE_WRITE)
    return madvise(start, length, MADV_POPULATE_WRITE) == 0;
#else
    (void)start;
    (void)length;
    return false;
#endif
}

// Frees the pages of `batch` and empties it.
void discard(long self, std::vector<iovec>& batch)
{
    if (batch.empty()) return;
    bool done = false;
#if defined(SYS_process_madvise)
    if (self >= 0) done = syscall(SYS_process_madvise, self, batch.data(), batch.size(), MADV_DONTNEED, 0) >= 0;
#endif
    if (!done)
        for (const iovec& range : batch) madvise(range.iov_base, range.iov_len, MADV_DONTNEED);
    batch.clear();
}

// Touches up to `bytes` of anonymous memory page by page, stopping where
// MemAvailable would fall below `reserve`, then frees all pages but one in
// every `keep`. Returns the region's length (0 on failure).
size_t make_holes(char*& region, double bytes, double reserve, size_t keep)
{
    const size_t length = size_t(bytes) / page * page;
    if (length == 0) return 0;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapped == MAP_FAILED) {
        std::perror("fragment_memory: mmap");
        return 0;
    }
    region = static_cast<char*>(mapped);
    // Never a huge page here: the point is memory in small pieces.
    madvise(region, length, MADV_NOHUGEPAGE);
    // Populated by the kernel in one call per step: a fault per page costs
    // far more on a virtual machine.
    constexpr size_t step = size_t{64} << 20;
    size_t touched = 0;
    while (touched < length && meminfo_bytes("MemAvailable") - double(step) > reserve) {
        const size_t end = std::min(length, touched + step);
        if (!populate(region + touched, end - touched))
            for (size_t at = touched; at < end; at += page) region[at] = 1;
        touched = end;
    }
    // Freed in batches of ranges; page by page where the kernel cannot.
    std::vector<iovec> batch;
    const long self = long(syscall(SYS_pidfd_open, getpid(), 0));
    for (size_t at = 0; at < touched; at += page) {
        if (at / page % keep == 0) continue;
        batch.push_back({region + at, page});
        if (batch.size() == 1024 || at + page >= touched) discard(self, batch);
    }
    discard(self, batch);
    if (self >= 0) close(int(self));
    std::fprintf(stderr, "fragment_memory: %.2f GiB touched, %.2f GiB kept in single pages\n", double(touched) / gib,
                 double(touched) / double(keep) / gib);
    return length;
}

}  // namespace

int main(int argc, char** argv)
{
    double cache = -1.0, holes = -1.0, reserve = 8.0 * gib;
    size_t keep = 2;
    std::string dir = ".";
    int command = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            command = i + 1;
            break;
        }
        if (option == "--help") return help();
        if (i + 1 >= argc) return usage();
        const char* value = argv[++i];
        if (option == "--cache") {
            if (!read_size(value, cache)) return usage();
        } else if (option == "--holes") {
            if (!read_size(value, holes)) return usage();
        } else if (option == "--reserve") {
            if (!read_size(value, reserve)) return usage();
        } else if (option == "--keep") {
            keep = size_t(std::atol(value));
            if (keep < 1) return usage();
        } else if (option == "--dir") {
            dir = value;
        } else {
            return usage();
        }
    }
    if (command < 0 || command >= argc) return usage();

    print_state("before");
    if (cache < 0) cache = meminfo_bytes("MemFree") / 2;
    const int cache_fd = cache > 0 ? fill_cache(dir, cache, reserve) : -1;
    if (holes < 0) holes = std::max(0.0, meminfo_bytes("MemFree") - 0.25 * gib);
    char* region = nullptr;
    const size_t region_length = make_holes(region, holes, reserve, keep);
    print_state("fragmented");

    int status = 1;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        execvp(argv[command], argv + command);
        std::perror("fragment_memory: exec");
        _exit(127);
    }
    if (child > 0) {
        // The command's interruption is its own; the holes are released
        // below either way.
        std::signal(SIGINT, SIG_IGN);
        int wait_status = 0;
        while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
        }
        status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1;
    }
    if (region_length) munmap(region, region_length);
    if (cache_fd >= 0) close(cache_fd);
    print_state("released");
    return status;
}
