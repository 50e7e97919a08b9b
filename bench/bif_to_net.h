// bif_to_net.h: a converter of the benchmarks' BIF networks into NET text,
// so that the standard networks can be read through the NET reader and
// compared with the same networks built by calls. Benchmark code, not part
// of the library.
#ifndef BX_BENCH_BIF_TO_NET_H
#define BX_BENCH_BIF_TO_NET_H

#include "bif_reader.h"

#include <string>
#include <vector>

namespace bif {

// How the tables are written: one parenthesised list per table, or one
// level of parentheses per node of the table.
enum class data_form { flat, nested };

// The NET node name of each variable, by variable index: the BIF name with
// every character that a NET name cannot hold replaced by '_', a leading
// '_' when it does not start with a letter or '_', and '_' appended until
// it is unique.
std::vector<std::string> net_names(const network& net);

// The network as NET text: a net block with its name, one discrete node per
// variable (its BIF name as label, its states as quoted state labels), and
// one potential per variable whose parents are written in the file's order
// and whose data list every configuration in index order (the first parent
// most significant, the variable's own state fastest). Numbers are written
// with "%G" when that gives the same double back, else with the fewest
// digits that do. A configuration that the file leaves out gets 1.0 in
// every state, as a node table made by the engine would hold.
std::string to_net(const network& net, data_form form = data_form::flat);

}  // namespace bif

#endif  // BX_BENCH_BIF_TO_NET_H
