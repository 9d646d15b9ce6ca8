// The one-sphere solve against the lockstep solve on the same spheres, in
// one process: groups of LANES equal spheres at fixed x and m (counter
// ns_per_term: time per sphere and series term), and a log-uniform sample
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

const MieOptions OPTIONS{std::nullopt, true};

std::vector<Sphere> spheres(const std::vector<double>& x, std::complex<double> m) {
    std::vector<Sphere> result;
    for (double xi : x) result.push_back({xi, m, *velkor::mie::check_inputs(xi, m, OPTIONS)});
    return result;
}

void one_at_a_time(benchmark::State& state, const std::vector<Sphere>& group, bool derivatives) {
    Mie workspace;
    for (auto _ : state)
        for (const Sphere& s : group) benchmark::DoNotOptimize(workspace.solve(OPTIONS, derivatives, s.x, s.m)->absorption());
}

void in_lockstep(benchmark::State& state, const std::vector<Sphere>& group, bool derivatives) {
    Lockstep lockstep;
    for (auto _ : state) {
        for (std::size_t start = 0; start < group.size(); start += Lockstep::LANES) {
            const std::size_t count = std::min(Lockstep::LANES, group.size() - start);
            lockstep.solve(std::span(group).subspan(start, count), derivatives);
            benchmark::DoNotOptimize(lockstep.solution(0).absorption());
        }
    }
}

void per_term(benchmark::State& state, const std::vector<Sphere>& group) {
    double terms = 0;
    for (const Sphere& s : group) terms += static_cast<double>(s.n_terms);
    state.counters["ns_per_term"] =
        benchmark::Counter(terms * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Equal(benchmark::State& state, bool lockstep, bool derivatives, double x, std::complex<double> m) {
    const std::vector<Sphere> group = spheres(std::vector<double>(Lockstep::LANES, x), m);
    lockstep ? in_lockstep(state, group, derivatives) : one_at_a_time(state, group, derivatives);
    per_term(state, group);
}

std::vector<Sphere> log_uniform(bool sorted) {
    std::mt19937_64 rng(20261212);
    std::uniform_real_distribution<double> u(std::log(0.1), std::log(100.0));
    std::vector<double> x(4096);
    for (double& xi : x) xi = std::exp(u(rng));
    if (sorted) std::ranges::sort(x);
    return spheres(x, {1.5, 0.01});
}

void BM_LogUniform(benchmark::State& state, bool lockstep, bool sorted, bool derivatives) {
    const std::vector<Sphere> group = log_uniform(sorted);
    lockstep ? in_lockstep(state, group, derivatives) : one_at_a_time(state, group, derivatives);
    per_term(state, group);
    state.counters["ns_per_sphere"] = benchmark::Counter(
        static_cast<double>(group.size()) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

#define EQUAL(name, x, re, im)                                                      \
    BENCHMARK_CAPTURE(BM_Equal, one_##name, false, false, x, {re, im});             \
    BENCHMARK_CAPTURE(BM_Equal, lockstep_##name, true, false, x, {re, im});         \
    BENCHMARK_CAPTURE(BM_Equal, one_d_##name, false, true, x, {re, im});            \
    BENCHMARK_CAPTURE(BM_Equal, lockstep_d_##name, true, true, x, {re, im})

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

BENCHMARK_CAPTURE(BM_LogUniform, one, false, false, false);
BENCHMARK_CAPTURE(BM_LogUniform, lockstep_drawn, true, false, false);
BENCHMARK_CAPTURE(BM_LogUniform, lockstep_sorted, true, true, false);
BENCHMARK_CAPTURE(BM_LogUniform, one_d, false, false, true);
BENCHMARK_CAPTURE(BM_LogUniform, lockstep_sorted_d, true, true, true);

}  // namespace

BENCHMARK_MAIN();
