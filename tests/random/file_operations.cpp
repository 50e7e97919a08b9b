// file_operations.cpp: the operations of the random call-sequence test that
// write files and read them back: case files, data files, KB files, NET
// files and node lists, and domain clones.
#include "random/operations.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <sstream>
#include <thread>
#include <tuple>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "inference/inference.h"
#include "learning/structure.h"

namespace bx::test::random_calls {

// ---------------------------------------------------------------------------
// Scratch files and where a save writes

std::string scratch_file(const char* suffix)
{
    std::string file = access("/dev/shm", W_OK) == 0 ? "/dev/shm/bx_random_calls_" : "/tmp/bx_random_calls_";
    file += std::to_string(::getpid());
    file += suffix;
    return file;
}

namespace {

std::string read_file(const std::string& file)
{
    std::string content;
    if (FILE* f = std::fopen(file.c_str(), "rb")) {
        char buffer[4096];
        for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, f)) > 0;) content.append(buffer, got);
        std::fclose(f);
    }
    return content;
}

// The text of a file (for a failure report), removing the file.
std::string take_file(const std::string& file)
{
    std::string content = read_file(file);
    std::remove(file.c_str());
    return content;
}

void write_file(const std::string& file, const std::string& content)
{
    if (FILE* out = std::fopen(file.c_str(), "wb")) {
        std::fwrite(content.data(), 1, content.size(), out);
        std::fclose(out);
    }
}

// Whether the directory of the scratch files holds a file that a save of
// this process made beside its target (".bx", the process id in hex, ".").
bool save_left_a_file(const std::string& file)
{
    const std::string directory = file.substr(0, file.rfind('/'));
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, ".bx%lx.", static_cast<unsigned long>(::getpid()));
    bool left = false;
    if (DIR* listing = opendir(directory.c_str())) {
        while (const dirent* entry = readdir(listing))
            left = left || std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0;
        closedir(listing);
    }
    return left;
}

// A save over an existing file of other bytes under a file size limit
// below its text (a full disk fails a write the same way): it succeeds
// only when its file is that short, and when it fails the old file is
// there as it was, with nothing beside it.
template <class Save>
void save_under_size_limit(world& w, const model_domain& d, const std::string& file, Save save)
{
    const std::string old(size_t(100 + w.below(200)), 'o');
    write_file(file, old);
    const rlim_t bytes = rlim_t(1 + w.below(96));
    note(w, text("%s save under a file size limit of %lu bytes", d.name.c_str(),
                 static_cast<unsigned long>(bytes)));
    struct rlimit saved_limit {};
    BX_RC_CHECK(getrlimit(RLIMIT_FSIZE, &saved_limit) == 0, "cannot read the file size limit");
    void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_limit;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
    const int result = save(file.c_str());
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    signal(SIGXFSZ, saved_handler);
    BX_RC_CHECK(!save_left_a_file(file),
                d.name << ": a save under a file size limit left a file beside " << file);
    const std::string content = take_file(file);
    if (result != 0)
        BX_RC_CHECK(content == old,
                    d.name << ": a save that failed under a file size limit changed the old file");
    else
        BX_RC_CHECK(content.size() <= bytes, d.name << ": a save went beyond the file size limit");
}

// Where a save writes: the scratch file by its name, a symbolic link to it
// (dangling at times: the save then makes the file), a named pipe whose
// bytes a reader thread copies into the scratch file, or a name of a
// descriptor of the test's own on the scratch file (/dev/fd/N or
// /proc/self/fd/N), which the save writes through between lines that the
// test writes to the descriptor before and after it. The link must stay a
// link, the pipe a pipe, and the descriptor's file its file, with both
// lines around the saved bytes; the link, the pipe and the lines are
// removed afterwards, so that the saved file alone is left to read. At
// times a save under a file size limit comes first, over an existing file
// of other bytes: when it fails the old file must be there as it was, and
// nothing beside it. The status of save(name).
template <class Save>
int save_to_target(world& w, const model_domain& d, const std::string& file, Save save)
{
    if (w.chance(0.05)) save_under_size_limit(w, d, file, save);
    const double draw = w.random.uniform();
    if (draw < 0.7) return save(file.c_str());
    if (draw < 0.8) {
        const std::string link = file + ".link";
        std::remove(link.c_str());
        const bool dangling = w.chance(0.5);
        if (dangling) std::remove(file.c_str());
        note(w, d.name + (dangling ? " save through a link to no file yet" : " save through a link"));
        BX_RC_CHECK(symlink(file.c_str(), link.c_str()) == 0, "cannot make the link " << link);
        const int result = save(link.c_str());
        struct stat status {};
        const bool still_a_link = lstat(link.c_str(), &status) == 0 && S_ISLNK(status.st_mode);
        std::remove(link.c_str());
        BX_RC_CHECK(still_a_link, d.name << ": a save through a symbolic link replaced the link");
        return result;
    }
    if (draw < 0.9) {
        const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        BX_RC_CHECK(fd >= 0, "cannot open " << file);
        const std::string name = (w.chance(0.5) ? "/dev/fd/" : "/proc/self/fd/") + std::to_string(fd);
        note(w, d.name + " save through the descriptor's name " + name);
        const std::string before = "before\n", after = "after\n";
        const bool written = write(fd, before.data(), before.size()) == ssize_t(before.size());
        const int result = save(name.c_str());
        const bool written_after = write(fd, after.data(), after.size()) == ssize_t(after.size());
        struct stat held {
        }, named{};
        const bool same =
            fstat(fd, &held) == 0 && stat(file.c_str(), &named) == 0 && held.st_ino == named.st_ino;
        close(fd);
        BX_RC_CHECK(written && written_after, "cannot write to " << file);
        BX_RC_CHECK(same, d.name << ": a save through " << name << " replaced the descriptor's file");
        std::string content = read_file(file);
        BX_RC_CHECK(content.size() >= before.size() + after.size() &&
                        content.compare(0, before.size(), before) == 0 &&
                        content.compare(content.size() - after.size(), after.size(), after) == 0,
                    d.name << ": a save through " << name << " lost what was written around it");
        content = content.substr(before.size(), content.size() - before.size() - after.size());
        write_file(file, content);
        return result;
    }
    note(w, d.name + " save into a named pipe");
    const std::string pipe = file + ".pipe";
    std::remove(pipe.c_str());
    BX_RC_CHECK(mkfifo(pipe.c_str(), 0600) == 0, "cannot make the pipe " << pipe);
    // The test's own write end keeps the reader from seeing the end of the
    // data before the save has written (and lets it finish when the save
    // never opens the pipe).
    const int read_end = open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    BX_RC_CHECK(read_end >= 0 && fcntl(read_end, F_SETFL, 0) == 0, "cannot open the pipe " << pipe);
    const int held = open(pipe.c_str(), O_WRONLY);
    std::string received;
    std::thread reader([&] {
        char buffer[4096];
        for (ssize_t n; (n = read(read_end, buffer, sizeof buffer)) > 0;) received.append(buffer, size_t(n));
    });
    const int result = save(pipe.c_str());
    if (held >= 0) close(held);
    reader.join();
    close(read_end);
    struct stat status {};
    const bool still_a_pipe = lstat(pipe.c_str(), &status) == 0 && S_ISFIFO(status.st_mode);
    std::remove(pipe.c_str());
    BX_RC_CHECK(held >= 0 && still_a_pipe, d.name << ": a save into a named pipe replaced the pipe");
    write_file(file, received);
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Case and data files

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
    const auto save = [&](const char* name) { return bx_domain_save_case(d.handle, name); };
    const int saved = infinite ? save(file.c_str()) : save_to_target(w, d, file, save);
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
    note(w, text("%s save %zu cases of %zu nodes (counts %d), parse them back", d.name.c_str(),
                 d.case_counts.size(), nodes.size() - 1, counts));
    bool whole = true;
    for (number c : d.case_counts) whole = whole && c == std::floor(c);
    const bool refused = listed.empty() || utility || (!counts && !whole);
    const auto save = [&](const char* name) {
        return bx_domain_save_cases(d.handle, name, nodes.data(), nullptr, counts, separator, missing);
    };
    const int result = refused ? save(file.c_str()) : save_to_target(w, d, file, save);
    if (refused) {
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

void check_kb_copy(world& w, const model_domain& d)
{
    const std::string file = scratch_file(".kb");
    note(w, d.name + " save as KB");
    const int result = bx_domain_save_as_kb(d.handle, file.c_str(), nullptr);
    // A compressed domain whose cliques keep no entry is refused.
    if (expect_one_of("bx_domain_save_as_kb", result, d.compressed ? std::set<int>{0, usage} : std::set<int>{0}) != 0) {
        std::remove(file.c_str());
        return;
    }
    note(w, "load " + d.name + "'s KB file, check it and delete it");
    bx_domain_t handle = bx_kb_load_domain(file.c_str(), nullptr);
    std::remove(file.c_str());
    BX_RC_CHECK(handle && bx_error_code() == 0, "the KB file of " << d.name << " does not load: code " << bx_error_code());
    try {
        model_domain loaded = loaded_model(w, d, handle);
        check_domain(w, loaded);
    } catch (const sequence_failure&) {
        bx_domain_delete(handle);
        throw;
    }
    expect_code("bx_domain_delete", bx_domain_delete(handle), 0);
}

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
        result = save_to_target(w, d, file, [&](const char* name) { return bx_domain_save(d.handle, name, mode); });
        if (mode == 3) {
            std::remove(file.c_str());
            return expect_code("bx_domain_save", result, usage);
        }
    } else {
        note(w, d.name + " save as KB" + (key ? " with password " + password : ""));
        result = save_to_target(w, d, file, [&](const char* name) { return bx_domain_save_as_kb(d.handle, name, key); });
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

// ---------------------------------------------------------------------------
// NET files, domain clones and node lists

namespace {

// The model of a domain that holds a copy of d's network (a domain read
// from d's NET file, or d's clone): matched by name, each node with its
// parents, table (the engine's initial one where d made none) and
// experience table; not compiled. A clone also keeps the entered evidence
// and the cases.
model_domain copied_model(world& w, const model_domain& d, bx_domain_t handle, bool clone)
{
    model_domain copy;
    copy.handle = handle;
    copy.name = new_domain_name(w);
    copy.nodes = d.nodes;
    if (clone) copy.case_counts = d.case_counts;
    for (size_t i = 0; i < copy.nodes.size(); ++i) {
        model_node& n = copy.nodes[i];
        const char* name = bx_node_get_name(d.nodes[i].handle);
        BX_RC_CHECK(name, d.name << ": " << node_text(d, i) << " has no name");
        n.handle = bx_domain_get_node_by_name(handle, name);
        BX_RC_CHECK(n.handle, copy.name << ": no node " << name << " in the copy of " << d.name);
        n.propagated.clear();
        if (!clone) {
            n.entered.clear();
            n.cases.clear();
        }
        if (!n.has_table && n.handle->table) make_table(copy, i);
    }
    return copy;
}

// Whether the NET writer refuses the domain: a negative entry in a
// probability table over the node alone, written as one flat list, which
// the reader refuses (nested tables with negative entries read back with a
// warning), or an infinite experience count.
bool net_refused(const model_domain& d)
{
    for (const model_node& n : d.nodes) {
        if (is_discrete(n) && n.parents.empty())
            for (number entry : n.table)
                if (entry < 0) return true;
        for (number e : n.experience)
            if (std::isinf(e)) return true;  // an experience count must be finite
    }
    return false;
}

// A copy goes on in place of the original, beside it, or is dropped.
void settle_copy(world& w, model_domain& d, std::unique_ptr<model_domain> copy)
{
    const double draw = w.random.uniform();
    if (draw < 0.4) {
        note(w, d.name + " delete; " + copy->name + " takes its place");
        expect_code("bx_domain_delete", bx_domain_delete(d.handle), 0);
        if (d.log) std::fclose(d.log);
        for (auto& slot : w.domains)
            if (slot.get() == &d) slot = std::move(copy);
    } else if (draw < 0.7 && w.domains.size() < 2) {
        note(w, copy->name + " joins");
        w.domains.push_back(std::move(copy));
    } else {
        note(w, copy->name + " delete");
        expect_code("bx_domain_delete", bx_domain_delete(copy->handle), 0);
    }
}

void collect_messages(size_t, const char* message, void* data)
{
    *static_cast<std::string*>(data) += std::string(message) + "\n";
}

void ignore_message(size_t, const char*) {}

}  // namespace

// Writes the domain as NET text and reads it back, in one of the ways the
// interface offers: a file by name, a stream, or a text.
void run_net_file(world& w)
{
    model_domain& d = any_domain(w);
    const std::string file = scratch_file(".net");
    std::remove(file.c_str());
    const int how = int(w.below(4));
    note(w, text("%s write NET text, read it back (way %d)", d.name.c_str(), how));
    int written;
    if (how == 0) {
        // Saved by its name, through a link or into a pipe; the name saved
        // to becomes the domain's.
        std::string saved_name;
        written = save_to_target(w, d, file, [&](const char* name) {
            saved_name = name;
            return bx_domain_save_as_net(d.handle, name);
        });
        if (written == 0)
            BX_RC_CHECK(bx_domain_get_file_name(d.handle) && saved_name == bx_domain_get_file_name(d.handle),
                        d.name << ": the NET file's name is not the domain's");
    } else {
        FILE* stream = std::fopen(file.c_str(), "w");
        BX_RC_CHECK(stream, "cannot open " << file);
        written = bx_domain_write_net(d.handle, stream);
        std::fclose(stream);
    }
    if (net_refused(d)) {
        expect_code("bx_domain_write_net of a value the reader refuses", written, usage);
        BX_RC_CHECK(take_file(file).empty(), d.name << ": a refused NET text was written");
        return;
    }
    expect_code("bx_domain_write_net", written, 0);
    if (w.chance(0.05)) {
        expect_code("bx_domain_save_as_net to a directory", bx_domain_save_as_net(d.handle, "/tmp"), bx_error_io);
        expect_code("bx_domain_write_net NULL", bx_domain_write_net(d.handle, nullptr), usage);
    }
    const std::string content = take_file(file);
    std::string messages;
    bx_domain_t handle = nullptr;
    if (how == 0 || how == 1) {
        FILE* out = std::fopen(file.c_str(), "w");
        std::fwrite(content.data(), 1, content.size(), out);
        std::fclose(out);
        if (how == 0) {
            handle = bx_net_parse_domain(file.c_str(), collect_messages, &messages);
        } else {
            FILE* in = std::fopen(file.c_str(), "r");
            handle = bx_net_parse(in, ignore_message);
            std::fclose(in);
        }
        std::remove(file.c_str());
    } else if (how == 2) {
        handle = bx_net_parse_domain_from_string(content.c_str(), collect_messages, &messages);
    } else {
        handle = bx_net_parse_from_string(content.c_str(), ignore_message);
    }
    BX_RC_CHECK(handle && bx_error_code() == 0,
                d.name << ": its NET text does not read back, code " << bx_error_code() << ":\n" << messages << content);
    if (how == 0)
        BX_RC_CHECK(bx_domain_get_file_name(handle) && file == bx_domain_get_file_name(handle),
                    "a domain read from a NET file does not know its name");
    auto copy = std::make_unique<model_domain>();
    try {
        *copy = copied_model(w, d, handle, false);
        check_domain(w, *copy);
    } catch (const sequence_failure& failure) {
        bx_domain_delete(handle);
        throw sequence_failure{failure.message + "\nNET text:\n" + content};
    }
    settle_copy(w, d, std::move(copy));
}

// A clone of the domain: the network, evidence and cases, not compiled.
void run_clone_domain(world& w)
{
    model_domain& d = any_domain(w);
    note(w, d.name + " clone");
    BX_RC_CHECK(!bx_domain_clone(nullptr) && bx_error_code() == usage, "a clone of NULL");
    bx_domain_t handle = bx_domain_clone(d.handle);
    BX_RC_CHECK(handle && bx_error_code() == 0, d.name << ": no clone, code " << bx_error_code());
    auto copy = std::make_unique<model_domain>();
    try {
        *copy = copied_model(w, d, handle, true);
        check_domain(w, *copy);
    } catch (const sequence_failure&) {
        bx_domain_delete(handle);
        throw;
    }
    settle_copy(w, d, std::move(copy));
}

// A file of node names read as a node list.
void run_node_list_file(world& w)
{
    model_domain& d = domain_with_nodes(w);
    const std::string file = scratch_file(".nodes");
    std::vector<size_t> want;
    std::string content;
    for (size_t k = 1 + w.below(4); k-- > 0;) {
        want.push_back(w.below(d.nodes.size()));
        content += bx_node_get_name(d.nodes[want.back()].handle);
        content += w.chance(0.5) ? "\n" : "  ";
    }
    const bool stranger = w.chance(0.1);
    if (stranger) content += " no_such_node";
    FILE* out = std::fopen(file.c_str(), "w");
    std::fwrite(content.data(), 1, content.size(), out);
    std::fclose(out);
    note(w, d.name + " parse a node list: " + content);
    std::string messages;
    bx_node_t* list = bx_domain_parse_nodes(d.handle, file.c_str(), collect_messages, &messages);
    std::remove(file.c_str());
    if (stranger) {
        BX_RC_CHECK(!list && bx_error_code() == bx_error_parse, d.name << ": a list with a stranger read");
        return;
    }
    BX_RC_CHECK(list && bx_error_code() == 0, d.name << ": the node list does not read: " << messages);
    size_t k = 0;
    for (; list[k]; ++k) BX_RC_CHECK(k < want.size() && list[k] == d.nodes[want[k]].handle, "node " << k << " of the list");
    std::free(list);
    BX_RC_CHECK(k == want.size(), d.name << ": " << k << " nodes read of " << want.size());
    BX_RC_CHECK(!bx_domain_parse_nodes(d.handle, file.c_str(), nullptr, nullptr) && bx_error_code() == bx_error_io,
                "a missing node list read");
}

}  // namespace bx::test::random_calls
