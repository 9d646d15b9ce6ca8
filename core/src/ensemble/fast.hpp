// The matrix fast path of the Greek coefficients of ensembles.
//
// For every panel, the amplitudes S1 and S2 of its 15 radius nodes at all
// Gauss-Legendre nodes of a band come from two dense products: the band's
// angular functions c_n pi_n, c_n tau_n (c_n = (2n+1)/(n(n+1))) split by
// parity in mu, times the nodes' series coefficients. Since pi_n(-mu) =
// (-1)^(n-1) pi_n(mu) and tau_n(-mu) = (-1)^n tau_n(mu), only the nodes with
// mu >= 0 are tabulated; the negative half follows by a sign.
//
// The projection of a band's averaged phase-matrix tables onto the six Greek
// sequences (and of their error bars onto bounds) multiplies the tables by
// (2l+1)/2 w_i d^l_mn(mu_i). Those matrices are never stored whole, which at
// high orders would take gigabytes: they are formed for blocks of 16 nodes
// and tiles of orders and applied at once, each coefficient summing its
// nodes in ascending order.
#pragma once

#include <Eigen/Dense>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "error/error.hpp"
#include "mie/greek.hpp"
#include "mie/mie.hpp"

namespace velkor::ensemble::fast {

using Matrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;

// Eigen cuts its matrix products into blocks sized from the processor's
// caches, which it reads at run time, and the block along the inner
// dimension decides the order in which every entry adds up its terms: left
// to itself, a product of the fast path gives other last bits on a
// processor with another L1 cache. Every product of the engine is preceded
// by this call, which sets Eigen's cache sizes once per process to fixed
// values (an L1 of 32 KiB, the common x86-64 size, for which the results
// were always these), so that the bits are the same on every processor.
// Eigen keeps the sizes in one process-wide variable: code that changes
// them after the first product changes the engine's bits too.
void fix_product_blocking();

// Gives matrix the shape rows x cols, its values unspecified after a change.
// Eigen's resize frees the old block before it allocates the new one and,
// should that allocation throw, keeps the freed pointer; emptying the matrix
// first leaves it empty and valid instead (and never holds both blocks).
void reshape(Matrix& matrix, Eigen::Index rows, Eigen::Index cols);

// Angular tables of one band: rows the nodes with mu >= 0 (row 0 is mu = 0
// for an odd node count), columns the terms n = 1..N; `even` holds the
// functions even in mu (c_n pi_n for odd n, c_n tau_n for even n), `odd` the
// others. A band of N terms has about N such rows, so the whole tables
// would take 16 N^2 bytes (hundreds of megabytes at N = 4000, for every
// band of every running wavelength): rows are formed in blocks where they
// are multiplied, which costs a few percent of the products.
struct BandTables {
    // The band's nodes with mu >= 0, ascending.
    std::vector<double> mu;
    std::uint64_t terms = 0;
    std::uint64_t node_count = 0;

    static BandTables create(std::span<const double> nodes, std::uint64_t terms);

    std::uint64_t rows() const noexcept { return mu.size(); }
    // Rows [first, first + even.rows()) of the first even.cols() terms.
    void fill(std::uint64_t first, Matrix& even, Matrix& odd) const;
};

// The products of one panel: the 15 nodes' coefficients (4 columns each,
// 8 with m derivatives) and their products with a band's tables.
struct PanelProducts {
    Matrix coefficients;
    Matrix even;
    Matrix odd;
    std::uint64_t width = 4;
    // A block of table rows, formed anew for every product and released
    // after it.
    Matrix even_rows;
    Matrix odd_rows;

    static PanelProducts create(std::uint64_t rows, std::uint64_t terms, bool derivatives);

    // Column block k from a node's solution: Re c1, Im c1, Re c2, Im c2 (and
    // their m derivatives), c1 = a_n, c2 = b_n for odd n and swapped for
    // even n; zero beyond the node's own terms.
    void fill(std::uint64_t node, const mie::MieSolution& solution);
    // The first nt terms of the tables times the coefficients.
    void multiply(const BandTables& tables, std::uint64_t nt);
    // w F11, F12, F33, F34 of node k at the band's K nodes into out (four
    // rows of K), and their Re m and Im m derivatives when asked for.
    void phase(std::uint64_t node, std::uint64_t K, std::span<double> out, double w,
               std::optional<std::pair<std::span<double>, std::span<double>>> derivatives) const;
};

// The projection of one band's tables (rows: any number of averaged rows,
// columns: the band's nodes) onto Greek coefficients and their bounds.
class BandProjection {
public:
    static error::Result<BandProjection> create(const mie::greek::GreekProjector& projector);

    // Six matrices C x (L+1): alpha1, alpha2, alpha3, alpha4, beta1, beta2.
    using Coefficients = std::array<Matrix, 6>;

    // Value tables F11, F12, F33, F34 and error tables E11, E12, E33, E34,
    // each C x K, projected together: the values and the error bounds.
    error::Status project(const std::array<Matrix, 4>& values, const std::array<Matrix, 4>& errors,
                          Coefficients& coefficients, Coefficients& bounds) const;

    // Columns [first, first + count) of the value and error tables, each
    // into a C x count matrix: the nodes of one block.
    using BlockSource = std::function<void(Eigen::Index first, Eigen::Index count, std::array<Matrix, 4>& values,
                                           std::array<Matrix, 4>& errors)>;
    // The same from tables of C rows that are formed a block of nodes at a
    // time, so that no whole table needs to exist.
    error::Status project(Eigen::Index C, const BlockSource& source, Coefficients& coefficients,
                          Coefficients& bounds) const;

private:
    explicit BandProjection(mie::greek::GreekProjector projector) : projector_(std::move(projector)) {}

    mie::greek::GreekProjector projector_;
};

}  // namespace velkor::ensemble::fast
