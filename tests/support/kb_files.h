// kb_files.h: KB files for the tests: temporary files, their decompressed
// bytes, loading, and the shape of a junction forest to compare loads by.
#pragma once

#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bxapi.h"
#include "inference/forest/forest.h"
#include "support/test_domain.h"

namespace bx::test {

using bytes = std::vector<unsigned char>;

// The decompressed contents of a gzip file; empty when it cannot be read.
inline bytes read_gz(const std::string& path)
{
    bytes contents;
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) return contents;
    unsigned char buffer[4096];
    int n;
    while ((n = gzread(file, buffer, sizeof buffer)) > 0) contents.insert(contents.end(), buffer, buffer + n);
    gzclose(file);
    return contents;
}

// Writes bytes as a gzip file.
inline void write_gz(const std::string& path, const bytes& contents)
{
    gzFile file = gzopen(path.c_str(), "wb1");
    ASSERT_NE(nullptr, file);
    if (!contents.empty()) {
        ASSERT_EQ(int(contents.size()), gzwrite(file, contents.data(), unsigned(contents.size())));
    }
    ASSERT_EQ(Z_OK, gzclose(file));
}

// A KB file that a test saves into and deletes at its end; in memory
// (/dev/shm) where the system has it, since the damage tests write
// thousands of files.
struct kb_file {
    std::string path;
    kb_file()
    {
        char name[] = "/dev/shm/bx_kb_XXXXXX";
        char fallback[] = "/tmp/bx_kb_XXXXXX";
        int descriptor = mkstemp(name);
        path = name;
        if (descriptor < 0) {
            descriptor = mkstemp(fallback);
            path = fallback;
        }
        if (descriptor >= 0) close(descriptor);
    }
    ~kb_file() { std::remove(path.c_str()); }
    kb_file(const kb_file&) = delete;
    kb_file& operator=(const kb_file&) = delete;
};

inline domain_ptr load(const std::string& path, const char* password = nullptr)
{
    return domain_ptr(bx_kb_load_domain(path.c_str(), password));
}

// The members of every clique by index, and the elimination numbers of
// every node by serial number: the compiled structure that a load restores.
struct forest_shape {
    std::vector<std::vector<size_t>> cliques;
    std::vector<std::vector<size_t>> links;  // per clique: (neighbour index) in list order
    std::vector<size_t> elimination_numbers;
    std::vector<size_t> roots;
    bool operator==(const forest_shape&) const = default;
};

inline forest_shape shape_of(bx_domain_t domain)
{
    forest_shape shape;
    shape.cliques.resize(domain->clique_count);
    shape.links.resize(domain->clique_count);
    for (_bx_clique_structure* c = domain->cliques; c; c = c->next) {
        for (bx_node_t* n = c->probability_table->nodes; *n; ++n) shape.cliques[c->index - 1].push_back((*n)->serial_number);
        for (_bx_neighbor_structure* link = c->neighbors; link; link = link->next)
            shape.links[c->index - 1].push_back(link->neighbor->index);
    }
    shape.elimination_numbers.resize(domain->node_count);
    for (bx_node_t n = domain->first_node; n; n = n->next) shape.elimination_numbers[n->serial_number - 1] = n->elimination_number;
    for (_bx_jt_structure* t = domain->junction_trees; t; t = t->next) shape.roots.push_back(t->root->index);
    return shape;
}

// Every byte of the stream replaced by a few values, loaded: the load
// succeeds or fails with a code, never crashes, and a domain that loads
// can be written, saved, compiled and propagated (a compressed one through
// its stored maps). (The sanitizer run checks for leaks and overruns.)
inline void load_every_damage(const bytes& contents, const char* password)
{
    kb_file file, again;
    for (size_t i = 0; i < contents.size(); ++i) {
        for (unsigned char value : {0, 1, 2, 3, 127, 128, 254, 255}) {
            if (contents[i] == value) continue;
            bytes damaged = contents;
            damaged[i] = value;
            write_gz(file.path, damaged);
            domain_ptr copy = load(file.path, password);
            if (!copy) {
                EXPECT_NE(bx_error_none, bx_error_code());
                continue;
            }
            if (FILE* sink = std::fopen("/dev/null", "w")) {
                (void)bx_domain_write_net(copy.get(), sink);
                std::fclose(sink);
            }
            (void)bx_domain_save_as_kb(copy.get(), again.path.c_str(), nullptr);
            (void)bx_domain_compile(copy.get());
            (void)bx_domain_propagate(copy.get(), bx_equilibrium_sum, bx_evidence_mode_normal);
        }
    }
}

}  // namespace bx::test
