// Pass 2: quantity rows of radius nodes, their integration over the final
// panels of a group in chunks of four panels, part averages and output rows.
//
// One panel is a few dense products: the quadrature weights times the
// densities of every part (rows: Kronrod then Gauss, per part and requested
// parameter) times the 15 node rows. The chunks are fixed, their sums run in
// panel order and the merge in chunk order, so the results do not depend on
// how the pool splits the work.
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

// A column range of the quantity row, rows x (end - start), row-major.
struct Block {
    std::uint64_t start;
    std::uint64_t end;
    std::vector<double> kronrod;
    std::vector<double> error;
};

struct Bookkeeping {
    std::vector<std::uint64_t> P;      // requested distribution parameters
    std::vector<std::uint64_t> m;      // 1 when Re m or Im m is requested
    std::vector<std::uint64_t> rows;   // 1 + P + 2 m
    std::vector<std::uint64_t> start;  // first weight row of the part
    std::vector<std::uint64_t> mrow;   // its m weight row
    std::uint64_t R = 0;
    std::uint64_t M = 0;
};

struct Scratch {
    mie::Lockstep workspace{mie::kernel::best_path()};
    std::vector<std::vector<double>> d;
    std::vector<double> row;
    std::vector<double> m_row;
    std::vector<double> phase;
    Matrix A, A_m, V, V_re, V_im, P, P_re, P_im;
    std::optional<fast::PanelProducts> products;
};

void shape(Matrix& matrix, Eigen::Index rows, Eigen::Index cols) {
    if (matrix.rows() == rows && matrix.cols() == cols) return;
    fast::reshape(matrix, rows, cols);
    matrix.setZero();
}

using ChunkResult = error::Result<std::vector<std::vector<Block>>>;

ChunkResult chunk(Scratch& s, std::span<const Part* const> parts, std::span<const std::pair<double, double>> panels,
                  const Layout& layout, double wavelength, std::complex<double> m, const mie::MieOptions& options,
                  const Bookkeeping& book) {
    const std::uint64_t W = layout.row_length;
    const std::uint64_t D = layout.direct_width();
    const bool with_m = book.M > 0;
    std::vector<std::vector<Block>> blocks(parts.size());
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
        shape(s.A, R2, 15);
        shape(s.V, 15, C);
        if (with_m) {
            shape(s.A_m, M2, 15);
            shape(s.V_re, 15, C);
            shape(s.V_im, 15, C);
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
            for (std::uint64_t col = 0; col < D; ++col) s.V(row, col) = s.row[col];
            if (with_m)
                for (std::uint64_t col = 0; col < D; ++col) {
                    s.V_re(row, col) = s.m_row[col];
                    s.V_im(row, col) = s.m_row[W + col];
                }
            const double wK = h * quadrature::kronrod[k];
            const double wG = h * quadrature::gauss[k];
            for (std::size_t p = 0; p < parts.size(); ++p) {
                const Part& part = *parts[p];
                const double rho = part.density.eval(x0[p], r, s.d[p]);
                const double u = rho * r;
                const Eigen::Index start = static_cast<Eigen::Index>(book.start[p]);
                const Eigen::Index R = static_cast<Eigen::Index>(book.R);
                s.A(start, row) = wK * u;
                s.A(R + start, row) = u * wG;
                for (std::size_t j = 1; j <= book.P[p]; ++j) {
                    const double v = s.d[p][part.distribution_requests[j - 1].slot] * r;
                    s.A(start + static_cast<Eigen::Index>(j), row) = wK * v;
                    s.A(R + start + static_cast<Eigen::Index>(j), row) = v * wG;
                }
                if (book.m[p]) {
                    const Eigen::Index mrow = static_cast<Eigen::Index>(book.mrow[p]);
                    const Eigen::Index M = static_cast<Eigen::Index>(book.M);
                    s.A_m(mrow, row) = wK * u;
                    s.A_m(M + mrow, row) = u * wG;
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
                for (std::uint64_t col = 0; col < K4; ++col) s.V(row, D + col) = block[col];
                if (with_m)
                    for (std::uint64_t col = 0; col < K4; ++col) {
                        s.V_re(row, D + col) = d->first[col];
                        s.V_im(row, D + col) = d->second[col];
                    }
            }
        }
        // Shaped here: a product assigned to a matrix of another shape
        // would resize it in place.
        fast::reshape(s.P, R2, C);
        s.P.noalias() = s.A * s.V;
        if (with_m) {
            fast::reshape(s.P_re, M2, C);
            fast::reshape(s.P_im, M2, C);
            s.P_re.noalias() = s.A_m * s.V_re;
            s.P_im.noalias() = s.A_m * s.V_im;
        }
        for (std::size_t p = 0; p < parts.size(); ++p) {
            const std::uint64_t rows = book.rows[p];
            struct Range {
                std::uint64_t start, end, source;
            };
            Range ranges[2] = {{0, D, 0}, {0, 0, 0}};
            std::size_t count = 1;
            if (band) ranges[count++] = {band->offset, band->offset + K4, D};
            for (std::size_t i = 0; i < count; ++i) {
                const Range& range = ranges[i];
                auto found = std::find_if(blocks[p].begin(), blocks[p].end(), [&](const Block& block) {
                    return block.start == range.start && block.end == range.end;
                });
                const std::uint64_t width = range.end - range.start;
                if (found == blocks[p].end()) {
                    blocks[p].push_back({range.start, range.end, std::vector<double>(rows * width, 0.0),
                                         std::vector<double>(rows * width, 0.0)});
                    found = blocks[p].end() - 1;
                }
                for (std::uint64_t r = 0; r < rows; ++r) {
                    const Matrix* source = &s.P;
                    Eigen::Index kronrod_row, gauss_row;
                    if (r <= book.P[p]) {
                        kronrod_row = static_cast<Eigen::Index>(book.start[p] + r);
                        gauss_row = static_cast<Eigen::Index>(book.R + book.start[p] + r);
                    } else {
                        source = r == book.P[p] + 1 ? &s.P_re : &s.P_im;
                        kronrod_row = static_cast<Eigen::Index>(book.mrow[p]);
                        gauss_row = static_cast<Eigen::Index>(book.M + book.mrow[p]);
                    }
                    for (std::uint64_t col = 0; col < width; ++col) {
                        const Eigen::Index source_col = static_cast<Eigen::Index>(range.source + col);
                        const double kronrod = (*source)(kronrod_row, source_col);
                        const double gauss = (*source)(gauss_row, source_col);
                        found->kronrod[r * width + col] += kronrod;
                        found->error[r * width + col] += std::abs(kronrod - gauss);
                    }
                }
            }
        }
    }
    return blocks;
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<std::uint64_t>::max();
    return out;
}

}  // namespace

error::Result<std::vector<Sums2>> pass2(std::span<const Part* const> parts,
                                        std::span<const std::pair<double, double>> panels, const Layout& layout,
                                        double wavelength, std::complex<double> m, const mie::MieOptions& options) {
    const std::uint64_t W = layout.row_length;
    const std::uint64_t D = layout.direct_width();
    // Before the chunks' products, on the calling thread.
    fast::fix_product_blocking();
    Bookkeeping book;
    std::vector<Sums2> sums;
    std::uint64_t total_rows = 0;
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
        total_rows += 1 + P + 2 * with_m;
        sums.push_back({std::vector<double>(book.rows.back() * W, 0.0), std::vector<double>(book.rows.back() * W, 0.0),
                        book.rows.back()});
    }
    std::uint64_t K_max = 0;
    for (const Band& band : layout.bands) K_max = std::max(K_max, band.node_count());
    const std::uint64_t bytes = saturating_multiply(saturating_multiply(16, total_rows),
                                                    D + saturating_multiply(16, K_max));
    constexpr std::uint64_t LIMIT = 67108864;
    const std::uint64_t batch = bytes <= LIMIT ? 4 * std::min<std::uint64_t>(LIMIT / std::max<std::uint64_t>(bytes, 1), 32)
                                               : 4;

    for (std::size_t first = 0; first < panels.size(); first += batch) {
        const std::size_t count = std::min<std::size_t>(batch, panels.size() - first);
        const std::size_t chunks = (count + 3) / 4;
        auto results = parallel::map_with(
            chunks, [] { return Scratch{}; },
            [&](Scratch& scratch, std::size_t i) {
                const std::size_t begin = first + 4 * i;
                const std::size_t n = std::min<std::size_t>(4, first + count - begin);
                return chunk(scratch, parts, panels.subspan(begin, n), layout, wavelength, m, options, book);
            });
        for (auto& result : results) {
            if (!result) return std::move(result).error();
            for (std::size_t p = 0; p < parts.size(); ++p) {
                for (const Block& block : (*result)[p]) {
                    const std::uint64_t width = block.end - block.start;
                    for (std::uint64_t r = 0; r < sums[p].rows; ++r)
                        for (std::uint64_t col = 0; col < width; ++col) {
                            sums[p].kronrod[r * W + block.start + col] += block.kronrod[r * width + col];
                            sums[p].error[r * W + block.start + col] += block.error[r * width + col];
                        }
                }
            }
        }
    }
    return sums;
}

PartAverages average(const Part& part, const Sums2& sums, std::uint64_t W, double epsilon) {
    VELKOR_ASSERT(part.size_averages.has_value(), "an integrated part");
    const moments::SizeAverages& moments = *part.size_averages;
    const std::size_t P_d = part.distribution_requests.size();
    const std::uint64_t rows = 1 + P_d + (part.m_real_request || part.m_imag_request ? 2 : 0);
    VELKOR_ASSERT(W >= 8 && sums.kronrod.size() >= rows * W && sums.error.size() >= rows * W,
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

std::vector<std::array<std::vector<lin::Lin>, 6>> project(std::span<const Band> bands, std::uint64_t cap,
                                                          std::span<const RowAverages> rows) {
    std::uint64_t L_out = 0;
    for (const Band& band : bands) L_out = std::max(L_out, std::min(band.terms > UINT64_MAX / 2 ? UINT64_MAX : 2 * band.terms, cap));
    const std::size_t P = rows.empty() ? 0 : rows.front().derivatives.size();
    std::vector<std::array<std::vector<lin::Lin>, 6>> out(rows.size());
    for (auto& sequences : out)
        for (auto& sequence : sequences) sequence.assign(L_out + 1, lin::Lin::constant(P, 0.0));
    const Eigen::Index C = static_cast<Eigen::Index>(rows.size() * (P + 1));
    for (const Band& band : bands) {
        const std::uint64_t K = band.node_count();
        std::array<Matrix, 4> values, errors;
        for (int t = 0; t < 4; ++t) {
            fast::reshape(values[t], C, static_cast<Eigen::Index>(K));
            fast::reshape(errors[t], C, static_cast<Eigen::Index>(K));
        }
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const RowAverages& row = rows[r];
            VELKOR_ASSERT(row.derivatives.size() == P && row.derivative_errors.size() == P,
                          "every row has the same derivative sets");
            for (std::size_t j = 0; j <= P; ++j) {
                const std::vector<double>& v = j == 0 ? row.values : row.derivatives[j - 1];
                const std::vector<double>& e = j == 0 ? row.errors : row.derivative_errors[j - 1];
                VELKOR_ASSERT(v.size() >= band.offset + 4 * K && e.size() >= band.offset + 4 * K,
                              "a band block in every row");
                const Eigen::Index at = static_cast<Eigen::Index>(r * (P + 1) + j);
                for (int t = 0; t < 4; ++t)
                    for (std::uint64_t k = 0; k < K; ++k) {
                        values[t](at, static_cast<Eigen::Index>(k)) = v[band.offset + t * K + k];
                        errors[t](at, static_cast<Eigen::Index>(k)) = e[band.offset + t * K + k];
                    }
            }
        }
        fast::BandProjection::Coefficients G, B;
        auto status = band.projection.project(values, errors, G, B);
        VELKOR_ASSERT(status.ok(), "band nodes inside [-1, 1]");
        const std::uint64_t last = std::min(L_out, band.projector.order());
        for (std::size_t r = 0; r < rows.size(); ++r)
            for (std::size_t g = 0; g < 6; ++g)
                for (std::uint64_t l = 0; l <= last; ++l) {
                    lin::Lin& x = out[r][g][l];
                    const Eigen::Index at = static_cast<Eigen::Index>(r * (P + 1));
                    const Eigen::Index col = static_cast<Eigen::Index>(l);
                    x.value += G[g](at, col);
                    x.error += B[g](at, col);
                    for (std::size_t p = 0; p < P; ++p) {
                        x.derivatives[p] += G[g](at + 1 + static_cast<Eigen::Index>(p), col);
                        x.derivative_errors[p] += B[g](at + 1 + static_cast<Eigen::Index>(p), col);
                    }
                }
    }
    return out;
}

}  // namespace velkor::ensemble::engine
