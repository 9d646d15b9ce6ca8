// Wigner d-functions d^l_{mn}(x_j) of one (m, n) at a block of arguments,
// advanced degree by degree for all of them together.
//
// Every argument goes through exactly the arithmetic of wigner_d (same
// region, same start value, same operations in the same order), so each row
// equals wigner_d's row bit for bit. What changes is where the work is done:
// the coefficients of the recurrences depend on the degree only, so they are
// formed once for all blocks, and the per-argument steps are plain loops
// across the block that the compiler can vectorise. An argument whose start
// value lies below 2^-900 (it needs the scaled recurrence, which only large
// indices reach) takes the scalar routine for its whole row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace velkor::special::wigner {

class WignerBlock {
public:
    static constexpr std::size_t width = 16;

    // Rows of `length` degrees (0..length-1) of d^l_{mn}.
    WignerBlock(std::int32_t m, std::int32_t n, std::size_t length);

    // Starts a row at each argument (at most `width`), at degree 0. Fails as
    // wigner_d does, before anything changes, unless every x lies in [-1, 1].
    error::Status start(std::span<const double> x);

    // tile[(l - begin) * width + j] = d^l_{mn}(x_j) for l in [begin, end) and
    // every started argument j. Calls continue where the previous one ended,
    // from begin = 0 after start.
    void advance(std::size_t begin, std::size_t end, double* tile);

    std::size_t count() const noexcept { return count_; }

private:
    enum class Kind { equal, difference, three_term, scalar };

    // Coefficients of degree l (the step from l to l + 1) at index l.
    struct EqualTables {
        std::vector<double> a, inverse;
    };
    struct DifferenceTables {
        std::vector<double> s, kA, inverse;
    };
    struct ThreeTermTables {
        std::vector<double> kA, denominator;
    };

    // Consecutive arguments that share a recurrence and a reflection.
    struct Run {
        std::size_t begin = 0, end = 0;
        Kind kind = Kind::scalar;
        bool flip = false;
        double n = 0.0;  // the second index after the reflection
        std::size_t first_degree = 0;  // degree of the recurrence state after start
    };

    const EqualTables& equal_tables();
    const DifferenceTables& difference_tables(std::int64_t n);
    const ThreeTermTables& three_term_tables(std::int64_t n);

    std::int64_t m_, n_;
    std::size_t length_, lmin_;
    std::optional<EqualTables> equal_;
    std::array<std::optional<DifferenceTables>, 2> difference_;  // n' = n, n' = -n
    std::optional<ThreeTermTables> three_term_;

    std::size_t count_ = 0;
    std::vector<Run> runs_;
    // Per argument: the recurrence pair (delta, value) or (previous, current),
    // and x' - 1 or x'.
    std::array<double, width> first_{}, second_{}, argument_{};
    std::array<std::vector<double>, width> scalar_rows_;
};

}  // namespace velkor::special::wigner
