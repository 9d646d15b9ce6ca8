// Size moments of one integration part: the number N = int rho dr, and the
// per-particle averages <r^2> = A / N and <r^3> = V / N with A = int r^2 rho dr
// and V = int r^3 rho dr, with their derivatives with respect to the part's
// requested distribution parameters and error bars.
//
// The densities are unnormalised (their scale depends on the reference radius
// x0), so N is only meaningful as the divisor of averages over the same
// density; <r^2> and <r^3> are absolute. The moments are integrated over ln r
// (dr = r d ln r) with adaptively bisected 15-point Gauss-Kronrod panels, the
// error of a panel being |Kronrod - Gauss| per entry. Derivatives are
// converged relative to the integral of the absolute integrand, since the
// derivative of N may vanish while its integrand does not.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "ensemble/distribution.hpp"
#include "error/error.hpp"

namespace velkor::ensemble::moments {

struct SizeAverages {
    // (d<r^2>/d theta_j, d<r^3>/d theta_j) per requested parameter j, and their error bars.
    std::vector<std::array<double, 2>> mean_derivatives;
    std::vector<std::array<double, 2>> mean_derivative_errors;
    // dN/d theta_j per requested parameter j, and their error bars.
    std::vector<double> number_derivatives;
    std::vector<double> number_derivative_errors;
    // (<r^2>, <r^3>) and their error bars.
    std::array<double, 2> means;
    std::array<double, 2> mean_errors;
    double number;
    double number_error;
};

// The moments of density over [lo, hi], with the derivatives of the
// parameters in the given derivative-output slots, in that order. Panels end
// on the breakpoints that lie strictly inside the range (the radii of a
// table, where the density has kinks) and are never wider than the density's
// log-width / 2, nor 1/2. Refinement stops when every entry meets rtol, when
// no panel can be split, or at 100000 panels; non-convergence is not an
// error, it shows in the error bars. eps widens every error bar of the
// averages by eps times the value (the tail left beyond cutoff ranges).
// InvalidInput only when N is not finite and > 0.
error::Result<SizeAverages> moments(const distribution::Density& density, std::span<const std::uint64_t> slots,
                                    std::span<const double> breakpoints, double lo, double hi, double rtol,
                                    double eps);

// The averages of the integrated moment vector
// K = [N, A, V, dN/d theta_1, dA/d theta_1, dV/d theta_1, ...] and its errors
// E (same layout) for P parameters: quotients with first-order error
// propagation, widened by eps times each value.
error::Result<SizeAverages> averages(std::span<const double> K, std::span<const double> E, std::uint64_t P,
                                     double eps);

}  // namespace velkor::ensemble::moments
