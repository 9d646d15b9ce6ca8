// Pass 1 of one panel group at one wavelength: the cross sections of every
// part of the group integrated over ln r on adaptively bisected 15-point
// Gauss-Kronrod panels, with the tails of unbounded densities extended until
// the integrand at the outermost nodes is negligible.
//
// The integrand of a node is a row f of V values (cross-section units,
// G = pi r^2): 1, C_ext, C_sca, g C_sca, C_back, C_abs, the Greek terms of a
// refinement order, then per requested m component the five derivatives.
// Each part integrates it against its density (row 0) and against the
// density's derivative with respect to each requested distribution parameter
// (rows 1..P). Running out of panels or tail steps is not an error: it only
// clears convergence flags.
#pragma once

#include <algorithm>
#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ensemble/ensemble.hpp"
#include "ensemble/parts.hpp"
#include "error/error.hpp"
#include "mie/domain.hpp"
#include "mie/lockstep.hpp"
#include "mie/mie.hpp"

namespace velkor::ensemble::engine {

// 2 pi, 4 pi, 4 pi / 3 and pi as the engine writes them.
inline constexpr double PI = 3.141592653589793;
inline constexpr double TWO_PI = 6.283185307179586;

// The place of a failure tied to a radius: "at wavelength {:e}, radius {:e}: "
// before the message; NotConverged passes unchanged.
error::Error context(error::Error error, double wavelength, double radius);

// Solves the spheres of a panel's nodes (radii r, in node order) in lockstep
// groups, which gives each node the bits of its own solve, and calls
// each(k, solution) in node order. A refused node ends it with its error in
// the radius context, the first in node order.
template <class Each>
error::Status solve_nodes(mie::Lockstep& lockstep, const mie::MieOptions& options, bool derivatives,
                          std::span<const double> radius, double wavelength, std::complex<double> m, Each&& each) {
    std::array<mie::Sphere, 15> spheres;
    const std::size_t count = radius.size();
    for (std::size_t k = 0; k < count; ++k) {
        const double x = (radius[k] * TWO_PI) / wavelength;
        auto n = mie::check_inputs(x, m, options);
        if (!n) return context(std::move(n).error(), wavelength, radius[k]);
        spheres[k] = {x, m, *n};
    }
    const std::size_t lanes = lockstep.lanes();
    for (std::size_t first = 0; first < count; first += lanes) {
        const std::size_t group = std::min(lanes, count - first);
        lockstep.solve(std::span<const mie::Sphere>(spheres).subspan(first, group), derivatives);
        for (std::size_t j = 0; j < group; ++j) VELKOR_TRY(each(first + j, lockstep.solution(j)));
    }
    return error::ok();
}

// Where the parts' sums lie in a panel's block. Part j's start at at[j]: the
// Kronrod sums of rows 0..P and their error estimates ((P + 1) V each, rows
// of V, row-major), the Kronrod sums of the absolute row-0 integrand in the
// m-derivative columns Q..V-1, then those of rows 1..P (P V). Its integrand
// at an end node starts at edge_at[j] ((P + 1) V). Both end with the total.
// Only what the refinement reads again is kept: a group holds one block per
// panel for thousands of parts in a batch.
struct SumsLayout {
    std::vector<std::size_t> at{0};
    std::vector<std::size_t> edge_at{0};
};

// Results of one panel for every part of its group.
struct PanelSums {
    std::vector<double> sums;
    // The integrand at the panel's leftmost and rightmost node, kept only
    // when the panel was evaluated at that end of the list: only the panels
    // at the ends are read, and a panel inside never becomes one.
    std::vector<double> first;
    std::vector<double> last;
    // The largest number of Mie terms over the panel's nodes.
    std::uint64_t terms = 0;
};

struct PanelEntry {
    std::pair<double, double> panel;
    // Absent until evaluated.
    std::optional<PanelSums> sums;
};

struct Pass1 {
    // Final panel bounds in ln r, ascending; empty for a single radius.
    std::vector<std::pair<double, double>> panels;
    // One per part of the group.
    std::vector<bool> converged;
    std::uint64_t max_terms = 0;
    double r_min = 0.0;
    double r_max = 0.0;
};

// The first panels of [a, b] in ln r: cut at the breakpoints inside, no wider
// than width(e) nor 20 units of size parameter, at most max_panels unless
// the breakpoints alone need more.
std::vector<std::pair<double, double>> initial_panels(std::span<const double> breakpoints,
                                                      const std::function<double(double)>& width,
                                                      std::uint64_t max_panels, double a, double b,
                                                      double wavelength);

// The row layout of a group: Q values, M requested m components, V = Q + 5 M.
struct RowShape {
    std::uint64_t q = 6;
    std::uint64_t m = 0;
    std::uint64_t v = 6;
    std::optional<std::uint64_t> refine_order;
    bool m_real = false;
    bool m_imag = false;
};

// The block layout of a group's parts.
SumsLayout sums_layout(std::span<const Part* const> parts, const RowShape& shape);

// Evaluates every unevaluated entry (in parallel); the error of the leftmost
// failing panel, after all of them have run.
error::Status evaluate(std::vector<PanelEntry>& panels, std::span<const Part* const> parts, double wavelength,
                       std::complex<double> m, const mie::MieOptions& options, const RowShape& shape,
                       const SumsLayout& layout);

// Builds the group's record from its final panel list and flags.
Pass1 finish(std::vector<PanelEntry> panels, std::vector<bool> converged, double a, double b);

// The whole of pass 1 for one group.
error::Result<Pass1> pass1(std::span<const Part* const> parts, double wavelength, std::uint64_t index,
                           const EnsembleOptions& options, const mie::MieOptions& mie_options);

}  // namespace velkor::ensemble::engine
