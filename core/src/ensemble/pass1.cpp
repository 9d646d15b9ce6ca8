// Pass 1: set-up of a panel group, the first panels, one evaluation sweep,
// and the refinement loop with its tolerances, bisection and tail extension.
#include "ensemble/pass1.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "ensemble/quadrature.hpp"
#include "error/format.hpp"
#include "mie/mie.hpp"
#include "parallel/pool.hpp"

namespace velkor::ensemble::engine {

// Prefixes the wavelength and radius where the error arose, in scientific notation; a NotConverged
// error comes back untouched.
error::Error context(error::Error error, double wavelength, double radius) {
    if (error.kind() == error::Error::Kind::NotConverged) return error;
    const std::string place = format::format("at wavelength {:e}, radius {:e}: ", wavelength, radius);
    return std::move(error).prefixed(place);
}

namespace {

// A tolerance of INF marks an entry that is never checked: any finite error meets it.
constexpr double INF = std::numeric_limits<double>::infinity();
// The smallest normal double: the floor of a tolerance in a score.
constexpr double TINY = 0x1p-1022;

// n from a double: NaN gives 1 through the callers' max, huge values saturate.
std::uint64_t saturate(double n) {
    // Negative values and NaN give 0, values from 2^64 up give the largest uint64_t, and the rest
    // truncate toward zero: 3.7 gives 3.
    if (!(n >= 0)) return 0;
    if (n >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(n);
}

// A part's range in ln r, half-open as [ln_min, ln_max), and the widest panel it allows inside it.
struct WidthLimit {
    double ln_min;
    double ln_max;
    double limit;
};

// The widest panel allowed at ln r = e: 0.5, narrowed by every part whose
// range holds e.
double width_at(std::span<const WidthLimit> limits, double e) {
    // With limits 0.3 on [0, 1) and 0.2 on [0.5, 2), e = 0.2 gives 0.3, e = 0.7 gives 0.2 and e =
    // 3 gives 0.5; fmin ignores a NaN limit.
    double width = 0.5;
    for (const WidthLimit& l : limits)
        if (l.ln_min <= e && e < l.ln_max) width = std::fmin(width, l.limit);
    return width;
}

// The per-part constants of a group that the loop reads.
struct PartSetup {
    // The density's reference radius.
    double x0;
    // How far in ln r one tail extension reaches: the log-width capped at 0.5, or 0.5 when the
    // width is NaN.
    double tail_step;
    // Only Unbounded parts ask for tails.
    bool tail;
    WidthLimit limit;
};

struct PartStatus {
    // The allowed total error for each of the part's (P + 1) * V sums, INF where an entry is
    // unchecked.
    std::vector<double> tolerance;
    std::vector<double> total_error;
    // Whether the integrand at the lowest (highest) node is small enough that extending the range
    // on that side would add too little to matter.
    bool left_ok = false;
    bool right_ok = false;
    // Whether the total error of every entry is within its tolerance.
    bool within = false;
};

// The node values f of one radius (cross-section units).
error::Status node_values(const mie::MieSolution& solution, double r, double wavelength, const RowShape& shape,
                          std::span<double> f) {
    // Columns 1 to 5 hold C_ext, C_sca, C_sca g, C_back and C_abs, each an efficiency times the
    // geometric cross-section G = pi r^2; column 0 is 1, so its integral counts particles.
    const mie::Efficiencies q = solution.efficiencies();
    const double q_ext = q[0], q_sca = q[1], q_abs = q[2], q_back = q[3], g = q[4];
    const double G = r * (r * PI);
    f[0] = 1.0;
    f[1] = G * q_ext;
    f[2] = G * q_sca;
    f[3] = (G * q_sca) * g;
    f[4] = G * q_back;
    f[5] = G * q_abs;
    // Greek-coefficient columns start at 6: each table takes n + 1 columns for orders 0 to n, each
    // scaled by G, and orders past a table's length are 0.
    if (shape.refine_order) {
        const std::uint64_t n = *shape.refine_order;
        auto greek = solution.greek(n, true);
        if (!greek) return context(std::move(greek).error(), wavelength, r);
        std::size_t at = 6;
        for (const std::vector<double>* table : greek->all()) {
            for (std::uint64_t l = 0; l <= n; ++l) f[at + l] = l < table->size() ? G * (*table)[l] : 0.0;
            at += n + 1;
        }
    }
    // One block of five columns per requested m derivative, Re m before Im m, in the order of
    // columns 1 to 5, taken from Jacobian rows 1 and 2. The third column uses the product rule,
    // d(Q_sca g) = dQ_sca g + Q_sca dg.
    if (shape.m > 0) {
        const mie::EfficienciesJacobian J = *solution.efficiencies_jacobian();
        std::size_t at = shape.q;
        for (int row : {1, 2}) {
            if ((row == 1 && !shape.m_real) || (row == 2 && !shape.m_imag)) continue;
            const mie::Efficiencies& j = J[row];
            f[at + 0] = G * j[0];
            f[at + 1] = G * j[1];
            f[at + 2] = G * (j[1] * g + j[4] * q_sca);
            f[at + 3] = G * j[3];
            f[at + 4] = G * j[2];
            at += 5;
        }
    }
    return error::ok();
}

// The 15 node rows of one panel, then the sums of every part; the integrand
// at the end nodes only where asked for.
error::Result<PanelSums> evaluate_panel(mie::Lockstep& workspace, std::vector<double>& rows, std::vector<double>& d,
                                        std::vector<double>& gauss, std::pair<double, double> panel,
                                        std::span<const Part* const> parts, double wavelength, std::complex<double> m,
                                        const mie::MieOptions& options, const RowShape& shape,
                                        const SumsLayout& layout, bool keep_first, bool keep_last) {
    const std::size_t V = shape.v, Q = shape.q;
    const bool derivatives = shape.m > 0;
    // Midpoint and half-width of the panel in ln r, mapping the rule's abscissae onto it.
    const double c = (panel.first + panel.second) * 0.5;
    const double h = (panel.second - panel.first) * 0.5;
    rows.resize(quadrature::nodes * V);
    std::uint64_t terms = 0;
    std::array<double, quadrature::nodes> radius{};
    for (std::size_t i = 0; i < quadrature::nodes; ++i) radius[i] = std::exp(c + h * quadrature::abscissa[i]);
    // One Mie solution per node radius; terms keeps the longest series among the nodes as the
    // panel's terms.
    VELKOR_TRY(solve_nodes(workspace, options, derivatives, radius, wavelength, m,
                           [&](std::size_t i, const mie::MieSolution& solution) {
                               terms = std::max(terms, solution.n_terms());
                               return node_values(solution, radius[i], wavelength, shape,
                                                  std::span<double>(rows).subspan(i * V, V));
                           }));
    PanelSums out;
    out.terms = terms;
    out.sums.assign(layout.at.back(), 0.0);
    // End-node values are kept only for the first and last panels of the list, where status tests
    // the tails.
    if (keep_first) out.first.assign(layout.edge_at.back(), 0.0);
    if (keep_last) out.last.assign(layout.edge_at.back(), 0.0);
    for (std::size_t part_index = 0; part_index < parts.size(); ++part_index) {
        const Part* part = parts[part_index];
        const std::size_t P = part->distribution_requests.size();
        const std::size_t n = (P + 1) * V;
        // The part's block holds in turn the Kronrod sums ((P + 1) * V), their errors (same size),
        // the absolute integrals of the m-derivative columns (V - Q) and those of the parameter
        // rows (P * V), as sums_layout sizes it.
        double* kronrod = out.sums.data() + layout.at[part_index];
        double* error = kronrod + n;
        double* value_abs = error + n;
        double* parameter_abs = value_abs + (V - Q);
        double* first = keep_first ? out.first.data() + layout.edge_at[part_index] : nullptr;
        double* last = keep_last ? out.last.data() + layout.edge_at[part_index] : nullptr;
        gauss.assign(n, 0.0);
        const double x0 = part->density.reference_radius();
        // eval fills d with the density's parameter derivatives at r, indexed by slot.
        d.assign(part->density.parameter_count(), 0.0);
        for (std::size_t i = 0; i < quadrature::nodes; ++i) {
            // Scaling by the half-width turns the rule's weights into weights for this panel.
            const double wK = h * quadrature::kronrod[i];
            const double wG = h * quadrature::gauss[i];
            const double r = radius[i];
            const double rho = part->density.eval(x0, r, d);
            // The integrand over ln r is rho r, because dr = r d ln r.
            const double u = rho * r;
            const double* f = rows.data() + i * V;
            for (std::size_t k = 0; k < V; ++k) {
                kronrod[k] += (wK * u) * f[k];
                gauss[k] += (wG * u) * f[k];
            }
            // Absolute integrals are kept only for the m-derivative columns; status sets their
            // tolerances from these, because their signed values may cancel.
            for (std::size_t k = Q; k < V; ++k) value_abs[k - Q] += wK * std::abs(u * f[k]);
            if (first && i == 0)
                for (std::size_t k = 0; k < V; ++k) first[k] = u * f[k];
            if (last && i == quadrature::nodes - 1)
                for (std::size_t k = 0; k < V; ++k) last[k] = u * f[k];
            for (std::size_t j = 1; j <= P; ++j) {
                // Row j integrates r times the density's derivative at the request's slot.
                const double v = r * d[part->distribution_requests[j - 1].slot];
                for (std::size_t k = 0; k < V; ++k) {
                    kronrod[j * V + k] += (wK * v) * f[k];
                    gauss[j * V + k] += (wG * v) * f[k];
                    parameter_abs[(j - 1) * V + k] += wK * std::abs(v * f[k]);
                }
                if (first && i == 0)
                    for (std::size_t k = 0; k < V; ++k) first[j * V + k] = v * f[k];
                if (last && i == quadrature::nodes - 1)
                    for (std::size_t k = 0; k < V; ++k) last[j * V + k] = v * f[k];
            }
        }
        // Each entry's error estimate is |Kronrod - Gauss|.
        for (std::size_t k = 0; k < n; ++k) error[k] = std::abs(kronrod[k] - gauss[k]);
    }
    return out;
}

// map(c): C_abs against C_ext, each derivative of C_abs against the derivative
// of C_ext in its block, every other column against itself.
std::size_t column_map(std::size_t c, std::size_t Q) {
    // With Q = 6, column 5 (C_abs) maps to 1 (C_ext), column 10 (the first block's d C_abs) maps
    // to 6 (its d C_ext), and column 8 maps to itself.
    if (c == 5) return 1;
    if (c < Q) return c;
    return (c - Q) % 5 == 4 ? c - 4 : c;
}

PartStatus status(const std::vector<PanelEntry>& panels, std::size_t part_index, const Part& part,
                  const PartSetup& setup, const RowShape& shape, const SumsLayout& layout,
                  const EnsembleOptions& options) {
    const std::size_t V = shape.v, Q = shape.q, M = shape.m;
    const std::size_t P = part.distribution_requests.size();
    const std::size_t n = (P + 1) * V;
    const double rtol = options.rtol;
    // A holds the m-derivative columns only: no tolerance reads the others.
    std::vector<double> K(n, -0.0), E(n, -0.0), A(V - Q, -0.0), B(P * V, -0.0);
    for (const PanelEntry& entry : panels) {
        const double* kronrod = entry.sums->sums.data() + layout.at[part_index];
        const double* error = kronrod + n;
        const double* value_abs = error + n;
        const double* parameter_abs = value_abs + (V - Q);
        for (std::size_t k = 0; k < n; ++k) {
            K[k] += kronrod[k];
            E[k] += error[k];
        }
        for (std::size_t k = 0; k < A.size(); ++k) A[k] += value_abs[k];
        for (std::size_t k = 0; k < B.size(); ++k) B[k] += parameter_abs[k];
    }
    PartStatus st;
    st.tolerance.resize((P + 1) * V);
    // In the value row, C_ext and C_abs are held to rtol |C_ext|; C_sca, C_sca g and the Greek
    // columns to rtol |C_sca|; C_back to rtol times the larger of |C_back| and |C_sca|; and the
    // m-derivative columns to rtol times the absolute integral of their mapped column.
    for (std::size_t c = 0; c < V; ++c) {
        double t;
        if (c == 1 || c == 5) t = rtol * std::abs(K[1]);
        else if (c == 2 || c == 3) t = rtol * std::abs(K[2]);
        else if (c == 4) t = rtol * std::fmax(std::abs(K[4]), std::abs(K[2]));
        else if (c >= 6 && c < Q) t = rtol * std::abs(K[2]);
        else if (c >= Q) t = rtol * A[column_map(c, Q) - Q];
        else t = INF;
        st.tolerance[c] = t;
    }
    // Parameter rows are held to rtol times the absolute integral of their mapped column, since
    // the derivative itself may vanish.
    for (std::size_t j = 1; j <= P; ++j)
        for (std::size_t c = 0; c < V; ++c) st.tolerance[j * V + c] = rtol * B[(j - 1) * V + column_map(c, Q)];
    // Column 0 (the particle count) of every row and the m-derivative columns of every parameter
    // row are never checked; without refine_backscatter neither are C_back nor any d C_back.
    for (std::size_t j = 0; j <= P; ++j) {
        st.tolerance[j * V] = INF;
        if (j >= 1)
            for (std::size_t c = Q; c < V; ++c) st.tolerance[j * V + c] = INF;
        if (!options.refine_backscatter) {
            st.tolerance[j * V + 4] = INF;
            for (std::size_t i = 0; i < M; ++i) st.tolerance[j * V + Q + 3 + 5 * i] = INF;
        }
    }
    st.total_error = E;
    st.within = true;
    for (std::size_t k = 0; k < E.size(); ++k)
        if (!(E[k] <= st.tolerance[k])) st.within = false;

    // Tail thresholds equal the tolerances except in parameter rows, which use rtol times the
    // larger of |K| and a thousandth of the absolute integral: K = 0, B = 1 and rtol 1e-3 give
    // 1e-6.
    std::vector<double> threshold(st.tolerance);
    for (std::size_t j = 1; j <= P; ++j)
        for (std::size_t c = 0; c < V; ++c) {
            double& t = threshold[j * V + c];
            if (std::isinf(st.tolerance[j * V + c])) t = INF;
            else t = rtol * std::fmax(std::abs(K[j * V + c]), 0.001 * B[(j - 1) * V + column_map(c, Q)]);
        }
    const PanelSums& left_panel = *panels.front().sums;
    const PanelSums& right_panel = *panels.back().sums;
    VELKOR_ASSERT(!left_panel.first.empty() && !right_panel.last.empty(), "the end panels keep their end nodes");
    const double* left = left_panel.first.data() + layout.edge_at[part_index];
    const double* right = right_panel.last.data() + layout.edge_at[part_index];
    // A side passes when, for every entry, 2 s |integrand at the end node| is at most 0.1 times
    // the threshold: s = 0.5 and a threshold of 1e-6 need |integrand| at most 1e-7.
    const double s = setup.tail_step;
    st.left_ok = st.right_ok = true;
    for (std::size_t k = 0; k < threshold.size(); ++k) {
        if (!(2 * s * std::abs(left[k]) <= 0.1 * threshold[k])) st.left_ok = false;
        if (!(2 * s * std::abs(right[k]) <= 0.1 * threshold[k])) st.right_ok = false;
    }
    return st;
}

struct Candidate {
    // How far the panel's error exceeds its share; higher scores are split first.
    double score;
    std::size_t panel;
};

}  // namespace

std::vector<std::pair<double, double>> initial_panels(std::span<const double> breakpoints,
                                                      const std::function<double(double)>& width,
                                                      std::uint64_t max_panels, double a, double b,
                                                      double wavelength) {
    // Edges are a, then the logs of the breakpoints strictly inside (a, b) in their given order,
    // then b.
    std::vector<double> edges{a};
    for (double beta : breakpoints) {
        const double e = std::log(beta);
        if (a < e && e < b) edges.push_back(e);
    }
    edges.push_back(b);

    std::vector<std::pair<double, double>> panels;
    for (std::size_t p = 0; p + 1 < edges.size(); ++p) {
        const double e0 = edges[p], e1 = edges[p + 1];
        // Equal or out-of-order edges give no panel.
        if (!(e0 < e1)) continue;
        double e = e0;
        while (true) {
            // The size parameter 2 pi r / wavelength at the current left edge.
            const double x = (std::exp(e) * TWO_PI) / wavelength;
            const double w = width(e);
            // Panels shrink as x grows, since step is min(width, ln(1 + 20 / x)): x = 20 gives ln
            // 2, so a width of 0.5 wins, while x = 200 gives about 0.095. Near x = 0 the log is
            // infinite and the width is used.
            const double lg = std::log(1 + 20 / x);
            const double step = std::isnan(lg) ? w : std::min(w, lg);
            // The rest of the edge pair is split into n equal steps and only the first is taken,
            // so the step is recomputed as x grows: e = 0, e1 = 1 and step 0.3 give n = 4 and the
            // panel [0, 0.25].
            const double quotient = (e1 - e) / step;
            const double n = std::isnan(quotient) ? 1.0 : std::max(std::ceil(quotient), 1.0);
            double q = e1;
            if (n > 1) {
                const double next = e + (e1 - e) / n;
                // If rounding leaves next equal to e, the panel runs to e1 instead.
                if (next > e) q = next;
            }
            const std::size_t before = panels.size();
            panels.emplace_back(e, q);
            // Stops at e1, or once the count passes max_panels; one panel over the limit is enough
            // to select the fallback below.
            if (!(q < e1 && before < max_panels)) break;
            e = q;
        }
        if (panels.size() > max_panels) break;
    }
    if (panels.size() <= max_panels) return panels;

    // Too many: equal panels per edge pair in proportion to its length.
    panels.clear();
    for (std::size_t p = 0; p + 1 < edges.size(); ++p) {
        const double e0 = edges[p], e1 = edges[p + 1];
        // Each edge pair gets floor(length / (b - a) * max_panels) equal panels, at least one: a
        // pair of length 1 in a range of 4 with max_panels 100 gets 25.
        const double share = std::floor((e1 - e0) / (b - a) * static_cast<double>(max_panels));
        const std::uint64_t n = std::isnan(share) ? 1 : std::max<std::uint64_t>(saturate(share), 1);
        const double d = (e1 - e0) / static_cast<double>(n);
        for (std::uint64_t k = 0; k < n; ++k)
            panels.emplace_back(e0 + static_cast<double>(k) * d, e0 + static_cast<double>(k + 1) * d);
    }
    return panels;
}

SumsLayout sums_layout(std::span<const Part* const> parts, const RowShape& shape) {
    const std::size_t V = shape.v, Q = shape.q;
    SumsLayout layout;
    layout.at.reserve(parts.size() + 1);
    layout.edge_at.reserve(parts.size() + 1);
    for (const Part* part : parts) {
        const std::size_t P = part->distribution_requests.size();
        const std::size_t n = (P + 1) * V;
        // Offsets accumulate from the previous entry: with V = Q = 6 and P = 1, n = 12, so the
        // part takes 2 * 12 + 0 + 6 = 30 sums and 12 end values; the last entry is the total.
        layout.at.push_back(layout.at.back() + 2 * n + (V - Q) + P * V);
        layout.edge_at.push_back(layout.edge_at.back() + n);
    }
    return layout;
}

error::Status evaluate(std::vector<PanelEntry>& panels, std::span<const Part* const> parts, double wavelength,
                       std::complex<double> m, const mie::MieOptions& options, const RowShape& shape,
                       const SumsLayout& layout) {
    // Only panels without sums are evaluated, so the sweep after a bisection or tail extension
    // computes just the new panels.
    std::vector<std::size_t> pending;
    for (std::size_t i = 0; i < panels.size(); ++i) {
        if (!panels[i].sums) {
            pending.push_back(i);
            continue;
        }
        // A tail added beyond a panel ends its time at the end of the list.
        if (i != 0) std::vector<double>().swap(panels[i].sums->first);
        if (i + 1 != panels.size()) std::vector<double>().swap(panels[i].sums->last);
    }
    struct Split {
        // Each worker has its own Mie workspace and scratch buffers, reused for every panel it
        // handles.
        mie::Lockstep workspace{mie::kernel::best_path()};
        std::vector<double> rows;
        std::vector<double> d;
        std::vector<double> gauss;
    };
    // at == 0 and at == last mark the panels that must keep their end nodes.
    const std::size_t last = panels.size() - 1;
    auto results = parallel::map_with(
        pending.size(), [] { return Split{}; },
        [&](Split& split, std::size_t i) {
            const std::size_t at = pending[i];
            return evaluate_panel(split.workspace, split.rows, split.d, split.gauss, panels[at].panel, parts,
                                  wavelength, m, options, shape, layout, at == 0, at == last);
        });
    // Successful results are stored even when another panel failed; the error returned is that of
    // the earliest failing pending panel.
    std::optional<error::Error> first;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (results[i]) panels[pending[i]].sums = std::move(*results[i]);
        else if (!first) first = std::move(results[i]).error();
    }
    if (first) return std::move(*first);
    return error::ok();
}

// Keeps only the panel intervals, takes the longest Mie series among evaluated panels, and turns
// the final ln r range back into radii.
Pass1 finish(std::vector<PanelEntry> panels, std::vector<bool> converged, double a, double b) {
    Pass1 out;
    out.panels.reserve(panels.size());
    for (const PanelEntry& entry : panels) {
        out.panels.push_back(entry.panel);
        if (entry.sums) out.max_terms = std::max(out.max_terms, entry.sums->terms);
    }
    out.converged = std::move(converged);
    out.r_min = std::exp(a);
    out.r_max = std::exp(b);
    return out;
}

error::Result<Pass1> pass1(std::span<const Part* const> parts, double wavelength, std::uint64_t index,
                           const EnsembleOptions& options, const mie::MieOptions& mie_options) {
    VELKOR_ASSERT(!parts.empty(), "a panel group is never empty");
    const Part& first = *parts.front();
    VELKOR_ASSERT(index < first.refractive_index.size(), "a refractive index per wavelength");
    // The whole group is evaluated with the first part's refractive index at this wavelength
    // index.
    const std::complex<double> m = first.refractive_index[index];

    // A single-radius group builds no panels: only the Mie inputs are checked, and the result
    // holds no panels, one converged flag, the series length from check_inputs, and the radius as
    // both ends.
    if (const Single* single = std::get_if<Single>(&first.kind)) {
        const double x = (TWO_PI * single->radius) / wavelength;
        auto n = mie::check_inputs(x, m, mie_options);
        if (!n) return context(std::move(n).error(), wavelength, single->radius);
        return Pass1{{}, {true}, *n, single->radius, single->radius};
    }

    // Breakpoints gather the ends of Bounded parts and every table radius; strong_order gives a
    // total order before equal values are removed.
    std::vector<double> breakpoints;
    for (const Part* part : parts) {
        if (const Bounded* bounded = std::get_if<Bounded>(&part->kind)) {
            breakpoints.push_back(bounded->lo);
            breakpoints.push_back(bounded->hi);
        }
        if (const auto* table = part->density.distribution().get<distribution::Tabulated>())
            breakpoints.insert(breakpoints.end(), table->radii.begin(), table->radii.end());
    }
    std::sort(breakpoints.begin(), breakpoints.end(),
              [](double x, double y) { return std::strong_order(x, y) < 0; });
    breakpoints.erase(std::unique(breakpoints.begin(), breakpoints.end(), [](double x, double y) { return x == y; }),
                      breakpoints.end());

    // The group's range spans from the smallest r_min to the largest r_max, and is handled in ln r
    // from here on.
    double r_lo = INF, r_hi = 0.0;
    for (const Part* part : parts) {
        r_lo = std::fmin(r_lo, part->r_min);
        r_hi = std::fmax(r_hi, part->r_max);
    }
    double a = std::log(r_lo), b = std::log(r_hi);
    const double x_max = (r_hi * TWO_PI) / wavelength;
    // Size parameters above 1e6 are refused: at wavelength 1 that means any r_hi above about
    // 159155.
    if (x_max > 1e6)
        return context(error::Error::invalid_input(format::format(
                           "the integration range reaches size parameter {:e}, above the accepted {:e}", x_max, 1e6)),
                       wavelength, r_hi);

    std::vector<PartSetup> setup;
    std::vector<WidthLimit> limits;
    for (const Part* part : parts) {
        const double w = part->density.log_width();
        // A part limits panels to half its log-width, at most 0.5, inside its own range; a NaN
        // log-width gives a NaN limit, which width_at's fmin ignores.
        const WidthLimit limit{std::log(part->r_min), std::log(part->r_max), std::min(0.5 * w, 0.5)};
        const double tail_step = std::isnan(w) ? 0.5 : std::min(w, 0.5);
        setup.push_back({part->density.reference_radius(), tail_step, std::holds_alternative<Unbounded>(part->kind),
                         limit});
        limits.push_back(limit);
    }

    RowShape shape;
    shape.refine_order = options.refine_order;
    // Q counts 6 cross-section columns plus 6 tables of n + 1 Greek columns: refine_order 10 gives
    // Q = 72, and both m derivatives then give V = 82.
    shape.q = 6 + (options.refine_order ? 6 * (*options.refine_order + 1) : 0);
    // Which m derivatives are integrated is decided by the first part alone.
    shape.m_real = first.m_real_request.has_value();
    shape.m_imag = first.m_imag_request.has_value();
    shape.m = std::uint64_t(shape.m_real) + std::uint64_t(shape.m_imag);
    shape.v = shape.q + 5 * shape.m;

    const SumsLayout layout = sums_layout(parts, shape);
    std::vector<PanelEntry> panels;
    for (auto p : initial_panels(breakpoints, [&](double e) { return width_at(limits, e); }, options.max_panels, a, b,
                                 wavelength))
        panels.push_back({p, std::nullopt});

    const std::uint64_t max_panels = options.max_panels;
    std::uint64_t lower_steps = 0, upper_steps = 0;
    std::vector<PartStatus> statuses(parts.size());
    // Each round evaluates the new panels and recomputes every part's status. While any part
    // misses tolerance it bisects panels; once all parts are within, it extends tails, and the new
    // tail panels can send the loop back to refinement.
    while (true) {
        VELKOR_TRY(evaluate(panels, parts, wavelength, m, mie_options, shape, layout));
        bool all_within = true;
        for (std::size_t j = 0; j < parts.size(); ++j) {
            statuses[j] = status(panels, j, *parts[j], setup[j], shape, layout, options);
            all_within = all_within && statuses[j].within;
        }
        if (!all_within) {
            const std::size_t N = panels.size();
            std::vector<Candidate> candidates;
            for (std::size_t i = 0; i < N; ++i) {
                // Panels 1e-10 wide or less in ln r are never split.
                if (!(panels[i].panel.second - panels[i].panel.first > 1e-10)) continue;
                double score = 0.0;
                for (std::size_t j = 0; j < parts.size(); ++j) {
                    const PartStatus& st = statuses[j];
                    // The panel's error block follows its Kronrod block, whose size equals that of
                    // total_error.
                    const double* error = panels[i].sums->sums.data() + layout.at[j] + st.total_error.size();
                    for (std::size_t k = 0; k < st.total_error.size(); ++k) {
                        // Only entries whose total misses tolerance count. The score is the
                        // panel's error times the panel count over the tolerance: 10 panels, an
                        // error of 2e-7 and a tolerance of 1e-6 give 2. Above 1, the panel holds
                        // more than an equal share of the allowed error.
                        if (!(st.total_error[k] > st.tolerance[k])) continue;
                        const double v = error[k] * static_cast<double>(N) / std::fmax(st.tolerance[k], TINY);
                        if (v > score) score = v;
                    }
                }
                if (score > 1) candidates.push_back({score, i});
            }
            // Refinement ends unconverged when no panel qualifies or the panel budget is spent;
            // the converged flags below report it.
            if (candidates.empty() || N >= max_panels) break;
            // Highest score first, with ties broken by panel index, so the order is deterministic.
            std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
                const auto order = std::strong_order(y.score, x.score);
                return order != 0 ? order < 0 : x.panel < y.panel;
            });
            // Each split adds one panel, so at most max_panels - N splits keep the count within
            // the budget.
            const std::size_t take = std::min<std::uint64_t>(candidates.size(), max_panels - N);
            std::vector<bool> split(N, false);
            for (std::size_t c = 0; c < take; ++c) split[candidates[c].panel] = true;
            std::vector<PanelEntry> next;
            next.reserve(N + take);
            // Each split panel is replaced in place by two unevaluated halves; other panels keep
            // their sums.
            for (std::size_t i = 0; i < N; ++i) {
                if (!split[i]) {
                    next.push_back(std::move(panels[i]));
                    continue;
                }
                const auto [lo, hi] = panels[i].panel;
                const double mid = (lo + hi) * 0.5;
                next.push_back({{lo, mid}, std::nullopt});
                next.push_back({{mid, hi}, std::nullopt});
            }
            panels = std::move(next);
            continue;
        }

        // Tails: both sides from the same statuses.
        auto side = [&](std::uint64_t steps, bool lower) -> std::optional<std::pair<double, double>> {
            if (steps > 99) return std::nullopt;
            std::optional<std::pair<double, double>> out;
            for (std::size_t j = 0; j < parts.size(); ++j) {
                if (!setup[j].tail || (lower ? statuses[j].left_ok : statuses[j].right_ok)) continue;
                if (!out) out = {setup[j].tail_step, setup[j].limit.limit};
                else out = {std::fmin(out->first, setup[j].tail_step), std::fmin(out->second, setup[j].limit.limit)};
            }
            return out;
        };
        const auto lower = side(lower_steps, true);
        const auto upper = side(upper_steps, false);
        if (!lower && !upper) break;
        bool overflow = false;
        if (lower) {
            const double width = lower->second;
            // The lower tail covers [a - step, a] and is placed in front, so the old first panel
            // stops being an end panel.
            auto added = initial_panels({}, [width](double) { return width; }, max_panels, a - lower->first, a,
                                        wavelength);
            // A tail that would pass max_panels ends the whole loop, and an overflow on the lower
            // side means the upper side is not tried.
            if (panels.size() + added.size() > max_panels) {
                overflow = true;
            } else {
                ++lower_steps;
                std::vector<PanelEntry> next;
                next.reserve(added.size() + panels.size());
                for (auto p : added) next.push_back({p, std::nullopt});
                for (auto& entry : panels) next.push_back(std::move(entry));
                panels = std::move(next);
                a = a - lower->first;
            }
        }
        if (!overflow && upper) {
            const double width = upper->second;
            // The upper tail covers [b, b + step] and is appended at the end.
            auto added = initial_panels({}, [width](double) { return width; }, max_panels, b, b + upper->first,
                                        wavelength);
            if (panels.size() + added.size() > max_panels) {
                overflow = true;
            } else {
                ++upper_steps;
                for (auto p : added) panels.push_back({p, std::nullopt});
                b = b + upper->first;
            }
        }
        if (overflow) break;
    }

    std::vector<bool> converged(parts.size());
    for (std::size_t j = 0; j < parts.size(); ++j)
        converged[j] = statuses[j].within && (!setup[j].tail || (statuses[j].left_ok && statuses[j].right_ok));
    return finish(std::move(panels), std::move(converged), a, b);
}

}  // namespace velkor::ensemble::engine
