// Expansion (Greek) coefficients of the phase matrix in generalized
// spherical functions (de Rooij and van der Stap 1984; Hovenier, van der
// Mee and Domke 2004, ch. 2):
//
//     F11(mu) = sum_l alpha1_l d^l_00(mu),         F33 = sum_l alpha4_l d^l_00,
//     F11 +- F33 = sum_l (alpha2_l +- alpha3_l) d^l_{2,+-2}(mu),
//     F12 = sum_l beta1_l d^l_02(mu),              F34 = sum_l beta2_l d^l_02,
//
// (F22 = F11 and F44 = F33 for a sphere), found by projection: each
// coefficient is (2l+1)/2 times the integral over mu of its element against
// the Wigner function, on a Gauss-Legendre rule. A sphere with N terms has
// elements of degree 2N in mu, so a rule of N + L/2 + 1 points projects it
// exactly up to order L, and nothing lies above order 2N.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace velkor::mie::greek {

inline constexpr std::uint64_t MAX_GREEK_ORDER = 2097152;

// Six tables indexed by the order l, always in this order.
struct GreekCoefficients {
    std::vector<double> alpha1, alpha2, alpha3, alpha4, beta1, beta2;

    std::array<std::vector<double>*, 6> all() { return {&alpha1, &alpha2, &alpha3, &alpha4, &beta1, &beta2}; }
    std::array<const std::vector<double>*, 6> all() const {
        return {&alpha1, &alpha2, &alpha3, &alpha4, &beta1, &beta2};
    }

    // Every table cut or zero-extended to `length` values.
    void pad(std::size_t length);
};

// F11, F12, F33, F34 at the projector's nodes, one value per node.
using TableSet = std::array<std::span<const double>, 4>;

// A Gauss-Legendre rule (nodes ascending) and the highest order projected.
class GreekProjector {
public:
    // A projector of `order` on a rule of `n_nodes` points, both as given.
    static error::Result<GreekProjector> create(std::uint64_t order, std::uint64_t n_nodes);

    GreekProjector(std::vector<double> nodes, std::vector<double> weights, std::uint64_t order)
        : nodes_(std::move(nodes)), weights_(std::move(weights)), order_(order) {}

    const std::vector<double>& nodes() const noexcept { return nodes_; }
    const std::vector<double>& weights() const noexcept { return weights_; }
    std::uint64_t order() const noexcept { return order_; }

    // One set of coefficients (order + 1 values each) per table set, in the
    // order given; one to four sets.
    error::Result<std::vector<GreekCoefficients>> project(std::span<const TableSet> sets) const;

private:
    std::vector<double> nodes_;
    std::vector<double> weights_;
    std::uint64_t order_;
};

// The order message shared by every entry that takes a Greek order.
error::Status check_order(std::uint64_t order);

}  // namespace velkor::mie::greek
