// Time of one single-sphere solve in a reused workspace, with and without
// derivatives, for m = 1.5 + 0.01i over three decades of x.
#include <benchmark/benchmark.h>

#include <complex>

#include "mie/mie.hpp"

namespace {

using velkor::mie::Mie;
using velkor::mie::MieOptions;

void solve(benchmark::State& state, bool derivatives) {
    const double x = static_cast<double>(state.range(0));
    const std::complex<double> m(1.5, 0.01);
    const MieOptions options;
    Mie workspace;
    for (auto _ : state) {
        auto solution = workspace.solve(options, derivatives, x, m);
        benchmark::DoNotOptimize(solution.value().absorption());
    }
    state.counters["terms"] = static_cast<double>(velkor::mie::default_n_max(x));
}

void BM_MieSolve(benchmark::State& state) { solve(state, false); }
void BM_MieSolveWithDerivatives(benchmark::State& state) { solve(state, true); }

BENCHMARK(BM_MieSolve)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_MieSolveWithDerivatives)->Arg(1)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
