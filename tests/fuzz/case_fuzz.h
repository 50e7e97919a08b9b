// case_fuzz.h: what the fuzz targets of the case-file and data-file readers
// share: a domain with a node of every kind
// and subtype whose names the seeds use.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bxapi.h"
#include "memory_file.h"

namespace fuzz {

// L labelled (with a shared label), B Boolean, N numbered, M numbered
// without values, I interval with infinite ends, Y and Z continuous, D a
// dotted name, F a function node.
inline bx_domain_t new_fixture()
{
    static const char* const text =
        "net {}\n"
        "node L { states = (\"low\" \"mid\" \"high\" \"mid\"); }\n"
        "node B { subtype = boolean; states = (\"false\" \"true\"); }\n"
        "node N { subtype = number; states = (\"a\" \"b\" \"c\"); state_values = (1 2 1e7); }\n"
        "node M { subtype = number; states = (\"a\" \"b\"); }\n"
        "node I { subtype = interval; states = (\"a\" \"b\" \"c\"); state_values = (-infinity 0 10 infinity); }\n"
        "continuous node Y {}\n"
        "continuous node Z {}\n"
        "node D.x { states = (\"yes\" \"no\"); }\n"
        "function F {}\n";
    bx_domain_t domain = bx_net_parse_domain_from_string(text, nullptr, nullptr);
    if (!domain) std::abort();
    return domain;
}

inline std::vector<bx_node_t> nodes_of(bx_domain_t domain)
{
    std::vector<bx_node_t> nodes;
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
        if (bx_node_get_kind(node) != bx_node_kind_none) nodes.push_back(node);
    return nodes;
}

// A number that the writers print as INF or NAN, which does not read back.
inline bool has_unreadable_number(const std::string& text)
{
    return text.find("INF") != std::string::npos || text.find("NAN") != std::string::npos;
}

// A save under a file size limit of half the text of an earlier save, over
// a file that holds that text: the save must fail, and leave the file as
// it was and nothing beside it (the file a save makes beside its target is
// named ".bx", the process id in hex and "."). save(name) saves the same
// text again.
template <class Save>
void check_save_under_size_limit(const std::string& text, Save save)
{
    if (text.size() < 2) return;
    static const struct scratch {
        std::string directory = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string path = directory + "/bx_case_fuzz_" + std::to_string(getpid());
        ~scratch() { std::remove(path.c_str()); }
    } file;
    FILE* old = std::fopen(file.path.c_str(), "wb");
    if (!old) return;
    const bool written = std::fwrite(text.data(), 1, text.size(), old) == text.size();
    if (std::fclose(old) != 0 || !written) return;
    struct rlimit saved_limit {};
    if (getrlimit(RLIMIT_FSIZE, &saved_limit) != 0) std::abort();
    void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_limit;
    limit.rlim_cur = text.size() / 2;
    setrlimit(RLIMIT_FSIZE, &limit);
    const bx_status_t status = save(file.path.c_str());
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    signal(SIGXFSZ, saved_handler);
    if (status != bx_error_io) std::abort();
    std::string kept;
    if (FILE* in = std::fopen(file.path.c_str(), "rb")) {
        char buffer[4096];
        for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;) kept.append(buffer, n);
        std::fclose(in);
    }
    if (kept != text) std::abort();
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, ".bx%lx.", static_cast<unsigned long>(getpid()));
    if (DIR* listing = opendir(file.directory.c_str())) {
        while (const dirent* entry = readdir(listing))
            if (std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0) std::abort();
        closedir(listing);
    }
}

}  // namespace fuzz
