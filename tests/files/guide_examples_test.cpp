// tests/files/guide_examples_test.cpp: the user's guide and its examples
// cannot rot. Every input file of examples/files is read by the library (NET
// files, class files, case files and data files, each case or data file X
// into the network of X.net), written back and read again, and every network
// is saved as a KB file in each state and loaded back. Every fenced block of
// the guides in docs/ tagged net, case or data is read the same way: a block
// must read without a message, unless a block tagged messages follows it,
// which then holds exactly the messages delivered ("line N: text"). The
// numbers that the guide states for its tasks are worked out here again by
// enumeration over the files' tables (or in closed form from the counts of
// the cases), independently of the engine's inference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bxapi.h"
#include "support/parse_messages.h"
#include "support/refusal.h"
#include "support/tolerances.h"

namespace {

namespace fs = std::filesystem;
using bx::test::temporary_file;

// The guide's numbers worked out by enumeration over small networks.
constexpr double kTol = bx::test::kPropagationTolerance;
// The guide prints its numbers rounded; these are checked to the digits
// printed.
constexpr double kPrinted = 5.1e-7;

// Three steps up from this source's path: from the file to tests/files, to tests, and then to the
// root that holds examples and docs.
fs::path source_root()
{
    return fs::path(__FILE__).parent_path().parent_path().parent_path();
}

// Binary mode keeps the bytes as stored; a file that does not open yields empty text.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Collects parse messages in the "line N: text" form that a messages block of the guide holds.
struct message_log {
    std::vector<std::string> lines;
    // Matches the parsers' message callback; data is the message_log passed alongside it.
    static void handler(size_t position, const char* message, void* data)
    {
        static_cast<message_log*>(data)->lines.push_back("line " + std::to_string(position) + ": " + message);
    }
    // Ends every line with a newline, as fenced_blocks ends each line of a block's text, so the
    // two compare as equal strings.
    std::string joined() const
    {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }
    // True on an empty log too; a line counts as a warning when its text after the "line N" prefix
    // begins with "warning:".
    bool only_warnings() const
    {
        for (const std::string& line : lines)
            if (line.find(": warning:") == std::string::npos) return false;
        return true;
    }
};

// A class file starts, after white space and comments, with the keyword
// class; a domain text with anything else.
bool is_class_text(const std::string& text)
{
    // Skips white space and %-comments up to the end of their line; for "% plant\n  class Plant"
    // the scan stops at the c of class.
    size_t at = 0;
    while (at < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        } else if (text[at] == '%') {
            while (at < text.size() && text[at] != '\n') ++at;
        } else {
            break;
        }
    }
    // The character after class must not be a letter or digit, so "classify" or "class2" is taken
    // as a domain text; at the end of the text compare sees an empty string and fails.
    return text.compare(at, 5, "class") == 0 && (at + 5 == text.size() || !std::isalnum(static_cast<unsigned char>(text[at + 5])));
}

// Deleters for unique_ptr, which calls them only on a non-null pointer.
struct domain_deleter {
    void operator()(bx_domain_t domain) const { bx_domain_delete(domain); }
};
using domain_ptr = std::unique_ptr<_bx_domain_structure, domain_deleter>;
struct collection_deleter {
    void operator()(bx_class_collection_t collection) const { bx_cc_delete(collection); }
};
using collection_ptr = std::unique_ptr<_bx_cc_structure, collection_deleter>;

// The discrete beliefs of every node after compiling and propagating (empty
// for a domain that does not compile).
std::vector<double> beliefs(bx_domain_t domain)
{
    // Compiles only a domain not yet compiled; a failed compile or propagation returns empty,
    // which callers read as "does not compile".
    std::vector<double> result;
    if (!bx_domain_is_compiled(domain) && bx_domain_compile(domain) != 0) return result;
    if (bx_domain_propagate(domain, bx_equilibrium_sum, bx_evidence_mode_normal) != 0) return result;
    // Entries follow the domain's node order: each state's belief for a discrete node, mean then
    // variance for a continuous one and nothing for other kinds, so two domains compare entry by
    // entry only when they list their nodes alike.
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) {
        if (bx_node_get_kind(node) == bx_node_kind_discrete) {
            for (size_t s = 0; s < bx_node_get_number_of_states(node); ++s) result.push_back(bx_node_get_belief(node, s));
        } else if (bx_node_get_kind(node) == bx_node_kind_continuous) {
            result.push_back(bx_node_get_mean(node));
            result.push_back(bx_node_get_variance(node));
        }
    }
    return result;
}

void expect_same_beliefs(const std::vector<double>& expected, const std::vector<double>& actual, const std::string& what)
{
    // ASSERT on the sizes stops before the loop could index past the shorter vector.
    ASSERT_EQ(expected.size(), actual.size()) << what;
    // Ten times the propagation tolerance allows for differences between a network and its reread
    // or reloaded copy.
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(expected[i], actual[i], kTol * 10) << what << " #" << i;
}

// A domain written as NET text reads back into a network with the same
// beliefs (NET text holds no evidence: only a domain without evidence is
// compared); saved as a KB file compiled, with its evidence, and
// compressed, it loads back with them too.
void check_written_forms(bx_domain_t domain, const std::string& what, bool has_evidence = false)
{
    // Beliefs are taken first, so the domain is compiled and propagated when it is saved.
    std::vector<double> original = beliefs(domain);
    ASSERT_FALSE(original.empty()) << what << ": " << bx_error_name(bx_error_code());

    // An empty temporary file whose path each save overwrites.
    temporary_file net("");
    ASSERT_EQ(0, bx_domain_save_as_net(domain, net.path.c_str())) << what;
    message_log log;
    domain_ptr copy(bx_net_parse_domain(net.path.c_str(), message_log::handler, &log));
    ASSERT_TRUE(copy) << what << " written as NET:\n" << log.joined() << read_file(net.path);
    EXPECT_TRUE(log.lines.empty()) << what << ":\n" << log.joined();
    // With evidence the reread copy holds none, so its beliefs are not compared.
    if (!has_evidence) expect_same_beliefs(original, beliefs(copy.get()), what + " written as NET");

    temporary_file kb("");
    // The KB file is saved with a password; one differing only in the case of a letter must fail
    // with bx_error_bad_kb_password.
    ASSERT_EQ(0, bx_domain_save_as_kb(domain, kb.path.c_str(), "secret")) << what;
    domain_ptr loaded(bx_kb_load_domain(kb.path.c_str(), "secret"));
    ASSERT_TRUE(loaded) << what << ": " << bx_error_name(bx_error_code());
    expect_same_beliefs(original, beliefs(loaded.get()), what + " as KB");
    stale_error_code();
    EXPECT_EQ(nullptr, bx_kb_load_domain(kb.path.c_str(), "secreT"));
    EXPECT_EQ(bx_error_bad_kb_password, bx_error_code());
    // A domain that compression refuses with a negative result is not checked compressed;
    // otherwise it is saved without a password and loaded with bx_load_domain.
    if (bx_domain_compress(loaded.get()) >= 0) {
        ASSERT_EQ(0, bx_domain_save_as_kb(loaded.get(), kb.path.c_str(), nullptr)) << what;
        domain_ptr compressed(bx_load_domain(kb.path.c_str()));
        ASSERT_TRUE(compressed) << what << ": " << bx_error_name(bx_error_code());
        EXPECT_TRUE(bx_domain_is_compressed(compressed.get()));
        expect_same_beliefs(original, beliefs(compressed.get()), what + " compressed as KB");
    }
}

// Cases read back from what the data-file writer makes of them.
void check_cases_written(bx_domain_t domain, const std::string& what)
{
    // Only discrete and continuous nodes become columns, since the writer refuses function nodes;
    // the list ends at nullptr.
    size_t count = bx_domain_get_number_of_cases(domain);
    std::vector<bx_node_t> nodes;
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
        if (bx_node_get_kind(node) == bx_node_kind_discrete || bx_node_get_kind(node) == bx_node_kind_continuous)
            nodes.push_back(node);
    nodes.push_back(nullptr);
    temporary_file data("");
    // With the count column fractional counts are written as they stand.
    ASSERT_EQ(0, bx_domain_save_cases(domain, data.path.c_str(), nodes.data(), nullptr, 1, ", ", "*")) << what;
    // Reading appends, so the number of cases doubles and case c is compared with case count + c.
    ASSERT_EQ(0, bx_domain_parse_cases(domain, data.path.c_str(), nullptr, nullptr)) << what << "\n" << read_file(data.path);
    ASSERT_EQ(2 * count, bx_domain_get_number_of_cases(domain)) << what;
    for (size_t c = 0; c < count; ++c) {
        EXPECT_EQ(bx_domain_get_case_count(domain, c), bx_domain_get_case_count(domain, count + c)) << what;
        for (size_t n = 0; n + 1 < nodes.size(); ++n) {
            ASSERT_EQ(bx_node_case_is_set(nodes[n], c), bx_node_case_is_set(nodes[n], count + c)) << what;
            // States are compared for discrete nodes only; for continuous nodes only whether a
            // value is set.
            if (bx_node_case_is_set(nodes[n], c) == 1 && bx_node_get_kind(nodes[n]) == bx_node_kind_discrete) {
                EXPECT_EQ(bx_node_get_case_state(nodes[n], c), bx_node_get_case_state(nodes[n], count + c)) << what;
            }
        }
    }
    // Truncating to the old number leaves the domain with its own cases again.
    ASSERT_EQ(0, bx_domain_set_number_of_cases(domain, count));
}

// Every example input file, by its extension.
TEST(GuideExamples, EveryExampleFileReads)
{
    fs::path directory = source_root() / "examples" / "files";
    ASSERT_TRUE(fs::is_directory(directory)) << directory;
    size_t files = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
        const fs::path& path = entry.path();
        std::string what = path.filename().string();
        ++files;
        message_log log;
        // A .net file is read as classes when is_class_text says so, otherwise as a domain.
        if (path.extension() == ".net" && is_class_text(read_file(path))) {
            collection_ptr collection(bx_new_class_collection());
            ASSERT_EQ(0, bx_net_parse_classes(path.c_str(), collection.get(), nullptr, message_log::handler, &log))
                << what << ":\n" << log.joined();
            EXPECT_TRUE(log.lines.empty()) << what << ":\n" << log.joined();
            // Every class unfolds; a collection written as NET reads back.
            for (bx_class_t* c = bx_cc_get_members(collection.get()); *c; ++c) {
                // The member list ends at a null class; each class is unfolded into its own domain
                // and checked in every written form.
                domain_ptr unfolded(bx_class_create_domain(*c));
                ASSERT_TRUE(unfolded) << what << ": " << bx_class_get_name(*c);
                check_written_forms(unfolded.get(), what + ", class " + bx_class_get_name(*c));
            }
            temporary_file written("");
            ASSERT_EQ(0, bx_cc_save_as_net(collection.get(), written.path.c_str()));
            collection_ptr again(bx_new_class_collection());
            // The written collection is only checked to read; the same log keeps collecting
            // messages.
            EXPECT_EQ(0, bx_net_parse_classes(written.path.c_str(), again.get(), nullptr, message_log::handler, &log))
                << what << " written:\n" << log.joined() << read_file(written.path);
        } else if (path.extension() == ".net") {
            domain_ptr domain(bx_net_parse_domain(path.c_str(), message_log::handler, &log));
            ASSERT_TRUE(domain) << what << ":\n" << log.joined();
            EXPECT_TRUE(log.lines.empty()) << what << ":\n" << log.joined();
            check_written_forms(domain.get(), what);
        } else if (path.extension() == ".case" || path.extension() == ".dat") {
            // A case or data file X is read into the network of X.net, which is read without a
            // message handler.
            fs::path net = path;
            net.replace_extension(".net");
            domain_ptr domain(bx_net_parse_domain(net.c_str(), nullptr, nullptr));
            ASSERT_TRUE(domain) << net;
            if (path.extension() == ".case") {
                ASSERT_EQ(0, bx_domain_parse_case(domain.get(), path.c_str(), message_log::handler, &log))
                    << what << ":\n" << log.joined();
                EXPECT_TRUE(log.lines.empty()) << what << ":\n" << log.joined();
                // The case's evidence is entered, so the NET copy is not compared (see
                // check_written_forms).
                check_written_forms(domain.get(), what + " with its evidence", true);
                temporary_file written("");
                // The saved evidence is read back into the same domain, whose beliefs, taken
                // before that read, must come back.
                ASSERT_EQ(0, bx_domain_save_case(domain.get(), written.path.c_str()));
                std::vector<double> expected = beliefs(domain.get());
                ASSERT_EQ(0, bx_domain_parse_case(domain.get(), written.path.c_str(), nullptr, nullptr))
                    << read_file(written.path);
                expect_same_beliefs(expected, beliefs(domain.get()), what + " written back");
            } else {
                // The data file must hold at least one case; check_cases_written then writes and
                // reads them back.
                ASSERT_EQ(0, bx_domain_parse_cases(domain.get(), path.c_str(), message_log::handler, &log))
                    << what << ":\n" << log.joined();
                EXPECT_TRUE(log.lines.empty()) << what << ":\n" << log.joined();
                EXPECT_GT(bx_domain_get_number_of_cases(domain.get()), 0u) << what;
                check_cases_written(domain.get(), what);
            }
        } else {
            ADD_FAILURE() << what << ": an example file of an unknown kind (.net, .case or .dat)";
        }
    }
    // At least eight files must be seen, so an empty or misplaced directory cannot pass.
    EXPECT_GE(files, 8u);
}

struct fenced_block {
    std::string tag;
    std::string text;
    size_t line;  // the line of the opening fence
};

std::vector<fenced_block> fenced_blocks(const std::string& markdown)
{
    std::vector<fenced_block> blocks;
    std::istringstream in(markdown);
    std::string line;
    size_t number = 0;
    bool inside = false;
    fenced_block block;
    while (std::getline(in, line)) {
        ++number;
        if (!inside && line.rfind("```", 0) == 0) {
            inside = true;
            block = {line.substr(3), "", number};
        } else if (inside && line == "```") {
            inside = false;
            blocks.push_back(block);
        } else if (inside) {
            // Each line is stored with a newline, so a nonempty text always ends in one.
            block.text += line + "\n";
        }
    }
    return blocks;
}

// Reads one block as a file; the messages delivered, whether it read, and
// for a domain text the domain.
struct block_result {
    bool read = false;
    message_log log;
    domain_ptr domain;
};

// The block's text is put in a temporary file because every parser reads from a path.
block_result read_block(const fenced_block& block, bx_domain_t target)
{
    block_result result;
    temporary_file file(block.text);
    // A class block keeps no domain: each class must unfold and compile, and a case or data block
    // after it still goes into the earlier network.
    if (block.tag == "net" && is_class_text(block.text)) {
        collection_ptr collection(bx_new_class_collection());
        result.read = bx_net_parse_classes(file.path.c_str(), collection.get(), nullptr, message_log::handler, &result.log) == 0;
        if (result.read) {
            for (bx_class_t* c = bx_cc_get_members(collection.get()); *c; ++c) {
                domain_ptr unfolded(bx_class_create_domain(*c));
                EXPECT_TRUE(unfolded) << "class " << bx_class_get_name(*c);
                if (unfolded) {
                    EXPECT_FALSE(beliefs(unfolded.get()).empty()) << "class " << bx_class_get_name(*c);
                }
            }
        }
    } else if (block.tag == "net") {
        result.domain.reset(bx_net_parse_domain(file.path.c_str(), message_log::handler, &result.log));
        result.read = result.domain != nullptr;
    } else if (block.tag == "case") {
        // Case and data blocks go into target, the last network read; a block of another tag
        // leaves read false.
        result.read = bx_domain_parse_case(target, file.path.c_str(), message_log::handler, &result.log) == 0;
    } else if (block.tag == "data") {
        result.read = bx_domain_parse_cases(target, file.path.c_str(), message_log::handler, &result.log) == 0;
    }
    return result;
}

TEST(GuideExamples, EveryBlockOfTheGuideReads)
{
    size_t checked = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(source_root() / "docs")) {
        // The conventions document describes no file formats.
        if (entry.path().extension() != ".md" || entry.path().filename() == "conventions.md") continue;
        std::string name = entry.path().filename().string();
        std::vector<fenced_block> blocks = fenced_blocks(read_file(entry.path()));
        domain_ptr last_domain;  // the network of the case and data blocks that follow it
        for (size_t b = 0; b < blocks.size(); ++b) {
            const fenced_block& block = blocks[b];
            // Only these three tags are read; a messages block is taken with the block before it.
            if (block.tag != "net" && block.tag != "case" && block.tag != "data") continue;
            std::string where = name + ":" + std::to_string(block.line);
            if (block.tag != "net") {
                // ASSERT ends the whole test, since every later case or data block would lack a
                // network as well.
                ASSERT_TRUE(last_domain) << where << ": no network before the block";
            }
            block_result result = read_block(block, last_domain.get());
            // The messages block must come right after the block it belongs to.
            bool has_messages = b + 1 < blocks.size() && blocks[b + 1].tag == "messages";
            if (has_messages) {
                EXPECT_EQ(blocks[b + 1].text, result.log.joined()) << where;
                // A block with messages must read exactly when all of them are warnings, so one
                // error must make the read fail.
                EXPECT_EQ(result.log.only_warnings(), result.read) << where;
            } else {
                EXPECT_TRUE(result.read) << where << ": " << bx_error_name(bx_error_code()) << "\n" << result.log.joined();
                EXPECT_TRUE(result.log.lines.empty()) << where << ":\n" << result.log.joined();
            }
            if (result.domain) {
                // Only a domain read without messages and holding nodes must compile; it is
                // uncompiled again before later blocks use it.
                if (!has_messages && bx_domain_get_first_node(result.domain.get())) {
                    EXPECT_FALSE(beliefs(result.domain.get()).empty()) << where << ": does not compile";
                    bx_domain_uncompile(result.domain.get());
                }
                // The domain becomes the target of the case and data blocks that follow.
                last_domain = std::move(result.domain);
            } else if (block.tag != "net" && result.read) {
                // After a case or data block reads, the network with its evidence or cases must
                // still compile and propagate.
                EXPECT_FALSE(beliefs(last_domain.get()).empty()) << where;
            }
            ++checked;
        }
    }
    // At least twenty blocks must have been checked, so a renamed docs directory cannot pass.
    EXPECT_GE(checked, 20u);
}

// Enumeration over every configuration of a domain's discrete nodes: the
// product of the chance and decision nodes' tables, and the sum of the
// utility tables. Works on the tables as read, not on inference.
struct enumeration {
    // The discrete nodes in domain order; position gives each one's index into a configuration.
    std::vector<bx_node_t> nodes;
    std::map<bx_node_t, size_t> position;

    explicit enumeration(bx_domain_t domain)
    {
        for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
            if (bx_node_get_kind(node) == bx_node_kind_discrete) {
                position[node] = nodes.size();
                nodes.push_back(node);
            }
    }
    // The table's null-terminated node list indexes its data with the last node varying fastest:
    // for nodes of 2 and 3 states in states 1 and 2, index = (0·2+1)·3+2 = 5. position.at throws
    // for a node that is not discrete.
    double entry(bx_node_t owner, const std::vector<size_t>& states) const
    {
        bx_table_t table = bx_node_get_table(owner);
        size_t index = 0;
        for (bx_node_t* n = bx_table_get_nodes(table); *n; ++n)
            index = index * bx_node_get_number_of_states(*n) + states[position.at(*n)];
        return bx_table_get_data(table)[index];
    }
    // Calls visit(states, probability, utility) for every configuration.
    void run(const std::function<void(const std::vector<size_t>&, double, double)>& visit, bx_domain_t domain) const
    {
        std::vector<size_t> states(nodes.size(), 0);
        for (;;) {
            double probability = 1, utility = 0;
            // The product covers every discrete node's table, chance and decision alike, so a
            // decision's policy weighs each configuration.
            for (bx_node_t node : nodes) probability *= entry(node, states);
            // Utility nodes are not discrete and so are not in nodes; their tables over discrete
            // nodes are summed here.
            for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node))
                if (bx_node_get_category(node) == bx_node_category_utility) utility += entry(node, states);
            visit(states, probability, utility);
            // The states advance as an odometer with the first node fastest: two binary nodes give
            // (0,0), (1,0), (0,1), (1,1); when every digit wraps to 0, i reaches the end and the
            // loop stops. The cost grows with the product of the state counts.
            size_t i = 0;
            while (i < nodes.size() && ++states[i] == bx_node_get_number_of_states(nodes[i])) states[i++] = 0;
            if (i == nodes.size()) break;
        }
    }
    // P(node = state | evidence), evidence as node name to state.
    double posterior(bx_domain_t domain, const char* name, size_t state,
                     const std::map<std::string, size_t>& evidence, double* evidence_probability = nullptr) const
    {
        // Configurations that disagree with any evidence are skipped; total is then P(evidence)
        // and joint P(node = state, evidence), and their quotient is 0/0 when the evidence has
        // probability 0.
        double joint = 0, total = 0;
        size_t target = position.at(bx_domain_get_node_by_name(domain, name));
        run([&](const std::vector<size_t>& states, double p, double) {
            for (const auto& [n, s] : evidence)
                if (states[position.at(bx_domain_get_node_by_name(domain, n.c_str()))] != s) return;
            total += p;
            if (states[target] == state) joint += p;
        }, domain);
        if (evidence_probability) *evidence_probability = total;
        return joint / total;
    }
};

// Read without a message handler; null when the file does not read, which callers assert.
domain_ptr example_domain(const char* name)
{
    fs::path path = source_root() / "examples" / "files" / name;
    return domain_ptr(bx_net_parse_domain(path.c_str(), nullptr, nullptr));
}

// The numbers that docs/guide.md states for each task, to the digits it
// prints, from the files alone.
TEST(GuideExamples, NumbersOfTheTasks)
{
    {  // Load a network and query it: car.net with car.case, and kb.c.
        domain_ptr car = example_domain("car.net");
        ASSERT_TRUE(car);
        enumeration all(car.get());
        double evidence = 0;
        std::map<std::string, size_t> observed{{"Starts", 1}, {"Gauge", 0}};
        // kPrinted·10 is half a unit in the fifth decimal plus slack, for numbers printed with
        // five decimals; the evidence probability, printed to seven, gets kPrinted/10.
        EXPECT_NEAR(0.10000, all.posterior(car.get(), "Battery", 1, {}), kPrinted * 10);
        EXPECT_NEAR(0.26425, all.posterior(car.get(), "Battery", 1, observed, &evidence), kPrinted * 10);
        EXPECT_NEAR(0.0343425, evidence, kPrinted / 10);
        EXPECT_NEAR(0.02766, all.posterior(car.get(), "Fuel", 1, observed), kPrinted * 10);
        EXPECT_NEAR(0.57414, all.posterior(car.get(), "Battery", 1, {{"Starts", 1}}), kPrinted * 10);
    }
    {  // Solve a decision problem: umbrella.net.
        domain_ptr id = example_domain("umbrella.net");
        ASSERT_TRUE(id);
        enumeration all(id.get());
        // Positions of the two nodes in a configuration, used to sort the sums by forecast and
        // option.
        size_t forecast = all.position.at(bx_domain_get_node_by_name(id.get(), "Forecast"));
        size_t umbrella = all.position.at(bx_domain_get_node_by_name(id.get(), "Umbrella"));
        // The decision's table is the uniform policy it starts with: divide
        // it out to get P(configuration | Umbrella) times utility.
        double weight[2][2] = {}, utility[2][2] = {};  // [forecast][option]
        // weight sums p and utility sums p·u per forecast and option; both carry the same uniform
        // policy factor, so the quotient eu is the expected utility given the forecast and the
        // option.
        all.run([&](const std::vector<size_t>& s, double p, double u) {
            weight[s[forecast]][s[umbrella]] += p;
            utility[s[forecast]][s[umbrella]] += p * u;
        }, id.get());
        double eu[2][2];
        for (int f = 0; f < 2; ++f)
            for (int d = 0; d < 2; ++d) eu[f][d] = utility[f][d] / weight[f][d];
        EXPECT_NEAR(58.7097, eu[0][0], 5e-5);  // rainy, take
        EXPECT_NEAR(22.5806, eu[0][1], 5e-5);  // rainy, leave
        EXPECT_NEAR(24.3478, eu[1][0], 5e-5);  // sunny, take
        EXPECT_NEAR(91.3043, eu[1][1], 5e-5);  // sunny, leave
        // Summing both options of a forecast gives P(forecast) times the policy's total;
        // normalizing removes that constant factor.
        double p_rainy = weight[0][0] + weight[0][1], p_sunny = weight[1][0] + weight[1][1];
        p_rainy /= p_rainy + p_sunny;
        EXPECT_NEAR(0.31, p_rainy, kTol);
        // The best option is take when rainy and leave when sunny: 0.31·58.7097 + 0.69·91.3043 =
        // 18.2000 + 63.0000 = 81.2.
        EXPECT_NEAR(81.2, p_rainy * eu[0][0] + (1 - p_rainy) * eu[1][1], 5e-5);
    }
    {  // Classes and instances: plant.net unfolded.
        fs::path path = source_root() / "examples" / "files" / "plant.net";
        collection_ptr collection(bx_new_class_collection());
        // plant.net is a class file; its Plant class is unfolded into a domain where the
        // instances' nodes carry dotted names such as First.Signal.
        ASSERT_EQ(0, bx_net_parse_classes(path.c_str(), collection.get(), nullptr, nullptr, nullptr));
        domain_ptr plant(bx_class_create_domain(bx_cc_get_class_by_name(collection.get(), "Plant")));
        ASSERT_TRUE(plant);
        enumeration all(plant.get());
        EXPECT_NEAR(0.666667, all.posterior(plant.get(), "Level", 1, {{"First.Signal", 0}}), kPrinted);
        EXPECT_NEAR(0.173913, all.posterior(plant.get(), "Level", 1, {{"First.Signal", 0}, {"Second.Signal", 1}}),
                    kPrinted);
    }
    {  // A conditional-Gaussian network: machine.net, worked in closed form.
        // The model as worked here: a prior on Machine, a normal width per machine state, and a
        // reading equal to the width plus noise of variance 1, observed at 12.
        const double prior[2] = {0.8, 0.2}, mean[2] = {10, 12}, variance[2] = {1, 4}, noise = 1, reading = 12;
        double density[2], total = 0, posterior_mean[2], posterior_variance[2];
        for (int m = 0; m < 2; ++m) {
            // For m = 0, v = 2, the reading's density is exp(-1)/√(4π) ≈ 0.1038, the posterior
            // mean 10 + 1/2·2 = 11 and its variance 1·1/2 = 0.5; for m = 1 the reading equals the
            // mean, so the mean stays 12 and the variance becomes 4/5 = 0.8.
            double v = variance[m] + noise;  // Reading given Machine
            density[m] = std::exp(-(reading - mean[m]) * (reading - mean[m]) / (2 * v)) / std::sqrt(2 * M_PI * v);
            total += prior[m] * density[m];
            posterior_mean[m] = mean[m] + variance[m] / v * (reading - mean[m]);
            posterior_variance[m] = variance[m] * noise / v;
        }
        // By Bayes' rule, worn = 0.2·0.1784/0.118704 ≈ 0.3006.
        double worn = prior[1] * density[1] / total;
        double width_mean = (1 - worn) * posterior_mean[0] + worn * posterior_mean[1];
        // The mixture's variance is its second moment minus its squared mean.
        double width_variance = (1 - worn) * (posterior_variance[0] + posterior_mean[0] * posterior_mean[0]) +
                                worn * (posterior_variance[1] + posterior_mean[1] * posterior_mean[1]) -
                                width_mean * width_mean;
        auto normal = [](double x, double m, double v) { return std::exp(-(x - m) * (x - m) / (2 * v)) / std::sqrt(2 * M_PI * v); };
        // 0.8·10 + 0.2·12 = 10.4, the width's mean before the reading.
        EXPECT_NEAR(10.4, prior[0] * mean[0] + prior[1] * mean[1], 1e-12);
        EXPECT_NEAR(0.118704, total, kPrinted);
        EXPECT_NEAR(0.300601, worn, kPrinted);
        EXPECT_NEAR(11.300601, width_mean, kPrinted);
        EXPECT_NEAR(0.800420, width_variance, kPrinted);
        EXPECT_NEAR(11.0, posterior_mean[0], 1e-12);
        EXPECT_NEAR(0.5, posterior_variance[0], 1e-12);
        EXPECT_NEAR(0.8, posterior_variance[1], 1e-12);
        // The width's density at 11 under the two-component posterior mixture.
        EXPECT_NEAR(0.466360, (1 - worn) * normal(11, 11, 0.5) + worn * normal(11, 12, 0.8), kPrinted);
    }
    {  // Learn from data: the frequencies of cough.dat (Cough missing in
       // some cases, Smoker never), the likelihood's maximum, which EM
       // reaches; and the mutual informations of survey.dat.
        domain_ptr survey = example_domain("cough.net");
        ASSERT_TRUE(survey);
        fs::path data = source_root() / "examples" / "files" / "cough.dat";
        ASSERT_EQ(0, bx_domain_parse_cases(survey.get(), data.c_str(), nullptr, nullptr));
        bx_node_t smoker = bx_domain_get_node_by_name(survey.get(), "Smoker");
        bx_node_t cough = bx_domain_get_node_by_name(survey.get(), "Cough");
        double n[2] = {}, with[2][2] = {};  // [smoker], [smoker][cough]
        // Each case adds its count; cases with Cough missing count toward n only.
        for (size_t c = 0; c < bx_domain_get_number_of_cases(survey.get()); ++c) {
            double count = bx_domain_get_case_count(survey.get(), c);
            // Smoker must be set in every case, so its frequency comes from all 150 counts.
            ASSERT_EQ(1, bx_node_case_is_set(smoker, c));
            size_t s = bx_node_get_case_state(smoker, c);
            n[s] += count;
            if (bx_node_case_is_set(cough, c) == 1) with[s][bx_node_get_case_state(cough, c)] += count;
        }
        double p_smoker = n[0] / (n[0] + n[1]);
        // p_cough[s] is the frequency of Cough state 0 among the cases of Smoker state s where
        // Cough is set.
        double p_cough[2] = {with[0][0] / (with[0][0] + with[0][1]), with[1][0] / (with[1][0] + with[1][1])};
        EXPECT_EQ(150, n[0] + n[1]);
        EXPECT_NEAR(0.4, p_smoker, 1e-12);
        EXPECT_NEAR(0.75, p_cough[0], 1e-12);
        EXPECT_NEAR(0.2, p_cough[1], 1e-12);
        // Weighted by counts, a case missing Cough contributes log P(smoker) and any other case
        // log P(smoker)·P(cough | smoker); with Smoker always observed these frequencies give the
        // maximum.
        double log_likelihood = 0;
        for (int s = 0; s < 2; ++s) {
            double ps = s == 0 ? p_smoker : 1 - p_smoker;
            log_likelihood += (n[s] - with[s][0] - with[s][1]) * std::log(ps);
            for (int k = 0; k < 2; ++k)
                log_likelihood += with[s][k] * std::log(ps * (k == 0 ? p_cough[s] : 1 - p_cough[s]));
        }
        EXPECT_NEAR(-153.4693, log_likelihood, 5e-5);

        domain_ptr lawn = example_domain("survey.net");
        ASSERT_TRUE(lawn);
        data = source_root() / "examples" / "files" / "survey.dat";
        ASSERT_EQ(0, bx_domain_parse_cases(lawn.get(), data.c_str(), nullptr, nullptr));
        std::vector<bx_node_t> nodes{bx_domain_get_node_by_name(lawn.get(), "Rain"),
                                     bx_domain_get_node_by_name(lawn.get(), "Sprinkler"),
                                     bx_domain_get_node_by_name(lawn.get(), "WetLawn")};
        // Mutual information in nats from the joint counts of two binary nodes over all cases;
        // terms with pij = 0 are skipped, their limit being 0.
        auto mutual_information = [&](bx_node_t a, bx_node_t b) {
            double joint[2][2] = {}, total = 0;
            for (size_t c = 0; c < bx_domain_get_number_of_cases(lawn.get()); ++c) {
                double count = bx_domain_get_case_count(lawn.get(), c);
                joint[bx_node_get_case_state(a, c)][bx_node_get_case_state(b, c)] += count;
                total += count;
            }
            double mi = 0;
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j) {
                    double pij = joint[i][j] / total, pi = (joint[i][0] + joint[i][1]) / total,
                           pj = (joint[0][j] + joint[1][j]) / total;
                    if (pij > 0) mi += pij * std::log(pij / (pi * pj));
                }
            return mi;
        };
        // Rain and Sprinkler must be independent in the data to within 1e-15.
        EXPECT_NEAR(0.0, mutual_information(nodes[0], nodes[1]), 1e-15);
        EXPECT_NEAR(0.0920, mutual_information(nodes[0], nodes[2]), 5e-5);
        EXPECT_NEAR(0.0920, mutual_information(nodes[1], nodes[2]), 5e-5);
    }
}

}  // namespace
