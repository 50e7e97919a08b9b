// bif_reader.cpp: the BIF reader of the benchmarks (see bif_reader.h).
#include "bif_reader.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace bif {
namespace {

// Splits BIF text into tokens on demand and tracks the current line so that fail() can name it. It
// keeps a reference to the text, so the caller's string must outlive the lexer.
class lexer {
public:
    lexer(const std::string& text, const std::string& origin) : text_(text), origin_(origin) {}

    // The next token: a word (name, number) or one punctuation character;
    // "" at the end.
    std::string next()
    {
        // Whitespace and comments are consumed first, so they never become tokens and their
        // newlines still count toward line_.
        skip_space();
        if (at_ >= text_.size()) return "";
        char c = text_[at_];
        // Each punctuation character is a token by itself, so "[2]" yields "[", "2" and "]" even
        // without spaces.
        if (std::strchr("{}[]();,|", c)) {
            ++at_;
            return std::string(1, c);
        }
        size_t start = at_;
        // A word runs until whitespace or punctuation, so "0.5," gives "0.5" and then ",".
        while (at_ < text_.size() && !std::isspace(static_cast<unsigned char>(text_[at_])) &&
               !std::strchr("{}[]();,|", text_[at_]))
            ++at_;
        return text_.substr(start, at_ - start);
    }

    // Restores both the position and the line, so looking ahead never counts a newline twice.
    std::string peek()
    {
        size_t saved = at_, saved_line = line_;
        std::string token = next();
        at_ = saved;
        line_ = saved_line;
        return token;
    }

    void expect(const std::string& token)
    {
        std::string got = next();
        if (got != token) fail("expected '" + token + "', found '" + got + "'");
    }

    // Reports "origin:line: message", where the line is the one the lexer has reached, that is,
    // after the offending token.
    [[noreturn]] void fail(const std::string& message) const
    {
        throw std::runtime_error(origin_ + ":" + std::to_string(line_) + ": " + message);
    }

private:
    // Loops because whitespace and comments can alternate any number of times before the next
    // token.
    void skip_space()
    {
        for (;;) {
            while (at_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[at_]))) {
                if (text_[at_] == '\n') ++line_;
                ++at_;
            }
            // compare at the end of the text just fails to match, so no bounds check is needed
            // here. A line comment stops before its newline, which the whitespace loop then
            // counts.
            if (text_.compare(at_, 2, "//") == 0) {
                while (at_ < text_.size() && text_[at_] != '\n') ++at_;
                continue;
            }
            if (text_.compare(at_, 2, "/*") == 0) {
                // An unterminated block comment swallows the rest of the text. std::min caps the
                // npos end so the newline count stays within the text.
                size_t end = text_.find("*/", at_ + 2);
                for (size_t i = at_; i < std::min(end, text_.size()); ++i) line_ += text_[i] == '\n';
                at_ = end == std::string::npos ? text_.size() : end + 2;
                continue;
            }
            return;
        }
    }

    const std::string& text_;
    std::string origin_;
    // Offset of the next character to read.
    size_t at_ = 0;
    // Line numbers start at 1.
    size_t line_ = 1;
};

// Skips a brace block whose '{' has been read.
void skip_block(lexer& in)
{
    // Counts nesting, e.g. "a { b } }" after the opening '{' goes 1, 2, 1, 0, so inner blocks are
    // skipped whole.
    for (int depth = 1; depth > 0;) {
        std::string token = in.next();
        if (token.empty()) in.fail("unterminated block");
        depth += token == "{" ? 1 : token == "}" ? -1 : 0;
    }
}

double number(lexer& in, const std::string& token)
{
    char* end = nullptr;
    double value = std::strtod(token.c_str(), &end);
    // The whole token must parse: "0.5x" fails. The empty check is needed because strtod on ""
    // leaves end at the terminator, which would pass.
    if (token.empty() || *end) in.fail("expected a number, found '" + token + "'");
    return value;
}

}  // namespace

// Parses the top-level blocks in file order, with index mapping each variable name to its
// position. A probability block can only refer to variables declared before it, since its names
// are looked up in index.
network read_text(const std::string& text, const std::string& origin)
{
    lexer in(text, origin);
    network net;
    std::map<std::string, size_t> index;
    for (std::string token = in.next(); !token.empty(); token = in.next()) {
        if (token == "network") {
            // Only the network's name is kept; its block's contents are skipped.
            net.name = in.next();
            in.expect("{");
            skip_block(in);
        } else if (token == "variable") {
            variable v;
            v.name = in.next();
            in.expect("{");
            // Entries other than type and property are skipped token by token until the closing
            // brace.
            for (std::string t = in.next(); t != "}"; t = in.next()) {
                if (t.empty()) in.fail("unterminated variable");
                if (t == "type") {
                    if (in.next() != "discrete") in.fail("only discrete variables are read");
                    in.expect("[");
                    // The declared state count, e.g. "[2]", is checked against the listed states
                    // below.
                    size_t count = static_cast<size_t>(number(in, in.next()));
                    in.expect("]");
                    in.expect("{");
                    // Commas between state names are dropped, so "{ yes, no }" gives two states.
                    for (std::string s = in.next(); s != "}"; s = in.next())
                        if (s != ",") v.states.push_back(s);
                    in.expect(";");
                    if (v.states.size() != count) in.fail("state count of " + v.name);
                } else if (t == "property") {
                    while (in.next() != ";") {}
                }
            }
            // A repeated variable name is refused rather than overwriting the first.
            if (index.count(v.name)) in.fail("variable " + v.name + " twice");
            index[v.name] = net.variables.size();
            net.variables.push_back(std::move(v));
        } else if (token == "probability") {
            in.expect("(");
            std::string name = in.next();
            auto found = index.find(name);
            if (found == index.end()) in.fail("unknown variable " + name);
            variable& v = net.variables[found->second];
            // "( C | A, B )" gives parents A then B; the order kept here is the file's order,
            // which row configurations follow.
            for (std::string t = in.next(); t != ")"; t = in.next()) {
                if (t == "|" || t == ",") continue;
                auto parent = index.find(t);
                if (parent == index.end()) in.fail("unknown parent " + t);
                v.parents.push_back(parent->second);
            }
            in.expect("{");
            // Each entry is either a "table" line of flat values or a "(parent states) values;"
            // row.
            for (std::string t = in.next(); t != "}"; t = in.next()) {
                if (t.empty()) in.fail("unterminated probability block");
                std::vector<size_t> configuration;
                if (t == "(") {
                    size_t k = 0;
                    // Parent states are given by label and matched against the k-th parent's
                    // states, so they must appear in the order of the parent list.
                    for (std::string s = in.next(); s != ")"; s = in.next()) {
                        if (s == ",") continue;
                        if (k >= v.parents.size()) in.fail("too many parent states");
                        const auto& states = net.variables[v.parents[k]].states;
                        size_t state = 0;
                        while (state < states.size() && states[state] != s) ++state;
                        if (state == states.size()) in.fail("unknown state " + s);
                        configuration.push_back(state);
                        ++k;
                    }
                } else if (t != "table") {
                    in.fail("unexpected '" + t + "'");
                }
                std::vector<double> row;
                // Values run to the semicolon, commas dropped.
                for (std::string s = in.next(); s != ";"; s = in.next())
                    if (s != ",") row.push_back(number(in, s));
                if (t == "table") {
                    // A table lists every entry, the variable fastest.
                    size_t states = v.states.size();
                    if (states == 0 || row.size() % states) in.fail("table size of " + v.name);
                    // Splits the flat list into rows of one value per state, with empty
                    // configurations; e.g. 2 states and 6 values give 3 rows.
                    for (size_t r = 0; r < row.size() / states; ++r) {
                        v.row_configurations.push_back({});
                        v.rows.emplace_back(row.begin() + static_cast<ptrdiff_t>(r * states),
                                            row.begin() + static_cast<ptrdiff_t>((r + 1) * states));
                    }
                } else {
                    // A conditional row must give exactly one value per state of the variable.
                    if (row.size() != v.states.size()) in.fail("row size of " + v.name);
                    v.row_configurations.push_back(std::move(configuration));
                    v.rows.push_back(std::move(row));
                }
            }
        } else {
            in.fail("unexpected '" + token + "'");
        }
    }
    return net;
}

std::vector<std::string> network_names(const std::string& directory)
{
    std::vector<std::string> names;
    // An unreadable directory yields no names rather than an error.
    if (DIR* d = opendir(directory.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            // Only names longer than ".bif" itself qualify, and the extension is cut off.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bif") == 0)
                names.push_back(name.substr(0, name.size() - 4));
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Reads the whole file into memory and uses the path as the origin in error messages.
network read_file(const std::string& path)
{
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot open " + path);
    std::stringstream text;
    text << file.rdbuf();
    return read_text(text.str(), path);
}

std::vector<bx_node_t> build(bx_domain_t domain, const network& net)
{
    // A failing call throws with the engine's error code in the message.
    auto require = [](bool ok, const std::string& what) {
        if (!ok) throw std::runtime_error(what + " failed with error " + std::to_string(bx_error_code()));
    };
    std::vector<bx_node_t> nodes;
    for (const variable& v : net.variables) {
        bx_node_t node = bx_domain_new_node(domain, bx_node_category_chance, bx_node_kind_discrete);
        require(node != nullptr, "bx_domain_new_node");
        // The return value is ignored, so a refused name leaves the node with its default name.
        bx_node_set_name(node, v.name.c_str());  // a name the engine refuses keeps its default
        require(bx_node_set_number_of_states(node, v.states.size()) == 0, "bx_node_set_number_of_states");
        for (size_t s = 0; s < v.states.size(); ++s) bx_node_set_state_label(node, s, v.states[s].c_str());
        nodes.push_back(node);
    }
    // Parents are linked only after every node exists, because a variable may be declared before
    // its parents.
    for (size_t i = 0; i < net.variables.size(); ++i)
        for (size_t parent : net.variables[i].parents)
            require(bx_node_add_parent(nodes[i], nodes[parent]) == 0, "bx_node_add_parent");
    return nodes;
}

// For each row and state, builds a configuration in the engine table's own node order, which need
// not match the file's parent order. It then asks the table for that configuration's index.
void fill_tables(const std::vector<bx_node_t>& nodes, const network& net, bool normalize)
{
    std::vector<size_t> states;
    for (size_t i = 0; i < net.variables.size(); ++i) {
        const variable& v = net.variables[i];
        bx_table_t table = bx_node_get_table(nodes[i]);
        if (!table) throw std::runtime_error("bx_node_get_table failed for " + v.name);
        bx_number_t* data = bx_table_get_data(table);
        bx_node_t* table_nodes = bx_table_get_nodes(table);
        size_t count = 0;
        while (table_nodes[count]) ++count;
        states.assign(count, 0);
        for (size_t r = 0; r < v.rows.size(); ++r) {
            const std::vector<double>& row = v.rows[r];
            double sum = 0.0;
            for (double value : row) sum += value;
            for (size_t s = 0; s < row.size(); ++s) {
                for (size_t k = 0; k < count; ++k) {
                    // The variable's own slot takes the state being written; the remaining slots
                    // are parents.
                    if (table_nodes[k] == nodes[i]) {
                        states[k] = s;
                        continue;
                    }
                    size_t p = 0;
                    while (p < v.parents.size() && nodes[v.parents[p]] != table_nodes[k]) ++p;
                    if (p == v.parents.size()) throw std::runtime_error("table of " + v.name + " has a stranger");
                    states[k] = v.row_configurations[r].empty() ? 0 : v.row_configurations[r][p];
                }
                bx_index_t index = bx_table_get_index_from_configuration(table, states.data());
                if (index < 0) throw std::runtime_error("bad configuration in " + v.name);
                // With normalize, e.g. row (0.3, 0.3) is written as 0.5 and 0.5. A row that sums
                // to zero or less is written unchanged.
                data[index] = static_cast<bx_number_t>(normalize && sum > 0.0 ? row[s] / sum : row[s]);
            }
        }
        // Each node's table is touched once all its entries are written; a nonzero result throws.
        if (bx_node_touch_table(nodes[i]) != 0) throw std::runtime_error("bx_node_touch_table failed");
    }
}

}  // namespace bif
