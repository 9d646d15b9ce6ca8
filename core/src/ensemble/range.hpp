// Tail cutoffs: a finite radius range for a density that extends over all
// radii (lognormal, gamma, modified gamma).
//
// The range is grown outward from a start radius in steps of
// h = min(w / 2, 1/2) in ln r on both sides, each step integrated with the
// 15-point Kronrod rule. A side stops once, for every requested power p,
// the part of int r^p rho dr still beyond it, estimated as the geometric
// series of its last step contributions S (1 + q + q^2 + ...) with
// q = S / S_previous, is within tol of the running total of both sides.
// The series is a sound estimate where the tail decays at least
// geometrically in ln r, as the tails of these densities do; every side takes
// at least two steps, so a single step can never look like a whole tail.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

#include "ensemble/distribution.hpp"
#include "error/error.hpp"

namespace velkor::ensemble::range {

// The step in ln r for a density of log-width w: min(w / 2, 1/2), and 1/2
// when w is +inf or not-a-number. Also the widest first panel of the moments.
inline double step(double w) { return 0.5 * w < 0.5 ? 0.5 * w : 0.5; }

// (r_lo, r_hi) around start such that, for each power p (one to three of
// them), the moments int r^p rho dr beyond either end are estimated below
// tol times the moment over the range. x0 and w are the density's reference
// radius and log-width; a w of +inf or not-a-number steps by 1/2.
// InvalidInput when a step integral is not finite, or when 400 steps on a
// side do not reach the tails.
error::Result<std::pair<double, double>> cutoffs(const distribution::Density& density, double x0, double w,
                                                 std::span<const std::int32_t> powers, double start, double tol);

}  // namespace velkor::ensemble::range
