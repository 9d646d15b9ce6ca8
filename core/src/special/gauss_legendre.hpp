// The n-point Gauss-Legendre rule on [-1, 1]: the roots of the Legendre
// polynomial P_n in ascending order and their weights 2/((1 - x^2) P_n'(x)^2).
//
// Up to 100 points each root is polished by Newton's method on the three-term
// recurrence in double-double arithmetic, started from Tricomi's estimate
// (DLMF 18.16.6), and rounded to float64 once at the end, so nodes and
// weights are correctly rounded or nearly so. From 101 points on the rule
// comes from Bessel-zero asymptotics (gauss_legendre_asymptotic), which are
// as accurate there and cost O(n) without iteration.
//
// The rule is exactly symmetric: nodes[n-1-i] = -nodes[i], weights[n-1-i] =
// weights[i], and the middle node of an odd rule is +0.0. Callers that
// project onto even and odd functions rely on this.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "scalar/dd.hpp"

namespace velkor::special::gauss_legendre {

inline constexpr std::uint64_t MAX_GAUSS_LEGENDRE_POINTS = 131072;

// Rules of at most this many points come from Newton's method.
inline constexpr std::uint64_t MAX_NEWTON_POINTS = 100;

struct Rule {
    std::vector<double> nodes;    // ascending
    std::vector<double> weights;  // weights[i] belongs to nodes[i]
};

// The n-point rule, or InvalidInput for n = 0 or n > MAX_GAUSS_LEGENDRE_POINTS
// (refused before anything is allocated), or NotConverged when a Newton
// iteration fails (achieved: the last step, requested: 2^-90).
error::Result<Rule> gauss_legendre(std::uint64_t n);

// The coefficients of the three-term recurrence
// P_j = A[j] x P_{j-1} - B[j] P_{j-2}, A[j] = (2j-1)/j, B[j] = (j-1)/j,
// in double-double, for j = 0..n (A[0] = B[0] = 0, unused).
class Recurrence {
public:
    using DoubleDouble = scalar::dd::DoubleDouble;

    explicit Recurrence(std::uint64_t n);

    // P_n(x) and P_n'(x).
    std::pair<DoubleDouble, DoubleDouble> legendre_and_derivative(std::uint64_t n, DoubleDouble x) const;

    // The i-th largest root of P_n (i = 0 the largest, i < ceil(n/2)) and its
    // weight, or NotConverged.
    error::Result<std::pair<DoubleDouble, DoubleDouble>> root_and_weight(std::uint64_t n, std::uint64_t i) const;

    const std::vector<DoubleDouble>& A() const { return A_; }
    const std::vector<DoubleDouble>& B() const { return B_; }

private:
    std::vector<DoubleDouble> A_;
    std::vector<DoubleDouble> B_;
};

}  // namespace velkor::special::gauss_legendre
