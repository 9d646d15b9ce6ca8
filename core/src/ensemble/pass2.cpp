// Pass 2: quantity rows of radius nodes, their integration over the final
// panels of a group in chunks of four panels, part averages and output rows.
//
// One panel is a few dense products: the quadrature weights times the
// densities of every part (rows: Kronrod then Gauss, per part and requested
// parameter) times the 15 node rows. The chunks are fixed, their sums run in
// panel order and the merge in chunk order, so the results do not depend on
// how the pool splits the work. The chunks compute the node rows in
// parallel. In a group where a chunk's own sums can take less memory than
// its panels' weight and node rows (few columns: values only, few cosines,
// narrow bands), each chunk forms them itself; otherwise the merge forms
// the products a block of columns at a time (the blocks in parallel), so
// that a large batch never holds the product of a panel with all of its
// rows. Either way each
// entry's chunk sum is formed by the same products and additions in the
// same order. The merge hands each band's sums on as soon as the band's
// last panel is in.
#include "ensemble/pass2.hpp"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ensemble/quadrature.hpp"
#include "error/format.hpp"
#include "parallel/pool.hpp"

namespace velkor::ensemble::engine {

const Band* Layout::band(std::uint64_t rung) const noexcept {
    for (const Band& b : bands)
        if (b.terms == rung) return &b;
    return nullptr;
}

std::uint64_t rung(std::uint64_t n) {
    std::uint64_t v = 1;
    while (v < n) {
        const double next = std::ceil(1.25 * static_cast<double>(v));
        if (!(next < 18446744073709551616.0)) return std::numeric_limits<std::uint64_t>::max();
        v = static_cast<std::uint64_t>(next);
    }
    return v;
}

error::Result<std::uint64_t> panel_terms(const mie::MieOptions& options, double a, double b, double wavelength,
                                         std::complex<double> m) {
    const double c = (a + b) * 0.5, h = (b - a) * 0.5;
    std::uint64_t largest = 0;
    for (std::size_t i = 0; i < quadrature::nodes; ++i) {
        const double r = std::exp(c + h * quadrature::abscissa[i]);
        const double x = (TWO_PI * r) / wavelength;
        auto n = mie::check_inputs(x, m, options);
        if (!n) return context(std::move(n).error(), wavelength, r);
        largest = std::max(largest, *n);
    }
    return largest;
}

namespace {

// Phase-matrix buffers of one block of cosines: values, then d/dx, d/dRe m,
// d/dIm m, each four rows of M values, in storage that the caller keeps.
struct PhaseBuffers {
    std::vector<double>& data;

    mie::MieSolution::PhaseRows rows(std::size_t set, std::size_t M) {
        double* base = data.data() + set * 4 * M;
        return {std::span<double>(base, M), std::span<double>(base + M, M), std::span<double>(base + 2 * M, M),
                std::span<double>(base + 3 * M, M)};
    }
};

}  // namespace

error::Status quantities2(mie::Mie& workspace, const mie::MieOptions& options, const Layout& layout,
                          std::span<double> out, double r, double wavelength, std::complex<double> m,
                          std::optional<std::pair<std::span<double>, std::span<double>>> m_rows,
                          std::optional<std::span<double>> radius_row, std::uint64_t min_terms,
                          fast::PanelProducts* products, std::uint64_t node) {
    const double x = (TWO_PI * r) / wavelength;
    const bool derivatives = m_rows.has_value() || radius_row.has_value();
    auto solved = workspace.solve(options, derivatives, x, m);
    if (!solved) return context(std::move(solved).error(), wavelength, r);
    std::vector<double> phase;
    return node_quantities(*solved, layout, out, phase, r, wavelength, m_rows, radius_row, min_terms, products, node);
}

error::Status node_quantities(const mie::MieSolution& solution, const Layout& layout, std::span<double> out,
                              std::vector<double>& phase, double r, double wavelength,
                              std::optional<std::pair<std::span<double>, std::span<double>>> m_rows,
                              std::optional<std::span<double>> radius_row, std::uint64_t min_terms,
                              fast::PanelProducts* products, std::uint64_t node) {
    const bool derivatives = m_rows.has_value() || radius_row.has_value();
    PhaseBuffers phase_buffers{phase};

    const mie::Efficiencies q = solution.efficiencies();
    const double q_ext = q[0], q_sca = q[1], q_abs = q[2], q_back = q[3], g = q[4];
    const double G = (PI * r) * r;
    out[0] = 1.0;
    out[1] = G * q_ext;
    out[2] = G * q_sca;
    out[3] = (G * q_sca) * g;
    out[4] = G * q_abs;
    out[5] = G * q_back;
    out[6] = r * r;
    out[7] = r * (r * r);

    const Band* band = nullptr;
    if (!layout.bands.empty()) {
        const std::uint64_t n_req = std::max(min_terms, solution.n_terms());
        band = layout.band(rung(n_req));
        if (!band)
            return context(error::Error::invalid_input(format::format("no projector band for {} terms", n_req)),
                           wavelength, r);
    }
    struct Block {
        std::uint64_t start;
        std::span<const double> mu;
    };
    Block blocks[2] = {{8, layout.mu}, {0, {}}};
    std::size_t block_count = 1;
    if (band && !products) blocks[block_count++] = {band->offset, band->projector.nodes()};
    if (products) products->fill(node, solution);

    const double dG = TWO_PI * r;
    const double dx = TWO_PI / wavelength;
    if (derivatives) {
        const mie::EfficienciesJacobian J = *solution.efficiencies_jacobian();
        if (m_rows) {
            for (int component : {1, 2}) {
                std::span<double> row = component == 1 ? m_rows->first : m_rows->second;
                const mie::Efficiencies& j = J[component];
                row[0] = 0.0;
                row[1] = G * j[0];
                row[2] = G * j[1];
                row[3] = (j[4] * q_sca + j[1] * g) * G;
                row[4] = G * j[2];
                row[5] = G * j[3];
                row[6] = 0.0;
                row[7] = 0.0;
            }
        }
        if (radius_row) {
            std::span<double> row = *radius_row;
            const mie::Efficiencies& j = J[0];
            row[0] = 0.0;
            row[1] = q_ext * dG + j[0] * G * dx;
            row[2] = q_sca * dG + j[1] * G * dx;
            row[3] = q_sca * g * dG + (j[4] * q_sca + j[1] * g) * G * dx;
            row[4] = q_abs * dG + j[2] * G * dx;
            row[5] = q_back * dG + j[3] * G * dx;
            row[6] = 2 * r;
            row[7] = 3 * r * r;
        }
        for (std::size_t b = 0; b < block_count; ++b) {
            const std::size_t M = blocks[b].mu.size();
            if (M == 0) continue;
            phase_buffers.data.resize(16 * M);
            const mie::MieSolution::PhaseDerivatives d{phase_buffers.rows(1, M), phase_buffers.rows(2, M),
                                                       phase_buffers.rows(3, M)};
            auto status = solution.phase_matrix_with_derivatives(blocks[b].mu, true, phase_buffers.rows(0, M), d);
            if (!status) return context(std::move(status).error(), wavelength, r);
            const double* F = phase_buffers.data.data();
            const double* F_x = F + 4 * M;
            const double* F_re = F + 8 * M;
            const double* F_im = F + 12 * M;
            const double scale = dx * G;
            for (std::size_t i = 0; i < 4 * M; ++i) {
                const std::size_t at = blocks[b].start + i;
                if (radius_row) (*radius_row)[at] = F_x[i] * scale + F[i] * dG;
                out[at] = G * F[i];
                if (m_rows) {
                    m_rows->first[at] = G * F_re[i];
                    m_rows->second[at] = G * F_im[i];
                }
            }
        }
    } else {
        for (std::size_t b = 0; b < block_count; ++b) {
            const std::size_t M = blocks[b].mu.size();
            if (M == 0) continue;
            phase_buffers.data.resize(4 * M);
            auto status = solution.phase_matrix(blocks[b].mu, true, phase_buffers.rows(0, M));
            if (!status) return context(std::move(status).error(), wavelength, r);
            for (std::size_t i = 0; i < 4 * M; ++i) out[blocks[b].start + i] = G * phase_buffers.data[i];
        }
    }
    return error::ok();
}

error::Result<PartAverages> single_radius(const Part& part, const Layout& layout, double wavelength,
                                          std::uint64_t index, const mie::MieOptions& options) {
    const std::complex<double> m = part.refractive_index[index];
    const double r = std::get<Single>(part.kind).radius;
    const double x = (r * TWO_PI) / wavelength;
    auto n = mie::check_inputs(x, m, options);
    if (!n) return context(std::move(n).error(), wavelength, r);
    const std::uint64_t W = layout.row_length;
    mie::Mie workspace;
    std::vector<double> out(W, 0.0), re(W, 0.0), im(W, 0.0), radius(W, 0.0);
    const bool wants_m = part.m_real_request || part.m_imag_request;
    const bool wants_radius = !part.distribution_requests.empty();
    std::optional<std::pair<std::span<double>, std::span<double>>> m_rows;
    if (wants_m) m_rows.emplace(re, im);
    std::optional<std::span<double>> radius_row;
    if (wants_radius) radius_row.emplace(radius);
    VELKOR_TRY(quantities2(workspace, options, layout, out, r, wavelength, m, m_rows, radius_row, *n));
    PartAverages averages;
    averages.values = std::move(out);
    averages.errors.assign(W, 0.0);
    for (const DistributionRequest& request : part.distribution_requests)
        averages.derivatives.push_back({request.request, radius, std::vector<double>(W, 0.0)});
    if (part.m_real_request) averages.derivatives.push_back({*part.m_real_request, re, std::vector<double>(W, 0.0)});
    if (part.m_imag_request) averages.derivatives.push_back({*part.m_imag_request, im, std::vector<double>(W, 0.0)});
    return averages;
}

error::Result<Layout> layout(std::span<const Part> parts, std::span<const PanelGroup> groups,
                             std::span<const Pass1> pass1s, std::optional<std::uint64_t> cap,
                             const EnsembleOptions& options, double wavelength, std::uint64_t index,
                             const mie::MieOptions& mie_options) {
    Layout out;
    out.mu = options.mu;
    std::uint64_t offset = out.direct_width();
    if (cap) {
        std::vector<std::uint64_t> rungs;
        for (std::size_t g = 0; g < groups.size(); ++g) {
            const Part& first = parts[groups[g].front()];
            const std::complex<double> m = first.refractive_index[index];
            if (std::holds_alternative<Single>(first.kind)) {
                rungs.push_back(rung(pass1s[g].max_terms));
                continue;
            }
            for (const auto& [a, b] : pass1s[g].panels) {
                auto terms = panel_terms(mie_options, a, b, wavelength, m);
                if (!terms) return std::move(terms).error();
                rungs.push_back(rung(*terms));
            }
        }
        std::sort(rungs.begin(), rungs.end());
        rungs.erase(std::unique(rungs.begin(), rungs.end()), rungs.end());
        for (std::uint64_t n : rungs) {
            const std::uint64_t L = std::min(n > UINT64_MAX / 2 ? UINT64_MAX : 2 * n, *cap);
            const std::uint64_t K = n + L / 2 + 1;
            auto projector = mie::greek::GreekProjector::create(L, K);
            if (!projector) return std::move(projector).error();
            fast::BandTables tables = fast::BandTables::create(projector->nodes(), n);
            auto projection = fast::BandProjection::create(*projector);
            if (!projection) return std::move(projection).error();
            out.bands.push_back({std::move(*projector), std::move(tables), std::move(*projection), n, offset});
            offset += 4 * K;
        }
    }
    out.row_length = offset;
    return out;
}

namespace {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;

struct Bookkeeping {
    std::vector<std::uint64_t> P;      // requested distribution parameters
    std::vector<std::uint64_t> m;      // 1 when Re m or Im m is requested
    std::vector<std::uint64_t> rows;   // 1 + P + 2 m
    std::vector<std::uint64_t> start;  // first weight row of the part
    std::vector<std::uint64_t> mrow;   // its m weight row
    std::uint64_t R = 0;
    std::uint64_t M = 0;
};

// What one panel contributes, before the products: the weights of every
// part's rows at the 15 nodes (Kronrod rows, then Gauss rows) and the 15
// node rows of the direct columns followed by the panel's band block, and
// the same for the m derivatives. The products run column block by column
// block where they are summed, so that a panel never holds the product
// with every row of a large batch at once; with fewer weight rows than
// nodes the panel keeps the products instead, which are then the smaller.
struct PanelTerms {
    // Index of the panel's band in the layout; none without bands.
    std::size_t band = SIZE_MAX;
    Matrix A, A_m, V, V_re, V_im;
    // A V and A_m V_re, A_m V_im when kept instead.
    Matrix P, P_re, P_im;
};

bool keeps_products(const Bookkeeping& book) { return 2 * book.R <= 15 && 2 * book.M <= 15; }

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

BandSums zero_sums(const Bookkeeping& book, std::uint64_t width) {
    BandSums out;
    out.width = width;
    for (std::uint64_t rows : book.rows) {
        out.at.push_back(out.rows);
        out.rows += rows;
    }
    out.data.assign(2 * out.rows * width, 0.0);
    return out;
}

// Doubles that one panel of C columns keeps until the merge: its weight
// rows and node rows, or its products where those are kept instead.
std::uint64_t kept_doubles(const Bookkeeping& book, std::uint64_t C) {
    if (keeps_products(book)) return saturating_multiply(2 * book.R + 4 * book.M, C);
    std::uint64_t out = saturating_multiply(15, saturating_add(2 * book.R, C));
    if (book.M > 0) out = saturating_add(out, saturating_multiply(30, saturating_add(book.M, C)));
    return out;
}

// Doubles of a chunk's own sums (Kronrod and error) of every part row over
// `columns` columns of the quantity row.
std::uint64_t sums_doubles(const Bookkeeping& book, std::uint64_t columns) {
    return saturating_multiply(2 * (book.R + 2 * book.M), columns);
}

// Scratch of one column block of the panel products, reused from block to
// block: the products, and the chunk's sums of the block's columns for
// every part row (rows of the block's width, in BandSums order).
struct Products {
    Matrix P, P_re, P_im;
    std::vector<double> kronrod, error;
};

// Columns per block of the panel products over a range of `width`
// columns: a multiple of 4, as every range of the quantity row is, so that
// each column is multiplied by the same kernel of four columns as in a
// product over the whole row, and every entry comes out bit for bit the
// same whatever the blocks. At most 256; a narrow range is cut into about
// 16 blocks (of at least 16 columns), so that the merge, which runs the
// blocks in parallel, still has work for every worker.
std::uint64_t column_block(std::uint64_t width) {
    const std::uint64_t share = (width + 15) / 16;
    return std::min<std::uint64_t>(256, std::max<std::uint64_t>(16, (share + 3) / 4 * 4));
}

// Adds one panel's Kronrod sums and |Kronrod - Gauss| of `count` columns of
// its node rows from column `first` (one column block) to the rows of
// every part, laid out as in `sums` but `stride` apart from `kronrod` and
// `error`. Every chunk sum of an entry is formed here, panel after panel,
// whether the chunk or the merge forms it.
void add_panel(const PanelTerms& t, Eigen::Index first, Eigen::Index count, const Bookkeeping& book,
               const BandSums& sums, Products& s, double* kronrod, double* error, std::uint64_t stride) {
    // Kept products are read in place, from column `first`.
    const bool kept = t.P.size() > 0;
    const Eigen::Index offset = kept ? first : 0;
    if (!kept) {
        // Shaped here: a product assigned to a matrix of another shape
        // would resize it in place.
        fast::reshape(s.P, t.A.rows(), count);
        s.P.noalias() = t.A * t.V.middleCols(first, count);
        if (book.M > 0) {
            fast::reshape(s.P_re, t.A_m.rows(), count);
            fast::reshape(s.P_im, t.A_m.rows(), count);
            s.P_re.noalias() = t.A_m * t.V_re.middleCols(first, count);
            s.P_im.noalias() = t.A_m * t.V_im.middleCols(first, count);
        }
    }
    const Matrix& P = kept ? t.P : s.P;
    const Matrix& P_re = kept ? t.P_re : s.P_re;
    const Matrix& P_im = kept ? t.P_im : s.P_im;
    const std::uint64_t n = static_cast<std::uint64_t>(count);
    for (std::size_t p = 0; p < book.rows.size(); ++p)
        for (std::uint64_t r = 0; r < book.rows[p]; ++r) {
            const Matrix* product = &P;
            Eigen::Index kronrod_row, gauss_row;
            if (r <= book.P[p]) {
                kronrod_row = static_cast<Eigen::Index>(book.start[p] + r);
                gauss_row = static_cast<Eigen::Index>(book.R + book.start[p] + r);
            } else {
                product = r == book.P[p] + 1 ? &P_re : &P_im;
                kronrod_row = static_cast<Eigen::Index>(book.mrow[p]);
                gauss_row = static_cast<Eigen::Index>(book.M + book.mrow[p]);
            }
            double* K = kronrod + (sums.at[p] + r) * stride;
            double* E = error + (sums.at[p] + r) * stride;
            for (std::uint64_t col = 0; col < n; ++col) {
                const Eigen::Index c = offset + static_cast<Eigen::Index>(col);
                const double k = (*product)(kronrod_row, c);
                const double g = (*product)(gauss_row, c);
                K[col] += k;
                E[col] += std::abs(k - g);
            }
        }
}

// Adds one panel's sums of the `sums.width` columns of its node rows from
// column `source` to `sums`, a column block at a time as the merge forms
// them.
void add_panel(const PanelTerms& t, std::uint64_t source, const Bookkeeping& book, BandSums& sums, Products& s) {
    const std::uint64_t width = sums.width, block = column_block(width);
    for (std::uint64_t c0 = 0; c0 < width; c0 += block) {
        const std::uint64_t n = std::min<std::uint64_t>(block, width - c0);
        add_panel(t, static_cast<Eigen::Index>(source + c0), static_cast<Eigen::Index>(n), book, sums, s,
                  sums.data.data() + c0, sums.data.data() + sums.rows * width + c0, width);
    }
}

struct Scratch {
    mie::Lockstep workspace{mie::kernel::best_path()};
    std::vector<std::vector<double>> d;
    std::vector<double> row;
    std::vector<double> m_row;
    std::vector<double> phase;
    std::optional<fast::PanelProducts> products;
    // A chunk that sums its panels itself needs one panel's terms at a time.
    PanelTerms panel;
    Products block;
};

// What a chunk hands the merge: the band of each of its panels and either
// the panels' terms, from which the merge forms the products, or, in a
// group where they can take less memory, the chunk's own sums of the direct
// columns and of each band its panels use, formed as the merge would form
// them.
struct ChunkOutput {
    std::vector<std::size_t> bands;
    std::vector<PanelTerms> terms;
    std::optional<BandSums> direct;
    // Ascending in band.
    std::vector<std::pair<std::size_t, BandSums>> band_sums;
};

using ChunkResult = error::Result<ChunkOutput>;

ChunkResult chunk(Scratch& s, std::span<const Part* const> parts, std::span<const std::pair<double, double>> panels,
                  const Layout& layout, double wavelength, std::complex<double> m, const mie::MieOptions& options,
                  const Bookkeeping& book, bool summed) {
    const std::uint64_t W = layout.row_length;
    const std::uint64_t D = layout.direct_width();
    const bool with_m = book.M > 0;
    ChunkOutput out;
    if (summed)
        out.direct = zero_sums(book, D);
    else
        out.terms.reserve(panels.size());
    std::vector<double> x0(parts.size());
    if (s.d.size() != parts.size()) s.d.resize(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
        x0[p] = parts[p]->density.reference_radius();
        s.d[p].assign(parts[p]->density.parameter_count(), 0.0);
    }
    s.row.assign(W, 0.0);
    if (with_m) s.m_row.assign(2 * W, 0.0);

    for (const auto& [a, b] : panels) {
        auto terms = panel_terms(options, a, b, wavelength, m);
        if (!terms) return std::move(terms).error();
        const std::uint64_t N_p = *terms;
        const Band* band = nullptr;
        if (!layout.bands.empty()) {
            band = layout.band(rung(N_p));
            if (!band)
                return error::Error::invalid_input(format::format("no projector band for {} terms", N_p));
        }
        const double c = (a + b) * 0.5, h = (b - a) * 0.5;
        const std::uint64_t K4 = band ? 4 * band->node_count() : 0;
        const Eigen::Index C = static_cast<Eigen::Index>(D + K4);
        const Eigen::Index R2 = static_cast<Eigen::Index>(2 * book.R);
        const Eigen::Index M2 = static_cast<Eigen::Index>(2 * book.M);
        if (band) {
            const std::uint64_t width = with_m ? 8 : 4;
            const auto& p = s.products;
            if (!p || static_cast<std::uint64_t>(p->coefficients.rows()) != band->terms ||
                static_cast<std::uint64_t>(p->even.rows()) != band->tables.rows() || p->width != width ||
                static_cast<std::uint64_t>(p->coefficients.cols()) != 15 * width)
                s.products = fast::PanelProducts::create(band->tables.rows(),
                                                         band->terms, with_m);
        }
        PanelTerms& t = summed ? s.panel : out.terms.emplace_back();
        t.band = band ? static_cast<std::size_t>(band - layout.bands.data()) : SIZE_MAX;
        out.bands.push_back(t.band);
        // Every entry is written below.
        fast::reshape(t.A, R2, 15);
        fast::reshape(t.V, 15, C);
        if (with_m) {
            fast::reshape(t.A_m, M2, 15);
            fast::reshape(t.V_re, 15, C);
            fast::reshape(t.V_im, 15, C);
        }
        std::array<double, quadrature::nodes> radius{};
        for (std::size_t k = 0; k < quadrature::nodes; ++k) radius[k] = std::exp(c + h * quadrature::abscissa[k]);
        VELKOR_TRY(solve_nodes(s.workspace, options, with_m, radius, wavelength, m,
                               [&](std::size_t k, const mie::MieSolution& solution) -> error::Status {
            const double r = radius[k];
            std::optional<std::pair<std::span<double>, std::span<double>>> m_rows;
            if (with_m) m_rows.emplace(std::span<double>(s.m_row).first(W), std::span<double>(s.m_row).subspan(W, W));
            VELKOR_TRY(node_quantities(solution, layout, s.row, s.phase, r, wavelength, m_rows, std::nullopt, N_p,
                                       band ? &*s.products : nullptr, k));
            const Eigen::Index row = static_cast<Eigen::Index>(k);
            for (std::uint64_t col = 0; col < D; ++col) t.V(row, col) = s.row[col];
            if (with_m)
                for (std::uint64_t col = 0; col < D; ++col) {
                    t.V_re(row, col) = s.m_row[col];
                    t.V_im(row, col) = s.m_row[W + col];
                }
            const double wK = h * quadrature::kronrod[k];
            const double wG = h * quadrature::gauss[k];
            for (std::size_t p = 0; p < parts.size(); ++p) {
                const Part& part = *parts[p];
                const double rho = part.density.eval(x0[p], r, s.d[p]);
                const double u = rho * r;
                const Eigen::Index start = static_cast<Eigen::Index>(book.start[p]);
                const Eigen::Index R = static_cast<Eigen::Index>(book.R);
                t.A(start, row) = wK * u;
                t.A(R + start, row) = u * wG;
                for (std::size_t j = 1; j <= book.P[p]; ++j) {
                    const double v = s.d[p][part.distribution_requests[j - 1].slot] * r;
                    t.A(start + static_cast<Eigen::Index>(j), row) = wK * v;
                    t.A(R + start + static_cast<Eigen::Index>(j), row) = v * wG;
                }
                if (book.m[p]) {
                    const Eigen::Index mrow = static_cast<Eigen::Index>(book.mrow[p]);
                    const Eigen::Index M = static_cast<Eigen::Index>(book.M);
                    t.A_m(mrow, row) = wK * u;
                    t.A_m(M + mrow, row) = u * wG;
                }
            }
            return error::ok();
        }));
        if (band) {
            s.products->multiply(band->tables, std::min(band->terms, N_p));
            const std::uint64_t K = band->node_count();
            for (std::size_t k = 0; k < quadrature::nodes; ++k) {
                const double r = std::exp(c + h * quadrature::abscissa[k]);
                const double x = (r * TWO_PI) / wavelength;
                const double w = (r * (PI * r)) * (4 / (x * x));
                std::span<double> block = std::span<double>(s.row).subspan(band->offset, K4);
                std::optional<std::pair<std::span<double>, std::span<double>>> d;
                if (with_m)
                    d.emplace(std::span<double>(s.m_row).subspan(band->offset, K4),
                              std::span<double>(s.m_row).subspan(W + band->offset, K4));
                s.products->phase(k, K, block, w, d);
                const Eigen::Index row = static_cast<Eigen::Index>(k);
                for (std::uint64_t col = 0; col < K4; ++col) t.V(row, D + col) = block[col];
                if (with_m)
                    for (std::uint64_t col = 0; col < K4; ++col) {
                        t.V_re(row, D + col) = d->first[col];
                        t.V_im(row, D + col) = d->second[col];
                    }
            }
        }
        if (keeps_products(book)) {
            fast::reshape(t.P, R2, C);
            t.P.noalias() = t.A * t.V;
            fast::reshape(t.A, 0, 0);
            fast::reshape(t.V, 0, 0);
            if (with_m) {
                fast::reshape(t.P_re, M2, C);
                fast::reshape(t.P_im, M2, C);
                t.P_re.noalias() = t.A_m * t.V_re;
                t.P_im.noalias() = t.A_m * t.V_im;
                fast::reshape(t.A_m, 0, 0);
                fast::reshape(t.V_re, 0, 0);
                fast::reshape(t.V_im, 0, 0);
            }
        }
        if (summed) {
            add_panel(t, 0, book, *out.direct, s.block);
            if (band) {
                auto at = std::lower_bound(out.band_sums.begin(), out.band_sums.end(), t.band,
                                           [](const auto& entry, std::size_t b) { return entry.first < b; });
                if (at == out.band_sums.end() || at->first != t.band)
                    at = out.band_sums.insert(at, {t.band, zero_sums(book, K4)});
                add_panel(t, D, book, at->second, s.block);
            }
        }
    }
    return out;
}

// Adds to `sums` (every part's rows over the columns of a range of the
// quantity row) the sums of the panels `members` of one chunk, whose node
// rows or products hold that range from column `source`: per entry the
// panels in order, the chunk's sum then added to the running one.
void add_chunk(std::span<const PanelTerms> terms, std::span<const std::size_t> members, std::uint64_t source,
               const Bookkeeping& book, BandSums& sums) {
    const std::uint64_t width = sums.width;
    const std::uint64_t block = column_block(width);
    const std::size_t blocks = (width + block - 1) / block;
    parallel::map_with(
        blocks, [] { return Products{}; },
        [&](Products& s, std::size_t i) {
            const std::uint64_t c0 = i * block;
            const std::uint64_t n = std::min<std::uint64_t>(block, width - c0);
            s.kronrod.assign(sums.rows * n, 0.0);
            s.error.assign(sums.rows * n, 0.0);
            for (std::size_t j : members)
                add_panel(terms[j], static_cast<Eigen::Index>(source + c0), static_cast<Eigen::Index>(n), book, sums,
                          s, s.kronrod.data(), s.error.data(), n);
            // Every block writes its own columns.
            for (std::uint64_t row = 0; row < sums.rows; ++row)
                for (std::uint64_t col = 0; col < n; ++col) {
                    sums.data[row * width + c0 + col] += s.kronrod[row * n + col];
                    sums.data[(sums.rows + row) * width + c0 + col] += s.error[row * n + col];
                }
            return 0;
        });
}

// Adds a chunk's own sums to the running ones: the same addition per entry
// as a chunk sum that the merge forms.
void add_sums(const BandSums& chunk, BandSums& sums) {
    VELKOR_ASSERT(chunk.data.size() == sums.data.size(), "sums of one column range");
    for (std::size_t i = 0; i < sums.data.size(); ++i) sums.data[i] += chunk.data[i];
}

}  // namespace

error::Result<std::vector<Sums2>> pass2(std::span<const Part* const> parts,
                                        std::span<const std::pair<double, double>> panels, const Layout& layout,
                                        double wavelength, std::complex<double> m, const mie::MieOptions& options,
                                        const BandReady& band_ready) {
    const std::uint64_t D = layout.direct_width();
    // Before the products, on the calling thread.
    fast::fix_product_blocking();
    Bookkeeping book;
    for (const Part* part : parts) {
        const std::uint64_t P = part->distribution_requests.size();
        const std::uint64_t with_m = part->m_real_request || part->m_imag_request ? 1 : 0;
        book.P.push_back(P);
        book.m.push_back(with_m);
        book.rows.push_back(1 + P + 2 * with_m);
        book.start.push_back(book.R);
        book.mrow.push_back(book.M);
        book.R += 1 + P;
        book.M += with_m;
    }
    BandSums direct = zero_sums(book, D);

    // The band of every panel, to hand each band on once its last panel is
    // in. Should a panel fail here, its chunk reports the failure, in panel
    // order, and no band is handed on early.
    const std::size_t B = layout.bands.size();
    std::vector<std::size_t> last(B, SIZE_MAX);
    std::vector<bool> touched(B, false);
    if (B > 0)
        for (std::size_t i = 0; i < panels.size(); ++i) {
            auto terms = panel_terms(options, panels[i].first, panels[i].second, wavelength, m);
            const Band* band = terms ? layout.band(rung(*terms)) : nullptr;
            if (!band) {
                std::fill(touched.begin(), touched.end(), true);
                std::fill(last.begin(), last.end(), SIZE_MAX);
                break;
            }
            const std::size_t b = static_cast<std::size_t>(band - layout.bands.data());
            touched[b] = true;
            last[b] = i;
        }
    std::vector<std::optional<BandSums>> bands(B);
    std::size_t next = 0;
    // Hands on, in ascending order, every band below `below` whose panels
    // are all in, the first `done` panels having been added.
    auto hand_on = [&](std::size_t done, std::size_t below) -> error::Status {
        for (; next < below; ++next) {
            const bool complete = !touched[next] || done == SIZE_MAX || (last[next] != SIZE_MAX && last[next] < done);
            if (!complete) break;
            VELKOR_TRY(band_ready(next, bands[next] ? &*bands[next] : nullptr));
            bands[next].reset();
        }
        return error::ok();
    };
    VELKOR_TRY(hand_on(0, B));

    std::uint64_t K_max = 0;
    for (const Band& band : layout.bands) K_max = std::max(K_max, band.node_count());
    // What the chunks of a round keep until the merge, which bounds the
    // chunks of a round: either each chunk's own sums of the direct columns
    // and of up to four bands, or its four panels' weight and node rows,
    // whichever can take less. Chunks that form their sums do all their
    // products in parallel, so their rounds may hold more (up to 64 MiB) to
    // give every worker a chunk; kept rows are multiplied in the merge, a
    // column block per worker, and their rounds hold up to 16 MiB.
    const std::uint64_t sums_bound = sums_doubles(book, saturating_add(D, saturating_multiply(16, K_max)));
    const std::uint64_t kept_bound =
        saturating_multiply(4, kept_doubles(book, saturating_add(D, saturating_multiply(4, K_max))));
    const bool summed = sums_bound <= kept_bound;
    const std::uint64_t bytes = saturating_multiply(8, summed ? sums_bound : kept_bound);
    const std::uint64_t limit = summed ? 67108864 : 16777216;
    const std::uint64_t batch = bytes <= limit ? 4 * std::min<std::uint64_t>(limit / std::max<std::uint64_t>(bytes, 1), 32)
                                               : 4;

    for (std::size_t first = 0; first < panels.size(); first += batch) {
        const std::size_t count = std::min<std::size_t>(batch, panels.size() - first);
        const std::size_t chunks = (count + 3) / 4;
        auto results = parallel::map_with(
            chunks, [] { return Scratch{}; },
            [&](Scratch& scratch, std::size_t i) {
                const std::size_t begin = first + 4 * i;
                const std::size_t n = std::min<std::size_t>(4, first + count - begin);
                return chunk(scratch, parts, panels.subspan(begin, n), layout, wavelength, m, options, book, summed);
            });
        for (std::size_t i = 0; i < results.size(); ++i) {
            auto& result = results[i];
            if (!result) return std::move(result).error();
            ChunkOutput& output = *result;
            const std::vector<PanelTerms>& terms = output.terms;
            const std::size_t merged = first + 4 * i + output.bands.size();
            if (summed) {
                add_sums(*output.direct, direct);
            } else {
                std::vector<std::size_t> all(terms.size());
                for (std::size_t j = 0; j < terms.size(); ++j) all[j] = j;
                add_chunk(terms, all, 0, book, direct);
            }
            // A chunk across two bands finishes the lower one before the
            // upper one's sums are made: one band's sums at a time.
            std::vector<std::size_t> present;
            for (std::size_t b : output.bands)
                if (b != SIZE_MAX) present.push_back(b);
            std::sort(present.begin(), present.end());
            present.erase(std::unique(present.begin(), present.end()), present.end());
            for (std::size_t j = 0; j < present.size(); ++j) {
                const std::size_t b = present[j];
                VELKOR_TRY(hand_on(merged, b));
                if (!bands[b]) bands[b] = zero_sums(book, 4 * layout.bands[b].node_count());
                if (summed) {
                    VELKOR_ASSERT(output.band_sums[j].first == b, "a chunk's sums of each band it used");
                    add_sums(output.band_sums[j].second, *bands[b]);
                    output.band_sums[j].second = BandSums{};
                    continue;
                }
                std::vector<std::size_t> members;
                for (std::size_t k = 0; k < terms.size(); ++k)
                    if (output.bands[k] == b) members.push_back(k);
                add_chunk(terms, members, D, book, *bands[b]);
            }
            output = ChunkOutput{};
            VELKOR_TRY(hand_on(merged, B));
        }
    }
    VELKOR_TRY(hand_on(SIZE_MAX, B));
    std::vector<Sums2> out;
    out.reserve(parts.size());
    for (std::size_t p = 0; p < parts.size(); ++p) {
        const std::uint64_t n = book.rows[p] * D;
        out.push_back({std::vector<double>(direct.kronrod(p), direct.kronrod(p) + n),
                       std::vector<double>(direct.error(p), direct.error(p) + n), book.rows[p]});
    }
    return out;
}

PartAverages average(const Part& part, const Sums2& sums, std::uint64_t W, double epsilon, bool direct) {
    VELKOR_ASSERT(part.size_averages.has_value(), "an integrated part");
    const moments::SizeAverages& moments = *part.size_averages;
    const std::size_t P_d = part.distribution_requests.size();
    const std::uint64_t rows = 1 + P_d + (part.m_real_request || part.m_imag_request ? 2 : 0);
    VELKOR_ASSERT((W >= 8 || !direct) && sums.kronrod.size() >= rows * W && sums.error.size() >= rows * W,
                  "pass-2 sums of every row of the part");
    const double N = moments.number, e_N = moments.number_error;
    const double* S = sums.kronrod.data();
    const double* E = sums.error.data();
    PartAverages out;
    out.values.resize(W);
    out.errors.resize(W);
    for (std::uint64_t n = 0; n < W; ++n) {
        const double a = S[n] / N;
        out.values[n] = a;
        out.errors[n] = (E[n] + e_N * std::abs(a)) / N + epsilon * std::abs(a);
    }
    for (std::size_t j = 0; j < P_d; ++j) {
        const double dN = moments.number_derivatives[j], e_dN = moments.number_derivative_errors[j];
        PartAverages::Derivative entry{part.distribution_requests[j].request, std::vector<double>(W),
                                       std::vector<double>(W)};
        const double* S_j = S + (1 + j) * W;
        const double* E_j = E + (1 + j) * W;
        for (std::uint64_t n = 0; n < W; ++n) {
            const double a = out.values[n];
            const double d = (S_j[n] - a * dN) / N;
            entry.values[n] = d;
            entry.errors[n] = (((std::abs(a) * e_dN + E_j[n]) + e_N * std::abs(d)) + std::abs(dN) * out.errors[n]) / N +
                              epsilon * std::abs(d);
        }
        out.derivatives.push_back(std::move(entry));
    }
    auto m_entry = [&](std::uint64_t request, std::uint64_t row) {
        PartAverages::Derivative entry{request, std::vector<double>(W), std::vector<double>(W)};
        for (std::uint64_t n = 0; n < W; ++n) {
            const double d = S[row * W + n] / N;
            entry.values[n] = d;
            entry.errors[n] = (E[row * W + n] + e_N * std::abs(d)) / N + epsilon * std::abs(d);
        }
        out.derivatives.push_back(std::move(entry));
    };
    if (part.m_real_request) m_entry(*part.m_real_request, P_d + 1);
    if (part.m_imag_request) m_entry(*part.m_imag_request, P_d + 2);

    if (!direct) return out;
    // <r^2> and <r^3> come from the part's size moments, not the panels.
    out.values[6] = moments.means[0];
    out.errors[6] = moments.mean_errors[0];
    out.values[7] = moments.means[1];
    out.errors[7] = moments.mean_errors[1];
    for (std::size_t j = 0; j < out.derivatives.size(); ++j) {
        PartAverages::Derivative& entry = out.derivatives[j];
        if (j < P_d) {
            entry.values[6] = moments.mean_derivatives[j][0];
            entry.errors[6] = moments.mean_derivative_errors[j][0];
            entry.values[7] = moments.mean_derivatives[j][1];
            entry.errors[7] = moments.mean_derivative_errors[j][1];
        } else {
            entry.values[6] = entry.values[7] = 0.0;
            entry.errors[6] = entry.errors[7] = 0.0;
        }
    }
    return out;
}

std::vector<RowAverages> rows(std::span<const Unit> units, std::span<const Part> parts,
                              std::span<const std::optional<PartAverages>> averages, std::uint64_t W,
                              const EnsembleOptions& options) {
    const std::size_t P = options.derivatives.size();
    std::vector<RowAverages> out;
    out.reserve(units.size());
    for (const Unit& unit : units) {
        RowAverages row{std::vector<double>(W, 0.0), std::vector<double>(W, 0.0),
                        std::vector<std::vector<double>>(P, std::vector<double>(W, 0.0)),
                        std::vector<std::vector<double>>(P, std::vector<double>(W, 0.0))};
        const double W_u = unit.weight;
        for (std::uint64_t index : unit.parts) {
            VELKOR_ASSERT(index < parts.size() && averages[index].has_value(), "every part averaged");
            const Part& part = parts[index];
            const PartAverages& a = *averages[index];
            const double c = ((part.component_weight / W_u) * part.mode_weight) / part.mode_weight_sum;
            for (std::uint64_t n = 0; n < W; ++n) {
                row.values[n] += a.values[n] * c;
                row.errors[n] += a.errors[n] * c;
            }
            for (const PartAverages::Derivative& entry : a.derivatives) {
                VELKOR_ASSERT(entry.request < P, "a requested parameter");
                for (std::uint64_t n = 0; n < W; ++n) {
                    row.derivatives[entry.request][n] += entry.values[n] * c;
                    row.derivative_errors[entry.request][n] += entry.errors[n] * c;
                }
            }
        }
        for (std::size_t q = 0; q < P; ++q) {
            const EnsembleParam& parameter = options.derivatives[q];
            if (parameter.kind.tag() != ParamKind::Tag::Weight) continue;
            for (std::uint64_t index : unit.parts) {
                const Part& part = parts[index];
                const PartAverages& a = *averages[index];
                const double cw = part.component_weight, mw = part.mode_weight, ms = part.mode_weight_sum;
                double dc;
                if (!parameter.mode) {
                    const double own = part.component == parameter.component ? 1.0 : 0.0;
                    dc = (own * (mw / ms) - ((cw / W_u) * mw) / ms) / W_u;
                } else if (part.component != parameter.component) {
                    dc = 0.0;
                } else {
                    const double own = part.mode == parameter.mode ? 1.0 : 0.0;
                    dc = ((cw / W_u) * (own - mw / ms)) / ms;
                }
                for (std::uint64_t n = 0; n < W; ++n) {
                    row.derivatives[q][n] += a.values[n] * dc;
                    row.derivative_errors[q][n] += a.errors[n] * std::abs(dc);
                }
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

Projection::Projection(std::span<const Band> bands, std::uint64_t cap, std::size_t rows, std::size_t P) : P_(P) {
    for (const Band& band : bands)
        L_out_ = std::max(L_out_, std::min(band.terms > UINT64_MAX / 2 ? UINT64_MAX : 2 * band.terms, cap));
    sequences_.resize(rows);
    for (auto& sequences : sequences_)
        for (auto& sequence : sequences) sequence.assign(L_out_ + 1, lin::Lin::constant(P, 0.0));
}

void Projection::add(const Band& band, const fast::BandProjection::BlockSource& source) {
    const Eigen::Index C = static_cast<Eigen::Index>(sequences_.size() * (P_ + 1));
    fast::BandProjection::Coefficients G, B;
    auto status = band.projection.project(C, source, G, B);
    VELKOR_ASSERT(status.ok(), "band nodes inside [-1, 1]");
    const std::uint64_t last = std::min(L_out_, band.projector.order());
    for (std::size_t r = 0; r < sequences_.size(); ++r)
        for (std::size_t g = 0; g < 6; ++g)
            for (std::uint64_t l = 0; l <= last; ++l) {
                lin::Lin& x = sequences_[r][g][l];
                const Eigen::Index at = static_cast<Eigen::Index>(r * (P_ + 1));
                const Eigen::Index col = static_cast<Eigen::Index>(l);
                x.value += G[g](at, col);
                x.error += B[g](at, col);
                for (std::size_t p = 0; p < P_; ++p) {
                    x.derivatives[p] += G[g](at + 1 + static_cast<Eigen::Index>(p), col);
                    x.derivative_errors[p] += B[g](at + 1 + static_cast<Eigen::Index>(p), col);
                }
            }
}

}  // namespace velkor::ensemble::engine
