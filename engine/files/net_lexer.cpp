// net_lexer.cpp: the NET lexer: characters from a stream or a string,
// white space and comments, the NET, expression and old-dialect token sets,
// strings with their escapes, the one number scanner of files and strings,
// token pushback, and the delivery and counting of every parser's messages.
#include "files/files.h"

#include <cassert>
#include <charconv>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int end_of_input = -1;

bool is_letter(int c) noexcept
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
BX_HOT_TEXT
bool is_digit(int c) noexcept
{
    return c >= '0' && c <= '9';
}
bool is_octal_digit(int c) noexcept
{
    return c >= '0' && c <= '7';
}
bool is_hex_digit(int c) noexcept
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hex_value(int c) noexcept
{
    return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
// White space of the C locale.
bool is_space(int c) noexcept
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_name_character(int c) noexcept
{
    return is_letter(c) || is_digit(c) || c == '_' || c == '.';
}
bool is_old_name_character(int c) noexcept
{
    return is_letter(c) || is_digit(c) || c == '_' || c == '/' || c == '-' || c == '.' || c == '+';
}

// ---------------------------------------------------------------------------
// Characters

// The next character, or end_of_input. A NUL byte ends a string; in a
// stream it is an error with a message, and the input ends there.
BX_HOT_TEXT
int read_char(_bx_parse_data* record) noexcept
{
    if (record->pending_count) return static_cast<unsigned char>(record->pending[--record->pending_count]);
    if (record->text_start) {
        const unsigned char c = static_cast<unsigned char>(*record->text_cursor);
        if (c == '\0') return end_of_input;
        ++record->text_cursor;
        return c;
    }
    if (record->input_ended) return end_of_input;
    const int c = getc_unlocked(record->stream);
    if (c == EOF) {
        if (ferror(record->stream) && !record->input_error) {
            record->input_error = bx_error_io;
            _bx_handle_parse_error(record, "could not read the input");
        }
        record->input_ended = 1;
        return end_of_input;
    }
    if (c == '\0') {
        record->input_ended = 1;
        _bx_handle_parse_error(record, "null character in the input");
        return end_of_input;
    }
    return c;
}

// The error token, with the code it leaves for the parser.
int error_token(_bx_parse_data* record, int code) noexcept
{
    record->token_error = code;
    if (code) _bx_error_code = code;
    return bx_token_error;
}

int unget_failure(_bx_parse_data* record) noexcept
{
    _bx_handle_parse_error(record, "could not unget character");
    return error_token(record, bx_error_io);
}

// Gives a character back: the string's cursor moves back over it, a
// stream's character goes on the record's pending stack. 0, or the error
// token after its message: "could not unget character" (io) when that is
// not possible (the end of input is never given back), "out-of-memory"
// when the pending stack cannot grow.
BX_HOT_TEXT
int give_back(_bx_parse_data* record, int c) noexcept
{
    if (c == end_of_input) return unget_failure(record);
    if (record->text_start) {
        if (record->text_cursor == record->text_start ||
            static_cast<unsigned char>(record->text_cursor[-1]) != c)
            return unget_failure(record);
        --record->text_cursor;
        return 0;
    }
    if (record->pending_count == record->pending_capacity) {
        const size_t capacity = record->pending_capacity ? 2 * record->pending_capacity : 16;
        char* grown = _bx_reallocate_array(record->pending, capacity);
        if (!grown) {
            _bx_handle_parse_error(record, "out-of-memory");
            return error_token(record, bx_error_no_memory);
        }
        record->pending = grown;
        record->pending_capacity = capacity;
    }
    record->pending[record->pending_count++] = static_cast<char>(c);
    return 0;
}

// Stores c at position i of the token text, doubling the buffer when it is
// full. false after "out-of-memory".
bool put_char(_bx_parse_data* record, size_t i, int c) noexcept
{
    if (i == record->capacity) {
        char* grown = static_cast<char*>(_bx_reallocate(record->token_text, _bx_size_multiply(2, record->capacity)));
        if (!grown) {
            _bx_handle_parse_error(record, "out-of-memory");
            error_token(record, bx_error_no_memory);
            return false;
        }
        record->token_text = grown;
        record->capacity *= 2;
    }
    record->token_text[i] = static_cast<char>(c);
    return true;
}

// Skips white space and comments; returns the first other character.
BX_HOT_TEXT
int skip_to_token(_bx_parse_data* record) noexcept
{
    for (;;) {
        int c = read_char(record);
        if (c == '\n') {
            ++record->line;
        } else if (c == '%') {
            do c = read_char(record);
            while (c != '\n' && c != end_of_input);
            if (c == end_of_input) return c;
            ++record->line;
        } else if (!is_space(c)) {
            return c;
        }
    }
}

int pop_pushback(_bx_parse_data* record) noexcept
{
    return record->pushback[--record->pushback_count];
}

int unexpected_character(_bx_parse_data* record, int c) noexcept
{
    _bx_report(record, "unexpected character: `%c'", c);
    return error_token(record, bx_error_parse);
}

// ---------------------------------------------------------------------------
// Numbers

// Converts the longest number at the start of text (length bytes), as
// strtod does under the C locale; returns the count of bytes used, 0 when
// none convert. Plain decimal numbers (an optional minus, then a digit or a
// point) go through std::from_chars, which rounds exactly as strtod does
// and is several times faster; a plus sign, hexadecimal, the words for
// infinity and not-a-number, and results out of range go through strtod.
size_t convert_number(const char* text, size_t length, double* value) noexcept
{
    const char* digits = text + (*text == '-');
    const bool hexadecimal = digits[0] == '0' && (digits[1] | 0x20) == 'x';
    if ((is_digit(*digits) || *digits == '.') && !hexadecimal) {
        const std::from_chars_result result = std::from_chars(text, text + length, *value);
        if (result.ec == std::errc()) return static_cast<size_t>(result.ptr - text);
    }
    char* stop;
    *value = std::strtod(text, &stop);
    return static_cast<size_t>(stop - text);
}

// Reads a number that starts with first. Files and strings go through this
// one scanner: it collects the longest text that could still extend a
// number of the C library's conversion (sign, decimal or hexadecimal digits
// with a point and an exponent, the words for infinity and not-a-number),
// converts it with strtod, and gives back what the conversion did not use.
BX_HOT_TEXT
int get_number(_bx_parse_data* record, int first) noexcept
{
    size_t length = 0;
    int c = first;
    auto take = [&]() BX_HOT_TEXT_CLANG noexcept {
        if (!put_char(record, length, c)) return false;
        ++length;
        c = read_char(record);
        return true;
    };
    auto take_while = [&](bool (*fits)(int)) BX_HOT_TEXT_CLANG noexcept {
        while (fits(c))
            if (!take()) return false;
        return true;
    };
    bool ok = true;
    if (c == '+' || c == '-') ok = take();
    if (ok && (c | 0x20) == 'i') {
        static constexpr char word[] = "infinity";
        for (size_t i = 0; ok && word[i] && (c | 0x20) == word[i]; ++i) ok = take();
    } else if (ok && (c | 0x20) == 'n') {
        static constexpr char word[] = "nan";
        size_t i = 0;
        for (; ok && word[i] && (c | 0x20) == word[i]; ++i) ok = take();
        if (ok && i == 3 && c == '(') {
            ok = take() && take_while([](int x) { return is_letter(x) || is_digit(x) || x == '_'; });
            if (ok && c == ')') ok = take();
        }
    } else if (ok) {
        bool hexadecimal = false;
        if (c == '0') {
            ok = take();
            if (ok && (c == 'x' || c == 'X')) {
                hexadecimal = true;
                ok = take();
            }
        }
        bool (*digit)(int) = hexadecimal ? is_hex_digit : is_digit;
        ok = ok && take_while(digit);
        if (ok && c == '.') ok = take() && take_while(digit);
        if (ok && (hexadecimal ? (c | 0x20) == 'p' : (c | 0x20) == 'e')) {
            ok = take();
            if (ok && (c == '+' || c == '-')) ok = take();
            ok = ok && take_while(is_digit);
        }
    }
    if (!ok) return bx_token_error;
    if (c != end_of_input)
        if (int failure = give_back(record, c)) return failure;
    if (!put_char(record, length, '\0')) return bx_token_error;

    const size_t used = convert_number(record->token_text, length, &record->number);
    if (used == 0) return error_token(record, 0);  // nothing converts; the parser says what it expected
    for (size_t i = length; i > used; --i)
        if (int failure = give_back(record, static_cast<unsigned char>(record->token_text[i - 1]))) return failure;
    return bx_token_number;
}

// ---------------------------------------------------------------------------
// Names

// A name by the NET rules: letters, digits, '_' and '.'; a name holding dots
// is a dotted name, and each dot must be followed by a letter or '_'.
BX_HOT_TEXT
int get_new_name(_bx_parse_data* record, int first) noexcept
{
    size_t length = 0;
    int c = first;
    bool dotted = false;
    while (is_name_character(c)) {
        if (!put_char(record, length++, c)) return bx_token_error;
        dotted |= c == '.';
        c = read_char(record);
    }
    if (c != end_of_input)
        if (int failure = give_back(record, c)) return failure;
    if (!put_char(record, length, '\0')) return bx_token_error;
    if (!dotted) return bx_token_name;
    for (const char* p = record->token_text; *p; ++p)
        if (*p == '.' && !is_letter(p[1]) && p[1] != '_') {
            _bx_handle_parse_error(record, "`.' must be followed by a letter or an `_'");
            return error_token(record, bx_error_parse);
        }
    return bx_token_dotted_name;
}

// A name by the old rules, or a number when it starts with '.', '+' or '-'
// and converts whole.
int get_old_name(_bx_parse_data* record, int first) noexcept
{
    size_t length = 0;
    int c = first;
    while (is_old_name_character(c)) {
        if (!put_char(record, length++, c)) return bx_token_error;
        c = read_char(record);
    }
    if (c != end_of_input)
        if (int failure = give_back(record, c)) return failure;
    if (!put_char(record, length, '\0')) return bx_token_error;
    if (first == '.' || first == '+' || first == '-') {
        char* stop;
        const double value = std::strtod(record->token_text, &stop);
        if (stop != record->token_text && *stop == '\0') {
            record->number = value;
            return bx_token_number;
        }
    }
    return bx_token_name;
}

// ---------------------------------------------------------------------------
// Strings

// The value of an escape after the backslash (whose next character is c),
// or -1 after the error token was set (in *token).
long escape_value(_bx_parse_data* record, int c, int* token) noexcept
{
    switch (c) {
    case '"': case '\'': case '?': case '\\': return c;
    case 'a': return 7;
    case 'b': return 8;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'v': return 11;
    default: break;
    }
    if (c == 'x') {
        int digit = read_char(record);
        if (!is_hex_digit(digit)) {
            *token = error_token(record, 0);  // no message of its own
            return -1;
        }
        unsigned long value = 0;
        for (; is_hex_digit(digit); digit = read_char(record)) value = value * 16 + hex_value(digit);
        if (int failure = give_back(record, digit)) {
            *token = failure;
            return -1;
        }
        return static_cast<long>(value & 0xff);
    }
    if (is_octal_digit(c)) {
        long value = c - '0';
        int digit = read_char(record);
        for (int more = 0; more < 2 && is_octal_digit(digit); ++more, digit = read_char(record))
            value = value * 8 + (digit - '0');
        if (int failure = give_back(record, digit)) {
            *token = failure;
            return -1;
        }
        return value;
    }
    if (c == end_of_input) {
        _bx_handle_parse_error(record, "string did not end");
    } else {
        _bx_report(record, "illegal escape sequence: `\\%c'", c);
    }
    *token = error_token(record, bx_error_parse);
    return -1;
}

// A string literal after its opening quote.
BX_HOT_TEXT
int get_string(_bx_parse_data* record) noexcept
{
    size_t length = 0;
    for (;;) {
        int c = read_char(record);
        if (c == '"') break;
        if (c == '\n' || c == end_of_input) {
            _bx_handle_parse_error(record, "string did not end");
            return error_token(record, bx_error_parse);
        }
        long value = c;
        if (c == '\\') {
            const int next = read_char(record);
            if (next == '\n') {  // the literal goes on on the next line
                ++record->line;
                continue;
            }
            int token = bx_token_string;
            value = escape_value(record, next, &token);
            if (value < 0) return token;
            value &= 0xff;
            if (value == 0) _bx_issue_warning(record, "warning: null character in string");
        }
        if (!put_char(record, length++, static_cast<int>(value))) return bx_token_error;
    }
    if (!put_char(record, length, '\0')) return bx_token_error;
    return bx_token_string;
}

// ---------------------------------------------------------------------------
// Messages

void deliver_at(_bx_parse_data* record, size_t position, const char* message) noexcept
{
    // The client's handler may call the engine: keep the code it would reset.
    const int code = _bx_error_code;
    record->handler(position, message, record->handler_data);
    _bx_error_code = code;
}

// Makes room for needed elements in an owned array of the record, doubling
// it. false when there is no memory (the array stays as it was).
template <class T>
bool reserve(T** array, size_t* capacity, size_t needed) noexcept
{
    if (needed <= *capacity) return true;
    size_t grown = *capacity ? _bx_size_multiply(2, *capacity) : 64;
    if (grown < needed) grown = needed;
    T* larger = _bx_reallocate_array(*array, grown);
    if (!larger) return false;
    *array = larger;
    *capacity = grown;
    return true;
}

// Keeps a message, with its position and the links added so far, for
// _bx_release_held_messages. false when there is no memory for it.
bool hold(_bx_parse_data* record, const char* message) noexcept
{
    const int code = _bx_error_code;  // a failed allocation is not the parse's failure
    const size_t length = std::strlen(message) + 1;
    const bool room = reserve(&record->held, &record->held_capacity, record->held_count + 1) &&
                      reserve(&record->held_text, &record->held_text_capacity,
                              _bx_size_add(record->held_text_size, length));
    _bx_error_code = code;
    if (!room) return false;
    std::memcpy(record->held_text + record->held_text_size, message, length);
    record->held[record->held_count++] =
        _bx_held_message{_bx_parse_position(record), record->link_count, record->held_text_size};
    record->held_text_size += length;
    return true;
}

BX_HOT_TEXT_CLANG
void deliver(_bx_parse_data* record, const char* message) noexcept
{
    if (!record->handler) return;
    if (!record->unsettled) return deliver_at(record, _bx_parse_position(record), message);
    if (!hold(record, message) && !record->held_lost) record->held_lost = record->link_count + 1;
}

// Formats a message into the buffer, or into an allocated one when it does
// not fit (the caller frees *allocated); a failed allocation truncates.
BX_HOT_TEXT
const char* format_message(char* buffer, size_t size, char** allocated, const char* format,
                           va_list arguments) noexcept
{
    va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(buffer, size, format, arguments);
    *allocated = nullptr;
    if (length >= 0 && static_cast<size_t>(length) >= size) {
        const int code = _bx_error_code;
        *allocated = _bx_allocate_array<char>(static_cast<size_t>(length) + 1);
        _bx_error_code = code;
        if (*allocated) std::vsnprintf(*allocated, static_cast<size_t>(length) + 1, format, copy);
    }
    va_end(copy);
    return *allocated ? *allocated : buffer;
}

BX_HOT_TEXT
void report_formatted(_bx_parse_data* record, const char* format, va_list arguments) noexcept
{
    char buffer[256];
    char* allocated;
    _bx_handle_parse_error(record, format_message(buffer, sizeof buffer, &allocated, format, arguments));
    _bx_free(allocated);
}

}  // namespace

// ---------------------------------------------------------------------------
// The parse data record

BX_HOT_TEXT
bx_error_t _bx_initialize_parse_data(_bx_parse_data* record, FILE* stream, const char* text,
                                     bx_parse_error_handler_t handler, void* data) noexcept
{
    *record = _bx_parse_data{};
    record->stream = stream;
    record->text_start = text;
    record->text_cursor = text;
    record->line = 1;
    record->handler = handler;
    record->handler_data = data;
    record->token_reader = _bx_get_new_token;
    record->scale = 1.0;
    record->capacity = 64;
    record->token_text = _bx_allocate_array<char>(record->capacity);
    if (!record->token_text) return bx_error_no_memory;
    record->token_text[0] = '\0';
    return bx_error_none;
}

BX_HOT_TEXT
void _bx_free_parse_data(_bx_parse_data* record) noexcept
{
    _bx_free(record->token_text);
    _bx_free(record->pending);
    _bx_free(record->links);
    _bx_free(record->link_positions);
    _bx_free(record->held);
    _bx_free(record->held_text);
    record->token_text = nullptr;
    record->pending = nullptr;
    record->links = nullptr;
    record->link_positions = nullptr;
    record->held = nullptr;
    record->held_text = nullptr;
    record->held_count = record->held_capacity = record->held_text_size = record->held_text_capacity = 0;
    record->held_lost = 0;
    record->link_count = record->link_capacity = record->checked_link_count = 0;
    record->unsettled = 0;
    record->pending_count = record->pending_capacity = 0;
}

BX_HOT_TEXT
void _bx_push_back_token(_bx_parse_data* record, int token) noexcept
{
    assert(record->pushback_count < 2 && "at most two tokens are given back");
    record->pushback[record->pushback_count++] = token;
}

// ---------------------------------------------------------------------------
// Token readers

BX_HOT_TEXT
int _bx_get_new_token(_bx_parse_data* record) noexcept
{
    if (record->pushback_count) return pop_pushback(record);
    const int c = skip_to_token(record);
    switch (c) {
    case '"': return get_string(record);
    case '#': case '(': case ')': case '*': case ',': case ':': case ';':
    case '=': case '?': case '{': case '|': case '}':
        return c;
    case '+': case '-': case '.': return get_number(record, c);
    case end_of_input: return bx_token_end;
    default: break;
    }
    if (is_digit(c)) return get_number(record, c);
    if (is_letter(c) || c == '_') return get_new_name(record, c);
    return unexpected_character(record, c);
}

int _bx_get_expr_token(_bx_parse_data* record) noexcept
{
    if (record->pushback_count) return pop_pushback(record);
    const int c = skip_to_token(record);
    switch (c) {
    case '"': return get_string(record);
    case '(': case ')': case '*': case '+': case ',': case '-': case '/':
    case ':': case ';': case '^': case '{': case '|': case '}':
        return c;
    case '.': return get_number(record, c);
    case '=': {
        const int next = read_char(record);
        if (next != '=' && next != end_of_input)
            if (int failure = give_back(record, next)) return failure;
        return bx_token_equals;
    }
    case '<': {
        const int next = read_char(record);
        if (next == '=') return bx_token_less_than_or_equals;
        if (next == '>') return bx_token_not_equals;
        if (next != end_of_input)
            if (int failure = give_back(record, next)) return failure;
        return bx_token_less_than;
    }
    case '>': {
        const int next = read_char(record);
        if (next == '=') return bx_token_greater_than_or_equals;
        if (next != end_of_input)
            if (int failure = give_back(record, next)) return failure;
        return bx_token_greater_than;
    }
    case '!':
        if (read_char(record) == '=') return bx_token_not_equals;
        _bx_handle_parse_error(record, "`!' must be followed by `='");
        return error_token(record, bx_error_parse);
    case end_of_input: return bx_token_end;
    default: break;
    }
    if (is_digit(c)) return get_number(record, c);
    if (is_letter(c) || c == '_') return get_new_name(record, c);
    return unexpected_character(record, c);
}

BX_HOT_TEXT
int _bx_get_old_token(_bx_parse_data* record) noexcept
{
    if (record->pushback_count) return pop_pushback(record);
    const int c = skip_to_token(record);
    if (c == '"') return get_string(record);
    if (c == '(' || c == ')') return c;
    if (is_digit(c)) return get_number(record, c);
    if (is_letter(c) || c == '+' || c == '-' || c == '.' || c == '/' || c == '_') return get_old_name(record, c);
    if (c == end_of_input) return bx_token_end;
    return unexpected_character(record, c);
}

// ---------------------------------------------------------------------------
// Messages

size_t _bx_parse_position(const _bx_parse_data* record) noexcept
{
    if (record->text_start) return static_cast<size_t>(record->text_cursor - record->text_start);
    return record->line;
}

void _bx_issue_warning(_bx_parse_data* record, const char* message) noexcept
{
    deliver(record, message);
}

void _bx_handle_parse_error(_bx_parse_data* record, const char* message) noexcept
{
    if (std::strncmp(message, "warning:", 8) != 0) ++record->error_count;
    deliver(record, message);
}

bx_error_t _bx_release_held_messages(_bx_parse_data* record, size_t link_count) noexcept
{
    const size_t count = record->held_count;
    const bool lost = record->held_lost && record->held_lost - 1 <= link_count;
    record->held_count = record->held_text_size = record->held_lost = 0;
    // The links only grow while messages are held, so those issued before
    // the given link come first.
    for (size_t i = 0; i < count && record->held[i].link_count <= link_count; ++i)
        deliver_at(record, record->held[i].position, record->held_text + record->held[i].text);
    return lost ? _bx_set_error(bx_error_no_memory) : bx_error_none;
}

BX_HOT_TEXT
void _bx_report(_bx_parse_data* record, const char* format, ...) noexcept
{
    va_list arguments;
    va_start(arguments, format);
    report_formatted(record, format, arguments);
    va_end(arguments);
}

bx_error_t _bx_parse_fail(_bx_parse_data* record, int token, const char* format, ...) noexcept
{
    va_list arguments;
    va_start(arguments, format);
    report_formatted(record, format, arguments);
    va_end(arguments);
    // An allocation or input failure keeps its own code, so that it is not
    // mistaken for an error in the text.
    const bool lexer_failure = token == bx_token_error &&
                               (record->token_error == bx_error_no_memory || record->token_error == bx_error_io);
    return _bx_set_error(lexer_failure ? static_cast<bx_error_t>(record->token_error) : bx_error_parse);
}

BX_HOT_TEXT
bx_error_t _bx_expect(_bx_parse_data* record, int character) noexcept
{
    const int token = _bx_next_token(record);
    if (token == character) return bx_error_none;
    return _bx_parse_fail(record, token, "`%c' expected", character);
}

bx_error_t _bx_report_api_error(_bx_parse_data* record, bx_error_t code) noexcept
{
    _bx_report(record, "API error: %s", bx_error_name(code));
    return _bx_set_error(code);
}

void _bx_old_handler_adapter(size_t position, const char* message, void* data)
{
    auto handler = *static_cast<bx_old_parse_error_handler_t*>(data);
    if (handler) handler(position, message);
}

// ---------------------------------------------------------------------------
// Helpers of every parser

char* _bx_remove_escapes(const char* text) noexcept
{
    _bx_parse_data record;
    if (_bx_initialize_parse_data(&record, nullptr, text, nullptr, nullptr)) return nullptr;
    const int first = _bx_get_new_token(&record);
    const int second = first == bx_token_string ? _bx_get_new_token(&record) : first;
    if (first == bx_token_string && second == bx_token_end) {
        char* contents = record.token_text;
        record.token_text = nullptr;
        _bx_free_parse_data(&record);
        _bx_error_code = bx_error_none;
        return contents;
    }
    const bool out_of_memory = second == bx_token_error && record.token_error == bx_error_no_memory;
    _bx_free_parse_data(&record);
    _bx_set_error(out_of_memory ? bx_error_no_memory : bx_error_syntax);
    return nullptr;
}
