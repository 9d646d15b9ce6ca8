// Gauss-Legendre rules of many points without iteration: every node and
// weight comes directly from the asymptotic expansions of Bogaert (2014,
// "Iteration-free computation of Gauss-Legendre quadrature nodes and
// weights", SIAM J. Sci. Comput. 36, A1008), in terms of the zeros j_{0,k} of
// the Bessel function J0 and of J1(j_{0,k})^2. From about 100 points on the
// truncated expansions are exact to float64 rounding.
//
// The work is O(n) float64 operations; double-double enters only through the
// argument reduction and series of the sines and cosines, which keeps the
// node angles near +-1 accurate. The evaluation order of every expression is
// fixed, so that the rule is bit-for-bit reproducible.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace velkor::special::gauss_legendre_asymptotic {

// The first 20 positive zeros of J0; beyond them McMahon's expansion is exact
// to float64.
inline constexpr std::array<double, 20> BESSEL_J0_ZEROS = {
    2.404825557695773,  5.520078110286311,  8.653727912911013,  11.791534439014281,
    14.930917708487787, 18.071063967910924, 21.21163662987926,  24.352471530749302,
    27.493479132040257, 30.634606468431976, 33.77582021357357,  36.917098353664045,
    40.05842576462824,  43.19979171317673,  46.341188371661815, 49.482609897397815,
    52.624051841115,    55.76551075501998,  58.90698392608094,  62.04846919022717,
};

// J1(j_{0,k})^2 for k = 1..10; beyond them the asymptotic series is exact to
// float64.
inline constexpr std::array<double, 10> BESSEL_J1_SQUARED = {
    0.2695141239419169,   0.1157801385822037,  0.07368635113640822, 0.05403757319811628,
    0.04266142901724309,  0.0352421034909961,  0.030021070103054673, 0.02614739149530809,
    0.023159121824691393, 0.02078382912226786,
};

// Fills the n-point rule (101 <= n <= 131072) in ascending order of nodes:
// nodes and weights must hold n values. The rule is exactly symmetric and
// the middle node of an odd rule is +0.0.
void fill_rule(std::uint64_t n, std::span<double> nodes, std::span<double> weights);

}  // namespace velkor::special::gauss_legendre_asymptotic
