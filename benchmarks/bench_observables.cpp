// Time of the observables of one solved sphere (m = 1.5 + 0.01i): the
// efficiencies per sphere (solve included, as mie_efficiencies runs it) and
// the amplitude sums per (cosine, term) on a solution computed once.
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <vector>

#include "mie/mie.hpp"

namespace {

using velkor::mie::Mie;
using velkor::mie::MieOptions;

const std::complex<double> M(1.5, 0.01);

void BM_Efficiencies(benchmark::State& state) {
    const double x = static_cast<double>(state.range(0));
    const MieOptions options;
    Mie workspace;
    for (auto _ : state) {
        auto solution = workspace.solve(options, false, x, M);
        benchmark::DoNotOptimize(solution.value().efficiencies());
    }
}

void BM_Amplitudes(benchmark::State& state) {
    const double x = static_cast<double>(state.range(0));
    const MieOptions options;
    Mie workspace;
    auto solution = workspace.solve(options, false, x, M).value();
    std::vector<double> mu(181);
    for (std::size_t i = 0; i < mu.size(); ++i) mu[i] = std::cos(static_cast<double>(i) * M_PI / 180.0);
    std::vector<std::complex<double>> s1(mu.size()), s2(mu.size());
    for (auto _ : state) {
        auto status = solution.amplitudes(mu, {std::span(s1), std::span(s2)});
        benchmark::DoNotOptimize(status.ok());
        benchmark::DoNotOptimize(s1.data());
    }
    const double cells = static_cast<double>(mu.size() * solution.n_terms());
    state.counters["ns_per_cosine_term"] =
        benchmark::Counter(cells * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_Efficiencies)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_Amplitudes)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
