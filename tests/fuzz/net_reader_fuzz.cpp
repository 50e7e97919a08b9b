// net_reader_fuzz.cpp: libFuzzer target of the NET reader (the current
// and the old dialect) and the NET writer. Each input is read as a NET text
// from a string and from a stream; the two readings of an input without
// NUL bytes must agree on success and on the error code, since files and
// strings share one lexer and one number scanner. A reading that ends with
// a cycle says that last. A domain that reads is
// walked: every node table, experience and fading table and every model
// expression (printed) is looked at, so that what potentials built is
// reached; tables are generated from the models (when the work is small: a
// model may ask for any number of samples per interval; where the
// combinations of samples overflow size_t generation must refuse at once)
// and the values of function nodes computed. It is then written as NET text, which must read
// back and write again to the same text (infinite and NaN numbers
// included), unless the writer refuses it with usage for a value that the
// reader would refuse (a negative entry of a probability table over one
// node, which the old dialect reads with a warning only). The
// sanitizers catch crashes, leaks and undefined behaviour; the depth limit
// keeps crafted nesting from exhausting the stack.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bxapi.h"
#include "interval_node.h"
#include "last_message.h"

// A few kilobytes of text can declare tables of many gigabytes; the
// allocator refuses single blocks above 256 MB (the reader then fails with
// no_memory), so that such inputs do not exhaust the fuzzer's memory.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

namespace {

using fuzz::has_finite_interval;

// Reads everything a parsed domain holds through the interface.
void walk(bx_domain_t domain)
{
    for (bx_node_t node = bx_domain_get_first_node(domain); node; node = bx_node_get_next(node)) {
        if (bx_node_has_experience_table(node) == 1) (void)bx_table_get_data(bx_node_get_experience_table(node));
        if (bx_node_get_kind(node) == bx_node_kind_discrete && bx_node_has_fading_table(node) == 1)
            (void)bx_table_get_data(bx_node_get_fading_table(node));
        if (bx_node_get_category(node) == bx_node_category_function) (void)bx_node_get_value(node);
        bx_model_t model = bx_node_get_model(node);
        if (!model) continue;
        const size_t size = bx_model_get_size(model);
        for (size_t i = 0; i < size && size != size_t(-1); ++i)
            if (bx_expression_t expression = bx_model_get_expression(model, i))
                std::free(bx_expression_to_string(expression));
        bx_table_t table = bx_node_get_category(node) == bx_node_category_function ? nullptr : bx_node_get_table(node);
        if (!table) continue;
        // Generation evaluates once per configuration and combination of
        // sample points of the interval parents (one point for a half-open
        // interval). Where the combinations overflow size_t it must fail at
        // once, without evaluating anything (the model touched first: one
        // read with its table is marked unchanged).
        const size_t samples = bx_model_get_number_of_samples_per_interval(model);
        double evaluations = double(bx_table_get_size(table));
        size_t combinations = 1;
        bool overflow = false;
        for (bx_node_t* t = bx_table_get_nodes(table); t && *t; ++t)
            if (*t != node && has_finite_interval(*t)) {
                evaluations *= double(samples);
                overflow = overflow || __builtin_mul_overflow(combinations, samples, &combinations);
            }
        if (overflow) {
            (void)bx_model_set_number_of_samples_per_interval(model, samples);
            if (bx_node_generate_table(node) == 0) std::abort();
        } else if (evaluations <= 1e5) {
            (void)bx_node_generate_table(node);
        }
    }
}

// The NET text of a domain, written through a stream that takes at most
// a megabyte (a few kilobytes of input can declare tables of millions of
// entries); false when writing fails or the text is longer.
bool written(bx_domain_t domain, std::string* text)
{
    struct sink {
        std::string* text;
        static ssize_t write(void* cookie, const char* bytes, size_t size)
        {
            std::string* out = static_cast<sink*>(cookie)->text;
            if (out->size() + size > (size_t(1) << 20)) return -1;
            out->append(bytes, size);
            return static_cast<ssize_t>(size);
        }
    } cookie{text};
    text->clear();
    FILE* stream = fopencookie(&cookie, "w", {nullptr, sink::write, nullptr, nullptr});
    if (!stream) return false;
    const bx_status_t status = bx_domain_write_net(domain, stream);
    std::fclose(stream);
    return status == 0;
}

// Written, read back and written again, a domain gives the same text.
void check_round_trip(bx_domain_t domain)
{
    std::string first, second;
    if (!written(domain, &first)) {
        if (bx_error_code() == bx_error_io) return;     // longer than the stream takes
        if (bx_error_code() == bx_error_usage) return;  // a value the reader would refuse
        std::abort();                                   // a domain that was read can be written
    }
    bx_domain_t copy = bx_net_parse_domain_from_string(first.c_str(), nullptr, nullptr);
    if (!copy) std::abort();
    const bool same = written(copy, &second) && second == first;
    bx_domain_delete(copy);
    if (!same) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::string last;
    bx_domain_t from_string = bx_net_parse_domain_from_string(text.c_str(), fuzz::keep_last_message, &last);
    const bx_error_t string_code = bx_error_code();
    if (!fuzz::cycle_is_said_last(string_code, last)) std::abort();
    const bool string_read = from_string != nullptr;
    if (from_string) {
        walk(from_string);
        check_round_trip(from_string);
        bx_domain_delete(from_string);
    }

    std::string bytes = text;
    FILE* stream = fmemopen(bytes.data(), bytes.size(), "r");
    bx_domain_t from_stream = stream ? bx_net_parse(stream, nullptr) : nullptr;
    const bx_error_t stream_code = bx_error_code();
    if (stream) std::fclose(stream);

    if (stream && std::memchr(data, 0, size) == nullptr &&
        (string_read != (from_stream != nullptr) || string_code != stream_code))
        std::abort();

    if (from_stream) bx_domain_delete(from_stream);
    return 0;
}
