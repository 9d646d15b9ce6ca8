// Several independent spheres solved in lockstep, one per lane, with the
// same operations in the same order as the one-sphere solve of kernel.hpp,
// so every lane's coefficients, derivatives and absorption sums equal the
// one-sphere results bit for bit.
//
// Why: the one-sphere solve is a chain of dependent complex reciprocals
// (the continued fractions above all), so the divider waits on one chain
// most of the time. Lanes are independent chains; run side by side, their
// divisions overlap. The lanes are the vectors of lanes.hpp: SSE2 on every
// x86-64 processor, and AVX where the processor has it, chosen once at run
// time. AVX divides four doubles in the time SSE2 divides two and halves
// the instructions; both paths make the same operations on every lane, so
// they give the same bits (the tests run both against the one-sphere
// solve).
//
// Lanes of different N run to the largest N, the extra orders of the
// shorter lanes computed and dropped; a lane's continued fraction runs
// unmasked from the highest start among the lanes and is reset to 0 at its
// own start; lanes whose region boundary n_up differs take both region
// forms for the orders in between and keep their own. So a group of
// spheres of like size wastes little, and callers should form such groups. Smith's reciprocal orders the two components by magnitude with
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

// The instruction sets of a lockstep solve.
enum class Path { Sse2, Avx };

// AVX where the processor has it, else SSE2.
Path best_path() noexcept;
bool available(Path path) noexcept;

// Spheres per group: 4 with SSE2, 8 with AVX, each lane value in two
// registers. That keeps enough chains in flight to keep the divider busy
// through the continued fractions, and few enough values that the
// per-order loop stays in registers: two lanes leave the divider idle
// between dependent steps, four registers per value spill and run slower
// (benchmarks/bench_lockstep.cpp).
std::size_t lanes(Path path) noexcept;
inline constexpr std::size_t MAX_LANES = 8;

// One sphere of a lockstep group; N as check_inputs fixed it.
template <class Real>
struct BasicSphere {
    Real x;
    std::complex<Real> m;
    std::uint64_t n_terms;
};

// The continued-fraction buffers of a lockstep group, order by order and
// lane by lane: ratios_mx holds the real parts of order n of every lane,
// then their imaginary parts; the real buffers hold a value per lane and
// order.
template <class Real>
struct LaneState {
    std::vector<Real> ratios_mx;
    std::vector<Real> ratios_x;
    std::vector<Real> ratios_mx_real;
};

// Solves spheres[k] into series[k] and sums[k], k < spheres.size() <= lanes(path),
// as solve() of kernel.hpp does for each alone, on the given path (which
// must be available). Inputs are assumed checked.
template <class Real>
void solve_lanes(Path path, LaneState<Real>& state, std::span<const BasicSphere<Real>> spheres,
                 std::span<Series<Real>* const> series, std::span<AbsorptionSums<Real>> sums, bool derivatives);

}  // namespace kernel

using Sphere = kernel::BasicSphere<double>;

// The workspace of a lockstep solve: up to lanes() spheres at once, each
// lane's result readable as an ordinary MieSolution until the next solve.
class Lockstep {
public:
    explicit Lockstep(kernel::Path path = kernel::best_path()) noexcept : path_(path) {}

    // Spheres per group on this workspace's path.
    std::size_t lanes() const noexcept { return kernel::lanes(path_); }

    // Solves 1 to lanes() spheres whose N come from check_inputs.
    void solve(std::span<const Sphere> spheres, bool derivatives);

    // The solution of lane k of the last solve.
    MieSolution solution(std::size_t lane) const noexcept { return MieSolution(lanes_[lane]); }

private:
    kernel::Path path_;
    kernel::LaneState<double> state_;
    std::array<Mie, kernel::MAX_LANES> lanes_;
};

}  // namespace velkor::mie
