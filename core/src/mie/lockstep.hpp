// Several independent spheres solved in lockstep, one per lane, with the
// same operations in the same order as the one-sphere solve of kernel.hpp,
// so every lane's coefficients, derivatives and absorption sums equal the
// one-sphere results bit for bit.
//
// Why: the one-sphere solve is a chain of dependent complex reciprocals
// (the continued fractions above all), so the divider waits on one chain
// most of the time. Lanes are independent chains; run side by side, their
// divisions overlap. The lanes are the SSE2 vectors of lanes.hpp, the
// x86-64 baseline, so there is one path for every processor and no
// run-time choice that could differ in bits.
//
// Lanes of different N run to the largest N, the extra orders of the
// shorter lanes computed and dropped; lanes whose region boundary n_up
// differs take both region forms for the orders in between and keep their
// own. Smith's reciprocal orders the two components by magnitude with
// selects instead of a branch, and the rare exactly zero denominator of a
// continued fraction is replaced per lane as in the one-sphere solve. A
// complex product whose naive parts are both not-a-number is finished by
// the run-time library in the one-sphere solve; a lane that meets one
// would show a not-a-number in its outputs, and such a lane is solved again
// alone.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mie/kernel.hpp"
#include "mie/lanes.hpp"
#include "mie/mie.hpp"

namespace velkor::mie {

namespace kernel {

// Four lanes: two SSE2 registers per lane vector, enough chains in flight
// to keep the divider busy through the continued fractions (see the
// benchmarks in benchmarks/bench_mie.cpp).
inline constexpr std::size_t LANES = 4;

// One sphere of a lockstep group; N as check_inputs fixed it.
template <class Real>
struct BasicSphere {
    Real x;
    std::complex<Real> m;
    std::uint64_t n_terms;
};

template <class Real>
struct Lanes {
    using Vector = lanes::Vector<Real, LANES>;
};

// The continued-fraction buffers of a lockstep group; element n holds the
// ratios of order n of every lane (real and imaginary parts for mx).
template <class Real>
struct LaneState {
    std::vector<std::array<typename Lanes<Real>::Vector, 2>> ratios_mx;
    std::vector<typename Lanes<Real>::Vector> ratios_x;
    std::vector<typename Lanes<Real>::Vector> ratios_mx_real;
};

// Solves spheres[k] into series[k] and sums[k], k < spheres.size() <= LANES,
// as solve() of kernel.hpp does for each alone. Inputs are assumed checked.
template <class Real>
void solve_lanes(LaneState<Real>& state, std::span<const BasicSphere<Real>> spheres,
                 std::span<Series<Real>* const> series, std::span<AbsorptionSums<Real>> sums, bool derivatives);

}  // namespace kernel

using Sphere = kernel::BasicSphere<double>;

// The workspace of a lockstep solve: up to LANES spheres at once, each
// lane's result readable as an ordinary MieSolution until the next solve.
class Lockstep {
public:
    static constexpr std::size_t LANES = kernel::LANES;

    Lockstep() = default;

    // Solves 1 to LANES spheres whose N come from check_inputs.
    void solve(std::span<const Sphere> spheres, bool derivatives);

    // The solution of lane k of the last solve.
    MieSolution solution(std::size_t lane) const noexcept { return MieSolution(lanes_[lane]); }

private:
    kernel::LaneState<double> state_;
    std::array<Mie, LANES> lanes_;
};

}  // namespace velkor::mie
