// Time of one wavelength of the ensemble engine for a lognormal of median
// radius 0.5 um and width e^0.5 at 0.55 um, m = 1.45 + 0.001i: the cross
// sections at several tolerances, and all Greek orders at rtol 1e-6 (also
// for median 2 um and width 2, which reaches x of about 4000). The counter
// `panels` is the final panel count; pass 2 solves 15 spheres per panel.
// Run with VELKOR_NUM_THREADS=1 for one-core figures (the pool's size is
// fixed at its first use).
#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <vector>

#include "ensemble/engine.hpp"

namespace {

using namespace velkor::ensemble;

void wavelength(benchmark::State& state, double median, double width, double rtol, bool greek) {
    std::vector<Component> components;
    components.push_back({{{1.45, 0.001}}, distribution::Lognormal{median, width}, 1.0});
    EnsembleOptions options;
    options.rtol = rtol;
    options.max_panels = 100000;
    if (greek) options.greek = GreekRequest::all_orders();
    const std::vector<double> lambda{0.55};
    std::uint64_t panels = 0;
    for (auto _ : state) {
        auto result = engine::run(components, lambda, options);
        panels = result.value()[0].panels;
        benchmark::DoNotOptimize(result.value()[0].values.scalars[0]);
    }
    state.counters["panels"] = static_cast<double>(panels);
}

void BM_CrossSections(benchmark::State& state) {
    wavelength(state, 0.5, std::exp(0.5), std::pow(10.0, -static_cast<double>(state.range(0))), false);
}
void BM_AllOrders(benchmark::State& state) { wavelength(state, 0.5, std::exp(0.5), 1e-6, true); }
void BM_AllOrdersLarge(benchmark::State& state) { wavelength(state, 2.0, 2.0, 1e-6, true); }

// 32 wavelengths of a 2 um lognormal, spread over the pool.
void BM_Wavelengths32(benchmark::State& state) {
    std::vector<Component> components;
    std::vector<double> lambdas;
    std::vector<std::complex<double>> m;
    for (int k = 0; k < 32; ++k) {
        lambdas.push_back(0.4 + 0.02 * k);
        m.emplace_back(1.45, 0.001);
    }
    components.push_back({m, distribution::Lognormal{2.0, 1.5}, 1.0});
    EnsembleOptions options;
    options.rtol = 1e-6;
    options.max_panels = 100000;
    for (auto _ : state) benchmark::DoNotOptimize(engine::run(components, lambdas, options).value()[0].panels);
}

BENCHMARK(BM_CrossSections)->DenseRange(4, 8, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllOrders)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllOrdersLarge)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_Wavelengths32)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
