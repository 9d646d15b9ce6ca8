// The series recurrences of one homogeneous sphere: Lorenz-Mie coefficients
// a_n, b_n (n = 1..N), the absorption sum and, on request, their analytic
// derivatives, all in one pass over n.
//
// Conventions: xi_n = psi_n - i chi_n with psi_n(x) = x j_n(x) and
// chi_n(x) = -x y_n(x) (Bohren and Huffman 1983, ch. 4); an absorbing sphere
// has Im m > 0. a_n = (T_a psi_n - psi_{n-1}) / (T_a xi_n - xi_{n-1}) with
// T_a = D_n(mx)/m + n/x, and b_n alike with T_b = m D_n(mx) + n/x, D_n the
// logarithmic derivative of psi_n.
//
// Method: the ratios r_n = j_n/j_{n-1} of both arguments come from downward
// continued fractions started 30 orders above max(N + 1, 1.5|argument|)
// (Lentz 1976; Wiscombe 1980), so D_n is accurate for every m. Up to
// n = floor(x) psi_n and chi_n are carried by their upward recurrence, which
// is stable there; above it only the ratios xi_{n-1}/xi_n, 1/xi_n and
// psi_n/xi_n are carried, since psi_n itself underflows and its upward
// recurrence loses every digit. The absorption sum is written through the
// Wronskian so that weak absorption keeps its digits. Every complex
// reciprocal is Smith's (1962), which neither overflows nor underflows early.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkor::mie::kernel {

// 1/w by Smith's method.
template <class Real>
inline std::complex<Real> reciprocal(std::complex<Real> w) {
    const Real a = w.real();
    const Real b = w.imag();
    if (std::abs(a) >= std::abs(b)) {
        const Real t = b / a;
        const Real d = b * t + a;
        const Real u = Real(1) / d;
        return {u, -(t * u)};
    }
    const Real t = a / b;
    const Real d = a * t + b;
    const Real u = Real(1) / d;
    return {t * u, -u};
}

// The first order of a downward continued fraction for r_n of an argument
// of this magnitude: 30 orders above max(N + 1, ceil(1.5 |argument|)).
template <class Real>
std::uint64_t continued_fraction_start(std::uint64_t n_terms, Real magnitude);

// The continued-fraction buffers of one workspace; element n holds the ratio
// of order n.
template <class Real>
struct BasicState {
    // r_n(mx), n = 1..N+1; element 0 is 0.
    std::vector<std::complex<Real>> ratios_mx;
    // r_n(x) for the orders above the upward-recurrence region.
    std::vector<Real> ratios_x;
    // r_n(mx) of a real m, before it joins `ratios_mx`.
    std::vector<Real> ratios_mx_real;

    // Resizes `buffer` to N + 2 zeros and writes r_n(y), from <= n <= N + 1.
    static void ratios_real(std::vector<Real>& buffer, std::uint64_t from, std::uint64_t n_terms, Real y);
    // Resizes `buffer` to N + 2 zeros and writes r_n(z), 1 <= n <= N + 1.
    static void ratios_complex(std::vector<std::complex<Real>>& buffer, std::uint64_t n_terms, std::complex<Real> z);
};

using State = BasicState<double>;

// Positions of the six coefficient sequences, in their fixed order.
enum SeriesIndex : std::size_t { A = 0, B = 1, DA_DX = 2, DA_DM = 3, DB_DX = 4, DB_DM = 5 };

template <class Real>
using Series = std::array<std::vector<std::complex<Real>>, 6>;

template <class Real>
struct AbsorptionSums {
    // S_abs = sum (2n+1)(Re a_n - |a_n|^2 + Re b_n - |b_n|^2).
    Real absorption = 0;
    // dS_abs/dx, dS_abs/d(Re m), dS_abs/d(Im m); zeros without derivatives.
    std::array<Real, 3> derivatives{};
};

// Fills `series` with a_n and b_n (and, with `derivatives`, the four
// derivative sequences; otherwise those stay empty) for n = 1..N and returns
// the absorption sums. Inputs are assumed checked: x > 0, N >= 1, m != 0.
template <class Real>
AbsorptionSums<Real> solve(BasicState<Real>& state, Series<Real>& series, std::uint64_t n_terms, Real x,
                           std::complex<Real> m, bool derivatives);

}  // namespace velkor::mie::kernel
