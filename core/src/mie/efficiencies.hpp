// Efficiencies of one sphere from its series coefficients, and their
// Jacobian with respect to x, Re m and Im m.
//
// The three series sums (Bohren and Huffman 1983, eqs. 4.61, 4.62 and
// 4.82 for the backscatter; van de Hulst 1957 for the asymmetry sum) are
// formed in one place, `value_sums`, because the phase-matrix scale and the
// Greek normalisation reuse them and must agree with the efficiencies to
// the bit. The efficiencies are Q_ext, Q_sca, Q_abs, Q_back, g in that
// order everywhere; Q_ext is Q_sca + Q_abs with Q_abs from the absorption
// sum of the solve, never from the extinction sum, which loses the small
// absorption of weakly absorbing spheres to cancellation. Q_back is
// |B|^2 / x^2 (4 pi times the backscattering cross-section per unit
// geometric cross-section). g is 0 when nothing scatters.
#pragma once

#include <array>
#include <complex>
#include <span>

namespace velkor::mie {

// Q_ext, Q_sca, Q_abs, Q_back, g.
using Efficiencies = std::array<double, 5>;
// Rows d/dx, d/d(Re m), d/d(Im m); columns in the order of Efficiencies.
using EfficienciesJacobian = std::array<Efficiencies, 3>;

namespace efficiencies {

template <class Real>
struct ValueSums {
    // B = sum (2n+1) (-1)^n (a_n - b_n)
    std::complex<Real> backscatter{};
    // S = sum (2n+1) (|a_n|^2 + |b_n|^2)
    Real scattering = 0;
    // T = sum n(n+2)/(n+1) Re(a_{n+1} a_n* + b_{n+1} b_n*) + (2n+1)/(n(n+1)) Re(a_n b_n*)
    Real asymmetry = 0;
};

// The sums over the first N = a.size() terms; b must be at least as long.
template <class Real>
ValueSums<Real> value_sums(std::span<const std::complex<Real>> a, std::span<const std::complex<Real>> b);

}  // namespace efficiencies

using ValueSums = efficiencies::ValueSums<double>;

}  // namespace velkor::mie
