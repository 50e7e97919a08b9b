// net_read_bench.cpp: the throughput of reading a NET file of nodes only
// (100,000 discrete nodes, each with a label, a position, three states and
// two attributes; a generated file of about 20 MB), in MB/s, against a plain
// loop that only scans the same bytes and converts their numbers with
// strtod. The reader should stay within three times the loop's time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "benchmark_main.h"
#include "bxapi.h"

namespace {

const char usage_text[] = R"(usage: net_read_bench [Google Benchmark flags]

BM_NetReadDomain: reading a generated NET file of 100,000 discrete nodes
(about 20 MB) into a domain, in MB/s; BM_StrtodScanOfTheSameBytes: a loop
that only scans the same bytes and converts their numbers with strtod.
)";

constexpr int node_count = 100000;

// The generated file, written once per process and removed at exit.
struct net_file {
    std::string path;
    std::string bytes;
    net_file()
    {
        char name[] = "/tmp/bx_net_bench_XXXXXX";
        const int descriptor = mkstemp(name);
        path = name;
        std::string text = "net\n{\n  node_size = (80 40);\n  name = \"generated\";\n}\n\n";
        char buffer[512];
        for (int i = 0; i < node_count; ++i) {
            std::snprintf(buffer, sizeof buffer,
                          "node N%d\n{\n  label = \"Node number %d\";\n  position = (%d %d);\n"
                          "  states = (\"low\" \"medium\" \"high\");\n  weight = \"%.6g\";\n"
                          "  comment = \"made by the benchmark\";\n}\n\n",
                          i, i, (i % 300) * 40, (i / 300) * 60, 1.0 / (i + 1));
            text += buffer;
        }
        bytes = text;
        if (descriptor < 0 || write(descriptor, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            std::abort();
        close(descriptor);
    }
    ~net_file() { std::remove(path.c_str()); }
};

const net_file& generated()
{
    static net_file file;
    return file;
}

void BM_NetReadDomain(benchmark::State& state)
{
    const net_file& file = generated();
    for (auto _ : state) {
        bx_domain_t domain = bx_net_parse_domain(file.path.c_str(), nullptr, nullptr);
        if (!domain) {
            state.SkipWithError("the generated file does not read");
            break;
        }
        state.PauseTiming();
        bx_domain_delete(domain);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes.size()));
}
BENCHMARK(BM_NetReadDomain)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: every byte looked at once, every number converted by strtod.
void BM_StrtodScanOfTheSameBytes(benchmark::State& state)
{
    const net_file& file = generated();
    for (auto _ : state) {
        FILE* stream = std::fopen(file.path.c_str(), "r");
        std::string bytes(file.bytes.size(), '\0');
        if (!stream || std::fread(bytes.data(), 1, bytes.size(), stream) != bytes.size()) std::abort();
        std::fclose(stream);
        double sum = 0;
        const char* p = bytes.c_str();
        while (*p) {
            if ((*p >= '0' && *p <= '9') || *p == '-' || *p == '.') {
                char* end;
                sum += std::strtod(p, &end);
                p = end > p ? end : p + 1;
            } else {
                ++p;
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes.size()));
}
BENCHMARK(BM_StrtodScanOfTheSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (bench::asks_for_help(argc, argv)) return bench::print_help(argc, argv, usage_text);
    return bench::run_benchmarks(argc, argv);
}
