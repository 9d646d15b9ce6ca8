// Time of the full-order Greek coefficients of one sphere (order 2N, no
// derivatives, normalised), solve included, for m = 1.5 + 0.01i; the
// projection's four Wigner rows per node dominate at large x.
#include <benchmark/benchmark.h>

#include <complex>

#include "mie/greek.hpp"
#include "mie/mie.hpp"

namespace {

using velkor::mie::Mie;
using velkor::mie::MieOptions;

void BM_GreekFullOrder_m1_5(benchmark::State& state) {
    const double x = static_cast<double>(state.range(0));
    const std::complex<double> m{1.5, 0.01};
    const MieOptions options{std::nullopt, true};
    Mie workspace;
    std::uint64_t terms = 0;
    for (auto _ : state) {
        auto solution = workspace.compute(options, x, m);
        terms = solution.value().n_terms();
        auto greek = solution.value().greek(2 * terms, false);
        benchmark::DoNotOptimize(greek.value().alpha1.data());
    }
    state.counters["terms"] = static_cast<double>(terms);
}

BENCHMARK(BM_GreekFullOrder_m1_5)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
