// bif_to_net.cpp: the BIF-to-NET converter of the benchmarks (see
// bif_to_net.h).
#include "bif_to_net.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace bif {
namespace {

// The shortest text of the value that reads back to it: "%G" first, then
// "%.NG" with N growing.
std::string number_text(double value)
{
    // 64 characters hold any "%.17G" text of a double.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%G", value);
    // "%G" gives 6 significant digits, so the loop tries 7 to 17 until strtod reads the text back
    // to the same value. 0.1 stops at "%G", while 1/3 needs 17 digits, and 17 always suffice for a
    // double.
    for (int digits = 7; std::strtod(buffer, nullptr) != value && digits <= 17; ++digits)
        std::snprintf(buffer, sizeof buffer, "%.*G", digits, value);
    return buffer;
}

// Backslash-escapes quotes and backslashes, e.g. a"b becomes "a\"b".
std::string quoted(const std::string& text)
{
    std::string result = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') result += '\\';
        result += c;
    }
    return result + '"';
}

// The entries of a variable's table in index order: parents in the file's
// order, the first most significant, the variable fastest.
std::vector<double> table_entries(const network& net, const variable& v)
{
    // Every entry starts at 1.0, so configurations the file never lists keep 1.0. E.g. parents
    // with 2 and 3 states and a 2-state variable give 6 rows and 12 entries.
    const size_t states = v.states.size();
    size_t rows = 1;
    for (size_t parent : v.parents) rows *= net.variables[parent].states.size();
    std::vector<double> entries(rows * states, 1.0);
    for (size_t r = 0; r < v.rows.size(); ++r) {
        size_t row = r;  // a `table' row lists the configurations in index order
        if (!v.row_configurations[r].empty()) {
            row = 0;
            // Mixed radix over the parents. With state counts (2, 3), configuration (1, 2) is row
            // 1*3+2 = 5.
            for (size_t p = 0; p < v.parents.size(); ++p)
                row = row * net.variables[v.parents[p]].states.size() + v.row_configurations[r][p];
        }
        // A row beyond the product of parent state counts throws instead of writing past the
        // entries.
        if (row >= rows) throw std::runtime_error("row out of range in the table of " + v.name);
        for (size_t s = 0; s < states; ++s) entries[row * states + s] = v.rows[r][s];
    }
    return entries;
}

// The entries of one level of the nested form: one parenthesised item per
// state of the level's node.
void write_nested(std::string& out, const std::vector<double>& entries, const std::vector<size_t>& shape, size_t level,
                  size_t& position)
{
    // position is shared across the recursion, so entries are consumed in index order. E.g. shape
    // (2, 2) writes ((a b) (c d)).
    out += '(';
    for (size_t s = 0; s < shape[level]; ++s) {
        if (s) out += ' ';
        if (level + 1 == shape.size())
            out += number_text(entries[position++]);
        else
            write_nested(out, entries, shape, level + 1, position);
    }
    out += ')';
}

}  // namespace

// Makes a legal, unique identifier per variable. Other characters become '_', and a name not
// starting with a letter or '_' gets '_' in front: "1-a" becomes "_1_a".
std::vector<std::string> net_names(const network& net)
{
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const variable& v : net.variables) {
        std::string name;
        for (char c : v.name) name += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
        if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_'))
            name.insert(name.begin(), '_');
        while (!taken.insert(name).second) name += '_';
        names.push_back(name);
    }
    return names;
}

// Writes all node declarations before any potential. Each node is named by its identifier from
// net_names, with the original name kept as its label.
std::string to_net(const network& net, data_form form)
{
    const std::vector<std::string> names = net_names(net);
    std::string out = "net\n{\n    name = ";
    out += quoted(net.name);
    out += ";\n}\n";
    for (size_t i = 0; i < net.variables.size(); ++i) {
        const variable& v = net.variables[i];
        out += "\nnode ";
        out += names[i];
        out += "\n{\n    label = ";
        out += quoted(v.name);
        out += ";\n    states = (";
        for (size_t s = 0; s < v.states.size(); ++s) {
            if (s) out += ' ';
            out += quoted(v.states[s]);
        }
        out += ");\n}\n";
    }
    for (size_t i = 0; i < net.variables.size(); ++i) {
        const variable& v = net.variables[i];
        out += "\npotential (";
        out += names[i];
        if (!v.parents.empty()) {
            out += " |";
            for (size_t parent : v.parents) {
                out += ' ';
                out += names[parent];
            }
        }
        out += ")\n{\n    data = ";
        const std::vector<double> entries = table_entries(net, v);
        // The nested form's shape lists the parents in file order and the variable last, matching
        // the index order of table_entries.
        if (form == data_form::nested) {
            std::vector<size_t> shape;
            for (size_t parent : v.parents) shape.push_back(net.variables[parent].states.size());
            shape.push_back(v.states.size());
            size_t position = 0;
            write_nested(out, entries, shape, 0, position);
        } else {
            out += '(';
            for (size_t k = 0; k < entries.size(); ++k) {
                if (k) out += ' ';
                out += number_text(entries[k]);
            }
            out += ')';
        }
        out += ";\n}\n";
    }
    return out;
}

}  // namespace bif
