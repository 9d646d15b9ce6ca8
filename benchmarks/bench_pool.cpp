// The worker pool (core/src/parallel): the cost of an empty item in a map of
// 10^5 items (counter ns_per_item), and the speed-up of a map of 2000
// single-sphere solves at x = 100, m = 1.5 + 0.01i, one mie::Mie per split
// (counter speedup: the time of the same 2000 solves in a plain loop on the
// calling thread, measured in the same iterations, over the map's time).
//
// The pool's size is fixed at its first use, so without VELKOR_NUM_THREADS
// in the environment this program runs itself once per worker count (1, 2,
// 4 and 8, or the counts listed in VELKOR_BENCH_WORKERS, e.g. "1,8"),
// passing its arguments on; with it, it runs the benchmarks on that pool.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "mie/mie.hpp"
#include "parallel/pool.hpp"

namespace {

namespace parallel = velkor::parallel;
using velkor::mie::Mie;
using velkor::mie::MieOptions;

constexpr std::size_t EMPTY_ITEMS = 100000;
constexpr std::size_t SPHERES = 2000;

void per_item(benchmark::State& state, std::size_t items) {
    state.counters["workers"] = static_cast<double>(parallel::workers());
    state.counters["ns_per_item"] = benchmark::Counter(
        static_cast<double>(items) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// for_splits whose items do nothing.
void BM_EmptyItemsForSplits(benchmark::State& state) {
    auto body = [](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) benchmark::DoNotOptimize(i);
    };
    for (auto _ : state) parallel::for_splits(EMPTY_ITEMS, body);
    per_item(state, EMPTY_ITEMS);
}

// map whose items return their index: includes the slots and the result vector.
void BM_EmptyItemsMap(benchmark::State& state) {
    for (auto _ : state) {
        auto out = parallel::map(EMPTY_ITEMS, [](std::size_t i) { return i; });
        benchmark::DoNotOptimize(out.data());
    }
    per_item(state, EMPTY_ITEMS);
}

double solve(Mie& mie) {
    auto solution = mie.solve(MieOptions{}, false, 100.0, {1.5, 0.01});
    return solution.value().absorption();
}

void BM_MieSolves(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    double sequential = 0.0, mapped = 0.0;
    for (auto _ : state) {
        auto t0 = clock::now();
        Mie mie;
        double sum = 0.0;
        for (std::size_t i = 0; i < SPHERES; ++i) sum += solve(mie);
        benchmark::DoNotOptimize(sum);
        auto t1 = clock::now();
        auto out = parallel::map_with(SPHERES, [] { return Mie(); }, [](Mie& m, std::size_t) { return solve(m); });
        benchmark::DoNotOptimize(out.data());
        auto t2 = clock::now();
        sequential += std::chrono::duration<double>(t1 - t0).count();
        const double t = std::chrono::duration<double>(t2 - t1).count();
        mapped += t;
        state.SetIterationTime(t);
    }
    state.counters["workers"] = static_cast<double>(parallel::workers());
    state.counters["speedup"] = sequential / mapped;
    state.counters["efficiency"] = sequential / mapped / static_cast<double>(parallel::workers());
    state.counters["us_per_solve"] = benchmark::Counter(
        static_cast<double>(SPHERES) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_EmptyItemsForSplits)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyItemsMap)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MieSolves)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Runs this program once per worker count; returns non-zero if a run failed.
int run_per_worker_count(char** argv) {
    const char* list = std::getenv("VELKOR_BENCH_WORKERS");
    std::stringstream counts(list != nullptr ? list : "1,2,4,8");
    int failed = 0;
    for (std::string count; std::getline(counts, count, ',');) {
        std::printf("== VELKOR_NUM_THREADS=%s\n", count.c_str());
        std::fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) {
            setenv("VELKOR_NUM_THREADS", count.c_str(), 1);
            execv("/proc/self/exe", argv);
            std::perror("execv");
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
    }
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("VELKOR_NUM_THREADS") == nullptr) return run_per_worker_count(argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
