// The 15-point Gauss-Kronrod rule on [-1, 1] (QUADPACK qk15; Piessens,
// de Doncker-Kapenga, Ueberhuber and Kahaner 1983), the one rule of every
// integral over ln r in the ensemble engine: tail cutoffs, size moments and
// both passes over the panels.
//
// The abscissae are the roots of the Legendre polynomial P7 (the 7-point
// Gauss nodes) and of the Stieltjes polynomial E8 (the Kronrod-only nodes);
// every value is the double nearest to the exact one (tools/reference/
// moments.py derives them with mpmath and the tests compare bit for bit).
// QUADPACK's table lists them from the largest abscissa down to the centre;
// the engine walks a panel from left to right, so the ascending 15-node form
// below is derived from that one table and never written out twice.
#pragma once

#include <array>
#include <cstddef>

namespace velkor::ensemble::quadrature {

// QUADPACK's xgk: the abscissae from the largest down to the centre. The odd
// indices and the centre are the Gauss nodes. Hex literals, so that no
// decimal conversion can round a second time.
inline constexpr std::array<double, 8> xgk = {
    0x1.fba009d4d09b1p-1,  // 0.9914553711208126
    0x1.e5f178e7c6229p-1,  // 0.9491079123427585
    0x1.bacf827b9bb3ep-1,  // 0.8648644233597691
    0x1.7ba9f9be3a1d6p-1,  // 0.7415311855993945 (the root of P7 is 0.74153118559939443986...)
    0x1.2c13a049dfa24p-1,  // 0.5860872354676911
    0x1.9f95df119fd62p-2,  // 0.4058451513773972
    0x1.a98b2892e0c77p-3,  // 0.20778495500789848
    0.0,
};

// QUADPACK's wgk: the Kronrod weights of the abscissae of xgk.
inline constexpr std::array<double, 8> wgk = {
    0x1.77c5b67d57470p-6,  // 0.022935322010529224
    0x1.026cdaa7b61c4p-4,  // 0.06309209262997856
    0x1.ad384a34814c6p-4,  // 0.10479001032225019
    0x1.200ed0f46e8c1p-3,  // 0.14065325971552592
    0x1.5a1f266e47d5cp-3,  // 0.1690047266392679
    0x1.85d6861c80eb1p-3,  // 0.19035057806478542
    0x1.a2adbcbec9cd8p-3,  // 0.20443294007529889
    0x1.ad04f9087090fp-3,  // 0.20948214108472782
};

// QUADPACK's wg: the 7-point Gauss weights of xgk[1], xgk[3], xgk[5], xgk[7].
inline constexpr std::array<double, 4> wg = {
    0x1.092f69f826d57p-3,  // 0.1294849661688697
    0x1.1e6b1713d8644p-2,  // 0.27970539148927664
    0x1.86fe74ee32b3dp-2,  // 0.3818300505051189
    0x1.abfd7e03c2fa6p-2,  // 0.4179591836734694
};

inline constexpr std::size_t nodes = 15;

namespace detail {

// The table index of ascending node i: the left half mirrors xgk[i], the
// right half reads xgk[14 - i] (the centre is xgk[7]).
constexpr std::size_t table_index(std::size_t i) { return i < 7 ? i : 14 - i; }

constexpr std::array<double, nodes> ascending_abscissae() {
    std::array<double, nodes> xi{};
    for (std::size_t i = 0; i < nodes; ++i) xi[i] = i < 7 ? -xgk[i] : xgk[14 - i];
    return xi;
}

constexpr std::array<double, nodes> ascending_kronrod_weights() {
    std::array<double, nodes> w{};
    for (std::size_t i = 0; i < nodes; ++i) w[i] = wgk[table_index(i)];
    return w;
}

// Zero at the eight Kronrod-only nodes (even table indices but the centre).
constexpr std::array<double, nodes> ascending_gauss_weights() {
    std::array<double, nodes> w{};
    for (std::size_t i = 0; i < nodes; ++i) {
        const std::size_t k = table_index(i);
        w[i] = k % 2 == 1 ? wg[k / 2] : (k == 7 ? wg[3] : 0.0);
    }
    return w;
}

}  // namespace detail

// The rule from left to right: node i at abscissa[i], with the Kronrod weight
// kronrod[i] and the Gauss weight gauss[i] (0 at the Kronrod-only nodes). A
// panel (a, b) maps node i to c + s * abscissa[i], c = (a + b) * 0.5 and
// s = (b - a) * 0.5, with the weights s * kronrod[i] and s * gauss[i]; the
// left half is c - s * xgk[k] exactly, since negation is exact.
inline constexpr std::array<double, nodes> abscissa = detail::ascending_abscissae();
inline constexpr std::array<double, nodes> kronrod = detail::ascending_kronrod_weights();
inline constexpr std::array<double, nodes> gauss = detail::ascending_gauss_weights();

}  // namespace velkor::ensemble::quadrature
