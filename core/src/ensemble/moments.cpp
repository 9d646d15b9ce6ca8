// Adaptive integration of the size moments over ln r (see moments.hpp).
//
// Every iteration judges all panels against the totals of the current list,
// and splits a panel when it holds more than its share (1/M of the
// tolerance, M panels) of an entry whose total error is still too large.
// Panels kept from one iteration to the next are not evaluated again: the
// evaluation of a panel depends on its ends only, so the result is the same.
#include "ensemble/moments.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "ensemble/quadrature.hpp"
#include "ensemble/range.hpp"
#include "error/fault.hpp"
#include "error/format.hpp"

namespace velkor::ensemble::moments {

namespace {

using error::Error;
using format::format;

// The list size is checked only at the top of an iteration, so the last split may take it up to
// twice this before the totals are returned unconverged.
constexpr std::size_t max_panels = 100000;
// Narrower panels in ln r are no longer split: their nodes would coincide.
constexpr double narrowest = 1e-10;

// Entries 0..2 are the integrals of rho, r^2 rho and r^3 rho over r, taken in ln r; entries 3 + 3j
// onward are the same with the density's derivative in slot j in place of rho.
struct Panel {
    double lo;
    double hi;
    std::vector<double> kronrod;   // K, the moment vector
    std::vector<double> error;     // E = |K - G|
    std::vector<double> absolute;  // B: the Kronrod rule on |integrand|, 0 for the three values
};

// Maps the shared abscissae from [-1, 1] onto [lo, hi] and sums both the Kronrod and the embedded
// Gauss weights over the same nodes, so E = |K - G| costs no extra density evaluations. d is
// scratch that the density fills at each node and must hold parameter_count entries.
void evaluate(Panel& panel, const distribution::Density& density, double x0, std::span<const std::uint64_t> slots,
              std::vector<double>& d) {
    const std::size_t length = 3 + 3 * slots.size();
    std::vector<double> gauss(length, 0.0);
    panel.kronrod.assign(length, 0.0);
    panel.absolute.assign(length, 0.0);
    const double m = (panel.lo + panel.hi) * 0.5;
    const double s = (panel.hi - panel.lo) * 0.5;
    for (std::size_t i = 0; i < quadrature::nodes; ++i) {
        const double r = std::exp(m + s * quadrature::abscissa[i]);
        const double wK = s * quadrature::kronrod[i];
        const double wG = s * quadrature::gauss[i];
        const double rho = density.eval(x0, r, d);
        const double r2 = r * r;
        const double r3 = r * r2;
        // The factor r is the Jacobian dr = r d(ln r).
        const double uK = wK * rho * r;
        const double uG = wG * rho * r;
        panel.kronrod[0] += uK;
        panel.kronrod[1] += r2 * uK;
        panel.kronrod[2] += r3 * uK;
        gauss[0] += uG;
        gauss[1] += r2 * uG;
        gauss[2] += r3 * uG;
        for (std::size_t j = 0; j < slots.size(); ++j) {
            const double v = d[slots[j]] * r;
            const std::size_t at = 3 + 3 * j;
            panel.kronrod[at] += wK * v;
            panel.kronrod[at + 1] += wK * (v * r2);
            panel.kronrod[at + 2] += wK * (v * r3);
            gauss[at] += wG * v;
            gauss[at + 1] += wG * (v * r2);
            gauss[at + 2] += wG * (v * r3);
            // Derivatives may change sign, so their tolerance comes from the integral of their
            // absolute value; the three values use |K| instead.
            panel.absolute[at] += wK * std::abs(v);
            panel.absolute[at + 1] += wK * std::abs(v * r2);
            panel.absolute[at + 2] += wK * std::abs(v * r3);
        }
    }
    panel.error.resize(length);
    for (std::size_t k = 0; k < length; ++k) panel.error[k] = std::abs(panel.kronrod[k] - gauss[k]);
}

// Sums over the panels in list order, from -0.0 so that an empty sum stays -0.
std::vector<double> total(const std::vector<Panel>& panels, std::vector<double> Panel::*field, std::size_t length) {
    std::vector<double> sum(length, -0.0);
    for (const Panel& panel : panels) {
        for (std::size_t k = 0; k < length; ++k) sum[k] += (panel.*field)[k];
    }
    return sum;
}

}  // namespace

error::Result<SizeAverages> moments(const distribution::Density& density, std::span<const std::uint64_t> slots,
                                    std::span<const double> breakpoints, double lo, double hi, double rtol,
                                    double eps) {
    const double x0 = density.reference_radius();
    const double w = density.log_width();
    const std::size_t c = density.parameter_count();
    for (const std::uint64_t slot : slots) VELKOR_ASSERT(slot < c, "a derivative slot of the density's kind");
    const std::size_t length = 3 + 3 * slots.size();

    // Panels work in ln r; breakpoints strictly inside (lo, hi) become extra edges, while those on
    // or outside the range are dropped.
    const double a = std::log(lo);
    const double b = std::log(hi);
    std::vector<double> edges = {a};
    for (const double breakpoint : breakpoints) {
        const double e = std::log(breakpoint);
        if (a < e && e < b) edges.push_back(e);
    }
    edges.push_back(b);

    const double H = range::step(w);
    std::vector<Panel> panels;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        const double e = edges[i];
        const double span = edges[i + 1] - e;
        // Each segment is cut into ceil(span / H) equal panels, at least one: a span of 2.5 with H
        // = 1 gives 3 panels of 0.8333.
        const double n = std::max(std::ceil(span / H), 1.0);
        const double delta = span / n;
        for (double k = 0.0; k < n; k += 1.0) panels.push_back({e + k * delta, e + (k + 1.0) * delta, {}, {}, {}});
    }

    std::vector<double> d(c, 0.0);
    for (Panel& panel : panels) evaluate(panel, density, x0, slots, d);
    for (;;) {
        const std::vector<double> K = total(panels, &Panel::kronrod, length);
        const std::vector<double> B = total(panels, &Panel::absolute, length);
        const std::vector<double> E = total(panels, &Panel::error, length);
        std::vector<double> tol(length);
        // Tolerances are relative: rtol |K| for the three values and rtol B for each derivative
        // moment.
        for (std::size_t k = 0; k < length; ++k) tol[k] = rtol * (k < 3 ? std::abs(K[k]) : B[k]);

        bool converged = true;
        for (std::size_t k = 0; k < length; ++k) converged = converged && E[k] <= tol[k];
        // Either every entry's total error is within its tolerance or the panel cap is reached;
        // both return the current totals.
        if (converged || panels.size() >= max_panels) return averages(K, E, slots.size(), eps);

        const double M = static_cast<double>(panels.size());
        std::vector<Panel> refined;
        refined.reserve(2 * panels.size());
        bool split = false;
        for (Panel& panel : panels) {
            bool wanted = false;
            for (std::size_t k = 0; k < length && !wanted; ++k) {
                // A panel splits when it holds more than 1/M of some entry's tolerance while that
                // entry's total error is still too large: with M = 10 and tol = 1e-6, an error of
                // 2e-7 splits it (2e-6 > 1e-6) as long as E exceeds 1e-6.
                wanted = panel.error[k] * M > tol[k] && E[k] > tol[k];
            }
            // Panels narrower than narrowest are kept even when wanted; only the two new halves
            // are evaluated, and all other panels keep their results.
            if (wanted && panel.hi - panel.lo > narrowest) {
                const double mid = (panel.lo + panel.hi) * 0.5;
                refined.push_back({panel.lo, mid, {}, {}, {}});
                evaluate(refined.back(), density, x0, slots, d);
                refined.push_back({mid, panel.hi, {}, {}, {}});
                evaluate(refined.back(), density, x0, slots, d);
                split = true;
            } else {
                refined.push_back(std::move(panel));
            }
        }
        panels = std::move(refined);
        // No panel could be split, so refinement can go no further and the totals are returned as
        // they stand.
        if (!split) {
            return averages(total(panels, &Panel::kronrod, length), total(panels, &Panel::error, length),
                            slots.size(), eps);
        }
    }
}

error::Result<SizeAverages> averages(std::span<const double> K, std::span<const double> E, std::uint64_t P,
                                     double eps) {
    VELKOR_ASSERT(K.size() >= 3 + 3 * P && E.size() >= 3 + 3 * P, "a moment vector for every parameter");
    // N is the total number; a NaN, infinite, zero or negative value is rejected.
    const double N = K[0];
    const double e_N = E[0];
    if (!(std::isfinite(N) && N > 0.0)) {
        return Error::invalid_input(format("the size distribution has no finite positive mass on its range (got {:e})", N));
    }

    SizeAverages result;
    for (std::size_t i = 0; i < 2; ++i) {
        // Means of r^2 and r^3: K = [2, 8, 20] gives 4 and 10. Their error bar is first-order
        // quotient propagation plus eps |q|.
        const double q = K[1 + i] / N;
        result.means[i] = q;
        result.mean_errors[i] = (e_N * std::abs(q) + E[1 + i]) / N + eps * std::abs(q);
    }
    for (std::size_t j = 0; j < P; ++j) {
        const double dN = K[3 + 3 * j];
        const double e_dN = E[3 + 3 * j];
        std::array<double, 2> dq{};
        std::array<double, 2> dq_error{};
        for (std::size_t i = 0; i < 2; ++i) {
            const double q = result.means[i];
            // Quotient rule d(K_i/N) = (dK_i - q dN)/N; its error bar sums each operand's error
            // scaled by the quantity it multiplies, plus eps |dq|.
            dq[i] = (K[4 + 3 * j + i] - q * dN) / N;
            dq_error[i] = (std::abs(dN) * result.mean_errors[i] +
                           (e_N * std::abs(dq[i]) + (E[4 + 3 * j + i] + e_dN * std::abs(q)))) /
                              N +
                          eps * std::abs(dq[i]);
        }
        result.mean_derivatives.push_back(dq);
        result.mean_derivative_errors.push_back(dq_error);
        // The derivative of the number itself is dN, with the error of its own moment.
        result.number_derivatives.push_back(dN);
        result.number_derivative_errors.push_back(e_dN);
    }
    result.number = N;
    result.number_error = e_N;
    return result;
}

}  // namespace velkor::ensemble::moments
