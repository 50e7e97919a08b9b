// fresh_process.h: what the benchmarks that measure each run in a process
// of its own share: running a build of the benchmark anew with --run NAME
// and taking what it prints and what the system counted of it, alternated
// with another build's runs, its own path (for --against), and the
// quantiles of the figures.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench {

// Runs program with the arguments in a new process; its standard output
// goes to output, its wait status to status and the system's accounting of
// it to usage. Whether the process could be started and waited for.
inline bool run_program(const std::string& program, const std::vector<std::string>& arguments, std::string& output,
                        int& status, rusage& usage)
{
    int channel[2];
    if (pipe(channel) != 0) return false;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        dup2(channel[1], STDOUT_FILENO);
        close(channel[1]);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(channel[1]);
    if (child < 0) {
        close(channel[0]);
        return false;
    }
    output.clear();
    char buffer[256];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        output.append(buffer, size_t(got));
    }
    close(channel[0]);
    status = 0;
    usage = rusage{};
    for (;;) {
        const pid_t waited = wait4(child, &status, 0, &usage);
        if (waited == child) return true;
        if (waited < 0 && errno != EINTR) return false;
    }
}

// Runs `program --run name` in a fresh process; its standard output goes
// to output and the system's accounting of it to usage. Whether it ran and
// exited with 0.
inline bool run_fresh_process(const std::string& program, const std::string& name, std::string& output,
                              rusage& usage)
{
    int status = 0;
    return run_program(program, {"--run", name}, output, status, usage) && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The figures of `runs` runs of this program (in [1]) and, where other
// names a program, as many of the other (in [0]), alternated so that
// neither always runs first; run(program) takes one run's figures.
template <class Run>
auto alternated_runs(int runs, const std::string& self, const std::string& other, Run&& run)
{
    std::array<std::vector<decltype(run(self))>, 2> taken;
    for (int i = 0; i < runs; ++i) {
        if (other.empty()) {
            taken[1].push_back(run(self));
            continue;
        }
        const bool other_first = i % 2 == 0;
        for (const bool mine : {!other_first, other_first}) taken[mine].push_back(run(mine ? self : other));
    }
    return taken;
}

// The quantile q (0.5: the median) of the values taken (those not
// negative), interpolated between neighbours; -1 when none was taken.
inline double quantile_of(std::vector<double> values, double q)
{
    std::erase_if(values, [](double v) { return v < 0; });
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const double at = q * double(values.size() - 1);
    const size_t below = size_t(at);
    if (below + 1 >= values.size()) return values.back();
    return values[below] + (at - double(below)) * (values[below + 1] - values[below]);
}

// The path of the running program; empty when the system does not say.
inline std::string own_program()
{
    char path[4096];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return {};
    path[length] = '\0';
    return path;
}

}  // namespace bench
