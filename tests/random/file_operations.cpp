// file_operations.cpp: the operations of the random call-sequence test that
// write files and read them back: case files, data files and KB files.
#include "random/operations.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <sstream>
#include <tuple>

#include <unistd.h>

#include "inference/inference.h"
#include "learning/structure.h"

namespace bx::test::random_calls {

// ---------------------------------------------------------------------------
// Case and data files

namespace {

std::string scratch_file(const char* suffix)
{
    std::string file = "/tmp/bx_random_calls_";
    file += std::to_string(::getpid());
    file += suffix;
    return file;
}

// The text of a file (for a failure report), removing the file.
std::string take_file(const std::string& file)
{
    std::string content;
    if (FILE* f = std::fopen(file.c_str(), "r")) {
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) content.append(buffer, got);
        std::fclose(f);
    }
    std::remove(file.c_str());
    return content;
}

}  // namespace

void run_case_file(world& w)
{
    model_domain& d = any_domain(w);
    const std::string file = scratch_file(".case");
    if (w.chance(0.1)) {
        note(w, d.name + " parse a missing case file");
        std::remove(file.c_str());
        // A file that does not open fails before the evidence is retracted.
        expect_code("bx_domain_parse_case", bx_domain_parse_case(d.handle, file.c_str(), nullptr, nullptr), bx_error_io);
        return;
    }
    // An infinite finding has no text that reads back: the save is refused
    // before the file is made, and the evidence stays.
    bool infinite = false;
    for (const model_node& n : d.nodes)
        for (number f : n.entered) infinite = infinite || std::isinf(f);
    std::remove(file.c_str());
    note(w, d.name + " save case, parse it back");
    const int saved = bx_domain_save_case(d.handle, file.c_str());
    if (infinite) {
        expect_code("bx_domain_save_case", saved, usage);
        BX_RC_CHECK(access(file.c_str(), F_OK) != 0, d.name << ": a refused case file was made");
        return;
    }
    expect_code("bx_domain_save_case", saved, 0);
    const int result = bx_domain_parse_case(d.handle, file.c_str(), nullptr, nullptr);
    const std::string content = take_file(file);
    std::string call = "bx_domain_parse_case of\n";
    call += content;
    expect_code(call, result, 0);
}

void run_data_file(world& w)
{
    model_domain& d = any_domain(w);
    std::vector<size_t> listed;
    for (size_t i = 0; i < d.nodes.size(); ++i)
        if (is_discrete(d.nodes[i]) && w.chance(0.8)) listed.push_back(i);
    std::vector<bx_node_t> nodes;
    for (size_t i : listed) nodes.push_back(d.nodes[i].handle);
    bool utility = false;
    if (!nodes.empty() && w.chance(0.05))
        for (size_t i = 0; i < d.nodes.size(); ++i)
            if (!is_discrete(d.nodes[i])) {
                nodes.push_back(d.nodes[i].handle);
                utility = true;
            }
    nodes.push_back(nullptr);
    const int counts = w.chance(0.7) ? 1 : 0;
    const char* separator = w.pick(std::vector<const char*>{" ", "\t", ", "});
    const char* missing = w.pick(std::vector<const char*>{"*", "?"});
    const std::string file = scratch_file(".dat");
    note(w, text("%s save %zu cases of %zu nodes (counts %d), parse them back", d.name.c_str(), d.case_counts.size(),
                 nodes.size() - 1, counts));
    const int result = bx_domain_save_cases(d.handle, file.c_str(), nodes.data(), nullptr, counts, separator, missing);
    bool whole = true;
    for (number c : d.case_counts) whole = whole && c == std::floor(c);
    if (listed.empty() || utility || (!counts && !whole)) {
        std::remove(file.c_str());
        return expect_code("bx_domain_save_cases", result, usage);
    }
    expect_code("bx_domain_save_cases", result, 0);
    const int parsed = bx_domain_parse_cases(d.handle, file.c_str(), nullptr, nullptr);
    const std::string content = take_file(file);
    std::string call = "bx_domain_parse_cases of\n";
    call += content;
    expect_code(call, parsed, 0);
    // The cases come back after the present ones: the listed nodes' states,
    // the others missing; without counts each case as often as its count.
    const size_t count = d.case_counts.size();
    std::vector<size_t> sources;
    std::vector<number> new_counts;
    for (size_t c = 0; c < count; ++c) {
        if (counts) {
            sources.push_back(c);
            new_counts.push_back(d.case_counts[c]);
        } else {
            for (size_t k = 0; k < size_t(d.case_counts[c]); ++k) {
                sources.push_back(c);
                new_counts.push_back(number(1));
            }
        }
    }
    d.case_counts.insert(d.case_counts.end(), new_counts.begin(), new_counts.end());
    forget_log_likelihood(d);
    for (size_t i = 0; i < d.nodes.size(); ++i) {
        model_node& n = d.nodes[i];
        const bool in_list = std::find(listed.begin(), listed.end(), i) != listed.end();
        for (size_t source : sources)
            n.cases.push_back(in_list && n.cases[source] < n.states ? n.cases[source] : case_missing);
    }
}

// ---------------------------------------------------------------------------
// KB files

namespace {

// The model of a domain loaded from a KB file of d: the nodes with their
// tables (where made), experience and entered evidence, no cases; a triangulated or
// compiled domain comes back triangulated, a compressed one compiled with
// every tree to be reset from its tables.
model_domain loaded_model(world& w, const model_domain& d, bx_domain_t handle)
{
    model_domain loaded = d;
    loaded.handle = handle;
    loaded.name = new_domain_name(w);
    loaded.log = nullptr;
    loaded.case_counts.clear();
    loaded.log_likelihood_cached = false;
    loaded.em_tolerance = 0.0001;
    loaded.em_max_iterations = 0;
    // The file keeps the order of the domain's node list (names are only
    // stored where the nodes have them).
    std::vector<bx_node_t> original, copies;
    for (bx_node_t node = bx_domain_get_first_node(d.handle); node; node = bx_node_get_next(node)) original.push_back(node);
    for (bx_node_t node = bx_domain_get_first_node(handle); node; node = bx_node_get_next(node)) copies.push_back(node);
    BX_RC_CHECK(original.size() == copies.size(), loaded.name << ": " << copies.size() << " nodes loaded of " << original.size());
    for (size_t i = 0; i < loaded.nodes.size(); ++i) {
        model_node& n = loaded.nodes[i];
        n.handle = copies[size_t(std::find(original.begin(), original.end(), d.nodes[i].handle) - original.begin())];
        n.cases.clear();
        n.propagated.clear();
    }
    if (d.compressed) {
        for (model_tree& t : loaded.trees) {
            t.equilibrium = bx_equilibrium_none;
            t.mode = bx_evidence_mode_normal;
            t.tables_changed = true;
            t.excluded.clear();
        }
    } else if (d.state != compile_state::built) {
        loaded.state = compile_state::triangulated;
        for (model_tree& t : loaded.trees) {
            t.equilibrium = bx_equilibrium_sum;
            t.mode = bx_evidence_mode_normal;
            t.tables_changed = false;
            t.excluded.clear();
        }
    }
    return loaded;
}

}  // namespace

void run_kb_file(world& w)
{
    model_domain& d = any_domain(w);
    const std::string file = scratch_file(".kb");
    if (w.chance(0.05)) {
        note(w, "load a missing KB file");
        std::remove(file.c_str());
        BX_RC_CHECK(!bx_kb_load_domain(file.c_str(), nullptr) && bx_error_code() == bx_error_io, "a missing KB file loaded");
        return;
    }
    std::string password;
    if (w.chance(0.4)) {
        password = "pw";
        password += std::to_string(w.below(100));
    }
    const char* key = password.empty() ? nullptr : password.c_str();
    const int how = int(w.below(4));
    int result;
    if (how == 0 && !key) {
        const int mode = w.chance(0.1) ? 3 : int(w.below(3));
        note(w, text("%s save as KB (mode %d)", d.name.c_str(), mode));
        result = bx_domain_save(d.handle, file.c_str(), mode);
        if (mode == 3) {
            std::remove(file.c_str());
            return expect_code("bx_domain_save", result, usage);
        }
    } else {
        note(w, d.name + " save as KB" + (key ? " with password " + password : ""));
        result = bx_domain_save_as_kb(d.handle, file.c_str(), key);
    }
    // A compressed domain whose cliques keep no entry is refused.
    if (expect_one_of("bx_domain_save_as_kb", result, d.compressed ? std::set<int>{0, usage} : std::set<int>{0}) != 0) {
        std::remove(file.c_str());
        return;
    }
    if (key && w.chance(0.15)) {
        note(w, "load " + d.name + "'s KB file with a wrong password");
        BX_RC_CHECK(!bx_kb_load_domain(file.c_str(), (password + "x").c_str()) && bx_error_code() == bx_error_bad_kb_password,
                    "a KB file loaded with a wrong password, code " << bx_error_code());
        std::remove(file.c_str());
        return;
    }
    note(w, "load " + d.name + "'s KB file");
    // A password is consulted only when the file carries one.
    bx_domain_t handle = key ? bx_kb_load_domain(file.c_str(), key)
                         : w.chance(0.5) ? bx_load_domain(file.c_str()) : bx_kb_load_domain(file.c_str(), "unused");
    std::remove(file.c_str());
    BX_RC_CHECK(handle && bx_error_code() == 0, "the KB file of " << d.name << " does not load: code " << bx_error_code());
    auto loaded = std::make_unique<model_domain>();
    try {
        *loaded = loaded_model(w, d, handle);
        check_domain(w, *loaded);
    } catch (const sequence_failure&) {
        bx_domain_delete(handle);
        throw;
    }
    // The copy goes on in place of the original, beside it, or is dropped.
    const double draw = w.random.uniform();
    if (draw < 0.5) {
        note(w, d.name + " delete; " + loaded->name + " takes its place");
        expect_code("bx_domain_delete", bx_domain_delete(d.handle), 0);
        if (d.log) std::fclose(d.log);
        for (auto& slot : w.domains)
            if (slot.get() == &d) slot = std::move(loaded);
    } else if (draw < 0.75 && w.domains.size() < 2) {
        note(w, loaded->name + " joins");
        w.domains.push_back(std::move(loaded));
    } else {
        note(w, loaded->name + " delete");
        expect_code("bx_domain_delete", bx_domain_delete(handle), 0);
    }
}

}  // namespace bx::test::random_calls
