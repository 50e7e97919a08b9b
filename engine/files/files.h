// files.h: network and data files: the NET language, KB files, case and data
// files, and the lookups that their readers share with the network model.
#ifndef BX_FILES_FILES_H
#define BX_FILES_FILES_H

#include "expressions/expressions.h"
#include "model/model.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>

// ---------------------------------------------------------------------------
// State values

// The state of a numbered or interval node that holds the value x, or -1
// when no state does. A numbered node matches the first state whose value
// equals x within a relative tolerance of 1e-10 (so 0 asks for an exact 0);
// an interval node's state i is [v[i], v[i+1]), its last state closed at the
// top, and a bound of -DBL_MAX or DBL_MAX (or beyond) is open-ended. NaN is
// held by no state. The caller makes sure that the node has state values
// (and that an interval node's bounds increase); no error code is set.
ptrdiff_t _bx_node_state_value_to_state_index(const _bx_node_structure* node, double x) noexcept;

// ---------------------------------------------------------------------------
// Writing texts

namespace bx::detail {

// The escape of the byte at p inside a NET string literal, written to
// escape: tab, newline, carriage return, double quote and backslash as
// two-character escapes; a byte that is not printable in the C locale as a
// backslash and its octal value (three digits when an octal digit follows,
// so that the digit stays out of the escape). Returns the escape's length,
// or 0 for a printable byte that stands for itself.
inline size_t escape_net_byte(const char* p, char (&escape)[8]) noexcept
{
    const unsigned char c = static_cast<unsigned char>(*p);
    const char* pair = nullptr;
    switch (c) {
    case '\t': pair = "\\t"; break;
    case '\n': pair = "\\n"; break;
    case '\r': pair = "\\r"; break;
    case '"': pair = "\\\""; break;
    case '\\': pair = "\\\\"; break;
    default: break;
    }
    if (pair) {
        escape[0] = pair[0];
        escape[1] = pair[1];
        escape[2] = '\0';
        return 2;
    }
    if (c >= 0x20 && c < 0x7f) return 0;
    const bool octal_digit_follows = p[1] >= '0' && p[1] <= '7';
    return static_cast<size_t>(std::snprintf(escape, sizeof escape, octal_digit_follows ? "\\%03o" : "\\%o", c));
}

// The pieces of a text quoted as a NET string literal, in order, each passed
// to emit(piece, length): the quotes, the runs of bytes that stand for
// themselves, and the escapes (escape_net_byte) between them. Stops early when emit returns false; returns
// false then.
template <class Emit>
bool quote_net_string(const char* text, Emit&& emit)
{
    if (!emit("\"", 1)) return false;
    const char* run = text;  // the bytes since the last escape, which stand for themselves
    for (const char* p = text; *p; ++p) {
        char escape[8];
        const size_t length = escape_net_byte(p, escape);
        if (length == 0) continue;
        if ((p > run && !emit(run, static_cast<size_t>(p - run))) || !emit(escape, length)) return false;
        run = p + 1;
    }
    const char* end = run + std::strlen(run);
    if (end > run && !emit(run, static_cast<size_t>(end - run))) return false;
    return emit("\"", 1);
}

// A number as text for the NET, case and data writers: "%.<digits>G" when
// that text reads back (strtod, then converted to Number) to the same value,
// else with the fewest further digits, up to 17, that do; infinities and NaN
// as signed words ("+INF", "-INF", "+NAN", "-NAN"), which the lexer reads as
// numbers (an unsigned word is a name). The caller has switched to the C
// locale. Returns the length of the text.
template <class Number>
int format_net_number(char (&text)[48], Number value, int digits) noexcept
{
    const double x = static_cast<double>(value);
    if (!std::isfinite(x))
        return std::snprintf(text, sizeof text, "%s", std::isnan(x) ? (std::signbit(x) ? "-NAN" : "+NAN")
                                                                    : (x < 0 ? "-INF" : "+INF"));
    int length = std::snprintf(text, sizeof text, "%.*G", digits, x);
    if (static_cast<Number>(std::strtod(text, nullptr)) == value || digits >= 17)
        return length;
    // The correctly rounded text of more digits is never farther from the
    // value, so the digit counts that read back form a range up to 17:
    // search it by halves (a value of 17 digits costs four tries, not eleven).
    int low = digits + 1, high = 17;  // `high` reads back; every count below `low` does not
    while (low < high) {
        const int middle = (low + high) / 2;
        std::snprintf(text, sizeof text, "%.*G", middle, x);
        if (static_cast<Number>(std::strtod(text, nullptr)) == value)
            high = middle;
        else
            low = middle + 1;
    }
    return std::snprintf(text, sizeof text, "%.*G", high, x);
}

// Test hook: the instances' input bindings that reading class files has
// looked at to resolve them, on this thread so far.
unsigned long class_bindings_resolved() noexcept;

}  // namespace bx::detail

// Writes a text as a quoted NET string literal (bx::detail::quote_net_string).
// 0, or io when a write fails.
[[nodiscard]] bx_error_t _bx_write_string(FILE* stream, const char* text) noexcept;

// Writes how the comments of NET table data name a state of a discrete
// node: its label as it is, when it has one (control bytes escaped as in a
// string literal, so that a label cannot end the comment); otherwise
// "false" or "true" for a Boolean node, the state value of a numbered node
// and "interval(lower,upper)" for an interval node (values as in
// state_values), when the node has values; else "<index>". 0 or io.
[[nodiscard]] bx_error_t _bx_write_state_identification(_bx_node_structure* node, size_t state,
                                                        FILE* stream) noexcept;

// Writes a state value as the NET writer does: "infinity" and "-infinity"
// for values at or beyond the largest double, else "%.8G" (more digits when
// eight do not give the value back). 0 or io.
[[nodiscard]] bx_error_t _bx_write_state_value(FILE* stream, double value) noexcept;

// Writes one state of a discrete node as a case-file finding, without a
// newline: a label node's quoted label (when it has one that names only this
// state), "#" and the index for interval nodes (and unlabelled states),
// "true" or "false" for Boolean nodes, a numbered node's value with "%G",
// more digits where needed (when its values increase and the text reads
// back into this state; else "#" and the index). Sets and returns 0 or io;
// error for a node of another subtype.
[[nodiscard]] bx_error_t _bx_write_simple_evidence(const _bx_node_structure* node, size_t state,
                                                   FILE* stream) noexcept;

// ---------------------------------------------------------------------------
// The file a save writes

namespace bx::detail {

// How every writer puts a file at a name (KB files, NET files of domains,
// classes and collections, case and data files): open(), write through
// stream() or a new_descriptor(), then commit(), or abandon() (which the
// destructor does for a file not committed). Where the bytes go, and what
// a failure or a crash leaves, is said once, in bxapi.h at
// bx_domain_save_as_kb; replace_file.cpp says how each case is met.
class replaced_file {
public:
    // How the bytes reach the name: none before open() and after commit()
    // or abandon(); replace for a regular file or a name where nothing is
    // (a complete new file is written first, and commit() decides how it
    // reaches the name); name and descriptor for what is written directly,
    // through its name or through one of the process's descriptors.
    enum class way { none, replace, name, descriptor };
    // How the system names an unnamed new file: through the process file
    // system's link to its descriptor, or the descriptor itself (linkat
    // with AT_EMPTY_PATH); none where neither is likely to.
    enum class naming { none, process_table, descriptor };

    replaced_file() noexcept = default;
    ~replaced_file() { abandon(); }
    replaced_file(const replaced_file&) = delete;
    replaced_file& operator=(const replaced_file&) = delete;

    // Opens what a save to the name writes. 0; io when it cannot be opened
    // (nothing made or changed), no_memory.
    [[nodiscard]] bx_error_t open(const char* file_name) noexcept;
    // A stream on the file, made on first use and closed by commit() or
    // abandon(); NULL with io.
    [[nodiscard]] FILE* stream() noexcept;
    // A new descriptor of the file, which the caller closes before commit()
    // (gzdopen takes it); -1 with io.
    [[nodiscard]] int new_descriptor() noexcept;
    // Completes the save: closes the stream, and for the way replace puts
    // the complete new file at the name (reach_name()). 0, or io (the
    // stream failed, or the new file could not reach the name: the old file
    // stays, no new file is left behind; or a file written in place, or
    // directly, failed), no_memory.
    [[nodiscard]] bx_error_t commit() noexcept;
    // Closes the file; a new file made beside the name is removed.
    void abandon() noexcept;

private:
    // Where the new bytes are written until they are complete: a file of
    // the directory without a name (O_TMPFILE), one under a temporary name
    // beside the name, or a file in memory, where the directory takes no
    // file that could be removed again.
    enum class new_file { none, unnamed, temporary, memory };
    // What naming the unnamed file gave: the name, a refusal of the way
    // (the file is copied under a name instead), or a failure of the save.
    enum class named { yes, refused, failed };

    int directory_fd() const noexcept;
    void make_new_file(bool beside_name);
    bx_error_t reach_name();
    bx_error_t give_name_in_place();
    bx_error_t copy_under_name();
    named name_new_file(const char* name) noexcept;
    bool takes_old_access();
    bx_error_t write_in_place(int target, bool keep_mode) noexcept;
    bx_error_t copy_new_file(int target) noexcept;
    int close_new_file() noexcept;

    way way_ = way::none;
    int directory_ = -1;  // owned
    engine_vector<char> name_;  // the name in the directory, NUL-terminated
    bool exists_ = false;  // a regular file is at the name (way replace)
    struct stat old_ {};  // its status as resolved
    int existing_ = -1;  // the file at the name, opened for writing; owned
    bool keeps_entries_ = false;  // the directory refuses removals (append-only)
    new_file new_file_ = new_file::none;
    naming naming_ = naming::none;  // of an unnamed new file
    char temporary_[48] = {};  // the new file's name in the directory, "" when it has none
    int descriptor_ = -1;  // the new file, or the file written directly; owned (by stream_ once it is made)
    struct stat made_ {};  // the new file's status when it is complete
    FILE* stream_ = nullptr;
};

// A text file saved by the writer, write(stream), which returns 0 or the
// code of its failure, through a replaced_file: the file is committed only
// when the writer succeeds. 0, or the first failure (its code set).
template <class Write>
[[nodiscard]] bx_error_t save_text_file(const char* file_name, Write&& write) noexcept
{
    replaced_file output;
    if (bx_error_t result = output.open(file_name)) return result;
    FILE* stream = output.stream();
    if (!stream) return bx_error_io;
    if (bx_error_t result = write(stream)) return _bx_set_error(result);
    return output.commit();
}

// Test hook: the operating-system calls of a save that fail_save_call can
// make fail: temporary makes the new file in the directory (named or not),
// unnamed_file makes it without a name (a file system without unnamed
// files refuses it), attributes gives it the old file's access list and
// user attributes, naming names the unnamed file, reservation reserves the
// space of a file written in place (it fails after the system reserved
// the space, as a full disk's may keep part of it), copy writes the new
// bytes into that file, cut cuts it to the new length after the copy,
// and lock_wait ends at once the wait for another's lock on it, as its
// bound does.
enum class save_call {
    temporary,
    unnamed_file,
    attributes,
    owner,
    mode,
    file_sync,
    naming,
    rename,
    reservation,
    directory_sync,
    copy,
    cut,
    lock_wait,
    count
};
// Test hook: every call of the kind on this thread fails with the error
// number (as the system would report it) until the hook is called again
// with 0.
void fail_save_call(save_call call, int error_number) noexcept;
// Test hook: the moments of a save at which a test's function is called:
// looked_up, when the system has looked the name up and the save's own
// walk of it follows; resolved, when the name is resolved and what is
// there is opened next; opened_own_file, when that open made an empty file
// of its own where the entry had vanished, which is removed next;
// completed, when the new file is complete and how it reaches the name is
// decided next; taking_access, when the new file has taken one part of the
// old file's access (its user attributes, owner and group; then its access
// list), and the next part (its access list; then its mode) next;
// lock_held, when another save, or another process's lock, holds the file
// that the save writes in place, which it asks for again next (or gives
// up, once past the bound); copied, when the complete new bytes are copied
// into the file written in place, which is cut to their length next.
enum class save_moment { looked_up, resolved, opened_own_file, completed, taking_access, lock_held, copied };
// Test hook: a function that the saves of this thread call at each moment
// (so that a test can change the name, the working directory or the files
// just then); NULL for none.
void call_during_save(void (*call)(save_moment moment, void* argument), void* argument) noexcept;

// Test hook: the number of list entries that KB loads walked to check that
// the parent and child lists hold the same links, on this thread so far.
unsigned long kb_link_entries_checked() noexcept;

}  // namespace bx::detail

// ---------------------------------------------------------------------------
// The NET lexer
//
// One lexer splits every text that the engine reads into tokens: NET files
// and texts, expression texts, lists of node names, case and data files. It
// reads a stream or a NUL-terminated string, skips white space and comments
// ('%' to the end of the line), counts lines, and hands out one token at a
// time through one of three readers (the NET, expression and old-dialect
// token sets). Every message of every parser goes through it to the
// client's handler with a position: the line for a stream, the number of
// characters consumed for a string. Messages that begin with "warning:" are
// delivered only; every other message is counted, so that a parser can tell
// at the end whether the input was acceptable. The caller has switched the
// thread to the C locale.

// Token codes: negative codes are token classes, a positive code is a
// punctuation character. The relational tokens of the expression reader are
// the negated codes of the comparison operators.
enum : int {
    bx_token_name = -1,          // token_text
    bx_token_number = -2,        // number
    bx_token_string = -3,        // token_text, escapes resolved
    bx_token_dotted_name = -4,   // token_text, a name holding '.'
    bx_token_end = -5,
    bx_token_error = -6,         // reported already, or silent where the lexer says so
    bx_token_equals = -bx_operator_equals,                                  // = or ==
    bx_token_less_than = -bx_operator_less_than,                            // <
    bx_token_greater_than = -bx_operator_greater_than,                      // >
    bx_token_not_equals = -bx_operator_not_equals,                          // != or <>
    bx_token_less_than_or_equals = -bx_operator_less_than_or_equals,        // <=
    bx_token_greater_than_or_equals = -bx_operator_greater_than_or_equals,  // >=
};

// The deepest nesting that the recursive-descent parsers accept (parentheses,
// function arguments, powers, and the height of an expression tree), so that
// crafted input cannot overflow the stack of the parser or of the walks
// over what it builds. It is the height limit of the expression
// constructors, so that the readers take back every tree that can be built.
inline constexpr size_t bx_parse_depth_limit = bx_expression_height_limit;

struct _bx_parse_data;
// Where a message about a link would be delivered: the line of a stream, the
// cursor in a string.
struct _bx_parse_link_position {
    size_t line;
    const char* cursor;
};
// A message that waits for the links read before it to be settled: its
// position, how many links had been added when it was issued, and where its
// text starts in the record's held text.
struct _bx_held_message {
    size_t position;
    size_t link_count;
    size_t text;
};
using _bx_token_reader = int (*)(_bx_parse_data* record) noexcept;

// The state of one reading pass. It lives on the caller's stack; its buffers
// are freed by _bx_free_parse_data.
struct _bx_parse_data {
    char* token_text;                  // owned: text of the last name, dotted name or string
    size_t capacity;                   // bytes of token_text; 64 at first, doubled when full
    double number;                     // value of the last number token
    FILE* stream;                      // the input of a file, or NULL
    const char* text_start;            // the input of a string, or NULL
    const char* text_cursor;           // next character of the string
    size_t line;                       // current line, from 1; parsers may set it
    size_t error_count;                // messages counted so far
    bx_parse_error_handler_t handler;  // receives every message; NULL: none delivered
    void* handler_data;                // passed to the handler (and the class loader)
    _bx_domain_structure* home;        // where names are looked up and nodes made, or NULL
    _bx_token_reader token_reader;     // the reader the parsers call
    int pushback[2];                   // tokens given back, read before new input
    int pushback_count;
    double scale;                      // positions' scale factor of the old dialect
    _bx_cc_structure* class_collection;  // while parsing classes
    bx_class_loader_t class_loader;      // while parsing classes
    char* pending;                     // owned: characters given back to a stream, last first
    size_t pending_count;
    size_t pending_capacity;
    int token_error;                   // code of the last error token; 0 for a silent one
    int input_error;                   // io once reading the stream failed
    int input_ended;                   // a NUL byte ended the stream
    size_t depth;                      // nesting of the recursive-descent parser
    // The links that potentials added to home, in reading order, and where
    // each potential stood (line, string cursor). A link whose own cycle
    // test would cost more than a few steps is added untested (unsettled);
    // _bx_parse_check_links then tests all of them at once.
    _bx_link* links;                   // owned, or NULL
    _bx_parse_link_position* link_positions;  // owned, one per link
    size_t link_count;
    size_t link_capacity;
    size_t checked_link_count;         // the first ones are known to form no cycle
    int unsettled;                     // a link after those was added untested
    // The messages issued while a link is unsettled, in order: a cycle
    // closed by a link that was read before them ends the reading there, so
    // they reach the handler only once the links are settled
    // (_bx_release_held_messages).
    _bx_held_message* held;            // owned, or NULL
    size_t held_count;
    size_t held_capacity;
    char* held_text;                   // owned: the held messages' texts, each NUL-terminated
    size_t held_text_size;
    size_t held_text_capacity;
    size_t held_lost;                  // 1 + the link count of the first message that could not be held, or 0
};

namespace bx::detail {

// Counts one level of a recursive-descent parser in the record for the
// scope's life; too_deep() tells when the levels exceed the depth limit.
class parse_nesting {
public:
    explicit parse_nesting(_bx_parse_data* record) noexcept : record_(record) { ++record_->depth; }
    ~parse_nesting() { --record_->depth; }
    parse_nesting(const parse_nesting&) = delete;
    parse_nesting& operator=(const parse_nesting&) = delete;
    bool too_deep() const noexcept { return record_->depth > bx_parse_depth_limit; }

private:
    _bx_parse_data* record_;
};

}  // namespace bx::detail

// Prepares a record for one pass over a stream or a text (exactly one is
// not NULL): line 1, nothing counted, no home, the NET reader, no pushback,
// a 64-byte token buffer. 0, or no_memory.
[[nodiscard]] bx_error_t _bx_initialize_parse_data(_bx_parse_data* record, FILE* stream, const char* text,
                                                   bx_parse_error_handler_t handler, void* data) noexcept;
// Frees the record's buffers (NULL pointers after).
void _bx_free_parse_data(_bx_parse_data* record) noexcept;

// The token readers. Each returns a pushed-back token first, if any.
int _bx_get_new_token(_bx_parse_data* record) noexcept;   // NET token set
int _bx_get_expr_token(_bx_parse_data* record) noexcept;  // expression token set
int _bx_get_old_token(_bx_parse_data* record) noexcept;   // old-dialect token set
// The next token from the record's reader.
inline int _bx_next_token(_bx_parse_data* record) noexcept
{
    return record->token_reader(record);
}
// Gives a token back (at most two are pending). Only the last token read,
// or a punctuation character, can be given back: the text and number stay
// those of the last token read.
void _bx_push_back_token(_bx_parse_data* record, int token) noexcept;

// The position of the next message: the line of a stream, the characters
// consumed of a string.
size_t _bx_parse_position(const _bx_parse_data* record) noexcept;
// Delivers a message, uncounted, with the current position.
void _bx_issue_warning(_bx_parse_data* record, const char* message) noexcept;
// Delivers a message and counts it, unless it begins with "warning:".
void _bx_handle_parse_error(_bx_parse_data* record, const char* message) noexcept;
// Formats a message (printf) and delivers it as _bx_handle_parse_error does.
void _bx_report(_bx_parse_data* record, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
// While record->unsettled is set, the messages above are held instead of
// delivered (counted all the same; one that cannot be held for want of
// memory is lost). Once the links are settled: delivers, in order and at the
// positions they were issued at, the held messages that were issued before
// the link links[link_count] was added (SIZE_MAX: all of them), and drops
// the others. 0, or no_memory when one of those to deliver was lost (the
// parse then fails for want of memory).
[[nodiscard]] bx_error_t _bx_release_held_messages(_bx_parse_data* record, size_t link_count) noexcept;

// Reports a fatal message and returns the code the parse fails with: the
// lexer's own (no_memory, io) when the token is an error token that such a
// failure made, else parse (30). Sets the thread's code.
[[nodiscard]] bx_error_t _bx_parse_fail(_bx_parse_data* record, int token, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));
// Reads a token with the record's reader: 0 when it is the character, else
// the failure "`c' expected".
[[nodiscard]] bx_error_t _bx_expect(_bx_parse_data* record, int character) noexcept;
// The code of a pass that counted messages: io when reading the stream
// failed, else parse. Sets the thread's code.
[[nodiscard]] inline bx_error_t _bx_counted_failure(const _bx_parse_data* record) noexcept
{
    return _bx_set_error(record->input_error ? static_cast<bx_error_t>(record->input_error) : bx_error_parse);
}
// Reports "API error: <name of code>" and returns the code (set as the
// thread's code): an engine call made for the input failed with it.
[[nodiscard]] bx_error_t _bx_report_api_error(_bx_parse_data* record, bx_error_t code) noexcept;

// Reads "(" n numbers ")" into result (doubles, or table entries of the
// number type). Without negatives_allowed a negative number is counted as
// "<number> must be nonnegative" and reading goes on. 0, or the failure
// ("number expected", "`(' expected", "`)' expected").
template <class Number>
[[nodiscard]] BX_HOT_TEXT_CLANG bx_error_t _bx_get_numbers(Number* result, size_t n, int negatives_allowed,
                                                           _bx_parse_data* record) noexcept
{
    if (bx_error_t failure = _bx_expect(record, '(')) return failure;
    for (size_t i = 0; i < n; ++i) {
        const int token = _bx_next_token(record);
        if (token != bx_token_number) return _bx_parse_fail(record, token, "number expected");
        result[i] = static_cast<Number>(record->number);
        if (!negatives_allowed && record->number < 0) _bx_report(record, "%G must be nonnegative", record->number);
    }
    return _bx_expect(record, ')');
}

// The contents of one NET string literal (white space and comments around
// it allowed), as a new text the caller frees with free(); NULL with syntax
// for any other text, no_memory. Does not switch the locale.
[[nodiscard]] char* _bx_remove_escapes(const char* text) noexcept;

// The handler that carries messages to an older two-argument handler: data
// points to a cell that holds it (NULL: nothing delivered).
void _bx_old_handler_adapter(size_t position, const char* message, void* data);

// ---------------------------------------------------------------------------
// Case files and data files

// Reads one finding for a node from the lexer: "#" and a state index, a
// likelihood "(" ... ")" (case files only), a state label (name or string),
// false or true, or a number. A negative case index enters it as evidence
// (case files); otherwise it is stored in that case of the home's case data
// (data files, where the index must be on the line of its "#"). 0 to go on
// (also after a counted message), or the code that stops the reading: parse
// after a fatal message, the code of a failing engine call.
[[nodiscard]] bx_error_t _bx_parse_and_insert_finding(_bx_node_structure* node, ptrdiff_t case_index,
                                                      _bx_parse_data* record) noexcept;

// ---------------------------------------------------------------------------
// The NET parser

// A number of the text as a display coordinate (position, node size): the
// value plus the rounding term, truncated toward zero and kept within int;
// NaN gives 0.
int _bx_coordinate(double value, double rounding) noexcept;
// true for a name that starts a node declaration: node, decision, utility,
// function, continuous, discrete.
bool _bx_is_node_keyword(const char* name) noexcept;
// Reads a node declaration whose keyword is the current name token, with
// the record's home as the node's home. 0 (counted errors let the parse go
// on), or the code of a fatal failure.
[[nodiscard]] bx_error_t _bx_parse_node_declaration(_bx_parse_data* record) noexcept;
// Reads the block of a node made with the category and kind: its name and
// attributes.
[[nodiscard]] bx_error_t _bx_parse_node(int category, int kind, _bx_parse_data* record) noexcept;
// Reads a state list "(" STRING ... ")" into a discrete node (or drops it).
[[nodiscard]] bx_error_t _bx_get_states(_bx_node_structure* node, bool discard,
                                        _bx_parse_data* record) noexcept;
// Reads "(" width height ")" after node_size and sets the home's node size.
[[nodiscard]] bx_error_t _bx_parse_node_size(_bx_parse_data* record) noexcept;
// Reads the string value of the user attribute key (the name just read,
// followed by '=' already read) and sets it in the list.
[[nodiscard]] bx_error_t _bx_parse_user_attribute(_bx_parse_data* record,
                                                  _bx_attribute_structure** list) noexcept;
// Reverses an attribute list in place; returns its new head.
_bx_attribute_structure* _bx_reverse_attribute_list(_bx_attribute_structure* list) noexcept;
// Puts a parsed home's node and table lists in declaration order and
// renumbers them: walking the lists newest first, the entries get 1, 2, 3
// ..., and then each list is reversed, so that the first declared heads it
// with the highest number.
void _bx_reorder_parsed_lists(_bx_domain_structure* home) noexcept;
// Resolves a node name in a home; in a class a dotted name goes through
// instances to an output clone. NULL after a counted message with parse.
// The name is split in place while it is resolved and then restored.
_bx_node_structure* _bx_lookup_node(_bx_domain_structure* home, char* name, _bx_parse_data* record) noexcept;

// Reads a potential declaration after the keyword `potential`: the links
// from its parents to its children, the child's table (or the joint table
// of a chain-graph component), and its fields: table data, a model, and
// experience and fading tables. 0 (counted errors let the parse go on), or
// the code of a fatal failure. What the declaration changed stays in the
// home when it fails; the caller deletes the home.
[[nodiscard]] bx_error_t _bx_parse_potential(_bx_parse_data* record) noexcept;

// The cycle test of the links that potentials added to the record's home
// untested (see _bx_parse_data): a topological sort of the whole graph,
// nothing when every link was tested as it came. When they close a cycle,
// the first link whose addition closed one is reported as "adding the link
// P --> C creates a directed cycle" at its potential's position, and the
// result is cyclic_network. 0, cyclic_network or no_memory.
[[nodiscard]] bx_error_t _bx_parse_check_links(_bx_parse_data* record) noexcept;
// The failure a pass ends with: a pass that failed otherwise (but not for
// want of memory) after links closed a cycle fails for the cycle, as it
// would have had each link been tested when it was read.
[[nodiscard]] bx_error_t _bx_parse_failure_after_links(_bx_parse_data* record, bx_error_t failure) noexcept;
// Forgets the links kept for the cycle test (a new home begins).
void _bx_parse_forget_links(_bx_parse_data* record) noexcept;

// Reads the value of a `data', `experience' or `fading' field into the
// table (its data arrays made): flat, "(" one entry per configuration ")",
// or nested, one level of parentheses per discrete node; an entry is a
// number, or a CG record "normal ( mean , variance )" for a table with
// continuous nodes. 0 or the code of a fatal failure.
[[nodiscard]] bx_error_t _bx_parse_table_data(_bx_table_structure* table, _bx_parse_data* record) noexcept;

// The state of a reader of nested table data: where its entries go.
struct _bx_table_reader {
    _bx_node_structure* const* nodes;  // the whole node list read over
    _bx_table_structure* table;   // the table whose CG records are read, or NULL
    bx_table_kind_t kind;         // negatives only warn in probability tables
    bx_number_t* data;            // the discrete entries; owned by the reader while counting
    size_t capacity;              // entries data holds
    size_t position;              // the configuration read next
    int counting;                 // a node with 0 states takes its count from the data (old dialect)
};

// Reads nested table data over the rest of the reader's node list, from
// `nodes` on (discrete nodes, then the continuous ones, whose configuration
// takes one CG record), at the reader's position: "(" one item per state ")" at each discrete node, a number at
// the end of the list. While counting, a node that has 0 states gets one
// more state before each item of its level, and the data array grows with
// it; the level ends at the ")" after an item. Nesting deeper than
// bx_parse_depth_limit fails with "table data nested too deeply". 0 or the
// code of a fatal failure.
[[nodiscard]] bx_error_t _bx_read_table_recursively(_bx_table_reader* reader, _bx_node_structure* const* nodes,
                                                    _bx_parse_data* record) noexcept;

// Grows the counting reader's array to one entry per configuration of its
// node list (nothing while a node of it has 0 states), keeping the entries
// and the position. 0 or no_memory (the old array kept).
[[nodiscard]] bx_error_t _bx_enlarge_array(_bx_table_reader* reader) noexcept;
// Reads the classes of a NET class file from the stream into the
// collection (file_name: the name that every class read receives as its
// file name, or NULL), asking the loader for classes that an instance
// declaration names and the collection lacks. 0, or the code of the
// failure; the classes made so far stay in the collection.
[[nodiscard]] bx_error_t _bx_parse_classes(FILE* stream, const char* file_name, _bx_cc_structure* collection,
                                           bx_class_loader_t loader, bx_parse_error_handler_t handler,
                                           void* data) noexcept;
// Reads a domain in the old NET dialect (recognised by parse_net, the input
// rewound). The new domain, or NULL with the error code.
[[nodiscard]] _bx_domain_structure* _bx_parse_old_net(FILE* stream, const char* file_name, const char* text,
                                                      bx_parse_error_handler_t handler, void* data) noexcept;

// Reads one expression (the grammar of relational, additive and
// multiplicative operators, powers and primaries) with the expression
// reader, names resolved in the record's home. A new expression held by
// nobody, or NULL with the error code; *height receives the height of its
// tree.
[[nodiscard]] _bx_expr_structure* _bx_parse_expr(_bx_parse_data* record, size_t* height) noexcept;

// ---------------------------------------------------------------------------
// KB files
//
// A KB file is a gzip stream of one domain in binary form: a header, then
// the node, password, table, control, chain-block, clique, junction-tree,
// node-structure and clique-link sections. Writers produce versions 14 (15
// with function nodes), little-endian, with the writer's number size;
// readers take versions 6 to 15 of either byte order and number size.

// The first bytes of every KB file.
inline constexpr unsigned char bx_kb_magic[2] = {125, 0};
// The versions written (15 when the domain has a function node) and read.
inline constexpr int bx_kb_version_written = 14;
inline constexpr int bx_kb_version_with_functions = 15;
inline constexpr int bx_kb_oldest_version = 6;
// Byte-order marks of the header.
inline constexpr int bx_kb_big_endian = 1;
inline constexpr int bx_kb_little_endian = 2;
// The largest value of the size encoding (its 4-byte form).
inline constexpr uint64_t bx_kb_largest_size = UINT32_MAX;

// The largest state count that the NET writer writes. The NET reader sets
// no limit of its own beyond the arrays it makes for a node (a label per
// state, a value per state and one more, a table entry per state), which
// the address space bounds; the limit is the KB size encoding's, so that
// what one writer writes the other can write too, and no text of
// terabytes of state labels is started. Where size_t has 32 bits the
// reader's arrays end first, and the limit is theirs.
inline constexpr size_t bx_largest_state_count = SIZE_MAX / sizeof(double) - 1 < bx_kb_largest_size
                                                     ? SIZE_MAX / sizeof(double) - 1
                                                     : static_cast<size_t>(bx_kb_largest_size);

// The size encoding: a value below 128 in one byte; up to 32383 in two
// bytes, ((v - 128) >> 8) + 128 and (v - 128) & 255; else the byte 255 and
// v as a 4-byte little-endian integer. Writes the bytes of value into bytes
// and returns their count.
size_t _bx_kb_encode_size(uint32_t value, unsigned char (&bytes)[5]) noexcept;

// How a password becomes the bytes stored in a file. A deterrent against
// casual opening, not protection: the file itself is not encrypted, and
// anyone who reads this code can recompute the bytes. The generator is
// seeded from the password's length (seed = (length x multiplier +
// increment) mod (2^31 - 1), 1 when that is 0) and advanced once per byte
// by the minimal standard generator (48271); each byte c is stored as r =
// (s + c) mod modulus, raised by offset when r reaches the threshold. With
// a modulus of 256 every byte of the password maps to a different stored
// byte, so two passwords of one length never give the same bytes.
struct _bx_kb_password_setting {
    uint32_t seed_multiplier;
    uint32_t seed_increment;
    uint32_t modulus;
    uint32_t threshold;
    uint32_t offset;
};
inline constexpr _bx_kb_password_setting bx_kb_password_setting = {16807, 12345, 256, 256, 0};

// The operator code (bx_operator_t) that an old operator code of the
// prefix form of versions 6 to 11 stands for, or -1 when the code does not
// lie in the version's range (60 to 94 in versions 6 and 7, to 103 in
// version 8, to 108 in versions 9 to 11).
int _bx_kb_translate_old_operator(int version, int old_code) noexcept;

// The stored bytes of a password of length bytes (length entries written).
void _bx_kb_scramble_password(const unsigned char* password, size_t length, unsigned char* bytes) noexcept;

#endif  // BX_FILES_FILES_H
