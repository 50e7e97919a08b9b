// tests/files/net_lexer_test.cpp: the three token sets of the NET lexer,
// strings and their escapes, the number scanner that files and strings
// share, positions and the counting of messages, token pushback, and the
// helpers every parser uses (number lists, unquoting a literal).
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "files/files.h"
#include "support/parse_messages.h"
#include "support/refusal.h"

namespace {

using bx::test::collect_message;
using bx::test::memory_stream;
using bx::test::parse_message;

// Picks the token function that read_tokens installs: net is _bx_get_new_token, expr is
// _bx_get_expr_token and old is _bx_get_old_token.
enum class reader { net, expr, old };

// A token as the tests write it: its code, and its text or number.
struct token {
    int code;
    // monostate for punctuation and bare codes, the text for names, dotted names and strings, and
    // the value for numbers. The defaulted == compares the code and this variant, so number tokens
    // match only with equal doubles.
    std::variant<std::monostate, std::string, double> value{};
    bool operator==(const token&) const = default;
};

// Lets gtest print the expected and actual token lists when a comparison fails: the code, then the
// quoted text or the number.
std::ostream& operator<<(std::ostream& out, const token& t)
{
    out << t.code;
    if (auto* text = std::get_if<std::string>(&t.value)) out << " \"" << *text << '"';
    if (auto* number = std::get_if<double>(&t.value)) out << ' ' << *number;
    return out;
}

token name(std::string text) { return {bx_token_name, std::move(text)}; }
token dotted(std::string text) { return {bx_token_dotted_name, std::move(text)}; }
token string(std::string text) { return {bx_token_string, std::move(text)}; }
token number(double value) { return {bx_token_number, value}; }
// A one-character token's code is the character itself, with no value, so '{' compares equal to
// the lexer's code for '{'.
token punct(char c) { return {c}; }
token code(int c) { return {c}; }
// Code only. read_tokens keeps it as the last token and stops there, so expected lists end with
// it, as in "1e+x".
const token error{bx_token_error};

// Every token of an input (up to the end or the first error), with the
// messages delivered on the way.
struct lexed {
    std::vector<token> tokens;
    std::vector<parse_message> messages;
    // Copied from the record after the read. Warnings are delivered but not counted, so a warning
    // alone leaves this at 0.
    size_t error_count;
};

// Reads tokens from a record prepared over a stream or a text.
lexed read_tokens(_bx_parse_data& record, reader which, std::vector<parse_message>& messages)
{
    // The reader is chosen on the record before any token is read, so the whole input is read with
    // one token set.
    record.token_reader = which == reader::net ? _bx_get_new_token
                          : which == reader::expr ? _bx_get_expr_token : _bx_get_old_token;
    lexed result;
    for (;;) {
        int code = _bx_next_token(&record);
        // The end code is not stored, so no expected list contains it.
        if (code == bx_token_end) break;
        token t{code};
        // Only these three codes carry text, and it is copied at once so the token outlives the
        // record that lex_text and lex_stream free.
        if (code == bx_token_name || code == bx_token_dotted_name || code == bx_token_string)
            t.value = std::string(record.token_text);
        if (code == bx_token_number) t.value = record.number;
        result.tokens.push_back(t);
        if (code == bx_token_error) break;
    }
    // messages is the vector that collect_message appends to, so this copy holds every message
    // delivered during the read.
    result.messages = messages;
    result.error_count = record.error_count;
    return result;
}

// Reads from an in-memory C string with no stream; message positions are character offsets. Text
// after an embedded NUL is never seen, because c_str() ends there.
lexed lex_text(const std::string& text, reader which = reader::net)
{
    std::vector<parse_message> messages;
    _bx_parse_data record;
    EXPECT_EQ(0, _bx_initialize_parse_data(&record, nullptr, text.c_str(), collect_message, &messages));
    // Keeps the C locale for the read, so '.' is the decimal point whatever the process locale is.
    bx::detail::c_locale_scope c_locale;
    lexed result = read_tokens(record, which, messages);
    _bx_free_parse_data(&record);
    return result;
}

// The same read over a memory_stream, where positions are line numbers. input is declared before
// the record and outlives _bx_free_parse_data.
lexed lex_stream(const std::string& text, reader which = reader::net)
{
    std::vector<parse_message> messages;
    memory_stream input(text);
    _bx_parse_data record;
    EXPECT_EQ(0, _bx_initialize_parse_data(&record, input.stream, nullptr, collect_message, &messages));
    bx::detail::c_locale_scope c_locale;
    lexed result = read_tokens(record, which, messages);
    _bx_free_parse_data(&record);
    return result;
}

// The net reader folds a sign into the number ("-.5", "-infinity") but the expr reader returns '-'
// and '+' as their own tokens before 1 and x. The old reader reads "-x1" as one name and splits
// "12ab" into number 12 and name ab. Both "<>" and "!=" give not_equals, and both "==" and "="
// give equals. In "2e" the exponent has no digits, so it is left behind as the name e.
TEST(NetLexer, TokenSetsOfTheThreeReaders)
{
    struct Case {
        const char* input;
        reader which;
        std::vector<token> tokens;
    } const cases[] = {
        {"node A % a comment\n{", reader::net, {name("node"), name("A"), punct('{')}},
        {"#()*,:;=?{|}", reader::net,
         {punct('#'), punct('('), punct(')'), punct('*'), punct(','), punct(':'), punct(';'), punct('='),
          punct('?'), punct('{'), punct('|'), punct('}')}},
        {"-.5 +2 1e3 0x1p4 -infinity", reader::net,
         {number(-0.5), number(2), number(1000), number(16), number(-INFINITY)}},
        {"a.b a._b a.b.c _x9", reader::net, {dotted("a.b"), dotted("a._b"), dotted("a.b.c"), name("_x9")}},
        {"2e", reader::net, {number(2), name("e")}},
        {"1e+x", reader::net, {number(1), name("e"), error}},  // "+x" does not convert
        {"a<=b a<>b a!=b a==b a=b a<b a>b a>=b", reader::expr,
         {name("a"), code(bx_token_less_than_or_equals), name("b"), name("a"), code(bx_token_not_equals), name("b"),
          name("a"), code(bx_token_not_equals), name("b"), name("a"), code(bx_token_equals), name("b"), name("a"),
          code(bx_token_equals), name("b"), name("a"), code(bx_token_less_than), name("b"), name("a"),
          code(bx_token_greater_than), name("b"), name("a"), code(bx_token_greater_than_or_equals), name("b")}},
        {"-1 +x ^/", reader::expr, {punct('-'), number(1), punct('+'), name("x"), punct('^'), punct('/')}},
        {"-x1 -12 12ab .5 a.b", reader::old, {name("-x1"), number(-12), number(12), name("ab"), number(0.5), name("a.b")}},
        {"( \"s\" )", reader::old, {punct('('), string("s"), punct(')')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        lexed result = lex_text(c.input, c.which);
        EXPECT_EQ(c.tokens, result.tokens);
        // Every case is lexed a second time from a stream, and the two token lists must be equal.
        EXPECT_EQ(lex_stream(c.input, c.which).tokens, result.tokens) << "a stream reads as the string does";
    }
}

// An octal escape takes at most three digits, so "\1011" is 'A' then '1'. A hex escape stops at
// the first non-hex character, as in "\x41x". A backslash before a newline removes both, joining
// "one " and "two".
TEST(NetLexer, StringsAndEscapes)
{
    struct Case {
        const char* input;
        std::string contents;
    } const cases[] = {
        {R"("a\tb")", "a\tb"},
        {R"("\101")", "A"},
        {R"("\1011")", "A1"},
        {R"("\x41x")", "Ax"},
        {R"("\x4A")", "J"},
        {R"("\"\'\?\\")", "\"'?\\"},
        {R"("\a\b\f\n\r\v")", "\a\b\f\n\r\v"},
        {"\"one \\\ntwo\"", "one two"},
        {R"("\x141")", "A"},  // low eight bits of 0x141
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(std::vector<token>{string(c.contents)}, lex_text(c.input).tokens);
        EXPECT_EQ(std::vector<token>{string(c.contents)}, lex_stream(c.input).tokens);
    }
}

// In the string cases a position is the count of characters read, the offending one included. In
// "x \"\\q\"" the q is the fifth character, so 5. In "a\n\"open\nb" the newline that cuts the open
// string is the eighth, so 8. Messages starting with "warning:" are not counted. "\"\\x\"" and
// "+x" produce no message and no count.
TEST(NetLexer, MessagesPositionsAndCounts)
{
    struct Case {
        const char* input;
        reader which;
        std::vector<parse_message> string_messages;  // positions are offsets
        std::vector<parse_message> stream_messages;  // positions are lines
        size_t counted;
    } const cases[] = {
        {"a\n\"open\nb", reader::net, {{8, "string did not end"}}, {{2, "string did not end"}}, 1},
        {"x \"\\q\"", reader::net, {{5, "illegal escape sequence: `\\q'"}}, {{1, "illegal escape sequence: `\\q'"}}, 1},
        {"\n\n$", reader::net, {{3, "unexpected character: `$'"}}, {{3, "unexpected character: `$'"}}, 1},
        {"a.b.", reader::net, {{4, "`.' must be followed by a letter or an `_'"}},
         {{1, "`.' must be followed by a letter or an `_'"}}, 1},
        {"a.1", reader::net, {{3, "`.' must be followed by a letter or an `_'"}},
         {{1, "`.' must be followed by a letter or an `_'"}}, 1},
        {"a!b", reader::expr, {{3, "`!' must be followed by `='"}}, {{1, "`!' must be followed by `='"}}, 1},
        {"\"x\\0y\"", reader::net, {{4, "warning: null character in string"}},
         {{1, "warning: null character in string"}}, 0},
        {"\"\\x\"", reader::net, {}, {}, 0},  // silent: the parser says what it expected
        {"+x", reader::net, {}, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        lexed from_text = lex_text(c.input, c.which);
        EXPECT_EQ(c.string_messages, from_text.messages);
        EXPECT_EQ(c.counted, from_text.error_count);
        lexed from_stream = lex_stream(c.input, c.which);
        EXPECT_EQ(c.stream_messages, from_stream.messages);
        EXPECT_EQ(c.counted, from_stream.error_count);
    }
    // The null character cuts the text of the token where it stands.
    EXPECT_EQ(std::vector<token>{string("x")}, lex_text("\"x\\0y\"").tokens);
}

TEST(NetLexer, PositionAfterANameIsItsEnd)
{
    std::vector<parse_message> messages;
    _bx_parse_data record;
    ASSERT_EQ(0, _bx_initialize_parse_data(&record, nullptr, "ab c", collect_message, &messages));
    EXPECT_EQ(bx_token_name, _bx_get_new_token(&record));
    // The offset is the end of "ab", even though the space after it had to be looked at to end the
    // name.
    EXPECT_EQ(2u, _bx_parse_position(&record));
    _bx_free_parse_data(&record);

    memory_stream input("ab c");
    ASSERT_EQ(0, _bx_initialize_parse_data(&record, input.stream, nullptr, collect_message, &messages));
    EXPECT_EQ(bx_token_name, _bx_get_new_token(&record));
    EXPECT_EQ(1u, _bx_parse_position(&record));
    _bx_free_parse_data(&record);
}

// lex_text sees only "a" because c_str() ends at the NUL. The stream reads all three bytes, counts
// one error for the NUL and then returns end without an error token, so b is never returned.
TEST(NetLexer, ANulByteEndsOnlyAString)
{
    const std::string input("a\0b", 3);
    EXPECT_EQ(std::vector<token>{name("a")}, lex_text(input).tokens);  // the string ends at the NUL
    lexed from_stream = lex_stream(input);
    EXPECT_EQ(std::vector<token>{name("a")}, from_stream.tokens);
    EXPECT_EQ((std::vector<parse_message>{{1, "null character in the input"}}), from_stream.messages);
    EXPECT_EQ(1u, from_stream.error_count);
}

TEST(NetLexer, NumbersAreThoseOfTheCLibrary)
{
    // Each text is one number token followed by the rest, in files and
    // strings alike; the value is what strtod makes of the same text.
    const char* const texts[] = {"1", "-2.5e-3", "+.5", "1.", "0x1A", "0x.8p1", "-0x", "1e", "1e+", "1.5.2",
                                 "-inf", "+INFINITY", "-infinit", "+nan", "-nan(abc)", "-nan(ab", "1e999",
                                 "4.9e-324", "123456789012345678901234567890",
                                 // Rounding: halfway and near-halfway cases, the ends of the range,
                                 // subnormals, underflow to zero, signed zeros and long mantissas.
                                 "0.1", "-0", "-0.0e7", "9007199254740993", "9007199254740993.0000000001",
                                 "2.2250738585072011e-308", "2.2250738585072014e-308", "2.4703282292062327e-324",
                                 "2.4703282292062328e-324", "1e-400", "-1e-400", "1.7976931348623157e308",
                                 "1.7976931348623158e308", "1.7976931348623159e308", "-1e309", "1.e5", ".5e-3x",
                                 "0.30000000000000001665334536938",
                                 "7.0420557077594588669468784357561207962098443483187940792729600000e59",
                                 "00000000000000000000000000000000012.5e0000000000000000000000001"};
    bx::detail::c_locale_scope c_locale;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        char* stop;
        // strtod gives the reference value, and stop marks where it quit, so rest is the text it
        // left unread.
        const double expected = std::strtod(text, &stop);
        const std::string rest = stop;
        for (bool stream : {false, true}) {
            std::vector<parse_message> messages;
            memory_stream input(text);
            _bx_parse_data record;
            ASSERT_EQ(0, _bx_initialize_parse_data(&record, stream ? input.stream : nullptr, stream ? nullptr : text,
                                                   collect_message, &messages));
            record.token_reader = _bx_get_old_token;  // reads the rest as one name
            ASSERT_EQ(bx_token_number, _bx_get_new_token(&record));
            // NaN is checked by class only, since two NaNs never compare equal. Every other value
            // must match bit for bit, which also tells -0 from +0; == would accept either.
            if (std::isnan(expected))
                EXPECT_TRUE(std::isnan(record.number));
            else
                EXPECT_EQ(0, std::memcmp(&expected, &record.number, sizeof expected))  // bit for bit
                    << expected << " read as " << record.number;
            std::string after;
            // The rest is rebuilt from old-reader tokens: names as their text, numbers as "#",
            // other codes as one character. Only emptiness is compared, because the old reader
            // splits the rest differently. For example, "1.5.2" reads 1.5, and the rest ".2" comes
            // back as a number token, "#".
            for (int t; (t = _bx_get_old_token(&record)) != bx_token_end;)
                after += t == bx_token_name ? record.token_text : t == bx_token_number ? "#" : std::string(1, char(t));
            EXPECT_EQ(rest.empty(), after.empty()) << "the rest (" << rest << ") is read again";
            _bx_free_parse_data(&record);
        }
    }
}

TEST(NetLexer, RandomDecimalNumbersReadBitForBitAsStrtodReadsThem)
{
    // Random mantissas of 1 to 25 digits, with or without a point, over the
    // whole exponent range and past both of its ends.
    std::mt19937_64 random(20261213);
    std::string text;
    std::vector<std::string> numbers;
    for (int i = 0; i < 20000; ++i) {
        std::string number = random() % 2 ? "-" : "";
        // digits runs from 1 to 25, and point from 0 to digits. A point is written only before
        // digit d == point with point > 0, so 0 and digits both give an integer. With digits 3 and
        // point 1 the form is "d.dd".
        const size_t digits = 1 + random() % 25, point = random() % (digits + 1);
        for (size_t d = 0; d < digits; ++d) {
            if (d == point && point > 0) number += '.';
            number += static_cast<char>('0' + random() % 10);
        }
        // Three numbers in four get an exponent; 660 possible values minus 340 give exponents from
        // -340 to 319.
        if (random() % 4) number.append("e").append(std::to_string(static_cast<int>(random() % 660) - 340));
        numbers.push_back(number);
        text += number + ' ';
    }
    bx::detail::c_locale_scope c_locale;
    _bx_parse_data record;
    // No handler and no handler data: this test checks only codes and values.
    ASSERT_EQ(0, _bx_initialize_parse_data(&record, nullptr, text.c_str(), nullptr, nullptr));
    for (const std::string& number : numbers) {
        const double expected = std::strtod(number.c_str(), nullptr);
        ASSERT_EQ(bx_token_number, _bx_get_new_token(&record)) << number;
        ASSERT_EQ(0, std::memcmp(&expected, &record.number, sizeof expected))
            << number << ": " << expected << " read as " << record.number;
    }
    // After the last number only the trailing space remains, so the next token must be the end.
    EXPECT_EQ(bx_token_end, _bx_get_new_token(&record));
    _bx_free_parse_data(&record);
}

TEST(NetLexer, PushbackGivesTokensBackInOrder)
{
    _bx_parse_data record;
    ASSERT_EQ(0, _bx_initialize_parse_data(&record, nullptr, "a ( b", nullptr, nullptr));
    EXPECT_EQ(bx_token_name, _bx_get_new_token(&record));
    EXPECT_EQ('(', _bx_get_new_token(&record));
    // Pushed tokens come back last in, first out, so pushing '(' and then the name replays name,
    // '('. The input then resumes at b, whose text is checked below.
    _bx_push_back_token(&record, '(');
    _bx_push_back_token(&record, bx_token_name);
    EXPECT_EQ(bx_token_name, _bx_get_new_token(&record));
    EXPECT_EQ('(', _bx_get_new_token(&record));
    EXPECT_EQ(bx_token_name, _bx_get_new_token(&record));
    EXPECT_STREQ("b", record.token_text);
    _bx_free_parse_data(&record);
}

TEST(NetLexer, TokenTextGrowsAndReportsWhenItCannot)
{
    const std::string long_name(1000, 'x');
    // A name of 1000 characters comes back whole, so the token text buffer grows as the name is
    // read.
    EXPECT_EQ(std::vector<token>{name(long_name)}, lex_text(long_name).tokens);

    std::vector<parse_message> messages;
    _bx_parse_data record;
    ASSERT_EQ(0, _bx_initialize_parse_data(&record, nullptr, long_name.c_str(), collect_message, &messages));
    // The failure is armed after initialization, so only allocations made while reading the name
    // fail. It is switched off again before the checks below allocate.
    bx::detail::fail_allocation_after(0);
    EXPECT_EQ(bx_token_error, _bx_get_new_token(&record));
    bx::detail::fail_allocation_after(-1);
    EXPECT_EQ(bx_error_no_memory, record.token_error);
    EXPECT_EQ((std::vector<parse_message>{{65, "out-of-memory"}}), messages);
    _bx_free_parse_data(&record);
}

// The target holds two numbers, and count 2 asks for exactly two. "(1 2 3)" reads both, then finds
// 3 where ')' must be. With negatives_allowed 0, -1 is reported but the call still succeeds with
// -1 stored.
TEST(NetLexer, GetNumbersReadsAParenthesisedList)
{
    struct Case {
        const char* input;
        int negatives_allowed;
        bx_error_t result;
        std::vector<double> numbers;
        std::vector<std::string> messages;
    } const cases[] = {
        {"( -1 2 )", 0, bx_error_none, {-1, 2}, {"-1 must be nonnegative"}},
        {"(-1 2)", 1, bx_error_none, {-1, 2}, {}},
        {"(1 x)", 1, bx_error_parse, {1}, {"number expected"}},
        {"1 2)", 1, bx_error_parse, {}, {"`(' expected"}},
        {"(1 2 3)", 1, bx_error_parse, {1, 2}, {"`)' expected"}},
    };
    bx::detail::c_locale_scope c_locale;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<parse_message> messages;
        _bx_parse_data record;
        ASSERT_EQ(0, _bx_initialize_parse_data(&record, nullptr, c.input, collect_message, &messages));
        double numbers[2] = {0, 0};
        EXPECT_EQ(c.result, _bx_get_numbers(numbers, 2, c.negatives_allowed, &record));
        // Only the leading values listed for a case are checked. "(1 x)" stores 1 before failing,
        // and "1 2)" stores none.
        for (size_t i = 0; i < c.numbers.size(); ++i) EXPECT_EQ(c.numbers[i], numbers[i]);
        std::vector<std::string> texts;
        for (const auto& m : messages) texts.push_back(m.text);
        EXPECT_EQ(c.messages, texts);
        _bx_free_parse_data(&record);
    }
}

TEST(NetLexer, RemoveEscapesUnquotesOneLiteral)
{
    // Comments and blank space around the one literal are skipped. The result is allocated and
    // released here with std::free.
    char* text = _bx_remove_escapes(" % comment\n \"x\\ny\" ");
    ASSERT_NE(nullptr, text);
    EXPECT_STREQ("x\ny", text);
    EXPECT_EQ(bx_error_none, bx_error_code());
    std::free(text);

    // Two literals, a bare name, empty input and an unclosed string all give nullptr and a syntax
    // error.
    for (const char* bad : {"\"a\" \"b\"", "name", "", "\"open"}) {
        SCOPED_TRACE(bad);
        stale_error_code();
        EXPECT_EQ(nullptr, _bx_remove_escapes(bad));
        EXPECT_EQ(bx_error_syntax, bx_error_code());
    }
    bx::detail::fail_allocation_after(0);
    EXPECT_EQ(nullptr, _bx_remove_escapes("\"x\""));
    bx::detail::fail_allocation_after(-1);
    EXPECT_EQ(bx_error_no_memory, bx_error_code());
}

TEST(NetLexer, WarningsAreDeliveredButNotCounted)
{
    std::vector<parse_message> messages;
    _bx_parse_data record;
    ASSERT_EQ(0, _bx_initialize_parse_data(&record, nullptr, "abc", collect_message, &messages));
    // The "warning:" prefix makes this delivered but uncounted. The two _bx_report calls below are
    // formatted like printf and counted, hence a count of 2.
    _bx_handle_parse_error(&record, "warning: only a warning");
    _bx_report(&record, "counted %d", 1);
    _bx_report(&record, "%s", std::string(500, 'y').c_str());  // longer than the message buffer
    EXPECT_EQ(2u, record.error_count);
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ("warning: only a warning", messages[0].text);
    EXPECT_EQ("counted 1", messages[1].text);
    EXPECT_EQ(std::string(500, 'y'), messages[2].text);
    _bx_free_parse_data(&record);
}

}  // namespace
