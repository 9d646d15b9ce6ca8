// The one-sphere solve against the lockstep solve on the same spheres, in
// one process, on both instruction paths (SSE2, and AVX where the processor
// has it): groups of equal spheres at fixed x and m, as many as the wider
// path takes (counter ns_per_term: time per sphere and series term), and a
// log-uniform sample
// of x in [0.1, 100] taken in the order drawn and sorted by size, the way
// the array functions group it (counter ns_per_sphere).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "mie/domain.hpp"
#include "mie/lockstep.hpp"
#include "mie/mie.hpp"

namespace {

using velkor::mie::Lockstep;
using velkor::mie::Mie;
using velkor::mie::MieOptions;
using velkor::mie::Sphere;
using velkor::mie::kernel::Path;

// Selects the solver: One calls Mie::solve for each sphere, while Sse2 and Avx run Lockstep on
// that instruction path.
enum Mode { One, Sse2, Avx };

// Shared by check_inputs and every solve, so the term count stored in each Sphere matches the
// options the spheres are solved with.
const MieOptions OPTIONS{std::nullopt, true};

std::vector<Sphere> spheres(const std::vector<double>& x, std::complex<double> m) {
    std::vector<Sphere> result;
    // Each Sphere keeps the n_terms that check_inputs found, which per_term later sums.
    for (double xi : x) result.push_back({xi, m, *velkor::mie::check_inputs(xi, m, OPTIONS)});
    return result;
}

void one_at_a_time(benchmark::State& state, const std::vector<Sphere>& group, bool derivatives) {
    // One workspace serves every sphere of every iteration.
    Mie workspace;
    for (auto _ : state)
        for (const Sphere& s : group)
            benchmark::DoNotOptimize(workspace.solve(OPTIONS, derivatives, s.x, s.m)->absorption());
}

void in_lockstep(benchmark::State& state, const std::vector<Sphere>& group, bool derivatives, Path path) {
    // A processor without AVX reports an error for the Avx variants instead of timing them.
    if (!velkor::mie::kernel::available(path)) {
        state.SkipWithError("this processor lacks AVX");
        return;
    }
    Lockstep lockstep(path);
    for (auto _ : state) {
        // Cuts the group into chunks of lanes() spheres, the last taking the remainder: with 4
        // lanes and 10 spheres, starts 0, 4, 8 give counts 4, 4 and min(4, 2) = 2.
        for (std::size_t start = 0; start < group.size(); start += lockstep.lanes()) {
            const std::size_t count = std::min(lockstep.lanes(), group.size() - start);
            lockstep.solve(std::span(group).subspan(start, count), derivatives);
            // Reading lane 0 keeps each lockstep solve from being optimised away.
            benchmark::DoNotOptimize(lockstep.solution(0).absorption());
        }
    }
}

void per_term(benchmark::State& state, const std::vector<Sphere>& group) {
    double terms = 0;
    for (const Sphere& s : group) terms += static_cast<double>(s.n_terms);
    // A rate counter of terms·1e-9 per iteration, inverted, reads as nanoseconds per term: 8
    // spheres of 100 terms solved in 40 µs give 50 ns per term.
    state.counters["ns_per_term"] =
        benchmark::Counter(terms * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void run(benchmark::State& state, Mode mode, const std::vector<Sphere>& group, bool derivatives) {
    if (mode == One)
        one_at_a_time(state, group, derivatives);
    else
        in_lockstep(state, group, derivatives, mode == Avx ? Path::Avx : Path::Sse2);
    per_term(state, group);
}

void BM_Equal(benchmark::State& state, Mode mode, bool derivatives, double x, std::complex<double> m) {
    // MAX_LANES copies of one x fill every lockstep group on either path, and all lanes need the
    // same number of terms.
    run(state, mode, spheres(std::vector<double>(velkor::mie::kernel::MAX_LANES, x), m), derivatives);
}

std::vector<Sphere> log_uniform(bool sorted) {
    // The fixed seed gives every variant the same 4096 values.
    std::mt19937_64 rng(20261212);
    std::uniform_real_distribution<double> u(std::log(0.1), std::log(100.0));
    std::vector<double> x(4096);
    // The exponential of a uniform logarithm makes x log-uniform in [0.1, 100].
    for (double& xi : x) xi = std::exp(u(rng));
    // After sorting, spheres of close size fall into the same lockstep chunk.
    if (sorted) std::ranges::sort(x);
    return spheres(x, {1.5, 0.01});
}

void BM_LogUniform(benchmark::State& state, Mode mode, bool sorted, bool derivatives) {
    const std::vector<Sphere> group = log_uniform(sorted);
    run(state, mode, group, derivatives);
    // Added beside ns_per_term: the 4096 spheres of one iteration, as nanoseconds per sphere.
    state.counters["ns_per_sphere"] =
        benchmark::Counter(static_cast<double>(group.size()) * 1e-9,
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Registers six cases per size and index: the three modes, each without and with derivatives,
// named with a one_, sse2_ or avx_ prefix and _d_ for derivatives.
#define EQUAL(name, x, re, im)                                          \
    BENCHMARK_CAPTURE(BM_Equal, one_##name, One, false, x, {re, im});   \
    BENCHMARK_CAPTURE(BM_Equal, sse2_##name, Sse2, false, x, {re, im}); \
    BENCHMARK_CAPTURE(BM_Equal, avx_##name, Avx, false, x, {re, im});   \
    BENCHMARK_CAPTURE(BM_Equal, one_d_##name, One, true, x, {re, im});  \
    BENCHMARK_CAPTURE(BM_Equal, sse2_d_##name, Sse2, true, x, {re, im}); \
    BENCHMARK_CAPTURE(BM_Equal, avx_d_##name, Avx, true, x, {re, im})

EQUAL(x0_1_m1_5, 0.1, 1.5, 0.01);
EQUAL(x1_m1_5, 1.0, 1.5, 0.01);
EQUAL(x10_m1_5, 10.0, 1.5, 0.01);
EQUAL(x100_m1_5, 100.0, 1.5, 0.01);
EQUAL(x1000_m1_5, 1000.0, 1.5, 0.01);
EQUAL(x100_m1_5_real, 100.0, 1.5, 0.0);
EQUAL(x0_1_m10, 0.1, 10.0, 10.0);
EQUAL(x100_m10, 100.0, 10.0, 10.0);
EQUAL(x1000_m10, 1000.0, 10.0, 10.0);
EQUAL(x10000_m10, 10000.0, 10.0, 10.0);

// The per-sphere solve runs only on the drawn order, SSE2 on both orders, AVX only sorted; with
// derivatives, SSE2 is sorted only.
BENCHMARK_CAPTURE(BM_LogUniform, one, One, false, false);
BENCHMARK_CAPTURE(BM_LogUniform, sse2_drawn, Sse2, false, false);
BENCHMARK_CAPTURE(BM_LogUniform, sse2_sorted, Sse2, true, false);
BENCHMARK_CAPTURE(BM_LogUniform, avx_sorted, Avx, true, false);
BENCHMARK_CAPTURE(BM_LogUniform, one_d, One, false, true);
BENCHMARK_CAPTURE(BM_LogUniform, sse2_sorted_d, Sse2, true, true);
BENCHMARK_CAPTURE(BM_LogUniform, avx_sorted_d, Avx, true, true);

}  // namespace

BENCHMARK_MAIN();
