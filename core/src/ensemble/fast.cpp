/*
 * Computes, for one band of quadrature nodes, the scattering amplitudes of a panel's radius nodes
 * by dense products, and projects averaged phase-matrix tables onto Greek coefficients. BandTables
 * keeps only the nodes with mu >= 0 and forms its angular rows on demand. PanelProducts::fill
 * writes each node's coefficient columns, multiply turns blocks of those rows into even and odd
 * products, and phase combines them into weighted phase-matrix entries at each node and its
 * mirror. BandProjection::project streams blocks of nodes and tiles of orders through Wigner rows
 * into six accumulated sums. Every product first calls fix_product_blocking, so the summation
 * order is the same on any processor.
 */
#include "ensemble/fast.hpp"

#include <algorithm>
#include <complex>

#include "special/wigner.hpp"
#include "special/wigner_block.hpp"

namespace velkor::ensemble::fast {

using Complex = std::complex<double>;

// The lambda runs at most once per process; the bool exists only so the call can hang off a static
// local's initialisation, and is then discarded.
void fix_product_blocking() {
    // Set by the first caller while any other waits for it, before either
    // runs a product; afterwards the sizes are only read, by any thread.
    static const bool fixed = [] {
        // Byte sizes of the L1, L2 and L3 caches handed to Eigen, which derives its product block
        // sizes from these instead of from the detected hardware.
        constexpr std::ptrdiff_t l1 = 32 * 1024, l2 = 1024 * 1024, l3 = 32 * 1024 * 1024;
        Eigen::setCpuCacheSizes(l1, l2, l3);
        return true;
    }();
    (void)fixed;
}

void reshape(Matrix& matrix, Eigen::Index rows, Eigen::Index cols) {
    // With the shape unchanged, the contents and the allocation are kept, so multiply reuses its
    // row buffers for every full block of the same height.
    if (matrix.rows() == rows && matrix.cols() == cols) return;
    matrix.resize(0, 0);
    matrix.resize(rows, cols);
}

BandTables BandTables::create(std::span<const double> nodes, std::uint64_t terms) {
    const std::uint64_t K = nodes.size();
    // Keeps the nodes from index K/2 on. With K = 5 ascending, symmetric nodes that is
    // nodes[2..4], the middle one being mu = 0; with K = 4 it is nodes[2..3]. node_count keeps K
    // so that phase can place each row and its mirror.
    return BandTables{std::vector<double>(nodes.begin() + static_cast<std::ptrdiff_t>(K / 2), nodes.end()), terms, K};
}

void BandTables::fill(std::uint64_t first, Matrix& even, Matrix& odd) const {
    // Rows advance together in n, so that their divisions overlap instead of
    // waiting on one recurrence; each row's arithmetic is unchanged.
    const Eigen::Index count = even.rows();
    const std::uint64_t N = static_cast<std::uint64_t>(even.cols());
    // Not thread_local: glibc ends the process when it cannot register the
    // destructor of a thread's copy, which a worker does at its first use.
    std::vector<double> state;
    // Three arrays of count entries: x, pi_{n-1} and pi_n. Zero-filling makes pi_{n-1} start as
    // pi_0 = 0, and the loop below sets pi_1 = 1.
    state.assign(3 * static_cast<std::size_t>(count), 0.0);
    double* x = state.data();
    double* pi_previous = x + count;
    double* pi = pi_previous + count;
    for (Eigen::Index row = 0; row < count; ++row) {
        // Requires first + count <= rows(); row r of the block is tabulated node first + r.
        x[row] = mu[first + static_cast<std::uint64_t>(row)];
        pi[row] = 1.0;
    }
    for (std::uint64_t n = 1; n <= N; ++n) {
        const double nd = static_cast<double>(n);
        // c_n = (2n+1)/(n(n+1)); at n = 1 it is 1.5.
        const double c = (2 * nd + 1) / ((nd + 1) * nd);
        const Eigen::Index col = static_cast<Eigen::Index>(n - 1);
        // pi_n has parity (-1)^(n-1) and tau_n has (-1)^n in mu, so for odd n pi goes to the even
        // table and tau to the odd one, and the other way round for even n.
        double* pi_column = (n % 2 == 1 ? even : odd).col(col).data();
        double* tau_column = (n % 2 == 1 ? odd : even).col(col).data();
        for (Eigen::Index row = 0; row < count; ++row) {
            // tau_n = n x pi_n - (n+1) pi_{n-1}; at n = 1 this is x, giving the odd-table entry
            // 1.5 x.
            const double tau = nd * x[row] * pi[row] - (nd + 1) * pi_previous[row];
            pi_column[row] = c * pi[row];
            tau_column[row] = c * tau;
            // Upward recurrence for pi_{n+1}; from pi_0 = 0 and pi_1 = 1 it gives pi_2 = 3x.
            const double next = ((2 * nd + 1) * x[row] * pi[row] - (nd + 1) * pi_previous[row]) / nd;
            pi_previous[row] = pi[row];
            pi[row] = next;
        }
    }
}

PanelProducts PanelProducts::create(std::uint64_t rows, std::uint64_t terms, bool derivatives) {
    // Each radius node takes four columns (Re and Im of two coefficients), or eight with the m
    // derivatives; the 15 nodes of a panel fill 15 * width columns, 60 or 120.
    const std::uint64_t width = derivatives ? 8 : 4;
    const Eigen::Index C = static_cast<Eigen::Index>(15 * width);
    // coefficients is terms x C; even and odd are rows x C, one row per tabulated node; the row
    // buffers start empty.
    return {Matrix::Zero(static_cast<Eigen::Index>(terms), C), Matrix::Zero(static_cast<Eigen::Index>(rows), C),
            Matrix::Zero(static_cast<Eigen::Index>(rows), C), width, Matrix(), Matrix()};
}

void PanelProducts::fill(std::uint64_t node, const mie::MieSolution& solution) {
    // Node k owns columns [k * width, (k + 1) * width), so k must be below 15.
    const Eigen::Index first = static_cast<Eigen::Index>(node * width);
    const std::uint64_t N = solution.n_terms();
    // A width of 8 with a solution lacking derivatives leaves columns 4..7 at the zeros written
    // below.
    const bool with_derivatives = width == 8 && solution.derivatives();
    for (Eigen::Index row = 0; row < coefficients.rows(); ++row) {
        const std::uint64_t n = static_cast<std::uint64_t>(row) + 1;
        // Clears the node's columns first, so terms beyond the node's own N contribute nothing to
        // any product, whatever an earlier fill left there.
        for (std::uint64_t c = 0; c < width; ++c) coefficients(row, first + static_cast<Eigen::Index>(c)) = 0.0;
        if (n > N) continue;
        const bool odd = n % 2 == 1;
        // With this parity swap, the even product of columns 0-1 is the part of S1 even in mu (a_n
        // pi_n for odd n, b_n tau_n for even n), and the odd product of columns 2-3 is its odd
        // part; columns 2-3 against even and 0-1 against odd give S2 the same way.
        const Complex c1 = odd ? solution.a()[n - 1] : solution.b()[n - 1];
        const Complex c2 = odd ? solution.b()[n - 1] : solution.a()[n - 1];
        coefficients(row, first + 0) = c1.real();
        coefficients(row, first + 1) = c1.imag();
        coefficients(row, first + 2) = c2.real();
        coefficients(row, first + 3) = c2.imag();
        if (with_derivatives) {
            const Complex d1 = odd ? solution.da_dm()[n - 1] : solution.db_dm()[n - 1];
            const Complex d2 = odd ? solution.db_dm()[n - 1] : solution.da_dm()[n - 1];
            coefficients(row, first + 4) = d1.real();
            coefficients(row, first + 5) = d1.imag();
            coefficients(row, first + 6) = d2.real();
            coefficients(row, first + 7) = d2.imag();
        }
    }
}

void PanelProducts::multiply(const BandTables& tables, std::uint64_t nt) {
    VELKOR_ASSERT(nt <= tables.terms && nt <= static_cast<std::uint64_t>(coefficients.rows()) &&
                      static_cast<Eigen::Index>(tables.rows()) == even.rows(),
                  "tables and coefficients of the band");
    fix_product_blocking();
    constexpr Eigen::Index block = 128;
    const Eigen::Index n = static_cast<Eigen::Index>(nt);
    const Eigen::Index R = even.rows();
    // Rows are formed and multiplied 128 at a time; a band of 300 rows takes blocks of 128, 128
    // and 44, the last one reshaping the buffers.
    for (Eigen::Index first = 0; first < R; first += block) {
        const Eigen::Index count = std::min(block, R - first);
        reshape(even_rows, count, n);
        reshape(odd_rows, count, n);
        tables.fill(static_cast<std::uint64_t>(first), even_rows, odd_rows);
        // count x n table rows times the first n coefficient rows give count x C products;
        // coefficient rows past nt are not used.
        even.middleRows(first, count).noalias() = even_rows * coefficients.topRows(n);
        odd.middleRows(first, count).noalias() = odd_rows * coefficients.topRows(n);
    }
    // 2 K N bytes at a band of K nodes (megabytes at thousands of terms),
    // kept by every split between its panels otherwise.
    even_rows.resize(0, 0);
    odd_rows.resize(0, 0);
}

void PanelProducts::phase(std::uint64_t node, std::uint64_t K, std::span<double> out, double w,
                          std::optional<std::pair<std::span<double>, std::span<double>>> derivatives) const {
    const Eigen::Index base = static_cast<Eigen::Index>(node * width);
    const std::uint64_t R = static_cast<std::uint64_t>(even.rows());
    const bool with_derivatives = derivatives.has_value() && width == 8;
    const Complex I(0.0, 1.0);
    for (std::uint64_t i = 0; i < R; ++i) {
        const Eigen::Index row = static_cast<Eigen::Index>(i);
        auto E = [&](Eigen::Index c) { return Complex(even(row, base + c), even(row, base + c + 1)); };
        auto O = [&](Eigen::Index c) { return Complex(odd(row, base + c), odd(row, base + c + 1)); };
        // Row i of the tables is node j = K/2 + i of the full band; its mirror K-1-j gets the same
        // products with the odd part negated. For K = 5, i = 0 is j = 2, its own mirror, so only
        // sign +1 is written; i = 1 covers nodes 3 and 1.
        const std::uint64_t j = K / 2 + i;
        for (int sign : {1, -1}) {
            const std::uint64_t at = sign == 1 ? j : K - 1 - j;
            if (sign == -1 && at == j) break;
            const double s = sign;
            // S1 and S2 at mu (sign +1) or at -mu (sign -1), from their even and odd parts as fill
            // arranged them.
            const Complex s1 = E(0) + s * O(2);
            const Complex s2 = E(2) + s * O(0);
            const double n1 = std::norm(s1), n2 = std::norm(s2);
            // out is four rows of K: w F11, w F12, w F33, w F34, with F11 = (|S1|^2 + |S2|^2)/2,
            // F12 = (|S2|^2 - |S1|^2)/2, F33 = Re S1 S2* and F34 = Im S2 S1*.
            out[at] = w * (n1 + n2) / 2;
            out[K + at] = w * (n2 - n1) / 2;
            out[2 * K + at] = w * (s1 * std::conj(s2)).real();
            out[3 * K + at] = w * (s2 * std::conj(s1)).imag();
            if (!with_derivatives) continue;
            // dS1/dm and dS2/dm, built from columns 4-7 in the same way.
            const Complex ds1 = E(4) + s * O(6);
            const Complex ds2 = E(6) + s * O(4);
            for (int part : {0, 1}) {
                std::span<double> d = part == 0 ? derivatives->first : derivatives->second;
                // Part 0 takes t = dS/dm for Re m and part 1 takes t = i dS/dm for Im m; each
                // entry is then the derivative of the matching entry of out, e.g. the derivative
                // of |S1|^2/2 is Re(S1* t1).
                const Complex t1 = part == 0 ? ds1 : I * ds1;
                const Complex t2 = part == 0 ? ds2 : I * ds2;
                const double r1 = (std::conj(s1) * t1).real(), r2 = (std::conj(s2) * t2).real();
                d[at] = w * (r1 + r2);
                d[K + at] = w * (r2 - r1);
                d[2 * K + at] = w * ((t1 * std::conj(s2)).real() + (s1 * std::conj(t2)).real());
                d[3 * K + at] = w * ((t2 * std::conj(s1)).imag() + (s2 * std::conj(t1)).imag());
            }
        }
    }
}

error::Result<BandProjection> BandProjection::create(const mie::greek::GreekProjector& projector) {
    // The Wigner rows are formed where they are applied; the only failure,
    // a node outside [-1, 1], is checked here once.
    for (double x : projector.nodes())
        if (!(x >= -1.0 && x <= 1.0)) {
            // Only a node outside [-1, 1], or NaN, reaches this one-entry wigner_d call, whose
            // error is then returned; the row's value is not used.
            std::vector<double> row(1);
            auto status = special::wigner::wigner_d(0, 0, x, row);
            if (!status) return std::move(status).error();
        }
    return BandProjection(projector);
}

error::Status BandProjection::project(const std::array<Matrix, 4>& values, const std::array<Matrix, 4>& errors,
                                      Coefficients& coefficients, Coefficients& bounds) const {
    // Checks that all eight tables share C rows and have one column per node, then hands them to
    // the streaming overload as a source that copies each block's columns.
    const Eigen::Index C = values[0].rows();
    for (int t = 0; t < 4; ++t)
        VELKOR_ASSERT(values[t].cols() == static_cast<Eigen::Index>(projector_.nodes().size()) &&
                          errors[t].cols() == static_cast<Eigen::Index>(projector_.nodes().size()) && values[t].rows() == C &&
                          errors[t].rows() == C,
                      "band tables with one column per node");
    return project(
        C,
        [&](Eigen::Index first, Eigen::Index count, std::array<Matrix, 4>& v, std::array<Matrix, 4>& e) {
            for (int t = 0; t < 4; ++t) {
                v[t] = values[t].middleCols(first, count);
                e[t] = errors[t].middleCols(first, count);
            }
        },
        coefficients, bounds);
}

error::Status BandProjection::project(Eigen::Index C, const BlockSource& source, Coefficients& coefficients,
                                      Coefficients& bounds) const {
    const std::vector<double>& nodes = projector_.nodes();
    const std::vector<double>& weights = projector_.weights();
    // Only the first min(nodes, weights) nodes are projected; orders run from 0 to order, L + 1 in
    // all.
    const Eigen::Index K = static_cast<Eigen::Index>(std::min(nodes.size(), weights.size()));
    const std::size_t length = projector_.order() + 1;
    const Eigen::Index L1 = static_cast<Eigen::Index>(length);
    fix_product_blocking();

    // Indices of the six accumulated sums; R and S are the sums whose half-sum and half-difference
    // become alpha2 and alpha3 at the end.
    enum { ALPHA1, ALPHA4, R, S, BETA1, BETA2 };
    Coefficients value_parts, bound_parts;
    for (Matrix& m : value_parts) m = Matrix::Zero(C, L1);
    for (Matrix& m : bound_parts) m = Matrix::Zero(C, L1);

    constexpr Eigen::Index block = special::wigner::WignerBlock::width;
    constexpr Eigen::Index tile = 256;
    // Rows d^l_00, d^l_22, d^l_2,-2 and d^l_02, matching projection[0..3] and magnitude[0..3].
    std::array<special::wigner::WignerBlock, 4> rows{special::wigner::WignerBlock(0, 0, length),
                                                     special::wigner::WignerBlock(2, 2, length),
                                                     special::wigner::WignerBlock(2, -2, length),
                                                     special::wigner::WignerBlock(0, 2, length)};
    // Scratch for one tile: entry (l, j) at l * block + j, one order after another.
    std::vector<double> raw(static_cast<std::size_t>(tile * block));
    std::array<Matrix, 4> projection, magnitude, values, errors;
    // Node blocks run in ascending order and every add below accumulates into the same columns, so
    // each coefficient sums its nodes in that order.
    for (Eigen::Index i0 = 0; i0 < K; i0 += block) {
        const Eigen::Index count = std::min(block, K - i0);
        source(i0, count, values, errors);
        for (int t = 0; t < 4; ++t)
            VELKOR_ASSERT(values[t].rows() == C && values[t].cols() == count && errors[t].rows() == C &&
                              errors[t].cols() == count,
                          "a block of band tables with one column per node");
        // Sums of a value side and of an error side.
        const Matrix sum = values[0] + values[2], difference = values[0] - values[2];
        const Matrix error_sum = errors[0] + errors[2];
        const std::span<const double> x(nodes.data() + i0, static_cast<std::size_t>(count));
        // Positions each Wigner row at the block's nodes; a failure returns before the outputs are
        // touched, since they are written only after all blocks.
        for (auto& row : rows) VELKOR_TRY(row.start(x));
        for (Eigen::Index l0 = 0; l0 < L1; l0 += tile) {
            const Eigen::Index width = std::min(tile, L1 - l0);
            for (int pair = 0; pair < 4; ++pair) {
                rows[pair].advance(static_cast<std::size_t>(l0), static_cast<std::size_t>(l0 + width), raw.data());
                Matrix& p = projection[pair];
                Matrix& a = magnitude[pair];
                reshape(p, count, width);
                reshape(a, count, width);
                for (Eigen::Index l = 0; l < width; ++l) {
                    // f = (2l+1)/2 for the absolute order; in the tile starting at l0 = 256, the
                    // first column has f = 256.5.
                    const double f = static_cast<double>(2 * (l0 + l) + 1) * 0.5;
                    for (Eigen::Index j = 0; j < count; ++j) {
                        const double entry = f * weights[static_cast<std::size_t>(i0 + j)] *
                                             raw[static_cast<std::size_t>(l * block + j)];
                        p(j, l) = entry;
                        // The absolute weights turn error tables into bounds: the effect of errors
                        // e on a sum of e w d is at most the sum of |e| |w d|.
                        a(j, l) = std::abs(entry);
                    }
                }
            }
            auto add = [&](Matrix& out, const Matrix& table, const Matrix& factor) {
                // Adds a C x count table times a count x width weight block to the tile's columns
                // of one sum.
                out.middleCols(l0, width).noalias() += table * factor;
            };
            add(value_parts[ALPHA1], values[0], projection[0]);
            add(value_parts[ALPHA4], values[2], projection[0]);
            add(value_parts[R], sum, projection[1]);
            add(value_parts[S], difference, projection[2]);
            add(value_parts[BETA1], values[1], projection[3]);
            add(value_parts[BETA2], values[3], projection[3]);
            add(bound_parts[ALPHA1], errors[0], magnitude[0]);
            add(bound_parts[ALPHA4], errors[2], magnitude[0]);
            // The error of F11 - F33 is bounded by E11 + E33 just as that of the sum, so S takes
            // error_sum too.
            add(bound_parts[R], error_sum, magnitude[1]);
            add(bound_parts[S], error_sum, magnitude[2]);
            add(bound_parts[BETA1], errors[1], magnitude[3]);
            add(bound_parts[BETA2], errors[3], magnitude[3]);
        }
    }
    // The callers' matrices are replaced by moved-in ones, never resized.
    coefficients[0] = std::move(value_parts[ALPHA1]);
    // alpha2 = (R + S)/2 and alpha3 = (R - S)/2.
    coefficients[1] = Matrix((value_parts[R] + value_parts[S]) * 0.5);
    coefficients[2] = Matrix((value_parts[R] - value_parts[S]) * 0.5);
    coefficients[3] = std::move(value_parts[ALPHA4]);
    coefficients[4] = std::move(value_parts[BETA1]);
    coefficients[5] = std::move(value_parts[BETA2]);
    bounds[0] = std::move(bound_parts[ALPHA1]);
    bounds[1] = Matrix((bound_parts[R] + bound_parts[S]) * 0.5);
    // The bound of (R - S)/2 is (eR + eS)/2, the same as that of (R + S)/2, so alpha3 copies
    // alpha2's bound.
    bounds[2] = Matrix(bounds[1]);
    bounds[3] = std::move(bound_parts[ALPHA4]);
    bounds[4] = std::move(bound_parts[BETA1]);
    bounds[5] = std::move(bound_parts[BETA2]);
    return error::ok();
}

}  // namespace velkor::ensemble::fast
