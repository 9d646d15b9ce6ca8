// Tail cutoffs by stepping outward in ln r (see range.hpp).
#include "ensemble/range.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

#include "ensemble/quadrature.hpp"
#include "error/fault.hpp"
#include "error/format.hpp"

namespace velkor::ensemble::range {

namespace {

using error::Error;
using format::format;

// Step budget per side; with h at most 1/2 this bounds each side at 200 in ln r, as the failure
// message reports.
constexpr int max_steps = 400;
constexpr double infinity = std::numeric_limits<double>::infinity();

// The state of one side of the walk.
struct Side {
    // The sign applied to h, so both sides share one stepping rule.
    double direction;  // -1 below the start, +1 above
    double edge;       // current end of the range, in ln r
    // Starts at +inf so the first ratio q is contribution / inf = 0, which passes the q < 1 test
    // and leaves only the tol test.
    std::array<double, 3> previous;  // the side's last step contribution per moment
    bool done = false;
};

}  // namespace

// Both sides start at ln(start) and advance one panel of width h per round, left side first.
// `total` is shared, so each side's stopping test sees the mass both sides have gathered so far.
error::Result<std::pair<double, double>> cutoffs(const distribution::Density& density, double x0, double w,
                                                 std::span<const std::int32_t> powers, double start, double tol) {
    VELKOR_ASSERT(!powers.empty() && powers.size() <= 3, "one to three powers for the tail cutoffs");
    const std::size_t moments = powers.size();
    const double h = step(w);

    std::array<double, 3> total = {0.0, 0.0, 0.0};
    std::array<Side, 2> sides = {
        Side{-1.0, std::log(start), {infinity, infinity, infinity}},
        Side{+1.0, std::log(start), {infinity, infinity, infinity}},
    };

    for (int n = 0; n < max_steps; ++n) {
        for (Side& side : sides) {
            if (side.done) continue;
            const double next = side.direction * h + side.edge;
            // Orders the panel ends so the half-width s stays positive on the left side as well.
            const double lo = side.direction < 0.0 ? next : side.edge;
            const double hi = side.direction < 0.0 ? side.edge : next;
            const double c = (lo + hi) * 0.5;
            const double s = (hi - lo) * 0.5;

            std::array<double, 3> contribution = {0.0, 0.0, 0.0};
            for (std::size_t i = 0; i < quadrature::nodes; ++i) {
                const double r = std::exp(c + s * quadrature::abscissa[i]);
                const double rho = density.eval(x0, r, {});
                // Integrating in ln r needs dr = r d(ln r), hence the extra factor r; the panel
                // half-width s scales the Kronrod weight.
                const double mass = s * quadrature::kronrod[i] * r * rho;
                for (std::size_t k = 0; k < moments; ++k) {
                    contribution[k] += std::pow(r, static_cast<double>(powers[k])) * mass;
                }
            }
            for (std::size_t k = 0; k < moments; ++k) {
                // The check comes before edge and total change, so a non-finite panel returns at
                // once. The reported radius is the panel's outer end.
                if (!std::isfinite(contribution[k])) {
                    return Error::invalid_input(format(
                        "the size distribution's density is not finite near r = {:e}", std::exp(next)));
                }
            }
            side.edge = next;

            bool settled = true;
            for (std::size_t k = 0; k < moments; ++k) {
                total[k] += contribution[k];
                // When the previous contribution was zero and this one is not, q is +inf and the
                // moment stays open. Zero over zero is never tested, because a zero contribution
                // settles first.
                const double q = contribution[k] / side.previous[k];
                side.previous[k] = contribution[k];
                // The geometric tail S (1 + q + q^2 + ...) within tol of the
                // total; q >= 1 or not-a-number leaves the moment open.
                const bool moment_settled =
                    contribution[k] == 0.0 || (q < 1.0 && tol * total[k] >= contribution[k] / (1.0 - q));
                settled = settled && moment_settled;
            }
            // n >= 1 forces a second step, because the first always has q = 0 and could never be
            // judged as a tail.
            side.done = settled && n >= 1;
        }
        // sides[0] is the lower side, so the pair is (r_lo, r_hi) back in radius.
        if (sides[0].done && sides[1].done) return std::pair{std::exp(sides[0].edge), std::exp(sides[1].edge)};
    }
    return Error::invalid_input(format("the size distribution is too broad: its tails do not decay within e^{} of r = {:e}",
                                       max_steps * h, start));
}

}  // namespace velkor::ensemble::range
