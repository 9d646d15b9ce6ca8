// Time of the special functions: Gauss-Legendre rules (Newton in
// double-double up to 100 points, Bessel-zero asymptotics above) and one
// Wigner d row by recurrence in the degree.
#include <benchmark/benchmark.h>

#include <vector>

#include "special/gauss_legendre.hpp"
#include "special/wigner.hpp"

namespace {

void BM_GaussLegendre(benchmark::State& state) {
    const auto n = static_cast<std::uint64_t>(state.range(0));
    for (auto _ : state) {
        auto rule = velkor::special::gauss_legendre::gauss_legendre(n);
        benchmark::DoNotOptimize(rule.value().nodes.data());
    }
}

void BM_WignerRow(benchmark::State& state) {
    std::vector<double> row(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto status = velkor::special::wigner::wigner_d(2, -2, 0.37, row);
        benchmark::DoNotOptimize(row.data());
        benchmark::DoNotOptimize(status.ok());
    }
    state.counters["ns_per_degree"] = benchmark::Counter(
        static_cast<double>(row.size()) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_GaussLegendre)->Arg(100)->Arg(1000)->Arg(131072)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WignerRow)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
