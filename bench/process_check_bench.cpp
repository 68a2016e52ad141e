// One process check on this machine's real process table, and `ps -e -o comm=` run as a whole
// process for scale.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include "process_checker.hpp"

// Times three ways of looking at the process table: a check that includes building and destroying
// its monitor, a check on one monitor kept across iterations, and a spawned `ps` as a yardstick.
// All three report in microseconds over 15 repetitions, so their aggregates can be compared
// directly.
extern char** environ;

namespace {

void BM_CheckOnceFreshMonitor(benchmark::State& state) {
    for (auto _ : state) {
        quorvane::ProcessMonitor monitor;
        benchmark::DoNotOptimize(monitor.check_once());
    }
}
BENCHMARK(BM_CheckOnceFreshMonitor)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

void BM_CheckOnceKeptMonitor(benchmark::State& state) {
    quorvane::ProcessMonitor monitor;
    for (auto _ : state)
        benchmark::DoNotOptimize(monitor.check_once());
}
BENCHMARK(BM_CheckOnceKeptMonitor)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

void BM_PsComm(benchmark::State& state) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to /dev/null, so the listing does not mix with the
    // benchmark's own report.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("ps"), const_cast<char*>("-e"), const_cast<char*>("-o"),
                    const_cast<char*>("comm="), nullptr};
    for (auto _ : state) {
        pid_t pid = -1;
        if (posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start ps");
            break;
        }
        // Waiting inside the loop makes the timing cover the whole run of `ps`, not just its
        // start, and reaps each child before the next one is spawned.
        waitpid(pid, nullptr, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
}
BENCHMARK(BM_PsComm)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace
