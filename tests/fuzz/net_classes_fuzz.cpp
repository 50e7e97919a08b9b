// net_classes_fuzz.cpp: libFuzzer target of the NET class-file reader and
// the class writer. Each input is read as a class file into a new class
// collection, with a loader that supplies any missing class from a small
// class file of its own (a nested read into the same collection). A failed
// read must leave the collection empty. A collection that reads is written
// as one file, which must read back into a new collection and write again
// to the same text (infinite and NaN numbers included; the writer refuses
// what the reader would not take back), and every class is unfolded. A
// read that ends with a cycle says that last. The
// sanitizers catch crashes, leaks and undefined behaviour.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bxapi.h"
#include "last_message.h"
#include "memory_file.h"

// As for the NET reader: the allocator refuses single blocks above 256 MB.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=256";
}

namespace {

using fuzz::memory_file;

// Supplies a missing class: one input, one output and a table.
void load_class(const char* name, bx_class_collection_t collection, void*)
{
    memory_file file;
    const std::string text = std::string("class ") + name +
                             " { inputs = (X); outputs = (Y); node X { states = (\"a\" \"b\"); } "
                             "node Y {} potential (Y | X) { data = ((1) (1)); } }";
    if (file.write_all(text)) (void)bx_net_parse_classes(file.path.c_str(), collection, load_class, nullptr, nullptr);
}

size_t class_count(bx_class_collection_t collection)
{
    size_t count = 0;
    for (bx_class_t* member = bx_cc_get_members(collection); member && *member; ++member) ++count;
    return count;
}

// The text of every class, each bounded as the NET reader's target bounds
// a domain's; false when a class cannot be written in a megabyte.
bool collection_is_small(bx_class_collection_t collection)
{
    struct sink {
        size_t size;
        static ssize_t write(void* cookie, const char*, size_t n)
        {
            size_t& total = static_cast<sink*>(cookie)->size;
            if (total + n > (size_t(1) << 20)) return -1;
            total += n;
            return static_cast<ssize_t>(n);
        }
    } cookie{0};
    for (bx_class_t* member = bx_cc_get_members(collection); *member; ++member) {
        FILE* stream = fopencookie(&cookie, "w", {nullptr, sink::write, nullptr, nullptr});
        if (!stream) return false;
        const bx_status_t status = bx_domain_write_net(reinterpret_cast<bx_domain_t>(*member), stream);
        std::fclose(stream);
        if (status) return false;
    }
    return true;
}

// Written, read back and written again, the collection gives the same text.
void check_round_trip(bx_class_collection_t collection)
{
    if (class_count(collection) == 0 || !collection_is_small(collection)) return;
    memory_file first;
    if (const bx_status_t status = bx_cc_save_as_net(collection, first.path.c_str())) {
        // A NaN made by a CG mean's terms (1E999 * X - 1E999 * X) has no
        // text: the writer refuses it.
        if (status == bx_error_usage) return;
        std::abort();
    }
    const std::string text = first.contents();
    bx_class_collection_t copy = bx_new_class_collection();
    if (bx_net_parse_classes(first.path.c_str(), copy, nullptr, nullptr, nullptr) != 0) std::abort();
    memory_file second;
    if (bx_cc_save_as_net(copy, second.path.c_str()) != 0 || second.contents() != text) std::abort();
    bx_cc_delete(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    memory_file input;
    if (!input.write_all(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    bx_class_collection_t collection = bx_new_class_collection();
    if (!collection) return 0;
    std::string last;
    const bx_status_t status =
        bx_net_parse_classes(input.path.c_str(), collection, load_class, fuzz::keep_last_message, &last);
    if (status != 0 && class_count(collection) != 0) std::abort();  // a failed read leaves nothing behind
    if (!fuzz::cycle_is_said_last(status, last)) std::abort();
    if (status == 0) {
        check_round_trip(collection);
        for (bx_class_t* member = bx_cc_get_members(collection); *member; ++member)
            if (bx_domain_t runtime = bx_class_create_domain(*member)) bx_domain_delete(runtime);
    }
    bx_cc_delete(collection);
    return 0;
}
