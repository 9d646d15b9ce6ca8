// Pass 2 of a wavelength: every final panel of pass 1 evaluated again for
// everything the outputs need, integrated for all parts of a group at once
// by matrix products, then turned into per-particle averages of each part and
// combined into the output rows.
//
// The quantity row of a radius node (cross-section units, G = pi r^2):
//   0 1, 1 C_ext, 2 C_sca, 3 g C_sca, 4 C_abs, 5 C_back, 6 r^2, 7 r^3,
//   8.. G F11, G F12, G F33, G F34 at the requested cosines (n_mu each),
//   then per band of the Greek projection G F11..F34 at the band's nodes.
// Its derivative rows (Re m, Im m, radius) have the same layout.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ensemble/engine.hpp"
#include "ensemble/fast.hpp"
#include "ensemble/lin.hpp"
#include "ensemble/pass1.hpp"
#include "error/error.hpp"
#include "mie/greek.hpp"
#include "mie/mie.hpp"

namespace velkor::ensemble::engine {

// One rung of the term-count ladder of the Greek projection.
struct Band {
    mie::greek::GreekProjector projector;
    fast::BandTables tables;
    fast::BandProjection projection;
    std::uint64_t terms;
    // Index of the band's first quantity in every quantity row.
    std::uint64_t offset;

    std::uint64_t node_count() const noexcept { return projector.nodes().size(); }
};

// The row layout of one wavelength.
struct Layout {
    // Ascending in terms, at most one per rung.
    std::vector<Band> bands;
    std::span<const double> mu;
    std::uint64_t row_length = 8;

    // 8 + 4 n_mu: the base values and the phase matrix at the cosines.
    std::uint64_t direct_width() const noexcept { return 8 + 4 * mu.size(); }
    // The band of a rung, or null.
    const Band* band(std::uint64_t rung) const noexcept;
};

// The smallest value of 1, ceil(1.25 v), ... that is at least n.
std::uint64_t rung(std::uint64_t n);

// The largest number of Mie terms over the 15 nodes of the panel [a, b].
error::Result<std::uint64_t> panel_terms(const mie::MieOptions& options, double a, double b, double wavelength,
                                         std::complex<double> m);

// The quantity row of radius r from its solved sphere into out (and the
// Re m / Im m rows and the radius row when given, which need a solution with
// derivatives), with `phase` as scratch for the phase matrices; with products, the node's coefficients go to column block
// `node` instead of the band block being evaluated here.
error::Status node_quantities(const mie::MieSolution& solution, const Layout& layout, std::span<double> out,
                              std::vector<double>& phase, double r, double wavelength,
                              std::optional<std::pair<std::span<double>, std::span<double>>> m_rows,
                              std::optional<std::span<double>> radius_row, std::uint64_t min_terms,
                              fast::PanelProducts* products = nullptr, std::uint64_t node = 0);

// The quantity row of radius r into out (and the Re m / Im m rows and the
// radius row when given).
error::Status quantities2(mie::Mie& workspace, const mie::MieOptions& options, const Layout& layout,
                          std::span<double> out, double r, double wavelength, std::complex<double> m,
                          std::optional<std::pair<std::span<double>, std::span<double>>> m_rows,
                          std::optional<std::span<double>> radius_row, std::uint64_t min_terms,
                          fast::PanelProducts* products = nullptr, std::uint64_t node = 0);

// The layout of a wavelength: one band per rung of the term counts of its
// panels and single radii, each projecting up to min(2 rung, cap).
error::Result<Layout> layout(std::span<const Part> parts, std::span<const PanelGroup> groups,
                             std::span<const Pass1> pass1s, std::optional<std::uint64_t> cap,
                             const EnsembleOptions& options, double wavelength, std::uint64_t index,
                             const mie::MieOptions& mie_options);

// The averages of one part over its size distribution.
struct PartAverages {
    struct Derivative {
        // Position of the parameter in the request's derivatives.
        std::uint64_t request;
        std::vector<double> values;
        std::vector<double> errors;
    };
    std::vector<double> values;
    std::vector<double> errors;
    // The part's distribution parameters in order, then Re m, then Im m.
    std::vector<Derivative> derivatives;
};

// Integrals of one part over the panels of its group: rows of W values
// (the value row, one per requested distribution parameter, then the Re m
// and Im m rows when either is requested), row-major.
struct Sums2 {
    std::vector<double> kronrod;
    std::vector<double> error;
    std::uint64_t rows = 0;
};

// The averages of a single-radius part: its quantity row, zero errors.
error::Result<PartAverages> single_radius(const Part& part, const Layout& layout, double wavelength,
                                          std::uint64_t index, const mie::MieOptions& options);

// Sums of one range of columns of the quantity row for every part of a
// group, in one block, which the allocator takes back whole when it goes:
// part p's rows (laid out as in Sums2) start at row at[p], the Kronrod sums
// in the first half of data and their error estimates in the second.
struct BandSums {
    std::uint64_t width = 0;
    std::uint64_t rows = 0;
    std::vector<std::uint64_t> at;
    std::vector<double> data;

    double* kronrod(std::size_t part) { return data.data() + at[part] * width; }
    double* error(std::size_t part) { return data.data() + (rows + at[part]) * width; }
    const double* kronrod(std::size_t part) const { return data.data() + at[part] * width; }
    const double* error(std::size_t part) const { return data.data() + (rows + at[part]) * width; }
};

// Receives the sums of one band's columns (4 K columns), or null for a band
// that no panel of the group reached, whose sums are zero; it may move them
// away.
using BandReady = std::function<error::Status(std::size_t band, BandSums* sums)>;

// Pass 2 of one integrated group: one Sums2 per part, in group order, over
// the direct columns of the quantity row. The sums of each band's columns
// go to band_ready once the band's last panel is in, every band of the
// layout once and in ascending order, so that a caller can finish a band
// and let its sums go before the next one is complete: a group holds the
// sums of about one band at a time.
error::Result<std::vector<Sums2>> pass2(std::span<const Part* const> parts, std::span<const std::pair<double, double>> panels,
                                        const Layout& layout, double wavelength, std::complex<double> m,
                                        const mie::MieOptions& options, const BandReady& band_ready);

// Per-particle averages of an integrated part from its sums and moments;
// epsilon widens the error bars for the tails beyond the range. The sums
// cover W columns of the quantity row: the direct ones (which hold <r^2>
// and <r^3> from the moments), or any other range when not direct.
PartAverages average(const Part& part, const Sums2& sums, std::uint64_t W, double epsilon, bool direct = true);

// The output rows: each Unit's parts combined with their weight factors,
// with the derivatives with respect to component and mode weights.
std::vector<RowAverages> rows(std::span<const Unit> units, std::span<const Part> parts,
                              std::span<const std::optional<PartAverages>> averages, std::uint64_t W,
                              const EnsembleOptions& options);

// Six Greek sequences (alpha1..alpha4, beta1, beta2) per row, each of
// L_out + 1 linearised values, L_out the largest min(2 n_b, cap) of the
// bands: every band's averaged tables projected and added, band after band
// in ascending order.
class Projection {
public:
    Projection(std::span<const Band> bands, std::uint64_t cap, std::size_t rows, std::size_t P);

    // Adds a band, whose averaged tables (rows (row, set) with the value
    // set first, then one per parameter) come from source.
    void add(const Band& band, const fast::BandProjection::BlockSource& source);

    std::vector<std::array<std::vector<lin::Lin>, 6>>& sequences() { return sequences_; }

private:
    std::size_t P_;
    std::uint64_t L_out_ = 0;
    std::vector<std::array<std::vector<lin::Lin>, 6>> sequences_;
};

}  // namespace velkor::ensemble::engine
