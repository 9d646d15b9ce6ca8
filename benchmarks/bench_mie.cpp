// Time of one single-sphere solve in a reused workspace, with and without
// derivatives, reported per series term (counter ns_per_term), for a weakly
// absorbing sphere (m = 1.5 + 0.01i) and a strongly absorbing, high-index one
// (m = 10 + 10i, where the continued fractions for |m|x dominate).
#include <benchmark/benchmark.h>

#include <complex>

#include "mie/mie.hpp"

namespace {

using velkor::mie::Mie;
using velkor::mie::MieOptions;

void solve(benchmark::State& state, bool derivatives, std::complex<double> m) {
    const double x = static_cast<double>(state.range(0));
    const MieOptions options{std::nullopt, true};
    Mie workspace;
    std::uint64_t terms = 0;
    for (auto _ : state) {
        auto solution = workspace.solve(options, derivatives, x, m);
        terms = solution.value().n_terms();
        benchmark::DoNotOptimize(solution.value().absorption());
    }
    state.counters["terms"] = static_cast<double>(terms);
    state.counters["ns_per_term"] = benchmark::Counter(
        static_cast<double>(terms) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Solve_m1_5(benchmark::State& state) { solve(state, false, {1.5, 0.01}); }
void BM_SolveDerivatives_m1_5(benchmark::State& state) { solve(state, true, {1.5, 0.01}); }
void BM_Solve_m10(benchmark::State& state) { solve(state, false, {10.0, 10.0}); }
void BM_SolveDerivatives_m10(benchmark::State& state) { solve(state, true, {10.0, 10.0}); }

BENCHMARK(BM_Solve_m1_5)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_SolveDerivatives_m1_5)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_Solve_m10)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_SolveDerivatives_m10)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
